// The engine behind the dispatcher routines: one lock for every dispatcher
// object, the threads waiting on them, and the DPC queue.
//
// Objects are plain Windows structures (drivers embed them in pool memory), so
// the state lives in their DISPATCHER_HEADER and is changed only under the one
// lock. A signal hands the object to the waiters that it satisfies, in the
// order they started waiting, as the Windows dispatcher does: a synchronization
// event set while a thread waits on it wakes that thread and stays reset.
#pragma once

#include "kernel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {

class Clock;

// When a wait gives up: never (no deadline), at once (a poll) or at an interrupt time.
struct WaitDeadline {
    bool poll = false;
    std::optional<LONGLONG> at;
};

class DispatcherCore {
public:
    explicit DispatcherCore(Clock& clock);
    ~DispatcherCore();
    DispatcherCore(const DispatcherCore&) = delete;
    DispatcherCore& operator=(const DispatcherCore&) = delete;

    Clock& GetClock() noexcept { return m_clock; }

    // The dispatcher lock. Object state is read and changed only under it.
    class Lock {
    public:
        explicit Lock(DispatcherCore& core);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        void Unlock();
        void Relock();

    private:
        friend class DispatcherCore;
        DispatcherCore& m_core;
        std::unique_lock<std::mutex> m_lock;
    };

    // Lock held: an object's state changed; hand it to the waiters it satisfies
    // and wake them.
    void ObjectsChanged(Lock& lock);

    // Waits for the objects (WaitAny: the first signalled one; WaitAll: all of
    // them at once). Returns STATUS_WAIT_0 + index, STATUS_SUCCESS for WaitAll,
    // or STATUS_TIMEOUT. The caller has checked the IRQL rules.
    NTSTATUS Wait(std::span<DISPATCHER_HEADER* const> objects, WAIT_TYPE type, const WaitDeadline& deadline,
                  const std::source_location& caller);

    // The deadline a Windows timeout stands for (NULL: none; 0: poll;
    // negative: relative; positive: absolute system time).
    WaitDeadline DeadlineFor(const LARGE_INTEGER* timeout) const;

    // Wakes every waiter to re-check (time moved, an event was scheduled).
    void Notify();

    // Signal counting for tests. Lock held: an event was set.
    void NoteEventSet(Lock& lock, const DISPATCHER_HEADER* header);
    void CountSignals(const DISPATCHER_HEADER* header);
    ULONG SignalCount(const DISPATCHER_HEADER* header);

    // DPC queue. Lock held: false if the DPC is already queued.
    bool QueueDpc(Lock& lock, PKDPC dpc, PVOID argument1, PVOID argument2);
    bool DequeueDpc(Lock& lock, PKDPC dpc);
    // Runs queued DPCs on this thread at DISPATCH_LEVEL until the queue is
    // empty; returns at once if another thread is draining it.
    void DrainDpcs();
    // Drains the queue and waits until no DPC runs on any thread.
    void FlushDpcs();
    size_t QueuedDpcCount() const noexcept { return m_queuedDpcs.load(std::memory_order_acquire); }

    void SetClockThreadWaitLimit(std::chrono::milliseconds limit);

    // The clock events of the timers that are set (lock held). An expiry
    // whose event is no longer here was cancelled or replaced, perhaps after
    // the clock had already taken it, and must not touch its timer: the
    // timer's owner may have freed it once KeCancelTimer returned.
    void TimerArmed(Lock&, ULONGLONG event) { m_armedTimerEvents.insert(event); }
    bool TimerDisarmed(Lock&, ULONGLONG event) { return m_armedTimerEvents.erase(event) != 0; }

private:
    // Events whose KeSetEvent calls a test counts (empty in normal runs).
    std::unordered_map<const DISPATCHER_HEADER*, ULONG> m_signalCounts;
    std::unordered_set<ULONGLONG> m_armedTimerEvents;

    struct Waiter {
        _KTHREAD* thread;
        std::span<DISPATCHER_HEADER* const> objects;
        WAIT_TYPE type;
        bool done = false;
        NTSTATUS status = STATUS_TIMEOUT;
    };

    bool TrySatisfy(Waiter& waiter);
    void RemoveWaiter(Waiter* waiter);
    void WakeAll();

    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // Bumped whenever a waiter might have something new to look at.
    ULONGLONG m_generation = 0;
    std::vector<Waiter*> m_waiters;
    std::chrono::milliseconds m_clockThreadWaitLimit{30'000};
    // Wall time a timed wait on the clock thread leaves other real threads
    // before it jumps to its time-out with nothing else scheduled.
    static constexpr std::chrono::milliseconds kClockThreadGrace{2};

    std::deque<PKDPC> m_dpcs;
    std::atomic<size_t> m_queuedDpcs{0};
    bool m_draining = false;
};

// The running kernel's dispatcher engine.
DispatcherCore& CurrentDispatcher();

// Lowers the calling thread's IRQL without checks; when it drops below
// DISPATCH_LEVEL, the DPCs queued meanwhile run (Windows' DISPATCH interrupt).
void LowerIrqlAndRunDpcs(KIRQL newIrql);

}  // namespace platform
