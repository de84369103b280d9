// lumo_audioengine: the audio engine as a process of its own against a
// machine host (LUMO_MACHINE names its socket), streaming the WaveRT
// endpoints of PeltoDuoWdmRt in real time with the engine stand-in's own loop
// (engine_streams.h, position mode), as Windows' engine streams them:
//
//   LUMO_MACHINE=SOCKET lumo_audioengine [--seconds N] [--endpoint NAME]...
//
// Every endpoint it finds streams, or only the ones named ("WaveSpeaker1",
// "WaveMic2", ...). Render endpoints play silence. A capture endpoint whose
// input carries the device's counting pattern (the simulated device's inputs
// unless its outputs are looped back to them) is held against it
// (counting_check.h): a frame whose count does not follow the one before
// starts a gap. Once a second a line gives the frames each endpoint moved
// and the gaps found; at the end a summary per endpoint. SIGINT or SIGTERM
// stops it (and --seconds; 0 or none: until stopped).
//
// Exit status 0 when every endpoint streamed to the end without a failed
// request and no capture had a gap; 1 when not; 2 for a bad command line.
#include "audio_engine.h"
#include "counting_check.h"
#include "engine_streams.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::audio::Narrow;

std::atomic<bool> g_stop{false};

void OnStopSignal(int)
{
    g_stop.store(true);
}

// One endpoint's stream: silence out, or the counting pattern checked in.
// Render and Capture run on the loop's thread; the counts are read by the
// main thread.
class EndpointStream final : public platform::audio::StreamClient {
public:
    EndpointStream(std::string name, bool capture) : m_name(std::move(name)), m_capture(capture) {}

    void Opened(const WAVEFORMATEX& format) override
    {
        m_block = format.nBlockAlign;
        m_channels = format.nChannels;
        m_bits = format.wBitsPerSample;
        m_rate.store(format.nSamplesPerSec);
        m_checks.assign(m_channels, audioengine::CountingCheck{});
        m_opens.fetch_add(1);
    }
    void Render(ULONGLONG, UCHAR* data, ULONG frames) override
    {
        std::memset(data, 0, static_cast<size_t>(frames) * m_block);
        m_frames.fetch_add(frames);
    }
    void Capture(ULONGLONG, const UCHAR* data, ULONG frames) override
    {
        if (m_bits == 32 && m_block == m_channels * 4u) {
            uint64_t gaps = 0;
            uint64_t lost = 0;
            for (ULONG f = 0; f < frames; ++f) {
                for (unsigned c = 0; c < m_channels; ++c) {
                    int32_t sample;
                    std::memcpy(&sample, data + static_cast<size_t>(f) * m_block + c * 4u, sizeof(sample));
                    m_checks[c].Take(sample);
                }
            }
            bool locked = !m_checks.empty();
            for (const audioengine::CountingCheck& check : m_checks) {
                gaps = std::max(gaps, check.Gaps());
                lost = std::max(lost, check.OffPattern());
                locked = locked && check.Followed();
            }
            m_gaps.store(gaps);
            m_lost.store(lost);
            m_locked.store(locked);
        }
        m_frames.fetch_add(frames);
    }

    const std::string& Name() const { return m_name; }
    bool IsCapture() const { return m_capture; }
    uint64_t Frames() const { return m_frames.load(); }
    // The most gaps, and frames seen off the pattern, of any one channel.
    uint64_t Gaps() const { return m_gaps.load(); }
    uint64_t Lost() const { return m_lost.load(); }
    bool Locked() const { return m_locked.load(); }
    ULONG Rate() const { return m_rate.load(); }
    unsigned Opens() const { return m_opens.load(); }

private:
    std::string m_name;
    bool m_capture;
    ULONG m_block = 0;
    unsigned m_channels = 0;
    unsigned m_bits = 0;
    std::vector<audioengine::CountingCheck> m_checks;
    std::atomic<ULONG> m_rate{0};
    std::atomic<unsigned> m_opens{0};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_gaps{0};
    std::atomic<uint64_t> m_lost{0};
    std::atomic<bool> m_locked{false};
};

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 0;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 0) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--endpoint") == 0 && i + 1 < argc) {
            wanted.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: LUMO_MACHINE=SOCKET lumo_audioengine [--seconds N] [--endpoint NAME]...\n");
            return 2;
        }
    }
    const char* machineHost = std::getenv("LUMO_MACHINE");
    if (machineHost == nullptr || *machineHost == '\0') {
        std::fprintf(stderr, "lumo_audioengine: runs against a machine host: set LUMO_MACHINE to its socket\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    platform::audio::AudioEngine engine;
    std::vector<std::unique_ptr<EndpointStream>> streams;
    std::vector<size_t> ids;
    int status = 0;
    {
        platform::audio::StreamLoop loop(engine);
        std::vector<platform::audio::Endpoint> endpoints = engine.FindEndpoints();
        for (const auto& endpoint : endpoints) {
            const std::string name = Narrow(endpoint.wave.name);
            bool take = wanted.empty();
            for (const std::string& w : wanted) {
                take = take || w == name;
            }
            if (!take) {
                continue;
            }
            streams.push_back(std::make_unique<EndpointStream>(
                name, endpoint.kind == platform::audio::EndpointKind::Capture));
            size_t id = 0;
            const NTSTATUS opened =
                loop.Open(endpoint, platform::audio::StreamMode::Position, streams.back().get(), &id);
            if (!NT_SUCCESS(opened)) {
                std::fprintf(stderr, "lumo_audioengine: %s would not open: %08lX\n", name.c_str(),
                             static_cast<unsigned long>(opened));
                return 1;
            }
            ids.push_back(id);
        }
        if (streams.empty() || streams.size() < wanted.size()) {
            std::fprintf(stderr, "lumo_audioengine: %zu endpoints found, %zu of them asked for and there\n",
                         endpoints.size(), streams.size());
            return 1;
        }
        const NTSTATUS started = loop.Start();
        if (!NT_SUCCESS(started)) {
            std::fprintf(stderr, "lumo_audioengine: the engine's loop did not start: %08lX\n",
                         static_cast<unsigned long>(started));
            return 1;
        }
        std::printf("streaming %zu endpoints:", streams.size());
        for (const auto& s : streams) {
            std::printf(" %s", s->Name().c_str());
        }
        std::printf("\n");
        std::fflush(stdout);

        const auto start = std::chrono::steady_clock::now();
        auto nextLine = start + std::chrono::seconds(1);
        std::vector<uint64_t> lastFrames(streams.size(), 0);
        uint64_t lastGaps = 0;
        int second = 0;
        while (!g_stop.load() &&
               (seconds == 0 || std::chrono::steady_clock::now() < start + std::chrono::seconds(seconds))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (std::chrono::steady_clock::now() < nextLine) {
                continue;
            }
            nextLine += std::chrono::seconds(1);
            ++second;
            std::string line = "second " + std::to_string(second) + ": frames";
            uint64_t gaps = 0;
            for (size_t i = 0; i < streams.size(); ++i) {
                const uint64_t frames = streams[i]->Frames();
                line += " " + streams[i]->Name() + " " + std::to_string(frames - lastFrames[i]);
                lastFrames[i] = frames;
                gaps += streams[i]->Gaps();
                const NTSTATUS failed = loop.Status(ids[i]).status;
                if (!NT_SUCCESS(failed)) {
                    char text[32];
                    std::snprintf(text, sizeof(text), " (failed %08lX)", static_cast<unsigned long>(failed));
                    line += text;
                }
            }
            line += "; capture gaps " + std::to_string(gaps - lastGaps);
            lastGaps = gaps;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        loop.Stop();
        const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint64_t gaps = 0;
        int failed = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            const EndpointStream& s = *streams[i];
            const platform::audio::StreamStatus state = loop.Status(ids[i]);
            failed += NT_SUCCESS(state.status) ? 0 : 1;
            gaps += s.Gaps();
            std::printf("%s: %s, %lu Hz, %llu frames in %.1f s, %s", s.Name().c_str(),
                        s.IsCapture() ? "capture" : "render", static_cast<unsigned long>(s.Rate()),
                        static_cast<unsigned long long>(s.Frames()), ran,
                        NT_SUCCESS(state.status) ? "no failed request" : "FAILED");
            if (s.IsCapture()) {
                if (s.Locked()) {
                    std::printf(", counting pattern followed, %llu gaps, %llu frames off it",
                                static_cast<unsigned long long>(s.Gaps()), static_cast<unsigned long long>(s.Lost()));
                } else {
                    std::printf(", no counting pattern to follow");
                }
            }
            std::printf("\n");
        }
        loop.CloseAll();
        std::printf("summary: %zu endpoints streamed %.1f s, %d failed, %llu capture gaps\n", streams.size(), ran,
                    failed, static_cast<unsigned long long>(gaps));
        std::fflush(stdout);
        status = failed == 0 && gaps == 0 ? 0 : 1;
    }
    return status;
}
