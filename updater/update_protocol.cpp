#include "update_protocol.h"

#include <algorithm>
#include <cstdio>

namespace
{
    const char* const deviceName = "Lumo i2";
    const char* const controlPortTags[] = { "global-3", "zov_midi3", "usbmidi2-3" };
    const char* const partnerPortTags[] = { "global", "usbmidi2", "zov_midi3", "usbmidi2-3" };

    std::string hex (unsigned value)
    {
        char text[16];
        std::snprintf (text, sizeof (text), "%x", value);
        return text;
    }
}

FirmwareUpdateProtocol::FirmwareUpdateProtocol (SerialExecutor& e, UpdaterMidiSystem& m, const UpdaterSettings& s,
                                                const ManufacturerId& mk, UpdaterView& v, FirmwareParts p,
                                                FilePreparer prepare)
    : executor (e), midi (m), settings (s), maker (mk), view (v), parts (p), prepareFiles (std::move (prepare))
{
    timer0 = executor.createTimer ([this] { deviceSearch(); });
    timer1 = executor.createTimer ([this] { protocolTick(); });
    timer2 = executor.createTimer ([this]
    {
        executor.stopTimer (timer2);

        if (progress == 0.0 && ! isUpdateInProgress())
            view.setUpdateButton (true, true);
    });
    timer3 = executor.createTimer ([this]
    {
        executor.stopTimer (timer3);
        savedProgress = progress;
        executor.startTimer (timer5, 6000);
    });
    timer5 = executor.createTimer ([this]
    {
        executor.stopTimer (timer5);

        // The flash tool reports its own progress and failures: the watchdog
        // belongs to the STC part only.
        const bool stcPhase = phase == Phase::Probing || phase == Phase::Connecting || phase == Phase::Starting
                           || phase == Phase::Data || phase == Phase::Ending;

        if (stcPhase && progress == savedProgress)
        {
            view.setProgress (progress, false);
            view.setMessage ("Please power the device\nOFF and ON!");
        }
    });

    view.setMessage (std::string ("Please connect your\n") + deviceName);
    view.setUpdateButton (true, false);
    view.setDoneButton (false, false);
    view.showStep (0);
    recreateTransports();
}

FirmwareUpdateProtocol::~FirmwareUpdateProtocol()
{
    for (auto t : { timer0, timer1, timer2, timer3, timer5 })
        executor.destroyTimer (t);

    transport.reset();
    tool.reset();
}

bool FirmwareUpdateProtocol::isUpdateInProgress() const noexcept
{
    return phase != Phase::Idle && phase != Phase::Done && phase != Phase::Failed;
}

void FirmwareUpdateProtocol::setOptions (bool iap, bool rwa)
{
    iapOnly = iap;
    rwaOnly = rwa;
    rwaOnlyByUser = true;
}

void FirmwareUpdateProtocol::recreateTransports()
{
    if (transport != nullptr)
        transport->stopProbe();

    transport = std::make_unique<usbconnect> (executor, midi, settings, maker, *this);

    // A tool is never destroyed inside its own message handler: the old one
    // goes when the executor comes back to us.
    if (tool != nullptr)
    {
        retiredTools.push_back (std::move (tool));
        executor.post (token.guard ([this] { retiredTools.clear(); }));
    }

    tool = std::make_unique<WavTransClass> (executor, midi, settings, maker, *this);
}

void FirmwareUpdateProtocol::resetProtocolState()
{
    n = 0;
    lastMessage = 0;
    uploading = false;
    connected = false;
    progress = 0.0;
    readAddress = STC_LOAD_ADDRESS;
    readBackActive = readBackAllowed = false;
    readMismatch = false;
    acksThisSession = 0;
    unansweredStartRewinds = 0;
    startRetryAfter = 3;
    startCountdown = endResendCountdown = connectRetryCountdown = noReplyCount = 0;
    rwaStartCountdown = noResponseAlertCountdown = closePortsCountdown = 0;
}

//==============================================================================
void FirmwareUpdateProtocol::deviceArrived (bool partnerPresent)
{
    const bool transferActive = isUpdateInProgress() && phase != Phase::Probing && phase != Phase::RwaStarting;

    // A second arrival broadcast while a transfer runs must not kill it; a
    // probe in progress starts again on the new transport.
    if (! transferActive)
    {
        recreateTransports();

        if (phase == Phase::Probing)
            transport->startProbe();
    }

    extraSearchRounds = 5;
    view.setMessage (std::string (deviceName) + "\nis connected!");

    if (updateStarted)
    {
        executor.startTimer (timer2, 5000);
        executor.startTimer (timer1, tickFastMs);
    }

    if (! rwaOnlyByUser)
        rwaOnly = partnerPresent;

    if (! transferActive)
    {
        view.showStep (0);
        view.setUpdateButton (true, false);
        view.setDoneButton (false, false);
        doneShowing = false;
        view.setVersionLabels ({}, {});
    }

    executor.startTimer (timer3, 15000);
    executor.startTimer (timer0, 1000);
}

void FirmwareUpdateProtocol::deviceRemoved()
{
    progress = 0.0;
    controlIn.reset();
    controlOut.reset();
    devicePortsOpen = false;
    recreateTransports();

    if (doneShowing)
    {
        autoClose = true;
        doneClicked();
        return;
    }

    // The STC part is in and verified: a reboot of the device before the RWA
    // part starts is expected, and the RWA part follows when it is back.
    if (phase == Phase::RwaStarting && updateStarted)
    {
        executor.stopTimer (timer1);
        executor.stopTimer (timer0);
        view.setMessage (std::string ("Please connect your\n") + deviceName);
        return;
    }

    // Whatever ran is over: the next confirmation starts from nothing.
    const bool wasUpdating = isUpdateInProgress();
    resetProtocolState();
    phase = wasUpdating || phase == Phase::Failed ? Phase::Failed : Phase::Idle;
    executor.stopTimer (timer1);
    executor.stopTimer (timer0);
    executor.stopTimer (timer3);
    executor.stopTimer (timer5);
    extraSearchRounds = 0;
    view.setMessage (std::string ("Please connect your\n") + deviceName);
    view.setProgress (0.0, false);
    view.setUpdateButton (true, false);
    view.showStep (0);
    view.setDoneButton (false, false);
    view.setVersionLabels ({}, {});
}

void FirmwareUpdateProtocol::doneClicked()
{
    updateStarted = false;
}

//==============================================================================
void FirmwareUpdateProtocol::deviceSearch()
{
    executor.stopTimer (timer0);

    // While an update runs, the transport and the flash tool hold the device's
    // inputs: Windows gives an input to one client at a time, and an input of
    // the search's beside theirs would take each answer a second time. The
    // search then looks for the control output alone.
    const bool updating = isUpdateInProgress();

    auto open = [&] (auto& list, auto opener, const char* const* tags, size_t tagCount, const std::string& usbTag)
    {
        for (const auto& port : list)
            for (size_t t = 0; t < tagCount; ++t)
                if (identifierContains (port.identifier, tags[t]) && identifierContains (port.identifier, usbTag))
                    if (opener (port))
                        return true;
        return false;
    };

    const auto outputs = midi.outputs();
    const auto inputs = midi.inputs();
    auto openOut = [&] (const PortDescription& p) { controlOut = midi.openOutput (p); return controlOut != nullptr; };
    auto openIn = [&] (const PortDescription& p)
    {
        controlIn = midi.openInput (p, [this] (const PortDescription&, std::span<const std::uint8_t> msg)
        {
            executor.post (token.guard ([this, bytes = std::vector<std::uint8_t> (msg.begin(), msg.end())]() mutable
            {
                handleControlMessage (std::move (bytes));
            }));
        });

        if (controlIn != nullptr)
            controlIn->start();

        return controlIn != nullptr;
    };

    controlOut.reset();
    controlIn.reset();
    const std::string deviceTag = "usb#" + settings.deviceIdText;
    const std::string partnerTag = "usb#" + settings.partnerIdText;

    if (! open (outputs, openOut, controlPortTags, std::size (controlPortTags), deviceTag))
        open (outputs, openOut, partnerPortTags, std::size (partnerPortTags), partnerTag);

    if (! updating && ! open (inputs, openIn, controlPortTags, std::size (controlPortTags), deviceTag))
        open (inputs, openIn, partnerPortTags, std::size (partnerPortTags), partnerTag);

    if (controlOut != nullptr && (controlIn != nullptr || updating))
    {
        executor.stopTimer (timer3);
        devicePortsOpen = true;

        // Never while an update runs (a second click would start it again over
        // the first), nor once it is done (Done is the way on then).
        if (phase == Phase::Idle || phase == Phase::Failed)
            view.setUpdateButton (true, true);

        // The versions, when there is an input to hear them.
        for (std::uint8_t command : { std::uint8_t (0x79), std::uint8_t (0x7A) })
        {
            const std::uint8_t query[] = { 0xF0, maker.bytes[0], maker.bytes[1], maker.bytes[2], 0x34, command, 0x00, 0xF7 };

            if (controlIn != nullptr)
                controlOut->send (query);
        }
    }
    else
    {
        devicePortsOpen = false;
        executor.startTimer (timer0, 500);
    }

    if (extraSearchRounds > 0)
    {
        --extraSearchRounds;
        executor.startTimer (timer0, 500);
    }
}

void FirmwareUpdateProtocol::handleControlMessage (std::vector<std::uint8_t> m)
{
    // A version reply: F0 maker 34 79|7A c6 c7 c8 c9 F7; shorter ones carry no version.
    if (m.size() < 11 || m[0] != 0xF0 || (m[5] != 0x79 && m[5] != 0x7A))
        return;

    const auto digit = [&] (size_t i) { return (m[i] >= '0' && m[i] <= '9') ? (char) m[i] : '?'; };
    const std::string text = std::string { digit (6), digit (7) } + "." + std::string { digit (8), digit (9) };

    if (m[5] == 0x79)
        stcVersionText = "Current STC  v" + text + "\t->\t update to: " + CombinedFirmwareImage::targetVersion;
    else
        rwaVersionText = "Current RWA v" + text + "\t->\t update to: " + CombinedFirmwareImage::targetVersion;

    view.setVersionLabels (stcVersionText, rwaVersionText);
}

//==============================================================================
void FirmwareUpdateProtocol::updateConfirmed()
{
    if (isUpdateInProgress())
        return;

    view.setUpdateButton (true, false);
    view.setDoneButton (false, false);
    doneShowing = false;
    updateStarted = true;
    resetProtocolState();
    rewindCount = resendCount = 0;
    executor.startTimer (timer1, tickStartMs);

    if (parts.stc.empty() || parts.rwa.empty() || (prepareFiles && ! prepareFiles (parts)))
    {
        fail ("Cannot prepare the firmware files.\nPlease try again!");
        return;
    }

    // The search lets go of the control input before the transport opens the
    // device's inputs (see deviceSearch).
    controlIn.reset();

    // A fresh transport: nothing of an earlier attempt's lock survives.
    transport->stopProbe();
    transport->closeAll();

    if (rwaOnly)
    {
        view.setMessage ("Begin to update RWA.");
        rwaStartCountdown = rwaStartTicks;
        phase = Phase::RwaStarting;
        view.showStep (2);
        return;
    }

    phase = Phase::Probing;
    transport->startProbe();
    view.setMessage ("Establishing device connection...\nPlease wait...");
    watchdogStart (3000);
    view.showStep (1);
}

void FirmwareUpdateProtocol::watchdogStart (int ms)
{
    executor.stopTimer (timer5);
    executor.startTimer (timer3, ms);
}

void FirmwareUpdateProtocol::send (const FrameBytes& frame)
{
    transport->msgsentout (frame);
}

void FirmwareUpdateProtocol::connectionStateChanged (bool state)
{
    if (state == connected)
        return;

    connected = state;
    connectRetryCountdown = 100;

    if (state)
    {
        if (phase == Phase::Probing)
        {
            phase = Phase::Connecting;
            send (UpdateFrame::connect (maker));
            connectRetryCountdown = connectRetryTicks;
        }
    }
    else
    {
        view.setUpdateButton (true, false);
        view.setMessage (std::string ("Please connect your\n") + deviceName);
    }
}

void FirmwareUpdateProtocol::showPowerCycleMessage (bool)
{
    view.setMessage ("Please power the device\nOFF and ON!");
}

void FirmwareUpdateProtocol::receiveUpdateFrame (std::span<const std::uint8_t> frame)
{
    const auto reply = UpdateFrame::parseReply (frame, maker);

    if (! reply)
        return;

    switch (reply->command)
    {
        case UPD_CONNECT:
            if (phase != Phase::Connecting)
                return;

            connectRetryCountdown = 0;
            view.setMessage ("Connection established.");
            watchdogStart (3000);

            if (auto major = reply->at (7), minor = reply->at (8); major && minor)
                view.diagnostic ("lumo stc version " + std::to_string (*major) + "." + std::to_string (*minor));

            send (UpdateFrame::start (maker));
            phase = Phase::Starting;
            startCountdown = startTicks;
            executor.startTimer (timer1, tickFastMs);
            return;

        case UPD_DATA:
            if (phase == Phase::Data)
                onAck (*reply);
            return;

        case UPD_END:
            if (phase == Phase::Ending)
                onEnd (*reply);
            return;

        case UPD_SET_ADDRESS:
            // The device reads the part back after END, one block per request.
            if (readBackAllowed)
            {
                readBackActive = true;
                send (UpdateFrame::read (maker));
            }
            return;

        case UPD_READ:
            if (readBackActive)
                onReadData (*reply);
            return;

        case UPD_BUSY:
            noReplyCount = 0;
            return;

        default:
            return;   // the RWA step commands are never asked for here
    }
}

void FirmwareUpdateProtocol::sendData()
{
    std::array<std::uint8_t, UPDATE_CHUNK_SIZE> chunk {};
    const std::size_t offset = (std::size_t) n * UPDATE_CHUNK_SIZE;

    if (offset < parts.stc.size())
        std::copy_n (parts.stc.begin() + (std::ptrdiff_t) offset,
                     std::min<std::size_t> (UPDATE_CHUNK_SIZE, parts.stc.size() - offset), chunk.begin());

    if (n == lastMessage)
        endResendCountdown = endResendTicks;

    send (UpdateFrame::data (maker, n, chunk));
    progress = lastMessage > 0 ? (double) n / lastMessage : 1.0;
    view.setProgress (progress, true);
}

void FirmwareUpdateProtocol::sendEnd()
{
    phase = Phase::Ending;
    endResendCountdown = endResendTicks;
    send (UpdateFrame::end (maker, (std::uint32_t) parts.stc.size()));
    view.setProgress (1.0, true);
}

void FirmwareUpdateProtocol::onAck (const UpdateFrame::Reply& reply)
{
    const auto b7 = reply.at (7);

    if (! b7)
        return;

    noReplyCount = 0;
    ++acksThisSession;
    unansweredStartRewinds = 0;

    // The device may ask to step back any amount, but never before the
    // first message nor past the end.
    n = std::clamp (n + 1 - (int) *b7, 0, lastMessage + 1);
    view.diagnostic (*b7 != 0 ? std::string ("message check error") : "Sent message number " + std::to_string (n));

    if (n == lastMessage + 1)
    {
        sendEnd();
        return;
    }

    sendData();
}

void FirmwareUpdateProtocol::onEnd (const UpdateFrame::Reply& reply)
{
    const auto deviceSum = UpdateFrame::endChecksum (reply);

    if (! deviceSum)
        return;

    endResendCountdown = 0;
    uploading = false;
    noReplyCount = 0;

    unsigned hostSum = 0;
    for (auto b : parts.stc)
        hostSum += b;
    hostSum &= 0xFFFF;

    view.setProgress (progress, false);
    view.diagnostic ("device checksum: " + hex (*deviceSum) + ",firmware checksum: " + hex (hostSum));

    if (*deviceSum != hostSum)
    {
        fail ("Upload failed, because of a checksum error\nPlease try again!");
        return;
    }

    readBackAllowed = true;
    readAddress = STC_LOAD_ADDRESS;
    readMismatch = false;

    if (iapOnly)
    {
        view.setMessage ("Upload finished!");
        connected = false;
        phase = Phase::Done;
        view.showStep (3);
        doneShowing = true;
        view.setUpdateButton (false, false);
        view.setDoneButton (true, true);
        closePortsCountdown = closePortsTicks;
        return;
    }

    view.setMessage ("Step 1 finished\nBegin to update RWA");
    phase = Phase::RwaStarting;
    rwaStartCountdown = rwaStartTicks;
    view.showStep (2);
}

void FirmwareUpdateProtocol::onReadData (const UpdateFrame::Reply& reply)
{
    const auto data = UpdateFrame::readData (reply);

    if (! data || readAddress < STC_LOAD_ADDRESS)
        return;

    const std::size_t offset = readAddress - STC_LOAD_ADDRESS;

    if (offset < parts.stc.size())
    {
        const std::size_t count = std::min<std::size_t> (UPDATE_CHUNK_SIZE, parts.stc.size() - offset);

        if (! std::equal (data->begin(), data->begin() + (std::ptrdiff_t) count, parts.stc.begin() + (std::ptrdiff_t) offset))
            readMismatch = true;
    }

    // Every block is compared, the last one too, and one difference is enough.
    if (offset + UPDATE_CHUNK_SIZE >= parts.stc.size())
    {
        readBackActive = readBackAllowed = false;
        view.setMessage (readMismatch ? "err" : "OK");
        return;
    }

    readAddress += UPDATE_CHUNK_SIZE;
    send (UpdateFrame::setAddress (maker, readAddress));
}

void FirmwareUpdateProtocol::rewind()
{
    ++rewindCount;
    view.diagnostic ("num " + std::to_string (rewindCount));
    view.diagnostic ("No request from device!");
    noReplyCount = 0;

    // No acknowledgement at all since START: START may have been lost, or the
    // device is still erasing. After a few silent windows (more each time,
    // so a slow erase can finish) the connection is made again from CONNECT.
    if (n == 0 && acksThisSession == 0 && ++unansweredStartRewinds >= startRetryAfter)
    {
        unansweredStartRewinds = 0;
        startRetryAfter *= 2;
        uploading = false;
        phase = Phase::Connecting;
        send (UpdateFrame::connect (maker));
        connectRetryCountdown = connectRetryTicks;
        return;
    }

    n = (n * UPDATE_CHUNK_SIZE / 1024) * (1024 / UPDATE_CHUNK_SIZE);
    ++resendCount;
    sendData();
}

void FirmwareUpdateProtocol::protocolTick()
{
    auto runsOut = [] (int& countdown) { return countdown > 0 && --countdown == 0; };

    // A read-back the device still runs keeps the ports until it ends.
    if (! readBackActive && runsOut (closePortsCountdown))
    {
        transport->stopProbe();
        transport->closeAll();
    }

    if (runsOut (noResponseAlertCountdown))
        view.showAlert ("Device not responding. Please power-cycle the device.");

    if (runsOut (rwaStartCountdown) && phase == Phase::RwaStarting)
        startRwaUpdate();

    if (endResendCountdown > 0 && phase == Phase::Ending)
    {
        if (runsOut (endResendCountdown))
        {
            view.diagnostic ("message check error1");
            sendEnd();
        }

        return;
    }

    if (runsOut (startCountdown) && phase == Phase::Starting)
    {
        view.diagnostic ("message check error2");
        n = 0;
        lastMessage = (int) std::min<std::size_t> (parts.stc.size() / UPDATE_CHUNK_SIZE, MAX_MESSAGE_NUMBER - 1);
        phase = Phase::Data;
        uploading = true;
        noReplyCount = 0;
        sendData();
    }

    if (runsOut (connectRetryCountdown) && phase == Phase::Connecting)
    {
        view.diagnostic ("message check error3");
        send (UpdateFrame::connect (maker));
        connectRetryCountdown = connectRetryTicks;
    }

    if (++noReplyCount > noReplyLimit && phase == Phase::Data)
        rewind();
}

//==============================================================================
void FirmwareUpdateProtocol::startRwaUpdate()
{
    phase = Phase::Rwa;
    ++rwaStarts;
    tool->programFileList ({ parts.rwa });
    noResponseAlertCountdown = noResponseAlertTicks;
    executor.startTimer (timer1, tickStartMs);
}

void FirmwareUpdateProtocol::waveToolStatus (int state, double fraction, const std::string& failureText)
{
    if (phase != Phase::Rwa)
        return;

    switch (state)
    {
        case 0:
            view.setMessage ("ready");
            noResponseAlertCountdown = 0;
            break;

        case 2:
            view.setMessage ("erase " + std::to_string ((int) (fraction * 100)) + "/100");
            view.setProgress (fraction, true);
            break;

        case 3:
            view.setMessage ("write " + std::to_string ((int) (fraction * 100)) + "/100");
            view.setProgress (fraction, true);
            break;

        case 4:
            view.setMessage ("Programming completed successfully.\nPlease restart the device \nby power-cycling it.");
            phase = Phase::Done;
            view.showStep (3);
            view.setUpdateButton (false, false);
            view.setDoneButton (true, true);
            doneShowing = true;
            connected = false;
            recreateTransports();
            closePortsCountdown = closePortsTicks;
            break;

        case 5:
            view.showAlert (failureText);
            fail ("Update failed: " + failureText + "\nPlease try again!");
            break;

        default:
            break;
    }
}

void FirmwareUpdateProtocol::fail (const std::string& text)
{
    phase = Phase::Failed;
    uploading = false;
    readBackActive = readBackAllowed = false;
    startCountdown = endResendCountdown = connectRetryCountdown = rwaStartCountdown = noResponseAlertCountdown = 0;
    view.setMessage (text);
    view.setProgress (progress, false);
    view.showStep (0);
    view.setDoneButton (false, false);
    view.setUpdateButton (true, true);
}
