// Locks and waits across real threads, and the clock in real time. Built
// also under ThreadSanitizer.
#include <wdm.h>

#include "clock.h"
#include "dispatcher.h"
#include "kernel.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using platform::Clock;
using namespace std::chrono_literals;

// Runs spin locks, mutexes, waits and DPC flushing on several std::threads against one
// platform::Kernel, then checks a timer and a timed wait on a clock that follows real time. In the
// fixture's tests the main thread moves the virtual clock or signals, while the others contend or
// block. Promises order the threads where a check needs one of them at a known point, and short
// real sleeps leave time for a wrong wake-up to show. The helper negates a duration because a
// negative time-out is relative and a positive one absolute.
LARGE_INTEGER Relative(LONGLONG duration)
{
    LARGE_INTEGER value;
    value.QuadPart = -duration;
    return value;
}

class SyncThreadTest : public ::testing::Test {
protected:
    platform::Kernel kernel;
    Clock& clock = kernel.GetClock();
};

TEST_F(SyncThreadTest, SpinLockKeepsACounterExactUnderContention)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20'000;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The sum is exact only if both ways of taking the lock exclude each other as well as
    // themselves.
    long counter = 0;  // plain on purpose: only the spin lock protects it

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Threads 0 and 2 take the lock the ordinary way, 1 and 3 through an in-stack
                // queue handle, so both kinds of acquire compete for the same lock word.
                if (t % 2 == 0) {
                    KIRQL old;
                    KeAcquireSpinLock(&lock, &old);
                    ++counter;
                    KeReleaseSpinLock(&lock, old);
                } else {
                    // The handle is this holder's queue entry and also keeps the old IRQL, so it
                    // must stay alive until the release, which takes the handle and not the lock.
                    KLOCK_QUEUE_HANDLE handle;
                    KeAcquireInStackQueuedSpinLock(&lock, &handle);
                    ++counter;
                    KeReleaseInStackQueuedSpinLock(&handle);
                }
            }
            // IRQL is tracked per thread: after 20,000 raise and restore pairs this thread must be
            // back where it started.
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, kThreads * kRounds);
    // A free spin lock reads as zero, so neither kind of release may leave a queue entry or owner
    // mark behind.
    EXPECT_EQ(lock, 0u);
}

TEST_F(SyncThreadTest, FastMutexSerialisesThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2'000;
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    long counter = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ExAcquireFastMutex(&mutex);
                ++counter;
                ExReleaseFastMutex(&mutex);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, kThreads * kRounds);
    // Count is 1 when a fast mutex is free, so this shows that the acquires and releases balanced
    // out.
    EXPECT_EQ(mutex.Count, 1);
}

// Another thread's timed wait ends when the clock passes its deadline, and
// not before: it does not move virtual time itself.
TEST_F(SyncThreadTest, WaitOnAnotherThreadEndsWhenTheClockPassesItsDeadline)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<bool> returned{false};
    // A plain variable is enough: the waiter writes it before it ends, and the main thread reads
    // it after join.
    LONGLONG returnedAt = -1;
    LARGE_INTEGER deadline;
    // The deadline is absolute and computed before the thread starts. A relative 10 ms would count
    // from whenever the waiter got to its call, and could end at 15 ms if the clock had already
    // moved to 5.
    deadline.QuadPart = clock.BootSystemTime() + 10 * Clock::kMillisecond;

    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
        returnedAt = clock.Now();
        returned = true;
    });
    clock.AdvanceMs(5);
    // Virtual time stands at 5 ms of 10, so the real sleep only gives the waiter a chance to
    // return too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    // Moves the clock from 5 to 12 ms, past the deadline at 10. The waiter then reads 12 and not
    // 10, since it resumes on its own thread after the whole advance.
    clock.AdvanceMs(7);
    waiter.join();
    EXPECT_EQ(returnedAt, 12 * Clock::kMillisecond);
}

TEST_F(SyncThreadTest, WaitOnAnotherThreadEndsWhenSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    });
    // Gives the waiter time to block first. If it is late the test still passes, because a
    // notification event stays signalled.
    std::this_thread::sleep_for(10ms);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
}

TEST_F(SyncThreadTest, ClockThreadWithNothingScheduledBlocksUntilAnotherThreadSignals)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    // The wait has no time-out and the clock has no events, so there is no virtual time to move
    // to. The thread has to block for real until the signaller runs, and the clock stays at 0.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(clock.Now(), 0);
    signaller.join();
}

// A set synchronization event goes to one waiter and is consumed by it.
TEST_F(SyncThreadTest, SynchronizationEventReleasesOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            ++woken;
        });
    }
    std::this_thread::sleep_for(10ms);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // The first set must be consumed before the second one is made. Two sets with no wait between
    // them leave the event signalled just once, and the second waiter would never wake, so join
    // would hang.
    while (woken == 0) {
        std::this_thread::sleep_for(1ms);
    }
    // Leaves the second waiter time to wake wrongly on the same set.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(SyncThreadTest, MutexOwnedByAnotherThreadIsNotOursToTakeOrRelease)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    std::promise<void> acquired;
    std::promise<void> release;
    // The mutex has to be released by the thread that took it, so the owner stays alive, parked on
    // a promise, while the main thread makes its checks.
    std::thread owner([&] {
        KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        acquired.set_value();
        release.get_future().wait();
        KeReleaseMutex(&mutex, FALSE);
    });
    acquired.get_future().wait();

    // A zero time-out makes the wait a poll, which fails at once while the other thread owns the
    // mutex.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    {
        // Collects the violation so that the test can count it. The refused release must leave the
        // owner's hold intact, since the owner still releases the mutex later.
        platform::ViolationCapture capture;
        KeReleaseMutex(&mutex, FALSE);
        EXPECT_EQ(capture.Count("MUTANT_NOT_OWNED"), 1u);
    }
    // Has to come before the wait below, which has no time-out and ends only once the owner lets
    // go.
    release.set_value();
    EXPECT_EQ(KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    KeReleaseMutex(&mutex, FALSE);
    owner.join();
}

TEST_F(SyncThreadTest, FlushRunsTheDpcsAnotherThreadQueuedAtDispatchLevel)
{
    struct Context {
        KDPC dpc;
        // Atomic because the DPC may run on either thread: the one that flushes or the one that
        // lowers its IRQL.
        std::atomic<int> runs{0};
    } context;
    KeInitializeDpc(
        &context.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { ++static_cast<Context*>(c)->runs; }, &context);
    std::promise<void> queued;
    std::promise<void> lower;
    std::thread other([&] {
        // At DISPATCH_LEVEL the inserted DPC stays queued. The thread holds that level until told
        // to lower, so the main thread can look at the queue in between.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        KeInsertQueueDpc(&context.dpc, nullptr, nullptr);
        queued.set_value();
        lower.get_future().wait();
        KeLowerIrql(old);
    });
    queued.get_future().wait();
    EXPECT_EQ(context.runs, 0);

    // The flush runs the DPC although another thread queued it and is still at DISPATCH_LEVEL.
    KeFlushQueuedDpcs();
    EXPECT_EQ(context.runs, 1);
    lower.set_value();
    other.join();
    // Lowering the IRQL found the queue already empty, so the DPC did not run twice.
    EXPECT_EQ(context.runs, 1);
}

TEST(SyncRealTimeTest, TimerFiresAfterItsDueTimeOnTheTickerThread)
{
    // Builds its own kernel in real-time mode, where the fixture would supply one with default
    // options.
    platform::Kernel kernel(platform::KernelOptions{.timeMode = platform::TimeMode::Real});
    Clock& clock = kernel.GetClock();
    struct Context {
        KEVENT event;
        KDPC dpc;
        Clock* clock;
        LONGLONG ranAt = 0;
        std::thread::id ranOn;
    } context;
    context.clock = &clock;
    KeInitializeEvent(&context.event, NotificationEvent, FALSE);
    KeInitializeDpc(
        &context.dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* self = static_cast<Context*>(c);
            self->ranAt = self->clock->Now();
            self->ranOn = std::this_thread::get_id();
            // Set last: ranAt and ranOn are plain fields, and the main thread reads them once its
            // wait on this event has succeeded.
            KeSetEvent(&self->event, IO_NO_INCREMENT, FALSE);
        },
        &context);
    KTIMER timer;
    KeInitializeTimer(&timer);

    // Read before the timer is set, so setAt plus 20 ms can't be later than the true due time.
    const LONGLONG setAt = clock.Now();
    KeSetTimer(&timer, Relative(20 * Clock::kMillisecond), &context.dpc);
    // The 10 s only bounds a failure; a working timer ends the wait after about 20 ms.
    LARGE_INTEGER timeout = Relative(10 * Clock::kSecond);
    ASSERT_EQ(KeWaitForSingleObject(&context.event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_GE(context.ranAt, setAt + 20 * Clock::kMillisecond);
    // The main thread is blocked in its wait, so the DPC has to come from a different thread.
    EXPECT_NE(context.ranOn, std::this_thread::get_id());

    // A timed wait in real time lasts (at least) its time-out.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    const LONGLONG waitFrom = clock.Now();
    timeout = Relative(15 * Clock::kMillisecond);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(clock.Now(), waitFrom + 15 * Clock::kMillisecond);

    platform::ViolationCapture capture;
    // Time can't be moved by hand in real-time mode; the attempt is reported as a violation.
    clock.AdvanceMs(1);
    EXPECT_EQ(capture.Count("VIRTUAL_TIME_ONLY"), 1u);
}

}  // namespace
