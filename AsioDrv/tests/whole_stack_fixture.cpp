#include "whole_stack_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace stacktest {

using platform::DeviceNodeState;
using platform::audio::StreamMode;

size_t StressCycles(size_t byDefault)
{
    const char* text = std::getenv("LUMO_STRESS_CYCLES");
    const long cycles = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return cycles > 0 ? static_cast<size_t>(cycles) : byDefault;
}

StressFigures::~StressFigures()
{
    std::printf("stress (%s): %zu cycles, %zu unplugs, %zu allocation failures injected, "
                "%llu ASIO frames each way on 6 channels, %llu WaveRT frames on 6 endpoints, "
                "%llu MIDI bytes received\n",
                name, cycles, unplugs, failuresInjected, static_cast<unsigned long long>(asioFrames),
                static_cast<unsigned long long>(waveRtFrames), static_cast<unsigned long long>(midiBytes));
}

StressFigures& Figures()
{
    static StressFigures figures;
    return figures;
}

void EndpointClient::Render(ULONGLONG first, UCHAR* data, ULONG frames)
{
    for (ULONG f = 0; f < frames; ++f) {
        std::memset(data + size_t{f} * block, static_cast<int>((first + f) & 0x7F), block);
    }
}

void EndpointClient::Capture(ULONGLONG first, const UCHAR*, ULONG frames)
{
    EXPECT_EQ(first, captured) << "capture frames in order, none twice";
    captured = first + frames;
}

void EndpointClient::Opened(const WAVEFORMATEX& format)
{
    block = format.nBlockAlign;
    captured = 0;
}

namespace {

platform::MachineOptions StackMachine(const sim::LumoDeviceConfig& config, platform::TimeMode timeMode)
{
    platform::MachineOptions options;
    // On the wall clock the bus stays with the host (the default): the
    // streams must run without underruns on a machine the other tests load.
    options.timeMode = timeMode;
    options.drivers = {
        {cntrltest::kAudioHardwareId, u"Lumoi2DRV", CntrlDriverEntry, wavertrel::kMediaClass},
        {CNTRL_CHILD_HARDWARE_ID, u"PeltoDuoWdmRt", PeltoDuoDriverEntry},
        {miditest::MidiHardwareId(config), u"ZovMidiport", ZovMidiDriverEntry, wavertrel::kMediaClass},
    };
    return options;
}

// On the wall clock the loop's thread can be kept from its wake-ups for
// tens of milliseconds by a sanitizer's build on a busy machine: buffers of
// 160 ms or more.
platform::audio::StreamLoopOptions LoopOptions(platform::TimeMode timeMode)
{
    platform::audio::StreamLoopOptions options;
    if (timeMode == platform::TimeMode::Real) {
        options.positionBufferMs = 500;
        options.packetMs = 40;
    }
    return options;
}

}  // namespace

struct WholeStackTest::MidiPort {
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    miditest::InputRecorder recorder;
    std::vector<CHAR> storage = std::vector<CHAR>(1024);
    MIDIHDR header{};
};

WholeStackTest::WholeStackTest(platform::TimeMode mode)
    : timeMode(mode),
      device(miditest::InstantMidi()),
      machine(StackMachine(miditest::InstantMidi(), mode))
{
    if (RealTime()) {
        Figures().name = "whole stack, wall clock";
    }
}

WholeStackTest::~WholeStackTest() = default;

void WholeStackTest::SetUp()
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
    // What the drivers hold with the device started and no client: on the
    // wall clock, once two looks 20 ms apart agree.
    StopLoad();
    Pump(2);
    baseline = DriverPool();
    for (int look = 0; RealTime() && look < 50; ++look) {
        Pump(20);
        const std::map<ULONG, size_t> now = DriverPool();
        if (now == baseline) {
            break;
        }
        baseline = now;
    }
    ASSERT_NO_FATAL_FAILURE(StartLoad(StreamMode::Position));
}

void WholeStackTest::TearDown()
{
    if (asio) {
        StopLoad();
    }
    engine.reset();
}

platform::DeviceNode* WholeStackTest::AudioNode()
{
    for (PDEVICE_OBJECT pdo : machine.Usb().FunctionPdos(port)) {
        platform::DeviceNode* node = machine.Pnp().NodeOf(pdo);
        if (node != nullptr && node->InstancePath().find(u"MI_00") != std::u16string::npos) {
            return node;
        }
    }
    return nullptr;
}

platform::DeviceNode* WholeStackTest::ChildNode()
{
    platform::DeviceNode* audio = AudioNode();
    return audio == nullptr || audio->Children().empty() ? nullptr : audio->Children()[0];
}

size_t WholeStackTest::AllDriverAllocations()
{
    return Count(cntrltest::kDriverTags) + Count(wavertrel::kPeltoTags) + Count(miditest::kDriverTags) +
           Pool().OutstandingCount(TAG_ASIO_MEMORY);
}

std::map<ULONG, size_t> WholeStackTest::DriverPool()
{
    std::map<ULONG, size_t> counts;
    for (std::span<const ULONG> tags :
         {std::span<const ULONG>(cntrltest::kDriverTags), std::span<const ULONG>(wavertrel::kPeltoTags),
          std::span<const ULONG>(miditest::kDriverTags)}) {
        for (ULONG tag : tags) {
            counts[tag] = Pool().OutstandingCount(tag);
        }
    }
    counts[TAG_ASIO_MEMORY] = Pool().OutstandingCount(TAG_ASIO_MEMORY);
    // The MIDI driver's packet queues keep the nodes of the most packets
    // they held at once for reuse until the device goes; how many depends on
    // when the machine's threads ran. What the driver keeps is not counted.
    counts[TAG_REQUEST] -= std::min<size_t>(counts[TAG_REQUEST], PacketQueueCachedNodes());
    return counts;
}

void WholeStackTest::StartAsio()
{
    ASSERT_STREQ(asio->Start(kAsioBuffer), "");
}

void WholeStackTest::StartMidi()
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

void WholeStackTest::StopMidi()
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

void WholeStackTest::StartWaveRt(StreamMode mode)
{
    loop = std::make_unique<platform::audio::StreamLoop>(*engine, LoopOptions(timeMode));
    const std::vector<platform::audio::Endpoint> endpoints = engine->FindEndpoints();
    ASSERT_EQ(endpoints.size(), 6u);
    for (const platform::audio::Endpoint& endpoint : endpoints) {
        EngineStream stream;
        stream.capture = endpoint.kind == platform::audio::EndpointKind::Capture;
        ASSERT_EQ(loop->Open(endpoint, mode, stream.client.get(), &stream.id), STATUS_SUCCESS);
        streams.push_back(std::move(stream));
    }
    if (RealTime()) {
        ASSERT_EQ(loop->Start(), STATUS_SUCCESS);
    }
}

void WholeStackTest::StopWaveRt()
{
    // The loop's thread ends before the streams close.
    loop.reset();
    streams.clear();
}

void WholeStackTest::StartLoad(StreamMode mode)
{
    ASSERT_NO_FATAL_FAILURE(StartWaveRt(mode));
    ASSERT_NO_FATAL_FAILURE(StartAsio());
    ASSERT_NO_FATAL_FAILURE(StartMidi());
}

void WholeStackTest::StopLoad()
{
    StopAsio();
    StopWaveRt();
    StopMidi();
}

void WholeStackTest::CycleWaveRt(StreamMode mode, bool reopen)
{
    for (const EngineStream& s : streams) {
        loop->Close(s.id);
    }
    if (!reopen) {
        return;
    }
    for (const platform::audio::Endpoint& endpoint : engine->FindEndpoints()) {
        EngineStream stream;
        stream.capture = endpoint.kind == platform::audio::EndpointKind::Capture;
        if (NT_SUCCESS(loop->Open(endpoint, mode, stream.client.get(), &stream.id))) {
            streams.push_back(std::move(stream));
        }
    }
}

void WholeStackTest::CycleMidiInputs(bool restart)
{
    platform::ProcessScope inProgram(midiProcess.Get());
    for (auto& p : midiPorts) {
        midiInStop(p->in);
        if (restart) {
            midiInStart(p->in);
        }
    }
}

void WholeStackTest::Pump(int ms)
{
    if (RealTime()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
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

template <typename Done>
bool WholeStackTest::Eventually(int limitMs, Done done)
{
    for (int waited = 0; !done(); waited += 5) {
        if (waited >= limitMs) {
            return false;
        }
        Pump(5);
    }
    return true;
}

void WholeStackTest::ExpectFlow()
{
    ASSERT_TRUE(loop);
    const uint64_t switches = asio->Switches();
    std::vector<size_t> received;
    {
        platform::ProcessScope inProgram(midiProcess.Get());
        for (auto& p : midiPorts) {
            received.push_back(p->recorder.Bytes().size());
            // Note on, note off: running status on the wire, whole messages in.
            ASSERT_EQ(midiOutShortMsg(p->out, 0x00403C90), MMSYSERR_NOERROR);
            ASSERT_EQ(midiOutShortMsg(p->out, 0x00003C80), MMSYSERR_NOERROR);
        }
    }
    std::vector<platform::audio::StreamStatus> before;
    for (const EngineStream& s : streams) {
        before.push_back(loop->Status(s.id));
    }
    // Every stream moving: more than 20 ms of frames (a poll every 10 ms,
    // or a packet per event; capture takes what the device brought in
    // whole chunks or packets), none failed, none reopened on the way. The
    // loop's counts are linear: no ring offset that a whole or half turn
    // could hide. In virtual time 73 ms of it; on the wall clock, as long
    // as it takes a loaded machine, up to 10 s.
    const auto streamMoved = [&](size_t i, const platform::audio::StreamStatus& after) {
        return after.frames - before[i].frames > ULONGLONG{after.rate} * 20 / 1000;
    };
    const auto flowing = [&] {
        if (asio->Switches() - switches <= 10) {
            return false;
        }
        for (size_t i = 0; i < streams.size(); ++i) {
            const platform::audio::StreamStatus after = loop->Status(streams[i].id);
            if (!NT_SUCCESS(after.status) || !streamMoved(i, after)) {
                return false;
            }
        }
        for (size_t index = 0; index < 2; ++index) {
            if (midiPorts[index]->recorder.Bytes().size() < received[index] + 6) {
                return false;
            }
        }
        return true;
    };
    if (RealTime()) {
        Eventually(10000, flowing);
        Pump(5);  // MIDI: nothing more than the two messages comes
    } else {
        Pump(73);
    }
    const uint64_t moved = asio->Switches() - switches;
    EXPECT_GT(moved, 10u);
    Figures().asioFrames += moved * kAsioBuffer;
    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE((streams[i].capture ? "capture stream " : "render stream ") + std::to_string(i));
        const platform::audio::StreamStatus after = loop->Status(streams[i].id);
        ASSERT_EQ(after.status, STATUS_SUCCESS);
        ASSERT_EQ(after.opens, before[i].opens);
        EXPECT_TRUE(streamMoved(i, after)) << after.frames - before[i].frames << " frames at " << after.rate;
        Figures().waveRtFrames += after.frames - before[i].frames;
    }
    for (size_t index = 0; index < 2; ++index) {
        const size_t now = midiPorts[index]->recorder.Bytes().size();
        EXPECT_EQ(now, received[index] + 6) << "MIDI port " << index;
        Figures().midiBytes += now - received[index];
    }
}

void WholeStackTest::ExpectNothingLeaked()
{
    // On the wall clock the last completions of a closing stream may still
    // be on their way back.
    const auto asAtStart = [&](const std::map<ULONG, size_t>& now, ULONG tag) {
        return now.at(tag) == baseline.at(tag);
    };
    Pump(2);
    Eventually(RealTime() ? 3000 : 0, [&] {
        const std::map<ULONG, size_t> now = DriverPool();
        return std::all_of(baseline.begin(), baseline.end(), [&](const auto& entry) { return asAtStart(now, entry.first); });
    });
    const std::map<ULONG, size_t> now = DriverPool();
    for (const auto& [tag, count] : baseline) {
        EXPECT_TRUE(asAtStart(now, tag)) << "pool tag " << std::string(reinterpret_cast<const char*>(&tag), 4) << ": "
                                         << now.at(tag) << " allocations, " << count << " at the start";
    }
}

void WholeStackTest::RecoverFromUnplug()
{
    StopLoad();
    Eventually(RealTime() ? 5000 : 5, [&] {
        machine.Pnp().RunQueuedWork();
        return machine.Usb().FunctionPdos(port).empty() && AllDriverAllocations() == 0;
    });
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

void WholeStackTest::EndCycle(StreamMode mode)
{
    ASSERT_NO_FATAL_FAILURE(ExpectFlow());
    StopLoad();
    ExpectNothingLeaked();
    ASSERT_NO_FATAL_FAILURE(StartLoad(mode));
    ++Figures().cycles;
}

void WholeStackTest::DisableVetoedThenCompletedThenEnabled(size_t cycles)
{
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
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
        ASSERT_NO_FATAL_FAILURE(EndCycle(ModeOf(cycle)));
    }
}

void WholeStackTest::RebalanceVetoedThenDone(size_t cycles, bool failEveryOtherRestart)
{
    std::mt19937 random(20261222);
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Pnp().RebalanceDevice(*AudioNode()), STATUS_UNSUCCESSFUL);
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());

        StopWaveRt();
        platform::DeviceNode* child = ChildNode();
        ASSERT_NE(child, nullptr);
        const bool failRestart = failEveryOtherRestart && cycle % 2 == 0;
        if (failRestart) {
            Pool().FailNthAllocationWithTags(wavertrel::kPeltoTags,
                                             std::uniform_int_distribution<size_t>(1, 30)(random));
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
        ASSERT_NO_FATAL_FAILURE(EndCycle(ModeOf(cycle)));
    }
}

void WholeStackTest::SurpriseRemovalsAtSeededMoments(size_t cycles, uint32_t seed)
{
    std::mt19937 random(seed);
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed));
        machine.Usb().UnplugAfter(port, std::uniform_int_distribution<ULONG>(0, 400)(random));
        Pump(60);
        ASSERT_NO_FATAL_FAILURE(RecoverFromUnplug());
        ASSERT_NO_FATAL_FAILURE(StartLoad(ModeOf(cycle)));
        ASSERT_NO_FATAL_FAILURE(ExpectFlow());
        ++Figures().cycles;
    }
}

void WholeStackTest::SleepAndResume(size_t cycles)
{
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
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

}  // namespace stacktest
