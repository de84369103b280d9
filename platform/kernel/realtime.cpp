#include "realtime.h"

#include <algorithm>
#include <cstdio>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

namespace platform::realtime {

namespace {

constexpr size_t kBins = 100'000;
constexpr std::int64_t kBinTime = 10 * kMicrosecond;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

timespec ToTimespec(std::chrono::steady_clock::time_point time)
{
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    timespec result{};
    result.tv_sec = static_cast<time_t>(since / 1'000'000'000);
    result.tv_nsec = static_cast<long>(since % 1'000'000'000);
    return result;
}

}  // namespace

Scheduling Scheduling::OfThisThread()
{
    Scheduling result;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &result.policy, &param) == 0) {
        result.priority = param.sched_priority;
    }
    return result;
}

bool Scheduling::IsRealTime() const
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

bool RunAbove(const Scheduling& creator, int step)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param param{};
    param.sched_priority =
        std::min(creator.IsRealTime() ? creator.priority + step : step + 1, sched_get_priority_max(SCHED_FIFO));
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

bool LockMemory()
{
    if constexpr (kSanitized) {
        return false;
    } else {
        return mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    }
}

void SleepUntil(std::chrono::steady_clock::time_point due, std::chrono::nanoseconds spin)
{
    const timespec wake = ToTimespec(due - spin);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
        // Interrupted by a signal: sleep the rest.
    }
    while (spin.count() > 0 && std::chrono::steady_clock::now() < due) {
    }
}

// --- LatenessRecord ----------------------------------------------------------

void LatenessRecord::Enable(std::int64_t limit)
{
    m_bins.assign(kBins, 0);
    m_limit = limit;
    Reset();
}

void LatenessRecord::Record(std::int64_t late)
{
    if (m_bins.empty()) {
        return;
    }
    late = std::max<std::int64_t>(late, 0);
    const auto bin = static_cast<size_t>(late / kBinTime);
    ++m_bins[std::min(bin, m_bins.size() - 1)];
    m_max = std::max(m_max, late);
    ++m_count;
    if (m_limit > 0 && late > m_limit) {
        ++m_beyond;
    }
}

void LatenessRecord::Reset()
{
    std::fill(m_bins.begin(), m_bins.end(), 0);
    m_max = 0;
    m_count = 0;
    m_beyond = 0;
}

LatenessFigures LatenessRecord::Summary() const
{
    LatenessFigures result;
    result.count = m_count;
    result.beyond = m_beyond;
    result.maxUs = static_cast<double>(m_max) / kMicrosecond;
    // The bin that holds the 99.9th percentile, as its upper edge.
    const std::uint64_t rank = m_count - m_count / 1000;
    std::uint64_t seen = 0;
    for (size_t bin = 0; bin < m_bins.size() && m_count != 0; ++bin) {
        seen += m_bins[bin];
        if (seen >= rank) {
            result.p999Us = std::min(static_cast<double>((bin + 1) * kBinTime) / kMicrosecond, result.maxUs);
            break;
        }
    }
    return result;
}

// --- WakeProbe ---------------------------------------------------------------

WakeProbe::WakeProbe(std::int64_t period, std::int64_t limit) : m_period(std::max<std::int64_t>(period, 1)), m_limit(limit)
{
    m_record.Enable(limit);
    m_thread = std::thread([this, creator = Scheduling::OfThisThread()] { Run(creator); });
}

WakeProbe::~WakeProbe()
{
    m_stop = true;
    m_thread.join();
}

void WakeProbe::Run(Scheduling creator)
{
    m_realTime = RunAbove(creator, kHardwareStep);
    const auto period = std::chrono::nanoseconds(m_period * 100);
    auto due = std::chrono::steady_clock::now() + period;
    while (!m_stop.load(std::memory_order_relaxed)) {
        SleepUntil(due, std::chrono::nanoseconds(0));
        const auto now = std::chrono::steady_clock::now();
        // Every deadline that passed counts, as the bus counts the
        // microframes it catches up on after a hold-up.
        std::lock_guard guard(m_lock);
        for (; due <= now; due += period) {
            m_record.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(now - due).count() / 100);
        }
    }
}

LatenessFigures WakeProbe::Figures() const
{
    std::lock_guard guard(m_lock);
    return m_record.Summary();
}

void WakeProbe::Reset()
{
    std::lock_guard guard(m_lock);
    m_record.Reset();
}

std::string WakeProbe::Describe() const
{
    const LatenessFigures figures = Figures();
    char text[256];
    std::snprintf(text, sizeof(text),
                  "platform floor (a bare %s thread woken every %.0f us): %llu deadlines, late by max %.0f us, "
                  "p99.9 %.0f us, %llu more than %.0f us late",
                  RealTime() ? "SCHED_FIFO" : "normal-priority", static_cast<double>(m_period) / kMicrosecond,
                  static_cast<unsigned long long>(figures.count), figures.maxUs, figures.p999Us,
                  static_cast<unsigned long long>(figures.beyond), static_cast<double>(m_limit) / kMicrosecond);
    return text;
}

}  // namespace platform::realtime
