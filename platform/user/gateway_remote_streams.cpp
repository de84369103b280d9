// The gateway's client side of threads, kernel-streaming requests and the
// process list: what WinMM (its reader thread, its pin reads and writes), the
// drivers' user parts (the ASIO driver's pipe server) and the programs'
// search for each other need in a client process.
#include "gateway_remote.h"

#include <ks.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <system_error>

namespace platform::gateway::remote {

namespace {

constexpr ULONG kStillActive = 259;  // STILL_ACTIVE

struct RunningThread {
    std::atomic<ULONG> exitCode{kStillActive};
    bool ended = false;
    bool closeAsked = false;
};

struct Threads {
    std::mutex lock;
    std::map<std::pair<RemoteLink*, HANDLE>, std::shared_ptr<RunningThread>> byHandle;
};

Threads& TheThreads()
{
    // Kept for the process's life: threads may run while it exits.
    static auto* threads = new Threads;
    return *threads;
}

}  // namespace

NTSTATUS CreateThread(RemoteLink& link, std::function<ULONG()> body, HANDLE* thread, ULONG* threadId)
{
    *thread = nullptr;
    HANDLE handle = nullptr;
    NTSTATUS status = CreateEventObject(link, true, false, &handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto running = std::make_shared<RunningThread>();
    {
        std::lock_guard guard(TheThreads().lock);
        TheThreads().byHandle[{&link, handle}] = running;
    }
    std::promise<ULONG> id;
    std::future<ULONG> started = id.get_future();
    // The link stays until the thread's last call (its close) is done.
    link.HoldForThread();
    try {
        std::thread([&link, handle, running, body = std::move(body), id = std::move(id)]() mutable {
            id.set_value(static_cast<ULONG>(::syscall(SYS_gettid)));
            RemoteScope scope(&link);
            const ULONG exitCode = body();
            running->exitCode = exitCode;
            bool close = false;
            {
                // Signalled under the lock: a close that comes meanwhile
                // waits, then finds the thread ended and closes at once.
                std::lock_guard guard(TheThreads().lock);
                SetEvent(link, handle);
                running->ended = true;
                close = running->closeAsked;
                if (close) {
                    TheThreads().byHandle.erase({&link, handle});
                }
            }
            if (close) {
                Close(link, handle);
            }
            link.ReleaseFromThread();
        }).detach();
    } catch (const std::system_error&) {
        link.ReleaseFromThread();
        {
            std::lock_guard guard(TheThreads().lock);
            TheThreads().byHandle.erase({&link, handle});
        }
        Close(link, handle);
        return STATUS_NO_MEMORY;
    }
    const ULONG tid = started.get();
    if (threadId != nullptr) {
        *threadId = tid;
    }
    *thread = handle;
    return STATUS_SUCCESS;
}

NTSTATUS ThreadExitCode(RemoteLink& link, HANDLE thread, ULONG* exitCode)
{
    std::lock_guard guard(TheThreads().lock);
    auto it = TheThreads().byHandle.find({&link, thread});
    if (it == TheThreads().byHandle.end()) {
        return STATUS_INVALID_HANDLE;
    }
    *exitCode = it->second->exitCode.load();
    return STATUS_SUCCESS;
}

bool DeferThreadClose(RemoteLink& link, HANDLE handle)
{
    std::lock_guard guard(TheThreads().lock);
    auto it = TheThreads().byHandle.find({&link, handle});
    if (it == TheThreads().byHandle.end()) {
        return false;
    }
    if (!it->second->ended) {
        it->second->closeAsked = true;
        return true;
    }
    TheThreads().byHandle.erase(it);
    return false;
}

bool IsStreamControl(ULONG ioControlCode)
{
    return ioControlCode == IOCTL_KS_READ_STREAM || ioControlCode == IOCTL_KS_WRITE_STREAM;
}

NTSTATUS StreamControl(RemoteLink& link, HANDLE pin, ULONG ioControlCode, void* headers, ULONG length,
                       const AsyncTarget* target, ULONG_PTR* information)
{
    *information = 0;
    if (target != nullptr) {
        return NotCarried("an overlapped kernel-streaming request");
    }
    const ULONG count = length / sizeof(KSSTREAM_HEADER);
    if (headers == nullptr || length % sizeof(KSSTREAM_HEADER) != 0 || count == 0 ||
        count > wire::kMaxStreamHeaders) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    auto* header = static_cast<KSSTREAM_HEADER*>(headers);
    const bool write = ioControlCode == IOCTL_KS_WRITE_STREAM;
    wire::Writer body;
    body.Handle(pin);
    body.U32(ioControlCode);
    body.U32(count);
    uint64_t total = 0;
    for (ULONG i = 0; i < count; ++i) {
        total += header[i].FrameExtent;
        if (total > wire::kMaxIoBuffer || (header[i].Data == nullptr && header[i].FrameExtent != 0) ||
            (write && header[i].DataUsed > header[i].FrameExtent)) {
            return STATUS_INVALID_PARAMETER;
        }
        body.Bytes({reinterpret_cast<const uint8_t*>(&header[i]), sizeof(KSSTREAM_HEADER)});
        body.U32(header[i].FrameExtent);
        body.Bytes({static_cast<const uint8_t*>(header[i].Data), write ? header[i].DataUsed : 0});
    }
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::StreamControl, body.Data(), &reply);
    if (reply.empty()) {
        return status;
    }
    wire::Reader answer(reply);
    const uint64_t transferred = answer.U64();
    for (ULONG i = 0; i < count && !answer.Failed(); ++i) {
        const std::span<const uint8_t> returned = answer.Bytes(sizeof(KSSTREAM_HEADER));
        const std::span<const uint8_t> data = answer.Bytes(header[i].FrameExtent);
        if (answer.Failed() || returned.size() != sizeof(KSSTREAM_HEADER)) {
            return STATUS_UNSUCCESSFUL;
        }
        // The header as the driver left it, pointing at the caller's own frame.
        PVOID frame = header[i].Data;
        std::memcpy(&header[i], returned.data(), sizeof(KSSTREAM_HEADER));
        header[i].Data = frame;
        if (!data.empty()) {
            std::memcpy(frame, data.data(), data.size());
        }
    }
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *information = static_cast<ULONG_PTR>(transferred);
    return status;
}

NTSTATUS CreateProcessSnapshot(RemoteLink& link, HANDLE* snapshot)
{
    *snapshot = nullptr;
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::ProcessSnapshot, {}, &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    const HANDLE handle = answer.Handle();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *snapshot = handle;
    return status;
}

NTSTATUS SnapshotProcess(RemoteLink& link, HANDLE snapshot, bool first, RunningProcess* process)
{
    wire::Writer body;
    body.Handle(snapshot);
    body.U8(first ? 1 : 0);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::SnapshotProcess, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    RunningProcess entry;
    entry.id = answer.U32();
    entry.parentId = answer.U32();
    entry.imageName = answer.String16();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *process = std::move(entry);
    return status;
}

NTSTATUS StartProgram(RemoteLink& link, std::u16string_view path, std::u16string_view commandLine, HANDLE* process,
                      ULONG* processId)
{
    if (path.size() > wire::kMaxString || commandLine.size() > wire::kMaxString) {
        return STATUS_NAME_TOO_LONG;
    }
    wire::Writer body;
    body.String16(path);
    body.String16(commandLine);
    body.U8(process != nullptr ? 1 : 0);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::StartProgram, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    const ULONG id = answer.U32();
    const HANDLE handle = answer.Handle();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    if (process != nullptr) {
        *process = handle;
    }
    if (processId != nullptr) {
        *processId = id;
    }
    return status;
}

NTSTATUS ProcessExitCode(RemoteLink& link, HANDLE process, ULONG* exitCode)
{
    wire::Writer body;
    body.Handle(process);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::ProcessExitCode, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    const ULONG code = answer.U32();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *exitCode = code;
    return status;
}

}  // namespace platform::gateway::remote
