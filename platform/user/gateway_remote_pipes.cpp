// The gateway's client side of named pipes: each entry is one request to the
// host; an overlapped request that pends there is collected by a thread here.
#include "gateway_remote.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::gateway::remote {

namespace {

// The collectors still running, by link and pipe handle.
struct Collectors {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::pair<RemoteLink*, HANDLE>, int> running;
};

Collectors& TheCollectors()
{
    // Kept for the process's life: collectors may run while it exits.
    static auto* collectors = new Collectors;
    return *collectors;
}

// The end of a request, as it reaches the caller's OVERLAPPED and event.
void Report(RemoteLink& link, const AsyncTarget& target, NTSTATUS status, ULONG_PTR information)
{
    if (target.ioStatus != nullptr) {
        __atomic_store_n(&target.ioStatus[1], information, __ATOMIC_RELAXED);
        __atomic_store_n(&target.ioStatus[0], static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
    }
    if (target.event != nullptr) {
        SetEvent(link, target.event);
    }
}

// Waits in a thread of its own for the host's request `id` to end, then
// delivers its end (and, for a read, its bytes into `buffer`).
void Collect(RemoteLink& link, HANDLE handle, uint64_t id, void* buffer, ULONG length, AsyncTarget target)
{
    Collectors& collectors = TheCollectors();
    {
        std::lock_guard guard(collectors.lock);
        ++collectors.running[{&link, handle}];
    }
    std::thread([&link, handle, id, buffer, length, target] {
        wire::Writer body;
        body.U64(id);
        std::vector<uint8_t> reply;
        NTSTATUS status = link.Call(wire::Op::PipeAwait, body.Data(), &reply);
        ULONG_PTR information = 0;
        if (NT_SUCCESS(status)) {
            wire::Reader answer(reply);
            const auto ended = static_cast<NTSTATUS>(answer.U32());
            const uint64_t transferred = answer.U64();
            const std::span<const uint8_t> bytes = answer.Bytes(length);
            if (!answer.Complete() || (buffer == nullptr && !bytes.empty())) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                if (!bytes.empty()) {
                    std::memcpy(buffer, bytes.data(), bytes.size());
                }
                status = ended;
                information = static_cast<ULONG_PTR>(transferred);
            }
        }
        Report(link, target, status, information);
        Collectors& collectors = TheCollectors();
        std::lock_guard guard(collectors.lock);
        auto it = collectors.running.find({&link, handle});
        if (--it->second == 0) {
            collectors.running.erase(it);
        }
        collectors.changed.notify_all();
    }).detach();
}

bool Overlapped(const AsyncTarget* target)
{
    return target != nullptr && target->ioStatus != nullptr;
}

// A reply's "reported", information and (with `bytes`) data; false when it is malformed.
bool AtOnce(const std::vector<uint8_t>& reply, bool* reported, ULONG_PTR* information,
            std::span<const uint8_t>* bytes, ULONG length)
{
    wire::Reader answer(reply);
    *reported = answer.Bool();
    *information = static_cast<ULONG_PTR>(answer.U64());
    if (bytes != nullptr) {
        *bytes = answer.Bytes(length);
    }
    return answer.Complete();
}

// A connect's or read's answer: at once, or pending and collected later.
NTSTATUS Started(RemoteLink& link, NTSTATUS status, const std::vector<uint8_t>& reply, HANDLE handle, void* buffer,
                 ULONG length, const AsyncTarget* target, ULONG_PTR* information)
{
    if (status == STATUS_PENDING) {
        wire::Reader answer(reply);
        const uint64_t id = answer.U64();
        if (!answer.Complete() || !Overlapped(target)) {
            return STATUS_UNSUCCESSFUL;
        }
        Collect(link, handle, id, buffer, length, *target);
        return STATUS_PENDING;
    }
    if (reply.empty()) {
        return status;  // refused before it began
    }
    bool reported = false;
    std::span<const uint8_t> bytes;
    if (!AtOnce(reply, &reported, information, buffer != nullptr ? &bytes : nullptr, length)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    if (reported && target != nullptr) {
        Report(link, *target, status, *information);
    }
    return status;
}

// A call whose answer is one handle: the handle, or the call's failure.
NTSTATUS CallForHandle(RemoteLink& link, wire::Op op, wire::Writer& body, HANDLE* handle)
{
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(op, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    const HANDLE answered = answer.Handle();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *handle = answered;
    return status;
}

}  // namespace

NTSTATUS CreatePipeInstance(RemoteLink& link, std::u16string_view ntName, const PipeParameters& parameters,
                            HANDLE* server)
{
    *server = nullptr;
    uint8_t flags = 0;
    flags |= parameters.serverReads ? wire::kPipeServerReads : 0;
    flags |= parameters.serverWrites ? wire::kPipeServerWrites : 0;
    flags |= parameters.overlapped ? wire::kPipeOverlapped : 0;
    flags |= parameters.messageType ? wire::kPipeMessageType : 0;
    flags |= parameters.messageRead ? wire::kPipeMessageRead : 0;
    wire::Writer body;
    body.String16(ntName.substr(0, wire::kMaxString));
    body.U8(flags);
    body.U32(parameters.maxInstances);
    body.U32(parameters.outBufferSize);
    body.U32(parameters.inBufferSize);
    body.U32(parameters.defaultTimeoutMs);
    return CallForHandle(link, wire::Op::PipeCreate, body, server);
}

bool IsPipeName(RemoteLink& link, std::u16string_view ntName)
{
    wire::Writer body;
    body.String16(ntName.substr(0, wire::kMaxString));
    std::vector<uint8_t> reply;
    if (!NT_SUCCESS(link.Call(wire::Op::PipeIsName, body.Data(), &reply))) {
        return false;
    }
    wire::Reader answer(reply);
    const bool isPipe = answer.Bool();
    return answer.Complete() && isPipe;
}

NTSTATUS OpenPipe(RemoteLink& link, std::u16string_view ntName, ACCESS_MASK access, bool overlapped, HANDLE* client)
{
    *client = nullptr;
    wire::Writer body;
    body.String16(ntName.substr(0, wire::kMaxString));
    body.U32(access);
    body.U8(overlapped ? 1 : 0);
    return CallForHandle(link, wire::Op::PipeOpen, body, client);
}

NTSTATUS ConnectPipe(RemoteLink& link, HANDLE server, const AsyncTarget* target)
{
    wire::Writer body;
    body.Handle(server);
    body.U8(Overlapped(target) ? 1 : 0);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::PipeConnect, body.Data(), &reply);
    ULONG_PTR information = 0;
    return Started(link, status, reply, server, nullptr, 0, target, &information);
}

NTSTATUS DisconnectPipe(RemoteLink& link, HANDLE server)
{
    wire::Writer body;
    body.Handle(server);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::PipeDisconnect, body.Data(), &reply);
    SettlePipeRequests(link, server);
    return status;
}

NTSTATUS PipeClientProcessId(RemoteLink& link, HANDLE server, ULONG* processId)
{
    wire::Writer body;
    body.Handle(server);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::PipeClientProcessId, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    const ULONG id = answer.U32();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *processId = id;
    return status;
}

NTSTATUS ReadPipe(RemoteLink& link, HANDLE end, void* buffer, ULONG length, const AsyncTarget* target,
                  ULONG_PTR* information)
{
    *information = 0;
    if (length > wire::kMaxIoBuffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    wire::Writer body;
    body.Handle(end);
    body.U32(length);
    body.U8(Overlapped(target) ? 1 : 0);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::PipeRead, body.Data(), &reply);
    return Started(link, status, reply, end, buffer, length, target, information);
}

NTSTATUS WritePipe(RemoteLink& link, HANDLE end, const void* buffer, ULONG length, const AsyncTarget* target,
                   ULONG_PTR* information)
{
    *information = 0;
    if (length > wire::kMaxIoBuffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    wire::Writer body;
    body.Handle(end);
    body.Bytes({static_cast<const uint8_t*>(buffer), buffer != nullptr ? length : 0});
    body.U8(Overlapped(target) ? 1 : 0);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::PipeWrite, body.Data(), &reply);
    if (reply.empty()) {
        return status;
    }
    bool reported = false;
    if (!AtOnce(reply, &reported, information, nullptr, 0)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (reported && target != nullptr) {
        Report(link, *target, status, *information);
    }
    return status;
}

NTSTATUS WaitPipe(RemoteLink& link, std::u16string_view ntName, const ULONG* timeoutMs)
{
    wire::Writer body;
    body.String16(ntName.substr(0, wire::kMaxString));
    body.U8(timeoutMs != nullptr ? 1 : 0);
    body.U32(timeoutMs != nullptr ? *timeoutMs : 0);
    std::vector<uint8_t> reply;
    return link.Call(wire::Op::PipeWait, body.Data(), &reply);
}

void SettlePipeRequests(RemoteLink& link, HANDLE handle)
{
    Collectors& collectors = TheCollectors();
    std::unique_lock guard(collectors.lock);
    collectors.changed.wait(guard, [&] { return !collectors.running.contains({&link, handle}); });
}

void SettlePipeRequests(RemoteLink& link)
{
    Collectors& collectors = TheCollectors();
    std::unique_lock guard(collectors.lock);
    collectors.changed.wait(guard, [&] {
        auto it = collectors.running.lower_bound({&link, nullptr});
        return it == collectors.running.end() || it->first.first != &link;
    });
}

}  // namespace platform::gateway::remote
