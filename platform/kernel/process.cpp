/*
 * Keeps the processes that drivers see, with their ids, handles, user memory and views of locked
 * kernel pages, and implements the routines that attach a thread to one of them. A process's user
 * memory is a map of ranges, which IsUserMemory walks to answer probes; a mapped view is entered
 * both there and in a map of views, and the two entries come and go together. End takes a process
 * from Running through Exiting to Ended: callbacks and handles first, then the address space, then
 * the signal to waiters. The state lock guards the maps, phases and callbacks and is released
 * before drivers or callbacks are called. The current process is a field of the current thread,
 * where NULL stands for System.
 */
#include "process.h"

#include "dispatcher.h"
#include "io_manager.h"
#include "user_memory.h"
#include "verifier.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#ifndef MAP_32BIT
// Where the host lacks this flag, a request for memory below 4 GB becomes an ordinary mapping.
#define MAP_32BIT 0
#endif

namespace platform {

namespace {

// A user region sits between two inaccessible guard pages, so that two
// regions are never adjacent: a range that runs off one region never lands in
// the next, as it would not in separately reserved Windows allocations.
void* MapUserRegion(size_t bytes, bool below4GB)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (below4GB ? MAP_32BIT : 0);
    // Reserves everything as inaccessible and then opens only the middle. With 4096-byte pages, a
    // request for 0x2000 bytes reserves 0x4000, and the usable part runs from offset 0x1000 to
    // 0x3000. `bytes` must be a multiple of the page size.
    void* reserved = mmap(nullptr, bytes + 2 * PAGE_SIZE, PROT_NONE, flags, -1, 0);
    if (reserved == MAP_FAILED) {
        return nullptr;
    }
    void* memory = static_cast<PUCHAR>(reserved) + PAGE_SIZE;
    if (mprotect(memory, bytes, PROT_READ | PROT_WRITE) != 0) {
        munmap(reserved, bytes + 2 * PAGE_SIZE);
        return nullptr;
    }
    return memory;
}

// Takes the usable bounds, as stored in a range, and widens them by a page on both sides so that
// the guard pages go too.
void UnmapUserRegion(uintptr_t start, uintptr_t end)
{
    munmap(reinterpret_cast<void*>(start - PAGE_SIZE), end - start + 2 * PAGE_SIZE);
}

}  // namespace


namespace {

constexpr ULONG kSystemProcessId = 4;
// Views that went away with their process, remembered so that a driver's
// later MmUnmapLockedPages of one is reported as what it is.
constexpr size_t kDeadViewHistory = 256;

// An Exiting process takes no new exit callbacks or allocations, but its drivers can still map and
// unmap views while its handles close. Once it is Ended, mapping fails as well.
enum class Phase { Running, Exiting, Ended };

// Stops the program for errors in using the platform itself, while mistakes by drivers go to
// ReportViolation. It does not return, so it may be called with the lock held.
[[noreturn]] void Misuse(const std::string& message)
{
    std::fprintf(stderr, "platform: %s\n", message.c_str());
    std::abort();
}

std::string Hex(const volatile void* address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", const_cast<const void*>(address));
    return text;
}

// Names the limits passed to CheckIrqlAtMost, not arbitrary levels: anything above APC_LEVEL reads
// as DISPATCH_LEVEL.
const char* IrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    default: return "DISPATCH_LEVEL";
    }
}

// Only reports; there is no result to test, so a caller carries on if ReportViolation returns.
void CheckIrqlAtMost(KIRQL highest, const char* routine, const std::source_location& caller)
{
    KIRQL irql = CurrentThread().Irql;
    if (irql > highest) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        std::string(routine) + " at IRQL " + std::to_string(irql) + "; it runs at IRQL <= " +
                            IrqlName(highest),
                        caller);
    }
}

}  // namespace

struct ProcessData {
    enum class RangeKind { Allocated, View, Shared };

    // A stretch of the process's user memory: pages it allocated, or a view.
    struct Range {
        // Exclusive. The start is the key in the map of ranges.
        uintptr_t end;
        UserAccess access;
        RangeKind kind;
    };

    // A view of kernel memory, by the address MmMapLockedPagesSpecifyCache returned.
    struct View {
        // Compared by address only, to check that a view is unmapped with the MDL it was made
        // from.
        PMDL mdl;
        // The view's address can lie inside a page, as the MDL's memory may start at an offset.
        // This is the page-aligned start, and the key of the view's entry in `ranges`.
        uintptr_t firstPage;
        size_t bytes = 0;
    };

    ProcessData(ULONGLONG serial, std::string name, ULONG id, Bitness bitness, bool system)
        : serial(serial), name(std::move(name)), id(id), bitness(bitness), system(system), handles(system)
    {
    }

    ULONGLONG serial;  // unique per process, never reused
    std::string name;
    ULONG id;
    Bitness bitness;
    bool system;
    Phase phase = Phase::Running;
    // Stays STATUS_PENDING until End stores the real status.
    NTSTATUS exitStatus = STATUS_PENDING;
    HandleTable handles;
    std::map<uintptr_t, Range> ranges;  // by start address
    std::map<uintptr_t, View> views;
    // NULL for a process with memory of its own. When set, views are placed in room reserved from
    // this space and have to be given back to it.
    std::shared_ptr<SharedAddressSpace> shared;
    // End swaps this list out as it marks the process Exiting, so each callback runs at most once.
    std::vector<std::pair<ProcessManager::ExitCallbackId, ProcessManager::ExitCallback>> exitCallbacks;

    std::string Describe() const { return name + " (id " + std::to_string(id) + ")"; }
};

struct ProcessManager::State {
    struct DeadView {
        uintptr_t address;
        PMDL mdl;
        ULONGLONG serial;
        // Kept as text because the process object may be gone by the time a driver unmaps the
        // view.
        std::string owner;
    };

    mutable std::mutex lock;
    _KPROCESS* system = nullptr;
    std::vector<_KPROCESS*> running;  // without the System process
    // Automatic ids start at 8, just after System's, and go up in steps of 4 as Windows ids do.
    ULONG nextId = kSystemProcessId + 4;
    ULONGLONG nextSerial = 1;
    // Starts at 1 because AddExitCallback returns 0 for a callback it did not add.
    ExitCallbackId nextCallbackId = 1;
    size_t failMappings = 0;
    std::deque<DeadView> deadViews;

    // The caller holds the lock. System is tested apart since it is not in `running`.
    bool IdInUse(ULONG id) const
    {
        if (id == kSystemProcessId) {
            return true;
        }
        for (const _KPROCESS* process : running) {
            if (process->Data->id == id) {
                return true;
            }
        }
        return false;
    }

    // Makes the object with one reference, from its registration, but does not add it to
    // `running`. Create calls it under the lock, which also protects nextSerial.
    _KPROCESS* NewProcess(std::string_view name, Bitness bitness, ULONG id, bool isSystem)
    {
        auto* process = new _KPROCESS{};
        process->Header.Type = ProcessObject;
        // A dispatcher header gives its size in 32-bit units, not bytes.
        process->Header.Size = static_cast<UCHAR>(sizeof(DISPATCHER_HEADER) / sizeof(LONG));
        // Not signalled, so waits on the process block until End signals it.
        process->Header.SignalState = 0;
        // An empty list head points to itself in both directions.
        process->Header.WaitListHead.Flink = &process->Header.WaitListHead;
        process->Header.WaitListHead.Blink = &process->Header.WaitListHead;
        process->Data = new ProcessData(nextSerial++, std::string(name), id, bitness, isSystem);
        // The object goes when its last reference does, which may be after the
        // process manager (a driver unloading late); it needs nothing of it.
        Kernel::Current().Objects().Register(process, *PsProcessType, [](void* object) {
            auto* dying = static_cast<_KPROCESS*>(object);
            // Data is a raw pointer owned by the process object, so it has to be deleted along
            // with it.
            delete dying->Data;
            delete dying;
        });
        return process;
    }
};

//
// ProcessManager
//

ProcessManager::ProcessManager() : m_state(std::make_unique<State>())
{
    // The registration's reference is the manager's; the System process never ends.
    m_state->system = m_state->NewProcess("System", Bitness::Bits64, kSystemProcessId, true);
}

ProcessManager::~ProcessManager()
{
    // Ends the ordinary processes first. System is then taken apart by hand below, because End
    // refuses it.
    Shutdown();
    _KPROCESS* system = m_state->system;
    system->Data->handles.CloseAll();
    for (const auto& [address, view] : system->Data->views) {
        UnmapView(reinterpret_cast<void*>(address));
    }
    system->Data->views.clear();
    system->Data->ranges.clear();
    system->Data->phase = Phase::Ended;
    // Drops the registration's reference. The object outlives the manager if someone else still
    // holds one.
    Kernel::Current().Objects().Dereference(system, std::source_location::current());
}

// An id of 0 asks for the next free one; any other id must not belong to a running process. The
// caller owns a reference and has to release it.
PEPROCESS ProcessManager::Create(std::string_view name, Bitness bitness, ULONG id)
{
    _KPROCESS* process;
    {
        std::lock_guard guard(m_state->lock);
        if (id == 0) {
            // Explicit ids can be ahead of the counter. If a running process was created with id
            // 8, the first automatic id is 12.
            while (m_state->IdInUse(m_state->nextId)) {
                m_state->nextId += 4;
            }
            id = m_state->nextId;
            m_state->nextId += 4;
        } else if (m_state->IdInUse(id)) {
            Misuse("ProcessManager::Create: process id " + std::to_string(id) + " belongs to a running process");
        }
        process = m_state->NewProcess(name, bitness, id, false);
        // Choosing the id and listing the process happen under one lock, so two threads cannot be
        // given the same id.
        m_state->running.push_back(process);
    }
    // One reference is the caller's, this one the manager's until the process ends.
    Kernel::Current().Objects().Reference(process, std::source_location::current());
    return process;
}

PEPROCESS ProcessManager::SystemProcess() const noexcept
{
    return m_state->system;
}

void ProcessManager::End(PEPROCESS process, NTSTATUS exitStatus)
{
    ProcessData& data = *process->Data;
    std::vector<std::pair<ExitCallbackId, ExitCallback>> callbacks;
    {
        std::lock_guard guard(m_state->lock);
        if (data.system) {
            Misuse("ProcessManager::End: the System process does not end");
        }
        // A second call does nothing, including one made from an exit callback or from another
        // thread while the first is still at work. Returning therefore does not prove that the
        // process has ended.
        if (data.phase != Phase::Running) {
            return;
        }
        data.phase = Phase::Exiting;
        // Taken out so that the callbacks run with the lock free; they may call back into the
        // manager.
        callbacks.swap(data.exitCallbacks);
    }

    // Pending I/O first, then the handles (CLEANUP and CLOSE reach the drivers
    // in the context of the ending process, so they can still unmap its views).
    {
        ProcessScope scope(process);
        for (auto& [id, callback] : callbacks) {
            callback(process);
        }
        data.handles.CloseAll();
    }

    // Then the address space.
    std::map<uintptr_t, ProcessData::Range> ranges;
    std::map<uintptr_t, ProcessData::View> views;
    {
        std::lock_guard guard(m_state->lock);
        // From here IsUserMemory finds nothing in this process, although the pages are unmapped
        // only after the lock is released. The phase changes under the same lock, so a mapping in
        // progress is either in these maps or sees Ended and undoes itself.
        ranges.swap(data.ranges);
        views.swap(data.views);
        for (const auto& [address, view] : views) {
            m_state->deadViews.push_back(State::DeadView{address, view.mdl, data.serial, data.Describe()});
        }
        while (m_state->deadViews.size() > kDeadViewHistory) {
            // The oldest go first: if 300 views die with no others recorded, the first 44 are
            // forgotten.
            m_state->deadViews.pop_front();
        }
        data.exitStatus = exitStatus;
        data.phase = Phase::Ended;
        std::erase(m_state->running, process);
    }
    for (const auto& [address, view] : views) {
        // UnmapView comes before ViewUnmapped, so the space gets its room back only when nothing
        // of the view is left in it.
        UnmapView(reinterpret_cast<void*>(address));
        if (data.shared) {
            data.shared->ViewUnmapped(reinterpret_cast<void*>(view.firstPage), view.bytes);
        }
    }
    for (const auto& [start, range] : ranges) {
        // View ranges went with their views above, and a shared range was not mapped by this
        // class, so neither is unmapped here.
        if (range.kind == ProcessData::RangeKind::Allocated) {
            UnmapUserRegion(start, range.end);
        }
    }

    // Signalled last, so that a thread released by the wait finds the process Ended and its memory
    // gone.
    Kernel::Current().GetDispatcher().SignalObject(&process->Header);
    // Drops the manager's reference. This may delete the process, so nothing may use `process` or
    // `data` afterwards.
    Kernel::Current().Objects().Dereference(process, std::source_location::current());
}

void ProcessManager::Shutdown()
{
    std::vector<_KPROCESS*> running;
    {
        std::lock_guard guard(m_state->lock);
        // A copy, because End takes the lock and removes entries from the list being walked.
        running = m_state->running;
    }
    for (_KPROCESS* process : running) {
        End(process, STATUS_PROCESS_IS_TERMINATING);
    }
}

std::vector<PEPROCESS> ProcessManager::Running() const
{
    std::lock_guard guard(m_state->lock);
    // These pointers carry no reference; use RunningReferenced when a process might end while the
    // result is in use.
    return Running_Unlocked();
}

// The caller holds the lock. The System process comes first in the result.
std::vector<PEPROCESS> ProcessManager::Running_Unlocked() const
{
    std::vector<PEPROCESS> processes{m_state->system};
    processes.insert(processes.end(), m_state->running.begin(), m_state->running.end());
    return processes;
}

std::vector<ProcessReference> ProcessManager::RunningReferenced() const
{
    std::lock_guard guard(m_state->lock);
    std::vector<ProcessReference> processes;
    for (PEPROCESS process : Running_Unlocked()) {
        // Referenced under the lock, while the manager's own reference still keeps a listed
        // process alive.
        ObReferenceObject(process);
        processes.emplace_back(process);
    }
    return processes;
}

std::string ProcessManager::Name(PEPROCESS process) const
{
    // Read without the lock, like the id and bitness, because these are set at creation and not
    // changed here.
    return process->Data->name;
}

ULONG ProcessManager::Id(PEPROCESS process) const
{
    return process->Data->id;
}

Bitness ProcessManager::BitnessOf(PEPROCESS process) const
{
    return process->Data->bitness;
}

bool ProcessManager::HasEnded(PEPROCESS process) const
{
    std::lock_guard guard(m_state->lock);
    // Still false while the process is Exiting, that is, during its exit callbacks and the closing
    // of its handles.
    return process->Data->phase == Phase::Ended;
}

NTSTATUS ProcessManager::ExitStatus(PEPROCESS process) const
{
    std::lock_guard guard(m_state->lock);
    return process->Data->exitStatus;
}

std::string ProcessManager::Describe(PEPROCESS process) const
{
    return process->Data->Describe();
}

HandleTable& ProcessManager::Handles(PEPROCESS process)
{
    return process->Data->handles;
}

NTSTATUS ProcessManager::ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                                 KPROCESSOR_MODE accessMode, PVOID* object,
                                                 POBJECT_HANDLE_INFORMATION handleInformation,
                                                 const std::source_location& caller)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle", caller);
    *object = nullptr;

    // Kernel handles carry the high bit; user mode cannot name them.
    bool kernelHandle = (reinterpret_cast<ULONG_PTR>(handle) >> 63) != 0;
    if (kernelHandle && accessMode != KernelMode) {
        return STATUS_INVALID_HANDLE;
    }
    // A process handle is looked up in whatever process the thread is attached to, so the same
    // value can name another object, or nothing, after an attach.
    HandleTable& table = kernelHandle ? KernelHandles() : Handles(PsGetCurrentProcess());
    std::optional<HandleTable::Entry> entry = table.Lookup(handle);
    if (!entry) {
        return STATUS_INVALID_HANDLE;
    }
    // A NULL type accepts an object of any type.
    if (objectType != nullptr && entry->type != objectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Kernel mode skips this check. For user mode, wanting 0x3 from a handle granted 0x1 leaves
    // bit 0x2 over, so it is denied.
    if (accessMode != KernelMode && (desiredAccess & ~entry->access) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    // This reference is the caller's, who must dereference the object when done.
    Kernel::Current().Objects().Reference(entry->object, caller);
    *object = entry->object;
    if (handleInformation != nullptr) {
        handleInformation->HandleAttributes = 0;
        handleInformation->GrantedAccess = entry->access;
    }
    return STATUS_SUCCESS;
}

// Creates an event that lives as long as its handle. The pointer stored in `event` carries no
// reference of its own, so it is good only until the handle closes, unless the caller takes one.
HANDLE ProcessManager::CreateEventHandle(PEPROCESS process, EVENT_TYPE type, BOOLEAN initialState,
                                         ACCESS_MASK access, PKEVENT* event)
{
    auto* created = new KEVENT{};
    KeInitializeEvent(created, type, initialState);
    ObjectManager& objects = Kernel::Current().Objects();
    objects.Register(created, *ExEventObjectType, [](void* object) { delete static_cast<KEVENT*>(object); });
    HANDLE handle = Handles(process).Insert(created, *ExEventObjectType, access, std::source_location::current());
    // From here the handle holds the event.
    objects.Dereference(created, std::source_location::current());
    if (event != nullptr) {
        *event = created;
    }
    return handle;
}

void* ProcessManager::AllocateUserMemory(PEPROCESS process, size_t size, UserAccess access)
{
    ProcessData& data = *process->Data;
    if (data.system || size == 0) {
        Misuse("AllocateUserMemory: the System process owns no user memory, and a size of 0 allocates nothing");
    }
    // The whole of the last page becomes user memory: with 4096-byte pages, 5000 bytes give 8192,
    // and a probe of the bytes past 5000 succeeds.
    size_t bytes = ROUND_TO_PAGES(size);
    void* memory = MapUserRegion(bytes, data.bitness == Bitness::Bits32);
    if (memory == nullptr) {
        Misuse("AllocateUserMemory: the host has no memory for " + std::to_string(bytes) + " bytes");
    }
    auto start = reinterpret_cast<uintptr_t>(memory);
    std::lock_guard guard(m_state->lock);
    if (data.phase != Phase::Running) {
        Misuse("AllocateUserMemory: " + data.Describe() + " has ended");
    }
    // `access` is only recorded here for IsUserMemory; the host pages are mapped readable and
    // writable in either case.
    data.ranges.emplace(start, ProcessData::Range{start + bytes, access, ProcessData::RangeKind::Allocated});
    return memory;
}

// Takes the exact address AllocateUserMemory returned. An address inside the region, a view or a
// second free aborts.
void ProcessManager::FreeUserMemory(PEPROCESS process, void* address)
{
    ProcessData& data = *process->Data;
    uintptr_t end;
    {
        std::lock_guard guard(m_state->lock);
        auto it = data.ranges.find(reinterpret_cast<uintptr_t>(address));
        if (it == data.ranges.end() || it->second.kind != ProcessData::RangeKind::Allocated) {
            Misuse("FreeUserMemory: " + Hex(address) + " is not user memory allocated for " + data.Describe());
        }
        end = it->second.end;
        // Removed before the pages are unmapped, so a probe on another thread does not approve
        // memory that is about to vanish.
        data.ranges.erase(it);
    }
    UnmapUserRegion(reinterpret_cast<uintptr_t>(address), end);
}

bool ProcessManager::IsUserMemory(PEPROCESS process, const volatile void* address, size_t length,
                                  UserAccess access) const
{
    auto begin = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = begin + length;
    // The range wraps past the top of the address space. A length of 0 passes this test and
    // returns true, as there is nothing to cover.
    if (end < begin) {
        return false;
    }
    std::lock_guard guard(m_state->lock);
    const auto& ranges = process->Data->ranges;
    // Walk the ranges that cover [begin, end); adjacent ranges may share the load.
    uintptr_t position = begin;
    while (position < end) {
        // upper_bound finds the first range starting beyond the position, so the one before it is
        // the only candidate to contain it. With ranges 0x1000-0x3000 and 0x3000-0x4000, a check
        // of 0x2800-0x3800 moves the position to 0x3000 and then 0x4000, and succeeds.
        auto it = ranges.upper_bound(position);
        if (it == ranges.begin()) {
            return false;
        }
        --it;
        const ProcessData::Range& range = it->second;
        // The nearest range ends at or before the position, so there is a gap.
        if (range.end <= position) {
            return false;
        }
        if (access == UserAccess::ReadWrite && range.access != UserAccess::ReadWrite) {
            return false;
        }
        position = range.end;
    }
    return true;
}

// Records memory that is managed elsewhere as writable user memory of the process, and from then
// on directs its new views into `space`, which the process keeps alive.
void ProcessManager::ShareAddressSpace(PEPROCESS process, void* start, size_t bytes,
                                       std::shared_ptr<SharedAddressSpace> space)
{
    auto begin = reinterpret_cast<uintptr_t>(start);
    std::lock_guard guard(m_state->lock);
    ProcessData& data = *process->Data;
    data.shared = std::move(space);
    data.ranges.emplace(begin, ProcessData::Range{begin + bytes, UserAccess::ReadWrite, ProcessData::RangeKind::Shared});
}

size_t ProcessManager::ViewCount(PEPROCESS process) const
{
    std::lock_guard guard(m_state->lock);
    return process->Data->views.size();
}

ProcessManager::ExitCallbackId ProcessManager::AddExitCallback(PEPROCESS process, ExitCallback callback)
{
    std::lock_guard guard(m_state->lock);
    ProcessData& data = *process->Data;
    if (data.system) {
        Misuse("AddExitCallback: the System process does not end");
    }
    if (data.phase != Phase::Running) {
        // The process is already ending and the callback will not run, so the caller must do that
        // work itself.
        return 0;
    }
    ExitCallbackId id = m_state->nextCallbackId++;
    data.exitCallbacks.emplace_back(id, std::move(callback));
    return id;
}

void ProcessManager::RemoveExitCallback(PEPROCESS process, ExitCallbackId id)
{
    std::lock_guard guard(m_state->lock);
    // An unknown id is ignored. Once End has taken the list, this no longer stops a callback.
    std::erase_if(process->Data->exitCallbacks, [id](const auto& entry) { return entry.first == id; });
}

void ProcessManager::FailUserMappings(size_t count)
{
    std::lock_guard guard(m_state->lock);
    // Replaces any count left from an earlier call; 0 cancels the planned failures.
    m_state->failMappings = count;
}

// Maps the MDL's memory into the current process and returns the address matching its first byte.
// Failures are raised as exceptions and never returned as NULL. The mapping is made with the lock
// released, so the phase is checked before and again after.
PVOID ProcessManager::MapIntoCurrentProcess(PMDL mdl, bool readOnly, const std::source_location& caller)
{
    PEPROCESS process = PsGetCurrentProcess();
    ProcessData& data = *process->Data;
    {
        std::lock_guard guard(m_state->lock);
        if (data.phase == Phase::Ended) {
            // ExRaiseStatus throws, and unwinding releases the lock.
            ExRaiseStatus(STATUS_PROCESS_IS_TERMINATING);
        }
        if (m_state->failMappings > 0) {
            --m_state->failMappings;
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        }
    }

    PVOID source = mdl->MappedSystemVa;
    if (!IsMappable(source, mdl->ByteCount)) {
        Misuse("MmMapLockedPagesSpecifyCache (" + DescribeCaller(caller) + "): the MDL's memory at " + Hex(source) +
               " (" + std::to_string(mdl->ByteCount) +
               " bytes) cannot be mapped into a process; the platform maps only mappable pages "
               "(non-paged pool of PAGE_SIZE or more, AllocateMappablePages)");
    }
    std::shared_ptr<SharedAddressSpace> shared;
    {
        std::lock_guard guard(m_state->lock);
        // This copy keeps the shared space alive while the lock is not held.
        shared = data.shared;
    }
    void* view = nullptr;
    // The offset in the first page counts as well: 0x1000 bytes starting at offset 0x200 touch
    // 0x1200 bytes, which takes two 4096-byte pages.
    const size_t pages = ROUND_TO_PAGES((reinterpret_cast<uintptr_t>(source) & (PAGE_SIZE - 1)) + mdl->ByteCount);
    void* room = nullptr;
    if (shared) {
        room = shared->ReserveView(pages);
        view = room != nullptr ? MapViewAt(room, source, mdl->ByteCount, readOnly, data.Describe()) : nullptr;
        if (view == nullptr && room != nullptr) {
            // The room was reserved but nothing was mapped in it, so it is returned before the
            // failure is raised.
            shared->ViewUnmapped(room, pages);
        }
    } else {
        view = MapView(source, mdl->ByteCount, data.bitness == Bitness::Bits32, readOnly, data.Describe());
    }
    if (view == nullptr) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }

    auto address = reinterpret_cast<uintptr_t>(view);
    // For a view at 0x50200 of 0x1000 bytes, the first page is 0x50000 and the end is 0x52000.
    // Probes therefore accept the whole pages, not just the MDL's bytes.
    uintptr_t firstPage = address & ~static_cast<uintptr_t>(PAGE_SIZE - 1);
    uintptr_t end = firstPage + ROUND_TO_PAGES(address - firstPage + mdl->ByteCount);
    {
        std::lock_guard guard(m_state->lock);
        if (data.phase != Phase::Ended) {
            // Entered under the full address here, which is what the driver passes to unmap, and
            // under the page address in `ranges`.
            data.views.emplace(address, ProcessData::View{mdl, firstPage, end - firstPage});
            data.ranges.emplace(firstPage, ProcessData::Range{end, readOnly ? UserAccess::ReadOnly : UserAccess::ReadWrite,
                                                              ProcessData::RangeKind::View});
            if (shared) {
                shared->ViewMapped(view);
            }
            return view;
        }
    }
    // The process ended while the view was being made.
    UnmapView(view);
    if (shared) {
        shared->ViewUnmapped(reinterpret_cast<void*>(firstPage), end - firstPage);
    }
    ExRaiseStatus(STATUS_PROCESS_IS_TERMINATING);
}

// Removes the view if the current process has it with this MDL. Otherwise it works out why not and
// reports that, unless the view already went away with this same process.
void ProcessManager::UnmapFromCurrentProcess(PVOID address, PMDL mdl, const std::source_location& caller)
{
    PEPROCESS current = PsGetCurrentProcess();
    ProcessData& data = *current->Data;
    auto key = reinterpret_cast<uintptr_t>(address);
    // Built under the lock but reported after it is released.
    std::string problem;
    bool unmap = false;
    std::shared_ptr<SharedAddressSpace> shared;
    ProcessData::View gone{};
    {
        std::lock_guard guard(m_state->lock);
        if (auto it = data.views.find(key); it != data.views.end()) {
            shared = data.shared;
            // Copied because the entry is erased below, while the page address and size are needed
            // once the lock is free.
            gone = it->second;
            // With the wrong MDL the view stays mapped, so the driver can still unmap it properly.
            if (it->second.mdl != mdl) {
                problem = "MmUnmapLockedPages(" + Hex(address) + ", MDL " + Hex(mdl) + ") in " + data.Describe() +
                          ": that view was mapped from MDL " + Hex(it->second.mdl);
            } else {
                data.ranges.erase(it->second.firstPage);
                data.views.erase(it);
                unmap = true;
            }
        } else {
            problem = "MmUnmapLockedPages(" + Hex(address) + ", MDL " + Hex(mdl) + ") in " + data.Describe() +
                      ": no such view in this process";
            // Looks for the same address and MDL in the other running processes, to tell a driver
            // that it is merely in the wrong context.
            for (const _KPROCESS* other : m_state->running) {
                auto found = other->Data->views.find(key);
                if (found != other->Data->views.end() && found->second.mdl == mdl) {
                    problem += "; it belongs to " + other->Data->Describe() +
                               ", so unmap it in that process (KeStackAttachProcess to it first)";
                    break;
                }
            }
            auto& dead = m_state->deadViews;
            for (auto it = dead.begin(); it != dead.end(); ++it) {
                if (it->address != key || it->mdl != mdl) {
                    continue;
                }
                // Compares serials and not ids or pointers, since both of those can be used again
                // by a later process.
                if (it->serial == data.serial) {
                    // In the context of the ended owner (attached to it): its
                    // address space is gone, and so is the view. Nothing to do.
                    dead.erase(it);
                    problem.clear();
                } else {
                    problem += "; the view went away when " + it->owner +
                               " ended, and must not be unmapped again (Windows would unmap whatever this "
                               "process has at that address)";
                }
                break;
            }
        }
    }
    if (!problem.empty()) {
        ReportViolation("DRIVER_UNMAPPING_INVALID_VIEW", problem, caller);
        return;
    }
    if (unmap && !UnmapView(address)) {
        // A view recorded in the process is one the page file made.
        Misuse("MmUnmapLockedPages: the view at " + Hex(address) + " was not mapped");
    }
    // Only after UnmapView has succeeded may the shared space hand this room out again.
    if (unmap && shared) {
        shared->ViewUnmapped(reinterpret_cast<void*>(gone.firstPage), gone.bytes);
    }
}

// Called with an MDL that is being freed. It reports the first view found, then forgets ended
// views of the MDL so that they are not blamed on a new one at the same address.
void ProcessManager::CheckMdlUnmapped(PMDL mdl, const std::source_location& caller)
{
    std::string problem;
    {
        std::lock_guard guard(m_state->lock);
        auto checkProcess = [&](const _KPROCESS* process) {
            for (const auto& [address, view] : process->Data->views) {
                if (view.mdl == mdl && problem.empty()) {
                    problem = "MDL " + Hex(mdl) + " is freed while still mapped at " +
                              Hex(reinterpret_cast<void*>(address)) + " in " + process->Data->Describe() +
                              "; call MmUnmapLockedPages first";
                }
            }
        };
        // Checked by itself because the System process is not in `running`.
        checkProcess(m_state->system);
        for (const _KPROCESS* process : m_state->running) {
            checkProcess(process);
        }
        // The MDL's address may be reused by a new MDL.
        std::erase_if(m_state->deadViews, [mdl](const State::DeadView& view) { return view.mdl == mdl; });
    }
    if (!problem.empty()) {
        ReportViolation("MDL_FREED_WHILE_MAPPED", problem, caller);
    }
}

//
// ProcessScope and ProcessReference
//

ProcessScope::ProcessScope(PEPROCESS process) noexcept : m_saved(CurrentThread().Process)
{
    // Takes no reference: the process must outlive the scope.
    CurrentThread().Process = process;
}

ProcessScope::~ProcessScope()
{
    // Restores what was current before, including NULL, so nested scopes unwind correctly only in
    // reverse order.
    CurrentThread().Process = m_saved;
}

ProcessReference& ProcessReference::operator=(ProcessReference&& other) noexcept
{
    // Without this test, assigning an object to itself would release the reference and then lose
    // the pointer.
    if (this != &other) {
        Reset();
        m_process = other.m_process;
        other.m_process = nullptr;
    }
    return *this;
}

void ProcessReference::Reset()
{
    if (m_process != nullptr) {
        Kernel::Current().Objects().Dereference(m_process, std::source_location::current());
        // Cleared so that a second Reset does not dereference twice.
        m_process = nullptr;
    }
}

}  // namespace platform

//
// The Windows routines
//

namespace {

// KeStackAttachProcess nests; KeAttachProcess does not. Both are per thread.
struct AttachRecord {
    // Its address identifies the attachment: KeUnstackDetachProcess must be given the same one.
    PRKAPC_STATE apcState;  // NULL for KeAttachProcess
    _KPROCESS* previous;
};

// A stack with the latest attachment at the back, so detaching restores the processes in reverse
// order.
thread_local std::vector<AttachRecord> t_attachments;

std::string AttachDescription(PRKPROCESS process)
{
    return platform::Kernel::Current().Processes().Describe(process);
}

}  // namespace

PEPROCESS PsGetCurrentProcess()
{
    _KPROCESS* process = platform::CurrentThread().Process;
    // A thread that belongs to no process runs in the System process.
    return process != nullptr ? process : platform::Kernel::Current().Processes().SystemProcess();
}

PEPROCESS IoGetCurrentProcess()
{
    return PsGetCurrentProcess();
}

HANDLE PsGetProcessId(PEPROCESS Process)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Process->Data->id));
}

HANDLE PsGetCurrentProcessId()
{
    return PsGetProcessId(PsGetCurrentProcess());
}

BOOLEAN IoIs32bitProcess(PIRP Irp)
{
    // IRPs that drivers build are taken to come from 64-bit code.
    if (Irp != nullptr && Irp->RequestorMode == KernelMode) {
        return FALSE;
    }
    return PsGetCurrentProcess()->Data->bitness == platform::Bitness::Bits32 ? TRUE : FALSE;
}

VOID KeStackAttachProcess(PRKPROCESS PROCESS, PRKAPC_STATE ApcState, const std::source_location& Caller)
{
    platform::CheckIrqlAtMost(DISPATCH_LEVEL, "KeStackAttachProcess", Caller);
    _KTHREAD& thread = platform::CurrentThread();
    std::memset(ApcState, 0, sizeof(*ApcState));
    // Filled in for the driver to see; detaching restores from the record pushed below, not from
    // this field.
    ApcState->Process = thread.Process;
    t_attachments.push_back(AttachRecord{ApcState, thread.Process});
    thread.Process = PROCESS;
}

VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState, const std::source_location& Caller)
{
    platform::CheckIrqlAtMost(DISPATCH_LEVEL, "KeUnstackDetachProcess", Caller);
    // If A and then B were attached, only B's state is accepted first. A mismatch leaves the
    // thread attached as it was.
    if (t_attachments.empty() || t_attachments.back().apcState != ApcState) {
        platform::ReportViolation("INVALID_PROCESS_DETACH_ATTEMPT",
                                  t_attachments.empty()
                                      ? "KeUnstackDetachProcess with no attachment to undo"
                                      : "KeUnstackDetachProcess with an APC state that is not the latest "
                                        "attachment's; detach in the reverse order of attaching",
                                  Caller);
        return;
    }
    platform::CurrentThread().Process = t_attachments.back().previous;
    t_attachments.pop_back();
}

VOID KeAttachProcess(PRKPROCESS Process, const std::source_location& Caller)
{
    platform::CheckIrqlAtMost(DISPATCH_LEVEL, "KeAttachProcess", Caller);
    _KTHREAD& thread = platform::CurrentThread();
    // Any outstanding attachment counts, including one made by KeStackAttachProcess. The thread
    // then stays where it is, so a KeDetachProcess meant for this call would act on the earlier
    // one.
    if (!t_attachments.empty()) {
        platform::ReportViolation("INVALID_PROCESS_ATTACH_ATTEMPT",
                                  "KeAttachProcess to " + AttachDescription(Process) +
                                      " while the thread is already attached to " +
                                      AttachDescription(PsGetCurrentProcess()) +
                                      "; only KeStackAttachProcess nests",
                                  Caller);
        return;
    }
    t_attachments.push_back(AttachRecord{nullptr, thread.Process});
    thread.Process = Process;
}

VOID KeDetachProcess(const std::source_location& Caller)
{
    platform::CheckIrqlAtMost(DISPATCH_LEVEL, "KeDetachProcess", Caller);
    // With nothing attached this has no effect and is not reported, unlike KeUnstackDetachProcess.
    if (t_attachments.empty()) {
        return;
    }
    // The latest attachment has to be undone by its own kind of routine, which knows its APC
    // state.
    if (t_attachments.back().apcState != nullptr) {
        platform::ReportViolation("INVALID_PROCESS_DETACH_ATTEMPT",
                                  "KeDetachProcess while a KeStackAttachProcess attachment is outstanding; "
                                  "use KeUnstackDetachProcess for it",
                                  Caller);
        return;
    }
    platform::CurrentThread().Process = t_attachments.back().previous;
    t_attachments.pop_back();
}
