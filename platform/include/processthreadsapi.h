// Starting programs and listing processes (processthreadsapi.h, shellapi.h
// and tlhelp32.h on Windows).
//
// A program is started by its path when the machine knows an image there
// (platform::gateway::RegisterProgram, gateway_pipes.h); it then runs in a new simulated
// process, whose main thread is a host thread (so PROCESS_INFORMATION's
// hThread is NULL). There is no file system behind other paths.
#pragma once

#include "windows.h"

#define THREAD_PRIORITY_LOWEST (-2)

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// lpApplicationName names the image (or, when NULL, the command line's first
// word, unquoted or in quotes). Flags, environment, folder and start-up
// details are taken and ignored. The process handle is waitable.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation, PLATFORM_CALLER);

// STILL_ACTIVE while the process runs, then its exit code. A program the
// machine host started as a Linux process ends with the 8 bits Linux keeps
// of its exit status (0-255), or STATUS_PROCESS_IS_TERMINATING when a
// signal ended it.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode, PLATFORM_CALLER);

//
// The shell's execute call
//
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31

// Starts the program at lpFile (verb NULL or "open"); answers a value above
// 32 on success, SE_ERR_FNF when no program is there, SE_ERR_NOASSOC for
// another verb.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd, PLATFORM_CALLER);

//
// Process snapshots (processes only)
//
#define TH32CS_SNAPPROCESS 0x00000002

typedef struct tagPROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[260];
} PROCESSENTRY32W, *LPPROCESSENTRY32W;

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID, PLATFORM_CALLER);
// ERROR_NO_MORE_FILES past the last; dwSize must be set.
BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, PLATFORM_CALLER);
BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, PLATFORM_CALLER);
#define ERROR_NO_MORE_FILES 18L
