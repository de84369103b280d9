// The whole driver stack at work at once, for the Plug and Play, power and
// low-resources runs: Lumoi2DRV on the audio function, PeltoDuoWdmRt on its
// child with the audio engine's own loop streaming on all six endpoints
// (position or event mode), Lumoi2Asio in a host process streaming six
// channels each way, and ZovMidiport on the MIDI function with a program
// sending and receiving through two DIN ports (looped back on the device).
//
// In virtual time the test's thread runs the engine's loop a millisecond at
// a time and lets the ASIO worker and the WinMM threads catch up after each;
// on the wall clock the machine runs by itself (the bus on its thread, the
// bus paced by the host), the engine's loop runs on a thread of its own and
// the test's thread only waits and looks.
#pragma once

#include "whole_stack_asio_load.h"

#include "driver_fixture.h"
#include "driver_test_support.h"
#include "engine_streams.h"
#include "wavert_machine.h"
#include "zovmidiport.h"

#include "pnp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace stacktest {

// LUMO_STRESS_CYCLES, or `byDefault` unless it is set.
size_t StressCycles(size_t byDefault);

// Under ThreadSanitizer, where a cycle costs several times more, CI runs
// fewer cycles.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// What a run moved; printed when the program ends, under `name`.
struct StressFigures {
    const char* name = "whole stack";
    size_t cycles = 0;
    size_t unplugs = 0;
    size_t failuresInjected = 0;
    uint64_t asioFrames = 0;
    uint64_t waveRtFrames = 0;
    uint64_t midiBytes = 0;
    ~StressFigures();
};
StressFigures& Figures();

inline constexpr long kAsioBuffer = 128;

// The engine streams in position mode, and every other cycle in event mode.
inline platform::audio::StreamMode ModeOf(size_t cycle)
{
    return cycle % 2 == 1 ? platform::audio::StreamMode::Event : platform::audio::StreamMode::Position;
}

// What the engine streams on one endpoint: a ramp out; in, the frames
// counted, which come in order and none twice. Only the loop calls it (on
// the test's thread in virtual time, on its own on the wall clock).
class EndpointClient final : public platform::audio::StreamClient {
public:
    void Render(ULONGLONG first, UCHAR* data, ULONG frames) override;
    void Capture(ULONGLONG first, const UCHAR* data, ULONG frames) override;
    void Opened(const WAVEFORMATEX& format) override;

private:
    ULONG block = 0;
    ULONGLONG captured = 0;
};

struct EngineStream {
    std::unique_ptr<EndpointClient> client = std::make_unique<EndpointClient>();
    size_t id = 0;
    bool capture = false;
};

class WholeStackTest : public ::testing::Test {
protected:
    explicit WholeStackTest(platform::TimeMode timeMode);
    ~WholeStackTest() override;

    void SetUp() override;
    void TearDown() override;

    bool RealTime() const { return timeMode == platform::TimeMode::Real; }
    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    platform::Pool& Pool() { return machine.GetKernel().GetPool(); }
    platform::ProcessManager& Processes() { return machine.GetKernel().Processes(); }

    platform::DeviceNode* AudioNode();
    platform::DeviceNode* ChildNode();
    size_t Count(std::span<const ULONG> tags) { return cntrltest::OutstandingCount(Pool(), tags); }
    size_t AllDriverAllocations();
    // Every driver's allocations by pool tag, less the MIDI packet-queue
    // nodes the driver keeps for reuse.
    std::map<ULONG, size_t> DriverPool();

    //
    // The load.
    //

    void StartAsio();
    void StopAsio() { asio->Stop(); }
    void StartMidi();
    void StopMidi();
    // The engine's loop opens every endpoint it finds and streams it (on
    // the wall clock, on its own thread).
    void StartWaveRt(platform::audio::StreamMode mode);
    // The engine steps every stream down and closes its pin and filter.
    void StopWaveRt();
    void StartLoad(platform::audio::StreamMode mode);
    void StopLoad();
    // Closes the engine's streams (stepping them down to STOP); with `reopen`,
    // opens them again, stepping up through ACQUIRE and PAUSE to RUN. A
    // stream that a removal refused is simply not there.
    void CycleWaveRt(platform::audio::StreamMode mode, bool reopen);
    // Stops and, with `restart`, starts again every MIDI input.
    void CycleMidiInputs(bool restart);

    // `ms` of the machine's time: in virtual time a millisecond at a time,
    // the engine's loop serving its streams, the ASIO worker and the WinMM
    // input thread getting their moment after each; on the wall clock, a
    // wait.
    void Pump(int ms);
    // Pumps until `done` answers true, at most `limitMs` of the machine's time.
    template <typename Done>
    bool Eventually(int limitMs, Done done);
    // ASIO switches, every WaveRT pin moves, MIDI comes back on both ports.
    void ExpectFlow();
    // With every client gone, the drivers hold what they held at the start.
    void ExpectNothingLeaked();
    // Everyone lets go of a device that went; the removal completes; the
    // device comes back.
    void RecoverFromUnplug();

    // The end of a cycle with everything back: flow, every client gone and
    // nothing leaked, then every client again.
    void EndCycle(platform::audio::StreamMode mode);

    // The cycles of each sequence, shared by both clocks.
    void DisableVetoedThenCompletedThenEnabled(size_t cycles);
    void RebalanceVetoedThenDone(size_t cycles, bool failEveryOtherRestart);
    void SurpriseRemovalsAtSeededMoments(size_t cycles, uint32_t seed);
    void SleepAndResume(size_t cycles);

    const platform::TimeMode timeMode;
    sim::LumoDevice device;
    platform::Machine machine;
    AsioInstallation installation;
    unsigned port = 0;
    platform::ProcessReference asioProcess;
    platform::ProcessReference midiProcess;
    std::unique_ptr<platform::audio::AudioEngine> engine;
    std::unique_ptr<platform::audio::StreamLoop> loop;
    std::vector<EngineStream> streams;
    std::unique_ptr<AsioLoad> asio;
    struct MidiPort;
    std::unique_ptr<MidiPort> midiPorts[2];
    std::map<ULONG, size_t> baseline;
};

}  // namespace stacktest
