// Device files: CreateFileW, DeviceIoControl, GetOverlappedResult, CancelIo,
// CancelIoEx and CloseHandle, over the gateway, with kernel32's return values
// and last errors.
#include <windows.h>

#include "device_path.h"
#include "gateway.h"
#include "gateway_pipes.h"
#include "win32_status.h"

using platform::user::SetLastNtError;

namespace {

// IRP_MJ_CREATE's dispositions for CreateFile's.
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kFileOverwrite = 4;
constexpr ULONG kFileOverwriteIf = 5;

bool NtDisposition(DWORD creationDisposition, ULONG* disposition)
{
    switch (creationDisposition) {
    case CREATE_NEW: *disposition = kFileCreate; return true;
    case CREATE_ALWAYS: *disposition = kFileOverwriteIf; return true;
    case OPEN_EXISTING: *disposition = kFileOpen; return true;
    case OPEN_ALWAYS: *disposition = kFileOpenIf; return true;
    case TRUNCATE_EXISTING: *disposition = kFileOverwrite; return true;
    default: return false;
    }
}

// Generic rights become the specific rights a device checks.
ACCESS_MASK FileAccess(DWORD desiredAccess)
{
    ACCESS_MASK access = desiredAccess & (FILE_READ_DATA | FILE_WRITE_DATA);
    if ((desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0) {
        access |= FILE_READ_DATA;
    }
    if ((desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0) {
        access |= FILE_WRITE_DATA;
    }
    return access;
}

// The low bit of an OVERLAPPED's event asks for no completion packet.
HANDLE EventOf(const OVERLAPPED& overlapped)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped.hEvent) & ~ULONG_PTR{1});
}

bool WantsPacket(const OVERLAPPED& overlapped)
{
    return (reinterpret_cast<ULONG_PTR>(overlapped.hEvent) & 1) == 0;
}

NTSTATUS StatusOf(const OVERLAPPED& overlapped)
{
    return static_cast<NTSTATUS>(__atomic_load_n(&overlapped.Internal, __ATOMIC_ACQUIRE));
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile, const std::source_location& Caller)
{
    platform::gateway::OpenParameters parameters;
    if (!NtDisposition(dwCreationDisposition, &parameters.disposition)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::optional<std::u16string> ntPath =
        lpFileName != nullptr ? platform::user::NtPathFromWin32(lpFileName) : std::nullopt;
    if (!ntPath) {
        // No file system stands behind other names.
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (platform::gateway::IsPipeName(*ntPath)) {
        HANDLE client;
        NTSTATUS status = platform::gateway::OpenPipe(*ntPath, FileAccess(dwDesiredAccess),
                                                      (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, &client,
                                                      Caller);
        if (!NT_SUCCESS(status)) {
            SetLastNtError(status);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return client;
    }
    parameters.access = FileAccess(dwDesiredAccess);
    parameters.shareAccess = dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    parameters.overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;

    HANDLE file;
    NTSTATUS status = platform::gateway::OpenDevice(*ntPath, parameters, &file, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return file;
}

BOOL CloseHandle(HANDLE hObject, const std::source_location& Caller)
{
    NTSTATUS status = platform::gateway::Close(hObject, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped,
                     const std::source_location& Caller)
{
    ULONG_PTR information = 0;
    if (lpOverlapped == nullptr) {
        // Waits for the request's end, on an overlapped file too.
        NTSTATUS status = platform::gateway::DeviceControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                           lpOutBuffer, nOutBufferSize, nullptr, &information,
                                                           Caller);
        // A warning such as STATUS_BUFFER_OVERFLOW still delivers its bytes.
        *lpBytesReturned = NT_ERROR(status) ? 0 : static_cast<DWORD>(information);
        if (!NT_SUCCESS(status)) {
            SetLastNtError(status);
            return FALSE;
        }
        return TRUE;
    }

    __atomic_store_n(&lpOverlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
    platform::gateway::AsyncTarget target;
    target.ioStatus = &lpOverlapped->Internal;
    target.event = EventOf(*lpOverlapped);
    target.packetContext = WantsPacket(*lpOverlapped) ? lpOverlapped : nullptr;
    NTSTATUS status = platform::gateway::DeviceControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                       lpOutBuffer, nOutBufferSize, &target, &information, Caller);
    if (NT_SUCCESS(status) && status != STATUS_PENDING) {
        if (lpBytesReturned != nullptr) {
            *lpBytesReturned = static_cast<DWORD>(information);
        }
        return TRUE;
    }
    // STATUS_PENDING becomes ERROR_IO_PENDING.
    SetLastNtError(status);
    return FALSE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait,
                         const std::source_location& Caller)
{
    NTSTATUS status = StatusOf(*lpOverlapped);
    if (status == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE signalled = EventOf(*lpOverlapped) != nullptr ? EventOf(*lpOverlapped) : hFile;
        NTSTATUS waited = platform::gateway::Wait({&signalled, 1}, false, nullptr, Caller);
        if (waited != STATUS_WAIT_0) {
            SetLastNtError(waited);
            return FALSE;
        }
        status = StatusOf(*lpOverlapped);
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE hFile, const std::source_location& Caller)
{
    NTSTATUS status =
        platform::gateway::CancelRequests(hFile, platform::gateway::CancelScope::CallingThread, nullptr, Caller);
    // Nothing to cancel is no failure here.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, const std::source_location& Caller)
{
    NTSTATUS status = platform::gateway::CancelRequests(hFile, platform::gateway::CancelScope::Process,
                                                        lpOverlapped != nullptr ? &lpOverlapped->Internal : nullptr,
                                                        Caller);
    if (!NT_SUCCESS(status)) {
        // STATUS_NOT_FOUND: ERROR_NOT_FOUND.
        SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}
