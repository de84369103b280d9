// lumo_position_benchmark: how well the WaveRT streams' positions follow the
// device clock, on the wall clock.
//
// A machine in real time with a simulated Lumo i2, Lumoi2DRV and
// PeltoDuoWdmRt; the audio-engine stand-in streams all six endpoints with
// its own loop, first in position mode (a poll about every 10 ms), then in
// event mode (an event per 10 ms packet), each for --seconds (default 60, or
// LUMO_POSITION_SECONDS). Per endpoint it prints:
//   rate error   the slope of the observed position over time (least squares)
//                against the device clock's rate; target at most 0.1 %
//                (Windows' own certification allows 1 %);
//   position jitter
//                standard deviation and maximum of the positions' distance
//                from that line, in ms; target: standard deviation at most 0.1 ms;
//   event period jitter (event mode)
//                standard deviation and maximum of the intervals between
//                events from their mean, in ms, and the packets the engine
//                wrote too late (a glitch each).
// The baseline, measured in the same run: the jitter of the loop's own
// wake-ups (the intervals between polls), the floor any position measured
// from it carries.
//
// Exit status 0 when every stream ran and was observed; the targets are
// printed, not enforced.
#include "audio_engine.h"
#include "cntrldrv.h"
#include "engine_streams.h"
#include "lumo_device.h"
#include "machine.h"
#include "peltoduo_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char16_t kAudioHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_00";
constexpr double kRateTargetPercent = 0.1;
constexpr double kJitterTargetMs = 0.1;

using platform::audio::StreamMode;

// Keeps the observations; renders silence and throws capture away.
class Observer final : public platform::audio::StreamClient {
public:
    struct Sample {
        LONGLONG time;
        ULONGLONG frames;
    };
    void Render(ULONGLONG, UCHAR* data, ULONG frames) override { std::fill(data, data + frames * block, UCHAR{0}); }
    void Capture(ULONGLONG, const UCHAR*, ULONG) override {}
    void Opened(const WAVEFORMATEX& format) override
    {
        block = format.nBlockAlign;
        rate = format.nSamplesPerSec;
        samples.clear();
    }
    void Observed(LONGLONG time, ULONGLONG frames, bool) override { samples.push_back({time, frames}); }

    std::string name;
    ULONG latePackets = 0;
    ULONG block = 8;
    ULONG rate = 0;
    std::vector<Sample> samples;
};

struct Spread {
    double sd = 0;
    double max = 0;
};

Spread SpreadOf(const std::vector<double>& values, double centre)
{
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    double sum = 0;
    for (double v : values) {
        sum += (v - centre) * (v - centre);
        spread.max = std::max(spread.max, std::abs(v - centre));
    }
    spread.sd = std::sqrt(sum / static_cast<double>(values.size()));
    return spread;
}

double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The intervals between observations, in ms.
std::vector<double> Intervals(const std::vector<Observer::Sample>& samples)
{
    std::vector<double> intervals;
    for (size_t i = 1; i < samples.size(); ++i) {
        intervals.push_back(static_cast<double>(samples[i].time - samples[i - 1].time) / 1e4);
    }
    return intervals;
}

struct Figures {
    bool ok = false;
    double rateErrorPercent = 0;
    Spread position;
    Spread period;
    double meanPeriodMs = 0;
};

Figures Analyse(const Observer& observer, double deviceRate, bool events)
{
    Figures figures;
    if (observer.samples.empty()) {
        return figures;
    }
    // The first half second is the streams' start.
    std::vector<Observer::Sample> samples;
    for (const auto& s : observer.samples) {
        if (s.time - observer.samples.front().time >= 5'000'000) {
            samples.push_back(s);
        }
    }
    if (samples.size() < 10) {
        return figures;
    }
    // Least squares: frames = a + b * seconds.
    const double t0 = static_cast<double>(samples.front().time);
    const double f0 = static_cast<double>(samples.front().frames);
    double st = 0, sf = 0, stt = 0, stf = 0;
    const double n = static_cast<double>(samples.size());
    for (const auto& s : samples) {
        const double t = (static_cast<double>(s.time) - t0) / 1e7;
        const double f = static_cast<double>(s.frames) - f0;
        st += t;
        sf += f;
        stt += t * t;
        stf += t * f;
    }
    const double b = (n * stf - st * sf) / (n * stt - st * st);
    const double a = (sf - b * st) / n;
    figures.rateErrorPercent = (b / deviceRate - 1.0) * 100.0;
    std::vector<double> distances;
    for (const auto& s : samples) {
        const double t = (static_cast<double>(s.time) - t0) / 1e7;
        const double f = static_cast<double>(s.frames) - f0;
        distances.push_back((f - (a + b * t)) / deviceRate * 1000.0);
    }
    figures.position = SpreadOf(distances, 0.0);
    if (events) {
        const std::vector<double> intervals = Intervals(samples);
        figures.meanPeriodMs = Mean(intervals);
        figures.period = SpreadOf(intervals, figures.meanPeriodMs);
    }
    figures.ok = true;
    return figures;
}

const char* Verdict(bool met)
{
    return met ? "meets" : "MISSES";
}

// One pass: a machine, all six endpoints streamed in `mode` for `seconds`.
bool RunPass(StreamMode mode, unsigned seconds, int ppm)
{
    const bool events = mode == StreamMode::Event;
    sim::LumoDeviceConfig config;
    config.clockOffsetPpm = ppm;
    sim::LumoDevice device(config);
    platform::MachineOptions options;
    options.timeMode = platform::TimeMode::Real;
    platform::Machine machine(options);
    platform::DriverBinding binding;
    binding.id = kAudioHardwareId;
    binding.service = u"Lumoi2DRV";
    binding.driverEntry = CntrlDriverEntry;
    binding.classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    machine.AddDriverBinding(binding);
    machine.AddDriverBinding({CNTRL_CHILD_HARDWARE_ID, u"PeltoDuoWdmRt", PeltoDuoDriverEntry});
    if (machine.Usb().Plug(device) == 0) {
        std::fprintf(stderr, "lumo_position_benchmark: the simulated Lumo i2 did not plug in\n");
        return false;
    }

    bool ok = true;
    std::vector<std::unique_ptr<Observer>> observers;
    {
        platform::audio::AudioEngine engine;
        const auto endpoints = engine.FindEndpoints();
        if (endpoints.size() != 6) {
            std::fprintf(stderr, "lumo_position_benchmark: %zu endpoints, not 6\n", endpoints.size());
            return false;
        }
        platform::audio::StreamLoop loop(engine);
        std::vector<size_t> ids;
        for (const auto& endpoint : endpoints) {
            observers.push_back(std::make_unique<Observer>());
            observers.back()->name = platform::audio::Narrow(endpoint.wave.name);
            size_t id = 0;
            const NTSTATUS status = loop.Open(endpoint, mode, observers.back().get(), &id);
            if (!NT_SUCCESS(status)) {
                std::fprintf(stderr, "lumo_position_benchmark: %s did not open: %08lX\n",
                             observers.back()->name.c_str(), static_cast<unsigned long>(status));
                return false;
            }
            ids.push_back(id);
        }
        if (!NT_SUCCESS(loop.Start())) {
            std::fprintf(stderr, "lumo_position_benchmark: the engine's loop did not start\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        loop.Stop();
        for (size_t id : ids) {
            observers[id]->latePackets = loop.Status(id).latePackets;
            const NTSTATUS status = loop.Status(id).status;
            if (!NT_SUCCESS(status)) {
                std::fprintf(stderr, "lumo_position_benchmark: %s failed: %08lX\n", observers[id]->name.c_str(),
                             static_cast<unsigned long>(status));
                ok = false;
            }
        }
        loop.CloseAll();
    }

    std::printf("\n%s mode, %u s on the wall clock, device clock %+d ppm\n", events ? "event" : "position", seconds,
                ppm);
    std::printf("  %-13s %10s %8s  %-22s", "endpoint", "rate err %", "", "position jitter ms");
    std::printf(events ? "  event period ms (mean, sd, max), late packets\n"
                       : "  poll interval ms (baseline: mean, sd, max)\n");
    for (const auto& observer : observers) {
        const double deviceRate = observer->rate * (1.0 + ppm / 1e6);
        const Figures f = Analyse(*observer, deviceRate, events);
        if (!f.ok) {
            std::printf("  %-13s too few observations (%zu)\n", observer->name.c_str(), observer->samples.size());
            ok = false;
            continue;
        }
        std::printf("  %-13s %+10.4f %8s  sd %.3f %-6s max %.3f", observer->name.c_str(), f.rateErrorPercent,
                    Verdict(std::abs(f.rateErrorPercent) <= kRateTargetPercent), f.position.sd,
                    Verdict(f.position.sd <= kJitterTargetMs), f.position.max);
        if (events) {
            std::printf("   %.3f, %.3f, %.3f, %lu\n", f.meanPeriodMs, f.period.sd, f.period.max,
                        static_cast<unsigned long>(observer->latePackets));
        } else {
            const std::vector<double> intervals = Intervals(observer->samples);
            const double mean = Mean(intervals);
            const Spread spread = SpreadOf(intervals, mean);
            std::printf("   %.3f, %.3f, %.3f\n", mean, spread.sd, spread.max);
        }
    }
    std::printf("  targets: rate error at most %.1f %%, position jitter sd at most %.1f ms\n", kRateTargetPercent,
                kJitterTargetMs);
    return ok;
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: lumo_position_benchmark [--seconds N] [--ppm OFFSET] [--mode position|event|both]\n"
                 "  --seconds N   per mode, on the wall clock (default 60, or LUMO_POSITION_SECONDS)\n"
                 "  --ppm OFFSET  the device clock's offset against the bus (default 0)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned seconds = 60;
    if (const char* env = std::getenv("LUMO_POSITION_SECONDS"); env != nullptr && std::atoi(env) > 0) {
        seconds = static_cast<unsigned>(std::atoi(env));
    }
    int ppm = 0;
    std::string mode = "both";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            seconds = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--ppm" && i + 1 < argc && std::abs(std::atoi(argv[i + 1])) < 10000) {
            ppm = std::atoi(argv[++i]);
        } else if (arg == "--mode" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "position" || std::string(argv[i + 1]) == "event" ||
                    std::string(argv[i + 1]) == "both")) {
            mode = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    bool ok = true;
    if (mode != "event") {
        ok = RunPass(StreamMode::Position, seconds, ppm) && ok;
    }
    if (mode != "position") {
        ok = RunPass(StreamMode::Event, seconds, ppm) && ok;
    }
    return ok ? 0 : 1;
}
