#include "asio_stream.h"

#include "asio_host.h"
#include "asio_latency.h"
#include "asio_loop_check.h"
#include "asio_session.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asiohost {
namespace {

constexpr int kMaxChannels = 6;

std::atomic<bool> g_stop{false};

void OnStopSignal(int)
{
    g_stop.store(true);
}

std::string Narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

double Dbfs(uint32_t peak24)
{
    return peak24 == 0 ? -144.0 : 20.0 * std::log10(peak24 / 8388608.0);
}

// What the switches leave for the host's thread: the peaks since the last
// line, and the checks of the loop (read under the lock).
struct Meters {
    std::array<std::atomic<uint32_t>, kMaxChannels> peaks{};
    std::mutex lock;
    std::array<LoopCheck, kMaxChannels> checks{};
};

// One open of the driver: loaded, initialised, buffers made, started.
struct Open {
    AsioHost host;
    std::unique_ptr<Session> session;
    long bufferSize = 0;
    uint32_t rate = 0;
    long inputLatency = 0;
    long outputLatency = 0;
};

bool OpenDriver(const DriverEntry& entry, const StreamOptions& options, long bufferSize, Meters& meters, Open& open)
{
    if (FAILED(open.host.Load(entry)) || open.host.Driver()->init(nullptr) != ASIOTrue) {
        std::fprintf(stderr, "lumo_asiohost: the driver did not start\n");
        return false;
    }
    IASIO* driver = open.host.Driver();
    long inputs = 0;
    long outputs = 0;
    long minimum = 0;
    long maximum = 0;
    long preferred = 0;
    long granularity = 0;
    ASIOSampleRate rate = 0;
    if (driver->getChannels(&inputs, &outputs) != ASE_OK ||
        driver->getBufferSize(&minimum, &maximum, &preferred, &granularity) != ASE_OK ||
        driver->getSampleRate(&rate) != ASE_OK) {
        std::fprintf(stderr, "lumo_asiohost: the driver did not say its channels, sizes and rate\n");
        return false;
    }
    if (inputs < options.channels || outputs < options.channels) {
        std::fprintf(stderr, "lumo_asiohost: the driver has %ld inputs and %ld outputs, not %d each\n", inputs,
                     outputs, options.channels);
        return false;
    }
    open.bufferSize = bufferSize > 0 ? bufferSize : preferred;
    open.rate = static_cast<uint32_t>(rate);
    open.session = std::make_unique<Session>(driver);
    Session& session = *open.session;
    session.KeepRecordings(false);
    {
        std::lock_guard guard(meters.lock);
        meters.checks.fill(LoopCheck{});
    }
    session.SetInputsHook([&meters, verify = options.verify](uint64_t frame, const int32_t* const* halves, int count,
                                                              long frames) {
        for (int c = 0; c < count; ++c) {
            uint32_t loudest = 0;
            for (long k = 0; k < frames; ++k) {
                const int32_t sample = halves[c][k] >> 8;
                loudest = std::max(loudest, static_cast<uint32_t>(sample < 0 ? -static_cast<int64_t>(sample) : sample));
            }
            uint32_t seen = meters.peaks[c].load();
            while (loudest > seen && !meters.peaks[c].compare_exchange_weak(seen, loudest)) {
            }
        }
        if (verify) {
            std::lock_guard guard(meters.lock);
            for (int c = 0; c < count; ++c) {
                meters.checks[c].Take(c, frame, halves[c], frames);
            }
        }
    });
    Session::Source source;
    if (options.verify) {
        source = [](int channel, uint64_t frame) { return LoopCheck::Sample(channel, frame); };
    }
    if (session.Open(open.bufferSize, options.channels, options.channels, source) != ASE_OK) {
        std::fprintf(stderr, "lumo_asiohost: the driver would not make buffers of %ld frames\n", open.bufferSize);
        return false;
    }
    if (driver->getLatencies(&open.inputLatency, &open.outputLatency) != ASE_OK || session.Start() != ASE_OK) {
        std::fprintf(stderr, "lumo_asiohost: the driver would not stream at %ld frames\n", open.bufferSize);
        return false;
    }
    return true;
}

// Stop, buffers disposed, driver released.
void CloseDriver(Open& open)
{
    if (open.session) {
        open.session->Stop();
        open.session->Close();
        open.session.reset();
    }
    open.host.Unload();
}

struct Totals {
    uint64_t switches = 0;
    uint64_t missed = 0;
    int faults = 0;
};

void AddUp(const Open& open, Totals& totals)
{
    if (open.session) {
        totals.switches += open.session->Switches();
        totals.missed += open.session->MissedSwitches();
        totals.faults += open.session->PositionFaults();
    }
}

// The checks of one open (stopped): whether each input carried its own
// output's signal bit for bit, and the loop's delay at the lock beside the
// reported latency. Frames that were wrong (a glitch: the device or the
// host late) and moves of the loop after one are counted and told; the
// answer is true only when there were none and the loop agreed.
bool ReportLoop(Meters& meters, const StreamOptions& options, const Open& open)
{
    std::lock_guard guard(meters.lock);
    uint64_t checked = 0;
    uint64_t wrong = 0;
    uint64_t slips = 0;
    uint64_t shortestLongest = UINT64_MAX;
    int locked = 0;
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    for (int c = 0; c < options.channels; ++c) {
        const LoopCheck& check = meters.checks[c];
        checked += check.Checked();
        wrong += check.Wrong();
        slips = std::max(slips, check.Slips());
        shortestLongest = std::min(shortestLongest, check.LongestRun());
        if (check.Locked()) {
            ++locked;
            lowest = std::min(lowest, check.FirstDelay());
            highest = std::max(highest, check.FirstDelay());
        }
    }
    std::printf("verify: %d of %d inputs carry their output's signal, %llu frames checked, %llu wrong, longest "
                "bit-exact run %llu frames on every input, loop moved %llu times\n",
                locked, options.channels, static_cast<unsigned long long>(checked),
                static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(shortestLongest),
                static_cast<unsigned long long>(slips));
    if (locked != options.channels || lowest != highest) {
        std::printf("loop: not measured (inputs locked %d of %d)\n", locked, options.channels);
        return false;
    }
    const long measured = static_cast<long>(lowest) - static_cast<long>(options.wireFrames);
    const long reported = open.inputLatency + open.outputLatency;
    const bool agree = std::labs(measured - reported) <= RoundTripTolerance(open.rate);
    std::printf("loop: %llu frames round trip at %ld frames, %ld less the device's %u-frame wire; reported input "
                "%ld + output %ld = %ld: %s\n",
                static_cast<unsigned long long>(lowest), open.bufferSize, measured, options.wireFrames,
                open.inputLatency, open.outputLatency, reported, agree ? "agree" : "DIFFER");
    std::fflush(stdout);
    return agree && wrong == 0 && checked > 0;
}

}  // namespace

int RunStream(const std::u16string& driverName, const StreamOptions& options)
{
    auto entry = FindDriver(driverName);
    if (!entry) {
        std::fprintf(stderr, "lumo_asiohost: no ASIO driver \"%s\" is registered\n", Narrow(driverName).c_str());
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Meters meters;
    auto open = std::make_unique<Open>();
    if (!OpenDriver(*entry, options, options.bufferSize, meters, *open)) {
        return 1;
    }
    std::printf("open: %u Hz, %ld frames, %d in / %d out, latency input %ld + output %ld frames\n", open->rate,
                open->bufferSize, options.channels, options.channels, open->inputLatency, open->outputLatency);
    std::fflush(stdout);

    Totals totals;
    int resets = 0;
    bool announced = false;
    bool clean = true;
    uint64_t lastSwitches = 0;
    uint64_t lastMissed = 0;
    const auto start = std::chrono::steady_clock::now();
    auto nextLine = start + std::chrono::seconds(1);
    int second = 0;
    while (!g_stop.load() &&
           (options.seconds == 0 || std::chrono::steady_clock::now() < start + std::chrono::seconds(options.seconds))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (open->session->ResetRequests() > 0) {
            // As a DAW: everything down, the driver anew at what it now prefers.
            AddUp(*open, totals);
            CloseDriver(*open);
            if (options.verify) {
                clean = ReportLoop(meters, options, *open) && clean;
            }
            open = std::make_unique<Open>();
            if (!OpenDriver(*entry, options, 0, meters, *open)) {
                return 1;
            }
            ++resets;
            lastSwitches = 0;
            lastMissed = 0;
            announced = false;
            std::printf("reset: %u Hz, %ld frames, latency input %ld + output %ld frames\n", open->rate,
                        open->bufferSize, open->inputLatency, open->outputLatency);
            std::fflush(stdout);
        }
        if (!announced && open->session->Switches() >= 10) {
            std::printf("streaming at %ld frames\n", open->bufferSize);
            std::fflush(stdout);
            announced = true;
        }
        if (std::chrono::steady_clock::now() >= nextLine) {
            nextLine += std::chrono::seconds(1);
            ++second;
            const uint64_t switches = open->session->Switches();
            const uint64_t missed = open->session->MissedSwitches();
            std::string levels;
            for (int c = 0; c < options.channels; ++c) {
                char text[16];
                std::snprintf(text, sizeof(text), " %.1f", Dbfs(meters.peaks[c].exchange(0)));
                levels += text;
            }
            std::printf("second %d: %u Hz, %ld frames, switches %llu done %llu missed, inputs dBFS%s\n", second,
                        open->rate, open->bufferSize, static_cast<unsigned long long>(switches - lastSwitches),
                        static_cast<unsigned long long>(missed - lastMissed), levels.c_str());
            std::fflush(stdout);
            lastSwitches = switches;
            lastMissed = missed;
        }
    }
    open->session->Stop();
    AddUp(*open, totals);
    if (options.verify) {
        clean = ReportLoop(meters, options, *open) && clean;
    }
    const long lastSize = open->bufferSize;
    CloseDriver(*open);
    std::printf("stream: %llu buffer switches at %ld frames, %d out of step, %llu missed, %d reset%s\n",
                static_cast<unsigned long long>(totals.switches), lastSize, totals.faults,
                static_cast<unsigned long long>(totals.missed), resets, resets == 1 ? "" : "s");
    std::fflush(stdout);
    return totals.switches > 0 && totals.faults == 0 && clean ? 0 : 1;
}

}  // namespace asiohost
