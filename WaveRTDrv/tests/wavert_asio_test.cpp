// The audio engine's WaveRT streams and an ASIO host streaming at the same
// time through Lumoi2DRV: each client's audio stays bit-exact both ways.
#include "wavert_fixture.h"

#include "asio_client.h"
#include "engine_streams.h"
#include "process.h"

#include <optional>

namespace {

using namespace wavertest;
using platform::audio::StreamLoop;
using platform::audio::StreamMode;

// The ASIO host plays the device's counting pattern on outputs 4 and 5 and
// silence on 0 to 3, where the WaveRT speakers 1 and 2 play; the driver adds
// the clients' outputs, so every output carries one client's pattern.
int32_t AsioSample(int channel, uint64_t frame)
{
    return channel < 4 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(sim::CountingSample(frame + 1, channel)) << 8);
}

class WaveRtWithAsioTest : public WaveRtDriverTest, public ::testing::WithParamInterface<StreamMode> {
protected:
    void SetUp() override
    {
        host = platform::ProcessReference(machine.GetKernel().Processes().Create("asiohost.exe"));
        inHost.emplace(host.Get());
        ASSERT_TRUE(asio.Load());
    }
    void TearDown() override
    {
        loop.CloseAll();
        asio.Stop();
    }

    // The engine's loop a millisecond at a time, the ASIO worker catching
    // up after each (virtual time: every run switches the same way).
    void Pump(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            loop.RunFor(1);
            asio.Settle();
        }
    }

    platform::ProcessReference host;
    std::optional<platform::ProcessScope> inHost;
    StreamLoop loop{*engine};
    AsioClient asio;
};

TEST_P(WaveRtWithAsioTest, BothClientsStayBitExactTogether)
{
    // ASIO first: its start restarts the device's streams.
    constexpr long kAsioBuffer = 256;
    ASSERT_TRUE(asio.Start(kAsioBuffer, AsioSample));
    Pump(60);

    std::vector<std::unique_ptr<PatternClient>> clients;
    for (const auto& endpoint : engine->FindEndpoints()) {
        const bool capture = endpoint.kind == EndpointKind::Capture;
        const ULONG e = static_cast<ULONG>(endpoint.wave.name.back() - u'1');
        if (!capture && e == 2) {
            continue;  // outputs 4 and 5 are the ASIO host's
        }
        clients.push_back(std::make_unique<PatternClient>(e, capture));
        size_t id = 0;
        ASSERT_EQ(loop.Open(endpoint, GetParam(), clients.back().get(), &id), STATUS_SUCCESS);
    }
    ASSERT_EQ(clients.size(), 5u);
    asio.ClearRecordings();
    Pump(600);

    // What the device played while both clients streamed, taken before the
    // host stops: the stop waits for the ASIO worker while virtual time runs
    // on (how far depends on when that real thread gets a processor) and the
    // engine's loop stands still, so the WaveRT streams run dry then, as
    // they would if the engine stopped.
    std::vector<std::vector<int32_t>> played;
    for (unsigned channel = 0; channel < 6; ++channel) {
        played.push_back(firstDevice.PlaybackLastFrames(channel));
    }
    ASSERT_TRUE(asio.Stop());

    // Outputs 0 to 3 are the WaveRT speakers 1 and 2, outputs 4 and 5 the
    // ASIO host: each its client's pattern, frame after frame.
    for (unsigned channel = 0; channel < 6; ++channel) {
        SCOPED_TRACE((channel < 4 ? "WaveRT output " : "ASIO output ") + std::to_string(channel));
        ExpectCountingPlayback(played[channel], channel);
    }
    // Every WaveRT microphone; the ASIO inputs carry the device's pattern
    // on all six.
    for (const auto& client : clients) {
        if (client->capture) {
            ExpectCountingCapture(client->captured, client->endpoint);
        }
    }
    for (int channel = 0; channel < 6; ++channel) {
        SCOPED_TRACE("ASIO input " + std::to_string(channel));
        const std::vector<int32_t> recording = asio.Recording(channel);
        ASSERT_GT(recording.size(), 20000u);
        const std::uint32_t first = sim::DecodeCounting(recording[0] >> 8).frame;
        for (size_t f = 0; f < recording.size(); ++f) {
            ASSERT_EQ(recording[f], static_cast<int32_t>(static_cast<uint32_t>(
                                        sim::CountingSample(first + f, static_cast<unsigned>(channel)))
                                    << 8))
                << "frame " << f;
        }
    }
    EXPECT_EQ(asio.PositionFaults(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, WaveRtWithAsioTest, ::testing::Values(StreamMode::Position, StreamMode::Event),
                         [](const auto& info) { return info.param == StreamMode::Position ? "Position" : "Event"; });

}  // namespace
