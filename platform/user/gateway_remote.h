// The gateway's client side: a Linux process that is a Windows process of a
// machine host elsewhere reaches the kernel over the host's socket (see
// gateway_wire.h). The entries of gateway.h forward there when the calling
// thread has a link; without one they run in this process's own machine.
#pragma once

#include "gateway.h"
#include "gateway_pipes.h"
#include "gateway_wire.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::gateway {

// What every call answers once the host has gone (or could not be reached).
inline constexpr NTSTATUS kHostGone = static_cast<NTSTATUS>(0xC000020CL);  // STATUS_CONNECTION_DISCONNECTED

// The client's window of memory shared with the host (gateway_shared.cpp):
// its heap, which the host maps at the same addresses, then the room where
// the host places views of kernel memory mapped into the process.
class ClientWindow {
public:
    // NULL when the address space or the memfd could not be had (`error` says why).
    static std::unique_ptr<ClientWindow> Make(std::string* error);
    ~ClientWindow();
    ClientWindow(const ClientWindow&) = delete;
    ClientWindow& operator=(const ClientWindow&) = delete;

    uintptr_t Start() const noexcept { return m_start; }
    uint64_t HeapBytes() const noexcept { return m_heapBytes; }
    uint64_t ViewBytes() const noexcept { return m_viewBytes; }
    int HeapFile() const noexcept { return m_heapFile; }

    // Whether [address, address + length) lies in the heap.
    bool InHeap(const void* address, size_t length) const noexcept;
    // Zeroed heap memory; NULL when the heap is full.
    void* Allocate(size_t size);
    // False when `address` is no block of the heap.
    bool Free(void* address);

    // A notice of views mapped and unmapped in the room (gateway_wire.h),
    // with the page file's descriptor that came beside it (or -1), which the
    // window keeps. Waits for the earlier changes that other connections
    // brought to be applied first, so that on return every change up to the
    // notice's last is. False when the notice is malformed.
    bool ApplyNotice(std::span<const uint8_t> body, int pageFile);

private:
    ClientWindow() = default;

    uintptr_t m_start = 0;
    uint64_t m_heapBytes = 0;
    uint64_t m_viewBytes = 0;
    int m_heapFile = -1;
    int m_pageFile = -1;
    std::mutex m_noticeLock;
    std::condition_variable m_noticeApplied;
    uint64_t m_appliedChange = 0;  // the room's changes up to this one are applied
    std::mutex m_lock;
    std::map<uintptr_t, size_t> m_free;
    std::map<uintptr_t, size_t> m_used;
};

class RemoteLink {
public:
    // Connects to the host's socket and says Hello as `programName`. On
    // failure, NULL and `error` says why.
    static std::unique_ptr<RemoteLink> Connect(const std::string& socketPath, std::string_view programName,
                                               std::string* error);
    // A link that answers kHostGone to every call (a named host that could not be reached).
    static std::unique_ptr<RemoteLink> Unreachable(const std::string& socketPath);

    // Closes every connection: for the host, the process has ended.
    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    // Closes the lifeline: for the host the process has ended, as when the
    // client exits. Calls still waiting in the host then fail.
    void Disconnect();

    ULONG ProcessId() const noexcept { return m_processId; }
    // The client's threads made through this link (CreateThread) hold it
    // from their start until their last call; the link's end waits for them
    // a while after closing the lifeline.
    void HoldForThread();
    void ReleaseFromThread();

    // The memory shared with the host (NULL for a link that never connected).
    ClientWindow* Window() const noexcept { return m_window.get(); }
    const std::string& SocketPath() const noexcept { return m_path; }

    // One request and its reply. kHostGone when the host went away (reported
    // once on standard error).
    NTSTATUS Call(wire::Op op, std::span<const uint8_t> body, std::vector<uint8_t>* reply);
    // Sends `bytes` as they stand and reads one reply: for tests that send
    // malformed requests.
    NTSTATUS CallRaw(std::span<const uint8_t> bytes, std::vector<uint8_t>* reply);

private:
    RemoteLink() = default;
    int TakeConnection();
    void ReturnConnection(int socket);
    NTSTATUS Gone(int socket);

    std::string m_path;
    std::unique_ptr<ClientWindow> m_window;
    int m_lifeline = -1;
    ULONG m_processId = 0;
    uint8_t m_token[wire::kTokenBytes]{};
    std::mutex m_lock;
    std::vector<int> m_idle;
    std::atomic<bool> m_gone{false};
    int m_threads = 0;
    std::condition_variable m_threadsDone;
    std::atomic<bool> m_reported{false};
};

// The link the calling thread's entries go through: the thread's own
// (RemoteScope), else the process's (the host named by LUMO_MACHINE, reached
// at the first call), else none.
RemoteLink* CurrentLink();

// The calling thread goes through `link` for the scope's lifetime (NULL: in-process).
class RemoteScope {
public:
    explicit RemoteScope(RemoteLink* link) noexcept;
    ~RemoteScope();
    RemoteScope(const RemoteScope&) = delete;
    RemoteScope& operator=(const RemoteScope&) = delete;

private:
    RemoteLink* m_saved;
    bool m_savedSet;
};

// The machine host's own process never forwards, whatever LUMO_MACHINE says.
void DisableProcessLink() noexcept;

// The forwarded entries (gateway_remote.cpp); each has the in-process entry's contract.
namespace remote {

NTSTATUS OpenDevice(RemoteLink& link, std::u16string_view ntPath, const OpenParameters& parameters, HANDLE* file);
NTSTATUS OpenRelated(RemoteLink& link, HANDLE parent, std::u16string_view name, const OpenParameters& parameters,
                     HANDLE* file);
NTSTATUS DeviceControl(RemoteLink& link, HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                       void* output, ULONG outputLength, const AsyncTarget* target, ULONG_PTR* information);
NTSTATUS CancelRequests(RemoteLink& link, HANDLE file, CancelScope scope, const void* ioStatus);
NTSTATUS Close(RemoteLink& link, HANDLE handle);
NTSTATUS CreateEventObject(RemoteLink& link, bool manualReset, bool initialState, HANDLE* event);
NTSTATUS SetEvent(RemoteLink& link, HANDLE event);
NTSTATUS ResetEvent(RemoteLink& link, HANDLE event);
NTSTATUS Wait(RemoteLink& link, std::span<const HANDLE> handles, bool waitAll, const ULONG* timeoutMs);
ULONG CurrentProcessId(RemoteLink& link);
ULONGLONG InterruptTimeMs(RemoteLink& link);
std::vector<std::u16string> InterfaceList(RemoteLink& link, const GUID& classGuid, bool includeDisabled);
NTSTATUS InterfaceStringValue(RemoteLink& link, std::u16string_view symbolicLink, const GUID& classGuid,
                              std::u16string_view valueName, std::u16string* text);
NTSTATUS InterfaceHardwareIds(RemoteLink& link, std::u16string_view symbolicLink,
                              std::vector<std::u16string>* hardwareIds);
NTSTATUS OpenKey(RemoteLink& link, HANDLE root, std::u16string_view path, ACCESS_MASK access, bool create,
                 HANDLE* key, bool* created);
NTSTATUS QueryValue(RemoteLink& link, HANDLE key, std::u16string_view name, ULONG* type, std::vector<UCHAR>* data);
NTSTATUS SetValue(RemoteLink& link, HANDLE key, std::u16string_view name, ULONG type, std::span<const UCHAR> data);
NTSTATUS DeleteValue(RemoteLink& link, HANDLE key, std::u16string_view name);
NTSTATUS EnumerateKey(RemoteLink& link, HANDLE key, ULONG index, std::u16string* name);
NTSTATUS DeleteKey(RemoteLink& link, HANDLE key);
void DebugOutput(RemoteLink& link, std::string_view text);

// Requests on the shared memory (gateway_shared.cpp). SharedDeviceControl
// answers false, doing nothing, when a buffer or the status block lies
// outside the heap; otherwise it made the call and `status` is its answer.
bool SharedDeviceControl(RemoteLink& link, HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                         void* output, ULONG outputLength, const AsyncTarget* target, ULONG_PTR* information,
                         NTSTATUS* status);
NTSTATUS CancelRequest(RemoteLink& link, HANDLE file, CancelScope scope, const void* ioStatus);
NTSTATUS CreateCompletionPort(RemoteLink& link, HANDLE* port);
NTSTATUS AssociateCompletionPort(RemoteLink& link, HANDLE file, HANDLE port, ULONG_PTR key);
NTSTATUS RemoveCompletion(RemoteLink& link, HANDLE port, const ULONG* timeoutMs, CompletionPacket* packet);
NTSTATUS PostCompletion(RemoteLink& link, HANDLE port, const CompletionPacket& packet);

// Named pipes (gateway_remote_pipes.cpp). An overlapped connect or read
// that pends is collected by a thread of this process, which then writes the
// caller's OVERLAPPED and buffer and sets its event, as the request's end
// does in-process.
NTSTATUS CreatePipeInstance(RemoteLink& link, std::u16string_view ntName, const PipeParameters& parameters,
                            HANDLE* server);
bool IsPipeName(RemoteLink& link, std::u16string_view ntName);
NTSTATUS OpenPipe(RemoteLink& link, std::u16string_view ntName, ACCESS_MASK access, bool overlapped, HANDLE* client);
NTSTATUS ConnectPipe(RemoteLink& link, HANDLE server, const AsyncTarget* target);
NTSTATUS DisconnectPipe(RemoteLink& link, HANDLE server);
NTSTATUS PipeClientProcessId(RemoteLink& link, HANDLE server, ULONG* processId);
NTSTATUS ReadPipe(RemoteLink& link, HANDLE end, void* buffer, ULONG length, const AsyncTarget* target,
                  ULONG_PTR* information);
NTSTATUS WritePipe(RemoteLink& link, HANDLE end, const void* buffer, ULONG length, const AsyncTarget* target,
                   ULONG_PTR* information);
NTSTATUS WaitPipe(RemoteLink& link, std::u16string_view ntName, const ULONG* timeoutMs);
// Returns once every pipe request of `handle` that had ended in the host has
// reached its caller (a close or disconnect ends them there, and returns only
// once their ends are delivered, as in-process).
void SettlePipeRequests(RemoteLink& link, HANDLE handle);
// Every pipe request of the link has reached its caller (the link is going).
void SettlePipeRequests(RemoteLink& link);

// Device-change and power notices (gateway_remote_notices.cpp): a thread of
// this process collects them from the host and runs `callback` for each,
// until the collector is destroyed.
class NoticeCollector {
public:
    struct Notice {
        uint8_t kind = 0;  // wire::kNoticeRemoval ...
        GUID classGuid{};
        std::u16string symbolicLink;
    };
    // NULL when the host refused the subscription (or has gone).
    static std::unique_ptr<NoticeCollector> Start(RemoteLink& link, uint8_t source, const GUID& classGuid,
                                                  std::function<void(const Notice&)> callback);
    ~NoticeCollector();
    NoticeCollector(const NoticeCollector&) = delete;
    NoticeCollector& operator=(const NoticeCollector&) = delete;

private:
    struct State {
        RemoteLink& link;
        uint64_t id;
        std::atomic<bool> stop{false};
    };
    NoticeCollector() = default;

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// Threads and kernel-streaming requests (gateway_remote_streams.cpp). A
// thread is a thread of this process whose handle is a host event, set when
// its body returns; closing that handle while the thread runs closes it in
// the host once the thread has ended.
NTSTATUS CreateThread(RemoteLink& link, std::function<ULONG()> body, HANDLE* thread, ULONG* threadId);
NTSTATUS ThreadExitCode(RemoteLink& link, HANDLE thread, ULONG* exitCode);
// True when `handle` is a running thread's: its close is left to the thread.
bool DeferThreadClose(RemoteLink& link, HANDLE handle);
// IOCTL_KS_READ_STREAM and IOCTL_KS_WRITE_STREAM, whose headers point at frames.
bool IsStreamControl(ULONG ioControlCode);
NTSTATUS StreamControl(RemoteLink& link, HANDLE pin, ULONG ioControlCode, void* headers, ULONG length,
                       const AsyncTarget* target, ULONG_PTR* information);

// The machine's process list (gateway_remote_streams.cpp).
NTSTATUS CreateProcessSnapshot(RemoteLink& link, HANDLE* snapshot);
NTSTATUS SnapshotProcess(RemoteLink& link, HANDLE snapshot, bool first, RunningProcess* process);
// Program start by the host, which runs the program its table has for the
// image's file name as a client of its own.
NTSTATUS StartProgram(RemoteLink& link, std::u16string_view path, std::u16string_view commandLine, HANDLE* process,
                      ULONG* processId);
NTSTATUS ProcessExitCode(RemoteLink& link, HANDLE process, ULONG* exitCode);

// What an entry that is not carried to a host yet answers (and says once on
// standard error, naming the entry).
NTSTATUS NotCarried(const char* entry);

// User-mode pieces that stay in the client: critical-section events and
// process memory (the kernel never sees a client's memory; buffers travel in
// the messages).
PVOID CreateLockEvent();
void WaitLockEvent(PVOID event);
void SetLockEvent(PVOID event);
void DeleteLockEvent(PVOID event);
NTSTATUS AllocateUserMemory(SIZE_T size, void** address);
NTSTATUS FreeUserMemory(void* address);
// Runs the callbacks of AtProcessExit at the client's exit.
NTSTATUS AtProcessExit(std::function<void()> callback);

}  // namespace remote

}  // namespace platform::gateway
