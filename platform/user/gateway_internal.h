// The gateway's kernel side, shared by its files. Only gateway_*.cpp include
// it; the Win32 layer sees gateway.h alone.
#pragma once

#include "gateway.h"

#include "kernel.h"
#include "process.h"

#include <memory>
#include <source_location>

namespace platform::gateway {

// The object types of objects only user mode makes (the kernel's own types
// name the rest: events, files, processes).
POBJECT_TYPE IoCompletionObjectType();
POBJECT_TYPE UserThreadObjectType();

// What every entry does first: finds the calling thread's user process
// (reporting a thread that runs in none) and, at PASSIVE_LEVEL, runs the
// work that waited for it.
class EntryScope {
public:
    EntryScope(const char* entry, const std::source_location& caller);
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

    // NULL when the thread runs in no user process (already reported).
    PEPROCESS Process() const noexcept { return m_process; }

private:
    PEPROCESS m_process;
};

// The status an entry answers when the calling thread runs in no user process.
inline constexpr NTSTATUS kNoUserProcess = STATUS_ACCESS_DENIED;

// Whether the failure plan (FailNthUserAllocation) fails this allocation of `process`.
bool UserAllocationFails(PEPROCESS process);

// ObReferenceObjectByHandle(UserMode) in the calling thread's process.
NTSTATUS ReferenceHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, PVOID* object,
                         const std::source_location& caller);

// Files: closes of file objects whose last reference went at raised IRQL run
// here, at PASSIVE_LEVEL, as the I/O manager's completion APC would run them.
void RunDeferredWork();
// Close() of a file handle: CLEANUP now, CLOSE with the last reference.
NTSTATUS CloseFileHandle(PEPROCESS process, HANDLE handle, PVOID fileObject, const std::source_location& caller);

// Completion ports.
struct CompletionPort;
void QueuePacket(CompletionPort* port, const CompletionPacket& packet);
// The port's handle was closed: waiters give up with STATUS_ABANDONED_WAIT_0.
void RundownPort(PVOID portObject);

// Signalled while the process ends: every wait of its threads also waits for
// it and then answers STATUS_THREAD_IS_TERMINATING.
std::shared_ptr<KEVENT> ProcessEndingEvent(PEPROCESS process);

// The dispatcher header a wait on `object` waits for, or NULL if it is not waitable.
DISPATCHER_HEADER* WaitableHeader(PVOID object);

// Pipes (gateway_pipes.cpp): while a process ends (`ending`), the pipe calls
// of its threads that wait return STATUS_THREAD_IS_TERMINATING at once, as
// its threads would end on Windows; false again once its threads are done.
void AbortPipeWaits(PEPROCESS process, bool ending);

}  // namespace platform::gateway
