// lumo_runner: boots a machine, plugs a simulated Lumo i2 into its USB host
// controller, binds Lumoi2DRV to the audio function and lets it stream, in
// real time (default) or virtual time (--virtual), for --seconds seconds.
//
// The runner stands in for the driver's clients, which are not built yet: it
// keeps the playback period FIFO filled with a counting pattern and takes the
// periods out of the capture period FIFO. PeltoDuoWdmRt binds to the child,
// and at start the runner lists the audio endpoints the audio-engine
// stand-in finds. Once a second it prints the rate,
// the accepted feedback, the frames each way, the underruns, the dropped
// capture frames and the capture peak of each channel.
// The audio-engine stand-in streams a tone out of speaker 1 and records
// microphone 1 through PeltoDuoWdmRt; a second line each second gives their
// levels and the level the device played on its first output.
//
// At the end a program sends a note and a SysEx message out of the first DIN
// port through WinMM and the MIDI port driver, and takes them back through the
// port's loopback; the runner prints the round trip. Then Lumoi2Asio is
// installed and registered, and an ASIO host opens it at 64 frames with the
// device's outputs looped back to its inputs: the runner prints the latencies
// the driver reports and the round trip an impulse takes. Last, the control
// panel's MIDI link connects to the device's control firmware: the runner
// prints the device's identity and one line of meters a second
// (--link-seconds).
//
// In real time the device keeps the wall clock's time on the host
// controller's bus thread and the URBs complete on its completion thread (the
// DPC), so a late host shows as missed packets and device underruns; the
// runner prints how late the completions and the bus thread ran, beside how
// late a bare real-time thread woke up meanwhile (the machine's floor). Where the
// machine allows it (Linux SCHED_FIFO, which needs root) the machine's threads
// run at a real-time priority, as DPCs and MMCSS's "Pro Audio" threads run
// above every normal thread on Windows, the bus thread one step above them.
//
// Exit status 0 when the run had no underrun after the first queued period,
// no dropped capture frame, the MIDI came back whole, the ASIO round trip was
// the reported one, the control link connected and reported, and no verifier
// violation.
#include "cntrldrv.h"
#include "control_link.h"
#include "lumoi2drv.h"
#include "peltoduo_driver.h"
#include "zovmidiport.h"

#include <mmsystem.h>

#include "process.h"

#include "asio_loop.h"

#include "audio_engine.h"
#include "engine_streams.h"
#include "audio_format.h"
#include "clock.h"
#include "lumo_descriptors.h"
#include "lumo_device.h"
#include "machine.h"
#include "realtime.h"
#include "verifier.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char16_t kAudioHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_00";
constexpr char16_t kMidiHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_03";

struct Options {
    unsigned seconds = 10;
    bool virtualTime = false;
    ULONG rate = 48000;
    ULONG bufferSize = 256;
    int ppm = 0;
    std::string capture;  // a pcap file for the USB traffic, or empty
    unsigned linkSeconds = 3;
    bool hostPacedBus = false;  // real time: the bus waits for a late host
    bool normalPriority = false;
};

void Usage()
{
    std::fprintf(stderr,
                 "usage: lumo_runner [--seconds N] [--virtual] [--rate HZ] [--buffer FRAMES] [--ppm OFFSET]\n"
                 "                   [--capture FILE] [--link-seconds N] [--host-paced-bus]\n"
                 "  --seconds N       how long to stream (default 10)\n"
                 "  --virtual         virtual time: as fast as the machine runs\n"
                 "  --rate HZ         44100, 48000, 88200, 96000, 176400 or 192000 (default 48000)\n"
                 "  --buffer FRAMES   period size, 32..2048 (default 256)\n"
                 "  --ppm OFFSET      the device clock's offset against the bus (default 0)\n"
                 "  --capture FILE    record the USB traffic into FILE (pcap, opens in Wireshark)\n"
                 "  --link-seconds N  how long to show the control link's meters (default 3)\n"
                 "  --host-paced-bus  real time: the bus waits for a late host instead of keeping\n"
                 "                    the wall clock's time (then nothing the host sends is late)\n"
                 "  --normal-priority real time: the machine's threads at normal priority\n");
}

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](long& out) {
            if (i + 1 >= argc) {
                return false;
            }
            char* end = nullptr;
            out = std::strtol(argv[++i], &end, 10);
            return end != nullptr && *end == '\0';
        };
        long v = 0;
        if (arg == "--virtual") {
            options.virtualTime = true;
        } else if (arg == "--seconds" && value(v) && v > 0) {
            options.seconds = static_cast<unsigned>(v);
        } else if (arg == "--rate" && value(v) && sim::IsSupportedRate(static_cast<std::uint32_t>(v))) {
            options.rate = static_cast<ULONG>(v);
        } else if (arg == "--buffer" && value(v) && v >= 32 && v <= 2048) {
            options.bufferSize = static_cast<ULONG>(v);
        } else if (arg == "--ppm" && value(v) && v > -10000 && v < 10000) {
            options.ppm = static_cast<int>(v);
        } else if (arg == "--link-seconds" && value(v) && v >= 0 && v < 100000) {
            options.linkSeconds = static_cast<unsigned>(v);
        } else if (arg == "--host-paced-bus") {
            options.hostPacedBus = true;
        } else if (arg == "--normal-priority") {
            options.normalPriority = true;
        } else if (arg == "--capture" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.capture = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

CUsbCommon* EngineOf(platform::Machine& machine, unsigned port)
{
    std::vector<PDEVICE_OBJECT> pdos = machine.Usb().FunctionPdos(port);
    if (pdos.empty()) {
        return nullptr;
    }
    platform::DeviceNode* node = machine.Pnp().NodeOf(pdos[0]);
    std::vector<PDEVICE_OBJECT> stack = node != nullptr ? node->Stack() : std::vector<PDEVICE_OBJECT>{};
    if (stack.size() < 2) {
        return nullptr;
    }
    PDEVICE_STATE state = FdoExtension(stack[1])->DeviceState;
    return state != nullptr ? state->Engine : nullptr;
}

// A client in the WaveRT slot: all six channels each way, through FIFOs of its own.
class Client {
public:
    static constexpr int32_t kFifoFrames = 8192;

    explicit Client(CUsbCommon* engine)
        : m_engine(engine), m_period(static_cast<size_t>(engine->StreamBufferSize) * STREAM_CHANNELS),
          m_playbackStorage(static_cast<size_t>(kFifoFrames) * STREAM_CHANNELS),
          m_captureStorage(static_cast<size_t>(kFifoFrames) * STREAM_CHANNELS)
    {
        FifoInit(&m_playback, STREAM_PERIOD_BYTES_PER_FRAME, kFifoFrames, m_playbackStorage.data(), STREAM_CHANNELS,
                 sizeof(LONG), 1);
        FifoInit(&m_capture, STREAM_PERIOD_BYTES_PER_FRAME, kFifoFrames, m_captureStorage.data(), STREAM_CHANNELS,
                 sizeof(LONG), 1);
        Register(&m_playback, &m_capture);
        for (ULONG k = 0; k < STREAM_CHANNELS; ++k) {
            m_engine->SetClientChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, k, TRUE);
            m_engine->SetClientChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, k, TRUE);
        }
    }

    // The engine lets go of the FIFOs before they go.
    ~Client()
    {
        for (ULONG k = 0; k < STREAM_CHANNELS; ++k) {
            m_engine->SetClientChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, k, FALSE);
            m_engine->SetClientChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, k, FALSE);
        }
        Register(nullptr, nullptr);
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Service()
    {
        const int32_t periodFrames = static_cast<int32_t>(m_engine->StreamBufferSize);
        while (FifoWriteAvailable(&m_playback) >= periodFrames) {
            for (ULONG f = 0; f < m_engine->StreamBufferSize; ++f) {
                for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
                    m_period[f * STREAM_CHANNELS + ch] =
                        static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(m_playbackFrame, ch)) << 8);
                }
                ++m_playbackFrame;
            }
            FifoWrite(&m_playback, m_period.data(), periodFrames);
            m_fed = true;
        }
        int32_t frames;
        while ((frames = FifoRead(&m_capture, m_period.data(), periodFrames)) > 0) {
            for (size_t i = 0; i < static_cast<size_t>(frames) * STREAM_CHANNELS; ++i) {
                LONG sample = m_period[i] >> 8;
                ULONG magnitude = static_cast<ULONG>(sample < 0 ? -static_cast<LONGLONG>(sample) : sample);
                m_peaks[i % STREAM_CHANNELS] = std::max(m_peaks[i % STREAM_CHANNELS], magnitude);
            }
        }
    }

    bool Fed() const { return m_fed; }

    // Peaks since the last call, in dBFS of a 24-bit sample.
    std::array<double, STREAM_CHANNELS> TakePeaks()
    {
        std::array<double, STREAM_CHANNELS> db{};
        for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
            db[ch] = m_peaks[ch] == 0 ? -144.0 : 20.0 * std::log10(m_peaks[ch] / 8388608.0);
            m_peaks[ch] = 0;
        }
        return db;
    }

private:
    // What the child interface does when the WaveRT driver registers its FIFOs.
    void Register(PFRAME_FIFO playback, PFRAME_FIFO capture)
    {
        m_engine->Router.AttachFifo(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0, STREAM_CHANNELS, playback);
        m_engine->Router.AttachFifo(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0, STREAM_CHANNELS, capture);
    }

    CUsbCommon* m_engine;
    std::vector<LONG> m_period;
    std::vector<LONG> m_playbackStorage;
    std::vector<LONG> m_captureStorage;
    FRAME_FIFO m_playback{};
    FRAME_FIFO m_capture{};
    std::uint64_t m_playbackFrame = 0;
    std::array<ULONG, STREAM_CHANNELS> m_peaks{};
    bool m_fed = false;
};

// What the MIDI input's callback got: the bytes of short messages and SysEx buffers.
struct MidiReceived {
    std::mutex lock;
    std::vector<UCHAR> bytes;

    static void CALLBACK Callback(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR)
    {
        auto* self = reinterpret_cast<MidiReceived*>(instance);
        std::lock_guard guard(self->lock);
        if (message == MIM_DATA) {
            for (int i = 0; i < 3; ++i) {
                self->bytes.push_back(static_cast<UCHAR>(p1 >> (8 * i)));
            }
        } else if (message == MIM_LONGDATA) {
            auto* header = reinterpret_cast<LPMIDIHDR>(p1);
            self->bytes.insert(self->bytes.end(), header->lpData, header->lpData + header->dwBytesRecorded);
        }
    }
    size_t Size()
    {
        std::lock_guard guard(lock);
        return bytes.size();
    }
};

// A note and 64 bytes of SysEx out of DIN port 1 and back through its loopback.
bool MidiRoundTrip(platform::Machine& machine, sim::LumoDevice& device, bool virtualTime)
{
    platform::Clock& clock = machine.GetKernel().GetClock();
    device.SetDinLoopback(sim::kDinCable1, true);
    PEPROCESS process = machine.GetKernel().Processes().Create("midiloop.exe");
    bool whole = false;
    {
        platform::ProcessScope scope(process);
        MidiReceived received;
        HMIDIOUT out = nullptr;
        HMIDIIN in = nullptr;
        std::vector<CHAR> buffer(256);
        MIDIHDR header{};
        header.lpData = buffer.data();
        header.dwBufferLength = static_cast<DWORD>(buffer.size());
        std::vector<CHAR> sysEx(64);
        for (size_t i = 0; i < sysEx.size(); ++i) {
            sysEx[i] = static_cast<CHAR>(i == 0 ? 0xF0 : i + 1 == sysEx.size() ? 0xF7 : i);
        }
        MIDIHDR outHeader{};
        outHeader.lpData = sysEx.data();
        outHeader.dwBufferLength = static_cast<DWORD>(sysEx.size());
        if (midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR ||
            midiInOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&MidiReceived::Callback),
                       reinterpret_cast<DWORD_PTR>(&received), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
            std::printf("MIDI: the first port did not open\n");
        } else {
            midiInPrepareHeader(in, &header, sizeof(header));
            midiInAddBuffer(in, &header, sizeof(header));
            midiInStart(in);
            midiOutPrepareHeader(out, &outHeader, sizeof(outHeader));
            const LONGLONG sent = clock.Now();
            midiOutShortMsg(out, 0x643C90);
            midiOutLongMsg(out, &outHeader, sizeof(outHeader));
            const size_t expected = 3 + sysEx.size();
            const LONGLONG deadline = sent + 2 * platform::Clock::kSecond;
            while (received.Size() < expected && clock.Now() < deadline) {
                if (virtualTime) {
                    clock.AdvanceMs(1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const double ms = static_cast<double>(clock.Now() - sent) / platform::Clock::kMillisecond;
            {
                std::lock_guard guard(received.lock);
                whole = received.bytes.size() == expected && received.bytes[0] == 0x90 &&
                        std::equal(sysEx.begin(), sysEx.end(), received.bytes.begin() + 3,
                                   [](CHAR a, UCHAR b) { return static_cast<UCHAR>(a) == b; });
            }
            std::printf("MIDI: a note and %zu bytes of SysEx out of DIN port 1 and back in %.1f ms "
                        "(the wire alone takes %.1f ms): %s\n",
                        sysEx.size(), ms, expected * 0.32, whole ? "whole" : "NOT whole");
            midiInReset(in);
            midiInUnprepareHeader(in, &header, sizeof(header));
            midiOutUnprepareHeader(out, &outHeader, sizeof(outHeader));
        }
        if (in != nullptr) {
            midiInClose(in);
        }
        if (out != nullptr) {
            midiOutClose(out);
        }
    }
    machine.GetKernel().Processes().End(process, STATUS_SUCCESS);
    ObDereferenceObject(process);
    return whole;
}

}  // namespace

// What Windows would show as audio devices: each endpoint with its filters,
// its jack and the format agreed with its streaming pin.
void ListEndpoints()
{
    platform::audio::AudioEngine audioEngine;
    const auto endpoints = audioEngine.FindEndpoints();
    std::printf("%zu audio endpoints:\n", endpoints.size());
    for (const auto& endpoint : endpoints) {
        unsigned long rate = 0;
        unsigned bits = 0;
        unsigned validBits = 0;
        unsigned channels = 0;
        if (NT_SUCCESS(endpoint.formatStatus) && endpoint.format.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
            std::memcpy(&format, endpoint.format.data(), sizeof(format));
            rate = format.WaveFormatExt.Format.nSamplesPerSec;
            bits = format.WaveFormatExt.Format.wBitsPerSample;
            validBits = format.WaveFormatExt.Samples.wValidBitsPerSample;
            channels = format.WaveFormatExt.Format.nChannels;
        }
        const bool speaker = IsEqualGUID(endpoint.jackCategory, KSNODETYPE_SPEAKER);
        std::printf("  %-7s %-12s %-16s jack %-14s %s  %u ch %u/%u bit %lu Hz\n",
                    endpoint.kind == platform::audio::EndpointKind::Render ? "render" : "capture",
                    platform::audio::Narrow(endpoint.wave.name).c_str(),
                    platform::audio::Narrow(endpoint.topology.name).c_str(), speaker ? "speaker" : "line connector",
                    platform::audio::Narrow(endpoint.jackName).c_str(), channels, validBits, bits, rate);
    }
}

// The audio engine streaming through PeltoDuoWdmRt, as Windows' engine
// does: a 1 kHz tone at -6 dBFS out of speaker 1 and a recording of
// microphone 1, both by the stand-in's own loop (position mode). They take
// the WaveRT slot's channels 1-2 each way from the runner's own client.
class EngineToneAndMic {
public:
    EngineToneAndMic(sim::LumoDevice& device, bool virtualTime)
        : m_device(device), m_virtualTime(virtualTime), m_loop(m_engine)
    {
        for (const auto& endpoint : m_engine.FindEndpoints()) {
            const bool speaker = endpoint.wave.name == u"WaveSpeaker1";
            if (speaker || endpoint.wave.name == u"WaveMic1") {
                size_t id = 0;
                m_status = m_loop.Open(endpoint, platform::audio::StreamMode::Position,
                                       speaker ? static_cast<platform::audio::StreamClient*>(&m_tone) : &m_mic, &id);
                m_ids.push_back(id);
                if (!NT_SUCCESS(m_status)) {
                    return;
                }
            }
        }
        if (m_ids.size() != 2) {
            m_status = STATUS_NOT_FOUND;
        } else if (!virtualTime) {
            m_status = m_loop.Start();
        }
    }
    ~EngineToneAndMic() { m_loop.Stop(); }

    // Both streams closed: the tone stops.
    void End()
    {
        m_loop.Stop();
        m_loop.CloseAll();
    }

    // Virtual time: one turn of the loop, after the runner moved the clock.
    void Service()
    {
        if (m_virtualTime && NT_SUCCESS(m_status)) {
            m_loop.RunFor(0);
        }
    }

    // The levels since the last line.
    void PrintLevels()
    {
        if (!NT_SUCCESS(m_status)) {
            std::printf("      audio engine: speaker 1 and microphone 1 did not stream: %08lX\n",
                        static_cast<unsigned long>(m_status));
            return;
        }
        ULONG played = 0;
        for (std::int32_t sample : m_device.PlaybackLastFrames(0)) {
            played = std::max(played, Magnitude(sample));
        }
        NTSTATUS failed = STATUS_SUCCESS;
        for (size_t id : m_ids) {
            const NTSTATUS status = m_loop.Status(id).status;
            failed = NT_SUCCESS(failed) ? status : failed;
        }
        std::printf("      audio engine: speaker 1 tone %.1f dBFS, device output 1 %.1f dBFS, microphone 1 %.1f dBFS%s\n",
                    Dbfs(m_tone.peak.exchange(0)), Dbfs(played), Dbfs(m_mic.peak.exchange(0)),
                    NT_SUCCESS(failed) ? "" : "  (a stream failed)");
    }

private:
    static ULONG Magnitude(std::int32_t sample24)
    {
        return static_cast<ULONG>(sample24 < 0 ? -static_cast<std::int64_t>(sample24) : sample24);
    }
    static double Dbfs(ULONG peak) { return peak == 0 ? -144.0 : 20.0 * std::log10(peak / 8388608.0); }

    // Two channels of 32-bit samples, 24 valid bits left-justified.
    struct Tone final : platform::audio::StreamClient {
        void Opened(const WAVEFORMATEX& format) override { rate = format.nSamplesPerSec; }
        void Render(ULONGLONG first, UCHAR* data, ULONG frames) override
        {
            ULONG loudest = 0;
            for (ULONG f = 0; f < frames; ++f) {
                const double phase = 2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(first + f) / rate;
                const auto sample = static_cast<std::int32_t>(std::lround(std::sin(phase) * 0x400000));
                const LONG both[2] = {static_cast<LONG>(static_cast<ULONG>(sample) << 8),
                                      static_cast<LONG>(static_cast<ULONG>(sample) << 8)};
                std::memcpy(data + f * sizeof(both), both, sizeof(both));
                loudest = std::max(loudest, Magnitude(sample));
            }
            peak = std::max(peak.load(), loudest);
        }
        void Capture(ULONGLONG, const UCHAR*, ULONG) override {}
        ULONG rate = 48000;
        std::atomic<ULONG> peak{0};
    };
    struct Meter final : platform::audio::StreamClient {
        void Render(ULONGLONG, UCHAR*, ULONG) override {}
        void Capture(ULONGLONG, const UCHAR* data, ULONG frames) override
        {
            ULONG loudest = 0;
            for (ULONG i = 0; i < 2 * frames; ++i) {
                LONG sample;
                std::memcpy(&sample, data + i * sizeof(sample), sizeof(sample));
                loudest = std::max(loudest, Magnitude(sample >> 8));
            }
            peak = std::max(peak.load(), loudest);
        }
        std::atomic<ULONG> peak{0};
    };

    sim::LumoDevice& m_device;
    bool m_virtualTime;
    Tone m_tone;
    Meter m_mic;
    platform::audio::AudioEngine m_engine;
    platform::audio::StreamLoop m_loop;
    std::vector<size_t> m_ids;
    NTSTATUS m_status = STATUS_SUCCESS;
};

// Called on the thread that then makes the machine: it and every thread it
// starts get SCHED_FIFO priority 10 where the machine allows it.
bool RaiseMachineThreadsToRealTime()
{
    sched_param realTime{};
    realTime.sched_priority = 10;
    return sched_setscheduler(0, SCHED_FIFO, &realTime) == 0;
}

// The host's timing in real time: how late the host controller ran the
// isochronous completions (from the moment the bus finished a URB to its
// completion routine) and how late the bus thread got to its microframes, and
// what that cost on the bus, where the device keeps the wall clock's time:
// packets whose URB came too late, the device's playback underruns and the
// capture frames nobody collected.
//
// Beside them, the machine's own floor over the same time: how late a bare
// thread at the bus thread's priority woke up to its deadlines, every
// microframe (see platform::realtime::WakeProbe), with the wakes more than a
// period late.
class HostTiming {
public:
    HostTiming(platform::Machine& machine, unsigned port, const sim::LumoDevice& device, ULONG rate,
               ULONG periodFrames)
        : m_usb(machine.Usb()),
          m_port(port),
          m_device(device),
          m_probe(125 * platform::Clock::kMicrosecond,
                  static_cast<std::int64_t>(periodFrames) * platform::Clock::kSecond / std::max<ULONG>(rate, 1))
    {
        m_usb.ResetLateness();
        m_playbackLate = m_usb.Counters(m_port, sim::kPlaybackEndpoint).latePackets;
        m_captureLate = m_usb.Counters(m_port, sim::kCaptureEndpoint).latePackets;
        m_underruns = m_device.Counters().audio.playbackUnderruns;
        m_captureDropped = m_device.Counters().audio.captureFramesDropped;
    }

    void Print() const
    {
        const platform::usb::LatenessFigures late = m_usb.Lateness();
        const platform::usb::LatenessFigures bus = m_usb.BusLateness();
        std::printf("%s\n", m_probe.Describe().c_str());
        std::printf("bus microframes %llu, late by max %.0f us, p99.9 %.0f us\n",
                    static_cast<unsigned long long>(bus.count), bus.maxUs, bus.p999Us);
        std::printf("host completions %llu, late by max %.0f us, p99.9 %.0f us; packets missed for a late URB: "
                    "playback %llu, capture %llu; device underruns %llu, capture frames not collected %llu\n",
                    static_cast<unsigned long long>(late.count), late.maxUs, late.p999Us,
                    static_cast<unsigned long long>(m_usb.Counters(m_port, sim::kPlaybackEndpoint).latePackets -
                                                    m_playbackLate),
                    static_cast<unsigned long long>(m_usb.Counters(m_port, sim::kCaptureEndpoint).latePackets -
                                                    m_captureLate),
                    static_cast<unsigned long long>(m_device.Counters().audio.playbackUnderruns - m_underruns),
                    static_cast<unsigned long long>(m_device.Counters().audio.captureFramesDropped -
                                                    m_captureDropped));
    }

private:
    platform::usb::HostController& m_usb;
    unsigned m_port;
    const sim::LumoDevice& m_device;
    platform::realtime::WakeProbe m_probe;
    ULONGLONG m_playbackLate = 0;
    ULONGLONG m_captureLate = 0;
    std::uint64_t m_underruns = 0;
    std::uint64_t m_captureDropped = 0;
};

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage();
        return 2;
    }

    sim::LumoDeviceConfig config;
    config.clockOffsetPpm = options.ppm;
    sim::LumoDevice device(config);
    platform::ViolationCapture violations;
    const bool realTimePriority = !options.virtualTime && !options.normalPriority && RaiseMachineThreadsToRealTime();
    // No real-time thread of the run waits for a page to come back.
    const bool memoryLocked = realTimePriority && platform::realtime::LockMemory();
    platform::MachineOptions machineOptions;
    machineOptions.timeMode = options.virtualTime ? platform::TimeMode::Virtual : platform::TimeMode::Real;
    machineOptions.usbDeviceKeepsWallClock = !options.hostPacedBus;
    machineOptions.usbCapture = options.capture;
    platform::Machine machine(machineOptions);
    platform::Clock& clock = machine.GetKernel().GetClock();

    platform::DriverBinding binding;
    binding.id = kAudioHardwareId;
    binding.service = u"Lumoi2DRV";
    binding.driverEntry = CntrlDriverEntry;
    binding.classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    machine.AddDriverBinding(binding);
    machine.AddDriverBinding({CNTRL_CHILD_HARDWARE_ID, u"PeltoDuoWdmRt", PeltoDuoDriverEntry});
    platform::DriverBinding midiBinding;
    midiBinding.id = kMidiHardwareId;
    midiBinding.service = u"ZovMidiport";
    midiBinding.driverEntry = ZovMidiDriverEntry;
    midiBinding.classGuid = binding.classGuid;
    machine.AddDriverBinding(midiBinding);

    unsigned port = machine.Usb().Plug(device);
    CUsbCommon* engine = port != 0 ? EngineOf(machine, port) : nullptr;
    if (engine == nullptr || !engine->Streaming) {
        std::fprintf(stderr, "lumo_runner: the driver did not start streaming on the simulated Lumo i2\n");
        return 1;
    }
    engine->Settings.SampleRate = static_cast<LONG>(options.rate);
    if (engine->SetBufferSize(options.bufferSize) != STATUS_SUCCESS || !engine->Streaming) {
        std::fprintf(stderr, "lumo_runner: streaming did not restart at %lu Hz, %lu frames\n",
                     static_cast<unsigned long>(options.rate), static_cast<unsigned long>(options.bufferSize));
        return 1;
    }

    std::printf("Lumo i2 on port %u, Lumoi2DRV streaming at %lu Hz, period %lu frames, %lu playback URBs, "
                "device clock %+d ppm, %s time%s, %u s\n",
                port, static_cast<unsigned long>(engine->StreamRate),
                static_cast<unsigned long>(engine->StreamBufferSize),
                static_cast<unsigned long>(engine->StreamUrbCount), options.ppm,
                options.virtualTime ? "virtual" : "real",
                options.virtualTime      ? ""
                : options.hostPacedBus   ? (realTimePriority ? " (host-paced bus, real-time priority)" : " (host-paced bus)")
                : realTimePriority       ? (memoryLocked ? " (device on the wall clock, real-time priority, memory locked)"
                                                         : " (device on the wall clock, real-time priority)")
                                         : " (device on the wall clock)",
                options.seconds);

    ListEndpoints();

    Client client(engine);
    client.Service();
    EngineToneAndMic engineStreams(device, options.virtualTime);
    const STREAM_COUNTERS start = engine->Counters;
    const std::uint64_t deviceUnderrunsAtStart = device.Counters().audio.playbackUnderruns;
    STREAM_COUNTERS last = start;
    const auto hostTiming = options.virtualTime ? nullptr
                                                : std::make_unique<HostTiming>(machine, port, device, engine->StreamRate,
                                                                               engine->StreamBufferSize);
    const LONGLONG begin = clock.Now();
    const auto wallBegin = std::chrono::steady_clock::now();

    for (unsigned second = 1; second <= options.seconds; ++second) {
        const LONGLONG end = begin + static_cast<LONGLONG>(second) * platform::Clock::kSecond;
        while (clock.Now() < end) {
            if (options.virtualTime) {
                clock.AdvanceMs(1);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            client.Service();
            engineStreams.Service();
        }
        const STREAM_COUNTERS now = engine->Counters;
        const ULONG feedback = engine->AcceptedFeedback;
        const std::array<double, STREAM_CHANNELS> peaks = client.TakePeaks();
        std::printf("%3us  %6lu Hz  feedback %08lX (%.4f frames/uf)  capture %7llu  playback %7llu  "
                    "underruns %llu+%llu  dropped %llu  peak dBFS",
                    second, static_cast<unsigned long>(engine->StreamRate), static_cast<unsigned long>(feedback),
                    feedback / 65536.0, static_cast<unsigned long long>(now.CaptureFrames - last.CaptureFrames),
                    static_cast<unsigned long long>(now.PlaybackFrames - last.PlaybackFrames),
                    static_cast<unsigned long long>(now.PlaybackUnderruns - start.PlaybackUnderruns),
                    static_cast<unsigned long long>(device.Counters().audio.playbackUnderruns -
                                                    deviceUnderrunsAtStart),
                    static_cast<unsigned long long>(now.CaptureFramesDropped - start.CaptureFramesDropped));
        for (double peak : peaks) {
            std::printf(" %.1f", peak);
        }
        std::printf("\n");
        engineStreams.PrintLevels();
        std::fflush(stdout);
        last = now;
    }

    if (hostTiming != nullptr) {
        hostTiming->Print();
    }
    // The ASIO host below measures its loop with the device's outputs looped
    // back to its inputs, where the tone would come back too.
    engineStreams.End();
    const bool midiWhole = MidiRoundTrip(machine, device, options.virtualTime);

    const STREAM_COUNTERS final = engine->Counters;
    const std::uint64_t deviceUnderruns = device.Counters().audio.playbackUnderruns - deviceUnderrunsAtStart;
    const bool asioAgrees = AsioHostLoop(machine, device, options.virtualTime);
    const bool linkGood = RunControlLink(machine, device, options.virtualTime, options.linkSeconds);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBegin).count();
    const bool clean = final.PlaybackUnderruns == start.PlaybackUnderruns && deviceUnderruns == 0 &&
                       final.CaptureFramesDropped == start.CaptureFramesDropped && midiWhole && asioAgrees &&
                       linkGood &&
                       violations.Violations().empty();
    std::printf("%u s of audio in %.2f s: underruns (driver+device) %llu+%llu, dropped capture frames %llu, "
                "feedback refused %llu, stream restarts %llu, playback URBs given up %llu, "
                "verifier violations %zu: %s\n",
                options.seconds, wall,
                static_cast<unsigned long long>(final.PlaybackUnderruns - start.PlaybackUnderruns),
                static_cast<unsigned long long>(deviceUnderruns),
                static_cast<unsigned long long>(final.CaptureFramesDropped - start.CaptureFramesDropped),
                static_cast<unsigned long long>(final.FeedbackRefused),
                static_cast<unsigned long long>(final.StreamRestarts - start.StreamRestarts),
                static_cast<unsigned long long>(final.PlaybackGivenUp - start.PlaybackGivenUp),
                violations.Violations().size(),
                clean ? "clean" : "NOT clean");
    for (const auto& violation : violations.Violations()) {
        std::printf("  VERIFIER: %s: %s [caller: %s]\n", violation.rule.c_str(), violation.message.c_str(),
                    violation.caller.c_str());
    }
    return clean ? 0 : 1;
}
