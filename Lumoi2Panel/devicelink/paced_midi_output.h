/*
    The link's output: JUCE's MidiOutput with a sending thread of the panel's
    own that lets each frame go at its time on the machine's millisecond
    counter (timeGetTime), through sendMessageNow.

    JUCE's own background thread (sendBlockOfMessages) times its messages by
    JUCE's millisecond counter and drops one it finds 200 ms late; the panel
    paces its frames by the clock its timers and its silence check use, and
    lets a late frame go late rather than not at all.

    Threads: schedule, hasPendingFrames and the destructor are for the owner's
    thread (the message thread); frames are sent on the pacing thread, which
    is the only one that touches the port once it is open.
*/
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <deque>
#include <memory>
#include <mutex>

class PacedMidiOutput
{
public:
    /** Opens the output with this identifier and starts the pacing thread;
        null when JUCE cannot open the port or the thread cannot start.
    */
    static std::unique_ptr<PacedMidiOutput> open (const juce::String& identifier);

    /** Ends the pacing thread, dropping the frames it still held, then closes the port. */
    ~PacedMidiOutput();

    /** Sends the frame once the machine's millisecond counter reaches
        dueMs; frames go in due order, those due at the same time in the
        order scheduled.
    */
    void schedule (const juce::MidiMessage& frame, juce::uint32 dueMs);

    /** True while frames wait for their time or one is being sent. */
    bool hasPendingFrames() const;

    const juce::MidiOutput& getDevice() const noexcept   { return *device; }

    /** The machine's millisecond counter: JUCE's on Windows. */
    static juce::uint32 now() noexcept;

    /** True when every open output has sent each frame due by now. For a
        test that moves virtual time: it waits for this between steps, so that
        a pacing thread the host machine was slow to run still sends in step
        with the machine's time.
    */
    static bool allCaughtUp();

private:
    explicit PacedMidiOutput (std::unique_ptr<juce::MidiOutput> output);

    struct Frame
    {
        juce::uint32 due;
        juce::MidiMessage message;
    };

    friend struct PacingThread;
    void run();

    std::unique_ptr<juce::MidiOutput> device;

    mutable std::mutex queueLock;
    std::deque<Frame> queue;     // in due order
    bool sending = false;        // a frame taken off the queue is on its way
    bool shouldExit = false;

    void* wakeEvent = nullptr;   // Win32 handles, kept out of this header
    void* thread = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PacedMidiOutput)
};
