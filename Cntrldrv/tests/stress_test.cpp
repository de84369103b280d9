// Lumoi2DRV through the runs a hardware certification puts a driver through:
// Plug and Play sequences over and over, sleep and resume, and a pool that
// fails each of the driver's allocations in turn. After every cycle the
// device must stream again, with nothing leaked; a broken verifier rule ends
// the run with the rule and the caller.
//
// CI runs LUMO_STRESS_CYCLES cycles of each sequence (100 unless set); a
// long run sets it to 1000 or more and reads the figures printed at the end.
#include "driver_test_support.h"

#include "asio_host_load.h"
#include "child_test_driver.h"
#include "pnp.h"
#include "test_client_driver.h"

#include "frame_fifo.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace cntrltest {
namespace {

using platform::DeviceNodeState;

size_t StressCycles()
{
    const char* text = std::getenv("LUMO_STRESS_CYCLES");
    if (text != nullptr) {
        const long cycles = std::strtol(text, nullptr, 10);
        if (cycles > 0) {
            return static_cast<size_t>(cycles);
        }
    }
    return 100;
}

// What a run did, printed once at the end of the program.
struct StressFigures {
    size_t cycles = 0;
    size_t faultsInjected = 0;
    size_t unplugs = 0;
    size_t commands = 0;
    size_t notifications = 0;
    ~StressFigures()
    {
        std::printf("stress: %zu cycles, %zu commands sent, %zu notifications completed, "
                    "%zu allocation failures injected, %zu unplugs\n",
                    cycles, commands, notifications, faultsInjected, unplugs);
    }
};

StressFigures& Figures()
{
    static StressFigures figures;
    return figures;
}

class DriverStressTest : public StartedDriverTest {
protected:
    // The device streams: capture frames arrive and playback URBs go out.
    void ExpectStreaming()
    {
        CUsbCommon* engine = Engine();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->Streaming);
        auto captured = [engine] { return engine->Counters.CaptureFrames + engine->Counters.CaptureFramesDropped; };
        auto played = [engine] { return engine->Counters.PlaybackFrames + engine->Counters.PlaybackSilentFrames; };
        const ULONGLONG capturedBefore = captured();
        const ULONGLONG playedBefore = played();
        // Streams start 32 frames after they are set up.
        Clock().AdvanceMs(40);
        EXPECT_GT(captured(), capturedBefore);
        EXPECT_GT(played(), playedBefore);
    }

    // What a started device holds; every cycle must come back to it.
    size_t Baseline()
    {
        Clock().AdvanceMs(2);
        return DriverAllocations();
    }

    void ReplugAndStart()
    {
        port = Usb().Plug(device);
        ASSERT_NE(port, 0u);
        machine.Pnp().RunQueuedWork();
        ASSERT_NE(AudioNode(), nullptr);
        ASSERT_EQ(AudioNode()->State(), DeviceNodeState::Started);
    }
};

TEST_F(DriverStressTest, DisableAndEnableOverAndOver)
{
    const size_t baseline = Baseline();
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_EQ(DriverAllocations(), 0u);
        ASSERT_EQ(machine.Pnp().EnableDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

TEST_F(DriverStressTest, QueryRemoveVetoedAndCancelledThenRebalanced)
{
    const size_t baseline = Baseline();
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The child's driver refuses the removal: CANCEL_REMOVE reaches the
        // driver, which keeps streaming.
        VetoingPdos().push_back(Extension()->ChildPdo[0]);
        ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_UNSUCCESSFUL);
        VetoingPdos().clear();
        ASSERT_EQ(AudioNode()->State(), DeviceNodeState::Started);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());

        // QUERY_STOP, STOP, START.
        ASSERT_EQ(machine.Pnp().RebalanceDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

TEST_F(DriverStressTest, SurpriseRemovalAndReplug)
{
    const size_t baseline = Baseline();
    std::mt19937 random(20261217);
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Unplugged at a random microframe of the streaming path.
        Usb().UnplugAfter(port, std::uniform_int_distribution<ULONG>(0, 40)(random));
        Clock().AdvanceMs(6);
        machine.Pnp().RunQueuedWork();
        ASSERT_TRUE(Usb().FunctionPdos(port).empty());
        ASSERT_EQ(DriverAllocations(), 0u);
        ++Figures().unplugs;
        ASSERT_NO_FATAL_FAILURE(ReplugAndStart());
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

TEST_F(DriverStressTest, SleepAndResumeKeepTheDeviceStreaming)
{
    const size_t baseline = Baseline();
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
        ASSERT_FALSE(Engine()->Streaming);
        ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        EXPECT_EQ(device.SampleRate(), 48000u);
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

// Driver Verifier's systematic low-resources simulation: the nth of the
// driver's allocations during a start fails, for every n until a start
// makes no more allocations than that. Each failed start fails cleanly, and
// the next one succeeds.
TEST_F(DriverStressTest, EveryAllocationOfAStartFailsInTurn)
{
    const size_t baseline = Baseline();
    size_t failedStarts = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_EQ(DriverAllocations(), 0u);
        Pool().FailNthAllocationWithTags(kDriverTags, n);
        const NTSTATUS status = machine.Pnp().EnableDevice(*AudioNode());
        const bool injected = Pool().PendingNthFailure() == 0;
        Pool().ClearFailureInjection();
        if (!injected) {
            // This start made fewer than n allocations: every one has failed once.
            ASSERT_EQ(status, STATUS_SUCCESS);
            break;
        }
        ++Figures().faultsInjected;
        if (!NT_SUCCESS(status)) {
            ++failedStarts;
            ASSERT_EQ(AudioNode()->State(), DeviceNodeState::Failed);
            ASSERT_EQ(DriverAllocations(), 0u);
            ASSERT_EQ(machine.Pnp().EnableDevice(*AudioNode()), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
    }
    EXPECT_GT(failedStarts, 0u);
}


//
// The same sequences with the device at work: an ASIO host in a user
// process (shared memory, rings, channels running, notification requests
// pending) and the stand-in WaveRT driver on the child moving its FIFOs.
//

constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The allocations a command may make: the driver's own and the ASIO memory.
constexpr ULONG kCommandTags[] = {TAG_CONTEXT, TAG_USB,    TAG_CHILD_ID,          TAG_FEEDBACK,
                                  TAG_TRANSFER, TAG_DEVICE_STATE, TAG_USER_COPY, TAG_ENGINE,
                                  TAG_DMA_COMMON_BUFFER, TAG_DMA_MAP_REGISTERS, TAG_ASIO_MEMORY};

platform::MachineOptions MachineWithStandIn()
{
    platform::MachineOptions options;
    options.drivers = {
        {kAudioHardwareId, u"Lumoi2DRV", CntrlDriverEntry, kMediaClass},
        {CNTRL_CHILD_HARDWARE_ID, u"TestWaveRt", ChildTestDriverEntry},
        {kMidiHardwareId, u"TestMidi", TestClientDriverEntry},
    };
    return options;
}

class LoadedStressTest : public ::testing::Test {
protected:
    LoadedStressTest() : machine(MachineWithStandIn()) {}

    void SetUp() override
    {
        port = Usb().Plug(device);
        ASSERT_NE(port, 0u);
        host = platform::ProcessReference(Processes().Create("asiohost.exe"));
        inHost.emplace(host.Get());
        load.emplace(Processes(), host.Get());
        ASSERT_NO_FATAL_FAILURE(StartLoad());
        ASSERT_NO_FATAL_FAILURE(ExpectIo());
        baseline = DriverAllocations();
    }

    void TearDown() override
    {
        if (load) {
            Figures().commands += load->commands;
            Figures().notifications += load->notificationsCompleted;
            load->Release();
            load.reset();
        }
        inHost.reset();
    }

    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    platform::Pool& Pool() { return machine.GetKernel().GetPool(); }
    platform::usb::HostController& Usb() { return machine.Usb(); }
    platform::ProcessManager& Processes() { return machine.GetKernel().Processes(); }
    void* UserMemory(size_t size) { return Processes().AllocateUserMemory(host, size, platform::UserAccess::ReadWrite); }

    platform::DeviceNode* AudioNode()
    {
        std::vector<PDEVICE_OBJECT> pdos = Usb().FunctionPdos(port);
        return pdos.empty() ? nullptr : machine.Pnp().NodeOf(pdos[0]);
    }
    platform::DeviceNode* ChildNode()
    {
        platform::DeviceNode* audio = AudioNode();
        if (audio == nullptr || audio->Children().empty()) {
            return nullptr;
        }
        return audio->Children()[0];
    }
    CUsbCommon* Engine()
    {
        platform::DeviceNode* audio = AudioNode();
        if (audio == nullptr || audio->State() != DeviceNodeState::Started) {
            return nullptr;
        }
        return FdoExtension(audio->Stack()[1])->DeviceState->Engine;
    }
    ChildTestDevice* Child()
    {
        platform::DeviceNode* node = ChildNode();
        if (node == nullptr || node->State() != DeviceNodeState::Started) {
            return nullptr;
        }
        return ChildTestDeviceOf(node->Stack().back());
    }
    size_t DriverAllocations() { return OutstandingCount(Pool(), kDriverTags); }

    // The stand-in registers and starts its streams, the host does its setup.
    void StartLoad()
    {
        ChildTestDevice* child = Child();
        ASSERT_NE(child, nullptr);
        ASSERT_EQ(child->queryStatus, STATUS_SUCCESS);
        child->RegisterStreams(480);
        child->StartStreams();
        ASSERT_EQ(load->Start(), "");
    }

    // Time moves while the host re-posts its requests: notifications
    // complete, the period callback runs and the engine fills the stand-in's
    // capture FIFO, which the test drains.
    void ExpectIo()
    {
        CUsbCommon* engine = Engine();
        ChildTestDevice* child = Child();
        ASSERT_NE(engine, nullptr);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(engine->Streaming);
        const size_t notifications = load->notificationsCompleted;
        const size_t callbacks = child->periodFrames.size();
        int32_t captured = 0;
        std::vector<LONG> frames(size_t{kChildFifoFrames} * kChildStreamChannels);
        // Streams start up to 64 frames after they are set up; the period is 10 ms.
        for (int ms = 0; ms < 50; ++ms) {
            Clock().AdvanceMs(1);
            load->Pump();
            captured += FifoRead(&child->capture.fifo, frames.data(), kChildFifoFrames);
        }
        EXPECT_GT(load->notificationsCompleted, notifications);
        EXPECT_EQ(load->Ended(), 0u);
        EXPECT_GT(child->periodFrames.size(), callbacks);
        EXPECT_GT(captured, 0);
    }

    // The host was told its device went: every request it had pending has
    // ended, and once it lets go of the device no handle is left open on it.
    void HostLetsGo(platform::DeviceNode* audio)
    {
        load->Pump();
        EXPECT_EQ(load->Pending(), 0u);
        load->Release();
        if (audio != nullptr) {
            EXPECT_EQ(audio->OpenHandleCount(), 0u);
        }
    }

    sim::LumoDevice device;
    platform::Machine machine;
    unsigned port = 0;
    platform::ProcessReference host;
    std::optional<platform::ProcessScope> inHost;
    std::optional<AsioHostLoad> load;
    size_t baseline = 0;
};

TEST_F(LoadedStressTest, DisableAndEnableWithTheChildBoundAndStreaming)
{
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The stand-in holds the interface and streams: the disable removes
        // it first, then the parent.
        ASSERT_NE(Child(), nullptr);
        ASSERT_EQ(FdoExtension(AudioNode()->Stack()[1])->ChildInterfaceCount, 1);
        platform::DeviceNode* audio = AudioNode();
        ASSERT_EQ(machine.Pnp().DisableDevice(*audio), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(HostLetsGo(audio));
        ASSERT_EQ(DriverAllocations(), 0u);
        ASSERT_EQ(Pool().OutstandingCount(TAG_ASIO_MEMORY), 0u);

        ASSERT_EQ(machine.Pnp().EnableDevice(*audio), STATUS_SUCCESS);
        if (ChildNode() != nullptr && ChildNode()->State() == DeviceNodeState::Disabled) {
            ASSERT_EQ(machine.Pnp().EnableDevice(*ChildNode()), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(StartLoad());
        ASSERT_NO_FATAL_FAILURE(ExpectIo());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

// QUERY_STOP refused while the interface is held, then STOP and START with
// the child gone; every other cycle the restart's allocation fails (a seeded
// choice among the first twenty), the device is left failed and a later
// enable brings it back.
TEST_F(LoadedStressTest, RebalanceVetoedThenDoneAndEveryOtherRestartFailing)
{
    std::mt19937 random(20261218);
    size_t failedRestarts = 0;
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Pnp().RebalanceDevice(*AudioNode()), STATUS_UNSUCCESSFUL);
        ASSERT_EQ(AudioNode()->State(), DeviceNodeState::Started);
        ASSERT_NO_FATAL_FAILURE(ExpectIo());

        ASSERT_EQ(machine.Pnp().DisableDevice(*ChildNode()), STATUS_SUCCESS);
        platform::DeviceNode* audio = AudioNode();
        const bool failRestart = cycle % 2 == 1;
        if (failRestart) {
            Pool().FailNthAllocationWithTags(kDriverTags, std::uniform_int_distribution<size_t>(1, 20)(random));
        }
        const NTSTATUS status = machine.Pnp().RebalanceDevice(*audio);
        const bool injected = failRestart && Pool().PendingNthFailure() == 0;
        Pool().ClearFailureInjection();
        // The host learns the interface went away at STOP. Its requests
        // stay queued across a rebalance and end with its handle; a failed
        // restart removes the device, which ends them at once.
        if (!NT_SUCCESS(status)) {
            ASSERT_NO_FATAL_FAILURE(HostLetsGo(audio));
        } else {
            load->Release();
            EXPECT_EQ(audio->OpenHandleCount(), 0u);
        }
        if (injected) {
            ++Figures().faultsInjected;
        }
        if (!NT_SUCCESS(status)) {
            ASSERT_TRUE(injected) << std::hex << status;
            ++failedRestarts;
            ASSERT_EQ(audio->State(), DeviceNodeState::Failed);
            ASSERT_EQ(DriverAllocations(), 0u);
            ASSERT_EQ(machine.Pnp().EnableDevice(*audio), STATUS_SUCCESS);
        }
        if (ChildNode() != nullptr && ChildNode()->State() == DeviceNodeState::Disabled) {
            ASSERT_EQ(machine.Pnp().EnableDevice(*ChildNode()), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(StartLoad());
        ASSERT_NO_FATAL_FAILURE(ExpectIo());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
    if (StressCycles() >= 10) {
        EXPECT_GT(failedRestarts, 0u);
    }
}

// Unplugged at a random microframe while the host sends a command each
// microframe between its notifications: the removal lands anywhere in the
// streaming path and between or during commands.
TEST_F(LoadedStressTest, UnplugAtRandomPointsOfTheStreamingAndCommandPaths)
{
    std::mt19937 random(20261219);
    BYTE* data = static_cast<BYTE*>(UserMemory(4096));
    auto* block = static_cast<CNTRL_SETTINGS_BLOCK*>(UserMemory(sizeof(CNTRL_SETTINGS_BLOCK)));
    // What the host asks, one after another.
    const auto command = [&](size_t i) {
        static constexpr std::pair<uint32_t, uint32_t> kCommands[] = {
            {CNTRL_CLASS_SETTINGS, SETTINGS_CMD_GET_BUFFER_SIZE}, {CNTRL_CLASS_SETTINGS, SETTINGS_CMD_GET},
            {CNTRL_CLASS_GENERAL, GENERAL_CMD_SEND_DATA},         {CNTRL_CLASS_ASIO, ASIO_CMD_QUERY_ACTIVE},
            {CNTRL_CLASS_SETTINGS, SETTINGS_CMD_QUERY_STREAMING},
        };
        const auto [commandClass, code] = kCommands[i % std::size(kCommands)];
        CNTRL_COMMAND_BLOCK b = CommandBlock(commandClass, code);
        b.Buffer = reinterpret_cast<uintptr_t>(block);
        b.UserPointer = reinterpret_cast<uintptr_t>(data);
        b.QueryDirection = 256;
        load->Command(b);
    };
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const ULONG microframes = std::uniform_int_distribution<ULONG>(0, 400)(random);
        Usb().UnplugAfter(port, microframes);
        for (size_t i = 0; i <= microframes + 8; ++i) {
            Clock().Advance(platform::Clock::kMillisecond / 8);
            command(i);
            load->Pump();
        }
        machine.Pnp().RunQueuedWork();
        ++Figures().unplugs;
        // The open handle holds the FDO's REMOVE back until the host lets go.
        ASSERT_NO_FATAL_FAILURE(HostLetsGo(nullptr));
        machine.Pnp().RunQueuedWork();
        ASSERT_TRUE(Usb().FunctionPdos(port).empty());
        ASSERT_EQ(DriverAllocations(), 0u);
        ASSERT_EQ(Pool().OutstandingCount(TAG_ASIO_MEMORY), 0u);

        port = Usb().Plug(device);
        ASSERT_NE(port, 0u);
        machine.Pnp().RunQueuedWork();
        ASSERT_NO_FATAL_FAILURE(StartLoad());
        ASSERT_NO_FATAL_FAILURE(ExpectIo());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

// S3 and back with the host's handle open throughout: the device gets back
// the volumes and the rate the host last set, and the I/O goes on.
TEST_F(LoadedStressTest, SleepAndResumeRestoreFeatureUnitsAndRateUnderIo)
{
    auto* block = static_cast<CNTRL_SETTINGS_BLOCK*>(UserMemory(sizeof(CNTRL_SETTINGS_BLOCK)));
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        CNTRL_COMMAND_BLOCK get = CommandBlock(CNTRL_CLASS_SETTINGS, SETTINGS_CMD_GET);
        get.Buffer = reinterpret_cast<uintptr_t>(block);
        ASSERT_TRUE(load->Command(get).ok);
        const int16_t volume = static_cast<int16_t>(-256 * static_cast<int>(1 + cycle % 40));
        block->Fu10Volume[cycle % CNTRL_CHANNELS] = volume;
        CNTRL_COMMAND_BLOCK set = CommandBlock(CNTRL_CLASS_SETTINGS, SETTINGS_CMD_SET);
        set.Buffer = reinterpret_cast<uintptr_t>(block);
        ASSERT_TRUE(load->Command(set).ok);
        const ULONG rate = cycle % 2 == 0 ? 96000 : 48000;
        CNTRL_COMMAND_BLOCK setRate = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_SET_SAMPLE_RATE);
        setRate.Value = rate;
        ASSERT_TRUE(load->Command(setRate).ok);
        ASSERT_NO_FATAL_FAILURE(ExpectIo());
        const sim::FeatureUnitState playback = device.FeatureUnit(sim::kPlaybackFeatureUnitId);
        ASSERT_EQ(playback.volume[cycle % CNTRL_CHANNELS], volume);

        ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
        ASSERT_FALSE(Engine()->Streaming);
        ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(ExpectIo());
        EXPECT_EQ(device.SampleRate(), rate);
        EXPECT_EQ(device.FeatureUnit(sim::kPlaybackFeatureUnitId), playback);
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

// Each allocation of an operation fails in turn, for every n until the
// operation makes no more allocations than that: the operation fails (or,
// for one that cannot report it, leaves the device stopped), nothing
// leaks, and doing it again works and the I/O comes back.
struct LowResourcesCase {
    const char* name;
    // Sends the operation's command for the nth try; its answer.
    std::function<IoAnswer(AsioHostLoad&, size_t)> operation;
    // The answer may be success although an allocation failed (the
    // command's status does not carry the stream restart's).
    bool successDespiteFailure;
    // The host's memory is replaced: it sets up again afterwards.
    bool replacesMemory = false;
};

TEST_F(LoadedStressTest, EveryAllocationOfAStreamRestartOrCommandFailsInTurn)
{
    BYTE* data = static_cast<BYTE*>(UserMemory(4096));
    auto* block = static_cast<CNTRL_SETTINGS_BLOCK*>(UserMemory(sizeof(CNTRL_SETTINGS_BLOCK)));
    auto* pointer = static_cast<ULONGLONG*>(UserMemory(sizeof(ULONGLONG)));
    const LowResourcesCase cases[] = {
        {"buffer size change",
         [](AsioHostLoad& host, size_t n) {
             CNTRL_COMMAND_BLOCK b = CommandBlock(CNTRL_CLASS_SETTINGS, SETTINGS_CMD_SET_BUFFER_SIZE);
             b.Value = n % 2 == 0 ? 256 : 128;
             return host.Command(b);
         },
         true},
        {"rate change",
         [](AsioHostLoad& host, size_t n) {
             CNTRL_COMMAND_BLOCK b = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_SET_SAMPLE_RATE);
             b.Value = n % 2 == 0 ? 48000 : 44100;
             return host.Command(b);
         },
         true},
        {"SETTINGS_CMD_SET",
         [block](AsioHostLoad& host, size_t) {
             CNTRL_COMMAND_BLOCK get = CommandBlock(CNTRL_CLASS_SETTINGS, SETTINGS_CMD_GET);
             get.Buffer = reinterpret_cast<uintptr_t>(block);
             host.Command(get);
             CNTRL_COMMAND_BLOCK b = CommandBlock(CNTRL_CLASS_SETTINGS, SETTINGS_CMD_SET);
             b.Buffer = reinterpret_cast<uintptr_t>(block);
             return host.Command(b);
         },
         false},
        {"GENERAL_CMD_SEND_DATA",
         [data](AsioHostLoad& host, size_t) {
             CNTRL_COMMAND_BLOCK b = CommandBlock(CNTRL_CLASS_GENERAL, GENERAL_CMD_SEND_DATA);
             b.UserPointer = reinterpret_cast<uintptr_t>(data);
             b.QueryDirection = 4096;
             return host.Command(b);
         },
         false},
        // Fresh memory for the host, its channels stopped first: memory in
        // use is never replaced.
        {"ASIO_CMD_ALLOCATE_MEMORY",
         [pointer](AsioHostLoad& host, size_t) {
             CNTRL_COMMAND_BLOCK stop = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_START);
             stop.OutputMask = 0x1;
             stop.InputMask = 0x1;
             host.Command(stop);
             CNTRL_COMMAND_BLOCK b = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_ALLOCATE_MEMORY);
             b.OwnerKey = AsioHostLoad::kOwnerKey;
             b.AllocationSize = 2 * ASIO_RING_SIZE;
             b.UserPointer = reinterpret_cast<uintptr_t>(pointer);
             return host.Command(b);
         },
         false, true},
        {"ASIO_CMD_MAP_STATUS_PAGE",
         [](AsioHostLoad& host, size_t) {
             CNTRL_COMMAND_BLOCK b = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_MAP_STATUS_PAGE);
             b.Flag = 1;
             return host.Command(b);
         },
         false},
        {"SETTINGS_CMD_MAP_STATUS_PAGE",
         [](AsioHostLoad& host, size_t) {
             CNTRL_COMMAND_BLOCK b = CommandBlock(CNTRL_CLASS_SETTINGS, SETTINGS_CMD_MAP_STATUS_PAGE);
             b.Flag = 1;
             return host.Command(b);
         },
         false},
    };
    for (const LowResourcesCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t n = 1;; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            const size_t before = DriverAllocations();
            const size_t asioBefore = Pool().OutstandingCount(TAG_ASIO_MEMORY);
            Pool().FailNthAllocationWithTags(kCommandTags, n);
            const IoAnswer answer = c.operation(*load, n);
            const bool injected = Pool().PendingNthFailure() == 0;
            Pool().ClearFailureInjection();
            if (!injected) {
                ASSERT_TRUE(answer.ok) << answer.error;
                if (c.replacesMemory) {
                    // The host sets up again on the memory it now holds.
                    load->Release();
                    ASSERT_EQ(load->Start(), "");
                }
                break;
            }
            ++Figures().faultsInjected;
            if (!c.successDespiteFailure) {
                ASSERT_FALSE(answer.ok);
                ASSERT_EQ(DriverAllocations(), before);
                ASSERT_EQ(Pool().OutstandingCount(TAG_ASIO_MEMORY), asioBefore);
            }
            // Again, with the pool whole.
            ASSERT_TRUE(c.operation(*load, n).ok);
            if (c.replacesMemory) {
                load->Release();
                ASSERT_EQ(load->Start(), "");
            }
            ASSERT_NO_FATAL_FAILURE(ExpectIo());
        }
    }
    ASSERT_EQ(DriverAllocations(), baseline);
}

}  // namespace
}  // namespace cntrltest
