/*
    The flash tool WavTransClass and its engine communication: they find the
    port pair on which the device's flash side answers, load the flash driver
    into it, check the flash, erase the sectors the RWA part needs and write
    the part in 4096-byte blocks, one block per acknowledgement.

    communication runs on the serial executor (its MIDI inputs post what they
    receive) and posts CCustomMessages to the tool, which runs the job list
    and reports its states to the updater (wavFunCallback). The part is
    written from memory, never read back from a file.

    A status carries no block number, so the count of statuses alone cannot
    show that every block was programmed (a duplicated status and a block
    lost on its way cancel out). The write is therefore read back block by
    block and compared with the part before it counts as done; a block that
    still differs after its retries fails the update.
*/
#pragma once

#include "midi_ports.h"
#include "serial_executor.h"
#include "wave_module_frame.h"

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct CCustomMessage
{
    int code = 0;
    int values[4] = {};
};

struct WaveJob
{
    int type = 0;                              // 8 driver, 2 flash check, 4 program
    std::span<const std::uint8_t> data;        // the driver or the part
    int parameters[4] = {};
};

/** The tool's reports to the updater. States: 0 ready, 2 erasing, 3 writing,
    4 done; 5 failed, with the text the tool's warning box showed.
*/
class wavFunCallback
{
public:
    virtual ~wavFunCallback() = default;
    virtual void waveToolStatus (int state, double fraction, const std::string& failureText) = 0;
};

class communication
{
public:
    static constexpr int searchIntervalMs = 1000;
    static constexpr int transferIntervalMs = 500;
    static constexpr int maxSearchAttempts = 100;
    static constexpr int maxNoReplyTicks = 12;
    static constexpr int maxReadRetries = 10;
    static constexpr int readRetryTicks = 4;

    communication (SerialExecutor& executor, UpdaterMidiSystem& midi, const UpdaterSettings& settings,
                   const ManufacturerId& maker, std::function<void (CCustomMessage)> post);
    ~communication();

    void searchModule();
    void closePorts (bool keepModulePair);
    bool isConnected() const noexcept { return connected; }
    int getState() const noexcept { return state; }

    /** Called on idle ticks while connected: runs a waiting job; false when none waits. */
    std::function<bool()> runWaitingJob;

    void loadDriver (std::span<const std::uint8_t> driver);
    void checkFlash (int value);
    void programPart (std::span<const std::uint8_t> part, int bank, std::uint32_t fileOffset, std::uint32_t flashStart,
                      std::uint32_t maximumLength);

    const std::string& moduleInputName() const noexcept { return moduleInput.name; }
    const std::string& moduleOutputName() const noexcept { return moduleOutput.name; }

private:
    void timerCallback();
    void handleIncoming (const PortDescription& source, std::vector<std::uint8_t> message);
    void onStatus (int status);
    void fail (int code);
    void sendBlock();
    void sendErase();
    void startWrite();
    void startReadBack();
    void requestReadBlock();
    void retryReadBlock (int failureCode);
    void onReadBlock (const std::vector<std::uint8_t>& message);
    void finishTransfer();
    void send (const FrameBytes& frame);
    void postCode (int code, int a = 0, int b = 0);

    SerialExecutor& executor;
    UpdaterMidiSystem& midi;
    UpdaterSettings settings;
    ManufacturerId maker;
    std::function<void (CCustomMessage)> postToTool;
    LifetimeToken token;
    SerialExecutor::TimerId timer;

    std::vector<PortDescription> inputNames, outputNames;
    std::vector<bool> inputAccepted, outputAccepted;
    std::vector<std::unique_ptr<UpdaterMidiInput>> inputs;
    std::vector<std::unique_ptr<UpdaterMidiOutput>> outputs;
    PortDescription moduleInput, moduleOutput;
    std::unique_ptr<UpdaterMidiInput> moduleIn;
    std::unique_ptr<UpdaterMidiOutput> moduleOut;
    bool connected = false;
    bool identifyPosted = false;
    bool jobsStarted = false;
    bool longReads = false;
    int searchAttempts = 0;

    int state = -1;
    int noReplyTicks = 0;
    std::vector<FlashSector> sectors;
    ProgramPlan plan;
    int eraseSector = 0;
    std::span<const std::uint8_t> transferData;
    std::size_t transferOffset = 0;
    std::size_t transferTotal = 0;
    bool writing = false;
    int readRetries = 0;
    std::vector<std::uint8_t> blockBuffer;
};

class WavTransClass
{
public:
    WavTransClass (SerialExecutor& executor, UpdaterMidiSystem& midi, const UpdaterSettings& settings,
                   const ManufacturerId& maker, wavFunCallback& owner);

    /** The first part of the list is programmed (the updater gives one: the RWA part). */
    void programFileList (std::vector<std::span<const std::uint8_t>> parts);
    void handleMessage (const CCustomMessage& message);

    std::string getName() const { return "new component"; }
    std::string getStatusText() const { return statusText; }
    communication& getEngine() noexcept { return engine; }
    bool isIdle() const noexcept { return jobs.empty() && engine.getState() == -1; }

private:
    void runNextJob();
    void finishJobs();
    void failure (const std::string& text);

    SerialExecutor& executor;
    UpdaterSettings settings;
    wavFunCallback& owner;
    LifetimeToken token;
    communication engine;
    std::span<const std::uint8_t> partToProgram;
    std::deque<WaveJob> jobs;
    std::string statusText;
    double fraction = 0.0;
};
