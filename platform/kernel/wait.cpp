// Events, kernel mutexes, semaphores, fast mutexes, and the waits on them.
#include "clock.h"
#include "dispatcher_core.h"
#include "verifier.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

using platform::CurrentDispatcher;
using platform::DispatcherCore;

namespace {

void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, size_t size, LONG state)
{
    header->Type = type;
    header->Signalling = 0;
    header->Size = static_cast<UCHAR>(size / sizeof(LONG));
    header->Reserved = 0;
    header->SignalState = state;
    header->WaitListHead.Flink = &header->WaitListHead;
    header->WaitListHead.Blink = &header->WaitListHead;
}

std::string ObjectText(const void* object)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", object);
    return text;
}

// Changes an object under the dispatcher lock and hands it to its waiters.
template <typename Change>
LONG ChangeObject(Change&& change)
{
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    LONG previous = change();
    core.ObjectsChanged(lock);
    return previous;
}

LONG ReadState(const DISPATCHER_HEADER* header)
{
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    return header->SignalState;
}

// Windows allows a wait with a time-out only below DISPATCH_LEVEL, and never
// while holding a spin lock. A broken rule is reported and the wait becomes a
// poll, so that a captured violation does not hang the test.
bool WaitAllowed(const LARGE_INTEGER* timeout, const char* routine, const std::source_location& caller)
{
    const _KTHREAD& thread = platform::CurrentThread();
    const bool blocks = timeout == nullptr || timeout->QuadPart != 0;
    if (thread.Irql > DISPATCH_LEVEL || (thread.Irql == DISPATCH_LEVEL && blocks)) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  std::string(routine) + " at IRQL " + std::to_string(thread.Irql) + " with " +
                                      (timeout == nullptr ? "no time-out" : "a non-zero time-out") +
                                      "; only a zero time-out is allowed at DISPATCH_LEVEL",
                                  caller);
        return false;
    }
    if (blocks && thread.SpinLocksHeld != 0) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  std::string(routine) + " while holding " + std::to_string(thread.SpinLocksHeld) +
                                      " spin lock(s)",
                                  caller);
        return false;
    }
    return true;
}

NTSTATUS WaitFor(std::span<DISPATCHER_HEADER* const> objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                 const char* routine, const std::source_location& caller)
{
    DispatcherCore& core = CurrentDispatcher();
    platform::WaitDeadline deadline = core.DeadlineFor(timeout);
    if (!WaitAllowed(timeout, routine, caller)) {
        deadline = {.poll = true};
    }
    return core.Wait(objects, type, deadline, caller);
}

}  // namespace

//
// Events
//

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitializeHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                     sizeof(KEVENT), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait, const std::source_location& Caller)
{
    if (KIRQL irql = platform::CurrentThread().Irql; irql > DISPATCH_LEVEL) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  "KeSetEvent at IRQL " + std::to_string(irql) + ", above DISPATCH_LEVEL", Caller);
    }
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    core.NoteEventSet(lock, &Event->Header);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    core.ObjectsChanged(lock);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    DispatcherCore::Lock lock(CurrentDispatcher());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    return ReadState(&Event->Header);
}

//
// Kernel mutexes: recursive for the owning thread; SignalState is 1 when free
// and 1 - (acquisitions) while owned.
//

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    InitializeHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX), 1);
    Mutex->MutantListEntry.Flink = &Mutex->MutantListEntry;
    Mutex->MutantListEntry.Blink = &Mutex->MutantListEntry;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait, const std::source_location& Caller)
{
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    PKTHREAD self = &platform::CurrentThread();
    if (Mutex->OwnerThread != self) {
        lock.Unlock();
        platform::ReportViolation("MUTANT_NOT_OWNED",
                                  "KeReleaseMutex on mutex " + ObjectText(Mutex) + ", which " +
                                      (Mutex->OwnerThread == nullptr ? "is not owned"
                                                                     : "another thread owns") +
                                      " (STATUS_MUTANT_NOT_OWNED)",
                                  Caller);
        return 0;
    }
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState = previous + 1;
    if (previous + 1 == 1) {
        Mutex->OwnerThread = nullptr;
        std::atomic_ref(self->MutexesHeld).fetch_sub(1, std::memory_order_relaxed);
        core.ObjectsChanged(lock);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    return ReadState(&Mutex->Header);
}

//
// Semaphores
//

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    InitializeHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, LONG Increment, LONG Adjustment, BOOLEAN Wait,
                        const std::source_location& Caller)
{
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    LONG previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        lock.Unlock();
        platform::ReportViolation("SEMAPHORE_LIMIT_EXCEEDED",
                                  "KeReleaseSemaphore on semaphore " + ObjectText(Semaphore) + " by " +
                                      std::to_string(Adjustment) + " with count " + std::to_string(previous) +
                                      " and limit " + std::to_string(Semaphore->Limit),
                                  Caller);
        return previous;
    }
    Semaphore->Header.SignalState = previous + Adjustment;
    core.ObjectsChanged(lock);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    return ReadState(&Semaphore->Header);
}

//
// Waits
//

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout, const std::source_location& Caller)
{
    DISPATCHER_HEADER* header = static_cast<DISPATCHER_HEADER*>(Object);
    return WaitFor(std::span(&header, 1), WaitAny, Timeout, "KeWaitForSingleObject", Caller);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, const std::source_location& Caller)
{
    if (Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        platform::ReportViolation("MAXIMUM_WAIT_OBJECTS_EXCEEDED",
                                  "KeWaitForMultipleObjects on " + std::to_string(Count) + " objects " +
                                      (Count > MAXIMUM_WAIT_OBJECTS
                                           ? "(at most " + std::to_string(MAXIMUM_WAIT_OBJECTS) + ")"
                                           : "without a wait block array (more than " +
                                                 std::to_string(THREAD_WAIT_OBJECTS) + " need one)"),
                                  Caller);
        return STATUS_INVALID_PARAMETER;
    }
    std::array<DISPATCHER_HEADER*, MAXIMUM_WAIT_OBJECTS> headers{};
    for (ULONG i = 0; i < Count; ++i) {
        headers[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
    }
    return WaitFor(std::span(headers.data(), Count), WaitType, Timeout, "KeWaitForMultipleObjects", Caller);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval,
                                const std::source_location& Caller)
{
    if (KIRQL irql = platform::CurrentThread().Irql; irql > APC_LEVEL) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  "KeDelayExecutionThread at IRQL " + std::to_string(irql) +
                                      "; it is allowed only at PASSIVE_LEVEL or APC_LEVEL",
                                  Caller);
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER zero{};
    PLARGE_INTEGER interval = Interval != nullptr ? Interval : &zero;
    if (interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    // Nothing to wait for: the wait lasts until the interval ends.
    WaitFor({}, WaitAny, interval, "KeDelayExecutionThread", Caller);
    return STATUS_SUCCESS;
}

//
// Fast mutexes: Count is 1 when free; a contender decrements it and waits on
// the synchronization event, which the owner sets when it releases.
//

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = PASSIVE_LEVEL;
}

namespace {

PKTHREAD FastMutexOwner(PFAST_MUTEX FastMutex)
{
    return __atomic_load_n(&FastMutex->Owner, __ATOMIC_ACQUIRE);
}

void TakeFastMutex(PFAST_MUTEX FastMutex, KIRQL irqlBefore)
{
    _KTHREAD& thread = platform::CurrentThread();
    __atomic_store_n(&FastMutex->Owner, &thread, __ATOMIC_RELEASE);
    FastMutex->OldIrql = irqlBefore;
    ++thread.FastMutexesHeld;
}

bool FastMutexIrqlAllowed(const char* routine, const std::source_location& caller)
{
    if (KIRQL irql = platform::CurrentThread().Irql; irql > APC_LEVEL) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  std::string(routine) + " at IRQL " + std::to_string(irql) +
                                      "; fast mutexes are acquired at or below APC_LEVEL",
                                  caller);
        return false;
    }
    return true;
}

}  // namespace

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex, const std::source_location& Caller)
{
    _KTHREAD& thread = platform::CurrentThread();
    if (FastMutexOwner(FastMutex) == &thread) {
        platform::ReportViolation("FAST_MUTEX_ALREADY_OWNED",
                                  "ExAcquireFastMutex on fast mutex " + ObjectText(FastMutex) +
                                      ", which the calling thread already owns (fast mutexes are not recursive; "
                                      "it would deadlock)",
                                  Caller);
        return;
    }
    if (!FastMutexIrqlAllowed("ExAcquireFastMutex", Caller)) {
        return;
    }
    const KIRQL before = thread.Irql;
    thread.Irql = APC_LEVEL;
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr, Caller);
    }
    TakeFastMutex(FastMutex, before);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex, const std::source_location& Caller)
{
    if (!FastMutexIrqlAllowed("ExTryToAcquireFastMutex", Caller)) {
        return FALSE;
    }
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
        return FALSE;
    }
    _KTHREAD& thread = platform::CurrentThread();
    const KIRQL before = thread.Irql;
    thread.Irql = APC_LEVEL;
    TakeFastMutex(FastMutex, before);
    return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex, const std::source_location& Caller)
{
    _KTHREAD& thread = platform::CurrentThread();
    PKTHREAD owner = FastMutexOwner(FastMutex);
    if (owner != &thread) {
        platform::ReportViolation("FAST_MUTEX_NOT_OWNED",
                                  "ExReleaseFastMutex on fast mutex " + ObjectText(FastMutex) + ", which " +
                                      (owner == nullptr ? "is not owned" : "another thread owns"),
                                  Caller);
        return;
    }
    const auto before = static_cast<KIRQL>(FastMutex->OldIrql);
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELEASE);
    --thread.FastMutexesHeld;
    if (InterlockedIncrement(&FastMutex->Count) != 1) {
        KeSetEvent(&FastMutex->Event, 0, FALSE, Caller);
    }
    platform::LowerIrqlAndRunDpcs(before);
}
