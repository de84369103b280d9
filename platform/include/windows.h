// Win32 user mode, as far as the product's user-mode programs use it: handles,
// device files and overlapped I/O, I/O completion ports, events, waits and
// threads, and the calling thread's last error.
//
// Every call runs in the simulated process of the calling thread and reaches
// the kernel through the user-mode gateway. Functions that can report a
// broken rule take a trailing defaulted caller location, as the kernel
// routines do; code calls them exactly as on Windows.
//
// The basic types (DWORD, BOOL, HANDLE, WCHAR as char16_t, GUID, ...) and the
// NTSTATUS values are shared with the kernel headers. Macros that wdm.h also
// defines are spelled exactly as there, so either header may come first.
#pragma once

#include <source_location>

#include "ntdef.h"
#include "ntstatus.h"

#ifndef PLATFORM_CALLER
#define PLATFORM_CALLER const std::source_location& Caller = std::source_location::current()
#endif

typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
typedef ULONG_PTR DWORD_PTR;
typedef HANDLE* LPHANDLE;
typedef const CHAR* LPCSTR;
typedef CHAR* LPSTR;
typedef struct HWND__* HWND;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define INFINITE 0xFFFFFFFF

//
// Errors (winerror.h on Windows)
//
#define NO_ERROR 0L
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_CRC 23L
#define ERROR_BAD_LENGTH 24L
#define ERROR_GEN_FAILURE 31L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_ABANDONED_WAIT_0 735L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_RETRY 1237L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_POSSIBLE_DEADLOCK 1131L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_INVALID_USER_BUFFER 1784L

// The calling thread's last error.
DWORD GetLastError();
VOID SetLastError(DWORD dwErrCode);

//
// Access rights
//
#include "accessrights.h"

#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#endif

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

//
// Handles and device files
//
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000

// Internal and InternalHigh are the request's I/O status block: the NTSTATUS
// (STATUS_PENDING while the request runs) and the byte count.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

static_assert(sizeof(OVERLAPPED) == 32);

// The I/O manager writes Internal from another thread when the request
// ends; the read pairs with that store.
#define HasOverlappedIoCompleted(lpOverlapped) \
    (__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE) != static_cast<ULONG_PTR>(STATUS_PENDING))

// Device paths are the "\\?\..." (or "\\.\...") names that SetupDi and the CM
// lists give; there is no file system behind other names.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile, PLATFORM_CALLER);
BOOL CloseHandle(HANDLE hObject, PLATFORM_CALLER);

// METHOD_BUFFERED and METHOD_NEITHER control codes.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped,
                     PLATFORM_CALLER);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait,
                         PLATFORM_CALLER);
BOOL CancelIo(HANDLE hFile, PLATFORM_CALLER);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, PLATFORM_CALLER);

//
// I/O completion ports
//
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads, PLATFORM_CALLER);
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds,
                               PLATFORM_CALLER);
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped, PLATFORM_CALLER);

//
// Events and waits
//
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_FAILED 0xFFFFFFFF

// Unnamed events only.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName,
                    PLATFORM_CALLER);
BOOL SetEvent(HANDLE hEvent, PLATFORM_CALLER);
BOOL ResetEvent(HANDLE hEvent, PLATFORM_CALLER);

// Events, threads and device files are waitable. Waits run in the machine's
// time: on the thread that drives virtual time they move it forward.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds, PLATFORM_CALLER);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                             PLATFORM_CALLER);
VOID Sleep(DWORD dwMilliseconds, PLATFORM_CALLER);

// Critical sections: recursive, owned by a thread; a contended entry waits in
// the machine's time.
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;       // threads in or waiting, minus one: -1 when free
    LONG RecursionCount;  // the owner's entries
    DWORD OwningThread;   // its thread id, 0 when free
    PVOID LockSemaphore;  // the event contended entries wait on
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection, PLATFORM_CALLER);
VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection, PLATFORM_CALLER);
VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection, PLATFORM_CALLER);
VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

//
// Threads and processes
//
#define STILL_ACTIVE 259
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The new thread runs in the caller's simulated process. The stack size is a
// hint the host's threads do not take.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId, PLATFORM_CALLER);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode, PLATFORM_CALLER);
// Host threads keep the host's scheduling; the priority asked for is recorded
// (platform::user::ThreadPriorityOf) so that tests see what a driver asked.
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
BOOL SetThreadPriority(HANDLE hThread, int nPriority, PLATFORM_CALLER);

// The system's millisecond timer (timeapi.h on Windows): the machine's clock.
DWORD timeGetTime();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId(PLATFORM_CALLER);

//
// The process heap
//
#define HEAP_ZERO_MEMORY 0x00000008

// Blocks are the process's own memory, so drivers may probe pointers into
// them; they go when the process ends.
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes, PLATFORM_CALLER);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, PLATFORM_CALLER);

#include "winuser.h"
#include "namedpipeapi.h"
#include "processthreadsapi.h"
