/*
    The panel's headless core joined to its link to the device, as the main
    window joins them: every frame the core sends leaves through the link,
    every message of the device reaches the core's queue, and the link coming
    up and going down starts and stops what the panel then does. 1500 ms
    after the handshake the mixer state is sent again (the device may have
    been replugged or power-cycled meanwhile); 130 ms later the serial number
    and both firmware versions are asked for; and every 2000 ms while the
    link is up the panel renews its claim on the device's front-panel
    controls unless hardware control is allowed. A listener (the main
    window) hears each of these steps, so that it can restore and save its
    state, switch its controls and tell the user.

    Threads: deviceMessageReceived runs on the MIDI input thread and only
    queues; everything else runs on the message thread.
*/
#pragma once

#include "lumo_midi_connection.h"
#include "panel_core.h"

#include <map>
#include <vector>

/** The main window's timer ids for the steps after the link comes up. */
enum PanelLinkTimerId
{
    TIMER_STATUS_POLL       = 4108,
    TIMER_INITIAL_QUERIES   = 4109,
    TIMER_CONNECTED_RESTORE = 4111
};

class PanelDeviceLink : public ControlFrameSink,
                        public LumoMidiConnection::Listener,
                        public juce::MultiTimer
{
public:
    static constexpr int connectedRestoreDelayMs = 1500;
    static constexpr int initialQueriesDelayMs = 130;
    static constexpr int statusPollIntervalMs = 2000;

    /** What the window does at the link's steps; every call on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** The handshake succeeded; the restore follows 1500 ms later. */
        virtual void linkConnected() = 0;
        /** The link went down: before the status poll stops. */
        virtual void linkDisconnected() = 0;
        /** A handshake cycle failed (cycle counts from 1 after each success or restart). */
        virtual void linkHandshakeFailed (int cycle) = 0;
        /** The saved state goes into the core and the view, before the mix is sent. */
        virtual void restoreSavedState() = 0;
        /** After the serial number and the versions were asked for. */
        virtual void initialQueriesSent() = 0;
        /** Each status-poll tick, before the claim frame. */
        virtual void statusPollDue() = 0;
    };

    explicit PanelDeviceLink (LumoMidiConnection& linkToUse);
    ~PanelDeviceLink() override;

    void setListener (Listener* newListener) noexcept  { listener = newListener; }

    /** Further timers that dispatchDueCallbacks drives by their ids (the
        window's own); nullptr for none.
    */
    void driveTimers (juce::MultiTimer* timers, std::vector<int> ids);

    /** Joins the core, which was built with this object as its frame sink,
        and becomes the link's listener.
    */
    void attach (PanelCore& coreToUse);

    /** Set between deviceConnected and deviceDisconnected. */
    bool isConnected() const noexcept  { return connected; }

    /** While false the status poll claims the device's controls for the panel. */
    bool allowHardwareControl = false;

    /** What JUCE's message loop would have done by now, in the machine's
        time: the link's due callbacks, the core's queue of device messages,
        then the core's timers and this object's once their intervals have
        run out. For a message thread that runs in the simulated machine's
        time; a JUCE application's own loop does this by itself.
    */
    void dispatchDueCallbacks();

    //==============================================================================
    // ControlFrameSink: the link drops a frame while it is closed or handed
    // to the firmware updater; frames are fire-and-forget.
    void sendMessage (const juce::MidiMessage& message) override;

    // LumoMidiConnection::Listener
    void deviceConnected (const MidiDeviceInfo& input, const MidiDeviceInfo& output) override;
    void deviceDisconnected() override;
    void handshakeAttempt (int attempt, int maximum) override;
    void handshakeFailed (int cycle, int nextDelayMs) override;
    void deviceMessageReceived (const juce::MidiMessage& message) override;

    void timerCallback (int timerID) override;

private:
    void startPanelTimer (int timerID, int intervalMs);
    void fireDueTimers (juce::MultiTimer& timers, const std::vector<int>& ids, std::map<int, juce::uint32>& runningSince);

    LumoMidiConnection& link;
    PanelCore* core = nullptr;
    Listener* listener = nullptr;
    bool connected = false;

    juce::MultiTimer* drivenTimers = nullptr;
    std::vector<int> drivenTimerIds;

    // When each running timer was started or last fired, in the machine's time.
    std::map<int, juce::uint32> ownTimersSince, coreTimersSince, drivenTimersSince;

    JUCE_DECLARE_NON_COPYABLE (PanelDeviceLink)
};
