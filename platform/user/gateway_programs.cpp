// The gateway's programs: images the machine can start by their path, each in
// a process of its own, and the list of running processes.
#include "gateway_internal.h"
#include "gateway_remote.h"
#include "gateway_pipes.h"
#include "object_type.h"

#include "io_manager.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::gateway {

namespace {

constexpr ACCESS_MASK kProcessAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

struct ProgramTable {
    std::mutex lock;
    std::map<std::u16string, ProgramBody> programs;  // by the folded path
    std::map<ULONG, ULONG> parents;                  // process id -> parent's
    std::vector<std::thread> running;
};

ProgramTable& Programs()
{
    static ProgramTable table;
    return table;
}

std::u16string FoldedPath(std::u16string_view path)
{
    std::u16string folded(path);
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        } else if (c == u'/') {
            c = u'\\';
        }
    }
    return folded;
}

std::u16string FileNameOf(std::u16string_view path)
{
    const size_t slash = path.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

_OBJECT_TYPE g_snapshotType{"Snapshot"};

// What CreateToolhelp32Snapshot took, and where Process32Next stands.
struct Snapshot {
    std::vector<RunningProcess> processes;
    size_t next = 0;
};

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    for (char16_t c : text) {
        narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return narrow;
}

}  // namespace

void RegisterProgram(std::u16string_view path, ProgramBody body)
{
    std::lock_guard guard(Programs().lock);
    Programs().programs[FoldedPath(path)] = std::move(body);
}

void UnregisterProgram(std::u16string_view path)
{
    std::lock_guard guard(Programs().lock);
    Programs().programs.erase(FoldedPath(path));
}

NTSTATUS StartProgram(std::u16string_view path, std::u16string_view commandLine, HANDLE* process, ULONG* processId,
                      HANDLE* thread, ULONG* threadId, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        // The program's main thread is a thread of another Linux process: no handle to it.
        if (thread != nullptr) {
            *thread = nullptr;
        }
        if (threadId != nullptr) {
            *threadId = 0;
        }
        return remote::StartProgram(*link, path, commandLine, process, processId);
    }
    EntryScope entry("CreateProcess", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    ProgramBody body;
    {
        std::lock_guard guard(Programs().lock);
        auto it = Programs().programs.find(FoldedPath(path));
        if (it == Programs().programs.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        body = it->second;
    }
    ProcessManager& processes = Kernel::Current().Processes();
    // The creation's reference goes to the main thread, which ends the process.
    PEPROCESS started = processes.Create(Narrow(FileNameOf(path)));
    const ULONG id = processes.Id(started);
    {
        std::lock_guard guard(Programs().lock);
        Programs().parents[id] = processes.Id(entry.Process());
    }
    if (process != nullptr) {
        *process = processes.Handles(entry.Process()).Insert(started, *PsProcessType, kProcessAllAccess, caller);
    }
    if (processId != nullptr) {
        *processId = id;
    }
    if (thread != nullptr) {
        // The main thread is a host thread of the platform's, not a user thread object.
        *thread = nullptr;
    }
    std::promise<ULONG> startedThread;
    std::future<ULONG> mainThreadId = startedThread.get_future();
    std::thread main([started, body = std::move(body), commandLine = std::u16string(commandLine),
                      announce = std::move(startedThread)]() mutable {
        ULONG exitCode;
        {
            ProcessScope scope(started);
            announce.set_value(CurrentThreadId());
            exitCode = body(commandLine);
        }
        Kernel::Current().Processes().End(started, static_cast<NTSTATUS>(exitCode));
        ObDereferenceObject(started);
    });
    const ULONG mainId = mainThreadId.get();
    if (threadId != nullptr) {
        *threadId = mainId;
    }
    std::lock_guard guard(Programs().lock);
    Programs().running.push_back(std::move(main));
    return STATUS_SUCCESS;
}

void NoteParentProcess(ULONG processId, ULONG parentId)
{
    std::lock_guard guard(Programs().lock);
    Programs().parents[processId] = parentId;
}

NTSTATUS ProcessExitCode(HANDLE process, ULONG* exitCode, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::ProcessExitCode(*link, process, exitCode);
    }
    EntryScope entry("GetExitCodeProcess", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID object;
    const NTSTATUS status = ReferenceHandle(process, 0, *PsProcessType, &object, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const NTSTATUS exit = Kernel::Current().Processes().ExitStatus(static_cast<PEPROCESS>(object));
    ObDereferenceObject(object, caller);
    // A running process's STATUS_PENDING is STILL_ACTIVE (259), as on Windows.
    *exitCode = static_cast<ULONG>(exit);
    return STATUS_SUCCESS;
}

std::vector<RunningProcess> ProcessList()
{
    ProcessManager& processes = Kernel::Current().Processes();
    std::vector<RunningProcess> list;
    std::lock_guard guard(Programs().lock);
    // Held: a process may end on another thread while the list is read.
    for (const ProcessReference& held : processes.RunningReferenced()) {
        PEPROCESS process = held.Get();
        if (process == processes.SystemProcess()) {
            continue;
        }
        RunningProcess entry;
        entry.id = processes.Id(process);
        auto parent = Programs().parents.find(entry.id);
        entry.parentId = parent != Programs().parents.end() ? parent->second : 0;
        for (char c : processes.Name(process)) {
            entry.imageName.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        }
        list.push_back(std::move(entry));
    }
    return list;
}

NTSTATUS CreateProcessSnapshot(HANDLE* snapshot, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::CreateProcessSnapshot(*link, snapshot);
    }
    EntryScope entry("CreateToolhelp32Snapshot", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    auto* taken = new Snapshot{ProcessList(), 0};
    Kernel::Current().Objects().Register(taken, &g_snapshotType,
                                         [](void* object) { delete static_cast<Snapshot*>(object); });
    *snapshot = Kernel::Current().Processes().Handles(entry.Process()).Insert(taken, &g_snapshotType,
                                                                              kProcessAllAccess, caller);
    ObDereferenceObject(taken, caller);
    return STATUS_SUCCESS;
}

NTSTATUS SnapshotProcess(HANDLE snapshot, bool first, RunningProcess* process, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::SnapshotProcess(*link, snapshot, first, process);
    }
    EntryScope entry("Process32Next", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID object;
    NTSTATUS status = ReferenceHandle(snapshot, 0, &g_snapshotType, &object, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* taken = static_cast<Snapshot*>(object);
    {
        std::lock_guard guard(Programs().lock);
        if (first) {
            taken->next = 0;
        }
        if (taken->next < taken->processes.size()) {
            *process = taken->processes[taken->next++];
        } else {
            status = STATUS_NO_MORE_ENTRIES;
        }
    }
    ObDereferenceObject(object, caller);
    return status;
}

void WaitForPrograms()
{
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(Programs().lock);
            threads.swap(Programs().running);
        }
        if (threads.empty()) {
            return;
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
}

}  // namespace platform::gateway
