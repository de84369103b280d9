// Starting programs and listing processes over the gateway: CreateProcessW,
// ShellExecuteW, CreateToolhelp32Snapshot and Process32FirstW/NextW.
#include <windows.h>

#include "gateway_pipes.h"
#include "win32_status.h"

#include <algorithm>
#include <string>

using platform::user::SetLastNtError;

namespace {

// The image a command line names: its first word, or what its quotes hold.
std::u16string ImageOfCommandLine(std::u16string_view commandLine)
{
    if (commandLine.starts_with(u'"')) {
        const size_t end = commandLine.find(u'"', 1);
        return std::u16string(commandLine.substr(1, end == std::u16string_view::npos ? end : end - 1));
    }
    return std::u16string(commandLine.substr(0, commandLine.find(u' ')));
}

bool SameText(std::u16string_view a, std::u16string_view b)
{
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

BOOL FillEntry(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first, const std::source_location& caller)
{
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    platform::gateway::RunningProcess process;
    NTSTATUS status = platform::gateway::SnapshotProcess(snapshot, first, &process, caller);
    if (status == STATUS_NO_MORE_ENTRIES) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    const DWORD size = entry->dwSize;
    *entry = PROCESSENTRY32W{};
    entry->dwSize = size;
    entry->th32ProcessID = process.id;
    entry->th32ParentProcessID = process.parentId;
    entry->cntThreads = 1;
    const size_t length = std::min(process.imageName.size(), std::size(entry->szExeFile) - 1);
    std::copy_n(process.imageName.begin(), length, entry->szExeFile);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation, const std::source_location& Caller)
{
    const std::u16string commandLine = lpCommandLine != nullptr ? std::u16string(lpCommandLine) : std::u16string();
    const std::u16string image =
        lpApplicationName != nullptr ? std::u16string(lpApplicationName) : ImageOfCommandLine(commandLine);
    if (image.empty() || lpProcessInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PROCESS_INFORMATION information{};
    NTSTATUS status =
        platform::gateway::StartProgram(image, commandLine, &information.hProcess, &information.dwProcessId,
                                        &information.hThread, &information.dwThreadId, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    *lpProcessInformation = information;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode, const std::source_location& Caller)
{
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG code = 0;
    const NTSTATUS status = platform::gateway::ProcessExitCode(hProcess, &code, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    *lpExitCode = code;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd, const std::source_location& Caller)
{
    auto answer = [](ULONG_PTR value) { return reinterpret_cast<HINSTANCE>(value); };
    if (lpOperation != nullptr && !SameText(lpOperation, u"open")) {
        return answer(SE_ERR_NOASSOC);
    }
    if (lpFile == nullptr) {
        return answer(SE_ERR_FNF);
    }
    std::u16string commandLine = u"\"" + std::u16string(lpFile) + u"\"";
    if (lpParameters != nullptr && lpParameters[0] != 0) {
        commandLine += u" " + std::u16string(lpParameters);
    }
    // The shell keeps no handle to what it started.
    NTSTATUS status = platform::gateway::StartProgram(lpFile, commandLine, nullptr, nullptr, nullptr, nullptr, Caller);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return answer(SE_ERR_FNF);
    }
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return answer(SE_ERR_ACCESSDENIED);
    }
    return answer(42);
}

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID, const std::source_location& Caller)
{
    if ((dwFlags & TH32CS_SNAPPROCESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE snapshot;
    NTSTATUS status = platform::gateway::CreateProcessSnapshot(&snapshot, Caller);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return INVALID_HANDLE_VALUE;
    }
    return snapshot;
}

BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, const std::source_location& Caller)
{
    return FillEntry(hSnapshot, lppe, true, Caller);
}

BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, const std::source_location& Caller)
{
    return FillEntry(hSnapshot, lppe, false, Caller);
}
