// Time as drivers read it. Interrupt time and the performance counter (10 MHz)
// are both the clock's 100-ns count since boot; system time adds the boot date.
#include "clock.h"
#include "dispatcher_core.h"

#include <chrono>

namespace {

constexpr LONGLONG kPerformanceFrequency = 10'000'000;
// 15.625 ms: the default Windows clock interrupt period, in 100-ns units.
constexpr ULONG kTimeIncrement = 156'250;

platform::Clock& CurrentClock()
{
    return platform::Kernel::Current().GetClock();
}

}  // namespace

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    platform::Clock& clock = CurrentClock();
    CurrentTime->QuadPart = clock.BootSystemTime() + clock.Now();
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    KeQuerySystemTime(CurrentTime);
}

ULONGLONG KeQueryInterruptTime()
{
    return static_cast<ULONGLONG>(CurrentClock().Now());
}

ULONGLONG KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp)
{
    ULONGLONG now = KeQueryInterruptTime();
    if (QpcTimeStamp != nullptr) {
        *QpcTimeStamp = now;
    }
    return now;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = kPerformanceFrequency;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = CurrentClock().Now();
    return counter;
}

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount)
{
    CurrentCount->QuadPart = CurrentClock().Now() / kTimeIncrement;
}

ULONG KeQueryTimeIncrement()
{
    return kTimeIncrement;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    platform::Clock& clock = CurrentClock();
    const LONGLONG duration = static_cast<LONGLONG>(MicroSeconds) * platform::Clock::kMicrosecond;
    if (clock.Mode() == platform::TimeMode::Real) {
        // A stall is a busy wait on Windows too.
        const LONGLONG end = clock.Now() + duration;
        while (clock.Now() < end) {
        }
        return;
    }
    // Virtual time: the clock thread below DISPATCH_LEVEL moves time (running
    // what falls due); anywhere else a stall cannot move it and returns at once.
    if (clock.IsClockThread() && platform::CurrentThread().Irql < DISPATCH_LEVEL) {
        clock.Advance(duration);
    }
}
