// Named pipes and ReadFile/WriteFile (namedpipeapi.h and fileapi.h on
// Windows), between the machine's simulated processes.
//
// A pipe's name is "\\.\pipe\<name>", or "\\.\<folder>\<name>" in another
// folder of the local-device namespace, which Windows refuses but programs
// written against it may use; CreateFileW opens a client end of either.
// The client reads in byte mode. ReadFile and WriteFile take pipe handles
// only. An overlapped request on a pipe names an event in its OVERLAPPED
// (there is no completion port for pipes here). The buffer sizes are taken
// as given but not enforced: a write never waits for the reader.
#pragma once

#include "windows.h"

#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003

#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_TYPE_MESSAGE 0x00000004
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002
#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_UNLIMITED_INSTANCES 255

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFF

#define ERROR_BROKEN_PIPE 109L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L

// PIPE_NOWAIT is not supported. A later instance must repeat the first one's
// access, type and instance count; one more than the count fails with
// ERROR_PIPE_BUSY.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                        PLATFORM_CALLER);
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped, PLATFORM_CALLER);
BOOL DisconnectNamedPipe(HANDLE hNamedPipe, PLATFORM_CALLER);
// The present (or last) client's process; ERROR_PIPE_NOT_CONNECTED before the first.
BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId, PLATFORM_CALLER);
BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut, PLATFORM_CALLER);

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped, PLATFORM_CALLER);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped, PLATFORM_CALLER);
