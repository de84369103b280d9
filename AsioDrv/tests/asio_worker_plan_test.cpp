// The worker's figures and its per-notification decisions, case by case:
// buffers per millisecond, switches per notification, the drift window and
// the rings' ceiling; how far behind the host may fall before input is
// dropped, and when a stalled output-only host starts again from m buffers.
#include "asio_timing.h"

#include <gtest/gtest.h>

namespace {

TEST(AsioWorkerPlanTest, BuffersPerMillisecondSwitchesAndTheDriftWindow)
{
    struct Case {
        ULONG rate;
        long bufferSize;
        ULONG urbs;
        long buffersPerMs;  // l
        long maxSwitches;   // m
        long window;        // switches per drift window
    };
    const Case cases[] = {
        {48000, 32, 2, 2, 3, 375},     // a quarter second of 32-frame buffers
        {44100, 512, 2, 1, 2, 32},     // under 32 per quarter second: 32
        {44100, 32, 4, 2, 3, 344},     // 44.1 frames a millisecond: two buffers
        {192000, 32, 2, 6, 7, 1500},   // 192 frames a millisecond: six buffers
        {176400, 64, 9, 3, 4, 689},
        {88200, 2048, 2, 1, 2, 32},
        {96000, 96, 2, 1, 2, 250},     // exactly one buffer a millisecond
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bufferSize << " frames, " << c.urbs << " URBs");
        const AsioWorkerPlan plan = ComputeAsioWorkerPlan(c.rate, c.bufferSize, c.urbs);
        EXPECT_EQ(plan.buffersPerMs, c.buffersPerMs);
        EXPECT_EQ(plan.maxSwitches, c.maxSwitches);
        EXPECT_EQ(plan.window, c.window);
        const AsioTiming timing = ComputeAsioTiming(c.rate, c.bufferSize, c.urbs);
        EXPECT_EQ(plan.timing.targetFill, timing.targetFill);
        EXPECT_EQ(plan.maxFill, timing.targetFill + (c.buffersPerMs + 2) * c.bufferSize);
    }
}

// With the host's channels on two devices a switch may wait one notification
// more for the other device's input: the prime covers another millisecond,
// unless the rounding to whole buffers covered it already, and the reported
// output latency grows with it.
TEST(AsioWorkerPlanTest, ChannelsOnTwoDevicesPrimeAMillisecondMore)
{
    struct Case {
        ULONG rate;
        long bufferSize;
        ULONG urbs;
        long primeOneDevice;
        long primeTwoDevices;
    };
    const Case cases[] = {
        {48000, 64, 2, 256, 320},
        {44100, 32, 2, 192, 224},
        {48000, 256, 4, 768, 768},  // three buffers cover both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bufferSize << " frames, " << c.urbs << " URBs");
        const AsioTiming one = ComputeAsioTiming(c.rate, c.bufferSize, c.urbs);
        const AsioTiming two = ComputeAsioTiming(c.rate, c.bufferSize, c.urbs, 2);
        EXPECT_EQ(one.primeFrames, c.primeOneDevice);
        EXPECT_EQ(two.primeFrames, c.primeTwoDevices);
        EXPECT_EQ(two.inputLatency, one.inputLatency);
        EXPECT_EQ(two.outputLatency - one.outputLatency, c.primeTwoDevices - c.primeOneDevice);
        EXPECT_EQ(ComputeAsioWorkerPlan(c.rate, c.bufferSize, c.urbs, 2).timing.primeFrames, c.primeTwoDevices);
    }
}

TEST(AsioWorkerPlanTest, InputsTooFarBehindLoseTheirOldestBuffers)
{
    constexpr long b = 256;
    struct Case {
        const char* name;
        long fill;
        long maxSwitches;
        long switches;
        long droppedBuffers;
    };
    const Case cases[] = {
        {"ten buffers, m = 2: six go, four switch", 10 * b, 2, 4, 6},
        {"2m buffers all switch", 4 * b, 2, 4, 0},
        {"one beyond 2m goes", 5 * b + b / 2, 2, 4, 1},
        {"a part buffer waits", b - 1, 2, 0, 0},
        {"empty", 0, 3, 0, 0},
        {"m = 7 at 192 kHz, 20 buffers", 20 * b, 7, 14, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AsioSwitchDecision decision = DecideInputSwitches(c.fill, b, c.maxSwitches);
        EXPECT_EQ(decision.switches, c.switches);
        EXPECT_EQ(decision.droppedFrames, c.droppedBuffers * b);
        EXPECT_EQ(decision.pendingReset, -1);
    }
}

TEST(AsioWorkerPlanTest, AnOutputOnlyHostMoreThanTenBuffersBehindStartsAgainFromM)
{
    constexpr long b = 64;
    struct Case {
        const char* name;
        long pending;
        long maxSwitches;
        long switches;
        long pendingReset;
    };
    const Case cases[] = {
        {"one buffer", b, 2, 1, -1},
        {"m buffers", 3 * b, 3, 3, -1},
        {"ten buffers: m switch, the rest waits", 10 * b, 2, 2, -1},
        {"eleven buffers: back to m", 11 * b + 5, 2, 2, 2 * b},
        {"a part buffer", b - 1, 2, 0, -1},
        {"the counter below zero", -b, 2, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AsioSwitchDecision decision = DecideOutputSwitches(c.pending, b, c.maxSwitches);
        EXPECT_EQ(decision.switches, c.switches);
        EXPECT_EQ(decision.pendingReset, c.pendingReset);
        EXPECT_EQ(decision.droppedFrames, 0);
    }
}

}  // namespace
