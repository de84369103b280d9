#include "wave_tool.h"

#include "firmware_image.h"

#include <algorithm>
#include <string>

communication::communication (SerialExecutor& e, UpdaterMidiSystem& m, const UpdaterSettings& s,
                              const ManufacturerId& mk, std::function<void (CCustomMessage)> post)
    : executor (e), midi (m), settings (s), maker (mk), postToTool (std::move (post))
{
    timer = executor.createTimer ([this] { timerCallback(); });
}

communication::~communication()
{
    executor.destroyTimer (timer);
    closePorts (false);
}

void communication::postCode (int code, int a, int b)
{
    CCustomMessage message;
    message.code = code;
    message.values[0] = a;
    message.values[1] = b;
    postToTool (message);
}

void communication::closePorts (bool keepModulePair)
{
    inputs.clear();
    outputs.clear();

    if (! keepModulePair)
    {
        moduleIn.reset();
        moduleOut.reset();
    }
}

void communication::searchModule()
{
    inputNames = midi.inputs();
    outputNames = midi.outputs();
    inputAccepted = filterUpdatePorts (inputNames, settings);
    outputAccepted = filterUpdatePorts (outputNames, settings);
    logPortGuard (settings, "RWA out", outputNames, outputAccepted);
    logPortGuard (settings, "RWA in", inputNames, inputAccepted);

    closePorts (false);
    connected = false;
    identifyPosted = false;
    jobsStarted = false;
    inputs.resize (inputNames.size());
    outputs.resize (outputNames.size());

    for (size_t i = 0; i < inputNames.size(); ++i)
    {
        if (! inputAccepted[i])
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
    }

    for (size_t i = 0; i < outputNames.size(); ++i)
    {
        if (! outputAccepted[i] || outputNames[i].name.find ("Microsoft") != std::string::npos)
            continue;

        outputs[i] = midi.openOutput (outputNames[i]);

        if (outputs[i] != nullptr)
            outputs[i]->send (WaveModuleFrame::identify (maker, (int) i));
    }

    executor.startTimer (timer, searchIntervalMs);
}

void communication::timerCallback()
{
    if (! connected)
    {
        executor.stopTimer (timer);
        closePorts (false);

        if (++searchAttempts >= maxSearchAttempts)
        {
            searchAttempts = 0;
            postCode (2);
            return;
        }

        postCode (3);
        searchModule();
        return;
    }

    if (state == -1)
    {
        if (runWaitingJob)
        {
            executor.stopTimer (timer);
            closePorts (true);

            if (! runWaitingJob())
                executor.startTimer (timer, 100);
        }

        return;
    }

    // A block read back that does not come is asked for again.
    if (state == 5)
    {
        if (++noReplyTicks >= readRetryTicks)
            retryReadBlock (41);

        return;
    }

    // Every step of a transfer is supervised, the driver load and the flash
    // check included: a lost status ends in the failure path, never a hang.
    if (++noReplyTicks > maxNoReplyTicks)
        fail (41);
}

void communication::fail (int code)
{
    state = -1;
    writing = false;
    noReplyTicks = 0;
    executor.stopTimer (timer);
    closePorts (false);
    connected = false;
    blockBuffer.clear();
    transferData = {};
    postCode (code);
}

void communication::send (const FrameBytes& frame)
{
    if (moduleOut != nullptr)
        moduleOut->send (frame);
}

void communication::handleIncoming (const PortDescription& source, std::vector<std::uint8_t> message)
{
    const auto reply = WaveModuleFrame::parseReply (message, maker);

    if (! reply)
        return;   // only F0 maker 7D frames with a known command are the flash side's

    if (reply->command == WAVE_IDENTIFY_REPLY)
    {
        // A pair is chosen only before the jobs run; a late or second answer
        // must not swap the pair under a transfer.
        if (state != -1 || jobsStarted)
            return;

        const int position = reply->value;
        const bool fromAccepted = [&]
        {
            for (size_t i = 0; i < inputNames.size(); ++i)
                if (inputAccepted[i] && inputNames[i] == source && inputs[i] != nullptr)
                    return true;
            return false;
        }();

        if (! fromAccepted || position >= (int) outputs.size() || outputs[(size_t) position] == nullptr)
            return;

        for (size_t i = 0; i < inputNames.size(); ++i)
            if (inputNames[i] == source && inputs[i] != nullptr)
                moduleIn = std::move (inputs[i]);

        if (moduleIn == nullptr)
            return;

        moduleInput = source;
        moduleOutput = outputNames[(size_t) position];
        moduleOut = std::move (outputs[(size_t) position]);
        longReads = reply->longReads;
        connected = true;
        searchAttempts = 0;

        if (! identifyPosted)
        {
            identifyPosted = true;
            postCode (1);
        }

        return;
    }

    if (! connected || source != moduleInput)
        return;

    noReplyTicks = 0;

    if (reply->command == WAVE_BLOCK_DATA)
        onReadBlock (message);
    else if (reply->command == WAVE_STATUS)
        onStatus (reply->value);
}

void communication::onStatus (int status)
{
    switch (state)
    {
        case 0:   // driver load
            if (status != 0)
                return fail (41);

            transferOffset += WAVE_BLOCK_SIZE;

            if (transferOffset < transferTotal)
                return sendBlock();

            state = -1;
            executor.startTimer (timer, 100);
            postCode (36);
            postCode (9);
            postCode (0);
            return;

        case 1:   // flash check
            state = -1;

            if (status == 0)
            {
                executor.startTimer (timer, 100);
                postCode (11);
                postCode (0);
                return;
            }

            executor.stopTimer (timer);
            postCode (10);
            return;

        case 2:   // erase: one sector per status
            if (status != 0)
                return fail (41);

            if (++eraseSector < plan.endSector)
                return sendErase();

            postCode (20);
            return startWrite();

        case 3:   // write: one block per status
            if (status != 0)
                return fail (41);

            transferOffset += WAVE_BLOCK_SIZE;
            postCode (38, (int) std::min (transferOffset, transferTotal), (int) transferTotal);

            if (transferOffset < transferTotal)
                return sendBlock();

            writing = false;
            return startReadBack();

        default:
            return;   // nothing asked (a read-back takes blocks): a stray status changes nothing
    }
}

void communication::sendBlock()
{
    // A short last block is filled with the erased value, never with the previous block.
    blockBuffer.assign (WAVE_BLOCK_SIZE, 0xFF);
    const std::size_t n = std::min (WAVE_BLOCK_SIZE, transferTotal - transferOffset);
    std::copy_n (transferData.begin() + (std::ptrdiff_t) transferOffset, n, blockBuffer.begin());
    send (WaveModuleFrame::blockData (maker, std::span<const std::uint8_t, WAVE_BLOCK_SIZE> (blockBuffer.data(), WAVE_BLOCK_SIZE)));
}

void communication::loadDriver (std::span<const std::uint8_t> driver)
{
    jobsStarted = true;
    sectors = parseSectorTable (driver);

    if (sectors.empty())
    {
        postCode (6);
        return;
    }

    if (moduleOut == nullptr)
    {
        postCode (8);
        return;
    }

    postCode (7);
    state = 0;
    noReplyTicks = 0;
    transferData = driver;
    transferOffset = 0;
    transferTotal = driver.size();
    executor.startTimer (timer, transferIntervalMs);
    send (WaveModuleFrame::loadStart (maker));
    sendBlock();
}

void communication::checkFlash (int value)
{
    jobsStarted = true;
    if (moduleOut == nullptr)
    {
        postCode (8);
        return;
    }

    state = 1;
    noReplyTicks = 0;
    executor.startTimer (timer, transferIntervalMs);
    send (WaveModuleFrame::flashCheck (maker, value));
}

void communication::programPart (std::span<const std::uint8_t> part, int bank, std::uint32_t fileOffset,
                                 std::uint32_t flashStart, std::uint32_t maximumLength)
{
    jobsStarted = true;
    // Job values are in words.
    const std::uint64_t start = std::uint64_t { flashStart } * 2;
    const std::uint64_t offset = std::min<std::uint64_t> (std::uint64_t { fileOffset } * 2, part.size());
    const std::uint64_t maximum = std::uint64_t { maximumLength } * 2;

    if (part.empty())
    {
        postCode (22);
        return;
    }

    state = 2;
    noReplyTicks = 0;
    executor.startTimer (timer, transferIntervalMs);
    plan = planProgram (sectors, (std::uint32_t) std::min<std::uint64_t> (start, 0xFFFFFFFFu), part.size() - offset, maximum);

    if (plan.failureCode != 0)
    {
        state = -1;
        executor.stopTimer (timer);
        postCode (plan.failureCode);
        return;
    }

    if (plan.cutToFile)
        postCode (17);

    if (plan.cutToFlashEnd)
        postCode (18);

    postCode (16, (int) plan.length);
    transferData = part.subspan ((size_t) offset, plan.length);
    transferTotal = plan.length;
    transferOffset = 0;
    eraseSector = plan.firstSector;
    (void) bank;   // erase addresses carry bank << 16; this updater writes bank 0
    postCode (15);
    sendErase();
}

void communication::sendErase()
{
    postCode (37, eraseSector - plan.firstSector, plan.endSector - plan.firstSector);
    noReplyTicks = 0;
    executor.startTimer (timer, transferIntervalMs);
    send (WaveModuleFrame::eraseSector (maker, sectors[(size_t) eraseSector].start / 2));
}

void communication::startWrite()
{
    state = 3;
    writing = true;
    postCode (21);
    send (WaveModuleFrame::blockStart (maker, plan.start / 2, false));
    sendBlock();
}

void communication::startReadBack()
{
    state = 5;
    transferOffset = 0;
    readRetries = 0;
    noReplyTicks = 0;
    executor.startTimer (timer, transferIntervalMs);
    requestReadBlock();
}

void communication::requestReadBlock()
{
    send (WaveModuleFrame::blockStart (maker, (plan.start + (std::uint32_t) transferOffset) / 2, true));
}

// The block did not come, or not as written: read it again, up to the limit.
void communication::retryReadBlock (int failureCode)
{
    noReplyTicks = 0;

    if (++readRetries > maxReadRetries)
        return fail (failureCode);

    requestReadBlock();
}

void communication::onReadBlock (const std::vector<std::uint8_t>& message)
{
    if (state != 5)
        return;

    const auto block = WaveModuleFrame::parseReadBlock (message, maker);

    // What was written: the part, a short last block filled with the erased value.
    blockBuffer.assign (WAVE_BLOCK_SIZE, 0xFF);
    const std::size_t n = std::min (WAVE_BLOCK_SIZE, transferTotal - transferOffset);
    std::copy_n (transferData.begin() + (std::ptrdiff_t) transferOffset, n, blockBuffer.begin());

    if (! block || *block != blockBuffer)
    {
        if (settings.log)
            settings.log ("communication: block at " + std::to_string (plan.start + transferOffset) + " read back "
                          + (block ? "different" : "malformed"));

        return retryReadBlock (14);
    }

    readRetries = 0;
    transferOffset += WAVE_BLOCK_SIZE;

    if (transferOffset >= transferTotal)
        return finishTransfer();

    send (WaveModuleFrame::readAcknowledge (maker));
}

void communication::finishTransfer()
{
    state = -1;
    executor.stopTimer (timer);
    blockBuffer.clear();
    postCode (36);
    postCode (23);
    postCode (0);
}

//==============================================================================
WavTransClass::WavTransClass (SerialExecutor& e, UpdaterMidiSystem& midi, const UpdaterSettings& s,
                              const ManufacturerId& maker, wavFunCallback& o)
    : executor (e), settings (s), owner (o),
      engine (e, midi, s, maker, [this] (CCustomMessage m) { executor.post (token.guard ([this, m] { handleMessage (m); })); })
{
    engine.runWaitingJob = [this]
    {
        if (jobs.empty())
            return false;

        runNextJob();
        return true;
    };
}

void WavTransClass::programFileList (std::vector<std::span<const std::uint8_t>> parts)
{
    partToProgram = parts.empty() ? std::span<const std::uint8_t>() : parts.front();
    jobs.clear();
    engine.searchModule();
}

void WavTransClass::runNextJob()
{
    if (jobs.empty())
        return finishJobs();

    const WaveJob job = jobs.front();
    jobs.pop_front();

    switch (job.type)
    {
        case 8: engine.loadDriver (job.data); break;
        case 2: engine.checkFlash (job.parameters[0]); break;
        case 4: engine.programPart (job.data, job.parameters[0], (std::uint32_t) job.parameters[1],
                                    (std::uint32_t) job.parameters[2], (std::uint32_t) job.parameters[3]); break;
        default: runNextJob(); break;
    }
}

void WavTransClass::finishJobs()
{
    jobs.clear();
}

void WavTransClass::failure (const std::string& text)
{
    if (settings.log)
        settings.log ("WavTransClass: " + text);

    finishJobs();
    owner.waveToolStatus (5, fraction, text);
}

void WavTransClass::handleMessage (const CCustomMessage& m)
{
    switch (m.code)
    {
        case 0:
            if (jobs.empty())
                finishJobs();
            else if (engine.getState() == -1)
                runNextJob();
            break;

        case 1:
            statusText = "Connected to the Module !";
            owner.waveToolStatus (0, 0.0, {});

            if (partToProgram.empty())
            {
                failure ("FilePath2");
                break;
            }

            jobs.clear();
            jobs.push_back ({ 8, std::span<const std::uint8_t> (FLASH_DRIVER_IMAGE()), { 4096 } });
            jobs.push_back ({ 2, {}, { 0 } });
            jobs.push_back ({ 4, partToProgram, { 0, 0, 0, 0x400000 } });
            break;

        case 3:  statusText = "Module Connecting ..."; break;
        case 6:  failure ("Driver file is breakdown!"); break;
        case 8:  failure ("Please check whether device is connected or not!"); break;
        case 10: failure ("Flash ID is not compatible!"); break;
        case 13: failure ("Flash offset must at the start of one sector!"); break;
        case 14: failure ("Something wrong in program...!"); break;
        case 22: failure ("Can't open file to program,please check whether you has choosen the file you want to write!"); break;

        case 23:
            jobs.clear();
            owner.waveToolStatus (4, 1.0, {});
            break;

        case 37:
            fraction = m.values[1] > 0 ? (double) m.values[0] / m.values[1] : 0.0;
            statusText = "Erasing...";
            owner.waveToolStatus (2, fraction, {});
            break;

        case 38:
            fraction = m.values[1] > 0 ? (double) m.values[0] / m.values[1] : 0.0;
            statusText = "Writing...";
            owner.waveToolStatus (3, fraction, {});
            break;

        case 41: failure ("Device no response,Please restart!"); break;
        default: break;
    }
}
