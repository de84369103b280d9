#include "incoming_queue.h"

IncomingMessageQueue::IncomingMessageQueue (Handler handlerToUse)
    : handler (std::move (handlerToUse))
{
}

IncomingMessageQueue::~IncomingMessageQueue()
{
    cancelPendingUpdate();
}

void IncomingMessageQueue::deviceMessageReceived (const juce::MidiMessage& message)
{
    if (shuttingDown.load())
        return;

    {
        const juce::ScopedLock sl (lock);
        pending.push_back (message);
    }

    triggerAsyncUpdate();
}

void IncomingMessageQueue::shutDown()
{
    shuttingDown = true;
    cancelPendingUpdate();

    const juce::ScopedLock sl (lock);
    pending.clear();
}

void IncomingMessageQueue::handleAsyncUpdate()
{
    JUCE_ASSERT_MESSAGE_THREAD

    std::vector<juce::MidiMessage> messages;
    {
        const juce::ScopedLock sl (lock);
        messages.swap (pending);
    }

    // Parsed outside the lock, so the MIDI thread never waits for the view.
    for (const auto& m : messages)
    {
        if (shuttingDown.load())
            return;

        handler (m);
    }
}
