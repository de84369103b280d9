#include "asio_soak.h"

#include "asio_latency.h"
#include "asio_session.h"
#include "realtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asiohost {
namespace {

// Far longer than any loop the driver runs, so that each impulse found is
// matched to the one played just before it.
constexpr uint64_t kImpulsePeriod = 16384;
constexpr uint64_t kImpulseOffset = 7;
// The switches of the first quarter second are not timed (the loop, which a
// late one would move, is judged from the start), nor the device's counts.
constexpr double kWarmUpSeconds = 0.25;

// One busy thread per core, at normal priority as a program that hogs the
// processors runs on Windows (the machine's own threads may run above it,
// see RaiseMachineThreads).
class CpuHog {
public:
    explicit CpuHog(unsigned threads)
    {
        for (unsigned i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] {
                sched_param normal{};
                sched_setscheduler(0, SCHED_OTHER, &normal);
                uint64_t x = 1;
                while (!m_stop.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 4096; ++k) {
                        x = x * 6364136223846793005ull + 1442695040888963407ull;
                    }
                }
                m_sink.fetch_add(x, std::memory_order_relaxed);
            });
        }
    }
    ~CpuHog()
    {
        m_stop.store(true);
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }
    CpuHog(const CpuHog&) = delete;
    CpuHog& operator=(const CpuHog&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_sink{0};
    std::vector<std::thread> m_threads;
};

// What the switches see, written by the driver's worker thread and read by
// the caller once the session has stopped.
struct Observer {
    long bufferSize = 0;
    long urbFrames = 0;
    uint32_t loopbackDelay = 0;
    std::function<uint64_t()> collected;
    std::atomic<uint64_t> collectedAtStart{0};  // before the session's streams run
    uint64_t warmUpFrames = 0;
    uint64_t late = 0;
    long worstLateness = 0;
    long firstLoop = -1;
    long shortestLoop = -1;
    long longestLoop = -1;
    uint64_t moves = 0;
    uint64_t found = 0;

    // `position`: the input handed so far, the buffer of this switch and the
    // input Lumoi2Asio dropped when the host fell far behind included.
    void Switch(uint64_t position, const int32_t* input, long frames)
    {
        if (position < static_cast<uint64_t>(bufferSize)) {
            return;
        }
        const uint64_t first = position - static_cast<uint64_t>(bufferSize);
        if (position > warmUpFrames) {
            // Frames the device has collected beyond this switch's input.
            const auto ahead = static_cast<long>(static_cast<int64_t>(collected() - collectedAtStart.load()) -
                                                 static_cast<int64_t>(position));
            const long lateness = ahead - urbFrames;
            worstLateness = std::max(worstLateness, lateness);
            if (lateness > bufferSize) {
                ++late;
            }
        }
        if (input == nullptr) {
            return;
        }
        for (long k = 0; k < frames; ++k) {
            if (input[k] < kImpulseSample / 2) {
                continue;
            }
            const uint64_t heard = first + static_cast<uint64_t>(k);
            if (heard < loopbackDelay + kImpulseOffset) {
                continue;
            }
            const uint64_t played = (heard - loopbackDelay - kImpulseOffset) / kImpulsePeriod * kImpulsePeriod +
                                    kImpulseOffset;
            const long loop = static_cast<long>(heard - played - loopbackDelay);
            ++found;
            shortestLoop = found == 1 ? loop : std::min(shortestLoop, loop);
            longestLoop = found == 1 ? loop : std::max(longestLoop, loop);
            if (firstLoop < 0) {
                firstLoop = loop;
            } else if (loop != firstLoop) {
                ++moves;
            }
        }
    }
};

}  // namespace

bool RaiseMachineThreads()
{
    sched_param realTime{};
    realTime.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &realTime) != 0) {
        return false;
    }
    // No real-time thread of the run waits for a page to come back.
    platform::realtime::LockMemory();
    return true;
}

bool SoakResult::Clean() const
{
    return ran && lateSwitches == 0 && missedNotifications == 0 && deviceUnderruns == 0 && loopMoves == 0 &&
           impulsesFound > 0 && loopAsReported;
}

SoakResult RunSoak(IASIO* driver, const SoakOptions& options, const SoakCounters& counters)
{
    SoakResult result;
    if (driver->setSampleRate(options.rate) != ASE_OK) {
        return result;
    }
    long input = 0;
    long output = 0;
    Session session(driver);
    session.KeepRecordings(false);
    auto observer = std::make_unique<Observer>();
    observer->bufferSize = options.bufferSize;
    observer->urbFrames = static_cast<long>((options.rate + 999) / 1000);
    observer->collected = counters.captureFramesCollected;
    observer->loopbackDelay = options.loopbackDelay;
    observer->warmUpFrames = static_cast<uint64_t>(kWarmUpSeconds * options.rate);
    session.SetSwitchHook([&observer](uint64_t position, const int32_t* firstInput, long frames) {
        observer->Switch(position, firstInput, frames);
    });
    const ASIOError opened = session.Open(options.bufferSize, 1, 1, [](int channel, uint64_t frame) {
        return channel == 0 && frame % kImpulsePeriod == kImpulseOffset ? kImpulseSample : 0;
    });
    if (opened != ASE_OK || driver->getLatencies(&input, &output) != ASE_OK) {
        return result;
    }
    result.reportedLoop = input + output;

    // A hog beside machine threads that could not be raised above it would
    // measure the host's scheduler, not the driver.
    const unsigned cores =
        options.hog && options.machineRaised ? std::max(1u, std::thread::hardware_concurrency()) : 0;
    {
        CpuHog hog(cores);
        // One buffer at the stream's rate, in 100-ns units.
        platform::realtime::WakeProbe probe(125 * platform::realtime::kMicrosecond,
                                            static_cast<std::int64_t>(options.bufferSize) * 10'000'000 /
                                                static_cast<std::int64_t>(options.rate));
        // The start stops the streams and sends the first URBs of new ones,
        // which begin 32 ms later: every frame collected from its return on
        // is the new capture stream's. (No switch is timed before the warm-up
        // is over.)
        if (session.Start() != ASE_OK) {
            return result;
        }
        observer->collectedAtStart = counters.captureFramesCollected();
        std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
        const uint64_t underrunsBefore = counters.deviceUnderruns();
        const uint64_t missedBefore = counters.missedNotifications();
        std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
        result.deviceUnderruns = counters.deviceUnderruns() - underrunsBefore;
        result.missedNotifications = counters.missedNotifications() - missedBefore;
        result.platformFloor = probe.Describe();
        session.Stop();
    }
    session.Close();
    result.ran = true;
    result.hogThreads = cores;
    result.switches = session.Switches();
    result.lateSwitches = observer->late;
    result.worstLatenessFrames = observer->worstLateness;
    result.firstLoop = observer->firstLoop;
    result.loopMoves = observer->moves;
    result.shortestLoop = observer->shortestLoop;
    result.longestLoop = observer->longestLoop;
    result.impulsesFound = observer->found;
    // One frame either way at every rate: with its clock off the bus's, the
    // device's first packets reach its start level a frame earlier or later.
    result.loopAsReported = result.firstLoop >= 0 && std::labs(result.firstLoop - result.reportedLoop) <= 1;
    return result;
}

std::string DescribeSoak(const SoakOptions& options, const SoakResult& result)
{
    char text[1536];
    std::snprintf(text, sizeof(text),
                  "soak: %u Hz, %ld frames, %d s, CPU hog on %u threads, machine threads %s\n"
                  "buffer switches %llu, late (more than one buffer after due) %llu, worst %ld frames after due\n"
                  "%s\n"
                  "notifications missed by the USB driver %llu\n"
                  "device playback underruns %llu\n"
                  "loop %ld frames (reported %ld), impulses %llu, moves %llu, from %ld to %ld frames\n"
                  "%s\n",
                  options.rate, options.bufferSize, options.seconds, result.hogThreads,
                  options.machineRaised ? "at real-time priority" : "at normal priority",
                  static_cast<unsigned long long>(result.switches),
                  static_cast<unsigned long long>(result.lateSwitches), std::max(0L, result.worstLatenessFrames),
                  result.platformFloor.empty() ? "platform floor not measured" : result.platformFloor.c_str(),
                  static_cast<unsigned long long>(result.missedNotifications),
                  static_cast<unsigned long long>(result.deviceUnderruns), result.firstLoop, result.reportedLoop,
                  static_cast<unsigned long long>(result.impulsesFound),
                  static_cast<unsigned long long>(result.loopMoves), result.shortestLoop, result.longestLoop,
                  !result.ran ? "soak did not run" : result.Clean() ? "soak clean" : "soak FAILED");
    return text;
}

}  // namespace asiohost
