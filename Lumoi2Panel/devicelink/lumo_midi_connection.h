/*
    The panel's link to the device's control port: finds and opens the port's
    input and output, proves with a ping handshake that the firmware answers,
    keeps the link alive with pings, notices silence and vanished ports, backs
    off after failed handshakes, and tells one listener of every change and
    every incoming message. Every frame the panel sends leaves through
    sendMessage, 5 ms ahead, on the output's pacing thread.

    The ports are JUCE's. JUCE keeps a closed input's port for a moment: it
    lets go of it from a 10 ms timer on the message thread, and until then
    hands it back to the next open of the same identifier. A device's port
    cannot go away and come back before that, since its removal waits for
    the port to close.

    Threads: the timer, the asynchronous update and everything the owner
    calls run on the message thread; handleIncomingMidiMessage and the
    listener's deviceMessageReceived run on the MIDI input thread, which
    touches only the atomic flags and the listener. The lock guards the two
    device pointers; ports are stopped and deleted outside it.

    Times are the machine's millisecond counter (JUCE's on Windows), which
    never steps with the wall clock, so the silence timeout cannot be tripped
    or hidden by a clock change.
*/
#pragma once

#include "midi_port_lists.h"
#include "paced_midi_output.h"

#include <juce_events/juce_events.h>

#include <atomic>

enum class LinkState
{
    Idle = 0,       // timer stopped
    Scanning,
    Handshaking,
    Connected,
    BackingOff
};

class LumoMidiConnection : public juce::Timer,
                           public juce::AsyncUpdater,
                           public MidiInputCallback
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void deviceConnected (const MidiDeviceInfo& input, const MidiDeviceInfo& output) = 0;
        virtual void deviceDisconnected() = 0;
        virtual void handshakeAttempt (int attempt, int maximum) = 0;
        virtual void handshakeFailed (int cycle, int nextDelayMs) = 0;
        /** On the MIDI input thread. */
        virtual void deviceMessageReceived (const juce::MidiMessage& message) = 0;
    };

    LumoMidiConnection();
    ~LumoMidiConnection() override;

    void setListener (Listener* newListener) noexcept   { listener = newListener; }

    /** Refused while shutting down or when not Idle; otherwise scans at once. */
    void start();

    /** Schedules the frame 5 ms ahead; false (and nothing sent) while shutting
        down or without an open output.
    */
    bool sendMessage (const juce::MidiMessage& message);

    bool openDevices();

    /** Lets the frames already scheduled go out (waiting at most 50 ms of
        the machine's time), then stops and deletes both ports.
    */
    void closeDevices();
    bool devicesStillPresent() const;

    void connectionLost();
    void restartScanning();

    /** Timer stopped, pending update cancelled, ports closed, Idle. */
    void stopLink();

    /** The link's part in the panel's device events (DEVICE_EVENT_* of the
        device-change listener): an arrival starts an idle link; a removal
        ends the link (telling the listener when it was connected) and stops
        it; a resume stops the link and scans again at once.
    */
    void handleDeviceEvent (int code);

    /** Set before the ports are handed to the firmware updater, cleared after. */
    void setShuttingDown (bool shouldBeShuttingDown) noexcept { shuttingDown = shouldBeShuttingDown; }
    bool isShuttingDown() const noexcept                       { return shuttingDown; }

    LinkState getState() const noexcept            { return state; }
    int getAttemptCount() const noexcept           { return attemptCount; }
    int getCycleCount() const noexcept             { return cycleCount; }
    int getCurrentBackoffMs() const noexcept       { return currentBackoffMs; }
    MidiDeviceInfo getInputInfo() const            { return inputInfo; }
    MidiDeviceInfo getOutputInfo() const           { return outputInfo; }

    /** What JUCE's message loop would have done for this link by now, in the
        machine's time: the pending asynchronous update, then the timer when
        its interval has run out. For a message thread that runs in the
        simulated machine's time (the runner, the tests); a JUCE application's
        own loop does this by itself.
    */
    void dispatchDueCallbacks();

    // juce::Timer, juce::AsyncUpdater, MidiInputCallback
    void timerCallback() override;
    void handleAsyncUpdate() override;
    void handleIncomingMidiMessage (MidiInput* source, const juce::MidiMessage& message) override;

    const int scanIntervalMs = 500;
    const int handshakeIntervalMs = 1000;
    const int maxHandshakeAttempts = 3;
    const int backoffInitialMs = 1000;
    const int backoffMaxMs = 8000;
    const int keepAliveIntervalMs = 2000;
    const int receiveTimeoutMs = 6500;
    bool keepAliveEnabled = true;

private:
    void sendPing();
    void handshakeSucceeded();
    void startLinkTimer (int intervalMs);
    static juce::uint32 now() noexcept;

    std::atomic<Listener*> listener { nullptr };
    LinkState state = LinkState::Idle;
    juce::CriticalSection lock;
    std::unique_ptr<MidiInput> input;
    std::unique_ptr<PacedMidiOutput> output;
    MidiDeviceInfo inputInfo, outputInfo;
    int attemptCount = 0;
    int cycleCount = 0;
    int currentBackoffMs = 0;
    std::atomic<int> replyFlag { 0 };
    std::atomic<juce::uint32> lastReceiveTime { 0 };
    bool shuttingDown = false;

    juce::uint32 timerStartTime = 0;      // when the timer was last started or fired

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoMidiConnection)
};
