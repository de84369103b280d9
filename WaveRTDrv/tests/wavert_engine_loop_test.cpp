// The audio-engine stand-in's own streaming loop on PeltoDuoWdmRt: all six
// endpoints in position and in event mode, and a rate change made by the
// control panel's driver-access library, which the engine follows by
// reopening its streams at the new rate.
#include "wavert_fixture.h"

#include "device_access.h"
#include "engine_streams.h"
#include "process.h"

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
        // A look about every 10 ms: a poll, or an event per 10 ms packet
        // (two packet ends closer than the engine looks are one event).
        if (GetParam() == StreamMode::Position) {
            EXPECT_NEAR(s.client->observations, 150u, 6u);
            EXPECT_EQ(status.events, 0u);
        } else {
            EXPECT_EQ(status.events, s.client->observations);
            EXPECT_LE(s.client->observations, 152u);
            EXPECT_GE(s.client->observations, 110u);
        }
        // The device's rate, a buffer ahead for render.
        const double ahead = s.client->capture ? 0.0 : GetParam() == StreamMode::Event ? 1920.0 : 4800.0;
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

INSTANTIATE_TEST_SUITE_P(BothModes, EngineLoopTest, ::testing::Values(StreamMode::Position, StreamMode::Event),
                         [](const auto& info) { return info.param == StreamMode::Position ? "Position" : "Event"; });

}  // namespace
