// The audio engine's loop on a thread of its own, on the wall clock, while
// the test's thread reads the streams' status: the way the position
// benchmark and the runner use it.
#include "wavert_fixture.h"

#include "engine_streams.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace wavertest;
using platform::audio::StreamLoop;
using platform::audio::StreamMode;

// Silence out, capture kept (the loop's thread writes, the test reads once
// the loop stopped).
class Client final : public platform::audio::StreamClient {
public:
    void Render(ULONGLONG, UCHAR* data, ULONG frames) override { std::memset(data, 0, frames * 8); }
    void Capture(ULONGLONG, const UCHAR* data, ULONG frames) override
    {
        std::lock_guard guard(lock);
        const size_t at = captured.size();
        captured.resize(at + 2 * frames);
        std::memcpy(captured.data() + at, data, frames * 2 * sizeof(LONG));
    }
    std::mutex lock;
    std::vector<LONG> captured;
};

class EngineLoopRealTimeTest : public WaveRtDriverTest, public ::testing::WithParamInterface<StreamMode> {
protected:
    EngineLoopRealTimeTest() : WaveRtDriverTest(platform::TimeMode::Real) {}
};

TEST_P(EngineLoopRealTimeTest, TheLoopOnItsOwnThreadKeepsUpWithTheDevice)
{
    // Buffers of 160 ms or more: a sanitizer's build on a busy machine may
    // keep the loop's thread from its wake-ups for tens of milliseconds.
    platform::audio::StreamLoopOptions options;
    options.positionBufferMs = 500;
    options.packetMs = 40;
    StreamLoop loop(*engine, options);
    Client speaker;
    Client mic;
    std::vector<size_t> ids;
    for (const auto& endpoint : engine->FindEndpoints()) {
        if (endpoint.wave.name == u"WaveSpeaker1" || endpoint.wave.name == u"WaveMic1") {
            size_t id = 0;
            ASSERT_EQ(loop.Open(endpoint, GetParam(), endpoint.kind == EndpointKind::Render ? &speaker : &mic, &id),
                      STATUS_SUCCESS);
            ids.push_back(id);
        }
    }
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(loop.Start(), STATUS_SUCCESS);
    EXPECT_EQ(loop.Start(), STATUS_INVALID_DEVICE_STATE) << "one loop thread at a time";
    const auto begin = std::chrono::steady_clock::now();
    ULONGLONG frames = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(600)) {
        frames = loop.Status(ids[1]).frames;  // read while the loop's thread moves it
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    loop.Stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (size_t id : ids) {
        EXPECT_EQ(loop.Status(id).status, STATUS_SUCCESS);
    }
    // The capture kept up with the device (the first 100 ms are the start).
    EXPECT_GT(static_cast<double>(loop.Status(ids[1]).frames), (seconds - 0.1) * 48000 * 0.9);
    EXPECT_GE(loop.Status(ids[1]).frames, frames);
    ExpectCountingCapture(mic.captured, 0, 20000);
    loop.CloseAll();
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, EngineLoopRealTimeTest, ::testing::Values(StreamMode::Position, StreamMode::Event),
                         [](const auto& info) { return info.param == StreamMode::Position ? "Position" : "Event"; });

}  // namespace
