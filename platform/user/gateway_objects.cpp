// The gateway's handles, events, waits and threads.
#include "gateway_internal.h"
#include "gateway_host.h"
#include "gateway_remote.h"
#include "object_type.h"

#include "dispatcher_core.h"
#include "io_manager.h"
#include "verifier.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>


namespace platform::gateway {

namespace {

_OBJECT_TYPE g_ioCompletionType{"IoCompletion"};
// Not PsThreadType: a driver that resolves a thread handle with that type
// expects a kernel thread, which a user thread handle here does not name.
_OBJECT_TYPE g_userThreadType{"UserThread"};

constexpr ACCESS_MASK kThreadAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

// A thread that CreateThread started: a host thread running in a simulated
// process. The handle and the running thread each hold a reference.
struct UserThread {
    KEVENT exited;  // first: the object's dispatcher header
    std::atomic<ULONG> exitCode{static_cast<ULONG>(STATUS_PENDING)};
};

// What the process's end needs to know of a host thread, kept apart from the
// thread object (which the thread's own last reference may destroy).
struct HostThread {
    std::string creator;  // who called CreateThread, for messages
    std::atomic<bool> inBody{true};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;  // the thread has made its last kernel call
};

// The host threads of each process that started one.
struct ThreadRegistry {
    std::mutex lock;
    std::unordered_map<PEPROCESS, std::vector<std::shared_ptr<HostThread>>> processes;
};

ThreadRegistry& Threads()
{
    static ThreadRegistry registry;
    return registry;
}

// Per process that is ending, an event that ends its threads' waits.
struct EndingProcesses {
    std::mutex lock;
    std::unordered_map<PEPROCESS, std::shared_ptr<KEVENT>> events;
};

EndingProcesses& Ending()
{
    static EndingProcesses ending;
    return ending;
}

// The event every wait of the process also waits for, signalled when the
// process ends (made at the process's first wait).
std::shared_ptr<KEVENT> EndingEvent(PEPROCESS process)
{
    std::lock_guard guard(Ending().lock);
    auto& event = Ending().events[process];
    if (!event) {
        event = std::make_shared<KEVENT>();
        KeInitializeEvent(event.get(), NotificationEvent, FALSE);
    }
    return event;
}

void MarkEnding(PEPROCESS process, bool ending)
{
    if (ending) {
        KeSetEvent(EndingEvent(process).get(), IO_NO_INCREMENT, FALSE);
        return;
    }
    std::lock_guard guard(Ending().lock);
    Ending().events.erase(process);
}

// Host threads cannot be terminated as Windows terminates a process's
// threads. One that has left its body is waited for, so that it is done with
// the kernel before the kernel can go; one still in its body is reported.
void ProcessThreadsEnding(PEPROCESS process)
{
    std::vector<std::shared_ptr<HostThread>> threads;
    {
        std::lock_guard guard(Threads().lock);
        auto it = Threads().processes.find(process);
        if (it == Threads().processes.end()) {
            return;
        }
        threads.swap(it->second);
        Threads().processes.erase(it);
    }
    // As Windows ends a process's threads wherever they are, the waits a
    // thread cannot leave on its own (a pipe's) are ended, and the thread
    // gets a moment to return from its body.
    MarkEnding(process, true);
    AbortPipeWaits(process, true);
    for (const auto& thread : threads) {
        if (thread->inBody.load()) {
            std::unique_lock guard(thread->lock);
            thread->finished.wait_for(guard, std::chrono::seconds(2), [&] { return thread->done; });
        }
        if (thread->inBody.load()) {
            ReportViolation("THREAD_OUTLIVES_PROCESS",
                            "a thread started here still runs while " +
                                Kernel::Current().Processes().Describe(process) +
                                " ends; the platform cannot terminate host threads, so let the thread return first",
                            thread->creator);
            continue;
        }
        std::unique_lock guard(thread->lock);
        thread->finished.wait(guard, [&] { return thread->done; });
    }
    AbortPipeWaits(process, false);
    MarkEnding(process, false);
}

constexpr NTSTATUS kThreadIsTerminating = static_cast<NTSTATUS>(0xC000004BL);

LARGE_INTEGER RelativeTimeout(ULONG milliseconds)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
    return timeout;
}

}  // namespace

std::shared_ptr<KEVENT> ProcessEndingEvent(PEPROCESS process)
{
    return EndingEvent(process);
}

void EndProcessWaits(PEPROCESS process, bool ending)
{
    MarkEnding(process, ending);
    AbortPipeWaits(process, ending);
}

POBJECT_TYPE IoCompletionObjectType()
{
    return &g_ioCompletionType;
}

POBJECT_TYPE UserThreadObjectType()
{
    return &g_userThreadType;
}

EntryScope::EntryScope(const char* entry, const std::source_location& caller) : m_process(CurrentThread().Process)
{
    Kernel& kernel = Kernel::Current();
    if (m_process == nullptr || m_process == kernel.Processes().SystemProcess()) {
        m_process = nullptr;
        ReportViolation("USER_CALL_OUTSIDE_PROCESS",
                        std::string(entry) +
                            " was called on a thread that runs in no user process; run user-mode code inside a "
                            "simulated process (platform::ProcessScope, or a thread from CreateThread)",
                        caller);
        return;
    }
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        RunDeferredWork();
    }
}

NTSTATUS ReferenceHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, PVOID* object,
                         const std::source_location& caller)
{
    return Kernel::Current().Processes().ReferenceObjectByHandle(handle, access, type, UserMode, object, nullptr,
                                                                 caller);
}

DISPATCHER_HEADER* WaitableHeader(PVOID object)
{
    POBJECT_TYPE type = Kernel::Current().Objects().TypeOf(object);
    if (type == *ExEventObjectType) {
        return &static_cast<PKEVENT>(object)->Header;
    }
    if (type == *IoFileObjectType) {
        // A file is signalled when a request on it that named no event ends.
        return &static_cast<PFILE_OBJECT>(object)->Event.Header;
    }
    if (type == UserThreadObjectType()) {
        return &static_cast<UserThread*>(object)->exited.Header;
    }
    if (type == *PsProcessType) {
        return &static_cast<PEPROCESS>(object)->Header;
    }
    return nullptr;
}

NTSTATUS Close(HANDLE handle, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::Close(*link, handle);
    }
    EntryScope entry("CloseHandle", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    HandleTable& table = Kernel::Current().Processes().Handles(entry.Process());
    std::optional<HandleTable::Entry> found = table.Lookup(handle);
    if (!found) {
        return STATUS_INVALID_HANDLE;
    }
    if (found->type == *IoFileObjectType) {
        return CloseFileHandle(entry.Process(), handle, found->object, caller);
    }
    if (found->type == IoCompletionObjectType()) {
        RundownPort(found->object);
    }
    return table.Close(handle, caller);
}

//
// Events and waits
//

NTSTATUS CreateEventObject(bool manualReset, bool initialState, HANDLE* event, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::CreateEventObject(*link, manualReset, initialState, event);
    }
    EntryScope entry("CreateEvent", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    if (UserAllocationFails(entry.Process())) {
        *event = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *event = Kernel::Current().Processes().CreateEventHandle(
        entry.Process(), manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE,
        EVENT_ALL_ACCESS);
    return STATUS_SUCCESS;
}

namespace {

template <typename Change>
NTSTATUS ChangeEvent(HANDLE handle, const char* name, const std::source_location& caller, Change&& change)
{
    EntryScope entry(name, caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID object;
    NTSTATUS status = ReferenceHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, &object, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    change(static_cast<PKEVENT>(object));
    ObDereferenceObject(object, caller);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SetEvent(HANDLE event, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::SetEvent(*link, event);
    }
    return ChangeEvent(event, "SetEvent", caller,
                       [&](PKEVENT object) { KeSetEvent(object, IO_NO_INCREMENT, FALSE, caller); });
}

NTSTATUS ResetEvent(HANDLE event, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::ResetEvent(*link, event);
    }
    return ChangeEvent(event, "ResetEvent", caller, [](PKEVENT object) { KeResetEvent(object); });
}

PVOID CreateLockEvent()
{
    if (CurrentLink() != nullptr) {
        return remote::CreateLockEvent();
    }
    auto* event = new (std::nothrow) KEVENT;
    if (event != nullptr) {
        KeInitializeEvent(event, SynchronizationEvent, FALSE);
    }
    return event;
}

void WaitLockEvent(PVOID event, const std::source_location& caller)
{
    if (CurrentLink() != nullptr) {
        remote::WaitLockEvent(event);
        return;
    }
    KeWaitForSingleObject(static_cast<PKEVENT>(event), UserRequest, UserMode, FALSE, nullptr, caller);
}

void SetLockEvent(PVOID event)
{
    if (CurrentLink() != nullptr) {
        remote::SetLockEvent(event);
        return;
    }
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
}

void DeleteLockEvent(PVOID event)
{
    if (CurrentLink() != nullptr) {
        remote::DeleteLockEvent(event);
        return;
    }
    delete static_cast<PKEVENT>(event);
}

NTSTATUS Wait(std::span<const HANDLE> handles, bool waitAll, const ULONG* timeoutMs,
              const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::Wait(*link, handles, waitAll, timeoutMs);
    }
    EntryScope entry("WaitForMultipleObjects", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) {
        return STATUS_INVALID_PARAMETER;
    }

    // Each object stays referenced while the wait runs, so that another thread
    // closing its handle does not pull it away.
    std::array<PVOID, MAXIMUM_WAIT_OBJECTS> objects{};
    std::array<PVOID, MAXIMUM_WAIT_OBJECTS> headers{};
    size_t referenced = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (; referenced < handles.size(); ++referenced) {
        status = ReferenceHandle(handles[referenced], SYNCHRONIZE, nullptr, &objects[referenced], caller);
        if (!NT_SUCCESS(status)) {
            break;
        }
        headers[referenced] = WaitableHeader(objects[referenced]);
        if (headers[referenced] == nullptr) {
            ObDereferenceObject(objects[referenced], caller);
            status = STATUS_OBJECT_TYPE_MISMATCH;
            break;
        }
    }
    // A poll (no time to wait) cannot hang; any other wait can.
    if (NT_SUCCESS(status) && HoldsLoaderLock() && (timeoutMs == nullptr || *timeoutMs != 0)) {
        for (size_t i = 0; i < referenced; ++i) {
            if (Kernel::Current().Objects().TypeOf(objects[i]) == UserThreadObjectType() &&
                KeReadStateEvent(&static_cast<UserThread*>(objects[i])->exited) == 0) {
                ReportViolation("WAIT_FOR_THREAD_UNDER_LOADER_LOCK",
                                "a wait for a running thread's exit under the loader lock (in DllMain): on "
                                "Windows that thread's exit needs the loader lock, so the wait never ends; end "
                                "and wait for the thread where waiting is allowed, outside DllMain",
                                caller);
                status = STATUS_POSSIBLE_DEADLOCK;
                break;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        // While its process ends, a thread's wait for any object ends at once,
        // as the thread would on Windows.
        ULONG count = static_cast<ULONG>(handles.size());
        std::shared_ptr<KEVENT> ending;
        if (!waitAll && count < MAXIMUM_WAIT_OBJECTS) {
            ending = EndingEvent(entry.Process());
            headers[count++] = ending.get();
        }
        LARGE_INTEGER timeout = RelativeTimeout(timeoutMs != nullptr ? *timeoutMs : 0);
        std::array<KWAIT_BLOCK, MAXIMUM_WAIT_OBJECTS> waitBlocks{};
        status = KeWaitForMultipleObjects(count, headers.data(), waitAll ? WaitAll : WaitAny, UserRequest, UserMode,
                                          FALSE, timeoutMs != nullptr ? &timeout : nullptr, waitBlocks.data(),
                                          caller);
        if (ending && status == static_cast<NTSTATUS>(STATUS_WAIT_0 + handles.size())) {
            status = kThreadIsTerminating;
        }
    }
    for (size_t i = 0; i < referenced; ++i) {
        ObDereferenceObject(objects[i], caller);
    }
    return status;
}

void Delay(const ULONG* milliseconds, const std::source_location& caller)
{
    if (CurrentLink() != nullptr) {
        // A client's clock is the host's wall clock: its own sleep serves.
        if (milliseconds == nullptr) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(*milliseconds));
        return;
    }
    EntryScope entry("Sleep", caller);
    if (milliseconds == nullptr) {
        // Nothing ends this wait: on the clock thread that is reported.
        CurrentDispatcher().Wait({}, WaitAny, WaitDeadline{}, caller);
        return;
    }
    LARGE_INTEGER interval = RelativeTimeout(*milliseconds);
    KeDelayExecutionThread(UserMode, FALSE, &interval, caller);
}

//
// Threads and ids
//

NTSTATUS CreateThread(std::function<ULONG()> body, HANDLE* handle, ULONG* threadId,
                      const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::CreateThread(*link, std::move(body), handle, threadId);
    }
    EntryScope entry("CreateThread", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    if (UserAllocationFails(entry.Process())) {
        *handle = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PEPROCESS process = entry.Process();
    ObjectManager& objects = Kernel::Current().Objects();

    auto* thread = new UserThread;
    KeInitializeEvent(&thread->exited, NotificationEvent, FALSE);
    // The registration's reference belongs to the running thread.
    objects.Register(thread, UserThreadObjectType(), [](void* object) { delete static_cast<UserThread*>(object); });
    *handle = Kernel::Current().Processes().Handles(process).Insert(thread, UserThreadObjectType(),
                                                                    kThreadAllAccess, caller);
    ObReferenceObject(process, caller);
    auto host = std::make_shared<HostThread>();
    host->creator = DescribeCaller(caller);
    {
        std::lock_guard guard(Threads().lock);
        auto [it, added] = Threads().processes.try_emplace(process);
        if (added) {
            Kernel::Current().Processes().AddExitCallback(process, ProcessThreadsEnding);
        }
        it->second.push_back(host);
    }

    std::promise<ULONG> started;
    std::future<ULONG> id = started.get_future();
    std::thread([thread, process, host, body = std::move(body), started = std::move(started)]() mutable {
        ULONG exitCode;
        {
            ProcessScope scope(process);
            started.set_value(CurrentThreadId());
            exitCode = body();
            // The way out passes the loader lock, as the modules' thread-detach
            // notifications do on Windows.
            LoaderLockScope exiting;
        }
        host->inBody.store(false);
        thread->exitCode.store(exitCode);
        KeSetEvent(&thread->exited, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(process);
        ObDereferenceObject(thread);
        // Nothing of the kernel after this.
        {
            std::lock_guard guard(host->lock);
            host->done = true;
        }
        host->finished.notify_all();
    }).detach();
    ULONG startedId = id.get();
    if (threadId != nullptr) {
        *threadId = startedId;
    }
    return STATUS_SUCCESS;
}

namespace {

thread_local ULONG t_loaderLockDepth = 0;

// One loader lock per process, there while a thread holds or waits for it.
struct LoaderLock {
    std::mutex mutex;
    ULONG users = 0;
};

struct LoaderLocks {
    std::mutex lock;
    std::map<PEPROCESS, LoaderLock> byProcess;
};

LoaderLocks& TheLoaderLocks()
{
    static LoaderLocks locks;
    return locks;
}

}  // namespace

LoaderLockScope::LoaderLockScope()
{
    if (t_loaderLockDepth++ != 0) {
        return;
    }
    m_process = CurrentThread().Process;
    LoaderLocks& locks = TheLoaderLocks();
    LoaderLock* loaderLock;
    {
        std::lock_guard guard(locks.lock);
        loaderLock = &locks.byProcess[m_process];
        ++loaderLock->users;
    }
    loaderLock->mutex.lock();
    m_taken = true;
}

LoaderLockScope::~LoaderLockScope()
{
    --t_loaderLockDepth;
    if (!m_taken) {
        return;
    }
    LoaderLocks& locks = TheLoaderLocks();
    std::lock_guard guard(locks.lock);
    auto it = locks.byProcess.find(m_process);
    it->second.mutex.unlock();
    if (--it->second.users == 0) {
        locks.byProcess.erase(it);
    }
}

bool HoldsLoaderLock()
{
    return t_loaderLockDepth != 0;
}

NTSTATUS ThreadExitCode(HANDLE handle, ULONG* exitCode, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::ThreadExitCode(*link, handle, exitCode);
    }
    EntryScope entry("GetExitCodeThread", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID object;
    NTSTATUS status = ReferenceHandle(handle, 0, UserThreadObjectType(), &object, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *exitCode = static_cast<UserThread*>(object)->exitCode.load();
    ObDereferenceObject(object, caller);
    return STATUS_SUCCESS;
}

ULONG CurrentProcessId(const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::CurrentProcessId(*link);
    }
    EntryScope entry("GetCurrentProcessId", caller);
    if (entry.Process() == nullptr) {
        return 0;
    }
    return Kernel::Current().Processes().Id(entry.Process());
}

ULONG CurrentThreadId()
{
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
}

}  // namespace platform::gateway
