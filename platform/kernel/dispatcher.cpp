#include "dispatcher.h"

#include "clock.h"
#include "dispatcher_core.h"
#include "verifier.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

std::atomic<DispatcherCore*> g_core{nullptr};

// The core whose lock the calling thread holds, if any: a notification from
// under the lock (a timer scheduled by KeSetTimer) must not take it again.
thread_local DispatcherCore* t_lockedCore = nullptr;

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

bool IsSignalledFor(const DISPATCHER_HEADER* header, const _KTHREAD* thread)
{
    if (header->Type == MutantObject) {
        // A mutex is free, or already owned by the waiting thread (it is recursive).
        return header->SignalState > 0 || reinterpret_cast<const KMUTANT*>(header)->OwnerThread == thread;
    }
    // Events, semaphores, timers, and the platform's own objects (processes, ...).
    return header->SignalState > 0;
}

// A satisfied wait takes what the object gives: a synchronization event or
// timer resets, a semaphore gives one unit, a mutex becomes the waiter's.
void ConsumeFor(DISPATCHER_HEADER* header, _KTHREAD* thread)
{
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        break;
    case SemaphoreObject:
        header->SignalState = header->SignalState - 1;
        break;
    case MutantObject:
        if (header->SignalState == 1) {
            // The waiter may be reading its own count meanwhile (it runs the
            // clock's passive work while it waits).
            std::atomic_ref(thread->MutexesHeld).fetch_add(1, std::memory_order_relaxed);
        }
        header->SignalState = header->SignalState - 1;
        reinterpret_cast<KMUTANT*>(header)->OwnerThread = thread;
        break;
    default:
        break;
    }
}

}  // namespace

//
// Dispatcher
//

Dispatcher::Dispatcher(Clock& clock) : m_core(std::make_unique<DispatcherCore>(clock)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::DrainDpcs()
{
    m_core->DrainDpcs();
}

size_t Dispatcher::QueuedDpcCount() const
{
    return m_core->QueuedDpcCount();
}

void Dispatcher::CountSignals(const KEVENT* event)
{
    m_core->CountSignals(&event->Header);
}

ULONG Dispatcher::SignalCount(const KEVENT* event) const
{
    return m_core->SignalCount(&event->Header);
}

void Dispatcher::WakeWaiters()
{
    DispatcherCore::Lock lock(*m_core);
    m_core->ObjectsChanged(lock);
}

void Dispatcher::SignalObject(DISPATCHER_HEADER* header)
{
    DispatcherCore::Lock lock(*m_core);
    if (header->SignalState <= 0) {
        header->SignalState = 1;
    }
    m_core->ObjectsChanged(lock);
}

void Dispatcher::SetClockThreadWaitLimit(std::chrono::milliseconds limit)
{
    m_core->SetClockThreadWaitLimit(limit);
}

//
// DispatcherCore
//

DispatcherCore& CurrentDispatcher()
{
    DispatcherCore* core = g_core.load(std::memory_order_acquire);
    if (core == nullptr) {
        std::fprintf(stderr, "platform: a dispatcher routine was called with no kernel running\n");
        std::abort();
    }
    return *core;
}

void LowerIrqlAndRunDpcs(KIRQL newIrql)
{
    _KTHREAD& thread = CurrentThread();
    KIRQL old = thread.Irql;
    thread.Irql = newIrql;
    if (old >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL) {
        DispatcherCore* core = g_core.load(std::memory_order_acquire);
        if (core != nullptr && core->QueuedDpcCount() != 0) {
            core->DrainDpcs();
        }
    }
}

DispatcherCore::DispatcherCore(Clock& clock) : m_clock(clock)
{
    m_clock.SetDispatcherHooks(
        [this] {
            if (QueuedDpcCount() != 0) {
                DrainDpcs();
            }
        },
        [this] { Notify(); });
    g_core.store(this, std::memory_order_release);
}

DispatcherCore::~DispatcherCore()
{
    g_core.store(nullptr, std::memory_order_release);
    m_clock.SetDispatcherHooks({}, {});
}

DispatcherCore::Lock::Lock(DispatcherCore& core) : m_core(core), m_lock(core.m_mutex)
{
    t_lockedCore = &m_core;
}

DispatcherCore::Lock::~Lock()
{
    if (m_lock.owns_lock()) {
        t_lockedCore = nullptr;
    }
}

void DispatcherCore::Lock::Unlock()
{
    t_lockedCore = nullptr;
    m_lock.unlock();
}

void DispatcherCore::Lock::Relock()
{
    m_lock.lock();
    t_lockedCore = &m_core;
}

void DispatcherCore::SetClockThreadWaitLimit(std::chrono::milliseconds limit)
{
    std::lock_guard guard(m_mutex);
    m_clockThreadWaitLimit = limit;
}

void DispatcherCore::WakeAll()
{
    ++m_generation;
    m_wake.notify_all();
}

void DispatcherCore::NoteEventSet(Lock&, const DISPATCHER_HEADER* header)
{
    if (!m_signalCounts.empty()) {
        if (auto it = m_signalCounts.find(header); it != m_signalCounts.end()) {
            ++it->second;
        }
    }
}

void DispatcherCore::CountSignals(const DISPATCHER_HEADER* header)
{
    Lock lock(*this);
    m_signalCounts[header] = 0;
}

ULONG DispatcherCore::SignalCount(const DISPATCHER_HEADER* header)
{
    Lock lock(*this);
    auto it = m_signalCounts.find(header);
    return it != m_signalCounts.end() ? it->second : 0;
}

void DispatcherCore::Notify()
{
    if (t_lockedCore == this) {
        WakeAll();
        return;
    }
    std::lock_guard guard(m_mutex);
    WakeAll();
}

bool DispatcherCore::TrySatisfy(Waiter& waiter)
{
    if (waiter.type == WaitAll) {
        if (waiter.objects.empty()) {
            return false;
        }
        for (DISPATCHER_HEADER* object : waiter.objects) {
            if (!IsSignalledFor(object, waiter.thread)) {
                return false;
            }
        }
        for (DISPATCHER_HEADER* object : waiter.objects) {
            ConsumeFor(object, waiter.thread);
        }
        waiter.status = STATUS_SUCCESS;
        waiter.done = true;
        return true;
    }
    for (size_t i = 0; i < waiter.objects.size(); ++i) {
        if (IsSignalledFor(waiter.objects[i], waiter.thread)) {
            ConsumeFor(waiter.objects[i], waiter.thread);
            waiter.status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            waiter.done = true;
            return true;
        }
    }
    return false;
}

void DispatcherCore::ObjectsChanged(Lock&)
{
    // Oldest waiter first, so that a synchronization object goes to the thread
    // that has waited longest.
    std::erase_if(m_waiters, [this](Waiter* waiter) { return TrySatisfy(*waiter); });
    WakeAll();
}

void DispatcherCore::RemoveWaiter(Waiter* waiter)
{
    std::erase(m_waiters, waiter);
}

WaitDeadline DispatcherCore::DeadlineFor(const LARGE_INTEGER* timeout) const
{
    if (timeout == nullptr) {
        return {};
    }
    if (timeout->QuadPart == 0) {
        return {.poll = true};
    }
    if (timeout->QuadPart < 0) {
        return {.at = m_clock.Now() - timeout->QuadPart};
    }
    return {.at = timeout->QuadPart - m_clock.BootSystemTime()};
}

NTSTATUS DispatcherCore::Wait(std::span<DISPATCHER_HEADER* const> objects, WAIT_TYPE type,
                              const WaitDeadline& deadline, const std::source_location& caller)
{
    Waiter waiter{&CurrentThread(), objects, type};
    Lock lock(*this);
    if (TrySatisfy(waiter)) {
        return waiter.status;
    }
    if (deadline.poll) {
        return STATUS_TIMEOUT;
    }
    m_waiters.push_back(&waiter);
    const bool virtualTime = m_clock.Mode() == TimeMode::Virtual;
    for (;;) {
        if (waiter.done) {
            return waiter.status;
        }
        const LONGLONG now = m_clock.Now();
        if (deadline.at && now >= *deadline.at) {
            RemoveWaiter(&waiter);
            return STATUS_TIMEOUT;
        }
        const ULONGLONG seen = m_generation;
        auto somethingNew = [&] { return waiter.done || m_generation != seen; };

        if (virtualTime && m_clock.IsClockThread()) {
            // Nobody else will move virtual time: move it to the next event (or
            // the deadline) and look again. Signals that events bring are handed
            // to this waiter while the lock is released.
            std::optional<LONGLONG> target = deadline.at;
            if (auto next = m_clock.NextDueTime(); next && (!target || *next <= *target)) {
                target = next;
            }
            if (target && deadline.at && *target == *deadline.at && *target > now) {
                // Only the time-out is ahead: a real thread (a worker asked to
                // end) gets a moment of wall time to signal first, as it
                // would have while the wall clock ran to the time-out.
                if (m_wake.wait_for(lock.m_lock, kClockThreadGrace, somethingNew)) {
                    continue;
                }
            }
            if (target) {
                lock.Unlock();
                m_clock.AdvanceTo(std::max(*target, now));
                lock.Relock();
                continue;
            }
            // Nothing scheduled and no deadline: only another real thread can help.
            if (!m_wake.wait_for(lock.m_lock, m_clockThreadWaitLimit, somethingNew)) {
                RemoveWaiter(&waiter);
                lock.Unlock();
                ReportViolation("WAIT_NEVER_SATISFIED",
                                "a wait on the clock thread can never be satisfied: nothing is scheduled, no deadline, "
                                "and no other thread signalled it for " +
                                    std::to_string(m_clockThreadWaitLimit.count()) + " ms",
                                caller);
                return STATUS_TIMEOUT;
            }
        } else if (virtualTime || !deadline.at) {
            // Virtual time: woken by signals, and by the clock whenever it moves.
            m_wake.wait(lock.m_lock, somethingNew);
        } else {
            auto wallDeadline = std::chrono::steady_clock::now() + Ticks(*deadline.at - now);
            m_wake.wait_until(lock.m_lock, wallDeadline, somethingNew);
        }
    }
}

bool DispatcherCore::QueueDpc(Lock&, PKDPC dpc, PVOID argument1, PVOID argument2)
{
    if (dpc->DpcData != nullptr) {
        return false;
    }
    dpc->DpcData = this;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    if (dpc->Importance == HighImportance) {
        m_dpcs.push_front(dpc);
    } else {
        m_dpcs.push_back(dpc);
    }
    m_queuedDpcs.store(m_dpcs.size(), std::memory_order_release);
    return true;
}

bool DispatcherCore::DequeueDpc(Lock&, PKDPC dpc)
{
    if (dpc->DpcData == nullptr) {
        return false;
    }
    std::erase(m_dpcs, dpc);
    dpc->DpcData = nullptr;
    m_queuedDpcs.store(m_dpcs.size(), std::memory_order_release);
    return true;
}

void DispatcherCore::DrainDpcs()
{
    Lock lock(*this);
    if (m_draining) {
        return;  // the draining thread picks up what was queued meanwhile
    }
    m_draining = true;
    while (!m_dpcs.empty()) {
        PKDPC dpc = m_dpcs.front();
        m_dpcs.pop_front();
        m_queuedDpcs.store(m_dpcs.size(), std::memory_order_release);
        dpc->DpcData = nullptr;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        auto* driver = static_cast<PDRIVER_OBJECT>(dpc->OwnerDriver);
        lock.Unlock();
        {
            IrqlScope dispatchLevel(DISPATCH_LEVEL);
            DriverScope onBehalfOf(driver);
            routine(dpc, context, argument1, argument2);
        }
        lock.Relock();
    }
    m_draining = false;
    WakeAll();
}

void DispatcherCore::FlushDpcs()
{
    DrainDpcs();
    Lock lock(*this);
    m_wake.wait(lock.m_lock, [this] { return m_dpcs.empty() && !m_draining; });
}

}  // namespace platform
