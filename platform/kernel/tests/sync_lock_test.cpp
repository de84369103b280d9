// IRQL, spin locks and fast mutexes on one thread: the levels they move
// through and the misuse the verifier reports.
#include <wdm.h>

#include "kernel.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using platform::CurrentThread;
using platform::ViolationCapture;

// GoogleTest builds a new fixture object for each test, so every test body starts with its own
// Kernel, already constructed.
class SyncLockTest : public ::testing::Test {
protected:
    platform::Kernel kernel;
};

// A lock word as another thread holding the lock would leave it.
KSPIN_LOCK HeldByAnotherThread(_KTHREAD& other)
{
    // A lock word holds the address of its owner's _KTHREAD, or 0 when free. Any thread object
    // other than the current one therefore reads as a foreign owner; it never has to run.
    return reinterpret_cast<KSPIN_LOCK>(&other);
}

TEST_F(SyncLockTest, RaiseAndLowerMoveTheThreadsIrql)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);

    // The return value is the level being left, here APC_LEVEL from the raise above, not the
    // PASSIVE_LEVEL the test began at.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    // The descent goes in two steps, DISPATCH_LEVEL to APC_LEVEL to PASSIVE_LEVEL; each target is
    // at or below the current level, as KeLowerIrql requires.
    KeLowerIrql(APC_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(CurrentThread().Irql, PASSIVE_LEVEL);
}

TEST_F(SyncLockTest, RaisingDownOrLoweringUpIsReportedAndLeavesTheIrql)
{
    // While a capture is alive, violations are recorded and execution continues. Without one they
    // end the process, which the death tests below rely on, so it has to be declared before the
    // first misuse.
    ViolationCapture capture;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);

    // Kept apart from `old` so that the rejected raise cannot disturb the level needed for the
    // final lower.
    KIRQL ignored;
    KeRaiseIrql(APC_LEVEL, &ignored);
    EXPECT_EQ(capture.Count("IRQL_NOT_GREATER_OR_EQUAL"), 1u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    // HIGH_LEVEL is above DISPATCH_LEVEL, so this "lower" would really be a raise.
    KeLowerIrql(HIGH_LEVEL);
    EXPECT_EQ(capture.Count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    KeLowerIrql(old);
    // Two in total, one for each misuse above, which also shows that the legitimate lower to `old`
    // reported nothing.
    EXPECT_EQ(capture.Violations().size(), 2u);
    EXPECT_THAT(capture.Violations()[0].caller, ::testing::HasSubstr("sync_lock_test.cpp"));
}

TEST_F(SyncLockTest, SpinLockRaisesToDispatchAndRecordsItsOwner)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock, reinterpret_cast<KSPIN_LOCK>(KeGetCurrentThread()));
    EXPECT_EQ(CurrentThread().SpinLocksHeld, 1u);

    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(CurrentThread().SpinLocksHeld, 0u);

    // Same acquire, but the previous IRQL comes back as the return value instead of through a
    // pointer.
    old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncLockTest, AtDpcLevelFormsKeepTheIrqlAndTryFailsOnAHeldLock)
{
    KSPIN_LOCK first;
    KSPIN_LOCK second;
    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    // Only the address of this object matters; it makes `busy` look owned by someone else.
    _KTHREAD other{};
    KSPIN_LOCK busy = HeldByAnotherThread(other);

    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeAcquireSpinLockAtDpcLevel(&first);
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&second));
    EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&busy));
    // `first` and `second` make two. The failed try on `busy` is not counted, so it needs no
    // release.
    EXPECT_EQ(CurrentThread().SpinLocksHeld, 2u);
    KeReleaseSpinLockFromDpcLevel(&second);
    KeReleaseSpinLockFromDpcLevel(&first);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(CurrentThread().SpinLocksHeld, 0u);
    // The DPC-level forms neither raise nor lower, so the caller that raised has to restore the
    // level itself.
    KeLowerIrql(old);
}

TEST_F(SyncLockTest, InStackQueuedLocksNestAndRestoreTheIrqlTheyWereTakenAt)
{
    KSPIN_LOCK outer;
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KLOCK_QUEUE_HANDLE outerHandle;
    KLOCK_QUEUE_HANDLE innerHandle;

    KeAcquireInStackQueuedSpinLock(&outer, &outerHandle);
    KeAcquireInStackQueuedSpinLock(&inner, &innerHandle);
    // Each handle stores the level at its own acquire: the outer one saw PASSIVE_LEVEL, and the
    // inner one saw the DISPATCH_LEVEL the outer acquire had raised to.
    EXPECT_EQ(outerHandle.OldIrql, PASSIVE_LEVEL);
    EXPECT_EQ(innerHandle.OldIrql, DISPATCH_LEVEL);
    // Inner goes first: its release restores DISPATCH_LEVEL, which keeps the outer lock validly
    // held. Releasing the outer first would drop to PASSIVE_LEVEL with the inner still owned.
    KeReleaseInStackQueuedSpinLock(&innerHandle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&outerHandle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KeRaiseIrqlToDpcLevel();
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&outer, &outerHandle);
    EXPECT_EQ(outer, reinterpret_cast<KSPIN_LOCK>(KeGetCurrentThread()));
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&outerHandle);
    EXPECT_EQ(outer, 0u);
    KeLowerIrql(PASSIVE_LEVEL);
}

// One table row: the misuse to run and the single rule it must break. The callable has to undo
// whatever it did, because the test body then expects PASSIVE_LEVEL and no held spin locks.
struct SpinLockMisuse {
    const char* name;
    const char* rule;
    std::function<void(KSPIN_LOCK& lock, KSPIN_LOCK& other)> misuse;
};

class SpinLockMisuseTest : public SyncLockTest, public ::testing::WithParamInterface<SpinLockMisuse> {};

// Each misuse is reported once, and the thread ends up back at PASSIVE_LEVEL
// holding nothing: a captured violation leaves the kernel usable.
TEST_P(SpinLockMisuseTest, IsReportedAndLeavesTheThreadSane)
{
    ViolationCapture capture;
    KSPIN_LOCK lock;
    KSPIN_LOCK other;
    KeInitializeSpinLock(&lock);
    KeInitializeSpinLock(&other);

    GetParam().misuse(lock, other);

    EXPECT_EQ(capture.Count(GetParam().rule), 1u) << GetParam().name;
    // Together with the count above, this means the expected rule fired once and nothing else did,
    // so the cleanup calls inside each misuse must be legal too.
    EXPECT_EQ(capture.Violations().size(), 1u) << GetParam().name;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(CurrentThread().SpinLocksHeld, 0u);
}

// At namespace scope because the captureless lambdas below can use it without capturing it, and
// its address stays valid whenever they run.
_KTHREAD g_otherThread{};

INSTANTIATE_TEST_SUITE_P(
    Misuses, SpinLockMisuseTest,
    ::testing::Values(
        SpinLockMisuse{"Recursion", "SPIN_LOCK_ALREADY_OWNED",
                       [](KSPIN_LOCK& lock, KSPIN_LOCK&) {
                           KIRQL old;
                           KIRQL again;
                           KeAcquireSpinLock(&lock, &old);
                           KeAcquireSpinLock(&lock, &again);
                           // One release is enough: the reported second acquire adds no hold, so
                           // the count returns to 0.
                           KeReleaseSpinLock(&lock, old);
                       }},
        SpinLockMisuse{"ReleaseOfAFreeLock", "SPIN_LOCK_NOT_OWNED",
                       [](KSPIN_LOCK& lock, KSPIN_LOCK&) { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }},
        SpinLockMisuse{"ReleaseOfAnotherThreadsLock", "SPIN_LOCK_NOT_OWNED",
                       [](KSPIN_LOCK& lock, KSPIN_LOCK&) {
                           lock = HeldByAnotherThread(g_otherThread);
                           // Raising first suits the FromDpcLevel form, leaving ownership as the
                           // only rule broken.
                           KIRQL old = KeRaiseIrqlToDpcLevel();
                           KeReleaseSpinLockFromDpcLevel(&lock);
                           KeLowerIrql(old);
                           // The rejected release must leave the foreign owner in the lock word.
                           EXPECT_EQ(lock, HeldByAnotherThread(g_otherThread));
                       }},
        SpinLockMisuse{"AcquireAboveDispatchLevel", "IRQL_NOT_LESS_OR_EQUAL",
                       [](KSPIN_LOCK& lock, KSPIN_LOCK&) {
                           KIRQL passive;
                           KeRaiseIrql(HIGH_LEVEL, &passive);
                           KIRQL old;
                           KeAcquireSpinLock(&lock, &old);
                           EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
                           // Unlike the recursive case, the reported acquire still takes the lock.
                           // This release has to be accepted, or a second violation would break
                           // the total of one.
                           KeReleaseSpinLock(&lock, old);
                           KeLowerIrql(passive);
                       }},
        SpinLockMisuse{"AtDpcLevelFormBelowDispatchLevel", "IRQL_NOT_GREATER_OR_EQUAL",
                       [](KSPIN_LOCK& lock, KSPIN_LOCK&) {
                           KeAcquireSpinLockAtDpcLevel(&lock);
                           // The lock was taken despite the report, so it must be released;
                           // raising first makes that release legal.
                           KIRQL old = KeRaiseIrqlToDpcLevel();
                           KeReleaseSpinLockFromDpcLevel(&lock);
                           KeLowerIrql(old);
                       }},
        SpinLockMisuse{"ReleaseToAnIrqlItWasNotTakenAt", "IRQL_UNEXPECTED_VALUE",
                       [](KSPIN_LOCK& lock, KSPIN_LOCK&) {
                           KIRQL old;
                           KeAcquireSpinLock(&lock, &old);
                           // Taken at PASSIVE_LEVEL but released to APC_LEVEL: the mismatch is the
                           // violation, yet the lock is still freed. The lower that follows brings
                           // the thread back to PASSIVE_LEVEL.
                           KeReleaseSpinLock(&lock, APC_LEVEL);
                           KeLowerIrql(old);
                       }},
        SpinLockMisuse{"LoweringBelowDispatchWhileAnotherLockIsHeld", "IRQL_UNEXPECTED_VALUE",
                       [](KSPIN_LOCK& lock, KSPIN_LOCK& other) {
                           KIRQL first;
                           KIRQL second;
                           // `first` receives PASSIVE_LEVEL and `second` DISPATCH_LEVEL, so only
                           // releasing `other` before `lock` would unwind properly.
                           KeAcquireSpinLock(&lock, &first);
                           KeAcquireSpinLock(&other, &second);
                           KeReleaseSpinLock(&lock, first);  // out of order: drops to PASSIVE holding `other`
                           // Back to DISPATCH_LEVEL, the level `other` was taken at, so that its
                           // release matches `second` and adds no further report.
                           KeRaiseIrqlToDpcLevel();
                           KeReleaseSpinLock(&other, second);
                           KeLowerIrql(PASSIVE_LEVEL);
                       }}),
    [](const ::testing::TestParamInfo<SpinLockMisuse>& info) { return std::string(info.param.name); });

using SyncLockDeathTest = SyncLockTest;

// No ViolationCapture exists here, so the report is fatal. EXPECT_DEATH runs the statement in a
// child process, leaving this thread's IRQL and the parent's lock untouched.
TEST_F(SyncLockDeathTest, RecursiveSpinLockAcquireIsFatal)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &old);
        },
        "VERIFIER: SPIN_LOCK_ALREADY_OWNED: KeAcquireSpinLock .* already holds .*\\[caller: .*sync_lock_test.cpp");
}

TEST_F(SyncLockDeathTest, ReleaseOfAnotherThreadsSpinLockIsFatal)
{
    _KTHREAD other{};
    KSPIN_LOCK lock = HeldByAnotherThread(other);
    EXPECT_DEATH(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "VERIFIER: SPIN_LOCK_NOT_OWNED: .*another thread holds");
}

TEST_F(SyncLockTest, FastMutexRaisesToApcLevelAndTryFailsWhileItIsHeld)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);

    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    EXPECT_EQ(mutex.Owner, KeGetCurrentThread());
    EXPECT_EQ(CurrentThread().FastMutexesHeld, 1u);
    // Trying a mutex this thread already owns just returns false. With no capture alive a
    // violation would end the process, so this is not treated as misuse, and the one release below
    // suffices.
    EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(mutex.Owner, nullptr);
    EXPECT_EQ(CurrentThread().FastMutexesHeld, 0u);

    // ASSERT rather than EXPECT: if the try failed, the release below would be of a mutex this
    // thread does not own.
    ASSERT_TRUE(ExTryToAcquireFastMutex(&mutex));
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncLockTest, FastMutexMisuseIsReported)
{
    ViolationCapture capture;
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);

    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(capture.Count("FAST_MUTEX_NOT_OWNED"), 1u);

    KIRQL old = KeRaiseIrqlToDpcLevel();
    // DISPATCH_LEVEL is above the APC_LEVEL a fast mutex runs at. The acquire is refused outright,
    // leaving no owner, so nothing is released before lowering.
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(capture.Count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
    EXPECT_EQ(mutex.Owner, nullptr);
    KeLowerIrql(old);

    ExAcquireFastMutex(&mutex);
    // The second acquire is reported and adds no hold, so the single release below returns the
    // thread to PASSIVE_LEVEL.
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(capture.Count("FAST_MUTEX_ALREADY_OWNED"), 1u);
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // One report for each of the three misuses; the cleanup between them added none.
    EXPECT_EQ(capture.Violations().size(), 3u);
}

TEST_F(SyncLockDeathTest, RecursiveFastMutexAcquireIsFatal)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    EXPECT_DEATH(
        {
            ExAcquireFastMutex(&mutex);
            ExAcquireFastMutex(&mutex);
        },
        "VERIFIER: FAST_MUTEX_ALREADY_OWNED: ExAcquireFastMutex .*not recursive.*\\[caller: .*sync_lock_test.cpp");
}

}  // namespace
