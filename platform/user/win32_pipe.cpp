// Named pipes over the gateway: CreateNamedPipeW, ConnectNamedPipe,
// DisconnectNamedPipe, WaitNamedPipeW, and ReadFile/WriteFile on pipe ends,
// with kernel32's return values and last errors.
#include <windows.h>

#include "device_path.h"
#include "gateway_pipes.h"
#include "verifier.h"
#include "win32_status.h"

#include <optional>
#include <string>

using platform::user::SetLastNtError;

namespace {

// Where an overlapped request reports; the Win32 side marks it pending first.
platform::gateway::AsyncTarget TargetOf(LPOVERLAPPED overlapped)
{
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
    platform::gateway::AsyncTarget target;
    target.ioStatus = &overlapped->Internal;
    // The low bit only asks for no completion packet, which pipes never queue.
    target.event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR{1});
    return target;
}

// kernel32's answer for a request's status: TRUE for success, FALSE with the
// last error otherwise (ERROR_IO_PENDING and ERROR_MORE_DATA included).
BOOL Answer(NTSTATUS status)
{
    if (status == STATUS_SUCCESS) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastNtError(status);
    return FALSE;
}

std::optional<std::u16string> PipeNtName(LPCWSTR name)
{
    return name != nullptr ? platform::user::NtPathFromWin32(name) : std::nullopt;
}

}  // namespace

HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                        const std::source_location& Caller)
{
    std::optional<std::u16string> name = PipeNtName(lpName);
    if (!name) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if ((dwPipeMode & PIPE_NOWAIT) != 0) {
        platform::ReportViolation("UNSUPPORTED_BY_PLATFORM", "CreateNamedPipeW with PIPE_NOWAIT", Caller);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    platform::gateway::PipeParameters parameters;
    parameters.serverReads = (dwOpenMode & PIPE_ACCESS_INBOUND) != 0;
    parameters.serverWrites = (dwOpenMode & PIPE_ACCESS_OUTBOUND) != 0;
    parameters.overlapped = (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0;
    parameters.messageType = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    parameters.messageRead = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    parameters.maxInstances = nMaxInstances;
    parameters.outBufferSize = nOutBufferSize;
    parameters.inBufferSize = nInBufferSize;
    // 0 stands for the system's default of 50 ms.
    parameters.defaultTimeoutMs = nDefaultTimeOut != 0 ? nDefaultTimeOut : 50;
    HANDLE server;
    NTSTATUS status = platform::gateway::CreatePipeInstance(*name, parameters, &server, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return server;
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped, const std::source_location& Caller)
{
    if (lpOverlapped == nullptr) {
        return Answer(platform::gateway::ConnectPipe(hNamedPipe, nullptr, Caller));
    }
    platform::gateway::AsyncTarget target = TargetOf(lpOverlapped);
    return Answer(platform::gateway::ConnectPipe(hNamedPipe, &target, Caller));
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe, const std::source_location& Caller)
{
    return Answer(platform::gateway::DisconnectPipe(hNamedPipe, Caller));
}

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId, const std::source_location& Caller)
{
    ULONG processId = 0;
    NTSTATUS status = platform::gateway::PipeClientProcessId(Pipe, &processId, Caller);
    if (NT_SUCCESS(status) && ClientProcessId != nullptr) {
        *ClientProcessId = processId;
    }
    return Answer(status);
}

BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut, const std::source_location& Caller)
{
    std::optional<std::u16string> name = PipeNtName(lpNamedPipeName);
    if (!name) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    const ULONG timeout = nTimeOut;
    return Answer(platform::gateway::WaitPipe(*name, nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? nullptr : &timeout,
                                              Caller));
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped, const std::source_location& Caller)
{
    ULONG_PTR information = 0;
    NTSTATUS status;
    if (lpOverlapped == nullptr) {
        status = platform::gateway::ReadPipe(hFile, lpBuffer, nNumberOfBytesToRead, nullptr, &information, Caller);
    } else {
        platform::gateway::AsyncTarget target = TargetOf(lpOverlapped);
        status = platform::gateway::ReadPipe(hFile, lpBuffer, nNumberOfBytesToRead, &target, &information, Caller);
    }
    if (lpNumberOfBytesRead != nullptr) {
        // A message longer than the buffer still delivers the part that fits.
        *lpNumberOfBytesRead = NT_ERROR(status) || status == STATUS_PENDING ? 0 : static_cast<DWORD>(information);
    }
    return Answer(status);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped, const std::source_location& Caller)
{
    ULONG_PTR information = 0;
    NTSTATUS status;
    if (lpOverlapped == nullptr) {
        status = platform::gateway::WritePipe(hFile, lpBuffer, nNumberOfBytesToWrite, nullptr, &information, Caller);
    } else {
        platform::gateway::AsyncTarget target = TargetOf(lpOverlapped);
        status = platform::gateway::WritePipe(hFile, lpBuffer, nNumberOfBytesToWrite, &target, &information, Caller);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = NT_SUCCESS(status) ? static_cast<DWORD>(information) : 0;
    }
    return Answer(status);
}
