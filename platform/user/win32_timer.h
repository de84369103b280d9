// Window timers (SetTimer/KillTimer), kept apart from the message queues that
// deliver them: a queue asks for a due timer when no posted message matches,
// as Windows makes WM_TIMER only then.
#pragma once

#include <windows.h>

namespace platform::user {

// The first due timer of the calling thread's windows that matches the
// filter, as a WM_TIMER message; with `remove` its next period starts now.
bool TakeDueTimer(HWND hwnd, UINT first, UINT last, bool remove, MSG* msg);
// Whether the calling thread has a timer (its GetMessage then watches time).
bool HasTimers();
// A destroyed window's timers go with it.
void DropWindowTimers(HWND hwnd);

}  // namespace platform::user
