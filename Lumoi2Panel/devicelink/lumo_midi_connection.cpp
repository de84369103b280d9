#include "lumo_midi_connection.h"

#include "control_protocol.h"

#include <windows.h>

namespace
{
    constexpr int sendAheadMs = 5;
    constexpr juce::uint32 drainLimitMs = 50;
    constexpr int deviceEventArrival = 1;         // DEVICE_EVENT_* of the device-change listener
    constexpr int deviceEventRemoval = 2;
    constexpr int deviceEventPowerResume = 7;
}

LumoMidiConnection::LumoMidiConnection() = default;

LumoMidiConnection::~LumoMidiConnection()
{
    stopTimer();
    cancelPendingUpdate();
    closeDevices();
}

juce::uint32 LumoMidiConnection::now() noexcept
{
    return PacedMidiOutput::now();
}

void LumoMidiConnection::startLinkTimer (int intervalMs)
{
    timerStartTime = now();
    startTimer (intervalMs);
}

//==============================================================================
void LumoMidiConnection::start()
{
    if (shuttingDown || state != LinkState::Idle)
        return;

    cycleCount = 0;
    closeDevices();
    state = LinkState::Scanning;
    startLinkTimer (1);
}

bool LumoMidiConnection::sendMessage (const juce::MidiMessage& message)
{
    if (shuttingDown)
        return false;

    const juce::ScopedLock sl (lock);

    if (output == nullptr)
        return false;

    output->schedule (message, now() + (juce::uint32) sendAheadMs);
    return true;
}

bool LumoMidiConnection::openDevices()
{
    const auto inInfo = findControlPortInput();
    const auto outInfo = findControlPortOutput();

    if (inInfo.identifier.isEmpty() || outInfo.identifier.isEmpty())
        return false;

    auto newInput = MidiInput::openDevice (inInfo.identifier, this);
    auto newOutput = PacedMidiOutput::open (outInfo.identifier);

    if (newInput == nullptr || newOutput == nullptr)
        return false;

    std::unique_ptr<MidiInput> oldInput;
    std::unique_ptr<PacedMidiOutput> oldOutput;

    {
        const juce::ScopedLock sl (lock);
        oldInput = std::exchange (input, std::move (newInput));
        oldOutput = std::exchange (output, std::move (newOutput));
    }

    if (oldInput != nullptr)
        oldInput->stop();

    oldInput = nullptr;
    oldOutput = nullptr;

    inputInfo = inInfo;
    outputInfo = outInfo;

    const juce::ScopedLock sl (lock);

    if (input != nullptr)
        input->start();

    return true;
}

void LumoMidiConnection::closeDevices()
{
    std::unique_ptr<MidiInput> oldInput;
    std::unique_ptr<PacedMidiOutput> oldOutput;
    {
        const juce::ScopedLock sl (lock);
        oldInput = std::move (input);
        oldOutput = std::move (output);
    }

    if (oldInput != nullptr)
        oldInput->stop();

    if (oldOutput != nullptr)
    {
        // Closing drops what the pacing thread still holds: a frame sent
        // just before the close (the resync, the reset pair) goes out first.
        const auto waitStart = now();

        while (oldOutput->hasPendingFrames() && now() - waitStart < drainLimitMs)
            Sleep (1);
    }

    oldInput = nullptr;
    oldOutput = nullptr;
    inputInfo = {};
    outputInfo = {};
}

bool LumoMidiConnection::devicesStillPresent() const
{
    auto contains = [] (const juce::Array<MidiDeviceInfo>& devices, const juce::String& identifier)
    {
        for (auto& device : devices)
            if (device.identifier == identifier)
                return true;

        return false;
    };

    return contains (MidiInput::getAvailableDevices(), inputInfo.identifier)
        && contains (MidiOutput::getAvailableDevices(), outputInfo.identifier);
}

//==============================================================================
void LumoMidiConnection::timerCallback()
{
    stopTimer();

    switch (state)
    {
        case LinkState::Scanning:
        case LinkState::BackingOff:
            if (openDevices())
            {
                state = LinkState::Handshaking;
                attemptCount = 0;
                sendPing();
            }
            else
            {
                state = LinkState::Scanning;
                startLinkTimer (scanIntervalMs);
            }
            break;

        case LinkState::Handshaking:
            if (replyFlag.load() != 0)
            {
                handshakeSucceeded();
            }
            else if (devicesStillPresent())
            {
                if (auto* l = listener.load())
                    l->handshakeAttempt (attemptCount, maxHandshakeAttempts);

                if (attemptCount < maxHandshakeAttempts)
                {
                    sendPing();
                }
                else
                {
                    closeDevices();
                    ++cycleCount;
                    currentBackoffMs = currentBackoffMs == 0 ? backoffInitialMs
                                                             : juce::jmin (currentBackoffMs * 2, backoffMaxMs);
                    state = LinkState::BackingOff;
                    startLinkTimer (currentBackoffMs);

                    if (auto* l = listener.load())
                        l->handshakeFailed (cycleCount, currentBackoffMs);
                }
            }
            else
            {
                restartScanning();
            }
            break;

        case LinkState::Connected:
            // Signed: a message may have been stamped after this thread read the clock.
            if (devicesStillPresent() && (juce::int32) (now() - lastReceiveTime.load()) <= receiveTimeoutMs)
            {
                if (keepAliveEnabled)
                    sendMessage (ControlFrame::ping());

                startLinkTimer (keepAliveIntervalMs);
            }
            else
            {
                connectionLost();
            }
            break;

        case LinkState::Idle:
            break;
    }
}

void LumoMidiConnection::sendPing()
{
    ++attemptCount;
    replyFlag = 0;
    sendMessage (ControlFrame::ping());
    startLinkTimer (handshakeIntervalMs);
}

void LumoMidiConnection::handshakeSucceeded()
{
    state = LinkState::Connected;
    cycleCount = 0;
    currentBackoffMs = 0;
    lastReceiveTime = now();
    startLinkTimer (keepAliveIntervalMs);

    if (auto* l = listener.load())
        l->deviceConnected (inputInfo, outputInfo);
}

void LumoMidiConnection::connectionLost()
{
    closeDevices();

    if (auto* l = listener.load())
        l->deviceDisconnected();

    closeDevices();
    state = LinkState::Scanning;
    startLinkTimer (juce::jmax (scanIntervalMs, 1));
}

void LumoMidiConnection::restartScanning()
{
    stopTimer();
    closeDevices();
    cycleCount = 0;
    currentBackoffMs = 0;
    state = LinkState::Scanning;
    startLinkTimer (juce::jmax (scanIntervalMs, 1));
}

void LumoMidiConnection::stopLink()
{
    stopTimer();
    cancelPendingUpdate();
    closeDevices();
    state = LinkState::Idle;
}

void LumoMidiConnection::handleDeviceEvent (int code)
{
    auto scanAtOnce = [this]
    {
        cycleCount = 0;
        closeDevices();
        state = LinkState::Scanning;
        startLinkTimer (1);
    };

    if (code == deviceEventArrival)
    {
        if (! shuttingDown && state == LinkState::Idle)
            scanAtOnce();
    }
    else if (code == deviceEventRemoval)
    {
        if (state == LinkState::Connected)
            connectionLost();
        else if (state == LinkState::Handshaking || state == LinkState::BackingOff)
            restartScanning();

        stopLink();
    }
    else if (code == deviceEventPowerResume)
    {
        stopLink();

        if (! shuttingDown)
            scanAtOnce();
    }
}

//==============================================================================
void LumoMidiConnection::handleAsyncUpdate()
{
    if (state == LinkState::Handshaking && replyFlag.load() != 0)
        handshakeSucceeded();
}

void LumoMidiConnection::handleIncomingMidiMessage (MidiInput*, const juce::MidiMessage& message)
{
    lastReceiveTime = now();

    if (ControlFrame::isPingReply (message))
    {
        replyFlag = 1;
        triggerAsyncUpdate();
        return;
    }

    if (auto* l = listener.load())
        l->deviceMessageReceived (message);
}

//==============================================================================
void LumoMidiConnection::dispatchDueCallbacks()
{
    handleUpdateNowIfNeeded();

    if (isTimerRunning() && now() - timerStartTime >= (juce::uint32) getTimerInterval())
    {
        const auto started = timerStartTime;
        timerCallback();

        // A timer the callback left running fires again one interval on.
        if (isTimerRunning() && timerStartTime == started)
            timerStartTime = now();
    }
}
