// The whole driver stack through Plug and Play, power and low-resources
// sequences in virtual time, with everything at work at once (see
// whole_stack_fixture.h): the engine's loop on all six WaveRT endpoints
// (position mode, or event mode every other cycle), an ASIO host streaming
// six channels each way and MIDI both ways through two DIN ports.
// After every cycle: the pool ledger back where it was, the processes
// holding nothing of a device that went, the verifier silent, and audio and
// MIDI flowing again.
//
// LUMO_STRESS_CYCLES sets the cycles per sequence (4 unless set, 1 under
// ThreadSanitizer, and at least one per call for the removals inside calls:
// a cycle costs about a second of wall time under the sanitizers);
// the long run sets 1000 and reads the figures printed at the end.
#include "whole_stack_fixture.h"

#include <algorithm>
#include <random>
#include <string>

namespace stacktest {
namespace {

constexpr size_t kCycles = kThreadSanitizer ? 1 : 4;

class WholeStackStressTest : public WholeStackTest {
protected:
    WholeStackStressTest() : WholeStackTest(platform::TimeMode::Virtual) {}
};

// Device Manager's disable with every client at work: the engine's open
// pins veto the removal, the audio goes on; once the engine closes them the
// disable completes (the ASIO host loses its device, MIDI on its own
// function keeps flowing), and the enable brings everything back.
TEST_F(WholeStackStressTest, DisableVetoedByOpenPinsThenCompletedThenEnabled)
{
    DisableVetoedThenCompletedThenEnabled(StressCycles(kCycles));
}

// A rebalance is vetoed while the child holds the USB driver's interface;
// with the engine's pins closed the child restarts, and every other cycle
// that restart fails (a seeded allocation of the driver or PortCls), leaves
// the child failed, and a later enable brings it back.
TEST_F(WholeStackStressTest, RebalanceVetoedThenDoneAndEveryOtherRestartFailing)
{
    RebalanceVetoedThenDone(StressCycles(kCycles), true);
}

// Pulled out at a seeded microframe with everything running.
TEST_F(WholeStackStressTest, SurpriseRemovalAtSeededMomentsWhileEverythingRuns)
{
    SurpriseRemovalsAtSeededMoments(StressCycles(kCycles), 20261223);
}

// Pulled out a few microframes before one of the calls that wait on the
// device, so that the removal lands inside it: an ASIO rate change, buffer
// size change (createBuffers), start and stop; a KS state change of a pin;
// a MIDI input's start and stop.
TEST_F(WholeStackStressTest, SurpriseRemovalInsideAsioKsAndMidiStateChanges)
{
    const uint32_t seed = 20261224;
    std::mt19937 random(seed);
    enum Call { AsioRate, AsioCreateBuffers, AsioStop, AsioStart, KsStop, KsRun, MidiStop, MidiStart, kCalls };
    for (size_t cycle = 0; cycle < std::max<size_t>(StressCycles(kCycles), kCalls); ++cycle) {
        const auto call = static_cast<Call>(cycle % kCalls);
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", call " + std::to_string(call) + ", seed " +
                     std::to_string(seed));
        machine.Usb().UnplugAfter(port, std::uniform_int_distribution<ULONG>(0, 8)(random));
        switch (call) {
        case AsioRate:
            asio->SetSampleRate(96000);
            break;
        case AsioCreateBuffers:
            asio->RecreateBuffers(256);
            break;
        case AsioStop:
            asio->StopOnly();
            break;
        case AsioStart:
            asio->StopOnly();
            asio->StartOnly();
            break;
        case KsStop:
        case KsRun:
            CycleWaveRt(ModeOf(cycle), call == KsRun);
            break;
        case MidiStop:
        case MidiStart:
            CycleMidiInputs(call == MidiStart);
            break;
        default:
            break;
        }
        Pump(10);
        ASSERT_NO_FATAL_FAILURE(RecoverFromUnplug());
        ASSERT_NO_FATAL_FAILURE(StartLoad(ModeOf(cycle)));
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());
        ++Figures().cycles;
    }
}

// S3 and back with every client holding its handles and streaming.
TEST_F(WholeStackStressTest, SleepAndResumeWithEverythingRunning)
{
    SleepAndResume(StressCycles(kCycles));
}

}  // namespace
}  // namespace stacktest
