// The machine host's services beyond device files: named pipes between
// client processes (and with pipes of the host's own processes), device and
// power notices, kernel-streaming requests, the process list and program
// start.
//
// A pipe request that waits is run in the client's process with a status
// block, a buffer and an event of the host's making in that process; the
// client collects its end with PipeAwait. The block stays the process's
// memory until the request has ended, so a request that ends late never
// writes into memory that went back.
#include "machine_host.h"

#include <ks.h>

#include "gateway.h"
#include "gateway_pipes.h"
#include "gateway_wire.h"

#include "process.h"
#include "user_memory.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <random>

namespace platform::host {

namespace {

// Gateway calls below take a source location. The host serves them for a client, so they all pass
// this one constant, and it names this line rather than the line of the single call.
const std::source_location kServiceHere = std::source_location::current();

constexpr NTSTATUS kMalformed = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS kClientGone = static_cast<NTSTATUS>(0xC000010AL);  // STATUS_PROCESS_IS_TERMINATING

// The most pipe requests a client process may have pending at once.
constexpr size_t kMaxPendingPipeRequests = 64;

// A pipe request's memory in the client's process: the status block, then the buffer.
struct PipeRequestBlock {
    // TakeBlock supplies the block along with its capacity, and ReturnBlock wants that same
    // capacity back, so the two fields travel together. `length` is the caller's own buffer size
    // and bounds what is copied into a reply.
    uint8_t* block = nullptr;
    size_t capacity = 0;
    HANDLE event = nullptr;
    ULONG length = 0;

    ULONG_PTR* IoStatus() const { return reinterpret_cast<ULONG_PTR*>(block); }
    // The buffer starts right after two pointer-sized words, the status and the information. With
    // 8-byte words that is 16 bytes in, so a request for 100 bytes takes a block of at least 116.
    uint8_t* Buffer() const { return block + 2 * sizeof(ULONG_PTR); }
    NTSTATUS Status() const
    {
        // The slot is pointer-sized but a status has 32 bits, so the upper half is cut off before
        // the conversion. The acquire load makes the buffer and the information word visible to
        // whoever sees a final status here.
        return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&IoStatus()[0], __ATOMIC_ACQUIRE)));
    }
    // The load is relaxed and relies on the acquire in Status(). Read the status first, see that
    // it is no longer STATUS_PENDING, and only then use this value.
    ULONG_PTR Information() const { return __atomic_load_n(&IoStatus()[1], __ATOMIC_RELAXED); }
};

// The most notice subscriptions a client process may hold, and the most
// notices one keeps for a client that does not collect them (the oldest go).
constexpr size_t kMaxSubscriptions = 64;
// When a queue is full, Push drops from the front: the notice after the 1024th pushes out the
// first, so a slow client loses history but still learns the latest state.
constexpr size_t kMaxQueuedNotices = 1024;
// How long NoticeNext waits before the client asks again.
constexpr auto kNoticeWait = std::chrono::milliseconds(250);

// For power notices the class GUID and the symbolic link stay empty, but NoticeNext still writes
// all three fields, so every notice has the same layout in a reply.
struct Notice {
    uint8_t kind = 0;
    GUID classGuid{};
    std::u16string symbolicLink;
};

// One subscription: the machine's notices queue here until the client takes them.
struct NoticeQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Notice> notices;
    // Set by NoticeCancel under `lock`, so that a NoticeNext that already holds the queue wakes
    // and reports the end instead of waiting out its time.
    bool cancelled = false;
    // The subscription objects are declared after the queue, the mutex and the condition, so C++
    // destroys them first. Keep that order: their callbacks push into the members above.
    // NoticeSubscribe fills just one of the two.
    std::unique_ptr<gateway::InterfaceNotifications> interfaces;
    std::unique_ptr<gateway::PowerNotifications> power;

    void Push(Notice notice)
    {
        std::lock_guard guard(lock);
        if (notices.size() == kMaxQueuedNotices) {
            notices.pop_front();
        }
        notices.push_back(std::move(notice));
        changed.notify_all();
    }
};

}  // namespace

// What one client process has open with this handler: pipe requests that pend and notice
// subscriptions, both found by id. `lock` guards the maps and the id generator, while each
// NoticeQueue has a lock of its own that is taken after this one has been let go.
struct RequestHandler::Services {
    std::mutex lock;
    std::map<uint64_t, PipeRequestBlock> pending;
    // The pointers are shared because NoticeNext waits on a queue without holding `lock`. Its own
    // reference keeps the queue alive if NoticeCancel takes the entry out of the map meanwhile.
    std::map<uint64_t, std::shared_ptr<NoticeQueue>> notices;
    std::mt19937_64 ids{std::random_device{}()};

    // A new id, unused by pipe requests and subscriptions (under `lock`).
    uint64_t NewId()
    {
        // Zero is drawn again like an id in use, so no request or subscription has the id 0.
        // Pending requests and subscriptions share one number space, so an id is found in at most
        // one of the two maps.
        uint64_t id = 0;
        do {
            id = ids();
        } while (id == 0 || pending.contains(id) || notices.contains(id));
        return id;
    }

    ~Services()
    {
        // The subscriptions end before the queues they fill go.
        for (auto& [id, queue] : notices) {
            queue->interfaces.reset();
            queue->power.reset();
        }
    }
};

RequestHandler::Services& RequestHandler::TheServices()
{
    // Created at the first use, under m_memoryLock. Callers must therefore not hold that lock
    // already. They fetch the reference first and then take services.lock, so the two locks are
    // not nested.
    std::lock_guard guard(m_memoryLock);
    if (!m_services) {
        m_services = std::make_shared<Services>();
    }
    return *m_services;
}

// Serves one request of the client: each case reads its whole body, checks Complete() before it
// acts, calls the gateway and writes its results to `out`. Nothing reaches `reply` until `done`
// moves `out` there, so a plain `return` answers with a status and an empty body.
NTSTATUS RequestHandler::HandleService(uint16_t op, std::span<const uint8_t> body, std::vector<uint8_t>* reply)
{
    reply->clear();
    // The gateway calls below name no process. The scope ties their handles and objects to the
    // client's process for as long as the request is served.
    ProcessScope scope(m_process);
    wire::Reader in(body);
    wire::Writer out;
    auto done = [&](NTSTATUS status) {
        *reply = std::move(out.Data());
        return status;
    };

    // A block of the process's memory and an event for one pipe request.
    auto makeRequest = [&](ULONG length, PipeRequestBlock* request) -> NTSTATUS {
        request->length = length;
        // One block holds both the status words and the buffer, so a request without data, such as
        // a connect, still gets room for its status.
        request->block = TakeBlock(2 * sizeof(ULONG_PTR) + length, &request->capacity);
        if (request->block == nullptr) {
            // No memory has two causes, and the client is told which: its process has ended, or
            // there is simply no room.
            return m_ended ? kClientGone : STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = gateway::CreateEventObject(true, false, &request->event, kServiceHere);
        if (!NT_SUCCESS(status)) {
            ReturnBlock(request->block, request->capacity);
            return status;
        }
        std::lock_guard guard(m_memoryLock);
        // The end of the process is checked under m_memoryLock before the block is first written,
        // because the process's memory may be gone once m_ended is set.
        if (m_ended) {
            return kClientGone;
        }
        // The status must say STATUS_PENDING before the request is issued. The later checks take
        // any other value as the sign that the request has reported its end.
        request->IoStatus()[0] = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
        request->IoStatus()[1] = 0;
        return STATUS_SUCCESS;
    };
    // Once the request has ended (or never began), its memory and event go;
    // a request that still pends keeps its block until the process ends.
    auto dropRequest = [&](const PipeRequestBlock& request) {
        gateway::Close(request.event, kServiceHere);
        if (request.Status() != STATUS_PENDING) {
            ReturnBlock(request.block, request.capacity);
        }
    };
    // The answer of a request that did not pend: whether it reported to the
    // caller's target, what it transferred and (for a read) the bytes.
    auto answerAtOnce = [&](const PipeRequestBlock& request, NTSTATUS status, ULONG_PTR information, bool read) {
        std::lock_guard guard(m_memoryLock);
        if (m_ended) {
            return kClientGone;
        }
        // The first byte tells the client whether the request wrote its status block. The block
        // started as STATUS_PENDING, so a different value means it did.
        out.U8(request.Status() != STATUS_PENDING ? 1 : 0);
        out.U64(information);
        if (read) {
            // The test is NT_ERROR rather than a failed NT_SUCCESS, so a warning such as
            // STATUS_BUFFER_OVERFLOW still brings its bytes. The count is held to the buffer: an
            // information value of 100 with a length of 16 returns 16 bytes.
            const size_t back = NT_ERROR(status) ? 0 : std::min<size_t>(information, request.length);
            out.Bytes({request.Buffer(), back});
        }
        return status;
    };
    // Keeps a request that pends, under a new id.
    auto keepPending = [&](const PipeRequestBlock& request) {
        Services& services = TheServices();
        std::lock_guard guard(services.lock);
        const uint64_t id = services.NewId();
        // The map gets a copy of the block's description, and from here the entry stands for the
        // block and the event until PipeAwait takes it out. The id is all the client learns, with
        // STATUS_PENDING as the status.
        services.pending.emplace(id, request);
        out.U64(id);
        return done(STATUS_PENDING);
    };
    auto roomForAnother = [&] {
        Services& services = TheServices();
        std::lock_guard guard(services.lock);
        return services.pending.size() < kMaxPendingPipeRequests;
    };

    switch (static_cast<wire::Op>(op)) {
    case wire::Op::PipeCreate: {
        const std::u16string name = in.String16();
        const uint8_t flags = in.U8();
        gateway::PipeParameters parameters;
        parameters.maxInstances = in.U32();
        parameters.outBufferSize = in.U32();
        parameters.inBufferSize = in.U32();
        parameters.defaultTimeoutMs = in.U32();
        // A flag bit outside kPipeFlags refuses the request instead of being ignored, so a client
        // that asks for something unknown here finds out at once.
        if (!in.Complete() || (flags & ~wire::kPipeFlags) != 0) {
            return kMalformed;
        }
        parameters.serverReads = (flags & wire::kPipeServerReads) != 0;
        parameters.serverWrites = (flags & wire::kPipeServerWrites) != 0;
        parameters.overlapped = (flags & wire::kPipeOverlapped) != 0;
        parameters.messageType = (flags & wire::kPipeMessageType) != 0;
        parameters.messageRead = (flags & wire::kPipeMessageRead) != 0;
        HANDLE server = nullptr;
        const NTSTATUS status = gateway::CreatePipeInstance(name, parameters, &server, kServiceHere);
        if (NT_SUCCESS(status)) {
            out.Handle(server);
        }
        return done(status);
    }
    case wire::Op::PipeOpen: {
        const std::u16string name = in.String16();
        const ACCESS_MASK access = in.U32();
        const bool overlapped = in.Bool();
        if (!in.Complete()) {
            return kMalformed;
        }
        HANDLE client = nullptr;
        const NTSTATUS status = gateway::OpenPipe(name, access, overlapped, &client, kServiceHere);
        if (NT_SUCCESS(status)) {
            out.Handle(client);
        }
        return done(status);
    }
    case wire::Op::PipeIsName: {
        const std::u16string name = in.String16();
        if (!in.Complete()) {
            return kMalformed;
        }
        out.U8(gateway::IsPipeName(name) ? 1 : 0);
        return done(STATUS_SUCCESS);
    }
    case wire::Op::PipeDisconnect:
    case wire::Op::PipeClientProcessId: {
        const HANDLE server = in.Handle();
        if (!in.Complete()) {
            return kMalformed;
        }
        if (static_cast<wire::Op>(op) == wire::Op::PipeDisconnect) {
            // A disconnect has a status and nothing else to report, so it returns without `done`.
            // The process id shares the case because both bodies are one server handle.
            return gateway::DisconnectPipe(server, kServiceHere);
        }
        ULONG id = 0;
        const NTSTATUS status = gateway::PipeClientProcessId(server, &id, kServiceHere);
        if (NT_SUCCESS(status)) {
            out.U32(id);
        }
        return done(status);
    }
    case wire::Op::PipeWait: {
        const std::u16string name = in.String16();
        const bool hasTimeout = in.Bool();
        // The time-out is read even when the flag says there is none, so the body has one fixed
        // layout. Without the flag the gateway gets a null pointer in place of a time.
        const ULONG timeout = in.U32();
        if (!in.Complete()) {
            return kMalformed;
        }
        return gateway::WaitPipe(name, hasTimeout ? &timeout : nullptr, kServiceHere);
    }
    case wire::Op::PipeConnect:
    case wire::Op::PipeRead: {
        const bool read = static_cast<wire::Op>(op) == wire::Op::PipeRead;
        const HANDLE end = in.Handle();
        // A connect carries no length field and moves no data. Its length of 0 gives a block with
        // just the two status words.
        const uint32_t length = read ? in.U32() : 0;
        const bool overlapped = in.Bool();
        if (!in.Complete() || length > wire::kMaxIoBuffer) {
            return kMalformed;
        }
        // The limit applies to overlapped requests, and it is checked before memory, an event or
        // the pipe itself is touched, so a refusal leaves nothing to undo.
        if (overlapped && !roomForAnother()) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PipeRequestBlock request;
        NTSTATUS status = makeRequest(length, &request);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The target points into the client process's memory and at the event made for this
        // request. It is passed on for overlapped requests alone; the others run with a null
        // target.
        gateway::AsyncTarget target;
        target.ioStatus = request.IoStatus();
        target.event = request.event;
        ULONG_PTR information = 0;
        if (read) {
            status = gateway::ReadPipe(end, request.Buffer(), length, overlapped ? &target : nullptr, &information,
                                       kServiceHere);
        } else {
            status = gateway::ConnectPipe(end, overlapped ? &target : nullptr, kServiceHere);
        }
        if (status == STATUS_PENDING) {
            return keepPending(request);  // (it may have ended meanwhile: PipeAwait finds it so)
        }
        status = answerAtOnce(request, status, information, read);
        dropRequest(request);
        return done(status);
    }
    case wire::Op::PipeWrite: {
        const HANDLE end = in.Handle();
        const std::span<const uint8_t> data = in.Bytes(wire::kMaxIoBuffer);
        const bool overlapped = in.Bool();
        if (!in.Complete()) {
            return kMalformed;
        }
        PipeRequestBlock request;
        NTSTATUS status = makeRequest(static_cast<ULONG>(data.size()), &request);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        {
            std::lock_guard guard(m_memoryLock);
            if (m_ended) {
                return kClientGone;
            }
            // The guard keeps memcpy away from the data pointer of an empty span, which may be
            // null. A write of zero bytes still goes on to the pipe.
            if (!data.empty()) {
                std::memcpy(request.Buffer(), data.data(), data.size());
            }
        }
        gateway::AsyncTarget target;
        target.ioStatus = request.IoStatus();
        target.event = request.event;
        ULONG_PTR information = 0;
        status = gateway::WritePipe(end, request.Buffer(), static_cast<ULONG>(data.size()),
                                    overlapped ? &target : nullptr, &information, kServiceHere);
        status = answerAtOnce(request, status, information, false);
        dropRequest(request);
        return done(status);
    }
    case wire::Op::PipeAwait: {
        const uint64_t id = in.U64();
        if (!in.Complete()) {
            return kMalformed;
        }
        PipeRequestBlock request;
        {
            Services& services = TheServices();
            std::lock_guard guard(services.lock);
            auto it = services.pending.find(id);
            if (it == services.pending.end()) {
                return STATUS_NOT_FOUND;
            }
            request = it->second;
            // The entry leaves the map before the wait, so one caller alone collects a request. A
            // second PipeAwait with the same id gets STATUS_NOT_FOUND, and services.lock is free
            // while this one waits.
            services.pending.erase(it);
        }
        const NTSTATUS waited = gateway::Wait({&request.event, 1}, false, nullptr, kServiceHere);
        std::unique_lock guard(m_memoryLock);
        if (m_ended) {
            return kClientGone;
        }
        const NTSTATUS status = request.Status();
        if (waited != STATUS_WAIT_0 || status == STATUS_PENDING) {
            // The process is ending (or the client closed the event's handle):
            // the request goes with the process.
            guard.unlock();
            dropRequest(request);
            return NT_ERROR(waited) ? waited : STATUS_CANCELLED;
        }
        const ULONG_PTR information = request.Information();
        // The reply carries the pipe request's own status as data, and the operation itself
        // answers STATUS_SUCCESS. A read that ended with an error is thus told apart from an await
        // that failed.
        out.U32(static_cast<uint32_t>(status));
        out.U64(information);
        const size_t back = NT_ERROR(status) ? 0 : std::min<size_t>(information, request.length);
        out.Bytes({request.Buffer(), back});
        guard.unlock();
        dropRequest(request);
        return done(STATUS_SUCCESS);
    }
    case wire::Op::NoticeSubscribe: {
        const uint8_t source = in.U8();
        const GUID classGuid = in.Guid();
        if (!in.Complete() || source > wire::kNoticePower) {
            return kMalformed;
        }
        Services& services = TheServices();
        {
            std::lock_guard guard(services.lock);
            if (services.notices.size() >= kMaxSubscriptions) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        auto queue = std::make_shared<NoticeQueue>();
        // The queue owns the subscription and the subscription owns its callback. A strong pointer
        // in the callback would close that ring and keep the queue alive for ever, so it holds a
        // weak one, and a notice that finds the queue gone is dropped.
        std::weak_ptr<NoticeQueue> weak = queue;
        if (source == wire::kNoticeInterfaces) {
            queue->interfaces = std::make_unique<gateway::InterfaceNotifications>(
                classGuid, [weak](const gateway::InterfaceNotice& notice) {
                    if (auto held = weak.lock()) {
                        held->Push({notice.arrival ? wire::kNoticeArrival : wire::kNoticeRemoval, notice.classGuid,
                                    notice.symbolicLink});
                    }
                });
        } else {
            queue->power = std::make_unique<gateway::PowerNotifications>([weak](bool resumed) {
                if (auto held = weak.lock()) {
                    held->Push({resumed ? wire::kNoticeResume : wire::kNoticeSleep, GUID{}, {}});
                }
            });
        }
        std::lock_guard guard(services.lock);
        const uint64_t id = services.NewId();
        services.notices.emplace(id, std::move(queue));
        out.U64(id);
        return done(STATUS_SUCCESS);
    }
    case wire::Op::NoticeNext:
    case wire::Op::NoticeCancel: {
        const uint64_t id = in.U64();
        if (!in.Complete()) {
            return kMalformed;
        }
        std::shared_ptr<NoticeQueue> queue;
        {
            Services& services = TheServices();
            std::lock_guard guard(services.lock);
            auto it = services.notices.find(id);
            if (it == services.notices.end()) {
                return STATUS_NOT_FOUND;
            }
            queue = it->second;
            if (static_cast<wire::Op>(op) == wire::Op::NoticeCancel) {
                services.notices.erase(it);
            }
        }
        if (static_cast<wire::Op>(op) == wire::Op::NoticeCancel) {
            // The subscriptions end before the queue's lock is taken, since their callbacks take
            // that lock in Push. The entry has already left the map, so one cancel alone gets here
            // for a queue.
            queue->interfaces.reset();
            queue->power.reset();
            std::lock_guard guard(queue->lock);
            queue->cancelled = true;
            queue->changed.notify_all();
            return STATUS_SUCCESS;
        }
        std::unique_lock guard(queue->lock);
        // The wait is bounded, so the client gets STATUS_TIMEOUT after 250 ms without a notice and
        // has to ask again. Cancelling and a new notice both end it early.
        if (!queue->changed.wait_for(guard, kNoticeWait, [&] { return queue->cancelled || !queue->notices.empty(); })) {
            return STATUS_TIMEOUT;
        }
        // A notice still queued is delivered even if the subscription was cancelled meanwhile.
        // STATUS_CANCELLED is the answer once the wait ended and the queue is empty.
        if (queue->notices.empty()) {
            return STATUS_CANCELLED;
        }
        const Notice notice = std::move(queue->notices.front());
        queue->notices.pop_front();
        out.U8(notice.kind);
        out.Guid(notice.classGuid);
        out.String16(notice.symbolicLink);
        return done(STATUS_SUCCESS);
    }
    case wire::Op::StreamControl:
        // The body goes on unread, and StreamControl parses it with a reader of its own and fills
        // the reply itself.
        return StreamControl(body, reply);
    case wire::Op::ProcessSnapshot: {
        if (!in.Complete()) {
            return kMalformed;
        }
        HANDLE snapshot = nullptr;
        const NTSTATUS status = gateway::CreateProcessSnapshot(&snapshot, kServiceHere);
        if (NT_SUCCESS(status)) {
            out.Handle(snapshot);
        }
        return done(status);
    }
    case wire::Op::SnapshotProcess: {
        const HANDLE snapshot = in.Handle();
        const bool first = in.Bool();
        if (!in.Complete()) {
            return kMalformed;
        }
        gateway::RunningProcess entry;
        const NTSTATUS status = gateway::SnapshotProcess(snapshot, first, &entry, kServiceHere);
        if (NT_SUCCESS(status)) {
            out.U32(entry.id);
            out.U32(entry.parentId);
            out.String16(entry.imageName);
        }
        return done(status);
    }
    case wire::Op::StartProgram: {
        const std::u16string path = in.String16();
        const std::u16string commandLine = in.String16();
        const bool wantHandle = in.Bool();
        if (!in.Complete() || path.empty()) {
            return kMalformed;
        }
        if (m_launcher == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        PEPROCESS started = nullptr;
        // Start hands back a referenced process object. The id and the handle are taken while that
        // reference holds the object, and it is dropped afterwards, so the client's handle, if it
        // wanted one, is what remains here.
        const NTSTATUS status = m_launcher->Start(m_process, path, commandLine, &started);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ProcessManager& processes = Kernel::Current().Processes();
        out.U32(processes.Id(started));
        // The rights add up to 0x1FFFFF: 0xF0000 for the standard rights, 0x100000 for SYNCHRONIZE
        // and 0xFFFF for the process's own.
        constexpr ACCESS_MASK kProcessAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;
        out.Handle(wantHandle ? processes.Handles(m_process).Insert(started, *PsProcessType, kProcessAllAccess,
                                                                    kServiceHere)
                              : nullptr);
        ObDereferenceObject(started);
        return done(STATUS_SUCCESS);
    }
    case wire::Op::ProcessExitCode: {
        const HANDLE process = in.Handle();
        if (!in.Complete()) {
            return kMalformed;
        }
        ULONG code = 0;
        const NTSTATUS status = gateway::ProcessExitCode(process, &code, kServiceHere);
        if (NT_SUCCESS(status)) {
            out.U32(code);
        }
        return done(status);
    }
    default:
        break;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Carries a streaming read or write: it checks the whole body first, lays headers and frames out
// in one block of the client's memory, sends them to the pin and copies the results back. Frame
// pointers are set here, because the client's own addresses mean nothing to the driver.
NTSTATUS RequestHandler::StreamControl(std::span<const uint8_t> body, std::vector<uint8_t>* reply)
{
    wire::Reader in(body);
    const HANDLE pin = in.Handle();
    const ULONG code = in.U32();
    const uint32_t count = in.U32();
    if (in.Failed() || (code != IOCTL_KS_READ_STREAM && code != IOCTL_KS_WRITE_STREAM) || count == 0 ||
        count > wire::kMaxStreamHeaders) {
        return kMalformed;
    }
    const bool write = code == IOCTL_KS_WRITE_STREAM;
    struct Frame {
        KSSTREAM_HEADER header{};
        uint32_t extent = 0;
        std::span<const uint8_t> data;
        size_t offset = 0;  // of the frame in the block
    };
    std::vector<Frame> frames(count);
    // The headers stand together at the front of the block, as the driver expects an array, and
    // the frames follow them. `size` is the running end of the layout.
    size_t size = count * sizeof(KSSTREAM_HEADER);
    for (Frame& frame : frames) {
        const std::span<const uint8_t> header = in.Bytes(sizeof(KSSTREAM_HEADER));
        frame.extent = in.U32();
        frame.data = in.Bytes(wire::kMaxIoBuffer);
        // Data may be shorter than its frame but not longer, and a read may bring none. The
        // extents and the count are bounded, so the sums below cannot wrap.
        if (in.Failed() || header.size() != sizeof(KSSTREAM_HEADER) || frame.extent > wire::kMaxIoBuffer ||
            frame.data.size() > frame.extent || (!write && !frame.data.empty())) {
            return kMalformed;
        }
        std::memcpy(&frame.header, header.data(), sizeof(KSSTREAM_HEADER));
        // Each frame starts on a multiple of 8. With headers that end at H, frames of 10 and 20
        // bytes lie at H and H + 16, and the block ends at H + 36.
        size = (size + 7) & ~size_t{7};
        frame.offset = size;
        size += frame.extent;
        // The limit allows kMaxIoBuffer for the frames together, plus the headers and up to 8
        // bytes of padding each. The padding of at most 7 bytes per frame can therefore not push
        // an allowed request over it.
        if (size > wire::kMaxIoBuffer + count * (sizeof(KSSTREAM_HEADER) + 8)) {
            return kMalformed;
        }
    }
    if (!in.Complete()) {
        return kMalformed;
    }

    // The headers and their frames, in the process's memory.
    size_t capacity = 0;
    uint8_t* block = TakeBlock(size, &capacity);
    if (block == nullptr) {
        return m_ended ? kClientGone : STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        std::lock_guard guard(m_memoryLock);
        if (m_ended) {
            return kClientGone;
        }
        // Whatever the client sent no bytes for, padding and the rest of a short frame included,
        // reads as zeros to the driver.
        std::memset(block, 0, size);
        for (uint32_t i = 0; i < count; ++i) {
            Frame& frame = frames[i];
            // The extent and the pointer in the client's header are replaced by the checked extent
            // and the frame's place in the block. An empty frame gets a null pointer.
            frame.header.FrameExtent = frame.extent;
            frame.header.Data = frame.extent != 0 ? block + frame.offset : nullptr;
            std::memcpy(block + i * sizeof(KSSTREAM_HEADER), &frame.header, sizeof(KSSTREAM_HEADER));
            if (!frame.data.empty()) {
                std::memcpy(block + frame.offset, frame.data.data(), frame.data.size());
            }
        }
    }
    ULONG_PTR information = 0;
    // The length covers the headers alone; the driver reaches the frames through the Data
    // pointers. No OVERLAPPED-style target is passed, so the block is read back once the call
    // returns.
    const NTSTATUS status = gateway::DeviceControl(pin, code, nullptr, 0, block,
                                                   static_cast<ULONG>(count * sizeof(KSSTREAM_HEADER)), nullptr,
                                                   &information, kServiceHere);
    std::unique_lock guard(m_memoryLock);
    if (m_ended) {
        return kClientGone;
    }
    // Each header as the driver left it and, for a read, the bytes it filled
    // (however the driver changed the header, no more than the frame).
    wire::Writer out;
    out.U64(information);
    for (uint32_t i = 0; i < count; ++i) {
        KSSTREAM_HEADER header;
        std::memcpy(&header, block + i * sizeof(KSSTREAM_HEADER), sizeof(header));
        out.Bytes({block + i * sizeof(KSSTREAM_HEADER), sizeof(KSSTREAM_HEADER)});
        // DataUsed comes from memory the driver has written, so it is capped by the extent kept in
        // `frames`: 500 reported for a frame of 128 gives 128 bytes. A write or an error returns
        // an empty run for each frame, and the headers come back in either case.
        const size_t back = write || NT_ERROR(status) ? 0 : std::min<size_t>(header.DataUsed, frames[i].extent);
        out.Bytes({block + frames[i].offset, back});
    }
    guard.unlock();
    ReturnBlock(block, capacity);
    *reply = std::move(out.Data());
    return status;
}

}  // namespace platform::host
