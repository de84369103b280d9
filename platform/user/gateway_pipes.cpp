// The gateway's named pipes, as the pipe file system serves them: instances
// that listen, connect, close and disconnect, data queued per direction with
// message bounds, waits in the machine's time and overlapped requests that
// end when the data or the client comes.
#include "gateway_internal.h"
#include "gateway_remote.h"
#include "gateway_pipes.h"
#include "object_type.h"

#include "io_manager.h"
#include "verifier.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::gateway {

namespace {

constexpr ULONG kErrorFileNotFound = 2;
constexpr ULONG kErrorAccessDenied = 5;
constexpr ULONG kErrorInvalidParameter = 87;
constexpr ULONG kErrorBrokenPipe = 109;
constexpr ULONG kErrorSemTimeout = 121;
constexpr ULONG kErrorPipeBusy = 231;
constexpr ULONG kErrorNoData = 232;
constexpr ULONG kErrorPipeNotConnected = 233;
constexpr ULONG kErrorPipeConnected = 535;
constexpr ULONG kErrorPipeListening = 536;
constexpr ULONG kWaitForever = 0xFFFFFFFF;
constexpr ULONG kMaxInstancesLimit = 255;
constexpr NTSTATUS kThreadIsTerminating = static_cast<NTSTATUS>(0xC000004BL);

constexpr ACCESS_MASK kPipeEndAccess = FILE_READ_ACCESS | FILE_WRITE_ACCESS | SYNCHRONIZE;

_OBJECT_TYPE g_pipeEndType{"NamedPipe"};

enum class InstanceState {
    Listening,     // a client may open it
    Connected,     // a client has
    Closing,       // the client closed; what it wrote can still be read
    Disconnected,  // the server dropped the client; listens at the next connect
};

// One write's bytes; `taken` of them have been read.
struct Chunk {
    std::vector<UCHAR> bytes;
    size_t taken = 0;
};

struct Instance;

// A request that waits for its end: an overlapped connect or read.
struct PendingRequest {
    enum class Kind { Connect, Read } kind;
    bool server;
    bool messageRead;
    ULONGLONG connection;  // the reader's
    UCHAR* buffer = nullptr;
    ULONG length = 0;
    ULONG_PTR* ioStatus = nullptr;
    PKEVENT event = nullptr;  // referenced while the request pends
};

struct Pipe;

struct Instance {
    Pipe* pipe = nullptr;  // NULL once the server end has closed
    bool messageType = false;
    InstanceState state = InstanceState::Listening;
    bool serverOpen = true;
    // Which client the instance serves: a client whose number differs was
    // disconnected.
    ULONGLONG connection = 0;
    ULONG clientProcessId = 0;  // of the present or last client
    std::deque<Chunk> toServer;
    std::deque<Chunk> toClient;
    std::vector<PendingRequest> pending;
};

struct Pipe {
    std::u16string name;  // as first given
    PipeParameters parameters;
    std::vector<std::shared_ptr<Instance>> instances;
};

// A handle's object: either end of an instance.
struct PipeEnd {
    bool server = false;
    bool overlapped = false;
    bool messageRead = false;
    bool canRead = false;
    bool canWrite = false;
    ULONGLONG connection = 0;
    std::shared_ptr<Instance> instance;
};

// What a thread that waits for a change registers.
struct Waiter {
    KEVENT changed;
    PEPROCESS process;
};

// Work to do once the lock is released: events to set and objects to let go.
// A waiter is held by its own reference: once the lock is released it may
// time out and leave before its event is set.
struct Deferred {
    std::vector<PKEVENT> setEvents;
    std::vector<std::shared_ptr<Waiter>> wakeWaiters;
    std::vector<PVOID> dereferences;

    void Run()
    {
        for (PKEVENT event : setEvents) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
        for (const std::shared_ptr<Waiter>& waiter : wakeWaiters) {
            KeSetEvent(&waiter->changed, IO_NO_INCREMENT, FALSE);
        }
        for (PVOID object : dereferences) {
            ObDereferenceObject(object);
        }
    }
};

struct PipeSystem {
    std::mutex lock;
    // By the name folded to upper case.
    std::map<std::u16string, std::unique_ptr<Pipe>> pipes;
    std::vector<std::shared_ptr<Waiter>> waiters;
    // Processes that are ending: their threads' waits end.
    std::vector<PEPROCESS> ending;
    ULONGLONG nextConnection = 1;
};

PipeSystem& Pipes()
{
    static PipeSystem system;
    return system;
}

std::u16string Folded(std::u16string_view name)
{
    std::u16string folded(name);
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return folded;
}

// A name the pipes may take: "\??\folder\name", neither part empty.
bool ValidPipeName(std::u16string_view ntName)
{
    constexpr std::u16string_view prefix = u"\\??\\";
    if (!ntName.starts_with(prefix)) {
        return false;
    }
    std::u16string_view rest = ntName.substr(prefix.size());
    const size_t slash = rest.find(u'\\');
    return slash != std::u16string_view::npos && slash > 0 && slash + 1 < rest.size();
}

void WakeWaiters(Deferred& deferred)
{
    deferred.wakeWaiters.insert(deferred.wakeWaiters.end(), Pipes().waiters.begin(), Pipes().waiters.end());
}

void Complete(PendingRequest& request, NTSTATUS status, ULONG_PTR information, Deferred& deferred)
{
    __atomic_store_n(&request.ioStatus[1], information, __ATOMIC_RELAXED);
    __atomic_store_n(&request.ioStatus[0], static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
    if (request.event != nullptr) {
        deferred.setEvents.push_back(request.event);
        deferred.dereferences.push_back(request.event);
    }
}

std::deque<Chunk>& Inbound(Instance& instance, bool server)
{
    return server ? instance.toServer : instance.toClient;
}

bool PeerGone(const Instance& instance, bool server, ULONGLONG connection)
{
    if (server) {
        return instance.state == InstanceState::Closing;
    }
    return !instance.serverOpen || instance.connection != connection;
}

// A read's answer now, or nothing when it must wait.
std::optional<NTSTATUS> TryRead(Instance& instance, const PipeEnd& end, UCHAR* buffer, ULONG length,
                                ULONG_PTR* information)
{
    *information = 0;
    if (!end.server && instance.serverOpen && instance.connection != end.connection) {
        return PipeError(kErrorPipeNotConnected);
    }
    if (end.server && instance.state == InstanceState::Listening) {
        return PipeError(kErrorPipeListening);
    }
    if (end.server && instance.state == InstanceState::Disconnected) {
        return PipeError(kErrorPipeNotConnected);
    }
    std::deque<Chunk>& queue = Inbound(instance, end.server);
    const bool messages = instance.messageType && end.messageRead;
    if (messages) {
        if (queue.empty()) {
            return PeerGone(instance, end.server, end.connection) ? std::optional(PipeError(kErrorBrokenPipe))
                                                                   : std::nullopt;
        }
        Chunk& chunk = queue.front();
        const size_t left = chunk.bytes.size() - chunk.taken;
        const size_t copied = std::min<size_t>(left, length);
        if (copied > 0) {
            std::memcpy(buffer, chunk.bytes.data() + chunk.taken, copied);
        }
        chunk.taken += copied;
        *information = copied;
        if (chunk.taken < chunk.bytes.size()) {
            return STATUS_BUFFER_OVERFLOW;  // the rest of the message waits for the next read
        }
        queue.pop_front();
        return STATUS_SUCCESS;
    }
    // Byte mode: whatever is there, across writes, up to the length.
    while (!queue.empty() && queue.front().taken == queue.front().bytes.size()) {
        queue.pop_front();
    }
    if (queue.empty()) {
        return PeerGone(instance, end.server, end.connection) ? std::optional(PipeError(kErrorBrokenPipe))
                                                               : std::nullopt;
    }
    size_t copied = 0;
    while (copied < length && !queue.empty()) {
        Chunk& chunk = queue.front();
        const size_t part = std::min<size_t>(chunk.bytes.size() - chunk.taken, length - copied);
        std::memcpy(buffer + copied, chunk.bytes.data() + chunk.taken, part);
        chunk.taken += part;
        copied += part;
        if (chunk.taken == chunk.bytes.size()) {
            queue.pop_front();
        }
    }
    *information = copied;
    return STATUS_SUCCESS;
}

std::optional<NTSTATUS> TryConnect(Instance& instance)
{
    switch (instance.state) {
    case InstanceState::Connected: return STATUS_SUCCESS;
    case InstanceState::Closing: return PipeError(kErrorNoData);
    case InstanceState::Disconnected:
    case InstanceState::Listening: break;
    }
    if (!instance.serverOpen) {
        return STATUS_CANCELLED;
    }
    return std::nullopt;
}

// Ends the pending requests that can end now.
void ServicePending(Instance& instance, Deferred& deferred)
{
    for (auto it = instance.pending.begin(); it != instance.pending.end();) {
        std::optional<NTSTATUS> status;
        ULONG_PTR information = 0;
        if (it->kind == PendingRequest::Kind::Connect) {
            status = TryConnect(instance);
        } else {
            PipeEnd reader;
            reader.server = it->server;
            reader.messageRead = it->messageRead;
            reader.connection = it->connection;
            status = TryRead(instance, reader, it->buffer, it->length, &information);
        }
        if (!status) {
            ++it;
            continue;
        }
        Complete(*it, *status, information, deferred);
        it = instance.pending.erase(it);
    }
}

// The end's side of the instance's pending requests end with STATUS_CANCELLED.
void CancelPending(Instance& instance, bool server, Deferred& deferred)
{
    std::erase_if(instance.pending, [&](PendingRequest& request) {
        if (request.server != server) {
            return false;
        }
        Complete(request, STATUS_CANCELLED, 0, deferred);
        return true;
    });
}

// The last reference to an end went (its last handle closed, or its process
// ended).
void EndClosed(PipeEnd* end)
{
    Deferred deferred;
    {
        std::lock_guard guard(Pipes().lock);
        Instance& instance = *end->instance;
        if (end->server) {
            CancelPending(instance, true, deferred);
            // The client still reads what was written to it, then finds the pipe broken.
            instance.serverOpen = false;
            instance.toServer.clear();
            ServicePending(instance, deferred);
            Pipe* pipe = instance.pipe;
            instance.pipe = nullptr;
            std::erase_if(pipe->instances, [&](const auto& other) { return other.get() == &instance; });
            if (pipe->instances.empty()) {
                Pipes().pipes.erase(Folded(pipe->name));
            }
        } else if (instance.connection == end->connection && instance.serverOpen) {
            CancelPending(instance, false, deferred);
            instance.toClient.clear();
            if (instance.state == InstanceState::Connected) {
                instance.state = InstanceState::Closing;
            }
            ServicePending(instance, deferred);
        }
        WakeWaiters(deferred);
    }
    deferred.Run();
    delete end;
}

HANDLE InsertEnd(PEPROCESS process, PipeEnd* end, const std::source_location& caller)
{
    Kernel::Current().Objects().Register(end, &g_pipeEndType,
                                         [](void* object) { EndClosed(static_cast<PipeEnd*>(object)); });
    HANDLE handle = Kernel::Current().Processes().Handles(process).Insert(end, &g_pipeEndType, kPipeEndAccess, caller);
    // The handle holds the only reference now.
    ObDereferenceObject(end, caller);
    return handle;
}

bool Ending(PEPROCESS process)
{
    return std::find(Pipes().ending.begin(), Pipes().ending.end(), process) != Pipes().ending.end();
}

// Waits for a change, under `lock` (released while waiting). STATUS_TIMEOUT
// when the deadline passed, kThreadIsTerminating when the process ends.
NTSTATUS WaitForChange(std::unique_lock<std::mutex>& lock, std::optional<ULONGLONG> deadlineMs,
                       const std::source_location& caller)
{
    PEPROCESS process = CurrentThread().Process;
    if (Ending(process)) {
        return kThreadIsTerminating;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->process = process;
    KeInitializeEvent(&waiter->changed, NotificationEvent, FALSE);
    Pipes().waiters.push_back(waiter);
    lock.unlock();
    NTSTATUS status;
    if (deadlineMs) {
        const ULONGLONG now = InterruptTimeMs();
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(*deadlineMs > now ? *deadlineMs - now : 0) * 10'000;
        status = KeWaitForSingleObject(&waiter->changed, UserRequest, UserMode, FALSE, &timeout, caller);
    } else {
        status = KeWaitForSingleObject(&waiter->changed, UserRequest, UserMode, FALSE, nullptr, caller);
    }
    lock.lock();
    std::erase(Pipes().waiters, waiter);
    if (Ending(process)) {
        return kThreadIsTerminating;
    }
    return status == STATUS_TIMEOUT ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

// The event an overlapped request sets, referenced; NULL when it names none.
NTSTATUS ReferenceTargetEvent(const AsyncTarget* target, PKEVENT* event, const std::source_location& caller)
{
    *event = nullptr;
    if (target == nullptr || target->event == nullptr) {
        return STATUS_SUCCESS;
    }
    PVOID object;
    NTSTATUS status = ReferenceHandle(target->event, EVENT_MODIFY_STATE, *ExEventObjectType, &object, caller);
    if (NT_SUCCESS(status)) {
        *event = static_cast<PKEVENT>(object);
    }
    return status;
}

// Reports a finished request through the caller's OVERLAPPED as well.
void ReportToTarget(const AsyncTarget* target, PKEVENT event, NTSTATUS status, ULONG_PTR information)
{
    if (target == nullptr) {
        return;
    }
    if (target->ioStatus != nullptr) {
        __atomic_store_n(&target->ioStatus[1], information, __ATOMIC_RELAXED);
        __atomic_store_n(&target->ioStatus[0], static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
    }
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(event);
    }
}

// Runs a connect or a read: at once when it can end, else pending on an
// overlapped end with a target, else waiting.
template <typename Attempt>
NTSTATUS RunRequest(PipeEnd& end, PendingRequest::Kind kind, UCHAR* buffer, ULONG length, const AsyncTarget* target,
                    ULONG_PTR* information, const std::source_location& caller, Attempt&& attempt)
{
    PKEVENT event;
    NTSTATUS status = ReferenceTargetEvent(target, &event, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG_PTR done = 0;
    std::unique_lock lock(Pipes().lock);
    for (;;) {
        std::optional<NTSTATUS> result = attempt(&done);
        if (result) {
            lock.unlock();
            *information = done;
            ReportToTarget(target, event, *result, done);
            return *result;
        }
        if (end.overlapped && target != nullptr && target->ioStatus != nullptr) {
            PendingRequest request{kind, end.server, end.messageRead, end.connection, buffer, length,
                                   target->ioStatus, event};
            end.instance->pending.push_back(request);
            return STATUS_PENDING;
        }
        status = WaitForChange(lock, std::nullopt, caller);
        if (status == kThreadIsTerminating) {
            lock.unlock();
            if (event != nullptr) {
                ObDereferenceObject(event);
            }
            return status;
        }
    }
}

// What an entry on a pipe handle needs of the end.
enum class EndUse {
    Server,  // the server end (else ERROR_INVALID_PARAMETER)
    Read,    // an end opened for reading (else access denied)
    Write,   // an end opened for writing (else access denied)
};

// What every entry on a pipe handle does around its own work: checks that the
// caller runs in a user process and that the handle names a pipe end fit for
// `use`, then runs `body` on the end, which stays referenced until it returns.
// The entry answers what `body` does.
template <typename Body>
NTSTATUS OnEnd(const char* entryName, HANDLE handle, EndUse use, const std::source_location& caller, Body&& body)
{
    EntryScope entry(entryName, caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID object;
    NTSTATUS status = ReferenceHandle(handle, 0, &g_pipeEndType, &object, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PipeEnd& end = *static_cast<PipeEnd*>(object);
    if (use == EndUse::Server && !end.server) {
        status = PipeError(kErrorInvalidParameter);
    } else if ((use == EndUse::Read && !end.canRead) || (use == EndUse::Write && !end.canWrite)) {
        status = STATUS_ACCESS_DENIED;
    } else {
        status = body(end);
    }
    ObDereferenceObject(object, caller);
    return status;
}

}  // namespace

void AbortPipeWaits(PEPROCESS process, bool ending)
{
    Deferred deferred;
    {
        std::lock_guard guard(Pipes().lock);
        std::erase(Pipes().ending, process);
        if (ending) {
            Pipes().ending.push_back(process);
            for (const std::shared_ptr<Waiter>& waiter : Pipes().waiters) {
                if (waiter->process == process) {
                    deferred.wakeWaiters.push_back(waiter);
                }
            }
        }
    }
    deferred.Run();
}

NTSTATUS CreatePipeInstance(std::u16string_view ntName, const PipeParameters& parameters, HANDLE* server,
                            const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::CreatePipeInstance(*link, ntName, parameters, server);
    }
    EntryScope entry("CreateNamedPipe", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    if (!ValidPipeName(ntName)) {
        return PipeError(kErrorInvalidParameter);
    }
    if (parameters.maxInstances == 0 || parameters.maxInstances > kMaxInstancesLimit ||
        (!parameters.serverReads && !parameters.serverWrites) ||
        (parameters.messageRead && !parameters.messageType)) {
        return PipeError(kErrorInvalidParameter);
    }
    auto instance = std::make_shared<Instance>();
    {
        std::lock_guard guard(Pipes().lock);
        auto& pipe = Pipes().pipes[Folded(ntName)];
        if (!pipe) {
            pipe = std::make_unique<Pipe>();
            pipe->name = std::u16string(ntName);
            pipe->parameters = parameters;
        } else {
            const PipeParameters& first = pipe->parameters;
            if (first.maxInstances != parameters.maxInstances || first.messageType != parameters.messageType ||
                first.serverReads != parameters.serverReads || first.serverWrites != parameters.serverWrites) {
                return PipeError(kErrorAccessDenied);
            }
            if (pipe->instances.size() >= first.maxInstances) {
                return PipeError(kErrorPipeBusy);
            }
        }
        instance->pipe = pipe.get();
        instance->messageType = parameters.messageType;
        instance->connection = Pipes().nextConnection++;
        pipe->instances.push_back(instance);
    }
    auto* end = new PipeEnd;
    end->server = true;
    end->overlapped = parameters.overlapped;
    end->messageRead = parameters.messageRead;
    end->canRead = parameters.serverReads;
    end->canWrite = parameters.serverWrites;
    end->instance = instance;
    *server = InsertEnd(entry.Process(), end, caller);
    // A client waiting for an instance may now open one.
    Deferred deferred;
    {
        std::lock_guard guard(Pipes().lock);
        WakeWaiters(deferred);
    }
    deferred.Run();
    return STATUS_SUCCESS;
}

bool IsPipeName(std::u16string_view ntName)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::IsPipeName(*link, ntName);
    }
    if (Folded(ntName).starts_with(u"\\??\\PIPE\\")) {
        return true;
    }
    std::lock_guard guard(Pipes().lock);
    return Pipes().pipes.contains(Folded(ntName));
}

NTSTATUS OpenPipe(std::u16string_view ntName, ACCESS_MASK access, bool overlapped, HANDLE* client,
                  const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::OpenPipe(*link, ntName, access, overlapped, client);
    }
    EntryScope entry("CreateFile", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    auto* end = new PipeEnd;
    end->overlapped = overlapped;
    end->canRead = (access & FILE_READ_ACCESS) != 0;
    end->canWrite = (access & FILE_WRITE_ACCESS) != 0;
    Deferred deferred;
    {
        std::lock_guard guard(Pipes().lock);
        auto it = Pipes().pipes.find(Folded(ntName));
        if (it == Pipes().pipes.end() || it->second->instances.empty()) {
            delete end;
            return PipeError(kErrorFileNotFound);
        }
        Pipe& pipe = *it->second;
        // The client reads what the server writes, and the other way round.
        if ((end->canRead && !pipe.parameters.serverWrites) || (end->canWrite && !pipe.parameters.serverReads)) {
            delete end;
            return PipeError(kErrorAccessDenied);
        }
        auto listening = std::find_if(pipe.instances.begin(), pipe.instances.end(),
                                      [](const auto& instance) { return instance->state == InstanceState::Listening; });
        if (listening == pipe.instances.end()) {
            delete end;
            return PipeError(kErrorPipeBusy);
        }
        Instance& instance = **listening;
        instance.state = InstanceState::Connected;
        instance.connection = Pipes().nextConnection++;
        instance.clientProcessId = Kernel::Current().Processes().Id(entry.Process());
        end->connection = instance.connection;
        end->instance = *listening;
        ServicePending(instance, deferred);
        WakeWaiters(deferred);
    }
    deferred.Run();
    *client = InsertEnd(entry.Process(), end, caller);
    return STATUS_SUCCESS;
}

NTSTATUS ConnectPipe(HANDLE server, const AsyncTarget* target, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::ConnectPipe(*link, server, target);
    }
    return OnEnd("ConnectNamedPipe", server, EndUse::Server, caller, [&](PipeEnd& end) {
        bool first = true;
        ULONG_PTR information = 0;
        return RunRequest(end, PendingRequest::Kind::Connect, nullptr, 0, target, &information, caller,
                          [&](ULONG_PTR*) -> std::optional<NTSTATUS> {
                              Instance& instance = *end.instance;
                              if (first) {
                                  first = false;
                                  // A client that came before the call is reported as such.
                                  if (instance.state == InstanceState::Connected) {
                                      return PipeError(kErrorPipeConnected);
                                  }
                                  if (instance.state == InstanceState::Disconnected) {
                                      instance.state = InstanceState::Listening;
                                  }
                              }
                              return TryConnect(instance);
                          });
    });
}

NTSTATUS DisconnectPipe(HANDLE server, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::DisconnectPipe(*link, server);
    }
    return OnEnd("DisconnectNamedPipe", server, EndUse::Server, caller, [&](PipeEnd& end) {
        Deferred deferred;
        {
            std::lock_guard guard(Pipes().lock);
            Instance& instance = *end.instance;
            instance.state = InstanceState::Disconnected;
            ++instance.connection;
            instance.toServer.clear();
            instance.toClient.clear();
            // A pending connect ends as a disconnected pipe's would.
            std::erase_if(instance.pending, [&](PendingRequest& request) {
                Complete(request, PipeError(kErrorPipeNotConnected), 0, deferred);
                return true;
            });
            WakeWaiters(deferred);
        }
        deferred.Run();
        return STATUS_SUCCESS;
    });
}

NTSTATUS PipeClientProcessId(HANDLE server, ULONG* processId, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::PipeClientProcessId(*link, server, processId);
    }
    return OnEnd("GetNamedPipeClientProcessId", server, EndUse::Server, caller, [&](PipeEnd& end) {
        std::lock_guard guard(Pipes().lock);
        if (end.instance->clientProcessId == 0) {
            return PipeError(kErrorPipeNotConnected);
        }
        *processId = end.instance->clientProcessId;
        return STATUS_SUCCESS;
    });
}

NTSTATUS ReadPipe(HANDLE handle, void* buffer, ULONG length, const AsyncTarget* target, ULONG_PTR* information,
                  const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::ReadPipe(*link, handle, buffer, length, target, information);
    }
    *information = 0;
    return OnEnd("ReadFile", handle, EndUse::Read, caller, [&](PipeEnd& end) {
        auto* bytes = static_cast<UCHAR*>(buffer);
        return RunRequest(end, PendingRequest::Kind::Read, bytes, length, target, information, caller,
                          [&](ULONG_PTR* done) { return TryRead(*end.instance, end, bytes, length, done); });
    });
}

NTSTATUS WritePipe(HANDLE handle, const void* buffer, ULONG length, const AsyncTarget* target, ULONG_PTR* information,
                   const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::WritePipe(*link, handle, buffer, length, target, information);
    }
    *information = 0;
    return OnEnd("WriteFile", handle, EndUse::Write, caller, [&](PipeEnd& end) {
        PKEVENT event;
        NTSTATUS status = ReferenceTargetEvent(target, &event, caller);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Deferred deferred;
        {
            std::lock_guard guard(Pipes().lock);
            Instance& instance = *end.instance;
            if (!end.server && instance.serverOpen && instance.connection != end.connection) {
                status = PipeError(kErrorPipeNotConnected);
            } else if (end.server && instance.state == InstanceState::Listening) {
                status = PipeError(kErrorPipeListening);
            } else if (end.server && instance.state == InstanceState::Disconnected) {
                status = PipeError(kErrorPipeNotConnected);
            } else if (PeerGone(instance, end.server, end.connection)) {
                status = PipeError(kErrorNoData);
            } else {
                const auto* bytes = static_cast<const UCHAR*>(buffer);
                // In byte mode an empty write leaves nothing to read.
                if (length > 0 || instance.messageType) {
                    Inbound(instance, !end.server).push_back(Chunk{std::vector<UCHAR>(bytes, bytes + length), 0});
                }
                *information = length;
                ServicePending(instance, deferred);
                WakeWaiters(deferred);
            }
        }
        deferred.Run();
        ReportToTarget(target, event, status, *information);
        return status;
    });
}

NTSTATUS WaitPipe(std::u16string_view ntName, const ULONG* timeoutMs, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::WaitPipe(*link, ntName, timeoutMs);
    }
    EntryScope entry("WaitNamedPipe", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    std::unique_lock lock(Pipes().lock);
    auto find = [&]() -> Pipe* {
        auto it = Pipes().pipes.find(Folded(ntName));
        return it != Pipes().pipes.end() && !it->second->instances.empty() ? it->second.get() : nullptr;
    };
    Pipe* pipe = find();
    if (pipe == nullptr) {
        return PipeError(kErrorFileNotFound);
    }
    const ULONG timeout = timeoutMs != nullptr ? *timeoutMs : pipe->parameters.defaultTimeoutMs;
    std::optional<ULONGLONG> deadline;
    if (timeout != kWaitForever) {
        deadline = InterruptTimeMs() + timeout;
    }
    for (;;) {
        pipe = find();
        if (pipe == nullptr) {
            return PipeError(kErrorFileNotFound);
        }
        if (std::any_of(pipe->instances.begin(), pipe->instances.end(),
                        [](const auto& instance) { return instance->state == InstanceState::Listening; })) {
            return STATUS_SUCCESS;
        }
        const NTSTATUS waited = WaitForChange(lock, deadline, caller);
        if (waited == STATUS_TIMEOUT) {
            return PipeError(kErrorSemTimeout);
        }
        if (waited == kThreadIsTerminating) {
            return waited;
        }
    }
}

}  // namespace platform::gateway
