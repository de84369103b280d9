// SetTimer and KillTimer: timers of a thread's windows, due in the machine's
// time, delivered as WM_TIMER by the window's own message loop.
#include "win32_timer.h"

#include "gateway.h"
#include "verifier.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

// Windows raises shorter periods to this.
constexpr UINT kMinimumPeriodMs = 10;

struct Timer {
    DWORD threadId;
    UINT periodMs;
    ULONGLONG dueMs;
};

struct TimerTable {
    std::mutex lock;
    std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
};

TimerTable& Timers()
{
    static TimerTable table;
    return table;
}

}  // namespace

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc,
                  const std::source_location& Caller)
{
    if (lpTimerFunc != nullptr) {
        platform::ReportViolation("UNSUPPORTED_BY_PLATFORM",
                                  "SetTimer with a timer procedure: the platform delivers WM_TIMER to the window",
                                  Caller);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A thread sets timers on its own windows only.
    if (hWnd == nullptr || GetWindowThreadProcessId(hWnd, nullptr) != GetCurrentThreadId()) {
        SetLastError(hWnd == nullptr || !IsWindow(hWnd) ? ERROR_INVALID_WINDOW_HANDLE : ERROR_ACCESS_DENIED);
        return 0;
    }
    const UINT period = uElapse < kMinimumPeriodMs ? kMinimumPeriodMs : uElapse;
    std::lock_guard guard(Timers().lock);
    // Setting an existing timer again restarts it with the new period.
    Timers().timers[{hWnd, nIDEvent}] =
        Timer{GetCurrentThreadId(), period, platform::gateway::InterruptTimeMs() + period};
    return nIDEvent;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::lock_guard guard(Timers().lock);
    if (Timers().timers.erase({hWnd, uIDEvent}) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

namespace platform::user {

bool TakeDueTimer(HWND hwnd, UINT first, UINT last, bool remove, MSG* msg)
{
    if (!(first == 0 && last == 0) && (WM_TIMER < first || WM_TIMER > last)) {
        return false;
    }
    const DWORD threadId = GetCurrentThreadId();
    const ULONGLONG now = gateway::InterruptTimeMs();
    std::lock_guard guard(Timers().lock);
    for (auto& [key, timer] : Timers().timers) {
        if (timer.threadId != threadId || (hwnd != nullptr && key.first != hwnd) || timer.dueMs > now) {
            continue;
        }
        *msg = MSG{};
        msg->hwnd = key.first;
        msg->message = WM_TIMER;
        msg->wParam = key.second;
        msg->time = static_cast<DWORD>(now);
        if (remove) {
            // Periods missed meanwhile give one message, as on Windows.
            timer.dueMs = now + timer.periodMs;
        }
        return true;
    }
    return false;
}

bool HasTimers()
{
    const DWORD threadId = GetCurrentThreadId();
    std::lock_guard guard(Timers().lock);
    for (const auto& [key, timer] : Timers().timers) {
        if (timer.threadId == threadId) {
            return true;
        }
    }
    return false;
}

void DropWindowTimers(HWND hwnd)
{
    std::lock_guard guard(Timers().lock);
    std::erase_if(Timers().timers, [hwnd](const auto& entry) { return entry.first.first == hwnd; });
}

}  // namespace platform::user
