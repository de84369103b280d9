// What Lumoi2Asio reports as its latencies against what a host measures
// with the device's outputs looped back to its inputs: an impulse played at
// a known frame of the output stream and found in the input stream.
#include "asio_stream_fixture.h"

#include "asio_latency.h"
#include "device_handle_set.h"

#include <set>
#include <thread>


namespace asiotest {
namespace {

constexpr int kStreamStartMs = 60;
constexpr uint32_t kLoopbackDelay = 64;  // the simulated device's DAC-to-ADC delay

struct LatencyCase {
    ULONG rate;
    long bufferSize;
    int urbCount;
};

class AsioLatencyTest : public AsioStreamTest {
protected:
    AsioLatencyTest() = default;

    void SetUrbCount(int urbs)
    {
        FromPanel([urbs](DeviceHandleSet& set) {
            CNTRL_SETTINGS_BLOCK block{};
            ASSERT_TRUE(set.readSettings(&block));
            block.PlaybackUrbCount = urbs;
            ASSERT_TRUE(set.writeSettings(block));
        });
    }

    struct Figures {
        long reported;
        long measured;
    };

    Figures Measure(const LatencyCase& c)
    {
        Figures figures{-1, -1};
        SetUrbCount(c.urbCount);
        EXPECT_EQ(driver->setSampleRate(c.rate), ASE_OK);
        // The impulse goes out once the streams and the rings are steady.
        const uint64_t impulse = asiohost::ImpulseFrame(c.rate, c.bufferSize, kStreamStartMs);
        EXPECT_EQ(session->Open(c.bufferSize, 1, 1, asiohost::ImpulseAt(impulse)), ASE_OK);
        long input = 0;
        long output = 0;
        EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        figures.reported = input + output;
        EXPECT_EQ(Start(), ASE_OK);
        // Until the impulse has come back, or clearly never will.
        for (int ms = 0; ms < 2000; ms += 10) {
            Pump(10);
            if (auto found = asiohost::FindImpulse(session->Recording(0), impulse)) {
                figures.measured = static_cast<long>(*found - impulse);
                break;
            }
        }
        EXPECT_EQ(Stop(), ASE_OK);
        EXPECT_EQ(session->Close(), ASE_OK);
        return figures;
    }
};

// Hosts move a recording back by the reported input + output latency: a
// driver that reports less than it delivers puts every overdub late, one
// that reports more puts it early. The device's own DAC-to-ADC delay is
// outside the driver and comes off the measured round trip. Every rate the
// host table shows, every buffer size class and the URB counts from the
// least to the most the engine runs. (lumo_asiohost --latency prints it.)
TEST_F(AsioLatencyTest, ReportedLatenciesAreTheMeasuredRoundTrip)
{
    device.SetCaptureSource(sim::CaptureSource::Loopback);
    device.SetLoopbackDelay(kLoopbackDelay);
    for (ULONG rate : {44100u, 48000u, 96000u, 192000u}) {
        for (long size : {32L, 64L, 256L, 2048L}) {
            for (int urbs : {2, 4, 9}) {
                const LatencyCase c{rate, size, urbs};
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << size << " frames, " << urbs << " URBs");
                const Figures f = Measure(c);
                ASSERT_GE(f.measured, static_cast<long>(kLoopbackDelay)) << "the impulse did not come back";
                EXPECT_NEAR(f.reported, f.measured - static_cast<long>(kLoopbackDelay),
                            asiohost::RoundTripTolerance(rate));
            }
        }
    }
}

// The loop does not move once it runs (the drift controller has judged
// several windows by the end), and a second start of the same buffers,
// whose input rings hold what the first run left, has it again.
TEST_F(AsioLatencyTest, TheLoopIsTheSameLaterAndAfterARestart)
{
    device.SetCaptureSource(sim::CaptureSource::Loopback);
    device.SetLoopbackDelay(kLoopbackDelay);
    SetUrbCount(4);
    ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    const long size = 64;
    // An impulse every 4096 frames, well apart from the loop.
    ASSERT_EQ(session->Open(size, 1, 1, [](int channel, uint64_t frame) {
        return channel == 0 && frame % 4096 == 7 ? asiohost::kImpulseSample : 0;
    }), ASE_OK);
    long input = 0;
    long output = 0;
    ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        session->ClearRecordings();
        const uint64_t base = session->FramesPlayed();
        ASSERT_EQ(Start(), ASE_OK);
        Pump(kStreamStartMs + 1500);
        ASSERT_EQ(Stop(), ASE_OK);
        // Every impulse this run played is in its recording the loop later:
        // the recording starts with the run's first input, the output stream
        // with the run's first switch.
        const std::vector<int32_t>& recording = session->Recording(0);
        int found = 0;
        for (uint64_t played = (base / 4096 + 1) * 4096 + 7;
             played - base + input + output + kLoopbackDelay < recording.size(); played += 4096) {
            const uint64_t from = played - base;
            auto at = asiohost::FindImpulse(recording, from);
            ASSERT_TRUE(at.has_value());
            EXPECT_EQ(static_cast<long>(*at - from) - static_cast<long>(kLoopbackDelay), input + output);
            ++found;
        }
        EXPECT_GE(found, 10);
    }
    EXPECT_EQ(session->Close(), ASE_OK);
}


// The prime gives a host's switch its deadline (a buffer's duration in whole
// milliseconds): one switch that takes all but the last of them leaves the
// loop as reported; one that takes well longer makes the engine mix silence,
// and the loop grows. The host here holds one switch while virtual time
// moves on.
TEST_F(AsioLatencyTest, ASwitchWithinItsDeadlineLeavesTheLoopAndALaterOneMovesIt)
{
    device.SetCaptureSource(sim::CaptureSource::Loopback);
    device.SetLoopbackDelay(kLoopbackDelay);
    SetUrbCount(2);
    ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    const long size = 256;
    const long deadlineMs = AsioSwitchDeadlineMs(48000, size);
    ASSERT_GE(deadlineMs, 2);
    // Past the deadline the prime's rounding to whole periods (up to two
    // buffers) may still cover a switch: the late one is later than that.
    const long pastEveryMarginMs = deadlineMs + (2 * size * 1000 + 47999) / 48000 + 1;
    for (const long holdMs : {deadlineMs - 1, pastEveryMarginMs}) {
        SCOPED_TRACE(testing::Message() << "one switch held " << holdMs << " ms");
        std::atomic<bool> holding{false};
        std::atomic<LONGLONG> holdUntil{0};
        // The 40th buffer's switch (past the streams' start) waits for the clock.
        session->SetSwitchHook([&](uint64_t position, const int32_t*, long frames) {
            if (position != 40u * static_cast<uint64_t>(frames)) {
                return;
            }
            holdUntil = Clock().Now() + holdMs * platform::Clock::kMillisecond;
            holding = true;
            while (Clock().Now() < holdUntil.load()) {
                std::this_thread::yield();
            }
            holding = false;
        });
        ASSERT_EQ(session->Open(size, 1, 1, [](int channel, uint64_t frame) {
            return channel == 0 && frame % 4096 == 7 ? asiohost::kImpulseSample : 0;
        }), ASE_OK);
        long input = 0;
        long output = 0;
        ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        ASSERT_EQ(Start(), ASE_OK);
        HANDLE port = AsioDirectSound::Current()->WorkerCompletionPort();
        // Time moves on while the switch is held; once its time is up, the
        // worker catches up before it moves again.
        for (int ms = 0; ms < kStreamStartMs + 600; ++ms) {
            Clock().AdvanceMs(1);
            while (holding ? Clock().Now() >= holdUntil.load() : !platform::gateway::CompletionPortIdle(port)) {
                std::this_thread::yield();
            }
        }
        ASSERT_EQ(Stop(), ASE_OK);
        std::set<long> loops;
        const std::vector<int32_t>& recording = session->Recording(0);
        // Room at the end for a loop grown by a few buffers.
        for (uint64_t played = 4096 + 7;
             played + input + output + kLoopbackDelay + 4 * static_cast<uint64_t>(size) < recording.size();
             played += 4096) {
            auto at = asiohost::FindImpulse(recording, played);
            ASSERT_TRUE(at.has_value());
            loops.insert(static_cast<long>(*at - played) - static_cast<long>(kLoopbackDelay));
        }
        ASSERT_GE(loops.size(), 1u);
        if (holdMs < deadlineMs) {
            EXPECT_EQ(loops, std::set<long>{input + output});
        } else {
            EXPECT_GT(*loops.rbegin(), input + output);
        }
        EXPECT_EQ(session->Close(), ASE_OK);
        session->SetSwitchHook({});
    }
}

}  // namespace
}  // namespace asiotest
