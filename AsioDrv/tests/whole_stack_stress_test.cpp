// The whole driver stack through Plug and Play, power and low-resources
// sequences with everything at work at once: Lumoi2DRV on the audio
// function, PeltoDuoWdmRt on its child with the audio engine's own loop
// streaming on all six endpoints (position mode, or event mode every other
// cycle), Lumoi2Asio in a host process streaming six channels each way, and
// ZovMidiport on the MIDI function with a program sending and receiving
// through two DIN ports.
// After every cycle: the pool ledger back where it was, the processes
// holding nothing of a device that went, the verifier silent, and audio and
// MIDI flowing again.
//
// LUMO_STRESS_CYCLES sets the cycles per sequence (4 unless set, and at
// least one per call for the removals inside calls: a cycle costs about a
// second of wall time under the sanitizers);
// the long run sets 1000 and reads the figures printed at the end.
#include "whole_stack_asio_load.h"

#include "driver_fixture.h"
#include "driver_test_support.h"
#include "engine_streams.h"
#include "wavert_machine.h"
#include "zovmidiport.h"

#include "pnp.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace stacktest {
namespace {

using platform::DeviceNodeState;
using platform::audio::StreamMode;

size_t StressCycles()
{
    const char* text = std::getenv("LUMO_STRESS_CYCLES");
    const long cycles = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return cycles > 0 ? static_cast<size_t>(cycles) : 4;
}

struct StressFigures {
    size_t cycles = 0;
    size_t unplugs = 0;
    size_t failuresInjected = 0;
    uint64_t asioFrames = 0;
    uint64_t waveRtFrames = 0;
    uint64_t midiBytes = 0;
    ~StressFigures()
    {
        std::printf("stress (whole stack): %zu cycles, %zu unplugs, %zu allocation failures injected, "
                    "%llu ASIO frames each way on 6 channels, %llu WaveRT frames on 6 endpoints, "
                    "%llu MIDI bytes received\n",
                    cycles, unplugs, failuresInjected, static_cast<unsigned long long>(asioFrames),
                    static_cast<unsigned long long>(waveRtFrames), static_cast<unsigned long long>(midiBytes));
    }
};

StressFigures& Figures()
{
    static StressFigures figures;
    return figures;
}

constexpr long kAsioBuffer = 128;

// The engine streams in position mode, and every other cycle in event mode.
StreamMode ModeOf(size_t cycle)
{
    return cycle % 2 == 1 ? StreamMode::Event : StreamMode::Position;
}

// What the engine streams on one endpoint: a ramp out; in, the frames
// counted, which come in order and none twice.
class EndpointClient final : public platform::audio::StreamClient {
public:
    void Render(ULONGLONG first, UCHAR* data, ULONG frames) override
    {
        for (ULONG f = 0; f < frames; ++f) {
            std::memset(data + size_t{f} * block, static_cast<int>((first + f) & 0x7F), block);
        }
    }
    void Capture(ULONGLONG first, const UCHAR*, ULONG frames) override
    {
        EXPECT_EQ(first, captured) << "capture frames in order, none twice";
        captured = first + frames;
    }
    void Opened(const WAVEFORMATEX& format) override
    {
        block = format.nBlockAlign;
        captured = 0;
    }

private:
    ULONG block = 0;
    ULONGLONG captured = 0;
};

struct EngineStream {
    std::unique_ptr<EndpointClient> client = std::make_unique<EndpointClient>();
    size_t id = 0;
    bool capture = false;
};

platform::MachineOptions StackMachine(const sim::LumoDeviceConfig& config)
{
    platform::MachineOptions options;
    options.drivers = {
        {cntrltest::kAudioHardwareId, u"Lumoi2DRV", CntrlDriverEntry, wavertrel::kMediaClass},
        {CNTRL_CHILD_HARDWARE_ID, u"PeltoDuoWdmRt", PeltoDuoDriverEntry},
        {miditest::MidiHardwareId(config), u"ZovMidiport", ZovMidiDriverEntry, wavertrel::kMediaClass},
    };
    return options;
}

class WholeStackStressTest : public ::testing::Test {
protected:
    WholeStackStressTest()
        : device(miditest::InstantMidi()),
          machine(StackMachine(miditest::InstantMidi()))
    {
    }

    void SetUp() override
    {
        port = machine.Usb().Plug(device);
        ASSERT_NE(port, 0u);
        device.SetDinLoopback(sim::kDinCable1, true);
        device.SetDinLoopback(sim::kDinCable2, true);
        asioProcess = platform::ProcessReference(Processes().Create("daw.exe"));
        midiProcess = platform::ProcessReference(Processes().Create("midiapp.exe"));
        ASSERT_TRUE(AsioLoad::Register(asioProcess.Get()));
        asio = std::make_unique<AsioLoad>(asioProcess.Get());
        engine = std::make_unique<platform::audio::AudioEngine>();
        ASSERT_NO_FATAL_FAILURE(StartLoad(StreamMode::Position));
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());
        // What the drivers hold with the device started and no client.
        StopLoad();
        Pump(2);
        baseline = AllDriverAllocations();
        ASSERT_NO_FATAL_FAILURE(StartLoad(StreamMode::Position));
    }

    void TearDown() override
    {
        if (asio) {
            StopLoad();
        }
        engine.reset();
    }

    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    platform::Pool& Pool() { return machine.GetKernel().GetPool(); }
    platform::ProcessManager& Processes() { return machine.GetKernel().Processes(); }

    platform::DeviceNode* NodeWith(std::u16string_view interfaceNumber)
    {
        for (PDEVICE_OBJECT pdo : machine.Usb().FunctionPdos(port)) {
            platform::DeviceNode* node = machine.Pnp().NodeOf(pdo);
            if (node != nullptr && node->InstancePath().find(interfaceNumber) != std::u16string::npos) {
                return node;
            }
        }
        return nullptr;
    }
    platform::DeviceNode* AudioNode() { return NodeWith(u"MI_00"); }
    platform::DeviceNode* ChildNode()
    {
        platform::DeviceNode* audio = AudioNode();
        return audio == nullptr || audio->Children().empty() ? nullptr : audio->Children()[0];
    }
    size_t Count(std::span<const ULONG> tags)
    {
        size_t count = 0;
        for (ULONG tag : tags) {
            count += Pool().OutstandingCount(tag);
        }
        return count;
    }
    size_t AllDriverAllocations()
    {
        return Count(cntrltest::kDriverTags) + Count(wavertrel::kPeltoTags) + Count(miditest::kDriverTags) +
               Pool().OutstandingCount(TAG_ASIO_MEMORY);
    }

    //
    // The load.
    //

    void StartAsio() { ASSERT_STREQ(asio->Start(kAsioBuffer), ""); }
    void StopAsio() { asio->Stop(); }

    struct MidiPort {
        HMIDIOUT out = nullptr;
        HMIDIIN in = nullptr;
        miditest::InputRecorder recorder;
        std::vector<CHAR> storage = std::vector<CHAR>(1024);
        MIDIHDR header{};
    };
    void StartMidi()
    {
        platform::ProcessScope inProgram(midiProcess.Get());
        for (UINT index = 0; index < 2; ++index) {
            auto& p = midiPorts[index];
            p = std::make_unique<MidiPort>();
            ASSERT_EQ(midiOutOpen(&p->out, index, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
            ASSERT_EQ(midiInOpen(&p->in, index, reinterpret_cast<DWORD_PTR>(&miditest::InputRecorder::Callback),
                                 reinterpret_cast<DWORD_PTR>(&p->recorder), CALLBACK_FUNCTION),
                      MMSYSERR_NOERROR);
            p->header.lpData = p->storage.data();
            p->header.dwBufferLength = static_cast<DWORD>(p->storage.size());
            ASSERT_EQ(midiInPrepareHeader(p->in, &p->header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(midiInAddBuffer(p->in, &p->header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(midiInStart(p->in), MMSYSERR_NOERROR);
        }
    }
    void StopMidi()
    {
        platform::ProcessScope inProgram(midiProcess.Get());
        for (auto& p : midiPorts) {
            if (!p) {
                continue;
            }
            if (p->in != nullptr) {
                midiInStop(p->in);
                midiInReset(p->in);
                midiInUnprepareHeader(p->in, &p->header, sizeof(MIDIHDR));
                midiInClose(p->in);
            }
            if (p->out != nullptr) {
                midiOutClose(p->out);
            }
            p.reset();
        }
    }

    // The engine's loop opens every endpoint it finds and streams it.
    void StartWaveRt(StreamMode mode)
    {
        loop = std::make_unique<platform::audio::StreamLoop>(*engine);
        const std::vector<platform::audio::Endpoint> endpoints = engine->FindEndpoints();
        ASSERT_EQ(endpoints.size(), 6u);
        for (const platform::audio::Endpoint& endpoint : endpoints) {
            EngineStream stream;
            stream.capture = endpoint.kind == platform::audio::EndpointKind::Capture;
            ASSERT_EQ(loop->Open(endpoint, mode, stream.client.get(), &stream.id), STATUS_SUCCESS);
            streams.push_back(std::move(stream));
        }
    }
    // The engine steps every stream down and closes its pin and filter.
    void StopWaveRt()
    {
        loop.reset();
        streams.clear();
    }
    void StartLoad(StreamMode mode)
    {
        ASSERT_NO_FATAL_FAILURE(StartWaveRt(mode));
        ASSERT_NO_FATAL_FAILURE(StartAsio());
        ASSERT_NO_FATAL_FAILURE(StartMidi());
    }
    void StopLoad()
    {
        StopAsio();
        StopWaveRt();
        StopMidi();
    }

    // A millisecond at a time: the engine's loop serves its streams, the ASIO
    // worker and the WinMM input thread get their moment.
    void Pump(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            if (loop) {
                loop->RunFor(1);
            } else {
                Clock().AdvanceMs(1);
            }
            asio->Settle();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // ASIO switches, every WaveRT pin moves, MIDI comes back on both ports.
    void ExpectFlow()
    {
        const uint64_t switches = asio->Switches();
        std::vector<ULONG> received;
        {
            platform::ProcessScope inProgram(midiProcess.Get());
            for (auto& p : midiPorts) {
                received.push_back(static_cast<ULONG>(p->recorder.Bytes().size()));
                // Note on, note off: running status on the wire, whole messages in.
                ASSERT_EQ(midiOutShortMsg(p->out, 0x00403C90), MMSYSERR_NOERROR);
                ASSERT_EQ(midiOutShortMsg(p->out, 0x00003C80), MMSYSERR_NOERROR);
            }
        }
        ASSERT_TRUE(loop);
        std::vector<platform::audio::StreamStatus> before;
        for (const EngineStream& s : streams) {
            before.push_back(loop->Status(s.id));
        }
        Pump(73);
        const uint64_t moved = asio->Switches() - switches;
        EXPECT_GT(moved, 10u);
        Figures().asioFrames += moved * kAsioBuffer;
        // Every stream moving: more than 20 of the 73 ms (a poll every 10 ms,
        // or a 10 ms packet per event; capture takes what the device
        // brought in whole chunks or packets), none failed, none reopened
        // on the way. The loop's counts are linear: no ring offset that a
        // whole or half turn could hide.
        for (size_t i = 0; i < streams.size(); ++i) {
            SCOPED_TRACE((streams[i].capture ? "capture stream " : "render stream ") + std::to_string(i));
            const platform::audio::StreamStatus after = loop->Status(streams[i].id);
            ASSERT_EQ(after.status, STATUS_SUCCESS);
            ASSERT_EQ(after.opens, before[i].opens);
            const ULONGLONG frames = after.frames - before[i].frames;
            EXPECT_GT(frames, ULONGLONG{after.rate} * 20 / 1000);
            Figures().waveRtFrames += frames;
        }
        for (size_t index = 0; index < 2; ++index) {
            const size_t now = midiPorts[index]->recorder.Bytes().size();
            EXPECT_EQ(now, received[index] + 6) << "MIDI port " << index;
            Figures().midiBytes += now - received[index];
        }
    }

    // With every client gone, the drivers hold what they held at the start.
    void ExpectNothingLeaked()
    {
        Pump(2);
        EXPECT_EQ(AllDriverAllocations(), baseline);
    }

    // Everyone lets go of a device that went; the removal completes; the
    // device comes back and the load starts again.
    void RecoverFromUnplug()
    {
        StopLoad();
        machine.Pnp().RunQueuedWork();
        Pump(5);
        ASSERT_TRUE(machine.Usb().FunctionPdos(port).empty());
        EXPECT_EQ(Count(cntrltest::kDriverTags), 0u);
        EXPECT_EQ(Count(wavertrel::kPeltoTags), 0u);
        EXPECT_EQ(Count(miditest::kDriverTags), 0u);
        EXPECT_EQ(Pool().OutstandingCount(TAG_ASIO_MEMORY), 0u);
        EXPECT_EQ(Processes().ViewCount(asioProcess.Get()), 0u);
        EXPECT_EQ(Processes().ViewCount(engine->Process()), 0u);
        ++Figures().unplugs;
        port = machine.Usb().Plug(device);
        ASSERT_NE(port, 0u);
        machine.Pnp().RunQueuedWork();
    }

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
    std::unique_ptr<MidiPort> midiPorts[2];
    size_t baseline = 0;
};

// Device Manager's disable with every client at work: the engine's open
// pins veto the removal, the audio goes on; once the engine closes them the
// disable completes (the ASIO host loses its device, MIDI on its own
// function keeps flowing), and the enable brings everything back.
TEST_F(WholeStackStressTest, DisableVetoedByOpenPinsThenCompletedThenEnabled)
{
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        platform::DeviceNode* audio = AudioNode();
        ASSERT_NE(audio, nullptr);
        ASSERT_NE(machine.Pnp().DisableDevice(*audio), STATUS_SUCCESS);
        ASSERT_EQ(audio->State(), DeviceNodeState::Started);
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());

        StopWaveRt();
        StopAsio();
        ASSERT_EQ(machine.Pnp().DisableDevice(*audio), STATUS_SUCCESS);
        EXPECT_EQ(Count(wavertrel::kPeltoTags), 0u);
        ASSERT_EQ(machine.Pnp().EnableDevice(*audio), STATUS_SUCCESS);
        if (ChildNode() != nullptr && ChildNode()->State() == DeviceNodeState::Disabled) {
            ASSERT_EQ(machine.Pnp().EnableDevice(*ChildNode()), STATUS_SUCCESS);
        }
        StopMidi();
        ASSERT_NO_FATAL_FAILURE(StartLoad(ModeOf(cycle)));
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());
        StopLoad();
        ExpectNothingLeaked();
        ASSERT_NO_FATAL_FAILURE(StartLoad(ModeOf(cycle)));
        ++Figures().cycles;
    }
}

// A rebalance is vetoed while the child holds the USB driver's interface;
// with the engine's pins closed the child restarts, and every other cycle
// that restart fails (a seeded allocation of the driver or PortCls), leaves
// the child failed, and a later enable brings it back.
TEST_F(WholeStackStressTest, RebalanceVetoedThenDoneAndEveryOtherRestartFailing)
{
    std::mt19937 random(20261222);
    std::vector<ULONG> tags(std::begin(wavertrel::kPeltoTags), std::end(wavertrel::kPeltoTags));
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Pnp().RebalanceDevice(*AudioNode()), STATUS_UNSUCCESSFUL);
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());

        StopWaveRt();
        platform::DeviceNode* child = ChildNode();
        ASSERT_NE(child, nullptr);
        const bool failRestart = cycle % 2 == 1;
        if (failRestart) {
            Pool().FailNthAllocationWithTags(tags, std::uniform_int_distribution<size_t>(1, 30)(random));
        }
        const NTSTATUS status = machine.Pnp().RebalanceDevice(*child);
        const bool injected = failRestart && Pool().PendingNthFailure() == 0;
        Pool().ClearFailureInjection();
        Figures().failuresInjected += injected;
        if (!NT_SUCCESS(status)) {
            ASSERT_TRUE(injected) << std::hex << status;
            ASSERT_EQ(child->State(), DeviceNodeState::Failed);
            EXPECT_EQ(Count(wavertrel::kPeltoTags), 0u);
            ASSERT_EQ(machine.Pnp().EnableDevice(*child), STATUS_SUCCESS);
        }
        // The ASIO host and MIDI never stopped.
        ASSERT_NO_FATAL_FAILURE(StartWaveRt(ModeOf(cycle)));
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());
        StopLoad();
        ExpectNothingLeaked();
        ASSERT_NO_FATAL_FAILURE(StartLoad(ModeOf(cycle)));
        ++Figures().cycles;
    }
}

// Pulled out at a seeded microframe with everything running.
TEST_F(WholeStackStressTest, SurpriseRemovalAtSeededMomentsWhileEverythingRuns)
{
    const uint32_t seed = 20261223;
    std::mt19937 random(seed);
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed));
        machine.Usb().UnplugAfter(port, std::uniform_int_distribution<ULONG>(0, 400)(random));
        Pump(60);
        ASSERT_NO_FATAL_FAILURE(RecoverFromUnplug());
        ASSERT_NO_FATAL_FAILURE(StartLoad(ModeOf(cycle)));
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());
        ++Figures().cycles;
    }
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
    for (size_t cycle = 0; cycle < std::max<size_t>(StressCycles(), kCalls); ++cycle) {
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
            // The engine steps its streams down to STOP and closes them;
            // for RUN it opens them again, stepping up through ACQUIRE and
            // PAUSE (a stream the removal refused is simply not there).
            for (const EngineStream& s : streams) {
                loop->Close(s.id);
            }
            if (call == KsRun) {
                for (const platform::audio::Endpoint& endpoint : engine->FindEndpoints()) {
                    EngineStream stream;
                    stream.capture = endpoint.kind == platform::audio::EndpointKind::Capture;
                    if (NT_SUCCESS(loop->Open(endpoint, ModeOf(cycle), stream.client.get(), &stream.id))) {
                        streams.push_back(std::move(stream));
                    }
                }
            }
            break;
        case MidiStop:
        case MidiStart: {
            platform::ProcessScope inProgram(midiProcess.Get());
            for (auto& p : midiPorts) {
                midiInStop(p->in);
                if (call == MidiStart) {
                    midiInStart(p->in);
                }
            }
            break;
        }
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
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
        ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
        Pump(17);
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());
        ++Figures().cycles;
    }
    StopLoad();
    ExpectNothingLeaked();
    ASSERT_NO_FATAL_FAILURE(StartLoad(StreamMode::Position));
}

}  // namespace
}  // namespace stacktest
