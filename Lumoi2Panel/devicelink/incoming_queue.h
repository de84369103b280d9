/*
    The queue between the MIDI input thread and the message thread. Messages
    from the device are appended under a lock on whatever thread delivers them;
    an asynchronous update then takes the whole queue out under the lock and
    hands each message on, in arrival order, on the message thread.
*/
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <vector>

class IncomingMessageQueue : private juce::AsyncUpdater
{
public:
    using Handler = std::function<void (const juce::MidiMessage&)>;

    /** The handler runs on the message thread only. */
    explicit IncomingMessageQueue (Handler handlerToUse);
    ~IncomingMessageQueue() override;

    /** Any thread. Dropped once the panel is shutting down. */
    void deviceMessageReceived (const juce::MidiMessage& message);

    /** Stops taking messages and drops any not yet handed on. */
    void shutDown();
    bool isShuttingDown() const noexcept { return shuttingDown.load(); }

    /** Message thread: hands on everything queued so far. */
    void handleAsyncUpdate() override;

private:
    Handler handler;
    juce::CriticalSection lock;
    std::vector<juce::MidiMessage> pending;
    std::atomic<bool> shuttingDown { false };

    JUCE_DECLARE_NON_COPYABLE (IncomingMessageQueue)
};
