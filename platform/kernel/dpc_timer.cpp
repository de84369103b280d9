// DPCs and kernel timers. A set timer is one event on the clock; when it
// expires (on the thread that moves the clock, at DISPATCH_LEVEL) the timer is
// signalled and its DPC queued, and the DPC runs right after the event.
#include "clock.h"
#include "dispatcher_core.h"
#include "verifier.h"

#include <memory>
#include <string>

using platform::Clock;
using platform::CurrentDispatcher;
using platform::DispatcherCore;

namespace {

// KDPC::Type of a DPC object.
constexpr UCHAR kDpcObject = 19;

void ArmTimer(DispatcherCore& core, DispatcherCore::Lock& lock, PKTIMER timer, LONGLONG dueTime);

void ExpireTimer(DispatcherCore& core, PKTIMER timer, const std::shared_ptr<Clock::EventId>& event)
{
    DispatcherCore::Lock lock(core);
    if (!core.TimerDisarmed(lock, *event)) {
        return;  // cancelled or set again after this expiry was taken off the clock
    }
    timer->Header.SignalState = 1;
    if (timer->Period > 0) {
        // From the previous due time, not from now: a periodic timer does not drift.
        ArmTimer(core, lock, timer,
                 static_cast<LONGLONG>(timer->DueTime.QuadPart) + timer->Period * Clock::kMillisecond);
    } else {
        timer->ScheduledEvent = 0;
    }
    if (timer->Dpc != nullptr) {
        // As on Windows, the DPC gets the system time of the expiry.
        LARGE_INTEGER systemTime;
        systemTime.QuadPart = core.GetClock().BootSystemTime() + core.GetClock().Now();
        core.QueueDpc(lock, timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.LowPart)),
                      reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.HighPart)));
    }
    core.ObjectsChanged(lock);
}

void ArmTimer(DispatcherCore& core, DispatcherCore::Lock& lock, PKTIMER timer, LONGLONG dueTime)
{
    // The expiry learns its own id only after Schedule returns; it reads it
    // under the dispatcher lock, which is held here until the id is stored.
    auto event = std::make_shared<Clock::EventId>(0);
    *event = core.GetClock().Schedule(dueTime, [&core, timer, event] { ExpireTimer(core, timer, event); });
    timer->ScheduledEvent = *event;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(dueTime);
    core.TimerArmed(lock, *event);
}

}  // namespace

//
// DPCs
//

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = kDpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = &Dpc->DpcListEntry;
    Dpc->DpcListEntry.Blink = &Dpc->DpcListEntry;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    Dpc->OwnerDriver = platform::CurrentThread().Driver;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    DispatcherCore& core = CurrentDispatcher();
    bool queued;
    {
        DispatcherCore::Lock lock(core);
        queued = core.QueueDpc(lock, Dpc, SystemArgument1, SystemArgument2);
    }
    // Below DISPATCH_LEVEL the DPC interrupt is not masked: the DPC runs now.
    if (queued && platform::CurrentThread().Irql < DISPATCH_LEVEL) {
        core.DrainDpcs();
    }
    return queued ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    return core.DequeueDpc(lock, Dpc) ? TRUE : FALSE;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
    Dpc->Importance = static_cast<UCHAR>(Importance);
}

VOID KeFlushQueuedDpcs(const std::source_location& Caller)
{
    if (KIRQL irql = platform::CurrentThread().Irql; irql != PASSIVE_LEVEL) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  "KeFlushQueuedDpcs at IRQL " + std::to_string(irql) +
                                      "; it is allowed only at PASSIVE_LEVEL",
                                  Caller);
        return;
    }
    CurrentDispatcher().FlushDpcs();
}

//
// Timers
//

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = static_cast<UCHAR>(sizeof(KTIMER) / sizeof(LONG));
    Timer->Header.Reserved = 0;
    Timer->Header.SignalState = 0;
    Timer->Header.WaitListHead.Flink = &Timer->Header.WaitListHead;
    Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = &Timer->TimerListEntry;
    Timer->TimerListEntry.Blink = &Timer->TimerListEntry;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->ScheduledEvent = 0;
}

VOID KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    DispatcherCore& core = CurrentDispatcher();
    Clock& clock = core.GetClock();
    DispatcherCore::Lock lock(core);
    const bool wasSet = Timer->ScheduledEvent != 0;
    if (wasSet) {
        clock.Cancel(Timer->ScheduledEvent);
        core.TimerDisarmed(lock, Timer->ScheduledEvent);
    }
    // Setting a timer makes it non-signalled until it expires.
    Timer->Header.SignalState = 0;
    Timer->Period = Period > 0 ? Period : 0;
    Timer->Dpc = Dpc;
    const LONGLONG due = DueTime.QuadPart < 0 ? clock.Now() - DueTime.QuadPart
                                              : DueTime.QuadPart - clock.BootSystemTime();
    ArmTimer(core, lock, Timer, due);
    return wasSet ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    if (Timer->ScheduledEvent == 0) {
        return FALSE;
    }
    core.GetClock().Cancel(Timer->ScheduledEvent);
    core.TimerDisarmed(lock, Timer->ScheduledEvent);
    Timer->ScheduledEvent = 0;
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    DispatcherCore& core = CurrentDispatcher();
    DispatcherCore::Lock lock(core);
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}
