// Client slots, the playback mix, the capture hand-over and the routing
// between them.
//
// Two kinds of test: the mixer called period by period on a stopped engine
// (exact latencies, limits, shared buffers that lie), and the whole engine
// streaming the simulated device's counting pattern in virtual time to
// WaveRT FIFOs and ASIO rings.
#include "driver_test_support.h"

#include "audio_format.h"
#include "client_buffers.h"
#include "lumo_descriptors.h"

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace cntrltest {
namespace {

constexpr ULONG kAllChannels = 0x3F;

LONG PatternSample(std::uint64_t frame, unsigned channel)
{
    return static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(frame, channel)) << 8);
}

// A period of frames x 6 channels where sample (f, k) = Value(f, k).
template <typename Value>
std::vector<LONG> MakePeriod(ULONG frames, Value value)
{
    std::vector<LONG> period(frames * STREAM_CHANNELS);
    for (ULONG f = 0; f < frames; ++f) {
        for (unsigned k = 0; k < STREAM_CHANNELS; ++k) {
            period[f * STREAM_CHANNELS + k] = value(f, k);
        }
    }
    return period;
}

//
// The mixer on a stopped engine, one period per call.
//

class MixerTest : public StartedDriverTest {
protected:
    void SetUp() override
    {
        StartedDriverTest::SetUp();
        Engine()->StopStreaming();
        UsePeriod(64);
        ASSERT_EQ(Engine()->Router.AllocateLoopbackBuffers(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (Engine() != nullptr) {
            WithdrawClients(Engine());
        }
    }

    void UsePeriod(ULONG frames)
    {
        Engine()->Settings.BufferSize = static_cast<LONG>(frames);
        ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);
        ASSERT_EQ(Engine()->StreamBufferSize, frames);
    }

    ULONG Frames() { return Engine()->StreamBufferSize; }
    ULONG& Mask(ULONG slot, ULONG direction) { return ClientRouterTestAccess::ChannelMasks(Engine())[slot][direction]; }
    VIREO_ROUTE_ENTRY& Route(ULONG entry) { return ClientRouterTestAccess::ActiveRoutes(Engine()).Routes[entry]; }

    void SetRoute(ULONG entry, LONG dev, LONG port, LONG routeMute)
    {
        Route(entry).OutAct = 1;
        Route(entry).Dev = dev;
        Route(entry).Port = port;
        Route(entry).RouteMute = routeMute;
    }

    // Mixes one period and takes it out of the playback FIFO.
    std::vector<LONG> MixOne()
    {
        std::vector<LONG> period(Frames() * STREAM_CHANNELS);
        EXPECT_TRUE(Engine()->Router.MixPlayback(&Engine()->PlaybackFifo, Engine()->StreamBufferSize, Engine()->StatusPage));
        EXPECT_EQ(FifoRead(&Engine()->PlaybackFifo, period.data(), 1), 1);
        return period;
    }

    std::vector<LONG> Column(const std::vector<LONG>& period, unsigned channel)
    {
        std::vector<LONG> column;
        for (size_t i = channel; i < period.size(); i += STREAM_CHANNELS) {
            column.push_back(period[i]);
        }
        return column;
    }

    void Fill(ClientFifo& client, const std::vector<LONG>& interleaved)
    {
        const int32_t frames = static_cast<int32_t>(interleaved.size() / client.fifo.Channels);
        ASSERT_EQ(FifoWrite(&client.fifo, interleaved.data(), frames), frames);
    }

    void Fill(ClientRing& ring, const std::vector<LONG>& samples)
    {
        ASSERT_EQ(AsioRingWrite(ring.Header(), samples.data(), static_cast<int32_t>(samples.size())),
                  static_cast<int32_t>(samples.size()));
    }

    std::vector<LONG> Drain(ClientRing& ring)
    {
        std::vector<LONG> samples(ring.Header()->Capacity);
        samples.resize(static_cast<size_t>(AsioRingRead(ring.Header(), samples.data(), ring.Header()->Capacity)));
        return samples;
    }

    std::vector<LONG> Drain(ClientFifo& client)
    {
        std::vector<LONG> frames(client.storage.size());
        const int32_t count = FifoRead(&client.fifo, frames.data(), client.fifo.Capacity);
        frames.resize(static_cast<size_t>(count) * client.fifo.Channels);
        return frames;
    }
};

std::vector<LONG> Constant(size_t count, LONG value)
{
    return std::vector<LONG>(count, value);
}

struct SumCase {
    LONG a;
    LONG b;
    LONG sum;
};

// A WaveRT source and an ASIO source on output 0: sums at the limits
// saturate, everything else adds exactly.
TEST_F(MixerTest, TwoSourcesOnOneOutputSaturateInsteadOfWrapping)
{
    const SumCase cases[] = {
        {0x7FFFFF00, 0x7FFFFF00, 0x7FFFFFFF},
        {0x7FFFFFFF, 1, 0x7FFFFFFF},
        {0x40000000, 0x3FFFFFFF, 0x7FFFFFFF},
        {0x40000000, 0x40000000, 0x7FFFFFFF},
        {LONG(0x80000000), LONG(0x80000000), LONG(0x80000000)},
        {LONG(0x80000000), -1, LONG(0x80000000)},
        {-0x40000000, -0x40000000, LONG(0x80000000)},
        {-0x40000000, -0x40000001, LONG(0x80000000)},
        {0x7FFFFFFF, LONG(0x80000000), -1},
        {100, -300, -200},
        {0, 0, 0},
    };
    ClientFifo wave(256, 2);
    ClientRing ring(1024);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x1, &wave.fifo);
    RegisterRing(Engine(), CLIENT_DIRECTION_OUTPUT, 0, &ring);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = 0x1;
    Mask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) = 0x1;

    for (const SumCase& c : cases) {
        Fill(wave, Constant(Frames() * 2, c.a));
        Fill(ring, Constant(Frames(), c.b));
        std::vector<LONG> out = Column(MixOne(), 0);
        EXPECT_THAT(out, ::testing::Each(c.sum)) << std::hex << c.a << " + " << c.b;
    }
}

struct PeakCase {
    LONG sample;
    UCHAR peak;
};

TEST_F(MixerTest, PeaksAreTheLargestMagnitudeInSevenBitsWithFullScaleNegativeReading7F)
{
    const PeakCase cases[] = {
        {0, 0},
        {0x7FFFFFFF, 0x7F},
        {LONG(0x80000000), 0x7F},
        {-1, 0},
        {0x01000000, 1},
        {-0x01000000, 0},
        {-0x01000001, 1},
        {0x00FFFFFF, 0},
        {0x40000000, 0x40},
    };
    PCNTRL_STATUS_PAGE page = Engine()->StatusPage;
    ClientFifo wave(256, STREAM_CHANNELS);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, kAllChannels, &wave.fifo);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = kAllChannels;
    page->MeteringEnabled = 1;

    for (const PeakCase& c : cases) {
        // One loud frame among small ones; channel k carries it at frame k.
        auto value = [&](ULONG f, unsigned k) { return f == k ? c.sample : (k % 2 == 0 ? 5 : -5); };
        std::vector<LONG> period = MakePeriod(Frames(), value);
        Engine()->Router.DistributeCapture(period.data(), Engine()->StreamBufferSize, Engine()->StatusPage);
        Fill(wave, period);
        MixOne();
        for (unsigned k = 0; k < STREAM_CHANNELS; ++k) {
            EXPECT_EQ(page->InputPeaks[k], c.peak) << std::hex << c.sample << " channel " << k;
            EXPECT_EQ(page->OutputPeaks[k], c.peak) << std::hex << c.sample << " channel " << k;
        }
    }

    // Metering off: the page keeps what it showed.
    page->MeteringEnabled = 0;
    std::vector<LONG> loud = MakePeriod(Frames(), [](ULONG, unsigned) { return 0x7FFFFFFF; });
    Engine()->Router.DistributeCapture(loud.data(), Engine()->StreamBufferSize, Engine()->StatusPage);
    EXPECT_THAT(page->InputPeaks, ::testing::Each(0x40));
}

// Entry 1 (WaveRT output 1) routed to ASIO input 3 with RouteMute: output 1
// is silent, and ASIO input 3 takes the routed audio instead of hardware
// input 3, bit for bit, in the capture period after the mix.
TEST_F(MixerTest, AMutedRouteFromWaveRtOutput1ReachesAsioInput3InsteadOfTheHardwareInput)
{
    ClientFifo wave(1024, 2);
    ClientRing asioIn(1024);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3, &wave.fifo);
    RegisterRing(Engine(), CLIENT_DIRECTION_INPUT, 3, &asioIn);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = 0x3;
    Mask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT) = 1u << 3;
    SetRoute(1, CLIENT_SLOT_ASIO, 3, 1);
    Route(15).InAct = 1;

    auto played = [](ULONG f, unsigned k) { return static_cast<LONG>(0x10000000 + f * 256 + k); };
    std::vector<LONG> stereo;
    for (ULONG f = 0; f < Frames(); ++f) {
        stereo.push_back(played(f, 0));
        stereo.push_back(played(f, 1));
    }
    std::vector<LONG> hardware = MakePeriod(Frames(), [](ULONG f, unsigned k) { return PatternSample(f, k); });

    Engine()->Router.DistributeCapture(hardware.data(), Engine()->StreamBufferSize, Engine()->StatusPage);  // nothing routed yet: silence, not input 3
    EXPECT_THAT(Drain(asioIn), ::testing::Each(0));

    Fill(wave, stereo);
    std::vector<LONG> out = MixOne();
    EXPECT_THAT(Column(out, 1), ::testing::Each(0));
    EXPECT_EQ(Column(out, 0)[7], played(7, 0));

    Engine()->Router.DistributeCapture(hardware.data(), Engine()->StreamBufferSize, Engine()->StatusPage);
    std::vector<LONG> expected;
    for (ULONG f = 0; f < Frames(); ++f) {
        expected.push_back(played(f, 1));
    }
    EXPECT_EQ(Drain(asioIn), expected);
}

// Entry 19 (hardware input 1) to WaveRT capture channel 2: channel 2 takes
// input 1 of the period before, instead of input 2, while entry 2's InAct is
// set.
TEST_F(MixerTest, APhysicalRouteSendsHardwareInput1ToWaveRtCaptureChannel2)
{
    ClientFifo wave(1024, STREAM_CHANNELS);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, kAllChannels, &wave.fifo);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT) = kAllChannels;
    SetRoute(19, CLIENT_SLOT_WAVERT, 2, 0);
    Route(2).InAct = 1;

    std::vector<std::vector<LONG>> periods;
    for (ULONG p = 0; p < 3; ++p) {
        periods.push_back(MakePeriod(Frames(), [&](ULONG f, unsigned k) { return PatternSample(p * Frames() + f, k); }));
        Engine()->Router.DistributeCapture(periods.back().data(), Engine()->StreamBufferSize, Engine()->StatusPage);
        Engine()->Router.MixPlayback(&Engine()->PlaybackFifo, Engine()->StreamBufferSize, Engine()->StatusPage);
    }

    std::vector<LONG> got = Drain(wave);
    ASSERT_EQ(got.size(), 3 * Frames() * STREAM_CHANNELS);
    for (ULONG p = 0; p < 3; ++p) {
        for (ULONG f = 0; f < Frames(); ++f) {
            const LONG* frame = &got[(p * Frames() + f) * STREAM_CHANNELS];
            const LONG routed = p == 0 ? 0 : periods[p - 1][f * STREAM_CHANNELS + 1];
            ASSERT_EQ(frame[2], routed) << "period " << p << " frame " << f;
            for (unsigned k : {0u, 1u, 3u, 4u, 5u}) {
                ASSERT_EQ(frame[k], periods[p][f * STREAM_CHANNELS + k]);
            }
        }
    }
}

// A route ending at the spare slot fills its loopback buffers; nothing reads
// them, and the output keeps the unmuted source.
TEST_F(MixerTest, ARouteToTheSpareSlotFillsItsLoopbackBuffersAndNothingReadsThem)
{
    ClientFifo wave(1024, 2);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3, &wave.fifo);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = 0x3;
    SetRoute(0, CLIENT_SLOT_SPARE, 4, 0);

    Fill(wave, Constant(Frames() * 2, 0x1234500));
    std::vector<LONG> out = MixOne();
    std::vector<LONG> hardware = MakePeriod(Frames(), [](ULONG, unsigned) { return 77; });
    Engine()->Router.DistributeCapture(hardware.data(), Engine()->StreamBufferSize, Engine()->StatusPage);

    EXPECT_THAT(Column(out, 0), ::testing::Each(0x1234500));
    EXPECT_EQ(ClientRouterTestAccess::LoopbackWrite(Engine())[CLIENT_SLOT_SPARE][4], 1u);
    EXPECT_EQ(ClientRouterTestAccess::LoopbackRead(Engine())[CLIENT_SLOT_SPARE][4], 0u);
    const LONG* buffer = ClientRouterTestAccess::LoopbackBuffers(Engine()) + (CLIENT_SLOT_SPARE * CNTRL_CHANNELS + 4) * LOOPBACK_BUFFERS *
                                                         LOOPBACK_BUFFER_SAMPLES;
    EXPECT_THAT(std::vector<LONG>(buffer, buffer + Frames()), ::testing::Each(0x1234500));
}

struct VirtualCase {
    const char* name;
    ULONG asioOutputs;   // ASIO also plays these outputs
    LONG expected0;      // on output 0
};

// MixVirtual12 puts the pair 2-3 on outputs 0-1: copied when no slot plays
// outputs 0-1, added to what plays them otherwise.
TEST_F(MixerTest, MixVirtual12CopiesOrAddsThePair23OntoOutputs01)
{
    const VirtualCase cases[] = {
        {"nobody plays outputs 0-1", 0x0, 3000},
        {"ASIO plays outputs 0-1", 0x3, 3000 + 100},
    };
    for (const VirtualCase& c : cases) {
        ClientFifo wave(1024, 2);
        ClientRing ring0(1024);
        ClientRing ring1(1024);
        RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0xC, &wave.fifo);
        RegisterRing(Engine(), CLIENT_DIRECTION_OUTPUT, 0, &ring0);
        RegisterRing(Engine(), CLIENT_DIRECTION_OUTPUT, 1, &ring1);
        Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = 0xC;
        Mask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) = c.asioOutputs;
        ClientRouterTestAccess::ActiveRoutes(Engine()).MixVirtual12 = 1;

        std::vector<LONG> stereo;
        for (ULONG f = 0; f < Frames(); ++f) {
            stereo.push_back(3000);  // channel 2
            stereo.push_back(4000);  // channel 3
        }
        Fill(wave, stereo);
        Fill(ring0, Constant(Frames(), 100));
        Fill(ring1, Constant(Frames(), 200));
        std::vector<LONG> out = MixOne();

        EXPECT_THAT(Column(out, 0), ::testing::Each(c.expected0)) << c.name;
        EXPECT_THAT(Column(out, 1), ::testing::Each(c.expected0 == 3000 ? 4000 : 4200)) << c.name;
        EXPECT_THAT(Column(out, 2), ::testing::Each(3000)) << c.name;  // the pair still plays on its own outputs
        EXPECT_THAT(Column(out, 3), ::testing::Each(4000)) << c.name;
        EXPECT_EQ(FifoReadAvailable(&wave.fifo), 0) << c.name;  // one period consumed, not two
        WithdrawClients(Engine());
    }
}

// The WaveRT capture FIFO's writable region wraps after a partial write and
// with any period that does not divide the FIFO: both parts are written, so
// the stream never stalls and every frame arrives in order.
TEST_F(MixerTest, CaptureIntoAWaveRtFifoWhoseRegionWrapsLosesNothingAndStaysInside)
{
    for (ULONG frames : {64u, 100u}) {
        UsePeriod(frames);
        ClientFifo wave(1024, 2);
        RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3, &wave.fifo);
        Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT) = 0x3;
        // A reader that lags: the FIFO is nearly full, so the first write is partial.
        std::vector<LONG> filler(2 * (1024 - 30), -7);
        Fill(wave, filler);

        std::vector<LONG> got;
        std::vector<LONG> expected;
        std::vector<LONG> chunk(2 * 1024);
        for (ULONG p = 0; p < 40; ++p) {
            std::vector<LONG> period =
                MakePeriod(frames, [&](ULONG f, unsigned k) { return PatternSample(p * frames + f, k); });
            const int32_t room = FifoWriteAvailable(&wave.fifo);
            Engine()->Router.DistributeCapture(period.data(), Engine()->StreamBufferSize, Engine()->StatusPage);
            for (int32_t f = 0; f < std::min<int32_t>(room, frames); ++f) {
                expected.push_back(period[f * STREAM_CHANNELS]);
                expected.push_back(period[f * STREAM_CHANNELS + 1]);
            }
            // The reader takes 221 frames at a time, as a position poll would.
            const int32_t n = FifoRead(&wave.fifo, chunk.data(), 221);
            got.insert(got.end(), chunk.begin(), chunk.begin() + 2 * n);
        }
        got.insert(got.end(), chunk.begin(), chunk.begin() + 2 * FifoRead(&wave.fifo, chunk.data(), 1024));
        got.erase(got.begin(), got.begin() + static_cast<long>(filler.size()));
        EXPECT_GT(expected.size(), 30u * frames) << frames;
        EXPECT_EQ(got, expected) << "period " << frames;
        WithdrawClients(Engine());
    }
}

// A period that does not divide the WaveRT playback FIFO: the read region
// wraps, and both parts are played, never past the storage.
TEST_F(MixerTest, PlaybackFromAWaveRtFifoWhoseRegionWrapsIsBitExact)
{
    UsePeriod(100);
    ClientFifo wave(1024, 2);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3, &wave.fifo);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = 0x3;

    std::uint64_t written = 0;
    for (ULONG p = 0; p < 25; ++p) {
        std::vector<LONG> stereo;
        for (ULONG f = 0; f < 100; ++f, ++written) {
            stereo.push_back(PatternSample(written, 0));
            stereo.push_back(PatternSample(written, 1));
        }
        Fill(wave, stereo);
        std::vector<LONG> out = MixOne();
        for (ULONG f = 0; f < 100; ++f) {
            ASSERT_EQ(out[f * STREAM_CHANNELS], PatternSample(p * 100 + f, 0)) << "period " << p;
            ASSERT_EQ(out[f * STREAM_CHANNELS + 1], PatternSample(p * 100 + f, 1)) << "period " << p;
        }
    }
}

// With no free element in the playback FIFO the mix reads nobody: no FIFO,
// ring or loopback buffer moves, so no client loses a period.
TEST_F(MixerTest, WithNoFreePlaybackElementNoClientIsReadOrRouted)
{
    ClientFifo wave(1024, 2);
    ClientRing ring(1024);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3, &wave.fifo);
    RegisterRing(Engine(), CLIENT_DIRECTION_OUTPUT, 4, &ring);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = 0x3;
    Mask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) = 1u << 4;
    SetRoute(0, CLIENT_SLOT_ASIO, 0, 0);
    SetRoute(18, CLIENT_SLOT_WAVERT, 1, 0);
    Fill(wave, Constant(2 * Frames(), 5));
    Fill(ring, Constant(Frames(), 6));
    FifoAdvanceWrite(&Engine()->PlaybackFifo, Engine()->PlaybackFifo.Capacity);

    EXPECT_FALSE(Engine()->Router.MixPlayback(&Engine()->PlaybackFifo, Engine()->StreamBufferSize, Engine()->StatusPage));
    EXPECT_EQ(FifoReadAvailable(&wave.fifo), static_cast<int32_t>(Frames()));
    EXPECT_EQ(AsioRingFill(ring.Header()), static_cast<int32_t>(Frames()));
    EXPECT_EQ(ClientRouterTestAccess::LoopbackWrite(Engine())[CLIENT_SLOT_ASIO][0], 0u);
    EXPECT_EQ(ClientRouterTestAccess::LoopbackWrite(Engine())[CLIENT_SLOT_WAVERT][1], 0u);
}

// Ring indices come from a user process: whatever they say, the engine
// writes and reads only inside the ring and never more than it holds.
TEST_F(MixerTest, RingIndicesThatLieAreClampedToTheRing)
{
    struct IndexCase {
        uint32_t write;
        uint32_t read;
        int32_t inputWritten;   // samples the input ring takes
    };
    const IndexCase cases[] = {
        {0, 0, 64},
        {0xFFFFFFFF, 0, 0},          // masked fill 2n-1: more than the ring holds, clamped to full
        {1024 + 1000, 0, 0},         // fill 2024 > 1024: full
        {1000, 1000 + 1024, 0},      // fill exactly n
        {0x12345678, 0x12345678, 64},
        {1020, 1020, 64},            // the write wraps at the end of the ring
    };
    for (const IndexCase& c : cases) {
        ClientRing in(1024);
        ClientRing out(1024);
        RegisterRing(Engine(), CLIENT_DIRECTION_INPUT, 0, &in);
        RegisterRing(Engine(), CLIENT_DIRECTION_OUTPUT, 0, &out);
        Mask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT) = 0x1;
        Mask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) = 0x1;
        in.Header()->WriteIndex = c.write;
        in.Header()->ReadIndex = c.read;
        out.Header()->WriteIndex = c.write;
        out.Header()->ReadIndex = c.read;

        std::vector<LONG> period = MakePeriod(Frames(), [](ULONG f, unsigned) { return static_cast<LONG>(f + 1); });
        Engine()->Router.DistributeCapture(period.data(), Engine()->StreamBufferSize, Engine()->StatusPage);
        const uint32_t mask = in.Header()->IndexMask;
        EXPECT_EQ(in.Header()->WriteIndex, (c.write + c.inputWritten) & mask) << std::hex << c.write << " " << c.read;
        MixOne();
        WithdrawClients(Engine());
    }
}

// Route entries are read while an apply may be replacing them: a device or
// port outside the table routes nowhere and touches no memory.
TEST_F(MixerTest, RouteEntriesPointingOutsideTheTableRouteNowhere)
{
    const std::array<std::pair<LONG, LONG>, 5> bad = {{{4, 0}, {-1, 0}, {0, 6}, {0, -1}, {LONG(0x80000000), 3}}};
    ClientFifo wave(1024, STREAM_CHANNELS);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, kAllChannels, &wave.fifo);
    Mask(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT) = kAllChannels;
    for (auto [dev, port] : bad) {
        for (ULONG entry : {0u, 18u}) {
            SetRoute(entry, dev, port, 0);
        }
        Fill(wave, Constant(Frames() * STREAM_CHANNELS, 9));
        std::vector<LONG> period = MakePeriod(Frames(), [](ULONG, unsigned) { return 3; });
        Engine()->Router.DistributeCapture(period.data(), Engine()->StreamBufferSize, Engine()->StatusPage);
        EXPECT_THAT(Column(MixOne(), 0), ::testing::Each(9));
    }
    for (ULONG d = 0; d < CNTRL_ROUTE_DEVICES; ++d) {
        EXPECT_THAT(ClientRouterTestAccess::LoopbackWrite(Engine())[d], ::testing::Each(0u));
    }
}

// A route that ends leaves the client's buffers to their readers: the ASIO
// worker and the WaveRT stream own their read indices and get what the route
// delivered, in order. A ring emptied from the driver's side (both indices
// to 0 under a reader that is copying out of it) would lose the reader's
// place and leave that channel behind its siblings for the rest of the run.
// The loopback indices and the playback FIFO are the engine's own and go.
TEST_F(MixerTest, AnApplyThatEndsARouteLeavesTheAsioRingAndTheFifoToTheirReaders)
{
    ClientFifo wave(1024, 2);
    ClientRing ring(1024);
    ClientRing sibling(1024);
    RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3, &wave.fifo);
    RegisterRing(Engine(), CLIENT_DIRECTION_INPUT, 5, &ring);
    RegisterRing(Engine(), CLIENT_DIRECTION_INPUT, 4, &sibling);
    Fill(wave, Constant(2 * 100, 1));
    Fill(ring, Constant(100, 1));
    Fill(sibling, Constant(100, 2));
    // The ASIO worker has taken 40 samples of each ring.
    AsioRingAdvanceRead(ring.Header(), 40);
    AsioRingAdvanceRead(sibling.Header(), 40);
    ClientRouterTestAccess::LoopbackWrite(Engine())[CLIENT_SLOT_ASIO][5] = 4;
    ClientRouterTestAccess::LoopbackRead(Engine())[CLIENT_SLOT_WAVERT][1] = 3;
    FifoAdvanceWrite(&Engine()->PlaybackFifo, 2);
    const std::vector<LONG> ringBefore = ring.memory;

    CNTRL_SETTINGS_BLOCK current = Engine()->Settings;
    current.Routes[CLIENT_SLOT_ASIO * CNTRL_CHANNELS + 5].InAct = 1;
    current.Routes[CLIENT_SLOT_WAVERT * CNTRL_CHANNELS + 1].InAct = 1;
    CNTRL_SETTINGS_BLOCK next = current;
    next.Routes[CLIENT_SLOT_ASIO * CNTRL_CHANNELS + 5].InAct = 0;
    next.Routes[CLIENT_SLOT_WAVERT * CNTRL_CHANNELS + 1].InAct = 0;
    next.MixVirtual34 = 1;
    Engine()->ApplyRouteChanges(&next, &current);

    EXPECT_EQ(ring.memory, ringBefore);
    EXPECT_EQ(ring.Header()->WriteIndex, 100u);
    EXPECT_EQ(ring.Header()->ReadIndex, 40u);
    EXPECT_EQ(AsioRingFill(ring.Header()), AsioRingFill(sibling.Header()));
    EXPECT_EQ(FifoReadAvailable(&wave.fifo), 100);
    EXPECT_EQ(wave.fifo.ReadIndex, 0);
    EXPECT_THAT(std::vector<LONG>(wave.storage.begin(), wave.storage.begin() + 2 * 100), ::testing::Each(1));
    EXPECT_EQ(ClientRouterTestAccess::LoopbackWrite(Engine())[CLIENT_SLOT_ASIO][5], 0u);
    EXPECT_EQ(ClientRouterTestAccess::LoopbackRead(Engine())[CLIENT_SLOT_WAVERT][1], 0u);
    EXPECT_EQ(FifoReadAvailable(&Engine()->PlaybackFifo), 0);
}

// Since an apply writes nothing of an ASIO ring, it does not wait for the
// ASIO table either: a release of the ASIO memory under way (which holds the
// table) never holds up a settings apply.
TEST_F(MixerTest, AnApplyThatEndsARouteNeitherWaitsForTheAsioTableNorWritesTheRing)
{
    ClientRing ring(1024);
    RegisterRing(Engine(), CLIENT_DIRECTION_INPUT, 2, &ring);
    Fill(ring, Constant(100, 1));
    CNTRL_SETTINGS_BLOCK current = Engine()->Settings;
    current.Routes[CLIENT_SLOT_ASIO * CNTRL_CHANNELS + 2].InAct = 1;
    CNTRL_SETTINGS_BLOCK next = current;
    next.Routes[CLIENT_SLOT_ASIO * CNTRL_CHANNELS + 2].InAct = 0;
    const std::vector<LONG> before = ring.memory;
    std::atomic<bool> done{false};

    AcquireAsioTable();
    std::thread apply([&] {
        Engine()->ApplyRouteChanges(&next, &current);
        done = true;
    });
    for (int i = 0; i < 5000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool finishedWhileHeld = done;
    ReleaseAsioTable();
    apply.join();

    EXPECT_TRUE(finishedWhileHeld);
    EXPECT_EQ(ring.memory, before);
}

//
// The engine streaming the device's counting pattern, in virtual time.
//

class ClientStreamTest : public StartedDriverTest {
protected:
    void TearDown() override
    {
        if (Engine() != nullptr) {
            WithdrawClients(Engine());
        }
    }

    // The ASIO driver's part: rings for the channels of both masks, then the start.
    void StartAsio(ULONG outputs, ULONG inputs)
    {
        for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
            if ((inputs & (1u << k)) != 0) {
                asioIn[k] = std::make_unique<ClientRing>();
                RegisterRing(Engine(), CLIENT_DIRECTION_INPUT, k, asioIn[k].get());
            }
            if ((outputs & (1u << k)) != 0) {
                asioOut[k] = std::make_unique<ClientRing>();
                RegisterRing(Engine(), CLIENT_DIRECTION_OUTPUT, k, asioOut[k].get());
            }
        }
        Engine()->AsioStart(outputs, inputs, TRUE);
    }

    // Three stereo WaveRT streams, one per channel pair, each way.
    void StartWaveRt(ULONG pairs)
    {
        for (ULONG p = 0; p < 3; ++p) {
            if ((pairs & (1u << p)) == 0) {
                continue;
            }
            waveIn[p] = std::make_unique<ClientFifo>(4096, 2);
            waveOut[p] = std::make_unique<ClientFifo>(4096, 2);
            RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3u << (2 * p), &waveIn[p]->fifo);
            RegisterFifo(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3u << (2 * p), &waveOut[p]->fifo);
            SetChannels(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3u << (2 * p), TRUE);
            SetChannels(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3u << (2 * p), TRUE);
        }
    }

    // One millisecond at a time: every client input drained into its record.
    void Run(unsigned milliseconds, const std::function<void()>& everyMs = {})
    {
        for (unsigned ms = 0; ms < milliseconds; ++ms) {
            if (everyMs) {
                everyMs();
            }
            Clock().AdvanceMs(1);
            for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                if (asioIn[k]) {
                    std::vector<LONG> samples(ASIO_RING_CAPACITY);
                    int32_t n = AsioRingRead(asioIn[k]->Header(), samples.data(), ASIO_RING_CAPACITY);
                    asioRecord[k].insert(asioRecord[k].end(), samples.begin(), samples.begin() + n);
                }
            }
            for (ULONG p = 0; p < 3; ++p) {
                if (waveIn[p]) {
                    std::vector<LONG> frames(2 * 4096);
                    int32_t n = FifoRead(&waveIn[p]->fifo, frames.data(), 4096);
                    for (int32_t f = 0; f < n; ++f) {
                        waveRecord[2 * p].push_back(frames[2 * f]);
                        waveRecord[2 * p + 1].push_back(frames[2 * f + 1]);
                    }
                }
            }
        }
    }

    // A record of channel k holds consecutive frames of the device's pattern.
    static void ExpectPattern(const std::vector<LONG>& record, unsigned channel, const char* who)
    {
        ASSERT_GT(record.size(), 2000u) << who << " " << channel;
        const std::uint32_t first = sim::DecodeCounting(record[0] >> 8).frame;
        for (size_t f = 0; f < record.size(); ++f) {
            ASSERT_EQ(record[f], PatternSample(first + f, channel)) << who << " channel " << channel << " frame " << f;
        }
    }

    std::array<std::unique_ptr<ClientRing>, CNTRL_CHANNELS> asioIn;
    std::array<std::unique_ptr<ClientRing>, CNTRL_CHANNELS> asioOut;
    std::array<std::unique_ptr<ClientFifo>, 3> waveIn;
    std::array<std::unique_ptr<ClientFifo>, 3> waveOut;
    std::array<std::vector<LONG>, CNTRL_CHANNELS> asioRecord;
    std::array<std::vector<LONG>, CNTRL_CHANNELS> waveRecord;
};

TEST_F(ClientStreamTest, EveryActiveClientReceivesEveryCapturePeriodBitExact)
{
    StartWaveRt(0x7);
    StartAsio(0, kAllChannels);
    Run(200);

    EXPECT_EQ(Engine()->Counters.CaptureFramesDropped, 0u);
    for (unsigned k = 0; k < CNTRL_CHANNELS; ++k) {
        ExpectPattern(asioRecord[k], k, "ASIO");
        ExpectPattern(waveRecord[k], k, "WaveRT");
    }
}

TEST_F(ClientStreamTest, AsioStartSetsTheMasksExactlyAndSignalsBothEvents)
{
    PKEVENT first = UserEventInSlot(EVENT_SLOT_ASIO_1);
    PKEVENT second = UserEventInSlot(EVENT_SLOT_ASIO_2);
    StartAsio(0x21, 0x12);

    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_OUTPUT], 0x21u);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_INPUT], 0x12u);
    EXPECT_NE(KeReadStateEvent(first), 0);
    EXPECT_NE(KeReadStateEvent(second), 0);
    EXPECT_TRUE(Engine()->Streaming);

    // Channel enable names outputs in bits 0..5 and inputs in bits 16..21.
    Engine()->AsioEnableChannels(0x1 | (0x2u << 16), FALSE);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_OUTPUT], 0x20u);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_INPUT], 0x10u);

    Engine()->AsioStart(0x20, 0x10, FALSE);
    EXPECT_FALSE(Engine()->Router.AnyChannelActive());
}

// WaveRT pair 0-1 routed (muted) to ASIO inputs 0-1: the ASIO inputs carry
// what WaveRT played, frame for frame, and the hardware outputs do not.
TEST_F(ClientStreamTest, AWaveRtPairRoutedToAsioInputsArrivesBitExact)
{
    CNTRL_SETTINGS_BLOCK settings = Engine()->Settings;
    for (ULONG k = 0; k < 2; ++k) {
        settings.Routes[k] = VIREO_ROUTE_ENTRY{1, 0, CLIENT_SLOT_ASIO, 0, static_cast<int32_t>(k), 1, 0};
        settings.Routes[CLIENT_SLOT_ASIO * CNTRL_CHANNELS + k].InAct = 1;
    }
    Engine()->ApplySettings(&settings);
    StartAsio(0, 0x3);
    StartWaveRt(0x1);

    std::uint64_t played = 0;
    auto feed = [&] {
        PFRAME_FIFO fifo = &waveOut[0]->fifo;
        std::vector<LONG> stereo;
        while (FifoWriteAvailable(fifo) >= 256) {
            stereo.clear();
            for (int f = 0; f < 256; ++f, ++played) {
                stereo.push_back(PatternSample(played + 500, 0));
                stereo.push_back(PatternSample(played + 500, 1));
            }
            FifoWrite(fifo, stereo.data(), 256);
        }
    };
    Run(200, feed);

    for (unsigned k = 0; k < 2; ++k) {
        std::vector<LONG>& record = asioRecord[k];
        auto start = std::find_if(record.begin(), record.end(), [](LONG s) { return s != 0; });
        ASSERT_LT(start - record.begin() + 4000, record.end() - record.begin()) << k;
        for (size_t f = 0; start + static_cast<long>(f) != record.end(); ++f) {
            ASSERT_EQ(start[static_cast<long>(f)], PatternSample(500 + f, k)) << "ASIO input " << k << " frame " << f;
        }
        EXPECT_THAT(device.PlaybackLastFrames(k), ::testing::Each(0));
    }
}

// Channels of other clients going on and off while ASIO records never cost
// ASIO a frame.
TEST_F(ClientStreamTest, StartingAndStoppingOtherChannelsNeverGlitchesAnotherClient)
{
    StartAsio(0, kAllChannels);
    StartWaveRt(0x7);
    ULONG ms = 0;
    Run(300, [&] {
        const ULONG channel = ms % CNTRL_CHANNELS;
        const BOOLEAN on = (ms / CNTRL_CHANNELS) % 2;
        if (ms % 7 == 0) {
            Engine()->SetClientChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, channel, on);
            Engine()->SetClientChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, channel, on);
        }
        ++ms;
    });
    EXPECT_EQ(Engine()->Counters.CaptureFramesDropped, 0u);
    for (unsigned k = 0; k < CNTRL_CHANNELS; ++k) {
        ExpectPattern(asioRecord[k], k, "ASIO");
    }
}

// A stream that lost its URBs is restarted by the next channel that goes
// on, even while other channels run.
// (An engine without its restart work item, which it could not allocate:
// one with it restarts the stream itself before any channel start.)
TEST_F(ClientStreamTest, AStalledStreamFoundAtChannelEnableIsRestartedWhateverElseRuns)
{
    IoFreeWorkItem(Engine()->RestartWorkItem);
    Engine()->RestartWorkItem = nullptr;
    StartWaveRt(0x1);
    Run(50);  // the first URBs start 32 frames after the start
    ASSERT_GT(Engine()->Counters.CaptureFrames, 0u);
    // Every packet of the ten URBs in flight goes unanswered.
    device.InjectPacketErrors(sim::kCaptureEndpoint, STREAM_URBS * STREAM_PACKETS_PER_URB,
                              sim::PacketFault::NoResponse);
    Run(40);
    ASSERT_LT(Engine()->CaptureStream->InFlight, 2);
    ASSERT_TRUE(Engine()->Router.AnyChannelActive());

    Engine()->SetClientChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 4, TRUE);
    EXPECT_TRUE(Engine()->Streaming);
    EXPECT_GE(Engine()->CaptureStream->InFlight, 2);
    const ULONGLONG before = Engine()->Counters.CaptureFrames;
    Run(60);
    EXPECT_GT(Engine()->Counters.CaptureFrames, before);
    EXPECT_EQ(ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_WAVERT][CLIENT_DIRECTION_INPUT], 0x13u);
}

// The last channel off clears the routing: loopback buffers and indices,
// and the peak meters.
TEST_F(ClientStreamTest, TheLastChannelOffClearsTheLoopbackBuffersAndThePeaks)
{
    ClientRouterTestAccess::ActiveRoutes(Engine()).Routes[18] = VIREO_ROUTE_ENTRY{1, 0, CLIENT_SLOT_SPARE, 0, 2, 0, 0};
    Engine()->StatusPage->MeteringEnabled = 1;
    StartWaveRt(0x1);
    Run(20);
    ASSERT_EQ(ClientRouterTestAccess::LoopbackWrite(Engine())[CLIENT_SLOT_SPARE][2], Engine()->Counters.CapturePeriods % LOOPBACK_BUFFERS);
    std::fill(std::begin(Engine()->StatusPage->InputPeaks), std::end(Engine()->StatusPage->InputPeaks), 0x55);

    SetChannels(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3, FALSE);
    SetChannels(Engine(), CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3, FALSE);
    EXPECT_FALSE(Engine()->Router.AnyChannelActive());
    EXPECT_THAT(Engine()->StatusPage->InputPeaks, ::testing::Each(0));
    EXPECT_EQ(ClientRouterTestAccess::LoopbackWrite(Engine())[CLIENT_SLOT_SPARE][2], 0u);
    const LONG* buffers = ClientRouterTestAccess::LoopbackBuffers(Engine());
    EXPECT_TRUE(std::all_of(buffers, buffers + LOOPBACK_BYTES / sizeof(LONG), [](LONG s) { return s == 0; }));
}

}  // namespace
}  // namespace cntrltest
