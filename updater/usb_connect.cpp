#include "usb_connect.h"

#include <algorithm>
#include <cstdio>

std::string lowerCase (std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');

    return text;
}

bool identifierContains (const std::string& identifier, const std::string& text)
{
    // Device paths are compared without regard to case, as Windows compares them.
    return ! text.empty() && lowerCase (identifier).find (lowerCase (text)) != std::string::npos;
}

std::vector<bool> filterUpdatePorts (const std::vector<PortDescription>& ports, const UpdaterSettings& settings)
{
    auto isDevice = [&] (const PortDescription& p)
    {
        return p.name.find ("Lumo i2") != std::string::npos || identifierContains (p.identifier, settings.deviceIdText);
    };
    auto isPartner = [&] (const PortDescription& p)
    {
        return p.name.find ("VIRAD") != std::string::npos || identifierContains (p.identifier, settings.partnerIdText);
    };

    const bool anyDevice = std::any_of (ports.begin(), ports.end(), isDevice);
    std::vector<bool> accepted;

    for (const auto& p : ports)
        accepted.push_back (anyDevice ? isDevice (p) : isPartner (p));

    return accepted;
}

void logPortGuard (const UpdaterSettings& settings, const std::string& label,
                   const std::vector<PortDescription>& ports, const std::vector<bool>& accepted)
{
    if (! settings.log)
        return;

    for (size_t i = 0; i < ports.size(); ++i)
        settings.log ("PortGuard " + label + " [" + std::to_string (i) + "] "
                      + (i < accepted.size() && accepted[i] ? "OK    " : "skip  ")
                      + ports[i].name + " [" + ports[i].identifier + "]");
}

std::string describeMessage (std::span<const std::uint8_t> message)
{
    std::string text;
    char hex[4];
    const size_t shown = std::min<size_t> (message.size(), 24);

    for (size_t i = 0; i < shown; ++i)
    {
        std::snprintf (hex, sizeof (hex), "%02X ", message[i]);
        text += hex;
    }

    if (shown < message.size())
        text += "... (" + std::to_string (message.size()) + " bytes)";

    return text;
}

usbconnect::usbconnect (SerialExecutor& e, UpdaterMidiSystem& m, const UpdaterSettings& s,
                        const ManufacturerId& mk, usnconnectcallback& cb)
    : executor (e), midi (m), settings (s), maker (mk), callback (cb)
{
    timer = executor.createTimer ([this] { timerCallback(); });
}

usbconnect::~usbconnect()
{
    executor.destroyTimer (timer);
    closeAll();
}

void usbconnect::startProbe()
{
    probing = true;
    probeSent = false;
    probePosition = 0;
    executor.startTimer (timer, probeIntervalMs);
}

void usbconnect::stopProbe()
{
    lockCountdown = 0;
    probing = false;
    probeSent = false;
    executor.stopTimer (timer);
}

void usbconnect::releaseArrays()
{
    inputs.clear();
    outputs.clear();
    openInputNames.clear();
}

void usbconnect::closeAll()
{
    releaseArrays();
    lockedInput.reset();
    chosenOutput.reset();
    connected = false;
}

void usbconnect::refreshLists()
{
    inputNames = midi.inputs();
    outputNames = midi.outputs();
    inputAccepted = filterUpdatePorts (inputNames, settings);
    outputAccepted = filterUpdatePorts (outputNames, settings);
}

bool usbconnect::msgsentout (std::span<const std::uint8_t> message)
{
    if (settings.log)
        settings.log ("usbconnect::msgsentout " + describeMessage (message));

    if (! connected || chosenOutput == nullptr)
        return false;

    chosenOutput->send (message);
    return true;
}

void usbconnect::timerCallback()
{
    ++tickCount;

    if (settings.log && (tickCount <= 20 || tickCount % 50 == 0))
        settings.log ("Timer usbConnect..." + std::to_string (tickCount) + " Timer interval: "
                      + std::to_string (executor.getTimerInterval (timer)));

    if (lockCountdown > 0)
    {
        if (--lockCountdown == 0)
        {
            executor.stopTimer (timer);
            connectfun (lockedInputName, lastProbedOutput);
        }

        return;
    }

    refreshLists();

    if (! probing)
        return;

    if (probePosition == 0)
    {
        logPortGuard (settings, "STC out", outputNames, outputAccepted);
        logPortGuard (settings, "STC in", inputNames, inputAccepted);
    }

    if (deviceSeen && --powerWarningCountdown <= 0)
    {
        powerWarningCountdown = powerWarningTicks;
        callback.showPowerCycleMessage (false);
    }

    if (inputNames.empty() || outputNames.empty())
        return;

    if (probePosition >= (int) outputNames.size())
        probePosition = 0;

    // The outputs are opened anew each tick; an accepted input stays open
    // while the list keeps it at its position (reopening it every tick would
    // drop answers in flight, and opening a port is slow).
    outputs.clear();
    outputs.resize (outputNames.size());

    if (openInputNames.size() != inputNames.size()
        || ! std::equal (inputNames.begin(), inputNames.end(), openInputNames.begin()))
    {
        inputs.clear();
        inputs.resize (inputNames.size());
        openInputNames = inputNames;
    }

    for (size_t i = 0; i < inputNames.size(); ++i)
    {
        if (inputNames[i].name.find ("Lumo i2") != std::string::npos && ! deviceSeen)
        {
            deviceSeen = true;
            powerWarningCountdown = powerWarningTicks;
        }

        if (! inputAccepted[i] || inputs[i] != nullptr)
            continue;

        inputs[i] = midi.openInput (inputNames[i], [this] (const PortDescription& source, std::span<const std::uint8_t> msg)
        {
            executor.post (token.guard ([this, source, bytes = std::vector<std::uint8_t> (msg.begin(), msg.end())]() mutable
            {
                handleIncoming (source, std::move (bytes));
            }));
        });

        if (inputs[i] != nullptr)
            inputs[i]->start();

        if (settings.log)
            settings.log ("MidiDemo::openDevice: open input device for index = " + inputNames[i].name
                          + (inputs[i] != nullptr ? "" : " failed!"));
    }

    const int count = (int) outputNames.size();

    for (; probePosition < count; ++probePosition)
    {
        const int position = count - 1 - probePosition;

        if (! outputAccepted[(size_t) position])
            continue;

        outputs[(size_t) position] = midi.openOutput (outputNames[(size_t) position]);
        probeSent = true;

        if (outputs[(size_t) position] == nullptr)
        {
            if (settings.log)
                settings.log ("MidiDemo::openDevice: open output device for index = " + outputNames[(size_t) position].name + " failed!");
        }
        else
        {
            const auto frame = UpdateFrame::connect (maker);

            if (settings.log)
                settings.log ("usbconnect::sendMIDIOut " + describeMessage (frame));

            // The output that got this probe is the one the answer locks (not the
            // position the probe has moved on to by then).
            lastProbedOutput = outputNames[(size_t) position].name;
            outputs[(size_t) position]->send (frame);
        }

        ++probePosition;
        return;
    }
}

void usbconnect::handleIncoming (const PortDescription& source, std::vector<std::uint8_t> message)
{
    if (lockCountdown > 0)
        return;   // lost by design while the pair is being locked

    if (probing && ! message.empty() && message.front() == 0xF0)
    {
        const bool fromAccepted = [&]
        {
            for (size_t i = 0; i < inputNames.size(); ++i)
                if (inputAccepted[i] && inputNames[i].name == source.name)
                    return true;
            return false;
        }();

        if (! fromAccepted)
        {
            if (settings.log)
                settings.log ("PortGuard: Antwort von fremdem Port ignoriert: " + source.name);
            return;
        }

        const auto reply = UpdateFrame::parseReply (message, maker);

        if (reply && reply->command == UPD_CONNECT && reply->at (7) && *reply->at (7) != 0x1A
            && ! lastProbedOutput.empty())
        {
            probing = false;
            lockedInputName = source.name;   // the exact name: "Lumo i2" is inside "MIDIIN2 (Lumo i2)"
            lockCountdown = lockTicks;
            executor.startTimer (timer, lockIntervalMs);
        }

        return;   // the connect exchange is repeated on the opened pair
    }

    if (connected && source.name == lockedInputName)
        callback.receiveUpdateFrame (message);
}

void usbconnect::connectfun (const std::string& inputName, const std::string& outputName)
{
    if (settings.log)
        settings.log ("usbconnect::connectfun " + inputName + " " + outputName);

    connected = false;
    refreshLists();

    int out = -1, in = -1;

    for (int i = 0; i < (int) outputNames.size(); ++i)
        if (outputNames[(size_t) i].name == outputName)
            out = i;

    for (int i = 0; i < (int) inputNames.size(); ++i)
        if (inputNames[(size_t) i].name == inputName)
            in = i;

    if (out < 0 || in < 0)
    {
        releaseArrays();
        lockedInput.reset();
        callback.connectionStateChanged (false);
        return;
    }

    // The probe's input on that port is already open and delivering to us:
    // it becomes the locked input; everything else is closed.
    std::unique_ptr<UpdaterMidiInput> reuse;

    for (size_t i = 0; i < inputs.size() && i < openInputNames.size(); ++i)
        if (openInputNames[i] == inputNames[(size_t) in] && inputs[i] != nullptr)
            reuse = std::move (inputs[i]);

    closeAll();
    lockedInput = reuse != nullptr ? std::move (reuse)
                                   : midi.openInput (inputNames[(size_t) in], [this] (const PortDescription& source, std::span<const std::uint8_t> msg)
    {
        executor.post (token.guard ([this, source, bytes = std::vector<std::uint8_t> (msg.begin(), msg.end())]() mutable
        {
            handleIncoming (source, std::move (bytes));
        }));
    });

    if (lockedInput == nullptr)
    {
        if (settings.log)
            settings.log ("MidiDemo::openDevice: open input device for index = " + std::to_string (in) + " failed!");
        callback.connectionStateChanged (false);
        return;
    }

    lockedInput->start();
    chosenOutput = midi.openOutput (outputNames[(size_t) out]);

    if (chosenOutput == nullptr)
    {
        // Frames could leave but no answer come back: not connected.
        if (settings.log)
            settings.log ("MidiDemo::openDevice: open output device for index = " + std::to_string (out) + " failed!");
        lockedInput.reset();
        callback.connectionStateChanged (false);
        return;
    }

    chosenOutputName = outputName;
    connected = true;
    callback.connectionStateChanged (true);
}
