// The whole stack's Plug and Play and power sequences on the wall clock (see
// whole_stack_fixture.h): the machine runs by itself, the bus completes on
// its own thread, the audio engine's loop streams all six WaveRT endpoints
// on a thread of its own, the ASIO driver's worker streams six channels each
// way and WinMM's threads carry MIDI both ways on two ports, while the
// test's thread disables and enables the device, rebalances it, pulls it
// out and puts it to sleep. After every cycle nothing leaked, the verifier
// stayed silent, and audio and MIDI flow again. Built and run under
// ThreadSanitizer too, where the point is the races between those threads.
//
// LUMO_STRESS_CYCLES sets the cycles per sequence (2 unless set).
#include "whole_stack_fixture.h"

namespace stacktest {
namespace {

constexpr size_t kCycles = 2;

class WholeStackStressRealTimeTest : public WholeStackTest {
protected:
    WholeStackStressRealTimeTest() : WholeStackTest(platform::TimeMode::Real) {}
};

// The engine's open pins veto the disable; with them closed it completes,
// and the enable brings every client back.
TEST_F(WholeStackStressRealTimeTest, DisableVetoedThenCompletedThenEnabled)
{
    DisableVetoedThenCompletedThenEnabled(StressCycles(kCycles));
}

// A rebalance vetoed, then done with the child's restart failing on a
// seeded allocation every other cycle.
TEST_F(WholeStackStressRealTimeTest, RebalanceVetoedThenDoneAndEveryOtherRestartFailing)
{
    RebalanceVetoedThenDone(StressCycles(kCycles), true);
}

// Pulled out at a seeded microframe; the removal completes once every
// client let go, and the device comes back.
TEST_F(WholeStackStressRealTimeTest, SurpriseRemovalAtSeededMomentsAndRemovalCompleted)
{
    SurpriseRemovalsAtSeededMoments(StressCycles(kCycles), 20261225);
}

// S3 and back with every client streaming.
TEST_F(WholeStackStressRealTimeTest, SleepAndResumeWithEverythingRunning)
{
    SleepAndResume(StressCycles(kCycles));
}

}  // namespace
}  // namespace stacktest
