// Events, waits, Sleep and threads, with kernel32's return values and last errors.
#include <windows.h>

#include <atomic>

#include "gateway.h"
#include "verifier.h"
#include "win32_status.h"

using platform::user::SetLastNtError;

namespace {

// WAIT_OBJECT_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitResult(NTSTATUS status)
{
    if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + MAXIMUM_WAIT_OBJECTS) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
    }
    if (status == STATUS_TIMEOUT) {
        return WAIT_TIMEOUT;
    }
    if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + MAXIMUM_WAIT_OBJECTS) {
        return WAIT_ABANDONED_0 + static_cast<DWORD>(status - STATUS_ABANDONED_WAIT_0);
    }
    SetLastNtError(status);
    return WAIT_FAILED;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName,
                    const std::source_location& Caller)
{
    if (lpName != nullptr && lpName[0] != 0) {
        platform::ReportViolation("UNSUPPORTED_BY_PLATFORM",
                                  "CreateEventW with a name: the platform has unnamed events only (pass NULL and "
                                  "hand the handle over)",
                                  Caller);
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE event;
    NTSTATUS status =
        platform::gateway::CreateEventObject(bManualReset != FALSE, bInitialState != FALSE, &event, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return event;
}

BOOL SetEvent(HANDLE hEvent, const std::source_location& Caller)
{
    NTSTATUS status = platform::gateway::SetEvent(hEvent, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent, const std::source_location& Caller)
{
    NTSTATUS status = platform::gateway::ResetEvent(hEvent, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds, const std::source_location& Caller)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds, Caller);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                             const std::source_location& Caller)
{
    const ULONG timeout = dwMilliseconds;
    return WaitResult(platform::gateway::Wait({lpHandles, nCount}, bWaitAll != FALSE,
                                              dwMilliseconds == INFINITE ? nullptr : &timeout, Caller));
}

VOID Sleep(DWORD dwMilliseconds, const std::source_location& Caller)
{
    const ULONG milliseconds = dwMilliseconds;
    platform::gateway::Delay(dwMilliseconds == INFINITE ? nullptr : &milliseconds, Caller);
}

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const std::source_location& Caller)
{
    *lpCriticalSection = {};
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->LockSemaphore = platform::gateway::CreateLockEvent();
    if (lpCriticalSection->LockSemaphore == nullptr) {
        // Windows raises STATUS_NO_MEMORY here; a section without its event
        // could not make a second thread wait.
        platform::ReportViolation("OUT_OF_MEMORY", "InitializeCriticalSection could not make its event", Caller);
    }
}

VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const std::source_location& Caller)
{
    const DWORD self = GetCurrentThreadId();
    std::atomic_ref owner(lpCriticalSection->OwningThread);
    if (owner.load(std::memory_order_relaxed) == self) {
        std::atomic_ref(lpCriticalSection->LockCount).fetch_add(1, std::memory_order_relaxed);
        ++lpCriticalSection->RecursionCount;
        return;
    }
    if (std::atomic_ref(lpCriticalSection->LockCount).fetch_add(1, std::memory_order_acquire) != -1) {
        // Held: the leaving owner hands it over through the event.
        platform::gateway::WaitLockEvent(lpCriticalSection->LockSemaphore, Caller);
    }
    owner.store(self, std::memory_order_relaxed);
    lpCriticalSection->RecursionCount = 1;
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection, const std::source_location& Caller)
{
    std::atomic_ref owner(lpCriticalSection->OwningThread);
    if (owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) {
        platform::ReportViolation("CRITICAL_SECTION_NOT_OWNED",
                                  "LeaveCriticalSection by a thread that does not own the section", Caller);
        return;
    }
    if (--lpCriticalSection->RecursionCount == 0) {
        owner.store(0, std::memory_order_relaxed);
    }
    if (std::atomic_ref(lpCriticalSection->LockCount).fetch_sub(1, std::memory_order_release) > 0 &&
        lpCriticalSection->RecursionCount == 0) {
        platform::gateway::SetLockEvent(lpCriticalSection->LockSemaphore);
    }
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    platform::gateway::DeleteLockEvent(lpCriticalSection->LockSemaphore);
    lpCriticalSection->LockSemaphore = nullptr;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId, const std::source_location& Caller)
{
    if ((dwCreationFlags & CREATE_SUSPENDED) != 0) {
        platform::ReportViolation("UNSUPPORTED_BY_PLATFORM",
                                  "CreateThread with CREATE_SUSPENDED: threads start at once here (create the "
                                  "thread when it may run)",
                                  Caller);
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if ((dwCreationFlags & ~DWORD{STACK_SIZE_PARAM_IS_A_RESERVATION}) != 0 || lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE thread;
    ULONG id = 0;
    NTSTATUS status = platform::gateway::CreateThread(
        [lpStartAddress, lpParameter] { return static_cast<ULONG>(lpStartAddress(lpParameter)); }, &thread, &id,
        Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return nullptr;
    }
    if (lpThreadId != nullptr) {
        *lpThreadId = id;
    }
    return thread;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode, const std::source_location& Caller)
{
    ULONG exitCode;
    NTSTATUS status = platform::gateway::ThreadExitCode(hThread, &exitCode, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    *lpExitCode = exitCode;
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    return platform::gateway::CurrentThreadId();
}

DWORD GetCurrentProcessId(const std::source_location& Caller)
{
    return platform::gateway::CurrentProcessId(Caller);
}
