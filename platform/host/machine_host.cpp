// The machine host's socket, its client processes and their requests.
#include "machine_host.h"

#include <devioctl.h>

#include "gateway.h"
#include "gateway_host.h"
#include "gateway_remote.h"
#include "gateway_wire.h"

#include "pool.h"
#include "process.h"
#include "user_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>

namespace platform::host {

namespace {

// The exit status of a client process whose Linux process went away.
constexpr NTSTATUS kRevisionMismatch = static_cast<NTSTATUS>(0xC0000059L);  // STATUS_REVISION_MISMATCH
// Also the answer to a request that comes in, or is still copying its buffers, once the client's
// process has begun to end.
constexpr NTSTATUS kClientGone = static_cast<NTSTATUS>(0xC000010AL);  // STATUS_PROCESS_IS_TERMINATING

using wire::SendAll;
using wire::ReceiveAll;

// Reads and drops exactly `length` bytes in pieces of at most 4096: a length of 10000 takes reads
// of 4096, 4096 and 1808. False means the stream broke before all of them had come.
bool Skip(int socket, uint64_t length)
{
    uint8_t sink[4096];
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, sizeof(sink)));
        if (!ReceiveAll(socket, sink, chunk)) {
            return false;
        }
        length -= chunk;
    }
    return true;
}

// Header and body are joined in one buffer and handed to a single SendAll. The header's length
// counts the body only, so an empty body is sent as a bare header with length 0.
bool SendReply(int socket, NTSTATUS status, const std::vector<uint8_t>& body)
{
    wire::ReplyHeader header;
    header.length = static_cast<uint32_t>(body.size());
    header.status = status;
    std::vector<uint8_t> bytes(sizeof(header) + body.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    // An empty vector may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (!body.empty()) {
        std::memcpy(bytes.data() + sizeof(header), body.data(), body.size());
    }
    return SendAll(socket, bytes.data(), bytes.size());
}

// Request: header and body came whole. Oversized: the body was read and dropped, so the next
// header can still be read. Broken: the position in the stream is lost and the connection can only
// be given up.
enum class Received { Request, Oversized, Broken };

// One request; an oversized body is skipped so that the stream stays in step.
Received ReceiveRequest(int socket, wire::RequestHeader* header, std::vector<uint8_t>* body,
                        int* descriptor = nullptr)
{
    // A caller that passes `descriptor` also takes a file descriptor sent along with the header.
    // Serve does so for a connection's first request, where the client's heap file arrives; later
    // requests are read without one.
    if (descriptor != nullptr ? !wire::ReceiveWithDescriptor(socket, header, sizeof(*header), descriptor)
                              : !ReceiveAll(socket, header, sizeof(*header))) {
        return Received::Broken;
    }
    // The limit is checked before the resize, so the length the peer wrote cannot size an
    // allocation above kMaxBody.
    if (header->length > wire::kMaxBody) {
        return Skip(socket, header->length) ? Received::Oversized : Received::Broken;
    }
    body->resize(header->length);
    return ReceiveAll(socket, body->data(), body->size()) ? Received::Request : Received::Broken;
}

// A Windows executable name made of the client's program name: what is not a
// plain file-name character is dropped.
std::string WindowsName(std::string_view program)
{
    // At most the first 64 characters are looked at, counted before any are dropped. "my app"
    // becomes "myapp.exe", "tool.exe" stays as it is, and a name with nothing usable in it becomes
    // "client.exe".
    std::string name;
    for (char c : program.substr(0, 64)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            name += c;
        }
    }
    if (name.empty()) {
        name = "client";
    }
    // The size test comes first because size() - 4 would wrap around for a shorter name.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".exe") != 0) {
        name += ".exe";
    }
    return name;
}

// Taken once, so the gateway calls made for clients all carry this one location: the client's own
// source position does not travel with its request.
const std::source_location kHere = std::source_location::current();

// The count goes ahead of the strings, so an empty list is a lone 0 and the reader knows how many
// to take.
void PutStrings(wire::Writer& out, const std::vector<std::u16string>& strings)
{
    out.U32(static_cast<uint32_t>(strings.size()));
    for (const auto& text : strings) {
        out.String16(text);
    }
}

// The directory only this user may open.
bool PrivateDirectory(const std::filesystem::path& directory, std::string* error)
{
    // A directory that exists already is fine at this point; whether it is fit for use is decided
    // by the checks that follow, which a freshly made one goes through as well.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + directory.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat info{};
    // lstat does not follow a symbolic link, so a link that leads to a directory is refused here
    // too.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = directory.string() + " is not a directory";
        return false;
    }
    // The mask 077 picks the permission bits of group and others: mode 0750 leaves 050 and is
    // refused, 0700 leaves 0 and passes.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        *error = directory.string() + " must belong to this user and be closed to everyone else (mode 0700)";
        return false;
    }
    return true;
}

// A client's window (gateway_wire.h): its heap mapped here at the client's
// addresses, and the room where its views of kernel memory go. Its changes
// are numbered and wait here until a reply on any of the client's
// connections carries them; every reply also says up to which change the
// client must have applied before it goes on, because the change a call made
// may have gone out on another thread's reply that the client has not read
// yet.
class ClientSpace final : public SharedAddressSpace {
public:
    // `mappedHere` says whether this object owns the mapping and must remove it. The sizes are
    // taken as MapClientWindow has checked them: whole pages and not zero.
    ClientSpace(uintptr_t start, uint64_t heapBytes, uint64_t viewBytes, bool mappedHere)
        : m_start(start), m_heapBytes(heapBytes), m_viewBytes(viewBytes), m_mappedHere(mappedHere)
    {
        // At first the whole room is one free range, which begins where the heap ends.
        m_room.emplace(start + heapBytes, viewBytes);
    }

    ~ClientSpace() override
    {
        // Heap and room adjoin, so one munmap covers both, along with whatever was mapped over the
        // room. For a client in this same process the mapping is the client's own and stays.
        if (m_mappedHere) {
            ::munmap(reinterpret_cast<void*>(m_start), m_heapBytes + m_viewBytes);
        }
    }

    // Takes the lowest free range that is large enough and puts the rest back. With 0x10000 bytes
    // free at S, a request for 0x3000 returns S and leaves 0xD000 free at S + 0x3000. Null when no
    // single range is large enough, even if the free ranges together would be.
    void* ReserveView(size_t bytes) override
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_room.begin(); it != m_room.end(); ++it) {
            if (it->second >= bytes) {
                // Start and remainder are copied out first, because the erase below makes the
                // iterator invalid.
                const uintptr_t start = it->first;
                const size_t left = it->second - bytes;
                m_room.erase(it);
                if (left != 0) {
                    m_room.emplace(start + bytes, left);
                }
                return reinterpret_cast<void*>(start);
            }
        }
        return nullptr;
    }

    // Queues the news of a new view for the client. A view that DescribeView cannot describe gets
    // neither a notice nor a number.
    void ViewMapped(void* view) override
    {
        ViewPages pages;
        if (!DescribeView(view, &pages)) {
            return;
        }
        std::lock_guard guard(m_lock);
        // The notice and the step of m_last happen under one lock, so the number covers exactly
        // the notices queued up to then.
        m_notices.push_back({true, reinterpret_cast<uintptr_t>(pages.start), pages.bytes,
                             static_cast<uint64_t>(pages.fileOffset), pages.readOnly});
        ++m_last;
    }

    // Queues the news that a view is gone and gives its addresses back to the room. Both happen
    // under one lock, so a later view at the same addresses is queued behind this notice and the
    // client applies the two in the right order.
    void ViewUnmapped(void* start, size_t bytes) override
    {
        std::lock_guard guard(m_lock);
        const auto begin = reinterpret_cast<uintptr_t>(start);
        m_notices.push_back({false, begin, bytes, 0, false});
        ++m_last;
        // The freed range is joined with the neighbours it touches, so that large views still find
        // room after many small ones. With S to S+0x1000 and S+0x3000 onward free, releasing
        // 0x2000 bytes at S+0x1000 leaves a single range from S.
        auto [it, inserted] = m_room.emplace(begin, bytes);
        auto next = std::next(it);
        if (next != m_room.end() && it->first + it->second == next->first) {
            it->second += next->second;
            m_room.erase(next);
        }
        // The following range is already merged in, so adding it->second here carries all three
        // lengths when both neighbours were free.
        if (it != m_room.begin()) {
            auto previous = std::prev(it);
            if (previous->first + previous->second == it->first) {
                previous->second += it->second;
                m_room.erase(it);
            }
        }
    }

    // The notice for a reply on a connection that last told the client of
    // change `*told`: the changes no reply has carried yet (perhaps none),
    // and the number of the last change. Empty when nothing changed since.
    std::vector<uint8_t> TakeNotice(uint64_t* told)
    {
        std::lock_guard guard(m_lock);
        // With changes 1 and 2 waiting and two connections at 0, the first reply carries number 2
        // and both changes. The other connection's next reply carries number 2 and an empty list,
        // which tells the client to wait until it has applied what the first one brought.
        if (m_last == *told) {
            return {};
        }
        *told = m_last;
        // The order on the wire is the last number, the count, then for each change its kind,
        // start, length, file offset and read-only mark. The queue is in order of occurrence and
        // must be applied that way.
        wire::Writer out;
        out.U64(m_last);
        out.U32(static_cast<uint32_t>(m_notices.size()));
        for (const Notice& notice : m_notices) {
            out.U8(notice.mapped ? 1 : 0);
            out.U64(notice.start);
            out.U64(notice.bytes);
            out.U64(notice.offset);
            out.U8(notice.readOnly ? 1 : 0);
        }
        // Each change goes out once, on whichever connection replies first; the others learn only
        // the number.
        m_notices.clear();
        return std::move(out.Data());
    }

private:
    // One change of the room. When a view goes, offset and readOnly carry no meaning and are sent
    // as 0.
    struct Notice {
        bool mapped;
        uint64_t start;
        uint64_t bytes;
        uint64_t offset;
        bool readOnly;
    };

    const uintptr_t m_start;
    const uint64_t m_heapBytes;
    const uint64_t m_viewBytes;
    const bool m_mappedHere;
    // Guards the room, the notices and m_last, which calls on several of the client's connections
    // may change at once.
    std::mutex m_lock;
    // Free ranges as start address and length. They do not overlap, and ranges that touch are
    // merged when one is released.
    std::map<uintptr_t, size_t> m_room;
    std::vector<Notice> m_notices;
    uint64_t m_last = 0;  // the number of the last change; they count from 1
};

// Maps the client's window here at the client's addresses: its heap from
// `heapFile` (sealed against shrinking, so the host never touches a page
// that went), and the room reserved. A client in this very process already
// has it. kWindowTaken when the addresses are in use here.
NTSTATUS MapClientWindow(uint64_t start, uint64_t heapBytes, uint64_t viewBytes, int heapFile, bool samePid,
                         std::shared_ptr<ClientSpace>* space)
{
    // The end of the lower half of the 48-bit address space, where user addresses lie.
    constexpr uint64_t kTop = uint64_t{1} << 47;
    const uint64_t total = heapBytes + viewBytes;
    // The order of the tests matters. Both sizes are held to their limits before `total` is used,
    // and start is known to lie below kTop before it is subtracted from it. The three values are
    // or-ed together so that one remainder shows a stray low bit in any of them: with 4096-byte
    // pages, 0x10000, 0x2000 and 0x1800 leave 0x800 and are refused.
    if (start == 0 || heapBytes == 0 || viewBytes == 0 || heapBytes > wire::kMaxWindowHeap ||
        viewBytes > wire::kMaxWindowViews || (start | heapBytes | viewBytes) % PAGE_SIZE != 0 || start >= kTop ||
        total > kTop - start || heapFile < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    struct stat info{};
    // The seals are read before the size. Once the shrink seal is seen, the size that fstat
    // reports next can only grow, so the heap stays backed by the file for as long as it is
    // mapped. A file that does not support seals gives a negative result and is refused below.
    const int seals = ::fcntl(heapFile, F_GET_SEALS);
    if (::fstat(heapFile, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) < heapBytes ||
        seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
    if (!samePid) {
        // The mapping is shared, so host and client see the same heap bytes. The no-replace flag
        // makes the call fail where the addresses are taken, instead of wiping out a mapping of
        // the host.
        void* heap = ::mmap(at, heapBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, heapFile, 0);
        if (heap != at) {
            if (heap != MAP_FAILED) {
                ::munmap(heap, heapBytes);  // a kernel that ignores the flag put it elsewhere
            }
            return wire::kWindowTaken;
        }
        void* roomAt = static_cast<uint8_t*>(at) + heapBytes;
        // This holds the addresses without access and without reserving memory, so that nothing
        // else in the host lands there before a view does.
        void* room = ::mmap(roomAt, viewBytes, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        // It is the whole window or nothing: when the room cannot be had, the heap mapped above
        // goes as well.
        if (room != roomAt) {
            if (room != MAP_FAILED) {
                ::munmap(room, viewBytes);
            }
            ::munmap(at, heapBytes);
            return wire::kWindowTaken;
        }
    }
    *space = std::make_shared<ClientSpace>(static_cast<uintptr_t>(start), heapBytes, viewBytes, !samePid);
    return STATUS_SUCCESS;
}

}  // namespace

HostCounts CountsOf(Kernel& kernel)
{
    HostCounts counts;
    ProcessManager& processes = kernel.Processes();
    for (PEPROCESS process : processes.Running()) {
        // The system process is left out, so a host without clients reports 0 processes and 0
        // handles.
        if (process == processes.SystemProcess()) {
            continue;
        }
        ++counts.processes;
        counts.handles += processes.Handles(process).Count();
    }
    // Pool allocations and views are totals for the whole kernel and the host; they are not split
    // by process.
    counts.poolAllocations = kernel.GetPool().Outstanding().size();
    counts.mappedViews = MappableViewCount();
    return counts;
}

//
// Requests
//

NTSTATUS RequestHandler::Handle(uint16_t op, std::span<const uint8_t> body, std::vector<uint8_t>* reply)
{
    // A request that fails early thus answers with an empty body, whatever the caller's vector
    // held before.
    reply->clear();
    // The gateway calls below are not told whose they are; this scope is where the client's
    // process comes in, and it holds until the method returns.
    ProcessScope scope(m_process);
    wire::Reader in(body);
    wire::Writer out;
    // Ends a case by moving what was written to `out` into the reply. All writing must be finished
    // before it is called.
    auto done = [&](NTSTATUS status) {
        *reply = std::move(out.Data());
        return status;
    };
    // The fields are read one statement at a time because each read moves the reader on; their
    // order here is the order on the wire.
    auto readParameters = [&] {
        gateway::OpenParameters parameters;
        parameters.access = in.U32();
        parameters.shareAccess = in.U32();
        parameters.disposition = in.U32();
        parameters.overlapped = in.Bool();
        return parameters;
    };
    constexpr NTSTATUS kMalformed = STATUS_INVALID_PARAMETER;

    switch (static_cast<wire::Op>(op)) {
    case wire::Op::OpenDevice: {
        const std::u16string path = in.String16();
        const gateway::OpenParameters parameters = readParameters();
        // The cases share this pattern: read the fields without looking at each result, then ask
        // once whether the body fitted them. Only after that is the gateway called, so a malformed
        // request has no effect on the machine.
        if (!in.Complete()) {
            return kMalformed;
        }
        HANDLE file = nullptr;
        const NTSTATUS status = gateway::OpenDevice(path, parameters, &file, kHere);
        // The handle is written only on success, so a failed open answers with its status and an
        // empty body.
        if (NT_SUCCESS(status)) {
            out.Handle(file);
        }
        return done(status);
    }
    case wire::Op::OpenRelated: {
        const HANDLE parent = in.Handle();
        const std::u16string name = in.String16();
        const gateway::OpenParameters parameters = readParameters();
        if (!in.Complete()) {
            return kMalformed;
        }
        HANDLE file = nullptr;
        const NTSTATUS status = gateway::OpenRelated(parent, name, parameters, &file, kHere);
        if (NT_SUCCESS(status)) {
            out.Handle(file);
        }
        return done(status);
    }
    case wire::Op::DeviceControl:
        return DeviceControl(body, reply);
    case wire::Op::CancelRequests: {
        const HANDLE file = in.Handle();
        const bool wholeProcess = in.Bool();
        if (!in.Complete()) {
            return kMalformed;
        }
        return gateway::CancelRequests(
            file, wholeProcess ? gateway::CancelScope::Process : gateway::CancelScope::CallingThread, nullptr, kHere);
    }
    // These four have the same body, a single handle, so they are read together and told apart
    // afterwards. The inner default can only be DeleteKey, since the outer labels let no other
    // operation in.
    case wire::Op::Close:
    case wire::Op::SetEvent:
    case wire::Op::ResetEvent:
    case wire::Op::DeleteKey: {
        const HANDLE handle = in.Handle();
        if (!in.Complete()) {
            return kMalformed;
        }
        switch (static_cast<wire::Op>(op)) {
        case wire::Op::Close:
            return gateway::Close(handle, kHere);
        case wire::Op::SetEvent:
            return gateway::SetEvent(handle, kHere);
        case wire::Op::ResetEvent:
            return gateway::ResetEvent(handle, kHere);
        default:
            return gateway::DeleteKey(handle, kHere);
        }
    }
    case wire::Op::CreateEvent: {
        const bool manualReset = in.Bool();
        const bool initialState = in.Bool();
        if (!in.Complete()) {
            return kMalformed;
        }
        HANDLE event = nullptr;
        const NTSTATUS status = gateway::CreateEventObject(manualReset, initialState, &event, kHere);
        if (NT_SUCCESS(status)) {
            out.Handle(event);
        }
        return done(status);
    }
    case wire::Op::Wait: {
        const uint32_t count = in.U32();
        // Checked before the vector is made, so the count in the request cannot ask for more than
        // MAXIMUM_WAIT_OBJECTS handles.
        if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
            return kMalformed;
        }
        std::vector<HANDLE> handles(count);
        for (HANDLE& handle : handles) {
            handle = in.Handle();
        }
        const bool waitAll = in.Bool();
        const bool hasTimeout = in.Bool();
        // The timeout field is on the wire in either case and must be read to stay in step;
        // without hasTimeout its value is dropped and a null pointer is passed on.
        const ULONG timeout = in.U32();
        if (!in.Complete()) {
            return kMalformed;
        }
        // This may block for as long as the client asked. It holds up only the connection it came
        // on, and EndSession breaks it off through EndProcessWaits.
        return gateway::Wait(handles, waitAll, hasTimeout ? &timeout : nullptr, kHere);
    }
    case wire::Op::CurrentProcessId:
        if (!in.Complete()) {
            return kMalformed;
        }
        out.U32(gateway::CurrentProcessId(kHere));
        return done(STATUS_SUCCESS);
    case wire::Op::InterruptTime:
        if (!in.Complete()) {
            return kMalformed;
        }
        out.U64(gateway::InterruptTimeMs());
        return done(STATUS_SUCCESS);
    case wire::Op::InterfaceList: {
        const GUID classGuid = in.Guid();
        const bool includeDisabled = in.Bool();
        if (!in.Complete()) {
            return kMalformed;
        }
        // There is no status to pass on here: when nothing matches, the client gets success and a
        // count of 0.
        PutStrings(out, gateway::InterfaceList(classGuid, includeDisabled, kHere));
        return done(STATUS_SUCCESS);
    }
    case wire::Op::InterfaceString: {
        const std::u16string link = in.String16();
        const GUID classGuid = in.Guid();
        const std::u16string valueName = in.String16();
        if (!in.Complete()) {
            return kMalformed;
        }
        std::u16string text;
        const NTSTATUS status = gateway::InterfaceStringValue(link, classGuid, valueName, &text, kHere);
        if (NT_SUCCESS(status)) {
            out.String16(text);
        }
        return done(status);
    }
    case wire::Op::HardwareIds: {
        const std::u16string link = in.String16();
        if (!in.Complete()) {
            return kMalformed;
        }
        std::vector<std::u16string> ids;
        const NTSTATUS status = gateway::InterfaceHardwareIds(link, &ids, kHere);
        if (NT_SUCCESS(status)) {
            PutStrings(out, ids);
        }
        return done(status);
    }
    case wire::Op::OpenKey: {
        const HANDLE root = in.Handle();
        const std::u16string path = in.String16();
        const ACCESS_MASK access = in.U32();
        const bool create = in.Bool();
        if (!in.Complete()) {
            return kMalformed;
        }
        HANDLE key = nullptr;
        bool created = false;
        const NTSTATUS status = gateway::OpenKey(root, path, access, create, &key, &created, kHere);
        if (NT_SUCCESS(status)) {
            out.Handle(key);
            out.U8(created ? 1 : 0);
        }
        return done(status);
    }
    case wire::Op::QueryValue: {
        const HANDLE key = in.Handle();
        const std::u16string name = in.String16();
        if (!in.Complete()) {
            return kMalformed;
        }
        ULONG type = 0;
        std::vector<UCHAR> data;
        const NTSTATUS status = gateway::QueryValue(key, name, &type, &data, kHere);
        if (NT_SUCCESS(status)) {
            // A value too large for the reply fails as a whole instead of being cut short. The
            // return goes past `done`, so the body stays empty.
            if (data.size() > wire::kMaxIoBuffer) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            out.U32(type);
            out.Bytes(data);
        }
        return done(status);
    }
    case wire::Op::SetValue: {
        const HANDLE key = in.Handle();
        const std::u16string name = in.String16();
        const ULONG type = in.U32();
        const std::span<const uint8_t> data = in.Bytes(wire::kMaxIoBuffer);
        if (!in.Complete()) {
            return kMalformed;
        }
        return gateway::SetValue(key, name, type, data, kHere);
    }
    case wire::Op::DeleteValue: {
        const HANDLE key = in.Handle();
        const std::u16string name = in.String16();
        if (!in.Complete()) {
            return kMalformed;
        }
        return gateway::DeleteValue(key, name, kHere);
    }
    case wire::Op::EnumerateKey: {
        const HANDLE key = in.Handle();
        const ULONG index = in.U32();
        if (!in.Complete()) {
            return kMalformed;
        }
        std::u16string name;
        const NTSTATUS status = gateway::EnumerateKey(key, index, &name, kHere);
        if (NT_SUCCESS(status)) {
            out.String16(name);
        }
        return done(status);
    }
    case wire::Op::DebugOutput: {
        const std::string text = in.String8();
        if (!in.Complete()) {
            return kMalformed;
        }
        gateway::DebugOutput(text);
        return STATUS_SUCCESS;
    }
    case wire::Op::HostStatus: {
        if (!in.Complete()) {
            return kMalformed;
        }
        // The counts cover the clients of the whole host, not only the one that asks.
        const HostCounts counts = CountsOf(Kernel::Current());
        out.U32(counts.processes);
        out.U64(counts.handles);
        out.U64(counts.poolAllocations);
        out.U64(counts.mappedViews);
        return done(STATUS_SUCCESS);
    }
    case wire::Op::Hello:
    case wire::Op::Join:
        return STATUS_INVALID_DEVICE_REQUEST;  // only a connection's first request
    default:
        break;
    }
    // The shared operations are recognised by their range of numbers, so a new one has to lie
    // between these two or the bounds here must change. Any other unknown number goes on to
    // HandleService.
    if (op >= static_cast<uint16_t>(wire::SharedOp::DeviceControl) &&
        op <= static_cast<uint16_t>(wire::SharedOp::PostPacket)) {
        return Shared(static_cast<wire::SharedOp>(op), body, reply);
    }
    return HandleService(op, body, reply);
}

//
// Requests on the client's shared memory
//

NTSTATUS RequestHandler::Shared(wire::SharedOp op, std::span<const uint8_t> body, std::vector<uint8_t>* reply)
{
    // These bodies carry addresses where the plain requests carry bytes. The window lies in the
    // host at the client's own addresses, so an address can be used as it stands once it is known
    // to belong to the client.
    wire::Reader in(body);
    wire::Writer out;
    constexpr NTSTATUS kMalformed = STATUS_INVALID_PARAMETER;
    ProcessManager& processes = Kernel::Current().Processes();
    // A pointer the client lends the kernel must be its own memory: its
    // heap, its allocations or a view mapped into it.
    auto own = [&](uint64_t address, uint32_t length, UserAccess access) {
        // A length of 0 is checked as one byte, so that a pointer given with an empty buffer must
        // still point into the client's memory.
        return processes.IsUserMemory(m_process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                                      length == 0 ? 1 : length, access);
    };
    // An address of 0 becomes a null pointer, which is how a request says that a buffer or status
    // block is absent.
    auto pointer = [](uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); };

    switch (op) {
    case wire::SharedOp::DeviceControl: {
        const HANDLE file = in.Handle();
        const ULONG code = in.U32();
        const uint64_t input = in.U64();
        const uint32_t inputLength = in.U32();
        const uint64_t output = in.U64();
        const uint32_t outputLength = in.U32();
        const uint64_t ioStatus = in.U64();
        const HANDLE event = in.Handle();
        const uint64_t context = in.U64();
        if (!in.Complete()) {
            return kMalformed;
        }
        // Input needs to be readable only; output and status block must be writable. The block is
        // two ULONG_PTR, 16 bytes aligned to 8 on a 64-bit host, so an address ending in 4 is
        // refused before its memory is looked at.
        if ((input != 0 && !own(input, inputLength, UserAccess::ReadOnly)) ||
            (output != 0 && !own(output, outputLength, UserAccess::ReadWrite)) ||
            (ioStatus != 0 &&
             (ioStatus % alignof(ULONG_PTR) != 0 || !own(ioStatus, 2 * sizeof(ULONG_PTR), UserAccess::ReadWrite)))) {
            return STATUS_ACCESS_VIOLATION;
        }
        // The target is passed on only when there is a status block. Without one, the event and
        // context in the request are read but have no effect.
        gateway::AsyncTarget target;
        target.ioStatus = static_cast<ULONG_PTR*>(pointer(ioStatus));
        target.event = event;
        target.packetContext = pointer(context);
        ULONG_PTR information = 0;
        const NTSTATUS status =
            gateway::DeviceControl(file, code, pointer(input), inputLength, pointer(output), outputLength,
                                   ioStatus != 0 ? &target : nullptr, &information, kHere);
        // Sent whatever the status is, so the client can read the byte count of a failed or
        // pending call too.
        out.U64(information);
        *reply = std::move(out.Data());
        return status;
    }
    case wire::SharedOp::CancelRequest: {
        const HANDLE file = in.Handle();
        const bool wholeProcess = in.Bool();
        const uint64_t ioStatus = in.U64();
        if (!in.Complete()) {
            return kMalformed;
        }
        // Only compared with the requests' status blocks, never touched.
        return gateway::CancelRequests(
            file, wholeProcess ? gateway::CancelScope::Process : gateway::CancelScope::CallingThread,
            pointer(ioStatus), kHere);
    }
    case wire::SharedOp::CreatePort: {
        if (!in.Complete()) {
            return kMalformed;
        }
        HANDLE port = nullptr;
        const NTSTATUS status = gateway::CreateCompletionPort(&port, kHere);
        if (NT_SUCCESS(status)) {
            out.Handle(port);
        }
        *reply = std::move(out.Data());
        return status;
    }
    case wire::SharedOp::AssociatePort: {
        const HANDLE file = in.Handle();
        const HANDLE port = in.Handle();
        const uint64_t key = in.U64();
        if (!in.Complete()) {
            return kMalformed;
        }
        return gateway::AssociateCompletionPort(file, port, static_cast<ULONG_PTR>(key), kHere);
    }
    case wire::SharedOp::RemovePacket: {
        const HANDLE port = in.Handle();
        const bool hasTimeout = in.Bool();
        const ULONG timeout = in.U32();
        if (!in.Complete()) {
            return kMalformed;
        }
        gateway::CompletionPacket packet;
        const NTSTATUS status = gateway::RemoveCompletion(port, hasTimeout ? &timeout : nullptr, &packet, kHere);
        // NT_SUCCESS would not do here: STATUS_TIMEOUT (0x102) passes it although no packet was
        // taken. With anything but STATUS_SUCCESS the reply has no body.
        if (status == STATUS_SUCCESS) {
            out.U64(packet.key);
            out.U64(reinterpret_cast<uintptr_t>(packet.context));
            out.U32(static_cast<uint32_t>(packet.status));
            out.U64(packet.information);
        }
        *reply = std::move(out.Data());
        return status;
    }
    case wire::SharedOp::PostPacket: {
        const HANDLE port = in.Handle();
        // Key, context, status and information come in the order in which RemovePacket sends them
        // out. The context is handed through as a plain value, so it is not checked as the
        // client's memory.
        gateway::CompletionPacket packet;
        packet.key = static_cast<ULONG_PTR>(in.U64());
        packet.context = pointer(in.U64());
        packet.status = static_cast<NTSTATUS>(in.U32());
        packet.information = static_cast<ULONG_PTR>(in.U64());
        if (!in.Complete()) {
            return kMalformed;
        }
        return gateway::PostCompletion(port, packet, kHere);
    }
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The form of the call for buffers outside the shared window: input travels in the request, output
// in the reply. In between, the driver works on a block allocated in the client's process.
NTSTATUS RequestHandler::DeviceControl(std::span<const uint8_t> body, std::vector<uint8_t>* reply)
{
    wire::Reader in(body);
    const HANDLE file = in.Handle();
    const ULONG code = in.U32();
    const uint8_t flags = in.U8();
    const uint32_t inputLength = in.U32();
    const std::span<const uint8_t> input = in.Bytes(wire::kMaxIoBuffer);
    const uint32_t outputLength = in.U32();
    // The method is the low two bits of the code, and 3 is METHOD_NEITHER: for 0x222003 that gives
    // 3. Such a driver works on the caller's own buffers and may read what the output buffer held,
    // so only these requests may bring that content along.
    const bool neither = METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER;
    std::span<const uint8_t> outputContent;
    if ((flags & wire::kOutputContent) != 0) {
        outputContent = in.Bytes(wire::kMaxIoBuffer);
    }
    const bool inputPresent = (flags & wire::kInputPresent) != 0;
    const bool outputPresent = (flags & wire::kOutputPresent) != 0;
    // Unknown flag bits are refused, and the bytes sent must match the lengths stated. A null
    // input with length 16 is valid: the present flag is clear, no bytes come, and the driver gets
    // a null pointer with length 16.
    if (!in.Complete() || (flags & ~(wire::kInputPresent | wire::kOutputPresent | wire::kOutputContent)) != 0 ||
        inputLength > wire::kMaxIoBuffer || outputLength > wire::kMaxIoBuffer ||
        input.size() != (inputPresent ? inputLength : 0) ||
        ((flags & wire::kOutputContent) != 0 &&
         (!neither || !outputPresent || outputContent.size() != outputLength))) {
        return STATUS_INVALID_PARAMETER;
    }

    // The caller's buffers, as memory of its process that the drivers may probe.
    const size_t size = static_cast<size_t>(inputLength) + outputLength;
    // One block serves both buffers, with the output directly behind the input: 100 bytes in and
    // 50 out take 150, and the output begins at block + 100. The capacity may be larger and is
    // needed to give the block back.
    size_t capacity = 0;
    uint8_t* block = TakeBlock(size, &capacity);
    if (block == nullptr) {
        return m_ended ? kClientGone : STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        // Held while the block is filled, so that EndProcess cannot take the memory away in the
        // middle of a copy. It is let go before the driver is called, as that may last and the
        // process must be able to end meanwhile.
        std::lock_guard guard(m_memoryLock);
        if (m_ended) {
            return kClientGone;
        }
        // What the caller did not send reads as zeroes, as fresh memory would.
        std::memset(block, 0, size);
        if (!input.empty()) {
            std::memcpy(block, input.data(), input.size());
        }
        if (!outputContent.empty()) {
            std::memcpy(block + inputLength, outputContent.data(), outputContent.size());
        }
    }
    ULONG_PTR information = 0;
    ProcessScope scope(m_process);
    const NTSTATUS status =
        gateway::DeviceControl(file, code, inputPresent ? block : nullptr, inputLength,
                               outputPresent ? block + inputLength : nullptr, outputLength, nullptr, &information,
                               kHere);

    // The process may have ended while the driver ran, so this has to be asked again before the
    // block is touched.
    std::unique_lock guard(m_memoryLock);
    if (m_ended) {
        return kClientGone;  // the process's end took the block with it
    }
    // What the caller's output buffer now holds beyond what it held: a
    // buffered request's copy-back, or whatever a METHOD_NEITHER driver wrote.
    size_t back = 0;
    if (outputPresent) {
        // A METHOD_NEITHER driver may have written anywhere and under any status, so the whole
        // output goes back. Otherwise `information` counts, held to the buffer: 80 reported for a
        // buffer of 50 sends 50. NT_ERROR leaves warnings out, so STATUS_BUFFER_OVERFLOW still
        // returns its partial data.
        if (neither) {
            back = outputLength;
        } else if (!NT_ERROR(status)) {
            back = static_cast<size_t>(std::min<ULONG_PTR>(information, outputLength));
        }
    }
    wire::Writer out;
    out.U64(information);
    out.Bytes({block + inputLength, back});
    // The output is in the writer by now. ReturnBlock takes the same lock itself, so it must be
    // free before that call.
    guard.unlock();
    ReturnBlock(block, capacity);
    *reply = std::move(out.Data());
    return status;
}

uint8_t* RequestHandler::TakeBlock(size_t size, size_t* capacity)
{
    // Spare blocks are tried first, and the first that is large enough wins. It leaves the list,
    // so two calls running at once cannot share it, and its full capacity is reported so that
    // ReturnBlock files it under its true size.
    std::lock_guard guard(m_memoryLock);
    if (m_ended) {
        return nullptr;
    }
    for (auto it = m_spareBlocks.begin(); it != m_spareBlocks.end(); ++it) {
        if (it->second >= size) {
            uint8_t* block = it->first;
            *capacity = it->second;
            m_spareBlocks.erase(it);
            return block;
        }
    }
    *capacity = std::max<size_t>(4096, (size + 4095) & ~size_t{4095});
    // The capacity is rounded up to whole units of 4096, with one as the least: a size of 0 gives
    // 4096, and 5000 gives 8192. This makes a block useful to later calls of other sizes.
    return static_cast<uint8_t*>(
        Kernel::Current().Processes().AllocateUserMemory(m_process, *capacity, UserAccess::ReadWrite));
}

void RequestHandler::ReturnBlock(uint8_t* block, size_t capacity)
{
    // Once the process has ended its memory is gone, so the block is neither kept nor freed.
    std::lock_guard guard(m_memoryLock);
    if (m_ended) {
        return;
    }
    // A few are kept; the rest go back at once.
    constexpr size_t kKept = 4;
    constexpr size_t kLargestKept = 64 * 1024;
    // With four blocks of at most 64 KiB, a client keeps no more than 256 KiB in spare blocks
    // between its calls.
    if (m_spareBlocks.size() < kKept && capacity <= kLargestKept) {
        m_spareBlocks.emplace_back(block, capacity);
        return;
    }
    Kernel::Current().Processes().FreeUserMemory(m_process, block);
}

void RequestHandler::EndProcess(NTSTATUS status)
{
    // The first call decides the exit status; later ones do nothing. The flag is set and the
    // process ended under the lock that DeviceControl copies under, so a call either finishes its
    // copy first or sees m_ended and leaves the block alone.
    std::lock_guard guard(m_memoryLock);
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_spareBlocks.clear();  // the process's memory goes with it
    Kernel::Current().Processes().End(m_process, status);
}

//
// The socket
//

struct MachineHost::Connection {
    // Serve does not close it. The accept loop or Stop does so after joining the thread, which
    // keeps the number from being reused while the thread still works with it.
    int socket = -1;
    std::thread thread;
    // Set by Serve as its last step; it tells the accept loop that the thread can be joined
    // without a long wait.
    std::atomic<bool> done{false};
    // The process id that the kernel reported for the other end; the client has no say in it.
    pid_t peer = 0;
};

// One client program: the process it has in the machine, and the lifeline and call connections
// that act for it. It is held through shared pointers because a call thread may still be inside
// the handler after EndSession has taken the session off the list.
struct MachineHost::Session {
    ProcessReference process;
    RequestHandler handler;
    // Random bytes given out in the answer to Hello. A connection that wants to join must show
    // them and come from the same Linux process.
    uint8_t token[wire::kTokenBytes]{};
    pid_t peer = 0;
    // Set by EndSession and not cleared again. From then on joins are refused and requests are
    // answered with kClientGone.
    std::atomic<bool> ending{false};
    // The number of requests between their arrival and their result. EndSession waits for it to
    // reach 0, and `idle` is signalled when it does.
    std::atomic<int> inFlight{0};
    std::mutex lock;
    std::condition_variable idle;
    std::vector<int> calls;  // the sockets of its call connections
    std::shared_ptr<ClientSpace> space;
    bool started = false;  // a program the host started: its exit code comes from its reaping

    explicit Session(PEPROCESS created) : process(created), handler(created) {}
};

// Returns null and fills *error when a step fails; the half-made host then closes what it had
// opened as it is destroyed. The acceptor thread starts last, because from then on clients may
// come in and use everything set up before it.
std::unique_ptr<MachineHost> MachineHost::Start(Kernel& kernel, const std::filesystem::path& directory,
                                                std::string* error)
{
    if (!PrivateDirectory(directory, error)) {
        return nullptr;
    }
    std::unique_ptr<MachineHost> host(new MachineHost(kernel));
    host->m_socketPath = (directory / "machine.sock").string();
    sockaddr_un address{};
    // On Linux sun_path holds 108 bytes including the closing zero, so a path of 107 characters is
    // the longest that fits.
    if (host->m_socketPath.size() >= sizeof(address.sun_path)) {
        *error = "the socket path is too long: " + host->m_socketPath;
        return nullptr;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, host->m_socketPath.c_str(), host->m_socketPath.size() + 1);
    // A socket left by a host that died goes; anything else there stays and fails the bind.
    struct stat info{};
    if (::lstat(host->m_socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        ::unlink(host->m_socketPath.c_str());
    }
    host->m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (host->m_listener < 0 ||
        ::bind(host->m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(host->m_listener, 64) != 0 || ::pipe2(host->m_wake, O_CLOEXEC) != 0) {
        *error = "cannot listen on " + host->m_socketPath + ": " + std::strerror(errno);
        return nullptr;
    }
    // The host's own gateway calls stay in its machine, whatever the environment says.
    gateway::DisableProcessLink();
    // Needed before the acceptor runs: the thread that serves a Hello uses m_programs.
    host->m_programs = std::make_unique<ProgramLauncher>(kernel, host->m_socketPath);
    // The bare pointer holds because the destructor goes through Stop, which joins this thread
    // before the host is gone.
    host->m_acceptor = std::thread([raw = host.get()] { raw->AcceptLoop(); });
    return host;
}

MachineHost::~MachineHost()
{
    // The threads use the listener and the wake pipe until Stop has joined them, so the
    // descriptors are closed only afterwards.
    Stop();
    if (m_listener >= 0) {
        ::close(m_listener);
    }
    for (int fd : m_wake) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void MachineHost::Stop()
{
    // Only the first call does the work, so the destructor may follow an explicit Stop.
    if (m_stopping.exchange(true)) {
        return;
    }
    if (m_acceptor.joinable()) {
        // The byte wakes the acceptor out of its poll, which could otherwise last up to a second.
        // Once it is joined no new connection can be added, so the list taken below is complete.
        const char wake = 1;
        [[maybe_unused]] ssize_t written = ::write(m_wake[1], &wake, 1);
        m_acceptor.join();
    }
    if (!m_socketPath.empty() && m_listener >= 0) {
        ::unlink(m_socketPath.c_str());
    }
    // The programs the host started are asked to end; then every connection
    // breaks: the lifelines' threads end their processes.
    if (m_programs) {
        m_programs->Terminate();
    }
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard guard(m_lock);
        for (const auto& connection : m_connections) {
            ::shutdown(connection->socket, SHUT_RDWR);
        }
        // The list is taken out so that the joins happen without m_lock. The threads take that
        // lock on their way out, in EndSession for one, and would wait forever if it were held
        // here.
        connections.swap(m_connections);
    }
    for (const auto& connection : connections) {
        // The shutdown above makes a blocked receive return while the descriptor number stays
        // valid; it is closed only when its thread is finished.
        connection->thread.join();
        ::close(connection->socket);
    }
    // This comes after the joins because sessions that are ending still ask m_programs for exit
    // codes.
    if (m_programs) {
        m_programs->Stop();
    }
}

void MachineHost::AcceptLoop()
{
    while (!m_stopping) {
        // The pipe ends the wait when Stop is called. The timeout of a second makes sure that
        // finished connections are cleared away even when nobody new connects.
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            break;
        }
        {
            // Threads of connections that ended are joined.
            std::lock_guard guard(m_lock);
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                // Joining under m_lock is possible because a thread takes that lock no more once
                // it has set `done`.
                if ((*it)->done) {
                    (*it)->thread.join();
                    ::close((*it)->socket);
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (m_stopping || (fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        ucred peer{};
        socklen_t length = sizeof(peer);
        // The kernel supplies these credentials, so the test does not rest on anything the client
        // says. Another user's connection is counted in m_refused and closed without a reply.
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            ++m_refused;
            ::close(socket);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->peer = peer.pid;
        // The lock spans the insertion and the start of the thread, so nobody who walks the list
        // under it finds an entry whose thread is not set yet.
        std::lock_guard guard(m_lock);
        m_connections.push_back(connection);
        connection->thread = std::thread([this, connection] { Serve(connection); });
    }
}

// Runs on the connection's own thread. A first request of Hello makes this the lifeline, which
// creates the session and ends it on the way out; Join makes it one of the call connections of a
// session that exists. Anything else is refused.
void MachineHost::Serve(std::shared_ptr<Connection> connection)
{
    // The first request names what the connection is; it must come soon.
    timeval limit{5, 0};
    ::setsockopt(connection->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    wire::RequestHeader header;
    std::vector<uint8_t> body;
    int descriptor = -1;
    const Received received = ReceiveRequest(connection->socket, &header, &body, &descriptor);
    // A value of zero takes the limit off again: a lifeline stays silent for the client's whole
    // life, and a call connection may rest as long as it likes between requests.
    limit = {0, 0};
    ::setsockopt(connection->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    wire::Reader in(body);
    // A Hello that comes while the host is stopping falls through to the last branch and is
    // denied, so no new process is made then.
    if (received == Received::Request && header.op == static_cast<uint16_t>(wire::Op::Hello) && !m_stopping) {
        const uint32_t version = in.U32();
        const std::string program = in.String8();
        const uint64_t windowStart = in.U64();
        const uint64_t heapBytes = in.U64();
        const uint64_t viewBytes = in.U64();
        const std::span<const uint8_t> startToken = in.Bytes(wire::kTokenBytes);
        std::shared_ptr<ClientSpace> space;
        NTSTATUS windowStatus = STATUS_INVALID_PARAMETER;
        // The window is mapped only for a complete body of the right version, since the meaning of
        // the other fields depends on it. A wrong version is also reported ahead of any trouble
        // with the window.
        if (in.Complete() && version == wire::kVersion) {
            windowStatus = MapClientWindow(windowStart, heapBytes, viewBytes, descriptor,
                                           connection->peer == ::getpid(), &space);
        }
        if (!in.Complete() || version != wire::kVersion) {
            SendReply(connection->socket, kRevisionMismatch, {});
        } else if (!NT_SUCCESS(windowStatus)) {
            SendReply(connection->socket, windowStatus, {});
        } else if (!startToken.empty() && startToken.size() != wire::kTokenBytes) {
            SendReply(connection->socket, STATUS_INVALID_PARAMETER, {});
        } else {
            // A program the host started becomes the process its starter holds
            // (only the Linux process started, with its token); any other
            // client gets a process of its own.
            PEPROCESS process = nullptr;
            if (!startToken.empty()) {
                // No process is created on this path. When the token and Linux process do not fit,
                // the method returns from here and so has to close the descriptor and set `done`
                // itself; the window goes with `space`.
                process = m_programs->Adopt(startToken, connection->peer);
                if (process == nullptr) {
                    SendReply(connection->socket, STATUS_ACCESS_DENIED, {});
                    if (descriptor >= 0) {
                        ::close(descriptor);
                    }
                    connection->done = true;
                    return;
                }
            } else {
                process = m_kernel.Processes().Create(WindowsName(program));
            }
            // The process learns of its window before any connection can join, so the first call
            // already finds the heap recognised as the client's memory.
            m_kernel.Processes().ShareAddressSpace(process, reinterpret_cast<void*>(static_cast<uintptr_t>(windowStart)),
                                                   heapBytes, space);
            auto session = std::make_shared<Session>(process);
            session->space = space;
            session->peer = connection->peer;
            session->started = !startToken.empty();
            session->handler.SetLauncher(m_programs.get());
            std::random_device random;
            for (uint8_t& byte : session->token) {
                byte = static_cast<uint8_t>(random());
            }
            {
                // The session must be on the list before the reply leaves, because the client may
                // join with its token as soon as it has read it.
                std::lock_guard guard(m_lock);
                m_sessions.push_back(session);
            }
            wire::Writer out;
            out.U32(m_kernel.Processes().Id(process));
            out.Bytes(session->token);
            // If the reply cannot be sent, the lifeline is skipped and the new session ends at
            // once, so the process does not stay behind.
            if (SendReply(connection->socket, STATUS_SUCCESS, out.Data())) {
                ServeLifeline(*connection, session);
            }
            EndSession(*session);
        }
    } else if (received == Received::Request && header.op == static_cast<uint16_t>(wire::Op::Join)) {
        uint8_t token[wire::kTokenBytes]{};
        std::span<const uint8_t> given = body;
        std::shared_ptr<Session> found;
        // The body of a Join is the bare token with nothing around it, so its size must match
        // exactly.
        if (given.size() == sizeof(token)) {
            std::lock_guard guard(m_lock);
            for (const auto& session : m_sessions) {
                if (std::memcmp(session->token, given.data(), sizeof(token)) == 0 &&
                    session->peer == connection->peer && !session->ending) {
                    found = session;
                }
            }
        }
        if (found) {
            {
                // The socket is listed before `ending` is looked at. EndSession sets the flag
                // first and goes through the list afterwards, so one of the two sides sees the
                // other and no call connection stays open.
                std::lock_guard guard(found->lock);
                found->calls.push_back(connection->socket);
            }
            // A session that began to end meanwhile has already shut its calls down.
            if (found->ending) {
                ::shutdown(connection->socket, SHUT_RDWR);
            }
            if (SendReply(connection->socket, STATUS_SUCCESS, {})) {
                ServeCalls(*connection, found);
            }
            // The entry goes before `done` is set, and thus before the socket is closed. Otherwise
            // EndSession could shut down an unrelated connection that had been given the same
            // number.
            std::lock_guard guard(found->lock);
            std::erase(found->calls, connection->socket);
        } else {
            SendReply(connection->socket, STATUS_ACCESS_DENIED, {});
        }
    } else if (received != Received::Broken) {
        SendReply(connection->socket, STATUS_ACCESS_DENIED, {});
    }
    // The mapping keeps the heap file alive by itself, so the descriptor is no longer needed.
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    connection->done = true;
}

void MachineHost::ServeLifeline(Connection& connection, std::shared_ptr<Session> session)
{
    // Nothing more comes on a lifeline; it ends when the client does.
    uint8_t sink[256];
    for (;;) {
        // Bytes that do come are dropped. Zero means that the client closed its end or that Stop
        // shut the socket down; either way the return leads Serve on to EndSession.
        const ssize_t received = ::recv(connection.socket, sink, sizeof(sink), 0);
        if (received == 0 || (received < 0 && errno != EINTR)) {
            return;
        }
    }
}

// Each connection handles one request at a time and answers in order, so a client that wants calls
// to run side by side needs several connections.
void MachineHost::ServeCalls(Connection& connection, std::shared_ptr<Session> session)
{
    wire::RequestHeader header;
    std::vector<uint8_t> body;
    std::vector<uint8_t> reply;
    uint64_t told = 0;  // the last change of the room this connection's replies told of
    for (;;) {
        const Received received = ReceiveRequest(connection.socket, &header, &body);
        if (received == Received::Broken) {
            return;
        }
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        reply.clear();
        // An oversized request, or one whose `zero` field is not 0, is answered with
        // STATUS_INVALID_PARAMETER. The connection goes on, as the stream is still in step.
        if (received == Received::Request && header.zero == 0) {
            // Counted before `ending` is read, while EndSession sets `ending` before it reads the
            // count. So either this call sees the flag and stays out of the kernel, or EndSession
            // sees the call and waits for it.
            ++session->inFlight;
            if (session->ending) {
                status = kClientGone;
            } else {
                status = session->handler.Handle(header.op, body, &reply);
            }
            if (--session->inFlight == 0) {
                // The lock closes the gap between EndSession's look at the count and its going to
                // sleep; without it the signal could fall in between and be missed.
                std::lock_guard guard(session->lock);
                session->idle.notify_all();
            }
        }
        // The notice goes first, so that the client knows of a new view before it reads a result
        // that may point into it. It is sent for failed calls as well.
        if (!SendViewNotice(connection.socket, *session, &told) || !SendReply(connection.socket, status, reply)) {
            return;
        }
    }
}

bool MachineHost::SendViewNotice(int socket, Session& session, uint64_t* told)
{
    if (!session.space) {
        return true;
    }
    const std::vector<uint8_t> notice = session.space->TakeNotice(told);
    if (notice.empty()) {
        return true;
    }
    wire::ReplyHeader header;
    header.length = static_cast<uint32_t>(notice.size());
    // This status marks the message as a notice, so the client does not take it for the reply,
    // which follows on the same connection.
    header.status = wire::kViewNotice;
    std::vector<uint8_t> bytes(sizeof(header) + notice.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), notice.data(), notice.size());
    // The changes name their pages by offset in a file, so the file itself is sent along with
    // them.
    return wire::SendWithDescriptor(socket, bytes, MappableFile());
}

// The order matters: new calls are turned away, waits and connections are broken off, calls
// already in the kernel get time to leave, and only then does the process end. Called by the
// lifeline's thread, which is not counted in inFlight.
void MachineHost::EndSession(Session& session)
{
    session.ending = true;
    PEPROCESS process = session.process.Get();
    gateway::EndProcessWaits(process, true);
    {
        std::lock_guard guard(session.lock);
        // This wakes the call threads that are waiting for a next request; they find the stream
        // broken and leave.
        for (int socket : session.calls) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    // The calls still inside the kernel get a moment to come out: their waits
    // have ended and their requests are cancelled (again, for one that came
    // in meanwhile). One held by a driver that ignores the cancel ends with
    // the process's handles below and then leaves its memory alone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Each pass cancels the requests and then waits up to 50 ms for the count to reach 0, so a
    // call that issued a request after one cancel is caught by the next. After two seconds the
    // process is ended regardless.
    for (;;) {
        {
            // The scope covers the cancel only and is left before the wait begins.
            ProcessScope scope(process);
            gateway::CancelProcessRequests(process);
        }
        std::unique_lock guard(session.lock);
        if (session.idle.wait_for(guard, std::chrono::milliseconds(50), [&] { return session.inFlight == 0; }) ||
            std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    // A program the host started ends with the exit code Linux reaped (its
    // lifeline closed as it exited, so that comes at once).
    session.handler.EndProcess(session.started ? m_programs->ExitStatusOf(session.peer, std::chrono::seconds(2))
                                               : kClientGone);
    // Takes back the `true` given above, now that the process has ended.
    gateway::EndProcessWaits(process, false);
    std::lock_guard guard(m_lock);
    // The caller's shared pointer keeps the session alive while its entry goes, so the reference
    // stays valid to the end of this method.
    std::erase_if(m_sessions, [&](const auto& held) { return held.get() == &session; });
}

}  // namespace platform::host
