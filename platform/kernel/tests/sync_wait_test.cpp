// Dispatcher objects and waits on the clock thread, in virtual time.
#include <wdm.h>

#include "clock.h"
#include "dispatcher.h"
#include "kernel.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::Clock;
using platform::ViolationCapture;

// Checks how waits treat events, mutexes, semaphores, timers and a bare dispatcher header when the
// waiting thread is the one that drives virtual time. A wait that can't be met at once moves the
// clock itself, running what is scheduled on the way, until the object is signalled or the
// deadline comes. Poll asks for an object's state without moving time, and ViolationCapture
// collects reports of misuse so that they can be counted. The death tests at the end cover misuse
// that stops the process.
class SyncWaitTest : public ::testing::Test {
protected:
    // Negates the duration, since a negative time-out counts from now and a positive one is an
    // absolute system time.
    static LARGE_INTEGER Relative(LONGLONG duration)
    {
        LARGE_INTEGER value;
        value.QuadPart = -duration;
        return value;
    }

    // Waits with a zero time-out: STATUS_SUCCESS if the object is signalled, otherwise
    // STATUS_TIMEOUT at once. A success is a real wait and has its effects, so it resets a
    // synchronization event or takes one from a semaphore.
    NTSTATUS Poll(PVOID object)
    {
        LARGE_INTEGER zero{};
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
    }

    platform::Kernel kernel;
    Clock& clock = kernel.GetClock();
};

// What differs between the event types once a wait has succeeded: the state left behind and the
// result of polling again.
struct EventCase {
    EVENT_TYPE type;
    LONG stateAfterWait;
    NTSTATUS secondPoll;
};

class EventTypeTest : public SyncWaitTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventTypeTest, SatisfiedWaitResetsOnlyASynchronizationEvent)
{
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, FALSE);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);

    // KeSetEvent returns the state before the call, which is 0 here.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), GetParam().stateAfterWait);
    EXPECT_EQ(Poll(&event), GetParam().secondPoll);

    // Set again because the waits above have reset the synchronization event. Both types are then
    // signalled, so KeResetEvent returns 1 for either.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Types, EventTypeTest,
                         ::testing::Values(EventCase{NotificationEvent, 1, STATUS_SUCCESS},
                                           EventCase{SynchronizationEvent, 0, STATUS_TIMEOUT}));

// Tests of drivers that must set an event a number of times count the sets,
// which the event's state alone cannot show.
TEST_F(SyncWaitTest, SignalsOfACountedEventAreCounted)
{
    KEVENT counted;
    KEVENT other;
    KeInitializeEvent(&counted, NotificationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    auto& dispatcher = platform::Kernel::Current().GetDispatcher();
    // Comes before counting starts, so it is not in the total: the count is 3, not 4.
    KeSetEvent(&counted, IO_NO_INCREMENT, FALSE);
    dispatcher.CountSignals(&counted);
    for (int i = 0; i < 3; ++i) {
        // The event is already signalled from the set above and nothing resets it, so this also
        // shows that a set which changes no state is still counted.
        KeSetEvent(&counted, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&other, IO_NO_INCREMENT, FALSE);
    }
    EXPECT_EQ(dispatcher.SignalCount(&counted), 3u);
    // This event was set three times as well, but it was never registered with CountSignals.
    EXPECT_EQ(dispatcher.SignalCount(&other), 0u);
}

TEST_F(SyncWaitTest, KernelMutexIsRecursiveForItsOwner)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);

    // A free mutex has state 1 and each acquire takes one off: 0, -1, -2. The owner never blocks
    // on its own mutex.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    EXPECT_EQ(KeReadStateMutex(&mutex), -2);

    // Returns the state before the release, so three releases give -2, -1 and 0. Only the last one
    // frees the mutex and clears its owner.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -2);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(mutex.OwnerThread, nullptr);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SyncWaitTest, ReleasingAMutexNobodyOwnsIsReported)
{
    ViolationCapture capture;
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KeReleaseMutex(&mutex, FALSE);
    // An ASSERT, because the next line reads the first captured violation.
    ASSERT_EQ(capture.Count("MUTANT_NOT_OWNED"), 1u);
    EXPECT_THAT(capture.Violations()[0].caller, ::testing::HasSubstr("sync_wait_test.cpp"));
    // The refused release left the state at 1; it did not count the mutex up to 2.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SyncWaitTest, SemaphoreCountsWaitsAndReleasesUpToItsLimit)
{
    KSEMAPHORE semaphore;
    // Starts with a count of 2 and a limit of 3, so two polls succeed and the third finds nothing
    // to take.
    KeInitializeSemaphore(&semaphore, 2, 3);
    EXPECT_EQ(Poll(&semaphore), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&semaphore), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&semaphore), STATUS_TIMEOUT);

    // Returns the earlier count, 0, and brings the semaphore up to exactly its limit, which is
    // allowed.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);

    ViolationCapture capture;
    // 3 + 1 would pass the limit of 3. The release is reported and adds nothing, and the return
    // value is still the earlier count.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE), 3);
    EXPECT_EQ(capture.Count("SEMAPHORE_LIMIT_EXCEEDED"), 1u);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
}

TEST_F(SyncWaitTest, WaitAnyReturnsTheIndexOfTheFirstSignalledObject)
{
    KEVENT events[3];
    for (auto& event : events) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    }
    PVOID objects[] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);

    // Event 2 is set before event 1, yet the wait below returns index 1: the position in the array
    // decides, not the order of signalling.
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    // Only the object that satisfied the wait was taken.
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0 + 2);
}

TEST_F(SyncWaitTest, WaitAllTakesEveryObjectAtOnceOrNone)
{
    KEVENT event;
    KSEMAPHORE semaphore;
    KMUTEX mutex;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 1, 1);
    KeInitializeMutex(&mutex, 0);
    PVOID objects[] = {&event, &semaphore, &mutex};
    LARGE_INTEGER zero{};

    // The event is not signalled, so the whole wait fails. The semaphore and the mutex could have
    // been taken, and the next two checks show that they were not.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);

    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // With all three signalled, one wait resets the event, takes the semaphore from 1 to 0 and
    // makes this thread the mutex's owner.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    KeReleaseMutex(&mutex, FALSE);
}

TEST_F(SyncWaitTest, MoreThanThreeObjectsNeedAWaitBlockArray)
{
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        // Signalled notification events stay signalled after a wait, so the two calls below differ
        // only in the wait block array.
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    LARGE_INTEGER zero{};
    // A thread has built-in wait blocks for three objects; a wait on more needs an array from the
    // caller with one block per object.
    KWAIT_BLOCK blocks[4];
    EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, &zero, blocks),
              STATUS_SUCCESS);

    ViolationCapture capture;
    KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr);
    EXPECT_EQ(capture.Count("MAXIMUM_WAIT_OBJECTS_EXCEEDED"), 1u);
}

TEST_F(SyncWaitTest, PlatformObjectsStaySignalledForEveryWaiter)
{
    // A bare header is enough for a wait. Zeroed, it is not signalled.
    DISPATCHER_HEADER process{};
    process.Type = ProcessObject;
    EXPECT_EQ(Poll(&process), STATUS_TIMEOUT);
    kernel.GetDispatcher().SignalObject(&process);
    // Two polls in a row succeed, so a wait on a process object does not use up its signal.
    EXPECT_EQ(Poll(&process), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&process), STATUS_SUCCESS);
}

// The clock thread's timed wait moves virtual time itself: nobody advances
// the clock here, and the wait ends exactly at its deadline.
TEST_F(SyncWaitTest, TimedWaitTimesOutExactlyAtTheDeadline)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Starts the clock away from zero, so that a relative time-out can be told from an absolute
    // one: 50 ms from here ends at 53, while the absolute one below ends at 70.
    clock.AdvanceMs(3);

    LARGE_INTEGER relative = Relative(50 * Clock::kMillisecond);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
    EXPECT_EQ(clock.Now(), 53 * Clock::kMillisecond);

    LARGE_INTEGER absolute;
    absolute.QuadPart = clock.BootSystemTime() + 70 * Clock::kMillisecond;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(clock.Now(), 70 * Clock::kMillisecond);

    // A deadline in the past is a poll.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(clock.Now(), 70 * Clock::kMillisecond);
}

// Passed to SetEventDpc as its context. It only points at the test's own objects, so they must
// stay alive until the DPC has run.
struct TimerDpcContext {
    PKEVENT event;
    std::vector<LONGLONG>* firedAt;
    Clock* clock;
};

// Notes the virtual time at which the timer fired, then sets the event that the test is waiting
// for.
VOID SetEventDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* c = static_cast<TimerDpcContext*>(context);
    c->firedAt->push_back(c->clock->Now());
    KeSetEvent(c->event, IO_NO_INCREMENT, FALSE);
}

// A driver waits for what a timer will bring: the wait's own time advance
// runs the timer (and the unrelated events before it) and ends at its expiry.
TEST_F(SyncWaitTest, WaitIsSatisfiedByATimerDpcThatItsOwnTimeAdvanceFires)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::vector<LONGLONG> firedAt;
    TimerDpcContext context{&event, &firedAt, &clock};
    KDPC dpc;
    KeInitializeDpc(&dpc, SetEventDpc, &context);
    KTIMER timer;
    KeInitializeTimer(&timer);
    bool unrelatedRan = false;
    // Due before the timer, so the wait has to run it on the way without taking it for the end of
    // the wait.
    clock.Schedule(5 * Clock::kMillisecond, [&] { unrelatedRan = true; });
    KeSetTimer(&timer, Relative(20 * Clock::kMillisecond), &dpc);

    // The 100 ms limit is not reached: the timer's DPC sets the event at 20 ms, and the clock
    // stops there.
    LARGE_INTEGER timeout = Relative(100 * Clock::kMillisecond);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_TRUE(unrelatedRan);
    EXPECT_THAT(firedAt, ::testing::ElementsAre(20 * Clock::kMillisecond));
    EXPECT_EQ(clock.Now(), 20 * Clock::kMillisecond);
}

TEST_F(SyncWaitTest, WaitOnATimerEndsAtItsExpiryEvenWithoutATimeout)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    // No DPC is attached, so it is the timer object itself that ends the wait. With no time-out
    // either, its expiry at 7 ms is what the clock moves to.
    KeSetTimer(&timer, Relative(7 * Clock::kMillisecond), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(clock.Now(), 7 * Clock::kMillisecond);
}

TEST_F(SyncWaitTest, DelayAndStallMoveVirtualTimeOnlyOnTheClockThreadBelowDispatchLevel)
{
    LARGE_INTEGER interval = Relative(10 * Clock::kMillisecond);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(clock.Now(), 10 * Clock::kMillisecond);

    // The argument is in microseconds, so the clock goes from 10 ms to 10.05 ms.
    KeStallExecutionProcessor(50);
    EXPECT_EQ(clock.Now(), 10 * Clock::kMillisecond + 50 * Clock::kMicrosecond);

    KIRQL old = KeRaiseIrqlToDpcLevel();
    // At DISPATCH_LEVEL the stall returns without moving the clock, which the check below finds
    // unchanged.
    KeStallExecutionProcessor(50);
    KeLowerIrql(old);
    EXPECT_EQ(clock.Now(), 10 * Clock::kMillisecond + 50 * Clock::kMicrosecond);
}

TEST_F(SyncWaitTest, ClockThreadWaitThatNothingCanSatisfyIsReported)
{
    // No event is scheduled and no other thread will set this one, so the wait can end only
    // through this limit. It is then reported and returns STATUS_TIMEOUT, although the caller gave
    // no time-out.
    kernel.GetDispatcher().SetClockThreadWaitLimit(std::chrono::milliseconds(50));
    ViolationCapture capture;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
    ASSERT_EQ(capture.Count("WAIT_NEVER_SATISFIED"), 1u);
    EXPECT_THAT(capture.Violations()[0].message, ::testing::HasSubstr("a wait on the clock thread can never be satisfied"));
}

TEST_F(SyncWaitTest, ZeroTimeoutPollIsAllowedAtDispatchLevel)
{
    ViolationCapture capture;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    // A zero time-out never blocks, so it causes no report. The single violation counted at the
    // end belongs to the timed wait below.
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);

    // A blocking wait here is reported and then treated as a poll.
    LARGE_INTEGER timeout = Relative(Clock::kMillisecond);
    KeResetEvent(&event);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    KeLowerIrql(old);
    EXPECT_EQ(capture.Count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
    // The refused wait did not run its 1 ms either: virtual time is still 0.
    EXPECT_EQ(clock.Now(), 0);
}

using SyncWaitDeathTest = SyncWaitTest;

TEST_F(SyncWaitDeathTest, WaitWithATimeoutAtDispatchLevelIsFatal)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The null time-out means an endless wait, which is fatal at DISPATCH_LEVEL, where a non-zero
    // time-out is only reported. The statement runs in a child process, so the raised IRQL does
    // not reach this one. IRQL 2 in the pattern is DISPATCH_LEVEL.
    EXPECT_DEATH(
        {
            KeRaiseIrqlToDpcLevel();
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "VERIFIER: IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject at IRQL 2 with no time-out.*\\[caller: "
        ".*sync_wait_test.cpp");
}

TEST_F(SyncWaitDeathTest, DelayAtDispatchLevelIsFatal)
{
    // A delay is fatal here even with a finite interval, unlike a timed wait on an object.
    EXPECT_DEATH(
        {
            KeRaiseIrqlToDpcLevel();
            LARGE_INTEGER interval = Relative(Clock::kMillisecond);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        },
        "VERIFIER: IRQL_NOT_LESS_OR_EQUAL: KeDelayExecutionThread at IRQL 2");
}

}  // namespace
