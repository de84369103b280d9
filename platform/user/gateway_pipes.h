// The gateway's named pipes and programs: what Win32's pipe, process-start
// and process-search calls reach in the kernel.
//
// A pipe is a name with instances, each a server end made by
// CreatePipeInstance and at most one client end at a time. Names are NT
// paths ("\??\pipe\x"); a pipe may also live in another folder of the
// local-device namespace ("\??\other\x"), which Windows' pipe file system
// does not allow but programs written for it rely on.
//
// Errors are Win32 errors in NTSTATUS form (facility NTWIN32), since a pipe's
// statuses map to no other Win32 error than its own (ERROR_PIPE_BUSY,
// ERROR_BROKEN_PIPE, ERROR_NO_DATA, ...); STATUS_BUFFER_OVERFLOW (a message
// longer than the buffer, ERROR_MORE_DATA) and STATUS_PENDING are as usual.
//
// The buffer sizes are recorded, not enforced: a write never waits for the
// reader, so the data a reader has not taken stays queued whatever its size.
#pragma once

#include "gateway.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gateway {

// A Win32 error as the pipe entries answer it.
constexpr NTSTATUS PipeError(ULONG win32Error)
{
    return static_cast<NTSTATUS>(0xC0070000UL | (win32Error & 0xFFFF));
}

struct PipeParameters {
    bool serverReads = true;   // PIPE_ACCESS_INBOUND or DUPLEX
    bool serverWrites = true;  // PIPE_ACCESS_OUTBOUND or DUPLEX
    bool overlapped = false;   // FILE_FLAG_OVERLAPPED on the server end
    bool messageType = false;  // PIPE_TYPE_MESSAGE: writes keep their bounds
    bool messageRead = false;  // PIPE_READMODE_MESSAGE on the server end
    ULONG maxInstances = 1;
    ULONG outBufferSize = 0;
    ULONG inBufferSize = 0;
    ULONG defaultTimeoutMs = 50;
};

// The first instance names the pipe's type and instance count; a later one
// must repeat them (access denied otherwise) and fails with ERROR_PIPE_BUSY
// when all instances exist.
NTSTATUS CreatePipeInstance(std::u16string_view ntName, const PipeParameters& parameters, HANDLE* server,
                            const std::source_location& caller);

// True when `ntName` is a pipe's: one exists by that name, or the name lies
// in "\??\pipe\".
bool IsPipeName(std::u16string_view ntName);

// A client end on a listening instance: ERROR_FILE_NOT_FOUND without an
// instance, ERROR_PIPE_BUSY when none listens, access denied for a direction
// the pipe does not carry. The client reads in byte mode.
NTSTATUS OpenPipe(std::u16string_view ntName, ACCESS_MASK access, bool overlapped, HANDLE* client,
                  const std::source_location& caller);

// Waits (target NULL) or pends until a client connects. ERROR_PIPE_CONNECTED
// when one already has, ERROR_NO_DATA when it has already closed again.
NTSTATUS ConnectPipe(HANDLE server, const AsyncTarget* target, const std::source_location& caller);
// Drops the client (its calls then fail with ERROR_PIPE_NOT_CONNECTED) and
// what is queued either way; the instance listens again at the next connect.
NTSTATUS DisconnectPipe(HANDLE server, const std::source_location& caller);

// The process id of the instance's present (or last) client.
NTSTATUS PipeClientProcessId(HANDLE server, ULONG* processId, const std::source_location& caller);

// A read waits (or pends) for data; once the other end has gone, the queued
// data still arrives, then ERROR_BROKEN_PIPE.
NTSTATUS ReadPipe(HANDLE end, void* buffer, ULONG length, const AsyncTarget* target, ULONG_PTR* information,
                  const std::source_location& caller);
NTSTATUS WritePipe(HANDLE end, const void* buffer, ULONG length, const AsyncTarget* target, ULONG_PTR* information,
                   const std::source_location& caller);

// Until an instance listens. timeoutMs NULL: the pipe's default time-out;
// INFINITE-like 0xFFFFFFFF waits for ever. ERROR_SEM_TIMEOUT when none came,
// ERROR_FILE_NOT_FOUND when no instance exists.
NTSTATUS WaitPipe(std::u16string_view ntName, const ULONG* timeoutMs, const std::source_location& caller);

//
// Programs
//

// A program the machine can start by its path, standing in for an image on
// disk. Its body runs on the main thread of a new process; the process ends
// with the body's return value.
using ProgramBody = std::function<ULONG(const std::u16string& commandLine)>;

// Paths compare without regard to case. A second registration of a path
// replaces the first.
void RegisterProgram(std::u16string_view path, ProgramBody body);
void UnregisterProgram(std::u16string_view path);

// STATUS_OBJECT_NAME_NOT_FOUND for a path no program has. `process` (when
// not NULL) receives a waitable handle to the new process in the caller's
// process; `thread` likewise for its main thread.
NTSTATUS StartProgram(std::u16string_view path, std::u16string_view commandLine, HANDLE* process, ULONG* processId,
                      HANDLE* thread, ULONG* threadId, const std::source_location& caller);

// GetExitCodeProcess: STILL_ACTIVE while the process runs, else its exit code.
NTSTATUS ProcessExitCode(HANDLE process, ULONG* exitCode, const std::source_location& caller);

// Records who started a process that was made elsewhere (the machine host's
// programs), for the process list.
void NoteParentProcess(ULONG processId, ULONG parentId);

struct RunningProcess {
    ULONG id = 0;
    ULONG parentId = 0;
    std::u16string imageName;  // the file name of the image ("Lumo.exe")
};

// The user processes now running.
std::vector<RunningProcess> ProcessList();

// A handle to the list as it is now, and its entries one by one (first: from
// the start again). STATUS_NO_MORE_ENTRIES past the last.
NTSTATUS CreateProcessSnapshot(HANDLE* snapshot, const std::source_location& caller);
NTSTATUS SnapshotProcess(HANDLE snapshot, bool first, RunningProcess* process, const std::source_location& caller);

// Waits until every program started here has returned from its body and its
// process has ended (for a test's end).
void WaitForPrograms();

}  // namespace platform::gateway
