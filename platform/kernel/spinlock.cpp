// Spin locks. The lock word holds the owning thread (its _KTHREAD address) or
// 0, and contending threads really spin on it, so that stress tests exercise
// the locking that drivers do. Each thread also remembers which locks it holds
// and the IRQL it took them at, to catch a release to the wrong IRQL.
#include "dispatcher_core.h"
#include "verifier.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct HeldLock {
    PKSPIN_LOCK lock;
    KIRQL irqlBefore;
};

thread_local std::vector<HeldLock> t_heldLocks;

ULONG_PTR Self()
{
    return reinterpret_cast<ULONG_PTR>(&platform::CurrentThread());
}

std::string LockText(PKSPIN_LOCK lock)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(lock));
    return text;
}

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Takes the lock word, spinning while another thread holds it. A thread that
// already holds it would spin for ever; that is reported and the call returns
// without taking it.
bool TakeLockWord(PKSPIN_LOCK lock, KIRQL irqlBefore, const char* routine, const std::source_location& caller)
{
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR self = Self();
    if (word.load(std::memory_order_relaxed) == self) {
        platform::ReportViolation("SPIN_LOCK_ALREADY_OWNED",
                                  std::string(routine) + " on spin lock " + LockText(lock) +
                                      ", which the calling thread already holds (it would deadlock)",
                                  caller);
        return false;
    }
    unsigned spins = 0;
    for (;;) {
        ULONG_PTR expected = 0;
        if (word.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
            break;
        }
        while (word.load(std::memory_order_relaxed) != 0) {
            // The holder may be a preempted thread rather than another CPU.
            if (++spins % 64 == 0) {
                std::this_thread::yield();
            } else {
                CpuRelax();
            }
        }
    }
    ++platform::CurrentThread().SpinLocksHeld;
    t_heldLocks.push_back({lock, irqlBefore});
    return true;
}

// Gives the lock word back. Returns the IRQL the lock was taken at, or nothing
// if the caller does not hold the lock (reported).
std::optional<KIRQL> DropLockWord(PKSPIN_LOCK lock, const char* routine, const std::source_location& caller)
{
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR owner = word.load(std::memory_order_relaxed);
    auto held = std::find_if(t_heldLocks.rbegin(), t_heldLocks.rend(),
                             [lock](const HeldLock& h) { return h.lock == lock; });
    if (owner != Self() || held == t_heldLocks.rend()) {
        platform::ReportViolation("SPIN_LOCK_NOT_OWNED",
                                  std::string(routine) + " on spin lock " + LockText(lock) + ", which " +
                                      (owner == 0 ? "is not held" : "another thread holds"),
                                  caller);
        return std::nullopt;
    }
    KIRQL irqlBefore = held->irqlBefore;
    t_heldLocks.erase(std::next(held).base());
    --platform::CurrentThread().SpinLocksHeld;
    word.store(0, std::memory_order_release);
    return irqlBefore;
}

bool CheckAtDispatchLevel(const char* routine, const std::source_location& caller)
{
    KIRQL irql = platform::CurrentThread().Irql;
    if (irql == DISPATCH_LEVEL) {
        return true;
    }
    platform::ReportViolation(irql < DISPATCH_LEVEL ? "IRQL_NOT_GREATER_OR_EQUAL" : "IRQL_NOT_LESS_OR_EQUAL",
                              std::string(routine) + " requires DISPATCH_LEVEL; the caller runs at IRQL " +
                                  std::to_string(irql),
                              caller);
    return false;
}

// Raises to DISPATCH_LEVEL and takes the lock; returns the IRQL before.
KIRQL AcquireRaising(PKSPIN_LOCK lock, const char* routine, const std::source_location& caller)
{
    _KTHREAD& thread = platform::CurrentThread();
    const KIRQL before = thread.Irql;
    if (before > DISPATCH_LEVEL) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  std::string(routine) + " at IRQL " + std::to_string(before) +
                                      ", above DISPATCH_LEVEL",
                                  caller);
    } else {
        thread.Irql = DISPATCH_LEVEL;
    }
    if (!TakeLockWord(lock, before, routine, caller)) {
        thread.Irql = before;
    }
    return before;
}

// Releases the lock and lowers to `newIrql`, which must be the IRQL the lock was taken at.
void ReleaseLowering(PKSPIN_LOCK lock, KIRQL newIrql, const char* routine, const std::source_location& caller)
{
    std::optional<KIRQL> before = DropLockWord(lock, routine, caller);
    if (!before) {
        return;
    }
    _KTHREAD& thread = platform::CurrentThread();
    if (newIrql != *before) {
        platform::ReportViolation("IRQL_UNEXPECTED_VALUE",
                                  std::string(routine) + " on spin lock " + LockText(lock) + " to IRQL " +
                                      std::to_string(newIrql) + ", but it was acquired at IRQL " +
                                      std::to_string(*before),
                                  caller);
    } else if (newIrql < DISPATCH_LEVEL && thread.SpinLocksHeld != 0) {
        platform::ReportViolation("IRQL_UNEXPECTED_VALUE",
                                  std::string(routine) + " on spin lock " + LockText(lock) + " lowers to IRQL " +
                                      std::to_string(newIrql) + " while " + std::to_string(thread.SpinLocksHeld) +
                                      " other spin lock(s) are held; release them in reverse order",
                                  caller);
    }
    if (newIrql > thread.Irql) {
        return;  // reported above; raising on a release would only add confusion
    }
    platform::LowerIrqlAndRunDpcs(newIrql);
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql, const std::source_location& Caller)
{
    *OldIrql = AcquireRaising(SpinLock, "KeAcquireSpinLock", Caller);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock, const std::source_location& Caller)
{
    return AcquireRaising(SpinLock, "KeAcquireSpinLockRaiseToDpc", Caller);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, const std::source_location& Caller)
{
    ReleaseLowering(SpinLock, NewIrql, "KeReleaseSpinLock", Caller);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, const std::source_location& Caller)
{
    CheckAtDispatchLevel("KeAcquireSpinLockAtDpcLevel", Caller);
    TakeLockWord(SpinLock, platform::CurrentThread().Irql, "KeAcquireSpinLockAtDpcLevel", Caller);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, const std::source_location& Caller)
{
    CheckAtDispatchLevel("KeReleaseSpinLockFromDpcLevel", Caller);
    DropLockWord(SpinLock, "KeReleaseSpinLockFromDpcLevel", Caller);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, const std::source_location& Caller)
{
    CheckAtDispatchLevel("KeTryToAcquireSpinLockAtDpcLevel", Caller);
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    ULONG_PTR expected = 0;
    if (!word.compare_exchange_strong(expected, Self(), std::memory_order_acquire, std::memory_order_relaxed)) {
        return FALSE;
    }
    ++platform::CurrentThread().SpinLocksHeld;
    t_heldLocks.push_back({SpinLock, platform::CurrentThread().Irql});
    return TRUE;
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle,
                                    const std::source_location& Caller)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = AcquireRaising(SpinLock, "KeAcquireInStackQueuedSpinLock", Caller);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle, const std::source_location& Caller)
{
    ReleaseLowering(LockHandle->LockQueue.Lock, LockHandle->OldIrql, "KeReleaseInStackQueuedSpinLock", Caller);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle,
                                              const std::source_location& Caller)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = platform::CurrentThread().Irql;
    KeAcquireSpinLockAtDpcLevel(SpinLock, Caller);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle, const std::source_location& Caller)
{
    KeReleaseSpinLockFromDpcLevel(LockHandle->LockQueue.Lock, Caller);
}
