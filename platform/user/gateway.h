// The one way from user mode into the kernel.
//
// Win32 (platform/user) calls the kernel only through these entries, so that
// the user processes can later move into processes of their own around a
// kernel host. An entry names kernel objects by the handles of the calling
// thread's simulated process, takes plain data and the caller's memory, and
// answers an NTSTATUS; the Win32 layer turns that into Windows' return values
// and last errors. Paths here are NT paths ("\??\ROOT#...").
//
// Each entry runs in the calling thread's process: a thread that runs in no
// user process (see platform::ProcessScope) is reported and refused.
//
// What the entries do, as the Windows I/O manager does it:
//   - OpenDevice sends IRP_MJ_CREATE with a new file object and puts a handle
//     to it in the process's handle table.
//   - DeviceControl sends IRP_MJ_DEVICE_CONTROL (RequestorMode UserMode):
//     METHOD_BUFFERED through a system buffer that holds the input and gives
//     back exactly Information bytes on success or a warning; METHOD_NEITHER
//     with the caller's pointers. A request that completes at once with an
//     error reports only through its return value; any other completion
//     writes the status block, sets the event and queues a packet to the
//     file's completion port.
//   - Close on the last handle of a file sends IRP_MJ_CLEANUP; IRP_MJ_CLOSE
//     follows when the last reference goes (pending requests hold one).
//   - A process that ends has its pending requests cancelled, then its files
//     closed; requests still pending after that no longer touch its memory.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A process (PEPROCESS), for the failure injection below.
struct _KPROCESS;

namespace platform::gateway {

//
// Device files
//

struct OpenParameters {
    ACCESS_MASK access = 0;  // FILE_READ_DATA / FILE_WRITE_DATA (generic rights already mapped)
    ULONG shareAccess = 0;
    ULONG disposition = 0;   // FILE_OPEN and friends, as IRP_MJ_CREATE carries them
    bool overlapped = false; // false: a synchronous file; every request on it waits for its end
};

// Opens a device interface by its symbolic link ("\??\ROOT#LUMOFUNC#0000#{...}").
NTSTATUS OpenDevice(std::u16string_view ntPath, const OpenParameters& parameters, HANDLE* file,
                    const std::source_location& caller);

// Opens a file relative to an open one, as NtCreateFile with a root
// directory does: IRP_MJ_CREATE carries `parent`'s file object as the
// RelatedFileObject and `name` as the file name. A kernel-streaming pin is
// opened this way, its name being the pin object class followed by raw
// connection bytes (an even count).
NTSTATUS OpenRelated(HANDLE parent, std::u16string_view name, const OpenParameters& parameters, HANDLE* file,
                     const std::source_location& caller);

// Where an asynchronous request reports its end, besides its return value.
struct AsyncTarget {
    // The caller's status block (OVERLAPPED.Internal, then InternalHigh):
    // the final status, zero-extended, and the information.
    ULONG_PTR* ioStatus = nullptr;
    // An event handle to set at the end; when NULL, the file itself is signalled.
    HANDLE event = nullptr;
    // The context of the completion packet (the OVERLAPPED); NULL queues no packet.
    PVOID packetContext = nullptr;
};

// target NULL: the call waits for the request's end and answers its final
// status. Otherwise it answers STATUS_PENDING, or the status the request
// completed with at once. A synchronous file always waits. `information`
// receives the byte count of a request that has ended.
NTSTATUS DeviceControl(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, const AsyncTarget* target, ULONG_PTR* information,
                       const std::source_location& caller);

enum class CancelScope {
    CallingThread,  // the calling thread's requests on the file
    Process,        // every request of the process on the file
};

// Cancels the matching pending requests (with `ioStatus`, only the one using
// that status block). STATUS_NOT_FOUND when none matched. Does not wait for
// the requests to end.
NTSTATUS CancelRequests(HANDLE file, CancelScope scope, const void* ioStatus, const std::source_location& caller);

// Closes any handle of the process (files, events, threads, ports).
NTSTATUS Close(HANDLE handle, const std::source_location& caller);

//
// Completion ports
//

struct CompletionPacket {
    ULONG_PTR key = 0;
    PVOID context = nullptr;  // the OVERLAPPED of an I/O request, or what the poster gave
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

NTSTATUS CreateCompletionPort(HANDLE* port, const std::source_location& caller);
// STATUS_INVALID_PARAMETER when the file already has a port or is synchronous.
NTSTATUS AssociateCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, const std::source_location& caller);
// Takes the oldest packet. STATUS_TIMEOUT when none came in time (timeout in
// milliseconds; nullptr waits for ever), STATUS_ABANDONED_WAIT_0 when the
// port's handle was closed meanwhile.
NTSTATUS RemoveCompletion(HANDLE port, const ULONG* timeoutMs, CompletionPacket* packet,
                          const std::source_location& caller);
NTSTATUS PostCompletion(HANDLE port, const CompletionPacket& packet, const std::source_location& caller);

//
// Events, waits and threads
//

NTSTATUS CreateEventObject(bool manualReset, bool initialState, HANDLE* event, const std::source_location& caller);
NTSTATUS SetEvent(HANDLE event, const std::source_location& caller);
NTSTATUS ResetEvent(HANDLE event, const std::source_location& caller);

// Waits on events, threads and files. Answers STATUS_WAIT_0 + index (WaitAny),
// STATUS_WAIT_0 (WaitAll), STATUS_TIMEOUT, or an error for a bad handle.
NTSTATUS Wait(std::span<const HANDLE> handles, bool waitAll, const ULONG* timeoutMs,
              const std::source_location& caller);
// nullptr: for ever.
void Delay(const ULONG* milliseconds, const std::source_location& caller);

// A critical section's event for contended entries: an auto-reset kernel event
// no handle names, waited on in the machine's time (on the thread that drives
// virtual time the wait moves it, so a holder waiting for the clock gets on).
PVOID CreateLockEvent();  // NULL when out of memory
void WaitLockEvent(PVOID event, const std::source_location& caller);
void SetLockEvent(PVOID event);
void DeleteLockEvent(PVOID event);

// Starts a host thread that runs `body` in the calling thread's process; the
// handle is waitable and signalled when the body returns its exit code.
NTSTATUS CreateThread(std::function<ULONG()> body, HANDLE* thread, ULONG* threadId,
                      const std::source_location& caller);
// STILL_ACTIVE (STATUS_PENDING) while the thread runs.
NTSTATUS ThreadExitCode(HANDLE thread, ULONG* exitCode, const std::source_location& caller);

// The calling process's loader lock, held for the scope's lifetime: the module
// loader takes it around DllMain. As on Windows, every thread of the process
// also takes it on its way out (the modules' DLL_THREAD_DETACH), so a thread
// that ends while DllMain runs is not signalled before DllMain returns, and a
// thread that holds the lock and waits for another thread to end would wait
// forever; Wait reports that wait as a deadlock instead.
class LoaderLockScope {
public:
    LoaderLockScope();
    ~LoaderLockScope();
    LoaderLockScope(const LoaderLockScope&) = delete;
    LoaderLockScope& operator=(const LoaderLockScope&) = delete;

private:
    _KPROCESS* m_process = nullptr;
    bool m_taken = false;
};
bool HoldsLoaderLock();

ULONG CurrentProcessId(const std::source_location& caller);
// The machine's interrupt time in milliseconds (0 without a machine).
ULONGLONG InterruptTimeMs();
// True when nothing is queued on the port and a thread waits on it: whoever
// serves the port has handled everything that came (for tests that step
// virtual time and then let a worker catch up).
bool CompletionPortIdle(HANDLE port);
ULONG CurrentThreadId();

//
// Device interfaces
//

// The symbolic links of a class: the enabled ones, or with includeDisabled
// every registered one.
std::vector<std::u16string> InterfaceList(const GUID& classGuid, bool includeDisabled,
                                          const std::source_location& caller);

// A string value of an interface's own key (what SetupDiOpenDeviceInterfaceRegKey
// and RegQueryValueEx read, "FriendlyName" for one). STATUS_OBJECT_NAME_NOT_FOUND
// when the key or the value is missing, STATUS_OBJECT_TYPE_MISMATCH when it is
// not a string.
NTSTATUS InterfaceStringValue(std::u16string_view symbolicLink, const GUID& classGuid, std::u16string_view valueName,
                              std::u16string* text, const std::source_location& caller);

struct InterfaceNotice {
    bool arrival = false;  // false: removal
    GUID classGuid{};
    std::u16string symbolicLink;
};

// Arrival and removal of a class's interfaces (of every class with a zero
// GUID), delivered on the thread that changed them, for user-mode
// device-change notification. Unsubscribes when destroyed.
class InterfaceNotifications {
public:
    InterfaceNotifications(const GUID& classGuid, std::function<void(const InterfaceNotice&)> callback);
    ~InterfaceNotifications();
    InterfaceNotifications(const InterfaceNotifications&) = delete;
    InterfaceNotifications& operator=(const InterfaceNotifications&) = delete;

private:
    struct Subscription;
    std::unique_ptr<Subscription> m_subscription;
};

//
// Registry
//

// Opens (or with `create`, creates with its missing parents) the key at
// `path`: absolute ("\Registry\Machine\...") with root NULL, else relative
// to the open key `root`. `access` is the key rights the handle grants.
NTSTATUS OpenKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, bool create, HANDLE* key,
                 bool* created, const std::source_location& caller);
// STATUS_OBJECT_NAME_NOT_FOUND when the value does not exist.
NTSTATUS QueryValue(HANDLE key, std::u16string_view name, ULONG* type, std::vector<UCHAR>* data,
                    const std::source_location& caller);
NTSTATUS SetValue(HANDLE key, std::u16string_view name, ULONG type, std::span<const UCHAR> data,
                  const std::source_location& caller);
NTSTATUS DeleteValue(HANDLE key, std::u16string_view name, const std::source_location& caller);
// The name of subkey `index` in the registry's order; STATUS_NO_MORE_ENTRIES past the last.
NTSTATUS EnumerateKey(HANDLE key, ULONG index, std::u16string* name, const std::source_location& caller);
// Deletes the key the handle names (which needs DELETE access): only a key
// without subkeys (STATUS_CANNOT_DELETE). Its handles then answer STATUS_KEY_DELETED.
NTSTATUS DeleteKey(HANDLE key, const std::source_location& caller);

//
// The process's own end
//

// Runs `callback` when the calling thread's process ends, before its handles
// close, so that user-mode state kept per process (loaded modules, COM) goes
// with it.
NTSTATUS AtProcessExit(std::function<void()> callback, const std::source_location& caller);

// The hardware ids of the device behind an interface (what its bus answered
// to IRP_MN_QUERY_ID), for SetupAPI's device properties.
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown or disabled interface.
NTSTATUS InterfaceHardwareIds(std::u16string_view symbolicLink, std::vector<std::u16string>* hardwareIds,
                              const std::source_location& caller);

//
// System power
//

// The system went to sleep (`resumed` false) or came back; delivered on the
// thread that made the transition, for user-mode power broadcasts.
// Unsubscribes when destroyed.
class PowerNotifications {
public:
    explicit PowerNotifications(std::function<void(bool resumed)> callback);
    ~PowerNotifications();
    PowerNotifications(const PowerNotifications&) = delete;
    PowerNotifications& operator=(const PowerNotifications&) = delete;

private:
    struct Subscription;
    std::unique_ptr<Subscription> m_subscription;
};

//
// Process memory and debug output
//

// Zeroed memory of the calling thread's process, which drivers may probe
// (the process heap's pages). Freed with FreeUserMemory or when the process ends.
NTSTATUS AllocateUserMemory(SIZE_T size, void** address, const std::source_location& caller);
NTSTATUS FreeUserMemory(void* address, const std::source_location& caller);

// Failure injection for low-resources runs in user mode: of what `process`
// allocates from now (heap blocks, events, threads, completion ports), the
// nth fails (1 = the next one) as in a process out of memory.
void FailNthUserAllocation(_KPROCESS* process, size_t n);
// How many more of the process's allocations until that failure; 0 once it
// has happened (or when none is planned).
size_t PendingUserAllocationFailure();
void ClearUserAllocationFailure();
// User allocations failed by injection so far.
size_t InjectedUserAllocationFailures();

// A line for the debugger: the machine's debug log.
void DebugOutput(std::string_view text);

}  // namespace platform::gateway
