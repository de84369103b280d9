// I/O completion ports: CreateIoCompletionPort, GetQueuedCompletionStatus and
// PostQueuedCompletionStatus, with kernel32's return values and last errors.
#include <windows.h>

#include "gateway.h"
#include "win32_status.h"

using platform::user::SetLastNtError;

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads, const std::source_location& Caller)
{
    // The concurrency limit decides which waiter runs; every waiter here runs.
    UNREFERENCED_PARAMETER(NumberOfConcurrentThreads);
    if (FileHandle == INVALID_HANDLE_VALUE && ExistingCompletionPort != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE port = ExistingCompletionPort;
    if (port == nullptr) {
        NTSTATUS status = platform::gateway::CreateCompletionPort(&port, Caller);
        if (!NT_SUCCESS(status)) {
            SetLastNtError(status);
            return nullptr;
        }
    }
    if (FileHandle != INVALID_HANDLE_VALUE) {
        NTSTATUS status = platform::gateway::AssociateCompletionPort(FileHandle, port, CompletionKey, Caller);
        if (!NT_SUCCESS(status)) {
            if (ExistingCompletionPort == nullptr) {
                platform::gateway::Close(port, Caller);
            }
            // A file that has a port already: ERROR_INVALID_PARAMETER.
            SetLastNtError(status);
            return nullptr;
        }
    }
    return port;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds,
                               const std::source_location& Caller)
{
    platform::gateway::CompletionPacket packet;
    const ULONG timeout = dwMilliseconds;
    NTSTATUS status = platform::gateway::RemoveCompletion(
        CompletionPort, dwMilliseconds == INFINITE ? nullptr : &timeout, &packet, Caller);
    if (status != STATUS_SUCCESS) {
        // No packet: nothing but *lpOverlapped is written.
        *lpOverlapped = nullptr;
        if (status == STATUS_TIMEOUT) {
            SetLastError(WAIT_TIMEOUT);
        } else if (status == STATUS_ABANDONED_WAIT_0) {
            SetLastError(ERROR_ABANDONED_WAIT_0);
        } else {
            SetLastNtError(status);
        }
        return FALSE;
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(packet.information);
    *lpCompletionKey = packet.key;
    *lpOverlapped = static_cast<LPOVERLAPPED>(packet.context);
    if (!NT_SUCCESS(packet.status)) {
        // The packet of a request that failed: FALSE with the request's error.
        SetLastNtError(packet.status);
        return FALSE;
    }
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped, const std::source_location& Caller)
{
    NTSTATUS status = platform::gateway::PostCompletion(
        CompletionPort, {dwCompletionKey, lpOverlapped, STATUS_SUCCESS, dwNumberOfBytesTransferred}, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}
