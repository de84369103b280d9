// The isochronous engine against the simulated device: packet sizes and
// feedback, the period FIFOs, bit-exact audio both ways, the completion
// rules for failed packets, and start, stop and removal while URBs are in
// flight. All in virtual time: each 1 ms step runs the bus for 8 microframes
// and every completion due in them.
#include "driver_test_support.h"

#include "client_buffers.h"

#include "audio_format.h"
#include "lumo_descriptors.h"
#include "sample_pack.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

namespace cntrltest {
namespace {

constexpr std::uint32_t kSecondFrameOffset = 1000;  // where the playback pattern starts counting

// The 32-bit engine sample of a counting sample.
LONG EngineSample(std::uint64_t frame, unsigned channel)
{
    return static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(frame, channel)) << 8);
}

class StreamingTest : public StartedDriverTest {
protected:
    explicit StreamingTest(const sim::LumoDeviceConfig& config = {}) : StartedDriverTest(config) {}

    // The test is a WaveRT-slot client of all six channels both ways.
    void SetUp() override
    {
        StartedDriverTest::SetUp();
        RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3F, &playbackClient.fifo);
        RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3F, &captureClient.fifo);
        SetChannels(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3F, TRUE);
        SetChannels(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3F, TRUE);
    }

    void TearDown() override
    {
        if (Engine() != nullptr) {
            WithdrawClients(Engine());
        }
    }

    // Streams at `rate` from now on (the engine's own settings, then a restart).
    void RestartAt(ULONG rate)
    {
        Engine()->Settings.SampleRate = static_cast<LONG>(rate);
        ASSERT_EQ(Engine()->StartStreaming(), STATUS_SUCCESS);
        ASSERT_EQ(Engine()->StreamRate, rate);
    }

    // Plays the part of the client: fills its playback FIFO with counting
    // periods and takes every captured frame, one 1 ms step at a time.
    void Run(unsigned milliseconds)
    {
        for (unsigned ms = 0; ms < milliseconds; ++ms) {
            FeedPlayback();
            Clock().AdvanceMs(1);
            DrainCapture();
        }
    }

    void FeedPlayback()
    {
        CUsbCommon* engine = Engine();
        std::vector<LONG> period(engine->StreamBufferSize * STREAM_CHANNELS);
        PFRAME_FIFO fifo = &playbackClient.fifo;
        while (FifoWriteAvailable(fifo) >= static_cast<int32_t>(engine->StreamBufferSize)) {
            for (ULONG f = 0; f < engine->StreamBufferSize; ++f) {
                for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
                    period[f * STREAM_CHANNELS + ch] = EngineSample(playbackFrame + kSecondFrameOffset, ch);
                }
                ++playbackFrame;
            }
            ASSERT_EQ(FifoWrite(fifo, period.data(), static_cast<int32_t>(engine->StreamBufferSize)),
                      static_cast<int32_t>(engine->StreamBufferSize));
        }
    }

    void DrainCapture()
    {
        std::vector<LONG> frames(captureClient.storage.size());
        const int32_t count = FifoRead(&captureClient.fifo, frames.data(), captureClient.fifo.Capacity);
        captured.insert(captured.end(), frames.begin(), frames.begin() + count * STREAM_CHANNELS);
    }

    ClientFifo playbackClient;
    ClientFifo captureClient;
    std::uint64_t playbackFrame = 0;
    std::vector<LONG> captured;
};

//
// Packet sizes and feedback.
//

TEST_F(StreamingTest, At44100TheFirstTableIs556565654And640PacketsCarry3527Frames)
{
    Engine()->StopStreaming();
    Engine()->Settings.SampleRate = 44100;
    ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);

    EXPECT_THAT(Engine()->NextPacketFrames, ::testing::ElementsAre(5, 5, 6, 5, 6, 5, 6, 5));
    EXPECT_EQ(Engine()->NextTotal, 43u);

    ULONG total = Engine()->NextTotal;
    for (int table = 1; table < 80; ++table) {
        Engine()->ComputeNextPacketTable();
        total += Engine()->NextTotal;
    }
    EXPECT_EQ(total, 3527u);
    EXPECT_EQ(Engine()->RemainderAccumulator, 8000);
    Engine()->ComputeNextPacketTable();
    EXPECT_EQ(Engine()->NextPacketFrames[0], 6u);
}

// Frames sent plus the whole frame the accumulator still owes is the rate, exactly.
TEST_F(StreamingTest, WithoutFeedbackASecondOfPacketsCarriesTheRateWithNothingLost)
{
    Engine()->StopStreaming();
    for (std::uint32_t rate : sim::kSampleRates) {
        Engine()->Settings.SampleRate = static_cast<LONG>(rate);
        ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);
        ULONG total = Engine()->NextTotal;
        for (int table = 1; table < 1000; ++table) {
            Engine()->ComputeNextPacketTable();
            total += Engine()->NextTotal;
        }
        EXPECT_EQ(total + Engine()->RemainderAccumulator / 8000, rate) << rate;
        EXPECT_LT(Engine()->RemainderAccumulator, 16000) << rate;
    }
}

struct FeedbackCase {
    const char* name;
    ULONG value;
    bool accepted;
};

void PrintTo(const FeedbackCase& param, std::ostream* os)
{
    *os << param.name;
}

class FeedbackWindowTest : public StreamingTest, public ::testing::WithParamInterface<FeedbackCase> {};

// At 48000 Hz the nominal value is 6.0 frames per microframe, 393216 in 16.16.
TEST_P(FeedbackWindowTest, OnlyValuesStrictlyInsideTheWindowChangeThePacketSizes)
{
    const FeedbackCase& param = GetParam();
    Engine()->StopStreaming();
    ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);

    Engine()->TakeFeedbackValue(param.value);
    Engine()->ComputeNextPacketTable();

    EXPECT_EQ(Engine()->AcceptedFeedback, param.accepted ? param.value : 0u);
    EXPECT_EQ(Engine()->FeedbackOn, param.accepted);
    if (!param.accepted) {
        // A refused value leaves the rate's own packet sizes alone.
        EXPECT_EQ(Engine()->NominalFrames, 6u);
        EXPECT_EQ(Engine()->Remainder, 0u);
        EXPECT_EQ(Engine()->NextTotal, 48u);
    }
}

INSTANTIATE_TEST_SUITE_P(At48000, FeedbackWindowTest,
                         ::testing::Values(FeedbackCase{"Nominal", 393216, true},
                                           FeedbackCase{"JustBelow105Percent", 412875, true},
                                           FeedbackCase{"Exactly105Percent", 412876, false},
                                           FeedbackCase{"Exactly95Percent", 373555, false},
                                           FeedbackCase{"JustAbove95Percent", 373556, true},
                                           FeedbackCase{"FramesPerMillisecond", 393216 * 8, false},
                                           FeedbackCase{"Garbage", 0xFFFFFFFF, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamingTest, AnAcceptedValueSetsPacketsThatCarryItsFractionForward)
{
    Engine()->StopStreaming();
    ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);
    // 6.25 frames per microframe.
    Engine()->TakeFeedbackValue(6 * 65536 + 16384);
    Engine()->ComputeNextPacketTable();
    EXPECT_THAT(Engine()->NextPacketFrames, ::testing::ElementsAre(6, 6, 6, 7, 6, 6, 6, 7));
    EXPECT_EQ(Engine()->NextTotal, 50u);
}

struct DeviceFeedbackCase {
    const char* name;
    sim::FeedbackFault fault;
};

void PrintTo(const DeviceFeedbackCase& param, std::ostream* os)
{
    *os << param.name;
}

class DeviceFeedbackTest : public StreamingTest, public ::testing::WithParamInterface<DeviceFeedbackCase> {};

// Whatever the device reports, no playback packet is malformed or larger than
// the pipe takes, and an out-of-window value is never followed.
TEST_P(DeviceFeedbackTest, BadFeedbackIsRefusedAndPlaybackKeepsTheNominalRate)
{
    device.SetFeedbackFault(GetParam().fault);
    RestartAt(192000);
    Run(100);

    EXPECT_EQ(Engine()->Counters.FeedbackAccepted, 0u);
    EXPECT_EQ(Engine()->AcceptedFeedback, 0u);
    EXPECT_EQ(device.Counters().audio.playbackMalformedPackets, 0u);
    EXPECT_EQ(Engine()->NextTotal, 192u);
    EXPECT_EQ(Engine()->PlaybackStream->InFlight, static_cast<LONG>(Engine()->StreamUrbCount));
}

INSTANTIATE_TEST_SUITE_P(At192000, DeviceFeedbackTest,
                         ::testing::Values(DeviceFeedbackCase{"AboveWindow", sim::FeedbackFault::AboveWindow},
                                           DeviceFeedbackCase{"BelowWindow", sim::FeedbackFault::BelowWindow},
                                           DeviceFeedbackCase{"PerMillisecond", sim::FeedbackFault::PerMillisecond},
                                           DeviceFeedbackCase{"Zero", sim::FeedbackFault::Zero}),
                         [](const auto& info) { return std::string(info.param.name); });

// Seconds of virtual time the feedback runs below cover (60 by default).
unsigned FeedbackSeconds()
{
    const char* text = std::getenv("LUMO_FEEDBACK_SECONDS");
    return text != nullptr && std::atoi(text) > 0 ? static_cast<unsigned>(std::atoi(text)) : 60;
}

struct ClockOffsetCase {
    const char* name;
    std::uint32_t rate;
    std::int32_t offsetPpm;
};

void PrintTo(const ClockOffsetCase& param, std::ostream* os)
{
    *os << param.name;
}

sim::LumoDeviceConfig DeviceClockOffsetBy(std::int32_t ppm)
{
    sim::LumoDeviceConfig config;
    config.clockOffsetPpm = ppm;
    return config;
}

class FeedbackFollowTest : public StreamingTest, public ::testing::WithParamInterface<ClockOffsetCase> {
protected:
    FeedbackFollowTest() : StreamingTest(DeviceClockOffsetBy(GetParam().offsetPpm)) {}
};

// A device clock off by 1000 ppm either way: the packets follow its feedback,
// so the device neither runs dry nor overflows, and what it plays keeps pace
// with its own clock to within one packet. Packets at the nominal rate would
// drift a packet away within a second or two.
TEST_P(FeedbackFollowTest, PacketsFollowTheDeviceClockEndToEnd)
{
    const ClockOffsetCase& c = GetParam();
    RestartAt(c.rate);
    Run(1000);
    ASSERT_GT(Engine()->Counters.FeedbackAccepted, 0u);
    const sim::AudioCounters start = device.Counters().audio;
    ASSERT_GT(start.playbackFramesPlayed, 0u);

    Run(1000 * (FeedbackSeconds() - 1));

    const sim::AudioCounters end = device.Counters().audio;
    EXPECT_EQ(end.playbackUnderruns, 0u);
    EXPECT_EQ(end.playbackOverruns, 0u);
    EXPECT_EQ(Engine()->Counters.PlaybackUnderruns, 0u);
    const std::int64_t clockFrames = static_cast<std::int64_t>(end.captureFramesMade - start.captureFramesMade);
    const std::int64_t played = static_cast<std::int64_t>(end.playbackFramesPlayed - start.playbackFramesPlayed);
    const std::int64_t packet = c.rate / MICROFRAMES_PER_SECOND + 1;
    EXPECT_LE(std::llabs(clockFrames - played), packet) << clockFrames << " clock frames, " << played << " played";
    // Nor does it receive more than it plays: its FIFO holds what it held.
    const std::int64_t received =
        static_cast<std::int64_t>(end.playbackFramesReceived - start.playbackFramesReceived);
    EXPECT_LE(std::llabs(received - played), packet) << received << " received, " << played << " played";
    // The clock really was off: its frames differ from the nominal count.
    const std::int64_t nominal = static_cast<std::int64_t>(c.rate) * (FeedbackSeconds() - 1);
    EXPECT_GT(std::llabs(clockFrames - nominal), packet);
}

INSTANTIATE_TEST_SUITE_P(
    PlusMinus1000Ppm, FeedbackFollowTest,
    ::testing::Values(ClockOffsetCase{"At44100Fast", 44100, 1000}, ClockOffsetCase{"At44100Slow", 44100, -1000},
                      ClockOffsetCase{"At192000Fast", 192000, 1000}, ClockOffsetCase{"At192000Slow", 192000, -1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamingTest, ARateTheClockRefusesLeavesTheStreamsAtTheRateTheDeviceKept)
{
    device.AddControlFault({sim::SetupPattern{0x21, 0x01, 0x0100, 0x0100}, 20, sim::ControlFaultAction::Stall});
    Engine()->Settings.SampleRate = 96000;
    ASSERT_EQ(Engine()->StartStreaming(), STATUS_SUCCESS);

    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(Engine()->StreamRate, 48000u);
    EXPECT_EQ(Engine()->NextTotal, 48u);
    Run(20);
    EXPECT_EQ(device.Counters().audio.playbackMalformedPackets, 0u);
}

//
// Period FIFOs and samples.
//

struct DepthCase {
    ULONG rate;
    ULONG bufferSize;
    int32_t periods;
};

class FifoDepthTest : public StreamingTest, public ::testing::WithParamInterface<DepthCase> {};

// Periods shorter than 1 ms of audio (rate / 1000 rounded up) get 8, others 4.
TEST_P(FifoDepthTest, PeriodFifosHold8PeriodsBelowOneMillisecondElse4)
{
    const DepthCase& param = GetParam();
    RestartAt(param.rate);
    ASSERT_EQ(Engine()->SetBufferSize(param.bufferSize), STATUS_SUCCESS);

    EXPECT_TRUE(Engine()->Streaming);
    EXPECT_EQ(Engine()->CaptureFifo.Capacity, param.periods);
    EXPECT_EQ(Engine()->PlaybackFifo.Capacity, param.periods);
    EXPECT_EQ(Engine()->CaptureFifo.FrameSize, static_cast<int32_t>(param.bufferSize * 24));
    EXPECT_EQ(State()->StatusPage->BufferSize, param.bufferSize);
}

INSTANTIATE_TEST_SUITE_P(Rates, FifoDepthTest,
                         ::testing::Values(DepthCase{48000, 32, 8}, DepthCase{48000, 64, 4},
                                           DepthCase{48000, 47, 8}, DepthCase{48000, 48, 4},
                                           DepthCase{44100, 44, 8}, DepthCase{44100, 45, 4},
                                           DepthCase{192000, 191, 8}, DepthCase{192000, 2048, 4}));

TEST_F(StreamingTest, BufferSizeIsClampedAndTheStatusPageOnlyMirrorsIt)
{
    ASSERT_EQ(Engine()->SetBufferSize(5000), STATUS_SUCCESS);
    EXPECT_EQ(Engine()->StreamBufferSize, 2048u);
    ASSERT_EQ(Engine()->SetBufferSize(1), STATUS_SUCCESS);
    EXPECT_EQ(Engine()->StreamBufferSize, 32u);
    EXPECT_EQ(Engine()->Settings.BufferSize, 32);

    // A user process writing the page changes nothing the engine uses.
    State()->StatusPage->BufferSize = 100000;
    State()->StatusPage->PlaybackUrbCount = 50;
    Run(20);
    EXPECT_EQ(Engine()->StreamBufferSize, 32u);
    EXPECT_EQ(Engine()->PlaybackStream->ContextCount, 4u);
    EXPECT_EQ(Engine()->Counters.CaptureFramesDropped, 0u);
}

TEST(SamplePackTest, WireBytes123456AreTheTopThreeBytesOfTheEngineSampleBothWays)
{
    const UCHAR wire[3] = {0x12, 0x34, 0x56};
    LONG sample = 0;
    UnpackSamples24(&sample, wire, 1);

    UCHAR bytes[4];
    std::memcpy(bytes, &sample, 4);
    EXPECT_THAT(bytes, ::testing::ElementsAre(0x00, 0x12, 0x34, 0x56));

    UCHAR out[3] = {};
    PackSamples24(out, &sample, 1);
    EXPECT_THAT(out, ::testing::ElementsAre(0x12, 0x34, 0x56));
}

// Packet lengths come from the device: a length past the packet's slot is
// cut to the slot, a length that is not whole frames is cut to whole frames,
// and a failed packet is silence of the frames the device made meanwhile
// (6 at 48 kHz with no feedback yet), so later frames stay aligned.
TEST_F(StreamingTest, CapturePacketLengthsAreCutToTheSlotAndToWholeFrames)
{
    Engine()->StopStreaming();
    ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(CAPTURE_URB_BYTES);
    for (ULONG slot = 0; slot < STREAM_PACKETS_PER_URB; ++slot) {
        for (ULONG f = 0; f < CAPTURE_PACKET_BYTES / STREAM_WIRE_BYTES_PER_FRAME; ++f) {
            for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
                sim::PutSample24(&buffer[slot * CAPTURE_PACKET_BYTES + f * STREAM_WIRE_BYTES_PER_FRAME + ch * 3],
                                 sim::CountingSample(slot * 100 + f, ch));
            }
        }
    }
    std::vector<UCHAR> urbBytes(GET_ISO_URB_SIZE(STREAM_PACKETS_PER_URB));
    TRANSFER_CONTEXT context{};
    context.Urb = reinterpret_cast<PURB>(urbBytes.data());
    context.Buffer = buffer.data();
    struct _URB_ISOCH_TRANSFER& iso = context.Urb->UrbIsochronousTransfer;
    iso.NumberOfPackets = STREAM_PACKETS_PER_URB;
    iso.IsoPacket[0].Length = 2000;                      // 1024 -> 56 frames, 16 bytes cut
    iso.IsoPacket[1].Length = 40;                        // 2 frames, 4 bytes cut
    iso.IsoPacket[2].Length = 36;
    iso.IsoPacket[2].Status = USBD_STATUS_XACT_ERROR;    // silence of 6 frames
    iso.IsoPacket[3].Length = 18 * 200;                  // cut to 56 frames

    Engine()->UnpackCaptureUrb(&context);

    EXPECT_EQ(Engine()->Counters.CaptureFrames, 56u + 2u + 6u + 56u);
    EXPECT_EQ(Engine()->Counters.CaptureLostFrames, 6u);
    EXPECT_EQ(Engine()->Counters.CaptureTruncatedBytes, 16u + 4u + 16u);
    EXPECT_EQ(Engine()->Counters.CaptureBadPackets, 1u);
    std::vector<LONG> period(Engine()->StreamBufferSize * STREAM_CHANNELS);
    ASSERT_EQ(FifoWriteAvailable(&Engine()->CaptureFifo), Engine()->CaptureFifo.Capacity);  // not a whole period yet
    Engine()->CaptureFifo.WriteIndex = 1;  // look at the period being filled
    ASSERT_EQ(FifoRead(&Engine()->CaptureFifo, period.data(), 1), 1);
    const std::optional<std::uint64_t> expected[] = {0, 55, 100, 101, std::nullopt, std::nullopt, 300, 355};
    const size_t at[] = {0, 55, 56, 57, 58, 63, 64, 119};
    for (size_t i = 0; i < std::size(at); ++i) {
        for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
            EXPECT_EQ(period[at[i] * STREAM_CHANNELS + ch], expected[i] ? EngineSample(*expected[i], ch) : 0)
                << "frame " << at[i];
        }
    }
}

// Capture URBs one after another on the bus, some of them lost: a failed
// packet and every bus frame no URB came back for go in as silence of the
// frames the device made meanwhile, at the rate its feedback last told
// (the fraction of a frame carried on). Nothing is lost before the first
// frame that came, and a URB from before the expected frame or one far
// beyond it (a stream held or restarted) puts in nothing.
TEST_F(StreamingTest, LostCapturePacketsAndUrbsAreSilenceOfTheDevicesFrames)
{
    struct Urb {
        ULONG startFrame;
        int failedPacket;  // -1: none
    };
    const struct {
        const char* name;
        ULONG rate;
        ULONG feedback;  // 16.16 frames a microframe; 0: none accepted
        std::vector<Urb> urbs;
        ULONGLONG lost;
    } cases[] = {
        {"nothing lost", 48000, 0, {{100, -1}, {101, -1}, {102, -1}}, 0},
        {"one packet", 48000, 0, {{100, -1}, {101, 3}, {102, -1}}, 6},
        {"one URB", 48000, 0, {{100, -1}, {102, -1}}, 48},
        {"three URBs and a packet", 48000, 0, {{100, -1}, {104, 7}}, 3 * 48 + 6},
        {"URBs at 44.1 kHz carry the fraction", 44100, 0, {{100, -1}, {102, -1}, {104, -1}}, 44 + 44},
        {"packets at 44.1 kHz carry the fraction", 44100, 0, {{100, -1}, {101, 0}, {102, 0}}, 5 + 6},
        {"a packet before the stream's first frame", 48000, 0, {{100, 0}, {101, -1}}, 0},
        {"at the device's fed-back rate", 48000, 0x64000, {{100, -1}, {102, -1}}, 50},
        {"an earlier URB late", 48000, 0, {{100, -1}, {101, -1}, {100, -1}, {102, -1}}, 0},
        {"a stream held", 48000, 0, {{100, -1}, {101 + CAPTURE_LOST_URB_LIMIT + 1, -1}}, 0},
        {"the bus frame wraps", 48000, 0, {{0xFFFFFFFF, -1}, {1, -1}}, 48},
    };
    std::vector<UCHAR> buffer(CAPTURE_URB_BYTES);
    std::vector<UCHAR> urbBytes(GET_ISO_URB_SIZE(STREAM_PACKETS_PER_URB));
    TRANSFER_CONTEXT context{};
    context.Urb = reinterpret_cast<PURB>(urbBytes.data());
    context.Buffer = buffer.data();
    struct _URB_ISOCH_TRANSFER& iso = context.Urb->UrbIsochronousTransfer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine()->StopStreaming();
        Engine()->Settings.SampleRate = static_cast<LONG>(c.rate);
        ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);
        Engine()->AcceptedFeedback = c.feedback;
        const STREAM_COUNTERS before = Engine()->Counters;
        ULONGLONG received = 0;
        for (const Urb& urb : c.urbs) {
            iso.NumberOfPackets = STREAM_PACKETS_PER_URB;
            iso.StartFrame = urb.startFrame;
            for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; ++i) {
                const bool failed = static_cast<int>(i) == urb.failedPacket;
                iso.IsoPacket[i].Length = failed ? 0 : 5 * STREAM_WIRE_BYTES_PER_FRAME;
                iso.IsoPacket[i].Status = failed ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS;
                received += failed ? 0 : 5;
            }
            Engine()->UnpackCaptureUrb(&context);
        }
        const ULONGLONG lost = Engine()->Counters.CaptureLostFrames - before.CaptureLostFrames;
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(Engine()->Counters.CaptureFrames - before.CaptureFrames, received + lost);
        EXPECT_EQ(Engine()->CaptureDeviceFrames, received + lost);
    }
}

//
// Audio through the device, bit for bit.
//

class BitExactTest : public StreamingTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    BitExactTest() : StreamingTest(sim::LumoDeviceConfig{.clockOffsetPpm = 200}) {}
};

// The device's clock runs 200 ppm fast: the engine follows its feedback, and
// the counting pattern must arrive whole both ways.
TEST_P(BitExactTest, CountingPatternsCrossTheBusBitExactBothWays)
{
    const std::uint32_t rate = GetParam();
    RestartAt(rate);
    Run(300);

    EXPECT_GE(Engine()->Counters.FeedbackAccepted, 1u);
    EXPECT_EQ(Engine()->Counters.CaptureFramesDropped, 0u);

    // Capture: consecutive frames of the pattern, each channel in its place,
    // the low byte of every sample 0.
    ASSERT_GT(captured.size(), rate / 10 * STREAM_CHANNELS);
    const std::uint32_t first = sim::DecodeCounting(captured[0] >> 8).frame;
    for (size_t f = 0; f < captured.size() / STREAM_CHANNELS; ++f) {
        for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
            ASSERT_EQ(captured[f * STREAM_CHANNELS + ch], EngineSample(first + f, ch))
                << "capture frame " << f << " channel " << ch;
        }
    }

    // Playback: after the silence sent before the pattern was queued, the
    // device receives the pattern from its first frame on, without a gap.
    for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
        std::vector<std::int32_t> received = device.PlaybackFirstFrames(ch);
        std::vector<std::int32_t> channel1 = device.PlaybackFirstFrames(1);
        size_t start = 0;
        while (start < channel1.size() && channel1[start] == 0) {
            ++start;
        }
        ASSERT_LT(start + 1000, received.size());
        for (size_t f = start; f < received.size(); ++f) {
            ASSERT_EQ(received[f], sim::CountingSample(kSecondFrameOffset + f - start, ch))
                << "playback frame " << f << " channel " << ch;
        }
    }
    EXPECT_EQ(device.Counters().audio.playbackMalformedPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryRate, BitExactTest, ::testing::ValuesIn(sim::kSampleRates));

// A client that stops feeding is mixed as silence: the device hears zeros,
// the engine's own FIFO never runs dry and no URB goes out as an underrun.
TEST_F(StreamingTest, AClientThatStopsFeedingIsPlayedAsSilenceWithoutUnderruns)
{
    Run(50);
    const ULONGLONG underruns = Engine()->Counters.PlaybackUnderruns;
    Clock().AdvanceMs(150);  // the client FIFO's 4096 frames last about 85 ms

    EXPECT_EQ(Engine()->Counters.PlaybackUnderruns, underruns);
    EXPECT_EQ(FifoReadAvailable(&playbackClient.fifo), 0);
    std::vector<std::int32_t> last = device.PlaybackLastFrames(0);
    ASSERT_GE(last.size(), 480u);
    EXPECT_TRUE(std::all_of(last.end() - 480, last.end(), [](std::int32_t s) { return s == 0; }));
    EXPECT_EQ(Engine()->PlaybackStream->InFlight, 4);
}

// The hand-over empties the engine's capture FIFO every URB, so only a
// burst larger than the FIFO, unpacked at once, meets a full one.
TEST_F(StreamingTest, AFullCaptureFifoDropsAndCountsTheRest)
{
    Engine()->StopStreaming();
    ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(CAPTURE_URB_BYTES);
    std::vector<UCHAR> urbBytes(GET_ISO_URB_SIZE(STREAM_PACKETS_PER_URB));
    TRANSFER_CONTEXT context{};
    context.Urb = reinterpret_cast<PURB>(urbBytes.data());
    context.Buffer = buffer.data();
    context.Urb->UrbIsochronousTransfer.NumberOfPackets = STREAM_PACKETS_PER_URB;
    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; ++i) {
        context.Urb->UrbIsochronousTransfer.IsoPacket[i].Length = 56 * STREAM_WIRE_BYTES_PER_FRAME;
    }
    const ULONG held = Engine()->CaptureFifo.Capacity * Engine()->StreamBufferSize;  // 4 x 256 frames
    for (ULONG urb = 0; urb < 3; ++urb) {
        Engine()->UnpackCaptureUrb(&context);  // 448 frames each
    }
    EXPECT_EQ(FifoWriteAvailable(&Engine()->CaptureFifo), 0);
    EXPECT_EQ(Engine()->Counters.CaptureFrames, held);
    EXPECT_EQ(Engine()->Counters.CaptureFramesDropped, 3u * 448u - held);
}

// A playback URB the period FIFO covers only in part: the covered frames carry
// the period, the rest go out as silence, whatever the reused buffer held.
TEST_F(StreamingTest, PlaybackFramesPastThePeriodFifoGoOutAsSilence)
{
    Engine()->StopStreaming();
    Engine()->Settings.BufferSize = 32;
    ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);
    CUsbCommon* engine = Engine();
    const ULONG period = engine->StreamBufferSize;
    // Room for one period, holding one: nothing more can be mixed.
    ASSERT_EQ(FifoInit(&engine->PlaybackFifo, static_cast<int32_t>(period * STREAM_PERIOD_BYTES_PER_FRAME), 1,
                       engine->PlaybackFifo.Data, STREAM_CHANNELS, sizeof(LONG), 0),
              0);
    std::vector<LONG> samples(period * STREAM_CHANNELS);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<LONG>((i + 1) * 0x010203u) << 8;
    }
    ASSERT_EQ(FifoWrite(&engine->PlaybackFifo, samples.data(), 1), 1);

    USBD_PIPE_INFORMATION pipe{};
    USB_STREAM stream{};
    TRANSFER_CONTEXT context{};
    std::vector<UCHAR> buffer(PLAYBACK_BUFFER_BYTES, 0xAA);
    std::vector<UCHAR> urbBytes(GET_ISO_URB_SIZE(STREAM_PACKETS_PER_URB));
    stream.Engine = engine;
    stream.Pipe = &pipe;
    context.Stream = &stream;
    context.Urb = reinterpret_cast<PURB>(urbBytes.data());
    context.Buffer = buffer.data();
    const ULONGLONG silentBefore = engine->Counters.PlaybackSilentFrames;
    const ULONGLONG underrunsBefore = engine->Counters.PlaybackUnderruns;

    engine->FillPlaybackUrb(&context, 0);

    ASSERT_GT(context.Frames, period);  // 48 frames at 48000 Hz
    std::vector<UCHAR> expected(context.Frames * STREAM_WIRE_BYTES_PER_FRAME, 0);
    PackSamples24(expected.data(), samples.data(), period * STREAM_CHANNELS);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_EQ(buffer[expected.size()], 0xAA);  // nothing past the URB's frames
    EXPECT_EQ(engine->Counters.PlaybackSilentFrames - silentBefore, context.Frames - period);
    EXPECT_EQ(engine->Counters.PlaybackUnderruns, underrunsBefore);
}

// A client that stops reading fills its own FIFO; the stream runs on.
TEST_F(StreamingTest, AClientCaptureFifoNobodyReadsFillsWhileTheStreamRunsOn)
{
    Clock().AdvanceMs(150);
    EXPECT_EQ(FifoWriteAvailable(&captureClient.fifo), 0);
    EXPECT_EQ(Engine()->Counters.CaptureFramesDropped, 0u);
    EXPECT_EQ(Engine()->CaptureStream->InFlight, STREAM_URBS);
}

// The ASIO host's heartbeat counts down once per ten capture URBs (one per
// millisecond), however many playback URBs complete in between.
TEST_F(StreamingTest, TheAsioHeartbeatCountsDownOncePerTenCaptureCompletions)
{
    Clock().AdvanceMs(100);  // past the planned start frame: one capture URB a millisecond
    State()->StatusPage->AsioAliveCountdown = 1000;

    Clock().AdvanceMs(1000);

    EXPECT_NEAR(1000 - State()->StatusPage->AsioAliveCountdown, 100, 2);
}

//
// Failed packets.
//

// 16 failed transactions on the playback pipe cover one or two whole URBs;
// those go again unchanged, so only the packets of partly failed URBs are lost.
TEST_F(StreamingTest, APlaybackUrbWhosePacketsAllFailedIsSentAgainUnchanged)
{
    Run(20);
    device.InjectPacketErrors(sim::kPlaybackEndpoint, 16);
    Run(50);

    const ULONGLONG resent = Engine()->Counters.PlaybackResent;
    ASSERT_GE(resent, 1u);
    ASSERT_LE(resent, 2u);
    std::vector<std::int32_t> received = device.PlaybackFirstFrames(0);
    std::vector<std::int32_t> channel1 = device.PlaybackFirstFrames(1);
    std::set<std::uint32_t> frames;
    for (size_t f = 0; f < received.size(); ++f) {
        if (channel1[f] != 0) {
            EXPECT_TRUE(frames.insert(sim::DecodeCounting(received[f]).frame).second) << "frame " << f << " twice";
        }
    }
    ASSERT_FALSE(frames.empty());
    const size_t span = *frames.rbegin() - *frames.begin() + 1;
    // 6 frames a packet at 48000 Hz; 8 packets of partly failed URBs per URB not resent.
    EXPECT_EQ(span - frames.size(), (2 - resent) * 8 * 6);
    EXPECT_EQ(Engine()->PlaybackStream->InFlight, 4);
}

struct CaptureFaultCase {
    const char* name;
    std::function<void(StreamingTest&, sim::LumoDevice&, platform::usb::HostController&, unsigned)> inject;
    bool retired;
};

void PrintTo(const CaptureFaultCase& param, std::ostream* os)
{
    *os << param.name;
}

class CaptureFaultTest : public StreamingTest, public ::testing::WithParamInterface<CaptureFaultCase> {};

// Transaction errors and late packets lose those packets only, as
// silence of their frames: the stream keeps the device's time; a device
// that does not answer retires the URBs that met it.
TEST_P(CaptureFaultTest, OnlyADeviceThatIsGoneOrSilentRetiresCaptureUrbs)
{
    const CaptureFaultCase& param = GetParam();
    Run(40);  // the first URBs are back after 33 ms
    const ULONGLONG framesBefore = Engine()->CaptureDeviceFrames;
    param.inject(*this, device, Usb(), port);
    Run(50);

    if (param.retired) {
        EXPECT_LT(Engine()->CaptureStream->InFlight, STREAM_URBS);
    } else {
        EXPECT_EQ(Engine()->CaptureStream->InFlight, STREAM_URBS);
        EXPECT_GT(Engine()->Counters.CaptureBadPackets, 0u);
        EXPECT_GT(Engine()->Counters.CaptureLostFrames, 0u);
        // 50 ms of the device's frames, give or take the URB under way at
        // either end.
        const double perMs = Engine()->StreamRate / 1000.0;
        EXPECT_NEAR(static_cast<double>(Engine()->CaptureDeviceFrames - framesBefore), 50 * perMs, perMs);
        ULONGLONG before = Engine()->Counters.CaptureFrames;
        Run(10);
        EXPECT_GT(Engine()->Counters.CaptureFrames, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureFaultTest,
    ::testing::Values(
        CaptureFaultCase{"TransactionErrors",
                         [](StreamingTest&, sim::LumoDevice& d, platform::usb::HostController&, unsigned) {
                             d.InjectPacketErrors(sim::kCaptureEndpoint, 20, sim::PacketFault::TransactionError);
                         },
                         false},
        CaptureFaultCase{"LateBurst",
                         [](StreamingTest&, sim::LumoDevice&, platform::usb::HostController& usb, unsigned p) {
                             usb.InjectLatePackets(p, sim::kCaptureEndpoint, 40);
                         },
                         false},
        CaptureFaultCase{"NoResponse",
                         [](StreamingTest&, sim::LumoDevice& d, platform::usb::HostController&, unsigned) {
                             d.InjectPacketErrors(sim::kCaptureEndpoint, 8, sim::PacketFault::NoResponse);
                         },
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// About 10 ms of a device that does not answer retires capture URBs until
// fewer than two are left; the engine restarts the streams itself (no channel
// start needed, as a running ASIO host sends none) and counts it.
TEST_F(StreamingTest, AStreamTheDeviceStarvedIsRestartedByTheEngine)
{
    Run(40);
    ASSERT_GT(Engine()->Counters.CaptureFrames, 0u);
    device.InjectPacketErrors(sim::kCaptureEndpoint, 80, sim::PacketFault::NoResponse);
    Run(40);

    EXPECT_EQ(Engine()->Counters.StreamRestarts, 1u);
    ASSERT_NE(Engine()->CaptureStream, nullptr);
    EXPECT_EQ(Engine()->CaptureStream->InFlight, STREAM_URBS);
    const ULONGLONG before = Engine()->Counters.CaptureFrames;
    const size_t capturedBefore = captured.size();
    // A restart plans its first URBs up to 64 frames ahead.
    Run(80);
    EXPECT_GT(Engine()->Counters.CaptureFrames, before);
    EXPECT_GT(captured.size(), capturedBefore);
    EXPECT_EQ(Engine()->PlaybackStream->InFlight, static_cast<LONG>(Engine()->StreamUrbCount));
}

// A device that takes none of the playback packets (not responding): each
// URB goes again unchanged PLAYBACK_RESEND_LIMIT times at most, then is
// given up and counted. URBs still out when a restart stops the stream (at
// most one a restart) or at the end account for the rest of the resends.
TEST_F(StreamingTest, APlaybackUrbTheDeviceNeverTakesIsGivenUpAfterBoundedResends)
{
    Run(20);
    const ULONGLONG retired = Engine()->Counters.Retired;
    device.InjectPacketErrors(sim::kPlaybackEndpoint, 40000, sim::PacketFault::NoResponse);
    Run(300);

    const STREAM_COUNTERS& counters = Engine()->Counters;
    EXPECT_GT(counters.Retired, retired);
    EXPECT_GT(counters.PlaybackGivenUp, 0u);
    EXPECT_LE(counters.PlaybackResent,
              PLAYBACK_RESEND_LIMIT * (counters.PlaybackGivenUp + counters.StreamRestarts + Engine()->StreamUrbCount));
}

// A host that is late for a long while (every playback packet of 30 ms not
// sent in time) never asked the device: those URBs go again as often as it
// takes, none is given up and the stream needs no restart.
TEST_F(StreamingTest, PlaybackUrbsTheHostWasLateForAreNeverGivenUp)
{
    Run(20);
    Usb().InjectLatePackets(port, sim::kPlaybackEndpoint, 240);
    Run(100);

    EXPECT_GT(Engine()->Counters.PlaybackResent, static_cast<ULONGLONG>(PLAYBACK_RESEND_LIMIT * Engine()->StreamUrbCount));
    EXPECT_EQ(Engine()->Counters.PlaybackGivenUp, 0u);
    EXPECT_EQ(Engine()->Counters.StreamRestarts, 0u);
    EXPECT_EQ(Engine()->PlaybackStream->InFlight, static_cast<LONG>(Engine()->StreamUrbCount));
}

// The same for playback as for capture: a playback stream the device starved
// below two URBs is restarted by the engine, and plays again once the device
// answers.
TEST_F(StreamingTest, APlaybackStreamTheDeviceStarvedIsRestartedByTheEngine)
{
    Run(40);
    device.InjectPacketErrors(sim::kPlaybackEndpoint, 160, sim::PacketFault::NoResponse);
    Run(200);

    EXPECT_GE(Engine()->Counters.StreamRestarts, 1u);
    ASSERT_NE(Engine()->PlaybackStream, nullptr);
    EXPECT_EQ(Engine()->PlaybackStream->InFlight, static_cast<LONG>(Engine()->StreamUrbCount));
    const ULONGLONG resent = Engine()->Counters.PlaybackResent;
    const std::uint64_t received = device.Counters().audio.playbackFramesReceived;
    Run(20);
    EXPECT_EQ(Engine()->Counters.PlaybackResent, resent);
    // 20 ms at 48 kHz, less a packet or two.
    EXPECT_GE(device.Counters().audio.playbackFramesReceived - received, 900u);
}

//
// Lifecycle.
//

TEST_F(StreamingTest, StartStopAndBufferSizeChangesWhileStreamingLeakNothing)
{
    Run(5);
    const size_t running = DriverAllocations();
    const size_t feedback = Pool().OutstandingCount(TAG_FEEDBACK);

    const ULONG sizes[] = {32, 2048, 64, 100, 256};
    for (ULONG size : sizes) {
        ASSERT_EQ(Engine()->SetBufferSize(size), STATUS_SUCCESS);
        Run(3);
        Engine()->StopStreaming();
        EXPECT_FALSE(Engine()->Streaming);
        EXPECT_EQ(Engine()->PlaybackStream, nullptr);
        EXPECT_EQ(Pool().OutstandingCount(TAG_FEEDBACK), 0u);
        Clock().AdvanceMs(2);
        ASSERT_EQ(Engine()->StartStreaming(), STATUS_SUCCESS);
        ASSERT_EQ(Engine()->StartStreaming(), STATUS_SUCCESS);  // a start while streaming stops first
        Run(2);
    }
    EXPECT_EQ(DriverAllocations(), running);
    EXPECT_EQ(Pool().OutstandingCount(TAG_FEEDBACK), feedback);
    EXPECT_EQ(Engine()->AbandonedStreams, 0u);
}

// A start from one thread (a command) waits while another thread (a child
// message, an apply) is stopping or starting: two starts at once would leave
// a second set of streams in flight.
TEST_F(StreamingTest, AStartWaitsForTheStopOrStartUnderWay)
{
    Engine()->StopStreaming();
    const auto starts = [&] { return Log().CountContaining("NTSTATUS CUsbCommon::UsbStartStream() \n"); };
    const size_t before = starts();
    ASSERT_EQ(KeWaitForSingleObject(&Engine()->StopMutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;

    std::thread other([&] {
        status = Engine()->StartStreaming();
        done = true;
    });
    // The start's requests complete only as virtual time moves: keep it moving.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Clock().AdvanceMs(1);
    }
    const bool finishedWhileHeld = done;
    const size_t startsWhileHeld = starts();
    KeReleaseMutex(&Engine()->StopMutex, FALSE);
    for (int i = 0; i < 10000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Clock().AdvanceMs(1);
    }
    other.join();

    EXPECT_FALSE(finishedWhileHeld);
    EXPECT_EQ(startsWhileHeld, before);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(starts(), before + 1);
    EXPECT_TRUE(Engine()->Streaming);
}

// A stop waits for its URBs on their streams' events: with every URB back
// as soon as the cancel reaches the bus, no time passes beyond that.
TEST_F(StreamingTest, AStopTakesNoLongerThanItsUrbsTakeToComeBack)
{
    Run(10);
    const LONGLONG before = Clock().Now();
    Engine()->StopStreaming();
    EXPECT_FALSE(Engine()->Streaming);
    EXPECT_EQ(Engine()->PlaybackStream, nullptr);
    EXPECT_LE(Clock().Now() - before, 2 * platform::Clock::kMillisecond);
}

// Whichever allocation of a start fails, a start that fails fails whole: no
// stream left in flight, the interfaces back at setting 0, nothing marked
// streaming. (A failed request it can do without, such as a pipe reset, is
// no failure of the start.)
TEST_F(StreamingTest, AStartThatFailsHalfwayLeavesNothingRunningOrSelected)
{
    size_t failedStarts = 0;
    for (size_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        Engine()->StopStreaming();
        Clock().AdvanceMs(2);
        Pool().FailNthAllocationWithTags(kDriverTags, nth);
        const NTSTATUS status = Engine()->StartStreaming();
        const bool injected = Pool().PendingNthFailure() == 0;
        Pool().ClearFailureInjection();
        if (NT_SUCCESS(status)) {
            EXPECT_TRUE(Engine()->Streaming);
            EXPECT_NE(Engine()->PlaybackStream, nullptr);
            EXPECT_NE(Engine()->CaptureStream, nullptr);
            EXPECT_NE(Engine()->FeedbackStream, nullptr);
            if (!injected) {
                break;
            }
            continue;
        }
        ++failedStarts;
        EXPECT_FALSE(Engine()->Streaming);
        EXPECT_EQ(Engine()->PlaybackStream, nullptr);
        EXPECT_EQ(Engine()->CaptureStream, nullptr);
        EXPECT_EQ(Engine()->FeedbackStream, nullptr);
        EXPECT_EQ(Pool().OutstandingCount(TAG_FEEDBACK), 0u);
        EXPECT_EQ(device.AlternateSetting(1), 0);
        EXPECT_EQ(device.AlternateSetting(2), 0);
    }
    EXPECT_GT(failedStarts, 3u);
    Run(5);
    EXPECT_EQ(Engine()->CaptureStream->InFlight, STREAM_URBS);
    EXPECT_EQ(Engine()->AbandonedStreams, 0u);
}

// The host controller sits on the capture completions for 5 s: the stop
// gives up after 4 s and keeps the stream (its requests are still the USB
// stack's), and the completions that come back later find it still there.
TEST_F(StreamingTest, AStopWhoseUrbsStayOutPastTheWaitKeepsTheStream)
{
    Run(10);
    Usb().HoldCompletions(port, sim::kCaptureEndpoint, 5 * MICROFRAMES_PER_SECOND);
    Clock().AdvanceMs(1);
    const LONGLONG before = Clock().Now();
    Engine()->StopStreaming();

    EXPECT_GE(Clock().Now() - before, 4000 * platform::Clock::kMillisecond);
    EXPECT_EQ(Engine()->AbandonedStreams, 1u);
    EXPECT_EQ(Engine()->CaptureStream, nullptr);
    EXPECT_EQ(Log().CountContaining("StopStream: 10 URBs not back, stream kept\n"), 1u);
    EXPECT_FALSE(Engine()->Streaming);
    // The held completions arrive at a stream that still exists; once all
    // are back, the next stop frees it.
    ASSERT_NE(Engine()->KeptStreams, nullptr);
    const ULONGLONG retired = Engine()->Counters.Retired;
    Clock().AdvanceMs(1500);
    EXPECT_EQ(Engine()->Counters.Retired, retired + STREAM_URBS);
    Engine()->StopStreaming();
    EXPECT_EQ(Engine()->KeptStreams, nullptr);
}

// The device is disabled while a kept stream's URBs are still out: the
// engine and the transfer buffers those URBs point into go only once the URBs
// are back (a late completion would otherwise run on freed memory), and then
// nothing of the driver is left.
TEST_F(StreamingTest, AnEngineWithAKeptStreamGoesOnlyOnceItsUrbsAreBack)
{
    Run(10);
    Usb().HoldCompletions(port, sim::kCaptureEndpoint, 10 * MICROFRAMES_PER_SECOND);
    Clock().AdvanceMs(1);
    Engine()->StopStreaming();
    ASSERT_NE(Engine()->KeptStreams, nullptr);
    WithdrawClients(Engine());
    const LONGLONG before = Clock().Now();

    ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);
    Clock().AdvanceMs(10000);

    EXPECT_EQ(Fdo(), nullptr);
    EXPECT_GE(Clock().Now() - before, 5000 * platform::Clock::kMillisecond);
    EXPECT_GE(Log().CountContaining("of a kept stream not back, waiting\n"), 1u);
    EXPECT_EQ(DriverAllocations(), 0u);
}

TEST_F(StreamingTest, UnplugMidStreamRetiresEveryUrbAndTheDriverTearsDownCleanly)
{
    Run(10);
    Usb().UnplugAfter(port, 3);
    Clock().AdvanceMs(2);
    machine.Pnp().RunQueuedWork();

    EXPECT_TRUE(Usb().FunctionPdos(port).empty());
    EXPECT_EQ(DriverAllocations(), 0u);
    EXPECT_EQ(Log().CountContaining("URBs not back"), 0u);
    EXPECT_TRUE(Log().Contains("DRV DriverUnload >>>>>>\n"));
}

}  // namespace
}  // namespace cntrltest
