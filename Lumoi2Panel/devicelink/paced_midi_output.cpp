/*
 * Sends each MIDI frame at its due time from a pacing thread. The owner puts frames into a queue
 * sorted by due time and signals an event; the thread sleeps on that event until the front frame
 * is due, takes it off under the queue lock and sends it with the lock released. The exit flag and
 * the mark for a frame on its way share that lock. A separately locked list of running outputs
 * lets one call ask whether they have all caught up.
 */
#include "paced_midi_output.h"

#include <mmsystem.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace
{
    // The outputs whose pacing thread runs, for allCaughtUp().
    std::mutex runningOutputsLock;
    std::vector<const PacedMidiOutput*> runningOutputs;
}

struct PacingThread
{
    static DWORD WINAPI main (LPVOID output)
    {
        static_cast<PacedMidiOutput*> (output)->run();
        return 0;
    }
};

juce::uint32 PacedMidiOutput::now() noexcept
{
    return (juce::uint32) timeGetTime();
}

std::unique_ptr<PacedMidiOutput> PacedMidiOutput::open (const juce::String& identifier)
{
    auto device = juce::MidiOutput::openDevice (identifier);

    if (device == nullptr)
        return {};

    std::unique_ptr<PacedMidiOutput> output (new PacedMidiOutput (std::move (device)));
    // Auto-reset and unsignalled at first: a signal set while the thread is not waiting stays
    // pending, so a frame scheduled at that moment is not slept through.
    output->wakeEvent = CreateEventW (nullptr, FALSE, FALSE, nullptr);

    if (output->wakeEvent == nullptr)
        return {};

    DWORD threadId = 0;
    output->thread = CreateThread (nullptr, 0, &PacingThread::main, output.get(), 0, &threadId);

    if (output->thread == nullptr)
        return {};

    const std::lock_guard<std::mutex> guard (runningOutputsLock);
    runningOutputs.push_back (output.get());
    return output;
}

PacedMidiOutput::PacedMidiOutput (std::unique_ptr<juce::MidiOutput> output)
    : device (std::move (output))
{
}

// Leaves the list first, so allCaughtUp cannot reach a dying object, then joins the thread before
// closing the event and the port it uses. After a failed open the thread is null and the join is
// skipped.
PacedMidiOutput::~PacedMidiOutput()
{
    {
        const std::lock_guard<std::mutex> guard (runningOutputsLock);
        std::erase (runningOutputs, this);
    }

    if (thread != nullptr)
    {
        {
            const std::lock_guard<std::mutex> guard (queueLock);
            shouldExit = true;
            queue.clear();
        }

        SetEvent (wakeEvent);
        WaitForSingleObject (thread, INFINITE);
        CloseHandle (thread);
    }

    if (wakeEvent != nullptr)
        CloseHandle (wakeEvent);

    device = nullptr;
}

void PacedMidiOutput::schedule (const juce::MidiMessage& frame, juce::uint32 dueMs)
{
    {
        const std::lock_guard<std::mutex> guard (queueLock);

        // After every frame due at or before this one.
        auto position = std::find_if (queue.begin(), queue.end(),
                                      [dueMs] (const Frame& f) { return (juce::int32) (f.due - dueMs) > 0; });
        queue.insert (position, { dueMs, frame });
    }

    SetEvent (wakeEvent);
}

bool PacedMidiOutput::hasPendingFrames() const
{
    const std::lock_guard<std::mutex> guard (queueLock);
    return sending || ! queue.empty();
}

bool PacedMidiOutput::allCaughtUp()
{
    const auto time = now();
    const std::lock_guard<std::mutex> guard (runningOutputsLock);

    for (auto* output : runningOutputs)
    {
        // The list lock is taken before a queue lock; nothing here nests them the other way round.
        const std::lock_guard<std::mutex> queueGuard (output->queueLock);

        if (output->sending || (! output->queue.empty() && (juce::int32) (output->queue.front().due - time) <= 0))
            return false;
    }

    return true;
}

void PacedMidiOutput::run()
{
    for (;;)
    {
        DWORD waitMs = INFINITE;
        std::optional<juce::MidiMessage> next;

        {
            const std::lock_guard<std::mutex> guard (queueLock);

            if (shouldExit)
                return;

            if (! queue.empty())
            {
                // The signed difference survives the wrap of the 32-bit counter: due 5 seen at
                // 0xFFFFFFFB is 10 ms early, not long overdue.
                const auto early = (juce::int32) (queue.front().due - now());

                if (early > 0)
                {
                    waitMs = (DWORD) early;
                }
                else
                {
                    next.emplace (std::move (queue.front().message));
                    queue.pop_front();
                    // Set in the same locked step as the removal, or hasPendingFrames could find
                    // an empty queue while the frame is still unsent.
                    sending = true;
                }
            }
        }

        if (next.has_value())
        {
            device->sendMessageNow (*next);

            const std::lock_guard<std::mutex> guard (queueLock);
            sending = false;
            continue;
        }

        WaitForSingleObject (wakeEvent, waitMs);
    }
}
