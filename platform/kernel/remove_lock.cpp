// Remove locks, with the checked-build bookkeeping of who holds them: each
// acquire names a tag (usually the IRP) that the matching release names again.
#include "io_internal.h"

#include <algorithm>

namespace platform {

namespace {

// Balanced tags remembered per lock, to name "released once too often".
constexpr size_t kBalancedTagHistory = 64;

// Names the lock by its address in every report, so that reports about one lock can be matched.
std::string LockText(const IO_REMOVE_LOCK* lock)
{
    return "remove lock " + PointerText(lock);
}

// Counts a release of `tag` in the bookkeeping; false (after reporting) when
// the tag holds nothing.
bool NoteRelease(PIO_REMOVE_LOCK lock, PVOID tag, const char* routine, const std::source_location& caller)
{
    // The record map is shared by all remove locks, so the lookup, the count and the balanced list
    // change under one hold of state.lock.
    auto& state = IoState();
    std::unique_lock guard(state.lock);
    auto it = state.removeLocks.find(lock);
    if (it == state.removeLocks.end()) {
        // Dropped first so that the report does not run with the bookkeeping lock held.
        guard.unlock();
        ReportViolation("REMOVE_LOCK_NOT_INITIALIZED",
                        std::string(routine) + " on " + LockText(lock) +
                            ", which IoInitializeRemoveLock did not set up (or whose device is gone)",
                        caller);
        return false;
    }
    RemoveLockRecord& record = it->second;
    auto holds = record.tags.find(tag);
    if (holds == record.tags.end()) {
        // Must be decided before the unlock, because the record lives in the shared map. A tag
        // pushed out of the history by 64 later ones is reported as never having acquired the
        // lock.
        bool overReleased = std::find(record.balanced.begin(), record.balanced.end(), tag) != record.balanced.end();
        guard.unlock();
        if (overReleased) {
            ReportViolation("REMOVE_LOCK_OVER_RELEASED",
                            std::string(routine) + " on " + LockText(lock) + " with tag " + PointerText(tag) +
                                ", which has released it more often than it acquired it",
                            caller);
        } else {
            ReportViolation("REMOVE_LOCK_RELEASE_WITHOUT_ACQUIRE",
                            std::string(routine) + " on " + LockText(lock) + " with tag " + PointerText(tag) +
                                ", which never acquired it",
                            caller);
        }
        return false;
    }
    // A tag may hold the lock several times. Acquired twice, its first release gives 1 of 2 and
    // keeps the entry; the second gives 2 of 2 and moves the tag to the balanced list.
    if (++holds->second.released == holds->second.acquired) {
        record.tags.erase(holds);
        record.balanced.push_back(tag);
        if (record.balanced.size() > kBalancedTagHistory) {
            record.balanced.pop_front();
        }
    }
    return true;
}

}  // namespace

}  // namespace platform

using namespace platform;

VOID IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark)
{
    Lock->Common.Removed = FALSE;
    // The lock holds itself once, until IoReleaseRemoveLockAndWait.
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    Lock->AllocateTag = AllocateTag;
    Lock->MaxLockedMinutes = MaxLockedMinutes;
    Lock->HighWatermark = HighWatermark;

    auto& state = IoState();
    std::lock_guard guard(state.lock);
    // Assigning a fresh record drops any tags left from an earlier lock at the same address.
    state.removeLocks[Lock] = RemoveLockRecord{};
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, const std::source_location& Caller)
{
    // Counted before Removed is read. In the other order, a remover could see no holders and
    // return between the check and the increment, while this caller went on to use the device.
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
        // The remover may already be waiting on the count raised above. With 2 holds raised to 3,
        // its two decrements leave 1, and this one reaches 0 and has to wake it.
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }

    auto& state = IoState();
    std::unique_lock guard(state.lock);
    auto it = state.removeLocks.find(RemoveLock);
    if (it == state.removeLocks.end()) {
        guard.unlock();
        InterlockedDecrement(&RemoveLock->Common.IoCount);
        ReportViolation("REMOVE_LOCK_NOT_INITIALIZED",
                        "IoAcquireRemoveLock on " + LockText(RemoveLock) +
                            ", which IoInitializeRemoveLock did not set up",
                        Caller);
        return STATUS_DELETE_PENDING;
    }
    // The first acquire with a tag creates its entry. As the tag holds the lock again, it leaves
    // the balanced list, which thus lists a tag at most once.
    ++it->second.tags[Tag].acquired;
    std::erase(it->second.balanced, Tag);
    return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, const std::source_location& Caller)
{
    // A rejected release must leave IoCount alone, or it would give away another holder's count
    // and could end the removal wait early.
    if (!NoteRelease(RemoveLock, Tag, "IoReleaseRemoveLock", Caller)) {
        return;
    }
    // The lock's own hold keeps the count at 1 or more until removal begins, so 0 here means that
    // a remover has dropped it.
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
        KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, const std::source_location& Caller)
{
    // The checks down to NoteRelease come before Removed is set, so a refused call leaves the lock
    // open to new acquirers.
    if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        "IoReleaseRemoveLockAndWait called at IRQL " + std::to_string(irql) +
                            "; it waits and requires PASSIVE_LEVEL",
                        Caller);
        return;
    }
    if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
        ReportViolation("REMOVE_LOCK_WAIT_TWICE",
                        "IoReleaseRemoveLockAndWait on " + LockText(RemoveLock) +
                            ", which was already released for removal",
                        Caller);
        return;
    }
    if (!NoteRelease(RemoveLock, Tag, "IoReleaseRemoveLockAndWait", Caller)) {
        return;
    }
    // From here new acquirers get STATUS_DELETE_PENDING. Drop the lock's own
    // hold and the caller's; the holders left signal the event as the last goes.
    __atomic_store_n(&RemoveLock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
    // With the lock's own hold, the caller's and two others, the count goes from 4 to 3 here and
    // to 2 below, so the call waits. With no others it reaches 0 and the wait is skipped.
    InterlockedDecrement(&RemoveLock->Common.IoCount);
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr, Caller);
    }

    // The record stays until the wait is over, because the remaining holders need it to have their
    // releases accepted by NoteRelease.
    auto& state = IoState();
    std::lock_guard guard(state.lock);
    state.removeLocks.erase(RemoveLock);
}
