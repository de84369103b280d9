// What Lumoi2Asio reports as its latencies against what a host measures
// with the device's outputs looped back to its inputs: an impulse played at
// a known frame of the output stream and found in the input stream.
#include "asio_stream_fixture.h"

#include "asio_latency.h"
#include "device_handle_set.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>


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
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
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


// A host whose buffer switches now and then take longer than the clock
// allows: the hook holds the switches it is told to while virtual time moves
// on, and measures the loop at every impulse that comes back (one every 4096
// frames of the output stream, found by the sample positions, which count
// any input the driver drops to catch up).
class LateSwitchTest : public AsioLatencyTest {
protected:
    static constexpr uint64_t kImpulsePeriod = 4096;
    static constexpr uint64_t kImpulseOffset = 7;

    struct Echo {
        uint64_t heard;  // its frame in the input stream
        long loop;       // less the device's own DAC-to-ADC delay
    };
    struct Run {
        long reported = 0;
        std::vector<uint64_t> heldAt;  // the held switches' input ends
        // The frames the engine played without the host's output (its rings
        // were short) when each hold began, and at the end of the run.
        std::vector<ULONG> gapAtHold;
        ULONG gapAtEnd = 0;
        std::vector<Echo> echoes;

        // Holds after which the engine played silence before the next one.
        size_t LateHolds() const
        {
            size_t late = 0;
            for (size_t i = 0; i < gapAtHold.size(); ++i) {
                late += (i + 1 < gapAtHold.size() ? gapAtHold[i + 1] : gapAtEnd) != gapAtHold[i] ? 1 : 0;
            }
            return late;
        }
    };

    // `holdMs(n)`: how long switch n (from 0) is held, 0 for not at all.
    Run RunWithHeldSwitches(ULONG rate, long size, int urbs, int runMs, std::function<long(uint64_t)> holdMs)
    {
        Run run;
        device.SetCaptureSource(sim::CaptureSource::Loopback);
        device.SetLoopbackDelay(kLoopbackDelay);
        SetUrbCount(urbs);
        EXPECT_EQ(driver->setSampleRate(rate), ASE_OK);
        std::atomic<bool> holding{false};
        std::atomic<LONGLONG> holdUntil{0};
        uint64_t switches = 0;
        session->SetSwitchHook([&](uint64_t position, const int32_t* input, long frames) {
            const uint64_t first = position - static_cast<uint64_t>(frames);
            for (long k = 0; k < frames; ++k) {
                const uint64_t heard = first + static_cast<uint64_t>(k);
                if (input[k] >= asiohost::kImpulseSample / 2 && heard >= kLoopbackDelay + kImpulseOffset) {
                    const uint64_t played =
                        (heard - kLoopbackDelay - kImpulseOffset) / kImpulsePeriod * kImpulsePeriod + kImpulseOffset;
                    run.echoes.push_back({heard, static_cast<long>(heard - played - kLoopbackDelay)});
                }
            }
            const long ms = holdMs(switches++);
            if (ms <= 0) {
                return;
            }
            run.heldAt.push_back(position);
            run.gapAtHold.push_back(AsioStatusOutputGapFrames());
            holdUntil = Clock().Now() + ms * platform::Clock::kMillisecond;
            holding = true;
            while (Clock().Now() < holdUntil.load()) {
                std::this_thread::yield();
            }
            holding = false;
        });
        EXPECT_EQ(session->Open(size, 1, 1, [](int channel, uint64_t frame) {
            return channel == 0 && frame % kImpulsePeriod == kImpulseOffset ? asiohost::kImpulseSample : 0;
        }), ASE_OK);
        long input = 0;
        long output = 0;
        EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        run.reported = input + output;
        EXPECT_EQ(Start(), ASE_OK);
        HANDLE port = AsioDirectSound::Current()->WorkerCompletionPort();
        // Time moves on while a switch is held; once its time is up, the
        // worker catches up before it moves again.
        for (int ms = 0; ms < runMs; ++ms) {
            Clock().AdvanceMs(1);
            while (holding ? Clock().Now() >= holdUntil.load() : !platform::gateway::CompletionPortIdle(port)) {
                std::this_thread::yield();
            }
        }
        run.gapAtEnd = AsioStatusOutputGapFrames();
        EXPECT_EQ(Stop(), ASE_OK);
        EXPECT_EQ(session->Close(), ASE_OK);
        session->SetSwitchHook({});
        return run;
    }

    // Echoes heard between `from` and `to` (input frames) whose loop is not
    // the reported one.
    static std::vector<long> LoopsOff(const Run& run, uint64_t from, uint64_t to)
    {
        std::vector<long> off;
        for (const Echo& echo : run.echoes) {
            if (echo.heard >= from && echo.heard < to && echo.loop != run.reported) {
                off.push_back(echo.loop);
            }
        }
        return off;
    }
};

// The prime gives a host's switch its deadline (a buffer's duration in whole
// milliseconds): one switch that takes all but the last of them leaves the
// loop as reported. One that takes well longer makes the engine play silent
// periods, which would lengthen the loop for good; the worker leaves as many
// of the host's frames out, and from then on the loop is the reported one
// again.
TEST_F(LateSwitchTest, ASwitchWithinItsDeadlineLeavesTheLoopAndALaterOneIsTakenBack)
{
    const long size = 256;
    const long deadlineMs = AsioSwitchDeadlineMs(48000, size);
    ASSERT_GE(deadlineMs, 2);
    // Past the deadline the prime's rounding to whole periods (up to two
    // buffers) may still cover a switch: the late one is later than that.
    const long pastEveryMarginMs = deadlineMs + (2 * size * 1000 + 47999) / 48000 + 1;
    for (const long holdMs : {deadlineMs - 1, pastEveryMarginMs}) {
        SCOPED_TRACE(testing::Message() << "one switch held " << holdMs << " ms");
        // The 40th buffer's switch (past the streams' start) is held.
        const Run run = RunWithHeldSwitches(48000, size, 2, kStreamStartMs + 900,
                                            [holdMs](uint64_t n) { return n == 40 ? holdMs : 0L; });
        ASSERT_EQ(run.heldAt.size(), 1u);
        ASSERT_GE(run.echoes.size(), 8u);
        const uint64_t held = run.heldAt[0];
        EXPECT_EQ(LoopsOff(run, 0, held), std::vector<long>{});
        // Within 250 ms of the late switch the loop is back, and stays.
        EXPECT_EQ(LoopsOff(run, held + 48000 / 4, UINT64_MAX), std::vector<long>{});
        // Only the late one made the engine play silence.
        EXPECT_EQ(run.LateHolds(), holdMs >= pastEveryMarginMs ? 1u : 0u);
        EXPECT_EQ(run.echoes.back().loop, run.reported);
    }
}

// At 192 kHz and 32 frames a late switch is one that takes more than a
// millisecond. Switches held from 2 to 7 ms, every third of a second, some
// long enough that the worker drops input to catch up: after each the loop
// comes back to the reported one before the next, and ends there.
TEST_F(LateSwitchTest, EveryLateSwitchIsTakenBackAt192kHz)
{
    const ULONG rate = 192000;
    const long size = 32;
    constexpr uint64_t kEvery = 2000;  // switches: a third of a second
    const Run run = RunWithHeldSwitches(rate, size, 2, 3000, [](uint64_t n) {
        return n >= kEvery && n % kEvery == 0 ? static_cast<long>(2 + (n / kEvery) % 6) : 0L;
    });
    ASSERT_GE(run.heldAt.size(), 7u);
    ASSERT_GE(run.echoes.size(), 100u);
    EXPECT_EQ(LoopsOff(run, 0, run.heldAt[0]), std::vector<long>{});
    for (size_t i = 0; i < run.heldAt.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "switch held " << 2 + (i + 1) % 6 << " ms at frame " << run.heldAt[i]);
        const uint64_t next = i + 1 < run.heldAt.size() ? run.heldAt[i + 1] : UINT64_MAX;
        // Back within 150 ms.
        EXPECT_EQ(LoopsOff(run, run.heldAt[i] + rate * 3 / 20, next), std::vector<long>{});
    }
    // The holds did make the engine play silence (otherwise this shows nothing).
    EXPECT_GE(run.LateHolds(), run.heldAt.size() / 2);
    EXPECT_EQ(run.echoes.back().loop, run.reported);
    EXPECT_GT(run.echoes.back().heard, run.heldAt.back() + rate * 3 / 20);
}

}  // namespace
}  // namespace asiotest
