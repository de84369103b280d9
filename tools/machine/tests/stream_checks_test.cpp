// The two checks the real-process tests lean on: the ASIO host's bit-exact
// loop check and the audio engine's check of the device's counting pattern.
// Each must find the faults it is there for (a wrong bit, crossed channels,
// a loop that moves, a count that jumps or repeats) and pass a clean stream.
#include "asio_loop_check.h"
#include "counting_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using asiohost::LoopCheck;

constexpr int kChannels = 6;
constexpr long kBuffer = 256;
constexpr uint64_t kLoop = 880;

// What input `channel` brings back at host frame `frame`, given what went wrong on the way.
using Wire = std::function<int32_t(int channel, uint64_t frame)>;

struct LoopRun {
    std::vector<LoopCheck> checks = std::vector<LoopCheck>(kChannels);
};

LoopRun RunLoop(const Wire& wire, int buffers)
{
    LoopRun run;
    std::vector<int32_t> half(kBuffer);
    for (int b = 0; b < buffers; ++b) {
        const uint64_t first = static_cast<uint64_t>(b) * kBuffer;
        for (int c = 0; c < kChannels; ++c) {
            for (long k = 0; k < kBuffer; ++k) {
                half[k] = wire(c, first + static_cast<uint64_t>(k));
            }
            run.checks[c].Take(c, first, half.data(), kBuffer);
        }
    }
    return run;
}

// The output played `kLoop` frames earlier on the same channel; silence before.
int32_t Looped(int channel, uint64_t frame, uint64_t loop = kLoop)
{
    return frame < loop ? 0 : LoopCheck::Sample(channel, frame - loop);
}

TEST(LoopCheckTest, FindsWrongBitsCrossedChannelsAndAMovedLoop)
{
    struct Case {
        const char* name;
        Wire wire;
        bool locked;         // every input
        uint64_t firstDelay;
        uint64_t wrong;      // on input 2
        uint64_t slips;      // on input 2
    };
    const Case cases[] = {
        {"clean", [](int c, uint64_t f) { return Looped(c, f); }, true, kLoop, 0, 0},
        {"the lowest valid bit of one sample",
         [](int c, uint64_t f) { return Looped(c, f) ^ (c == 2 && f == 5000 ? 0x100 : 0); }, true, kLoop, 1, 0},
        {"the highest bit of one sample",
         [](int c, uint64_t f) {
             return static_cast<int32_t>(static_cast<uint32_t>(Looped(c, f)) ^ (c == 2 && f == 7000 ? 0x80000000u : 0));
         },
         true, kLoop, 1, 0},
        {"a buffer of silence, the loop as before",
         [](int c, uint64_t f) { return f >= 6000 && f < 6256 ? 0 : Looped(c, f); }, true, kLoop, 256, 0},
        {"the loop one buffer longer from a frame on",
         // Wrong until the check finds the signal again, kLockRun frames on.
         [](int c, uint64_t f) { return Looped(c, f, f < 6000 ? kLoop : kLoop + kBuffer); }, true, kLoop,
         static_cast<uint64_t>(LoopCheck::kLockRun), 1},
        {"inputs 2 and 3 crossed",
         [](int c, uint64_t f) { return Looped(c == 2 ? 3 : c == 3 ? 2 : c, f); }, false, 0, 0, 0},
        {"silence only", [](int, uint64_t) { return 0; }, false, 0, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const LoopRun run = RunLoop(test.wire, 60);
        const LoopCheck& check = run.checks[2];
        EXPECT_EQ(check.Locked(), test.locked);
        EXPECT_EQ(check.Wrong(), test.wrong);
        EXPECT_EQ(check.Slips(), test.slips);
        if (test.locked) {
            EXPECT_EQ(check.FirstDelay(), test.firstDelay);
            for (const LoopCheck& other : run.checks) {
                EXPECT_TRUE(other.Locked());
            }
            // Every frame from the lock on was checked.
            EXPECT_GT(check.Checked(), 60u * kBuffer - kLoop - 2 * LoopCheck::kLockRun);
            if (test.wrong == 0) {
                EXPECT_EQ(check.LongestRun(), check.Checked());
            }
        }
    }
}

// The device's sample: the frame count and the channel in 24 bits, left-justified in 32.
int32_t Counting(uint64_t frame, unsigned channel)
{
    return static_cast<int32_t>(static_cast<uint32_t>(sim::CountingSample(frame, channel)) << 8);
}

TEST(CountingCheckTest, FindsCountsThatJumpOrRepeatAndFollowAWrap)
{
    struct Case {
        const char* name;
        std::function<int32_t(uint64_t)> sample;  // the capture's i-th frame, channel 1
        uint64_t frames;
        bool followed;
        uint64_t gaps;
    };
    constexpr uint64_t kStart = 1000;
    const Case cases[] = {
        {"clean", [](uint64_t i) { return Counting(kStart + i, 1); }, 10000, true, 0},
        {"across the count's wrap",
         [](uint64_t i) { return Counting(sim::kCountingFrameModulus - 500 + i, 1); }, 2000, true, 0},
        {"480 frames the engine never saw",
         [](uint64_t i) { return Counting(kStart + i + (i >= 5000 ? 480 : 0), 1); }, 10000, true, 1},
        {"a lap of the buffer read again",
         [](uint64_t i) { return Counting(kStart + i - (i >= 5000 && i < 9800 ? 4800 : 0), 1); }, 10000, true, 2},
        {"silence for a while",
         [](uint64_t i) { return i >= 5000 && i < 5100 ? 0 : Counting(kStart + i, 1); }, 10000, true, 1},
        {"another channel's samples", [](uint64_t i) { return Counting(kStart + i, i >= 5000 ? 2 : 1); }, 10000,
         true, 1},
        {"no pattern", [](uint64_t i) { return static_cast<int32_t>(i * 0x9E3779B1u); }, 10000, false, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        audioengine::CountingCheck check;
        for (uint64_t i = 0; i < test.frames; ++i) {
            check.Take(test.sample(i));
        }
        EXPECT_EQ(check.Followed(), test.followed);
        EXPECT_EQ(check.Gaps(), test.gaps);
    }
}

}  // namespace
