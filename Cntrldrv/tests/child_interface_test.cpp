// The child interface with a stand-in WaveRT driver bound to the child: the
// interface it obtains through its own stack, every message code (answers,
// effects and indices outside their tables), rate requests, the period
// callback's cadence while the engine fills and drains the stand-in's FIFOs,
// the parent's stop and removal held off while the interface is held, and
// the standard bus interface with its emulated DMA adapter. Virtual time.
#include "child_test_driver.h"
#include "driver_test_support.h"
#include "test_client_driver.h"

#include "audio_format.h"
#include "verifier.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace cntrltest {
namespace {

using platform::DeviceNodeState;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;

constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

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

// A machine whose child is driven by the stand-in; plugging the device
// starts the driver and, with it, the child and the stand-in.
class ChildInterfaceTest : public ::testing::Test {
protected:
    ChildInterfaceTest() : machine(MachineWithStandIn())
    {
        port = machine.Usb().Plug(device);
        EXPECT_NE(port, 0u);
    }

    void SetUp() override
    {
        ASSERT_NE(Engine(), nullptr);
        ASSERT_NE(Child(), nullptr);
        ASSERT_EQ(Child()->queryStatus, STATUS_SUCCESS);
        Log().Clear();
    }

    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    platform::DebugLog& Log() { return machine.GetKernel().Log(); }
    platform::Pool& Pool() { return machine.GetKernel().GetPool(); }

    platform::DeviceNode* AudioNode()
    {
        std::vector<PDEVICE_OBJECT> pdos = machine.Usb().FunctionPdos(port);
        return pdos.empty() ? nullptr : machine.Pnp().NodeOf(pdos[0]);
    }
    platform::DeviceNode* ChildNode()
    {
        std::vector<platform::DeviceNode*> children = AudioNode()->Children();
        return children.empty() ? nullptr : children[0];
    }
    PFDO_EXTENSION Extension()
    {
        std::vector<PDEVICE_OBJECT> stack = AudioNode()->Stack();
        return stack.size() > 1 ? FdoExtension(stack[1]) : nullptr;
    }
    PDEVICE_STATE State() { return Extension() != nullptr ? Extension()->DeviceState : nullptr; }
    CUsbCommon* Engine() { return State() != nullptr ? State()->Engine : nullptr; }
    // The stand-in, while the child's stack has it on top.
    ChildTestDevice* Child()
    {
        platform::DeviceNode* node = ChildNode();
        if (node == nullptr || node->State() != DeviceNodeState::Started) {
            return nullptr;
        }
        return ChildTestDeviceOf(node->Stack().back());
    }

    void SetWaveRtChannels(ULONG message, ULONG direction, ULONG endpoint, ULONG count)
    {
        CHILD_MSG_PARAMS params{};
        params.Word0 = direction;
        params.Word4 = endpoint;
        params.Word12 = count;
        Child()->Send(message, params);
    }

    sim::LumoDevice device;
    platform::Machine machine;
    unsigned port = 0;
};

// A block whose every word is different, so that a stray write shows.
CHILD_MSG_PARAMS Marked()
{
    CHILD_MSG_PARAMS params;
    params.Word0 = 0x11111111;
    params.Word4 = 0x22222222;
    params.Word8 = 0x33333333;
    params.Word12 = 0x44444444;
    params.Quad16 = 0x5555555555555555;
    params.Quad24 = 0x6666666666666666;
    params.Quad32 = 0x7777777777777777;
    return params;
}

ULONG Word24(const CHILD_MSG_PARAMS& params)
{
    return static_cast<ULONG>(params.Quad24);
}

bool SameBlock(const CHILD_MSG_PARAMS& a, const CHILD_MSG_PARAMS& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST_F(ChildInterfaceTest, TheStandInObtainsTheInterfaceThroughItsOwnStack)
{
    const CNTRL_CHILD_INTERFACE& childInterface = Child()->childInterface;
    EXPECT_EQ(childInterface.Header.Size, sizeof(CNTRL_CHILD_INTERFACE));
    EXPECT_EQ(childInterface.Header.Version, 1);
    EXPECT_EQ(childInterface.Header.Context, Extension());
    EXPECT_EQ(childInterface.MessageDisPatch, &MessageDisPatch);
    EXPECT_EQ(childInterface.DispatchContext, State());
    EXPECT_EQ(childInterface.ChildIndex, 1u);
    EXPECT_EQ(childInterface.SampleRate, 48000u);
    EXPECT_EQ(childInterface.Valid, 1u);
    // The stand-in holds the interface from its start on.
    EXPECT_EQ(Extension()->ChildInterfaceCount, 1);
}

//
// Answers: each code's block after the call, with and without an engine.
//
struct AnswerCase {
    const char* name;
    ULONG message;
    CHILD_MSG_PARAMS in;
    CHILD_MSG_PARAMS out;
};

CHILD_MSG_PARAMS With(CHILD_MSG_PARAMS params, ULONG CHILD_MSG_PARAMS::*word, ULONG value)
{
    params.*word = value;
    return params;
}

CHILD_MSG_PARAMS WithWord24(CHILD_MSG_PARAMS params, NTSTATUS status)
{
    params.Quad24 = (params.Quad24 & ~0xFFFFFFFFull) | static_cast<ULONG>(status);
    return params;
}

void RunAnswers(PVOID dispatchContext, const std::vector<AnswerCase>& cases)
{
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        CHILD_MSG_PARAMS params = c.in;
        MessageDisPatch(dispatchContext, c.message, &params);
        EXPECT_TRUE(SameBlock(params, c.out)) << "words " << params.Word0 << " " << params.Word4 << " "
                                              << params.Word8 << " " << params.Word12 << " " << std::hex
                                              << params.Quad16 << " " << params.Quad24 << " " << params.Quad32;
    }
}

TEST_F(ChildInterfaceTest, EachCodeAnswersInItsOwnWordsAndLeavesTheRestOfTheBlock)
{
    const CHILD_MSG_PARAMS m = Marked();
    RunAnswers(State(), {
        {"Nop", CHILD_MSG_NOP, m, m},
        {"GetFormat", CHILD_MSG_GET_FORMAT, m,
         With(With(With(m, &CHILD_MSG_PARAMS::Word12, 48000), &CHILD_MSG_PARAMS::Word8, 0), &CHILD_MSG_PARAMS::Word4,
              0)},
        {"GetBufferSize", CHILD_MSG_GET_BUFFER_SIZE, m, With(m, &CHILD_MSG_PARAMS::Word0, 256)},
        {"Reserved18", CHILD_MSG_RESERVED_18, m, With(m, &CHILD_MSG_PARAMS::Word8, 0)},
        {"GetChannelCounts", CHILD_MSG_GET_CHANNEL_COUNTS, m,
         With(With(m, &CHILD_MSG_PARAMS::Word0, 6), &CHILD_MSG_PARAMS::Word4, 6)},
        {"GetSampleBits", CHILD_MSG_GET_SAMPLE_BITS, m,
         With(With(m, &CHILD_MSG_PARAMS::Word0, 32), &CHILD_MSG_PARAMS::Word4, 32)},
        // 0x22222222 Hz is no rate of the device.
        {"SetFormatOfNoDeviceRate", CHILD_MSG_SET_FORMAT, m, WithWord24(m, STATUS_INVALID_PARAMETER)},
        {"ForceNoDeviceRate", CHILD_MSG_FORCE_SAMPLE_RATE, m, m},
        {"UnknownCode7", 7, m, m},
        {"UnknownCode26", 26, m, m},
    });
    EXPECT_EQ(Log().Count("No address in MessageDisPatch 7\n"), 1u);
    EXPECT_EQ(Log().Count("No address in MessageDisPatch 26\n"), 1u);
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(State()->StatusPage->SampleRate, 48000u);
}

TEST_F(ChildInterfaceTest, WithoutAnEngineMessagesAnswerZeroAndTheFormatIsRefused)
{
    auto idle = std::make_unique<DEVICE_STATE>();
    CHILD_MSG_PARAMS rate48k = Marked();
    rate48k.Word4 = 48000;
    const CHILD_MSG_PARAMS m = Marked();
    RunAnswers(idle.get(), {
        {"GetFormat", CHILD_MSG_GET_FORMAT, m,
         With(With(With(m, &CHILD_MSG_PARAMS::Word12, 0), &CHILD_MSG_PARAMS::Word8, 0), &CHILD_MSG_PARAMS::Word4,
              0)},
        {"GetBufferSize", CHILD_MSG_GET_BUFFER_SIZE, m, With(m, &CHILD_MSG_PARAMS::Word0, 0)},
        {"SetFormat", CHILD_MSG_SET_FORMAT, rate48k, WithWord24(rate48k, STATUS_INVALID_DEVICE_STATE)},
        {"StartChannels", CHILD_MSG_START_CHANNELS, With(m, &CHILD_MSG_PARAMS::Word0, 0),
         With(m, &CHILD_MSG_PARAMS::Word0, 0)},
        {"StopChannels", CHILD_MSG_STOP_CHANNELS, With(m, &CHILD_MSG_PARAMS::Word0, 0),
         With(m, &CHILD_MSG_PARAMS::Word0, 0)},
        {"ForceSampleRate", CHILD_MSG_FORCE_SAMPLE_RATE, With(m, &CHILD_MSG_PARAMS::Word0, 96000),
         With(m, &CHILD_MSG_PARAMS::Word0, 96000)},
        {"TakeStartFlag", CHILD_MSG_TAKE_START_FLAG, m, With(m, &CHILD_MSG_PARAMS::Word0, 1)},
        {"TakeStartFlagAgain", CHILD_MSG_TAKE_START_FLAG, m, With(m, &CHILD_MSG_PARAMS::Word0, 0)},
    });

    // A period entry is the device state's own: it is kept without an engine.
    CHILD_MSG_PARAMS callback{};
    callback.Word0 = 1;
    callback.Word4 = 240;
    callback.Word8 = 2;
    callback.Quad16 = CHILD_PERIOD_CLOCK_SIZE_V1;
    callback.Quad24 = 0x1000;
    callback.Quad32 = 0x2000;
    MessageDisPatch(idle.get(), CHILD_MSG_REGISTER_PERIOD_CALLBACK, &callback);
    const CHILD_PERIOD_ENTRY& entry = idle->PeriodEntries[1 * 16 + 2];
    EXPECT_EQ(entry.ClockSize, ULONGLONG{CHILD_PERIOD_CLOCK_SIZE_V1});
    EXPECT_EQ(entry.PeriodFrames, 240u);
    EXPECT_EQ(entry.Accumulated, 240u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(entry.Callback), 0x1000u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(entry.CallbackContext), 0x2000u);
}

TEST_F(ChildInterfaceTest, TheStartFlagIsHandedOutOnce)
{
    CHILD_MSG_PARAMS first{};
    CHILD_MSG_PARAMS second{};
    Child()->Send(CHILD_MSG_TAKE_START_FLAG, first);
    Child()->Send(CHILD_MSG_TAKE_START_FLAG, second);
    EXPECT_EQ(first.Word0, 1u);
    EXPECT_EQ(second.Word0, 0u);
}

TEST_F(ChildInterfaceTest, ClientEntriesAreKeptWhereTheirIndicesSay)
{
    CHILD_MSG_PARAMS entry{};
    entry.Word0 = 1;
    entry.Word4 = 15;
    entry.Word8 = 7;
    entry.Quad16 = 0x1111;
    entry.Quad24 = 0x2222;
    Child()->Send(CHILD_MSG_SET_CLIENT_ENTRY, entry);
    const CHILD_CLIENT_ENTRY& stored = State()->ClientEntries[1][15][7];
    EXPECT_TRUE(stored.Set);
    EXPECT_EQ(stored.Value16, 0x1111u);
    EXPECT_EQ(stored.Value24, 0x2222u);

    entry.Quad24 = 0;
    Child()->Send(CHILD_MSG_SET_CLIENT_ENTRY, entry);
    EXPECT_FALSE(stored.Set);

    CHILD_MSG_PARAMS pointers{};
    pointers.Word0 = 15;
    pointers.Word8 = 0x89ABCDEF;
    pointers.Word12 = 0x01234567;
    pointers.Quad16 = 0x3333;
    Child()->Send(CHILD_MSG_SET_CLIENT_POINTERS, pointers);
    EXPECT_EQ(State()->ClientPointers[15].Value8, 0x0123456789ABCDEFu);
    EXPECT_EQ(State()->ClientPointers[15].Value16, 0x3333u);
}

// Endpoint e is channels 2e and 2e + 1; a count past channel 5 is cut there.
TEST_F(ChildInterfaceTest, ChannelsAndFifosOfAnEndpointStayInsideTheSixChannels)
{
    SetWaveRtChannels(CHILD_MSG_START_CHANNELS, CLIENT_DIRECTION_INPUT, 2, 5);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_WAVERT][CLIENT_DIRECTION_INPUT], 0x30u);
    SetWaveRtChannels(CHILD_MSG_START_CHANNELS, CLIENT_DIRECTION_OUTPUT, 1, 2);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_WAVERT][CLIENT_DIRECTION_OUTPUT], 0x0Cu);
    SetWaveRtChannels(CHILD_MSG_STOP_CHANNELS, CLIENT_DIRECTION_OUTPUT, 1, 1);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_WAVERT][CLIENT_DIRECTION_OUTPUT], 0x08u);

    CHILD_MSG_PARAMS fifo{};
    fifo.Word0 = CLIENT_DIRECTION_OUTPUT;
    fifo.Word4 = 2;
    fifo.Word12 = 4;
    fifo.Quad16 = reinterpret_cast<ULONG_PTR>(&Child()->render.fifo);
    Child()->Send(CHILD_MSG_REGISTER_FIFO, fifo);
    PFRAME_FIFO* fifos = ClientRouterTestAccess::ClientFifos(Engine())[CLIENT_SLOT_WAVERT][CLIENT_DIRECTION_OUTPUT];
    EXPECT_THAT(std::vector<PFRAME_FIFO>(fifos, fifos + 6),
                ElementsAre(nullptr, nullptr, nullptr, nullptr, &Child()->render.fifo, &Child()->render.fifo));
    fifo.Quad16 = 0;
    Child()->Send(CHILD_MSG_REGISTER_FIFO, fifo);
    EXPECT_THAT(std::vector<PFRAME_FIFO>(fifos, fifos + 6), Each(Eq(nullptr)));
}

// Everything the messages may write, to see that a request outside its
// tables writes none of it.
struct ChildTables {
    explicit ChildTables(PDEVICE_STATE state)
    {
        Append(state->ClientEntries, sizeof(state->ClientEntries));
        Append(state->ClientPointers, sizeof(state->ClientPointers));
        Append(state->PeriodEntries, sizeof(state->PeriodEntries));
        Append(ClientRouterTestAccess::ChannelMasks(state->Engine), sizeof(ClientRouterTestAccess::ChannelMasks(state->Engine)));
        Append(ClientRouterTestAccess::ClientFifos(state->Engine), sizeof(ClientRouterTestAccess::ClientFifos(state->Engine)));
    }
    void Append(const void* p, size_t n)
    {
        auto bytes = static_cast<const UCHAR*>(p);
        image.insert(image.end(), bytes, bytes + n);
    }
    bool operator==(const ChildTables&) const = default;
    std::vector<UCHAR> image;
};

struct IndexCase {
    const char* name;
    ULONG message;
    ULONG word0;
    ULONG word4;
    ULONG word8;
    ULONG word12;
};

TEST_F(ChildInterfaceTest, IndicesOutsideTheirTablesChangeNothing)
{
    // Every WaveRT channel on and a FIFO on each, so that a stray stop or
    // unregistration would show.
    for (ULONG direction : {CLIENT_DIRECTION_OUTPUT, CLIENT_DIRECTION_INPUT}) {
        SetWaveRtChannels(CHILD_MSG_START_CHANNELS, direction, 0, 6);
        CHILD_MSG_PARAMS fifo{};
        fifo.Word0 = direction;
        fifo.Word12 = 6;
        fifo.Quad16 = reinterpret_cast<ULONG_PTR>(&Child()->capture.fifo);
        Child()->Send(CHILD_MSG_REGISTER_FIFO, fifo);
    }
    const ChildTables before(State());

    const IndexCase cases[] = {
        {"ClientEntryDirection", CHILD_MSG_SET_CLIENT_ENTRY, 2, 0, 0, 0},
        {"ClientEntryEndpoint", CHILD_MSG_SET_CLIENT_ENTRY, 0, 16, 0, 0},
        {"ClientEntryPin", CHILD_MSG_SET_CLIENT_ENTRY, 0, 0, 16, 0},
        {"ClientPointersIndex", CHILD_MSG_SET_CLIENT_POINTERS, 16, 0, 0, 0},
        {"StartDirection", CHILD_MSG_START_CHANNELS, 2, 0, 0, 2},
        {"StartEndpointPastTheChannels", CHILD_MSG_START_CHANNELS, 0, 3, 0, 2},
        {"StartEndpointThatWrapsToChannel0", CHILD_MSG_START_CHANNELS, 0, 0x80000000, 0, 2},
        {"StopDirection", CHILD_MSG_STOP_CHANNELS, 3, 0, 0, 2},
        {"StopEndpointPastTheTable", CHILD_MSG_STOP_CHANNELS, 1, 16, 0, 2},
        {"StopEndpointThatWrapsToChannel0", CHILD_MSG_STOP_CHANNELS, 1, 0x80000000, 0, 6},
        {"StopNoChannels", CHILD_MSG_STOP_CHANNELS, 0, 0, 0, 0},
        {"FifoDirection", CHILD_MSG_REGISTER_FIFO, 2, 0, 0, 2},
        {"FifoEndpointPastTheChannels", CHILD_MSG_REGISTER_FIFO, 1, 3, 0, 2},
        {"FifoEndpointThatWrapsToChannel0", CHILD_MSG_REGISTER_FIFO, 0, 0x80000000, 0, 2},
        {"PeriodDirection", CHILD_MSG_REGISTER_PERIOD_CALLBACK, 2, 480, 0, 0},
        {"PeriodEndpoint", CHILD_MSG_REGISTER_PERIOD_CALLBACK, 0, 480, 16, 0},
        {"PeriodEndpointFarOut", CHILD_MSG_REGISTER_PERIOD_CALLBACK, 1, 480, 0xFFFFFFFF, 0},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        CHILD_MSG_PARAMS params{};
        params.Word0 = c.word0;
        params.Word4 = c.word4;
        params.Word8 = c.word8;
        params.Word12 = c.word12;
        params.Quad16 = 0x5A5A5A5A5A5A5A5A;
        params.Quad24 = 0x6B6B6B6B6B6B6B6B;
        params.Quad32 = 0x7C7C7C7C7C7C7C7C;
        Child()->Send(c.message, params);
        EXPECT_TRUE(ChildTables(State()) == before);
    }
}

//
// The period callback.
//
struct PeriodCase {
    const char* name;
    ULONG periodFrames;
    bool withContext;
    ULONG framesPerUrb;
    ULONG urbs;
    std::vector<ULONG> calls;
};

VOID RecordPeriod(PVOID Reserved, PVOID CallbackContext, ULONG Frames)
{
    EXPECT_EQ(Reserved, nullptr);
    static_cast<std::vector<ULONG>*>(CallbackContext)->push_back(Frames);
}

TEST(PeriodCallbackTest, CallsFollowTheAccumulatedFrames)
{
    const PeriodCase cases[] = {
        // The entry starts full: the first URB calls at once with one URB more.
        {"PeriodOf480With48FrameUrbs", 480, true, 48, 30, {528, 480, 480, 480}},
        // What is left over counts towards the next period.
        {"PeriodOf441With44FrameUrbs", 441, true, 44, 21, {485, 484, 483}},
        // A period of no frames would call at every URB with a growing count.
        {"PeriodOfNoFrames", 0, true, 48, 30, {}},
        {"CallbackWithoutContext", 480, false, 48, 30, {}},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_unique<DEVICE_STATE>();
        std::vector<ULONG> calls;
        CHILD_MSG_PARAMS params{};
        params.Word4 = c.periodFrames;
        params.Quad24 = reinterpret_cast<ULONG_PTR>(&RecordPeriod);
        params.Quad32 = c.withContext ? reinterpret_cast<ULONG_PTR>(&calls) : 0;
        MessageDisPatch(state.get(), CHILD_MSG_REGISTER_PERIOD_CALLBACK, &params);

        for (ULONG urb = 0; urb < c.urbs; urb++) {
            AdvancePeriodCallback(state.get(), 0, c.framesPerUrb);
        }
        EXPECT_EQ(calls, c.calls);
    }
}

VOID RecordClock(PVOID Clock, PVOID CallbackContext, ULONG Frames)
{
    UNREFERENCED_PARAMETER(Frames);
    static_cast<std::vector<PVOID>*>(CallbackContext)->push_back(Clock);
}

// The device's clock goes only to a caller that registered for a block at
// least as large as the one the USB driver fills; an older caller (0 at +16)
// or one asking for less keeps getting NULL.
TEST(PeriodCallbackTest, TheClockGoesOnlyToACallerThatAskedForAllOfIt)
{
    const struct {
        ULONGLONG clockSize;
        bool passed;
    } cases[] = {{0, false}, {CHILD_PERIOD_CLOCK_SIZE_V1 - 8, false}, {CHILD_PERIOD_CLOCK_SIZE_V1, true},
                 {CHILD_PERIOD_CLOCK_SIZE_V1 + 16, true}};
    CHILD_PERIOD_CLOCK clock{CHILD_PERIOD_CLOCK_SIZE_V1, CHILD_PERIOD_CLOCK_VERSION, 1000, 1040};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clockSize);
        auto state = std::make_unique<DEVICE_STATE>();
        std::vector<PVOID> calls;
        CHILD_MSG_PARAMS params{};
        params.Word0 = 1;
        params.Word4 = 480;
        params.Quad16 = c.clockSize;
        params.Quad24 = reinterpret_cast<ULONG_PTR>(&RecordClock);
        params.Quad32 = reinterpret_cast<ULONG_PTR>(&calls);
        MessageDisPatch(state.get(), CHILD_MSG_REGISTER_PERIOD_CALLBACK, &params);
        AdvancePeriodCallbacks(state.get(), 1, 256, &clock);
        AdvancePeriodCallbacks(state.get(), 1, 256, nullptr);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], c.passed ? &clock : nullptr);
        EXPECT_EQ(calls[1], nullptr);
    }
}

// The stand-in's streams on endpoint 0 with a period of 480 frames; the
// engine's playback URBs carry 48 frames (1 ms) each at 48 kHz.
TEST_F(ChildInterfaceTest, PeriodCallbacksFollowThePlaybackUrbsWhileTheEngineMovesBothFifos)
{
    ChildTestDevice* child = Child();
    child->RegisterStreams(480);
    child->StartStreams();
    std::vector<ULONG> callTimes;
    for (ULONG ms = 1; ms <= 200; ms++) {
        const size_t calls = child->periodFrames.size();
        Clock().AdvanceMs(1);
        if (child->periodFrames.size() != calls) {
            ASSERT_EQ(child->periodFrames.size(), calls + 1) << "at " << ms << " ms";
            callTimes.push_back(ms);
        }
    }

    // The first URB completes 33 ms in (streaming starts 32 frames ahead)
    // and calls at once; the tenth URB is the next to call, and from then
    // on every tenth.
    ASSERT_GE(child->periodFrames.size(), 15u);
    EXPECT_EQ(callTimes[0], 33u);
    EXPECT_EQ(child->periodFrames[0], 528u);
    EXPECT_THAT(std::vector<ULONG>(child->periodFrames.begin() + 1, child->periodFrames.end()), Each(Eq(480u)));
    EXPECT_EQ(callTimes[1] - callTimes[0], 9u);
    for (size_t i = 2; i < callTimes.size(); i++) {
        EXPECT_EQ(callTimes[i] - callTimes[i - 1], 10u) << "call " << i;
    }
    EXPECT_THAT(child->callbackIrqls, Each(Eq(DISPATCH_LEVEL)));

    // The engine drained the render FIFO, which the callback refilled: the
    // device played the pattern, frame after frame, on outputs 1 and 2.
    EXPECT_GT(child->renderFrame, static_cast<ULONGLONG>(kChildFifoFrames));
    for (unsigned channel = 0; channel < kChildStreamChannels; channel++) {
        SCOPED_TRACE(channel);
        std::vector<int32_t> played = device.PlaybackLastFrames(channel);
        ASSERT_GE(played.size(), 2u);
        for (size_t i = 0; i < played.size(); i++) {
            sim::CountingPosition position = sim::DecodeCounting(played[i]);
            ASSERT_EQ(position.channel, channel) << "frame " << i;
            if (i > 0) {
                ASSERT_EQ(position.frame, (sim::DecodeCounting(played[i - 1]).frame + 1) % sim::kCountingFrameModulus)
                    << "frame " << i;
            }
        }
    }

    // The engine filled the capture FIFO with inputs 1 and 2 of the device.
    PFRAME_FIFO capture = &child->capture.fifo;
    ASSERT_GT(FifoReadAvailable(capture), 1);
    std::vector<LONG> frames(size_t(FifoReadAvailable(capture)) * kChildStreamChannels);
    const int32_t count = FifoRead(capture, frames.data(), FifoReadAvailable(capture));
    for (int32_t f = 0; f < count; f++) {
        for (ULONG c = 0; c < kChildStreamChannels; c++) {
            sim::CountingPosition position = sim::DecodeCounting(frames[f * kChildStreamChannels + c] >> 8);
            ASSERT_EQ(position.channel, c) << "frame " << f;
            if (f > 0) {
                ASSERT_EQ(position.frame,
                          (sim::DecodeCounting(frames[(f - 1) * kChildStreamChannels + c] >> 8).frame + 1) %
                              sim::kCountingFrameModulus)
                    << "frame " << f;
            }
        }
    }
}

// Frames of the playback URBs the device has taken back: every URB built
// (packed and silent frames) less the ones still in flight.
ULONGLONG PlaybackFramesCompleted(CUsbCommon* engine)
{
    ULONGLONG frames = engine->Counters.PlaybackFrames + engine->Counters.PlaybackSilentFrames;
    PUSB_STREAM stream = engine->PlaybackStream;
    for (ULONG k = 0; stream != nullptr && k < stream->ContextCount; k++) {
        if (stream->Contexts[k]->State == TRANSFER_PENDING) {
            frames -= stream->Contexts[k]->Frames;
        }
    }
    return frames;
}

// Three render and three capture streams, each with its own period. At
// 44.1 kHz playback URBs carry 44 or 45 frames, so a render entry moved by
// any URB's frames but the one that completed ends up off; capture entries
// move by the frames handed to the clients, a period of 256 at a time.
TEST_F(ChildInterfaceTest, EveryRegisteredEntryMovesWithTheFramesOfItsOwnDirection)
{
    CHILD_MSG_PARAMS format{};
    format.Word4 = 44100;
    Child()->Send(CHILD_MSG_SET_FORMAT, format);
    ASSERT_EQ(Word24(format), static_cast<ULONG>(STATUS_SUCCESS));
    ASSERT_EQ(Engine()->StreamRate, 44100u);
    ASSERT_EQ(Engine()->StreamBufferSize, 256u);

    struct Entry {
        ULONG direction;
        ULONG endpoint;
        ULONG periodFrames;
        std::vector<ULONG> calls;
    };
    Entry entries[] = {
        {CLIENT_DIRECTION_OUTPUT, 0, 441, {}}, {CLIENT_DIRECTION_OUTPUT, 1, 480, {}},
        {CLIENT_DIRECTION_OUTPUT, 2, 1000, {}}, {CLIENT_DIRECTION_INPUT, 0, 441, {}},
        {CLIENT_DIRECTION_INPUT, 1, 700, {}},   {CLIENT_DIRECTION_INPUT, 2, 1024, {}},
    };
    Child()->RegisterStreams(480);
    const ULONGLONG renderBefore = PlaybackFramesCompleted(Engine());
    const ULONGLONG capturePeriodsBefore = Engine()->Counters.CapturePeriods;
    for (Entry& e : entries) {
        CHILD_MSG_PARAMS params{};
        params.Word0 = e.direction;
        params.Word4 = e.periodFrames;
        params.Word8 = e.endpoint;
        params.Quad24 = reinterpret_cast<ULONG_PTR>(&RecordPeriod);
        params.Quad32 = reinterpret_cast<ULONG_PTR>(&e.calls);
        Child()->Send(CHILD_MSG_REGISTER_PERIOD_CALLBACK, params);
    }
    Child()->StartStreams();
    Clock().AdvanceMs(300);

    const ULONGLONG moved[CLIENT_DIRECTIONS] = {
        PlaybackFramesCompleted(Engine()) - renderBefore,
        (Engine()->Counters.CapturePeriods - capturePeriodsBefore) * Engine()->StreamBufferSize,
    };
    ASSERT_GT(moved[CLIENT_DIRECTION_OUTPUT], 10000u);
    ASSERT_GT(moved[CLIENT_DIRECTION_INPUT], 10000u);
    for (const Entry& e : entries) {
        SCOPED_TRACE(std::to_string(e.direction) + "/" + std::to_string(e.endpoint));
        // The entry starts full: one call at the first advance, then one per period.
        const ULONGLONG frames = moved[e.direction];
        const ULONGLONG calls = 1 + frames / e.periodFrames;
        EXPECT_EQ(e.calls.size(), calls);
        const CHILD_PERIOD_ENTRY& entry = State()->PeriodEntries[e.direction * CHILD_PERIOD_ENDPOINTS + e.endpoint];
        EXPECT_EQ(entry.Accumulated, e.periodFrames + frames - calls * e.periodFrames);
        for (ULONG frameCount : e.calls) {
            EXPECT_GE(frameCount, e.periodFrames);
        }
    }
}

TEST_F(ChildInterfaceTest, OnceUnregisteredNeitherTheCallbackNorTheFifosAreTouched)
{
    ChildTestDevice* child = Child();
    child->RegisterStreams(480);
    child->StartStreams();
    Clock().AdvanceMs(60);
    ASSERT_FALSE(child->periodFrames.empty());

    child->UnregisterStreams();
    const size_t calls = child->periodFrames.size();
    const FRAME_FIFO render = child->render.fifo;
    const FRAME_FIFO capture = child->capture.fifo;
    Clock().AdvanceMs(30);

    EXPECT_EQ(child->periodFrames.size(), calls);
    EXPECT_EQ(child->render.fifo.ReadIndex, render.ReadIndex);
    EXPECT_EQ(child->capture.fifo.WriteIndex, capture.WriteIndex);
    EXPECT_EQ(State()->PeriodEntries[0].Callback, nullptr);
}

//
// Rate requests through the child.
//
struct RateCase {
    const char* name;
    ULONG message;
    ULONG rate;
    ULONG scope;
    bool streamsRunning;
    NTSTATUS answer;  // SET_FORMAT only
    ULONG deviceRate;
    ULONG rateRefused;
};

void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.name;
}

class RateRequestTest : public ChildInterfaceTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateRequestTest, TheDeviceRunsAtTheRateTheEngineAccepted)
{
    const RateCase& c = GetParam();
    if (c.streamsRunning) {
        Child()->RegisterStreams(480);
        Child()->StartStreams();
        Clock().AdvanceMs(5);
    }
    CHILD_MSG_PARAMS params{};
    if (c.message == CHILD_MSG_SET_FORMAT) {
        params.Word4 = c.rate;
        params.Quad16 = (static_cast<ULONGLONG>(c.scope) << 32) | 0x00180004;
    } else {
        params.Word0 = c.rate;
    }
    Child()->Send(c.message, params);
    Clock().AdvanceMs(5);

    if (c.message == CHILD_MSG_SET_FORMAT) {
        EXPECT_EQ(Word24(params), static_cast<ULONG>(c.answer));
        // The engine keeps the format word of every request for a device rate, refused or not.
        EXPECT_EQ(Engine()->FormatWord == 0x00180004, c.answer != STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(device.SampleRate(), c.deviceRate);
    EXPECT_EQ(State()->StatusPage->SampleRate, c.deviceRate);
    EXPECT_EQ(State()->StatusPage->RateRefused, c.rateRefused);
    CHILD_MSG_PARAMS format{};
    Child()->Send(CHILD_MSG_GET_FORMAT, format);
    EXPECT_EQ(format.Word12, c.deviceRate);
}

INSTANTIATE_TEST_SUITE_P(
    Child, RateRequestTest,
    ::testing::Values(
        RateCase{"SetFormatWhilePlayingAtAnotherRate", CHILD_MSG_SET_FORMAT, 96000, 3, true,
                 STATUS_INVALID_DEVICE_REQUEST, 48000, 1},
        RateCase{"SetFormatWhilePlayingAtTheSameRate", CHILD_MSG_SET_FORMAT, 48000, 3, true, STATUS_SUCCESS, 48000, 0},
        RateCase{"SetFormatWhileIdle", CHILD_MSG_SET_FORMAT, 96000, 0, false, STATUS_SUCCESS, 96000, 0},
        RateCase{"SetFormatOfNoDeviceRate", CHILD_MSG_SET_FORMAT, 96001, 3, false, STATUS_INVALID_PARAMETER, 48000,
                 0},
        RateCase{"ForceWhilePlaying", CHILD_MSG_FORCE_SAMPLE_RATE, 44100, 0, true, STATUS_SUCCESS, 44100, 0},
        RateCase{"ForceNoDeviceRate", CHILD_MSG_FORCE_SAMPLE_RATE, 12345, 0, true, STATUS_SUCCESS, 48000, 0}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// The status page is mapped writable into user processes: what a program
// writes there reaches neither the WaveRT driver's answers nor the check of
// its rate requests. (The page's kernel address shows the same bytes as
// every user view.)
TEST_F(ChildInterfaceTest, AnswersComeFromTheEngineWhateverUserModeWroteIntoTheStatusPage)
{
    Child()->RegisterStreams(480);
    Child()->StartStreams();
    Clock().AdvanceMs(5);
    State()->StatusPage->SampleRate = 96000;
    State()->StatusPage->BufferSize = 0;

    CHILD_MSG_PARAMS format{};
    Child()->Send(CHILD_MSG_GET_FORMAT, format);
    EXPECT_EQ(format.Word12, 48000u);
    CHILD_MSG_PARAMS bufferSize{};
    Child()->Send(CHILD_MSG_GET_BUFFER_SIZE, bufferSize);
    EXPECT_EQ(bufferSize.Word0, 256u);

    // The rate the streams run at is no change, and the one the page claims is.
    CHILD_MSG_PARAMS sameRate{};
    sameRate.Word4 = 48000;
    Child()->Send(CHILD_MSG_SET_FORMAT, sameRate);
    EXPECT_EQ(Word24(sameRate), static_cast<ULONG>(STATUS_SUCCESS));
    CHILD_MSG_PARAMS pageRate{};
    pageRate.Word4 = 96000;
    Child()->Send(CHILD_MSG_SET_FORMAT, pageRate);
    EXPECT_EQ(Word24(pageRate), static_cast<ULONG>(STATUS_INVALID_DEVICE_REQUEST));
    EXPECT_EQ(device.SampleRate(), 48000u);
}

// Whatever user mode wrote into the page before or after a change, a rate
// request reaches the device, and the device, the engine, the page and the
// interface handed to a later query agree on the rate it runs at.
TEST_F(ChildInterfaceTest, RateChangesFollowTheEngineWhateverThePageSays)
{
    struct Step {
        ULONG pageRate;  // written into the page just before the request
        ULONG rate;
    };
    const Step steps[] = {
        {44100, 44100},  // the page already claims the new rate
        {48000, 48000},  // back, with the page claiming the old one
        {96000, 88200},
        {88200, 88200},  // the same rate again: no clock request
    };
    ULONG previous = device.SampleRate();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.rate);
        device.ClearSetupLog();
        State()->StatusPage->SampleRate = step.pageRate;
        CHILD_MSG_PARAMS params{};
        params.Word4 = step.rate;
        Child()->Send(CHILD_MSG_SET_FORMAT, params);
        Clock().AdvanceMs(5);

        EXPECT_EQ(Word24(params), static_cast<ULONG>(STATUS_SUCCESS));
        EXPECT_EQ(device.SampleRate(), step.rate);
        EXPECT_EQ(Engine()->StreamRate, step.rate);
        EXPECT_EQ(State()->StatusPage->SampleRate, step.rate);
        const std::vector<sim::SetupRecord> log = device.SetupLog();
        const bool clockRequest = std::any_of(log.begin(), log.end(), [](const sim::SetupRecord& r) {
            return r.setup.bmRequestType == 0x21 && r.setup.bRequest == 0x01 && r.setup.wIndex == 0x0100;
        });
        EXPECT_EQ(clockRequest, step.rate != previous);
        CNTRL_CHILD_INTERFACE childInterface{};
        ASSERT_EQ(machine.Pnp().QueryInterface(*ChildNode(), GUID_CNTRL_INTERFACE, sizeof(childInterface),
                                               CNTRL_CHILD_INTERFACE_VERSION,
                                               reinterpret_cast<PINTERFACE>(&childInterface)),
                  STATUS_SUCCESS);
        EXPECT_EQ(childInterface.SampleRate, step.rate);
        childInterface.Header.InterfaceDereference(childInterface.Header.Context);
        previous = step.rate;
    }
}

//
// The parent while the interface is held.
//
TEST_F(ChildInterfaceTest, TheParentStaysWhileTheStandInHoldsTheInterfaceAndGoesAfterItsRemoval)
{
    Child()->RegisterStreams(480);
    Child()->StartStreams();
    Clock().AdvanceMs(20);

    EXPECT_EQ(machine.Pnp().RebalanceDevice(*AudioNode()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(AudioNode()->State(), DeviceNodeState::Started);
    EXPECT_EQ(ChildNode()->State(), DeviceNodeState::Started);
    // Streaming went on through the refused requests.
    const size_t calls = Child()->periodFrames.size();
    Clock().AdvanceMs(20);
    EXPECT_GT(Child()->periodFrames.size(), calls);

    // The stand-in's removal stops and unregisters its streams and lets go
    // of the interface.
    ASSERT_EQ(machine.Pnp().DisableDevice(*ChildNode()), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->ChildInterfaceCount, 0);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_WAVERT][CLIENT_DIRECTION_OUTPUT], 0u);
    EXPECT_EQ(ClientRouterTestAccess::ClientFifos(Engine())[CLIENT_SLOT_WAVERT][CLIENT_DIRECTION_OUTPUT][0], nullptr);
    Clock().AdvanceMs(20);

    EXPECT_EQ(machine.Pnp().RebalanceDevice(*AudioNode()), STATUS_SUCCESS);
    EXPECT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);
    EXPECT_EQ(AudioNode()->State(), DeviceNodeState::Disabled);
}

// Disabling (as uninstalling or updating the driver does) goes ahead with the
// WaveRT driver bound and streaming: the child is removed first, and its
// removal stops its streams and lets go of the interface before the parent's
// device state goes.
TEST_F(ChildInterfaceTest, TheParentIsDisabledWithTheStandInBoundAndStreaming)
{
    Child()->RegisterStreams(480);
    Child()->StartStreams();
    Clock().AdvanceMs(20);
    ASSERT_EQ(Extension()->ChildInterfaceCount, 1);

    platform::DeviceNode* audio = AudioNode();
    ASSERT_EQ(machine.Pnp().DisableDevice(*audio), STATUS_SUCCESS);
    EXPECT_EQ(audio->State(), DeviceNodeState::Disabled);
    EXPECT_TRUE(audio->Children().empty() || audio->Children()[0]->State() != DeviceNodeState::Started);
    EXPECT_EQ(Pool().OutstandingCount(TAG_ENGINE), 0u);

    ASSERT_EQ(machine.Pnp().EnableDevice(*audio), STATUS_SUCCESS);
    ASSERT_NE(Child(), nullptr);
    EXPECT_EQ(Child()->queryStatus, STATUS_SUCCESS);
    EXPECT_EQ(Extension()->ChildInterfaceCount, 1);
    Child()->RegisterStreams(480);
    Child()->StartStreams();
    Clock().AdvanceMs(60);
    EXPECT_FALSE(Child()->periodFrames.empty());
}

//
// IRP_MN_QUERY_INTERFACE records, and the standard bus interface.
//
struct QueryCase {
    const char* name;
    const GUID* type;
    USHORT size;
    USHORT version;
    NTSTATUS status;
    bool written;
};

TEST_F(ChildInterfaceTest, InterfacesAreWrittenOnlyIntoRecordsLargeEnough)
{
    const QueryCase cases[] = {
        {"BusInterface", &GUID_BUS_INTERFACE_STANDARD, 64, 1, STATUS_SUCCESS, true},
        {"BusInterfaceTooSmall", &GUID_BUS_INTERFACE_STANDARD, 48, 1, STATUS_INVALID_PARAMETER, false},
        {"BusInterfaceVersion0", &GUID_BUS_INTERFACE_STANDARD, 64, 0, STATUS_INVALID_PARAMETER, false},
        {"ChildInterfaceTooSmall", &GUID_CNTRL_INTERFACE, 48, 1, STATUS_INVALID_PARAMETER, false},
        // Version 0 leaves the request as it came (the PnP manager's STATUS_NOT_SUPPORTED).
        {"ChildInterfaceVersion0", &GUID_CNTRL_INTERFACE, 64, 0, STATUS_NOT_SUPPORTED, false},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LONG count = Extension()->ChildInterfaceCount;
        UCHAR record[128];
        std::memset(record, 0xCC, sizeof(record));

        EXPECT_EQ(machine.Pnp().QueryInterface(*ChildNode(), *c.type, c.size, c.version,
                                               reinterpret_cast<PINTERFACE>(record)),
                  c.status);
        EXPECT_EQ(record[0] != 0xCC, c.written);
        // Nothing is written past the interface, whatever the record's size.
        for (size_t i = 64; i < sizeof(record); i++) {
            ASSERT_EQ(record[i], 0xCC) << "byte " << i;
        }
        EXPECT_EQ(Extension()->ChildInterfaceCount, count);
    }
}

NTSTATUS ChildQueryInterface(platform::Machine& machine, platform::DeviceNode& node, PBUS_INTERFACE_STANDARD bus)
{
    return machine.Pnp().QueryInterface(node, GUID_BUS_INTERFACE_STANDARD, sizeof(*bus), 1,
                                        reinterpret_cast<PINTERFACE>(bus));
}

struct ExecutionRecord {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    PIRP irp = reinterpret_cast<PIRP>(1);
    PVOID base = nullptr;
    PVOID context = nullptr;
};

IO_ALLOCATION_ACTION RecordExecution(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase, PVOID Context)
{
    auto* record = static_cast<ExecutionRecord*>(Context);
    record->calls++;
    record->device = DeviceObject;
    record->irp = Irp;
    record->base = MapRegisterBase;
    record->context = Context;
    return DeallocateObjectKeepRegisters;
}

TEST_F(ChildInterfaceTest, TheBusInterfaceHandsOutAnAdapterThatAllocatesWithItsTags)
{
    BUS_INTERFACE_STANDARD bus{};
    ASSERT_EQ(ChildQueryInterface(machine, *ChildNode(), &bus), STATUS_SUCCESS);
    EXPECT_EQ(bus.Size, sizeof(BUS_INTERFACE_STANDARD));
    EXPECT_EQ(bus.Version, 1);
    EXPECT_EQ(bus.Context, Extension()->ChildPdo[0]);
    bus.InterfaceReference(bus.Context);
    bus.InterfaceDereference(bus.Context);

    DEVICE_DESCRIPTION description{};
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, &description, &mapRegisters);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->Version, 1);
    EXPECT_EQ(adapter->Size, sizeof(DMA_ADAPTER));
    PDMA_OPERATIONS ops = adapter->DmaOperations;
    EXPECT_EQ(ops->Size, 280u);

    // Common buffers.
    PHYSICAL_ADDRESS logical;
    logical.QuadPart = -1;
    EXPECT_EQ(ops->AllocateCommonBuffer(adapter, 0, &logical, TRUE), nullptr);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_COMMON_BUFFER), 0u);
    PVOID buffer = ops->AllocateCommonBuffer(adapter, 1000, &logical, TRUE);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(logical.QuadPart, 0);
    EXPECT_EQ(Pool().OutstandingBytes(TAG_DMA_COMMON_BUFFER), 1000u);
    ops->FreeCommonBuffer(adapter, 1000, logical, buffer, TRUE);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_COMMON_BUFFER), 0u);

    // Map registers: the execution routine runs at once with the base.
    PDEVICE_OBJECT self = Child()->self;
    ExecutionRecord record;
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, self, 0, RecordExecution, &record), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record.calls, 0);
    ASSERT_EQ(ops->AllocateAdapterChannel(adapter, self, 3, RecordExecution, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.device, self);
    EXPECT_EQ(record.irp, self->CurrentIrp);
    EXPECT_EQ(record.context, &record);
    EXPECT_EQ(Pool().OutstandingBytes(TAG_DMA_MAP_REGISTERS), 3u * PAGE_SIZE);
    ops->FreeAdapterChannel(adapter);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_MAP_REGISTERS), 0u);

    // A base freed on its own is not freed again with the channel.
    ASSERT_EQ(ops->AllocateAdapterChannel(adapter, self, 2, RecordExecution, &record), STATUS_SUCCESS);
    ops->FreeMapRegisters(adapter, record.base, 2);
    ops->FreeAdapterChannel(adapter);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_MAP_REGISTERS), 0u);

    // No memory, or a count no allocation could hold: refused, routine not run.
    Pool().FailAllocationsWithTag(TAG_DMA_MAP_REGISTERS, 1);
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, self, 1, RecordExecution, &record), STATUS_UNSUCCESSFUL);
    Pool().ClearFailureInjection();
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, self, 0x100000, RecordExecution, &record), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record.calls, 2);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_MAP_REGISTERS), 0u);
    EXPECT_TRUE(ops->FlushAdapterBuffers(adapter, nullptr, nullptr, nullptr, 0, TRUE));
}

// The adapter is one static object of the driver image. What a client left
// allocated goes with the driver's unload, and a later load of the same
// image starts with nothing remembered.
TEST_F(ChildInterfaceTest, TheAdapterLetsGoOfWhatItRemembersWhenTheDriverUnloads)
{
    platform::ViolationCapture violations;
    DEVICE_DESCRIPTION description{};
    ULONG mapRegisters = 0;
    ExecutionRecord record;

    BUS_INTERFACE_STANDARD bus{};
    ASSERT_EQ(ChildQueryInterface(machine, *ChildNode(), &bus), STATUS_SUCCESS);
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, &description, &mapRegisters);
    PHYSICAL_ADDRESS logical;
    ASSERT_NE(adapter->DmaOperations->AllocateCommonBuffer(adapter, 1000, &logical, TRUE), nullptr);
    ASSERT_EQ(adapter->DmaOperations->AllocateAdapterChannel(adapter, Child()->self, 2, RecordExecution, &record),
              STATUS_SUCCESS);

    machine.Usb().Unplug(port);
    ASSERT_TRUE(Log().Contains("DRV DriverUnload >>>>>>\n"));
    EXPECT_EQ(violations.Count("DRIVER_UNLOADED_WITHOUT_FREEING_POOL"), 0u);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_COMMON_BUFFER), 0u);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_MAP_REGISTERS), 0u);

    port = machine.Usb().Plug(device);
    ASSERT_NE(Child(), nullptr);
    ASSERT_EQ(ChildQueryInterface(machine, *ChildNode(), &bus), STATUS_SUCCESS);
    adapter = bus.GetDmaAdapter(bus.Context, &description, &mapRegisters);
    // Nothing of the first load is freed a second time.
    adapter->DmaOperations->FreeAdapterChannel(adapter);
    ASSERT_EQ(adapter->DmaOperations->AllocateAdapterChannel(adapter, Child()->self, 1, RecordExecution, &record),
              STATUS_SUCCESS);
    adapter->DmaOperations->FreeAdapterChannel(adapter);
    EXPECT_EQ(Pool().OutstandingCount(TAG_DMA_MAP_REGISTERS), 0u);
    EXPECT_TRUE(violations.Violations().empty());
}

}  // namespace
}  // namespace cntrltest
