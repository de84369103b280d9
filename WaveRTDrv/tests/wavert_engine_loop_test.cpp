// The audio-engine stand-in's own streaming loop on PeltoDuoWdmRt: all six
// endpoints in position and in event mode, and a rate change made by the
// control panel's driver-access library, which the engine follows by
// reopening its streams at the new rate.
#include "wavert_fixture.h"

#include "device_access.h"
#include "engine_streams.h"
#include "process.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace wavertest;
using platform::audio::StreamLoop;
using platform::audio::StreamMode;

struct OpenStream {
    std::unique_ptr<PatternClient> client;
    size_t id = 0;
};

class EngineLoopTest : public WaveRtDriverTest, public ::testing::WithParamInterface<StreamMode> {
protected:
    // Every endpoint the engine finds, streamed by its loop in `mode`.
    void OpenAll(StreamMode mode)
    {
        const std::vector<platform::audio::Endpoint> endpoints = engine->FindEndpoints();
        ASSERT_EQ(endpoints.size(), 6u);
        for (const auto& endpoint : endpoints) {
            const bool capture = endpoint.kind == EndpointKind::Capture;
            const std::u16string& name = endpoint.wave.name;
            const ULONG e = static_cast<ULONG>(name.back() - u'1');
            OpenStream stream{std::make_unique<PatternClient>(e, capture)};
            ASSERT_EQ(loop.Open(endpoint, mode, stream.client.get(), &stream.id), STATUS_SUCCESS) << Narrow(name);
            streams.push_back(std::move(stream));
        }
    }
    void ExpectAllBitExact(bool fromStart)
    {
        for (unsigned channel = 0; channel < 6; ++channel) {
            ExpectRenderPattern(channel, fromStart);
        }
        for (const auto& s : streams) {
            if (s.client->capture) {
                ExpectCountingCapture(s.client->captured, s.client->endpoint);
            }
        }
    }
    void ExpectNothingLeft()
    {
        for (const auto& fifos : ClientRouterTestAccess::ClientFifos(UsbExtension()->DeviceState->Engine)[CLIENT_SLOT_WAVERT]) {
            for (PFRAME_FIFO fifo : fifos) {
                EXPECT_EQ(fifo, nullptr);
            }
        }
        for (const CHILD_PERIOD_ENTRY& entry : UsbExtension()->DeviceState->PeriodEntries) {
            EXPECT_EQ(entry.Callback, nullptr);
        }
        EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
    }

    StreamLoop loop{*engine};
    std::vector<OpenStream> streams;
};

// Event mode: render wrote packet 0 before RUN and, per event, the packet
// after the count (the count is the events seen), so it wrote events + 2
// packets; capture read one packet per event. Nothing late, skipped or
// stamped in the future.
void ExpectOneEventPerPacket(const platform::audio::StreamStatus& status, bool capture, ULONG packetFrames)
{
    const ULONGLONG packets = status.frames / packetFrames;
    EXPECT_EQ(status.frames % packetFrames, 0u);
    EXPECT_EQ(status.events, capture ? packets : packets - 2);
    EXPECT_EQ(status.latePackets, 0u);
    EXPECT_EQ(status.discontinuities, 0u);
    EXPECT_EQ(status.timestampErrors, 0u);
    EXPECT_EQ(status.positionErrors, 0u);
}

TEST_P(EngineLoopTest, TheEnginesLoopStreamsAllSixEndpointsBitExact)
{
    OpenAll(GetParam());
    // Long enough for the capture FIFO to overflow if the streams fell
    // behind the device (0x8000 frames: 0.7 s at 48 kHz).
    loop.RunFor(1500);
    ExpectAllBitExact(true);
    for (const auto& s : streams) {
        SCOPED_TRACE(s.id);
        const platform::audio::StreamStatus status = loop.Status(s.id);
        EXPECT_EQ(status.status, STATUS_SUCCESS);
        EXPECT_EQ(status.opens, 1u);
        EXPECT_EQ(s.client->rates, std::vector<ULONG>{48000});
        // A look about every 10 ms: a poll, or an event per 10 ms packet.
        if (GetParam() == StreamMode::Position) {
            EXPECT_NEAR(s.client->observations, 150u, 6u);
            EXPECT_EQ(status.events, 0u);
        } else {
            ExpectOneEventPerPacket(status, s.client->capture, 480);
        }
        // The device's rate; render a buffer ahead in position mode, two
        // packets in event mode.
        const double ahead = s.client->capture ? 0.0 : GetParam() == StreamMode::Event ? 960.0 : 4800.0;
        EXPECT_NEAR(static_cast<double>(status.frames), 72000.0 + ahead, 2500.0);
    }
    loop.CloseAll();
    ExpectNothingLeft();
}

// The control panel changes the rate through the driver-access library,
// which sends the format-change notices around the change. The engine
// looks at the formats again some time later, finds its streams' rate gone
// and reopens them at the new one; audio stays bit-exact.
TEST_P(EngineLoopTest, ARateChangeFromThePanelIsFollowedByTheEnginesReopenAtTheNewRate)
{
    OpenAll(GetParam());
    loop.RunFor(200);
    platform::ProcessReference panel(machine.GetKernel().Processes().Create("Lumoi2Panel.exe"));
    {
        platform::ProcessScope inPanel(panel.Get());
        ASSERT_EQ(getDeviceHandleSet(true)->open(), 1);
        getDeviceHandleSet(false)->selectFromEnd(0);
        ASSERT_TRUE(setDeviceSampleRate(96000));
        EXPECT_EQ(getDeviceSampleRate(), 96000.0);
    }
    // Not inside the notice: the streams go on at the old format a while.
    loop.RunFor(10);
    for (const auto& s : streams) {
        EXPECT_EQ(loop.Status(s.id).opens, 1u);
        EXPECT_GE(loop.Status(s.id).formatChanges, 1u);
    }
    loop.RunFor(400);
    for (const auto& s : streams) {
        SCOPED_TRACE(s.id);
        const platform::audio::StreamStatus status = loop.Status(s.id);
        EXPECT_EQ(status.status, STATUS_SUCCESS);
        EXPECT_EQ(status.opens, 2u);
        EXPECT_EQ(status.rate, 96000u);
        EXPECT_EQ(s.client->rates, (std::vector<ULONG>{48000, 96000}));
    }
    ExpectAllBitExact(false);

    // Back to 48 kHz: the same once more.
    {
        platform::ProcessScope inPanel(panel.Get());
        ASSERT_TRUE(setDeviceSampleRate(48000));
    }
    loop.RunFor(400);
    for (const auto& s : streams) {
        EXPECT_EQ(loop.Status(s.id).rate, 48000u);
        EXPECT_EQ(loop.Status(s.id).opens, 3u);
    }
    ExpectAllBitExact(false);
    {
        platform::ProcessScope inPanel(panel.Get());
        releaseDeviceHandleSet();
    }
    machine.GetKernel().Processes().End(panel.Get(), STATUS_SUCCESS);
    loop.CloseAll();
    ExpectNothingLeft();
}

// Seconds of device time the strict streaming run covers: a few in CI, 60
// for the full run (LUMO_WAVERT_SECONDS=60, see docs/components.md).
ULONG StrictSeconds()
{
    const char* text = std::getenv("LUMO_WAVERT_SECONDS");
    return text != nullptr && std::atoi(text) > 0 ? static_cast<ULONG>(std::atoi(text)) : 3;
}

// Renders the counting pattern of the endpoint's outputs and checks every
// captured frame against the device's counting pattern as it comes, so that
// a long run keeps nothing.
class CheckingClient final : public platform::audio::StreamClient {
public:
    CheckingClient(ULONG endpointIndex, bool captureStream) : endpoint(endpointIndex), capture(captureStream) {}

    void Render(ULONGLONG first, UCHAR* data, ULONG frames) override
    {
        for (ULONG f = 0; f < frames; ++f) {
            const LONG samples[2] = {RenderSample(first + f, 2 * endpoint), RenderSample(first + f, 2 * endpoint + 1)};
            std::memcpy(data + f * sizeof(samples), samples, sizeof(samples));
        }
    }
    void Capture(ULONGLONG first, const UCHAR* data, ULONG frames) override
    {
        for (ULONG f = 0; f < frames; ++f) {
            LONG samples[2];
            std::memcpy(samples, data + f * sizeof(samples), sizeof(samples));
            if (checked == 0) {
                deviceFirst = sim::DecodeCounting(samples[0] >> 8).frame + kCountingModulus - first % kCountingModulus;
            }
            for (unsigned c = 0; c < 2; ++c) {
                const LONG expected =
                    static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(deviceFirst + first + f, 2 * endpoint + c)) << 8);
                if (samples[c] != expected && mismatches++ == 0) {
                    firstMismatch = first + f;
                }
            }
            ++checked;
        }
    }

    static constexpr ULONGLONG kCountingModulus = sim::kCountingFrameModulus;
    ULONG endpoint;
    bool capture;
    ULONGLONG deviceFirst = 0;
    ULONGLONG checked = 0;
    ULONGLONG mismatches = 0;
    ULONGLONG firstMismatch = 0;
};

// The device's last frames of output `channel`: the counting pattern without
// a gap, after silence only before the stream's first frame. Returns the
// pattern's last frame number (modulo the pattern's period), or -1 with a
// failure recorded.
long long CheckPlayedWindow(const std::vector<std::int32_t>& window, unsigned channel, bool started)
{
    size_t lead = 0;
    while (!started && lead < window.size() && window[lead] == 0) {
        ++lead;
    }
    if (lead == window.size()) {
        return 0;
    }
    const std::uint32_t first = sim::DecodeCounting(window[lead]).frame;
    for (size_t f = lead; f < window.size(); ++f) {
        if (window[f] != sim::CountingSample(first + (f - lead), channel)) {
            ADD_FAILURE() << "output " << channel << ": frame " << f << " of the last " << window.size()
                          << " is " << window[f] << ", not " << sim::CountingSample(first + (f - lead), channel);
            return -1;
        }
    }
    return static_cast<long long>((first + window.size() - 1 - lead) % sim::kCountingFrameModulus);
}

// Opens every endpoint in the loop, each with a client checking its pattern.
void OpenEveryEndpoint(StreamLoop& loop, const auto& endpoints, StreamMode mode,
                       std::vector<std::unique_ptr<CheckingClient>>& clients, std::vector<size_t>& ids)
{
    for (const auto& endpoint : endpoints) {
        const bool capture = endpoint.kind == EndpointKind::Capture;
        clients.push_back(std::make_unique<CheckingClient>(static_cast<ULONG>(endpoint.wave.name.back() - u'1'), capture));
        size_t id = 0;
        ASSERT_EQ(loop.Open(endpoint, mode, clients.back().get(), &id), STATUS_SUCCESS);
        ids.push_back(id);
    }
}

class StrictEngineTest : public WaveRtDriverTest, public ::testing::WithParamInterface<ULONG> {};

// Windows' engine in event mode on all six endpoints: render writes only
// the packet after the one in progress, capture reads packet by packet.
// Every frame both ways is the pattern, with one event per packet.
TEST_P(StrictEngineTest, AStrictClientStreamsBitExactOnAllSixEndpointsWithOneEventPerPacket)
{
    const ULONG rate = GetParam();
    SetDeviceRate(rate);
    StreamLoop loop{*engine};
    std::vector<std::unique_ptr<CheckingClient>> clients;
    std::vector<size_t> ids;
    ASSERT_NO_FATAL_FAILURE(OpenEveryEndpoint(loop, engine->FindEndpoints(), StreamMode::Event, clients, ids));
    ASSERT_EQ(ids.size(), 6u);
    // The device keeps its last 4096 frames per output: looked at every
    // 20 ms (3840 frames at 192 kHz), the looks overlap and cover the run.
    const ULONG sliceMs = 20;
    std::vector<long long> lastFrame(6, -1);
    for (ULONG ms = 0; ms < StrictSeconds() * 1000; ms += sliceMs) {
        loop.RunFor(sliceMs);
        for (unsigned channel = 0; channel < 6; ++channel) {
            const long long last = CheckPlayedWindow(firstDevice.PlaybackLastFrames(channel), channel, ms >= 200);
            ASSERT_GE(last, 0) << "after " << ms + sliceMs << " ms";
            lastFrame[channel] = last;
        }
    }
    const ULONG packetFrames = rate / 100;
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        const platform::audio::StreamStatus status = loop.Status(ids[i]);
        EXPECT_EQ(status.status, STATUS_SUCCESS);
        ExpectOneEventPerPacket(status, clients[i]->capture, packetFrames);
        // A packet per 10 ms of the device's clock, from when the device
        // first took or brought audio.
        EXPECT_NEAR(static_cast<double>(status.events), StrictSeconds() * 100.0, 6.0);
        if (clients[i]->capture) {
            EXPECT_EQ(clients[i]->mismatches, 0u) << "first at frame " << clients[i]->firstMismatch;
            EXPECT_EQ(clients[i]->checked, status.frames);
        }
    }
    loop.CloseAll();
}

// The engine's loop pauses and resumes all six streams in event mode: no
// packet is late, skipped or stamped in the future, the presentation
// position never goes back, and each direction's audio is the pattern
// again after the resume.
class StrictLoopTest : public WaveRtDriverTest {};

TEST_F(StrictLoopTest, TheLoopPausesAndResumesEveryStreamWithoutAGlitch)
{
    StreamLoop loop{*engine};
    std::vector<std::unique_ptr<CheckingClient>> clients;
    std::vector<size_t> ids;
    ASSERT_NO_FATAL_FAILURE(OpenEveryEndpoint(loop, engine->FindEndpoints(), StreamMode::Event, clients, ids));
    loop.RunFor(300);
    for (size_t id : ids) {
        ASSERT_EQ(loop.Pause(id), STATUS_SUCCESS);
    }
    std::vector<platform::audio::StreamStatus> paused;
    for (size_t id : ids) {
        paused.push_back(loop.Status(id));
    }
    loop.RunFor(100);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(loop.Status(ids[i]).events, paused[i].events) << "events while paused";
        ASSERT_EQ(loop.Resume(ids[i]), STATUS_SUCCESS);
        if (clients[i]->capture) {
            // The device counted on during the pause: the pattern starts
            // over where the second run begins.
            clients[i]->checked = 0;
        }
    }
    loop.RunFor(300);
    for (unsigned channel = 0; channel < 6; ++channel) {
        EXPECT_GE(CheckPlayedWindow(firstDevice.PlaybackLastFrames(channel), channel, true), 0);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        const platform::audio::StreamStatus status = loop.Status(ids[i]);
        EXPECT_EQ(status.status, STATUS_SUCCESS);
        EXPECT_GT(status.events, paused[i].events + 25);
        EXPECT_EQ(status.latePackets, 0u);
        EXPECT_EQ(status.discontinuities, 0u);
        EXPECT_EQ(status.timestampErrors, 0u);
        EXPECT_EQ(status.positionErrors, 0u);
        EXPECT_EQ(clients[i]->mismatches, 0u) << "first at frame " << clients[i]->firstMismatch;
    }
    loop.CloseAll();
}

// Position mode: one of the loop's polls comes 40 ms late; the render
// streams lose at most those 40 ms of audio, not a frame of the pattern,
// and the capture streams lose nothing.
TEST_F(StrictLoopTest, TheLoopsLatePollCostsRenderAtMostTheLateAudio)
{
    StreamLoop loop{*engine};
    std::vector<std::unique_ptr<CheckingClient>> clients;
    std::vector<size_t> ids;
    ASSERT_NO_FATAL_FAILURE(OpenEveryEndpoint(loop, engine->FindEndpoints(), StreamMode::Position, clients, ids));
    loop.RunFor(500);
    for (size_t id : ids) {
        loop.DelayNextPoll(id, 40);
    }
    loop.RunFor(60);
    for (unsigned channel = 0; channel < 6; ++channel) {
        SCOPED_TRACE(channel);
        const std::vector<std::int32_t> played = firstDevice.PlaybackLastFrames(channel);
        std::vector<std::int32_t> pattern;
        for (std::int32_t sample : played) {
            if (sample != 0) {
                pattern.push_back(sample);
            }
        }
        EXPECT_LE(played.size() - pattern.size(), 40u * 48u);
        ExpectCountingPlayback(pattern, channel);
    }
    loop.RunFor(500);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(loop.Status(ids[i]).status, STATUS_SUCCESS);
        EXPECT_EQ(clients[i]->mismatches, 0u);
    }
    loop.CloseAll();
}

INSTANTIATE_TEST_SUITE_P(Rates, StrictEngineTest, ::testing::Values(44100u, 48000u, 192000u),
                         [](const auto& info) { return std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(BothModes, EngineLoopTest, ::testing::Values(StreamMode::Position, StreamMode::Event),
                         [](const auto& info) { return info.param == StreamMode::Position ? "Position" : "Event"; });

}  // namespace
