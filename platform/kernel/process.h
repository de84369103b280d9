// Simulated user processes: ids, bitness, handle tables, the user memory each
// owns and the views of kernel memory mapped into it, and the calling
// thread's current process.
//
// Kernel code uses the Windows routines (PsGetCurrentProcess,
// KeStackAttachProcess, ProbeForRead, MmMapLockedPagesSpecifyCache, ...); this
// interface is for the platform (the user-mode gateway, the machine) and for
// tests.
//
// A process object is an object-manager object. The process manager holds a
// reference while the process runs; whoever wants the object after the
// process ends (the creator, a driver keeping it) holds a reference of its own.
#pragma once

#include "handle_table.h"
#include "kernel.h"

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessData;

}  // namespace platform

// What drivers know as PEPROCESS. The dispatcher header comes first, so that
// KeWaitForSingleObject waits for the process to end (the object is signalled
// then); the rest is the process manager's.
struct _KPROCESS {
    DISPATCHER_HEADER Header;
    platform::ProcessData* Data;
};

namespace platform {

enum class Bitness { Bits32, Bits64 };

enum class UserAccess { ReadOnly, ReadWrite };

// The address space of a process whose user mode runs in another Linux
// process (a machine host's client): its memory is pages both processes map
// at the same addresses, so the pointers the kernel and the process exchange
// mean the same bytes on both sides. Views of kernel memory mapped into such
// a process go where the space says, and it hears of each so that the other
// side can map the same pages.
class SharedAddressSpace {
public:
    virtual ~SharedAddressSpace() = default;
    // Room for a view of `bytes` (whole pages), page aligned; NULL when full.
    virtual void* ReserveView(size_t bytes) = 0;
    // A view now starts at `view` (what MapViewAt answered) / has gone from
    // the range ReserveView gave, which is free again.
    virtual void ViewMapped(void* view) = 0;
    virtual void ViewUnmapped(void* start, size_t bytes) = 0;
};

class ProcessManager {
public:
    using ExitCallback = std::function<void(PEPROCESS)>;
    using ExitCallbackId = ULONGLONG;

    ProcessManager();
    // Ends the processes still running (Shutdown), then releases the System process.
    ~ProcessManager();

    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    // Creates a running process. `id` 0 picks the next free id (a multiple of
    // 4, as on Windows); a given id must not belong to a running process. The
    // returned reference is the caller's (as the handle CreateProcess returns):
    // drop it with ObDereferenceObject, or hold it in a ProcessReference.
    PEPROCESS Create(std::string_view name, Bitness bitness = Bitness::Bits64, ULONG id = 0);

    // The System process (id 4): the current process of threads that run as no
    // other. It owns the kernel handle table and no user memory.
    PEPROCESS SystemProcess() const noexcept;

    // Ends a process as Windows does: the exit callbacks run (pending I/O is
    // cancelled there), then its handles are closed, then its address space
    // goes (views unmapped, user memory released), and the object is
    // signalled. The teardown runs on the calling thread in the context of
    // the ending process, so CLEANUP sees it as the current process.
    void End(PEPROCESS process, NTSTATUS exitStatus);
    // Ends every running process (exit status STATUS_PROCESS_IS_TERMINATING).
    void Shutdown();

    // The running processes, System first.
    std::vector<PEPROCESS> Running() const;
    // The same, each held by a reference taken under the list's lock: safe to
    // read while other threads end processes.
    std::vector<class ProcessReference> RunningReferenced() const;

    std::string Name(PEPROCESS process) const;
    ULONG Id(PEPROCESS process) const;
    Bitness BitnessOf(PEPROCESS process) const;
    bool HasEnded(PEPROCESS process) const;
    // STATUS_PENDING while the process runs (STILL_ACTIVE), else its exit status.
    NTSTATUS ExitStatus(PEPROCESS process) const;
    // "asiohost.exe (id 8)", for messages.
    std::string Describe(PEPROCESS process) const;

    // The process's handle table; the System process's is the kernel's.
    HandleTable& Handles(PEPROCESS process);
    HandleTable& KernelHandles() { return Handles(SystemProcess()); }

    // ObReferenceObjectByHandle. UserMode resolves user handles in the current
    // process's table only, checks the object type (STATUS_OBJECT_TYPE_MISMATCH)
    // and the access the handle grants (STATUS_ACCESS_DENIED). KernelMode
    // resolves kernel handles in the kernel table and user handles in the
    // current process's, checks the type but not the access. A handle that
    // names nothing is STATUS_INVALID_HANDLE.
    NTSTATUS ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                     KPROCESSOR_MODE accessMode, PVOID* object,
                                     POBJECT_HANDLE_INFORMATION handleInformation,
                                     const std::source_location& caller);

    // An event object (a KEVENT of type *ExEventObjectType) with one handle to
    // it in `process`, granting `access`; as CreateEvent makes. The handle holds
    // the only reference: the event goes when the last handle and reference do.
    HANDLE CreateEventHandle(PEPROCESS process, EVENT_TYPE type, BOOLEAN initialState, ACCESS_MASK access,
                             PKEVENT* event = nullptr);

    // User memory: zero-filled pages the process owns (below 4 GB for a 32-bit
    // process), released when the process ends. `access` is what probes
    // allow; the pages themselves stay writable, so a test can fill them.
    void* AllocateUserMemory(PEPROCESS process, size_t size, UserAccess access);
    void FreeUserMemory(PEPROCESS process, void* address);
    // Whether [address, address + length) is the process's memory (its user
    // memory and the views mapped into it) with at least `access`.
    bool IsUserMemory(PEPROCESS process, const volatile void* address, size_t length, UserAccess access) const;

    // Views of kernel memory mapped into the process and not yet unmapped.
    size_t ViewCount(PEPROCESS process) const;

    // Makes [start, start + bytes) the process's read-write user memory, which
    // someone else maps and unmaps (the process manager never does), and has
    // its views of kernel memory placed by `space`. Before the process runs
    // any request.
    void ShareAddressSpace(PEPROCESS process, void* start, size_t bytes, std::shared_ptr<SharedAddressSpace> space);

    // Runs `callback` (in the context of the ending process, before its handles
    // are closed) when `process` ends. The user-mode gateway cancels the
    // process's pending I/O here.
    ExitCallbackId AddExitCallback(PEPROCESS process, ExitCallback callback);
    void RemoveExitCallback(PEPROCESS process, ExitCallbackId id);

    // Failure injection: the next `count` user mappings fail (the mapping
    // raises STATUS_INSUFFICIENT_RESOURCES, as a process out of address space).
    void FailUserMappings(size_t count);

    // The back end of MmMapLockedPagesSpecifyCache(UserMode) and
    // MmUnmapLockedPages for user addresses, and IoFreeMdl's check.
    PVOID MapIntoCurrentProcess(PMDL mdl, bool readOnly, const std::source_location& caller);
    void UnmapFromCurrentProcess(PVOID address, PMDL mdl, const std::source_location& caller);
    void CheckMdlUnmapped(PMDL mdl, const std::source_location& caller);

private:
    std::vector<PEPROCESS> Running_Unlocked() const;

    struct State;
    std::unique_ptr<State> m_state;
};

// The calling thread runs as `process` (a test's "user thread", the user-mode
// gateway's calls) for the scope's lifetime. NULL means the System process.
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process) noexcept;
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    _KPROCESS* m_saved;
};

// Holds one reference to a process object and drops it when destroyed.
class ProcessReference {
public:
    ProcessReference() noexcept = default;
    // Takes over a reference the caller owns (what ProcessManager::Create returns).
    explicit ProcessReference(PEPROCESS process) noexcept : m_process(process) {}
    ~ProcessReference() { Reset(); }
    ProcessReference(ProcessReference&& other) noexcept : m_process(other.m_process) { other.m_process = nullptr; }
    ProcessReference& operator=(ProcessReference&& other) noexcept;
    ProcessReference(const ProcessReference&) = delete;
    ProcessReference& operator=(const ProcessReference&) = delete;

    PEPROCESS Get() const noexcept { return m_process; }
    operator PEPROCESS() const noexcept { return m_process; }
    void Reset();

private:
    PEPROCESS m_process = nullptr;
};

}  // namespace platform
