// The virtual clock, time queries, DPCs and timers.
#include <wdm.h>

#include "clock.h"
#include "dispatcher.h"
#include "kernel.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Clock;
using ::testing::ElementsAre;

// Checks the virtual clock's event queue, the time queries that read it, and the DPCs and timers
// that run from it. A test schedules events or sets timers, moves the clock with Advance, and
// compares a log of what ran, when and at which IRQL. Nothing here starts a thread: callbacks run
// on the test's own thread, inside Advance or inside the call that lowers the IRQL or inserts a
// DPC. Advance visits due times in order, and DPCs queued at one of them run before the next
// event.
class SyncTimerTest : public ::testing::Test {
protected:
    static LARGE_INTEGER Relative(LONGLONG duration)
    {
        LARGE_INTEGER value;
        value.QuadPart = -duration;
        return value;
    }

    platform::Kernel kernel;
    Clock& clock = kernel.GetClock();
};

// One log entry. Comparing name, time and IRQL together lets a single ElementsAre check the order
// of the callbacks and the state each one saw.
struct Ran {
    std::string what;
    LONGLONG at;
    KIRQL irql;

    bool operator==(const Ran&) const = default;
};

// GoogleTest uses this to print a mismatch, for example "first@10/irql2". KIRQL is a character
// type, so without the cast it would print as a raw character.
std::ostream& operator<<(std::ostream& out, const Ran& run)
{
    return out << run.what << "@" << run.at << "/irql" << int(run.irql);
}

TEST_F(SyncTimerTest, EventsRunInDueThenSchedulingOrderAtDispatchLevelWithNowAtTheirDueTime)
{
    std::vector<Ran> runs;
    // Makes a callback that logs under the given name. The inner lambda copies the name pointer,
    // because the outer lambda's parameter is gone by the time the clock calls back; runs outlives
    // both and is taken by reference.
    auto record = [&](const char* what) { return [&, what] { runs.push_back({what, clock.Now(), KeGetCurrentIrql()}); }; };
    // Scheduled out of order on purpose: due times 30, 10, 10 and 41 must run as first, second,
    // late, with the tie at 10 broken by scheduling order.
    clock.Schedule(30, record("late"));
    clock.Schedule(10, record("first"));
    clock.Schedule(10, record("second"));
    clock.Schedule(41, record("after"));
    EXPECT_EQ(clock.NextDueTime(), 10);

    // Stops at 40, so the event at 41 stays queued. Now reads 10 and 30 inside the callbacks and
    // 40 afterwards.
    clock.Advance(40);
    EXPECT_THAT(runs, ElementsAre(Ran{"first", 10, DISPATCH_LEVEL}, Ran{"second", 10, DISPATCH_LEVEL},
                                  Ran{"late", 30, DISPATCH_LEVEL}));
    EXPECT_EQ(clock.Now(), 40);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(clock.NextDueTime(), 41);
}

TEST_F(SyncTimerTest, EventsCanScheduleAndCancelFromInsideACallback)
{
    std::vector<std::string> runs;
    Clock::EventId doomed = clock.Schedule(20, [&] { runs.push_back("doomed"); });
    // Runs at 10 and changes the queue while Advance is working through it: the event at 20 goes,
    // and ones at 15 and 5 arrive. The 5 is already past, so it runs next, ahead of 15.
    clock.Schedule(10, [&] {
        runs.push_back("first");
        EXPECT_TRUE(clock.Cancel(doomed));
        clock.Schedule(15, [&] { runs.push_back("added"); });
        clock.Schedule(5, [&] { runs.push_back("overdue"); });
    });

    clock.Advance(30);
    // An event scheduled in the past runs next, without moving the clock back.
    EXPECT_THAT(runs, ElementsAre("first", "overdue", "added"));
    // The id no longer names a queued event, so a second cancel returns false.
    EXPECT_FALSE(clock.Cancel(doomed));
}

TEST_F(SyncTimerTest, AdvancingFromInsideAClockEventIsReportedInsteadOfDeadlocking)
{
    platform::ViolationCapture capture;
    // The nested call is made while the outer Advance is still running this event. It is reported
    // and adds no time: the clock ends at 20, not 25.
    clock.Schedule(10, [&] { clock.Advance(5); });
    clock.Advance(20);
    EXPECT_EQ(capture.Count("CLOCK_ADVANCE_REENTERED"), 1u);
    EXPECT_EQ(clock.Now(), 20);
}

TEST_F(SyncTimerTest, TimeQueriesAllReadTheOneClock)
{
    // The odd 7 units show that the queries return the exact time and don't round it to a clock
    // tick.
    clock.Advance(3 * Clock::kSecond + 7);

    EXPECT_EQ(KeQueryInterruptTime(), 3 * Clock::kSecond + 7);
    LARGE_INTEGER frequency;
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, 3 * Clock::kSecond + 7);
    EXPECT_EQ(frequency.QuadPart, 10'000'000);

    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    EXPECT_EQ(systemTime.QuadPart, clock.BootSystemTime() + 3 * Clock::kSecond + 7);
    KeQuerySystemTimePrecise(&systemTime);
    EXPECT_EQ(systemTime.QuadPart, clock.BootSystemTime() + 3 * Clock::kSecond + 7);

    EXPECT_EQ(KeQueryTimeIncrement(), 156'250u);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The tick count rounds down: 30,000,007 units of 100 ns divided by 156,250 gives 192 whole
    // ticks.
    EXPECT_EQ(ticks.QuadPart, (3 * Clock::kSecond + 7) / 156'250);
}

// What the DPCs of one test leave behind. A run adds one entry to runs and to drivers but two to
// arguments, so run n has its arguments at 2n and 2n + 1. The clock must be set before a DPC runs,
// because RecordDpc reads the time through it.
struct DpcLog {
    std::vector<Ran> runs;
    std::vector<PDRIVER_OBJECT> drivers;
    std::vector<PVOID> arguments;
    Clock* clock;
};

// A DPC together with what RecordDpc needs to log it. The object is passed as the DPC's own
// context, which is how one routine serves every named DPC.
struct NamedDpc {
    KDPC dpc;
    const char* name;
    DpcLog* log;
};

// Logs a run through the context and checks that the DPC passed in is the one embedded in it. The
// driver comes from the current thread's state, so the log shows on whose behalf the routine ran.
VOID RecordDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    auto* named = static_cast<NamedDpc*>(context);
    EXPECT_EQ(&named->dpc, dpc);
    named->log->runs.push_back({named->name, named->log->clock->Now(), KeGetCurrentIrql()});
    named->log->drivers.push_back(platform::CurrentThread().Driver);
    named->log->arguments.push_back(argument1);
    named->log->arguments.push_back(argument2);
}

class SyncDpcTest : public SyncTimerTest {
protected:
    // The fixture owns the DPC, and the reference stays valid until the test ends. The DPC is
    // allocated on its own because the kernel and the context hold its address, which must not
    // change when the vector grows.
    NamedDpc& MakeDpc(const char* name)
    {
        auto& named = m_dpcs.emplace_back(std::make_unique<NamedDpc>());
        named->name = name;
        named->log = &log;
        KeInitializeDpc(&named->dpc, RecordDpc, named.get());
        return *named;
    }

    DpcLog log{.clock = &clock};

private:
    std::vector<std::unique_ptr<NamedDpc>> m_dpcs;
};

TEST_F(SyncDpcTest, DpcInsertedBelowDispatchLevelRunsAtOnceAtDispatchLevelForItsDriver)
{
    DRIVER_OBJECT driver{};
    NamedDpc* dpc;
    {
        // The scope covers only the initialisation, which is when the DPC takes the current driver
        // as its owner. The insert below happens with no driver set, yet the routine still runs as
        // the owner, and the thread's driver is null again afterwards.
        platform::DriverScope scope(&driver);
        dpc = &MakeDpc("dpc");
    }
    EXPECT_EQ(dpc->dpc.OwnerDriver, &driver);
    // Only the addresses of these two matter, as arguments that can be told apart.
    int first = 1;
    int second = 2;

    EXPECT_TRUE(KeInsertQueueDpc(&dpc->dpc, &first, &second));
    EXPECT_THAT(log.runs, ElementsAre(Ran{"dpc", 0, DISPATCH_LEVEL}));
    EXPECT_THAT(log.drivers, ElementsAre(&driver));
    EXPECT_THAT(log.arguments, ElementsAre(&first, &second));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(platform::CurrentThread().Driver, nullptr);
}

TEST_F(SyncDpcTest, DpcInsertedAtDispatchLevelRunsWhenTheIrqlDrops)
{
    NamedDpc& medium = MakeDpc("medium");
    NamedDpc& high = MakeDpc("high");
    NamedDpc& removed = MakeDpc("removed");
    KeSetImportanceDpc(&high.dpc, HighImportance);

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Raises the thread to DISPATCH_LEVEL, so the inserts below only queue their DPCs.
    KeAcquireSpinLock(&lock, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&medium.dpc, nullptr, nullptr));
    // A DPC can be queued only once: the second insert returns false and the count below is 3, not
    // 4.
    EXPECT_FALSE(KeInsertQueueDpc(&medium.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&removed.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&high.dpc, nullptr, nullptr));
    EXPECT_EQ(kernel.GetDispatcher().QueuedDpcCount(), 3u);
    EXPECT_TRUE(KeRemoveQueueDpc(&removed.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&removed.dpc));
    EXPECT_TRUE(log.runs.empty());

    // Going back to the old IRQL drains the queue. The high-importance DPC runs first although it
    // was inserted last.
    KeReleaseSpinLock(&lock, old);
    EXPECT_THAT(log.runs, ElementsAre(Ran{"high", 0, DISPATCH_LEVEL}, Ran{"medium", 0, DISPATCH_LEVEL}));
    EXPECT_EQ(kernel.GetDispatcher().QueuedDpcCount(), 0u);

    // The same through KeLowerIrql, and a DPC can be queued again once it ran.
    old = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(KeInsertQueueDpc(&medium.dpc, nullptr, nullptr));
    // Still two runs, because the thread is at DISPATCH_LEVEL; the third comes when the IRQL
    // drops.
    EXPECT_EQ(log.runs.size(), 2u);
    KeLowerIrql(old);
    EXPECT_EQ(log.runs.size(), 3u);
}

TEST_F(SyncDpcTest, DpcQueuedByAClockEventRunsRightAfterThatEvent)
{
    NamedDpc& dpc = MakeDpc("dpc");
    clock.Schedule(10, [&] {
        log.runs.push_back({"event", clock.Now(), KeGetCurrentIrql()});
        KeInsertQueueDpc(&dpc.dpc, nullptr, nullptr);
    });
    // Due at the same time as the event above and already queued when that event inserts its DPC,
    // yet the DPC runs between the two.
    clock.Schedule(10, [&] { log.runs.push_back({"next", clock.Now(), KeGetCurrentIrql()}); });

    clock.Advance(10);
    EXPECT_THAT(log.runs, ElementsAre(Ran{"event", 10, DISPATCH_LEVEL}, Ran{"dpc", 10, DISPATCH_LEVEL},
                                      Ran{"next", 10, DISPATCH_LEVEL}));
}

TEST_F(SyncDpcTest, TimersFireInDueOrderAndPeriodicOnesRearmWithoutDrift)
{
    NamedDpc& oneShot = MakeDpc("one-shot");
    NamedDpc& periodic = MakeDpc("periodic");
    KTIMER oneShotTimer;
    KTIMER periodicTimer;
    KeInitializeTimer(&oneShotTimer);
    KeInitializeTimerEx(&periodicTimer, NotificationTimer);
    const LONGLONG ms = Clock::kMillisecond;

    EXPECT_FALSE(KeSetTimer(&oneShotTimer, Relative(30 * ms), &oneShot.dpc));
    // The due time is in clock units but the period is in milliseconds. From 5 ms on, a period of
    // 10 gives 15, 25 and 35, each counted from the last due time; the next, at 45, lies beyond
    // the advance.
    EXPECT_FALSE(KeSetTimerEx(&periodicTimer, Relative(5 * ms), 10, &periodic.dpc));
    clock.Advance(40 * ms);

    EXPECT_THAT(log.runs, ElementsAre(Ran{"periodic", 5 * ms, DISPATCH_LEVEL}, Ran{"periodic", 15 * ms, DISPATCH_LEVEL},
                                      Ran{"periodic", 25 * ms, DISPATCH_LEVEL}, Ran{"one-shot", 30 * ms, DISPATCH_LEVEL},
                                      Ran{"periodic", 35 * ms, DISPATCH_LEVEL}));
    EXPECT_TRUE(KeReadStateTimer(&oneShotTimer));
    // An expired one-shot timer is no longer set, so there is nothing to cancel. The periodic one
    // has rearmed itself, so its first cancel returns true.
    EXPECT_FALSE(KeCancelTimer(&oneShotTimer));
    EXPECT_TRUE(KeCancelTimer(&periodicTimer));
    EXPECT_FALSE(KeCancelTimer(&periodicTimer));

    // The DPC gets the expiry's system time, low part then high part.
    LARGE_INTEGER expiry;
    // The first run in the log is the periodic timer's at 5 ms, so its two arguments are at index
    // 0 and 1.
    expiry.QuadPart = clock.BootSystemTime() + 5 * ms;
    EXPECT_EQ(log.arguments[0], reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(expiry.LowPart)));
    EXPECT_EQ(log.arguments[1], reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(expiry.HighPart)));

    // With both timers out of the queue, another 100 ms adds no run.
    clock.Advance(100 * ms);
    EXPECT_EQ(log.runs.size(), 5u);
}

TEST_F(SyncDpcTest, SettingASetTimerReplacesItsExpiry)
{
    NamedDpc& dpc = MakeDpc("dpc");
    KTIMER timer;
    KeInitializeTimer(&timer);
    const LONGLONG ms = Clock::kMillisecond;

    EXPECT_FALSE(KeSetTimer(&timer, Relative(10 * ms), &dpc.dpc));
    LARGE_INTEGER absolute;
    absolute.QuadPart = clock.BootSystemTime() + 30 * ms;
    // Returns true because the timer was still set. The expiry at 10 ms is replaced by an absolute
    // one at 30.
    EXPECT_TRUE(KeSetTimer(&timer, absolute, &dpc.dpc));

    // Now at 20 ms, past the replaced expiry: the DPC must not have run and the timer must not be
    // signalled.
    clock.Advance(20 * ms);
    EXPECT_TRUE(log.runs.empty());
    EXPECT_FALSE(KeReadStateTimer(&timer));
    clock.Advance(20 * ms);
    EXPECT_THAT(log.runs, ElementsAre(Ran{"dpc", 30 * ms, DISPATCH_LEVEL}));

    // A timer set again is not signalled until it expires again.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeSetTimer(&timer, Relative(ms), nullptr));
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(SyncDpcTest, TimerCancelledFromItsOwnDpcDoesNotFireAgain)
{
    struct Context {
        KTIMER timer;
        KDPC dpc;
        int runs = 0;
    } context;
    KeInitializeTimer(&context.timer);
    KeInitializeDpc(
        &context.dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* self = static_cast<Context*>(c);
            ++self->runs;
            // Returns true because a periodic timer is armed again before its DPC runs. Without
            // this cancel the 10 ms advance would give ten runs, at 1 to 10 ms.
            EXPECT_TRUE(KeCancelTimer(&self->timer));
        },
        &context);
    KeSetTimerEx(&context.timer, Relative(Clock::kMillisecond), 1, &context.dpc);

    clock.AdvanceMs(10);
    EXPECT_EQ(context.runs, 1);
}

// secondPoll is what a poll returns after an earlier wait on the expired timer has already
// succeeded.
struct TimerTypeCase {
    TIMER_TYPE type;
    NTSTATUS secondPoll;
};

class TimerTypeTest : public SyncTimerTest, public ::testing::WithParamInterface<TimerTypeCase> {};

TEST_P(TimerTypeTest, OnlyASynchronizationTimerResetsWhenAWaitIsSatisfied)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, GetParam().type);
    KeSetTimer(&timer, Relative(Clock::kMillisecond), nullptr);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

    clock.AdvanceMs(1);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // The wait just before this one succeeded. It reset a synchronization timer, so this poll
    // times out, while a notification timer stays signalled.
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), GetParam().secondPoll);
}

INSTANTIATE_TEST_SUITE_P(Types, TimerTypeTest,
                         ::testing::Values(TimerTypeCase{NotificationTimer, STATUS_SUCCESS},
                                           TimerTypeCase{SynchronizationTimer, STATUS_TIMEOUT}));

TEST_F(SyncTimerTest, FlushingDpcsAbovePassiveLevelIsReported)
{
    platform::ViolationCapture capture;
    KIRQL old;
    // APC_LEVEL is just one step above PASSIVE_LEVEL and already too high for a flush.
    KeRaiseIrql(APC_LEVEL, &old);
    KeFlushQueuedDpcs();
    KeLowerIrql(old);
    EXPECT_EQ(capture.Count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
}

}  // namespace
