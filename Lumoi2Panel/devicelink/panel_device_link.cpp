#include "panel_device_link.h"

#include "control_protocol.h"

namespace
{
    juce::uint32 machineMilliseconds() noexcept
    {
        return PacedMidiOutput::now();
    }
}

//==============================================================================
PanelDeviceLink::PanelDeviceLink (LumoMidiConnection& linkToUse)
    : link (linkToUse)
{
}

PanelDeviceLink::~PanelDeviceLink()
{
    // The owner stops the link first, so that the MIDI thread no longer
    // reaches this object.
    stopTimer (TIMER_STATUS_POLL);
    stopTimer (TIMER_INITIAL_QUERIES);
    stopTimer (TIMER_CONNECTED_RESTORE);
    link.setListener (nullptr);
}

void PanelDeviceLink::attach (PanelCore& coreToUse)
{
    core = &coreToUse;
    link.setListener (this);
}

//==============================================================================
void PanelDeviceLink::sendMessage (const juce::MidiMessage& message)
{
    link.sendMessage (message);
}

void PanelDeviceLink::deviceConnected (const MidiDeviceInfo&, const MidiDeviceInfo&)
{
    connected = true;

    if (listener != nullptr)
        listener->linkConnected();

    startPanelTimer (TIMER_CONNECTED_RESTORE, connectedRestoreDelayMs);
}

void PanelDeviceLink::deviceDisconnected()
{
    if (listener != nullptr)
        listener->linkDisconnected();

    connected = false;
    stopTimer (TIMER_STATUS_POLL);

    // A link lost before its restore ran neither restores nor switches the
    // controls on: the next connection starts them again.
    stopTimer (TIMER_CONNECTED_RESTORE);
    stopTimer (TIMER_INITIAL_QUERIES);
}

void PanelDeviceLink::handshakeAttempt (int, int)
{
}

void PanelDeviceLink::handshakeFailed (int cycle, int)
{
    juce::Logger::writeToLog ("Lumo i2: Handshake fehlgeschlagen (Zyklus " + juce::String (cycle) + ")");

    if (listener != nullptr)
        listener->linkHandshakeFailed (cycle);
}

void PanelDeviceLink::deviceMessageReceived (const juce::MidiMessage& message)
{
    // The core's queue drops what arrives once the panel is shutting down.
    if (core != nullptr)
        core->deviceMessageReceived (message);
}

//==============================================================================
void PanelDeviceLink::timerCallback (int timerID)
{
    if (core == nullptr)
        return;

    switch (timerID)
    {
        case TIMER_CONNECTED_RESTORE:
            // The device gets the panel's whole mix again, whatever it held
            // while the link was down.
            stopTimer (timerID);
            if (listener != nullptr)
                listener->restoreSavedState();
            core->model.sendMixMatrix();
            core->updateOutputSliders();
            core->updateOutputSection();
            core->sendOutputVolumes();
            core->refreshFromMatrix();
            startPanelTimer (TIMER_STATUS_POLL, statusPollIntervalMs);
            startPanelTimer (TIMER_INITIAL_QUERIES, initialQueriesDelayMs);
            break;

        case TIMER_INITIAL_QUERIES:
            stopTimer (timerID);
            core->requestSerialNumber();
            core->requestFirmwareVersions();
            if (listener != nullptr)
                listener->initialQueriesSent();
            break;

        case TIMER_STATUS_POLL:
            if (listener != nullptr)
                listener->statusPollDue();
            if (! allowHardwareControl)
                sendMessage (ControlFrame::softwareControl());
            break;

        default:
            break;
    }
}

void PanelDeviceLink::startPanelTimer (int timerID, int intervalMs)
{
    ownTimersSince[timerID] = machineMilliseconds();
    startTimer (timerID, intervalMs);
}

//==============================================================================
void PanelDeviceLink::dispatchDueCallbacks()
{
    link.dispatchDueCallbacks();

    if (core == nullptr)
        return;

    core->getIncomingQueue().handleAsyncUpdate();
    fireDueTimers (*core, { TIMER_REFRESH_STRIPS, TIMER_REFRESH_OUTPUTS, TIMER_RESEND_OUTPUTS, TIMER_RESEND_MATRIX }, coreTimersSince);
    fireDueTimers (*this, { TIMER_CONNECTED_RESTORE, TIMER_INITIAL_QUERIES, TIMER_STATUS_POLL }, ownTimersSince);

    if (drivenTimers != nullptr)
        fireDueTimers (*drivenTimers, drivenTimerIds, drivenTimersSince);
}

void PanelDeviceLink::driveTimers (juce::MultiTimer* timers, std::vector<int> ids)
{
    drivenTimers = timers;
    drivenTimerIds = std::move (ids);
    drivenTimersSince.clear();
}

void PanelDeviceLink::fireDueTimers (juce::MultiTimer& timers, const std::vector<int>& ids, std::map<int, juce::uint32>& runningSince)
{
    const auto now = machineMilliseconds();

    for (auto id : ids)
    {
        if (! timers.isTimerRunning (id))
        {
            runningSince.erase (id);
            continue;
        }

        // A timer started where its start time is not seen counts from now.
        const auto since = runningSince.try_emplace (id, now).first->second;

        if (now - since >= (juce::uint32) timers.getTimerInterval (id))
        {
            runningSince[id] = now;
            timers.timerCallback (id);

            if (! timers.isTimerRunning (id))
                runningSince.erase (id);
        }
    }
}
