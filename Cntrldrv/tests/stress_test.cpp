// Lumoi2DRV through the runs a hardware certification puts a driver through:
// Plug and Play sequences over and over, sleep and resume, and a pool that
// fails each of the driver's allocations in turn. After every cycle the
// device must stream again, with nothing leaked; a broken verifier rule ends
// the run with the rule and the caller.
//
// CI runs LUMO_STRESS_CYCLES cycles of each sequence (100 unless set); a
// long run sets it to 1000 or more and reads the figures printed at the end.
#include "driver_test_support.h"

#include "pnp.h"
#include "test_client_driver.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace cntrltest {
namespace {

using platform::DeviceNodeState;

size_t StressCycles()
{
    const char* text = std::getenv("LUMO_STRESS_CYCLES");
    if (text != nullptr) {
        const long cycles = std::strtol(text, nullptr, 10);
        if (cycles > 0) {
            return static_cast<size_t>(cycles);
        }
    }
    return 100;
}

// What a run did, printed once at the end of the program.
struct StressFigures {
    size_t cycles = 0;
    size_t faultsInjected = 0;
    size_t unplugs = 0;
    ~StressFigures()
    {
        std::printf("stress: %zu cycles, %zu allocation failures injected, %zu unplugs\n", cycles, faultsInjected,
                    unplugs);
    }
};

StressFigures& Figures()
{
    static StressFigures figures;
    return figures;
}

class DriverStressTest : public StartedDriverTest {
protected:
    // The device streams: capture frames arrive and playback URBs go out.
    void ExpectStreaming()
    {
        CUsbCommon* engine = Engine();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->Streaming);
        auto captured = [engine] { return engine->Counters.CaptureFrames + engine->Counters.CaptureFramesDropped; };
        auto played = [engine] { return engine->Counters.PlaybackFrames + engine->Counters.PlaybackSilentFrames; };
        const ULONGLONG capturedBefore = captured();
        const ULONGLONG playedBefore = played();
        // Streams start 32 frames after they are set up.
        Clock().AdvanceMs(40);
        EXPECT_GT(captured(), capturedBefore);
        EXPECT_GT(played(), playedBefore);
    }

    // What a started device holds; every cycle must come back to it.
    size_t Baseline()
    {
        Clock().AdvanceMs(2);
        return DriverAllocations();
    }

    void ReplugAndStart()
    {
        port = Usb().Plug(device);
        ASSERT_NE(port, 0u);
        machine.Pnp().RunQueuedWork();
        ASSERT_NE(AudioNode(), nullptr);
        ASSERT_EQ(AudioNode()->State(), DeviceNodeState::Started);
    }
};

TEST_F(DriverStressTest, DisableAndEnableOverAndOver)
{
    const size_t baseline = Baseline();
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_EQ(DriverAllocations(), 0u);
        ASSERT_EQ(machine.Pnp().EnableDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

TEST_F(DriverStressTest, QueryRemoveVetoedAndCancelledThenRebalanced)
{
    const size_t baseline = Baseline();
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The child's driver refuses the removal: CANCEL_REMOVE reaches the
        // driver, which keeps streaming.
        VetoingPdos().push_back(Extension()->ChildPdo[0]);
        ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_UNSUCCESSFUL);
        VetoingPdos().clear();
        ASSERT_EQ(AudioNode()->State(), DeviceNodeState::Started);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());

        // QUERY_STOP, STOP, START.
        ASSERT_EQ(machine.Pnp().RebalanceDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

TEST_F(DriverStressTest, SurpriseRemovalAndReplug)
{
    const size_t baseline = Baseline();
    std::mt19937 random(20261217);
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Unplugged at a random microframe of the streaming path.
        Usb().UnplugAfter(port, std::uniform_int_distribution<ULONG>(0, 40)(random));
        Clock().AdvanceMs(6);
        machine.Pnp().RunQueuedWork();
        ASSERT_TRUE(Usb().FunctionPdos(port).empty());
        ASSERT_EQ(DriverAllocations(), 0u);
        ++Figures().unplugs;
        ASSERT_NO_FATAL_FAILURE(ReplugAndStart());
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

TEST_F(DriverStressTest, SleepAndResumeKeepTheDeviceStreaming)
{
    const size_t baseline = Baseline();
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
        ASSERT_FALSE(Engine()->Streaming);
        ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        EXPECT_EQ(device.SampleRate(), 48000u);
        ASSERT_EQ(DriverAllocations(), baseline);
        ++Figures().cycles;
    }
}

// Driver Verifier's systematic low-resources simulation: the nth of the
// driver's allocations during a start fails, for every n until a start
// makes no more allocations than that. Each failed start fails cleanly, and
// the next one succeeds.
TEST_F(DriverStressTest, EveryAllocationOfAStartFailsInTurn)
{
    const size_t baseline = Baseline();
    size_t failedStarts = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_EQ(DriverAllocations(), 0u);
        Pool().FailNthAllocationWithTags(kDriverTags, n);
        const NTSTATUS status = machine.Pnp().EnableDevice(*AudioNode());
        const bool injected = Pool().PendingNthFailure() == 0;
        Pool().ClearFailureInjection();
        if (!injected) {
            // This start made fewer than n allocations: every one has failed once.
            ASSERT_EQ(status, STATUS_SUCCESS);
            break;
        }
        ++Figures().faultsInjected;
        if (!NT_SUCCESS(status)) {
            ++failedStarts;
            ASSERT_EQ(AudioNode()->State(), DeviceNodeState::Failed);
            ASSERT_EQ(DriverAllocations(), 0u);
            ASSERT_EQ(machine.Pnp().EnableDevice(*AudioNode()), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(DriverAllocations(), baseline);
    }
    EXPECT_GT(failedStarts, 0u);
}

}  // namespace
}  // namespace cntrltest
