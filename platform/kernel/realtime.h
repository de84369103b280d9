// Real-time support for the threads that stand in for hardware and DPCs on
// the wall clock: their scheduling, a record of how late they ran, and a
// probe of what the machine itself allows.
//
// Linux only promises a thread its time when it runs at SCHED_FIFO, which
// needs the privilege (root, or CAP_SYS_NICE); without it every request here
// is refused quietly and the thread runs as it was. Even at SCHED_FIFO a
// virtual machine can stop a thread for milliseconds (its virtual processor
// is not running): WakeProbe measures that floor beside a run, so that a
// reader can tell the machine's lateness from the program's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::realtime {

// Times are in 100-ns units, the kernel clock's.
inline constexpr std::int64_t kMicrosecond = 10;

// The steps above the creating thread's priority (see RunAbove): the host
// controller's completions (the DPC) run at kDpcStep, its bus (the hardware)
// one above, so that a busy host never holds the bus up.
inline constexpr int kDpcStep = 0;
inline constexpr int kHardwareStep = 1;

// The scheduling of a thread, read on it so that the threads it starts can be
// placed relative to it.
struct Scheduling {
    int policy = 0;
    int priority = 0;

    static Scheduling OfThisThread();
    bool IsRealTime() const;
};

// Puts the calling thread at SCHED_FIFO, `step` above `creator`'s real-time
// priority, or at `step` + 1 when the creator is a normal thread (SCHED_FIFO
// 1 is the lowest real-time priority). Also asks for a timer slack of 1 us
// instead of the default 50 us. False when the machine refused.
bool RunAbove(const Scheduling& creator, int step);

// Keeps the process's pages in memory, those mapped now and later
// (mlockall), so that no real-time thread waits for a page to come back.
// False when refused or not tried: sanitizer builds reserve terabytes of
// shadow memory, which cannot be locked.
bool LockMemory();

// Sleeps until `due` on the steady clock: to `spin` before it in the
// operating system's sleep, then the rest spinning, so that the thread
// runs within a microsecond or two of its time whenever the sleep woke it
// up on time. `spin` zero: the sleep alone.
void SleepUntil(std::chrono::steady_clock::time_point due, std::chrono::nanoseconds spin);

// What a lateness record says.
struct LatenessFigures {
    std::uint64_t count = 0;
    double maxUs = 0;
    double p999Us = 0;       // to 10 us
    std::uint64_t beyond = 0;  // later than the record's limit (0 when it has none)
};

// How late something ran, in 10 us bins up to 1 s (the last bin holds
// everything later), and the latest exactly. Not thread-safe: the owner
// serialises it. The bins are allocated once, by Enable(); a record that was
// never enabled records nothing.
class LatenessRecord {
public:
    // `limit`: count the events later than this (100-ns units); 0 counts none.
    void Enable(std::int64_t limit = 0);
    bool Enabled() const { return !m_bins.empty(); }
    void Record(std::int64_t late);
    void Reset();
    LatenessFigures Summary() const;

private:
    std::vector<std::uint64_t> m_bins;
    std::int64_t m_max = 0;
    std::uint64_t m_count = 0;
    std::int64_t m_limit = 0;
    std::uint64_t m_beyond = 0;
};

// The machine's own floor, measured beside a run: a bare thread at the
// priority of the host controller's bus thread (kHardwareStep above the
// creating thread) that sleeps to absolute deadlines `period` apart and
// records how late it got to each (after a hold-up, every deadline that
// passed meanwhile, as the bus records the microframes it catches up on),
// with the count of deadlines met later than `limit`. It does nothing else: no lock shared with the run, no allocation
// after the start, so its lateness is the scheduler's and the machine's
// alone.
class WakeProbe {
public:
    WakeProbe(std::int64_t period, std::int64_t limit);
    ~WakeProbe();

    WakeProbe(const WakeProbe&) = delete;
    WakeProbe& operator=(const WakeProbe&) = delete;

    LatenessFigures Figures() const;
    void Reset();
    // Whether the probe got its real-time priority (known once it has run).
    bool RealTime() const { return m_realTime.load(); }
    // One line for a report: "platform floor: ..." with the period and limit.
    std::string Describe() const;

private:
    void Run(Scheduling creator);

    const std::int64_t m_period;
    const std::int64_t m_limit;
    mutable std::mutex m_lock;
    LatenessRecord m_record;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_realTime{false};
    std::thread m_thread;
};

}  // namespace platform::realtime
