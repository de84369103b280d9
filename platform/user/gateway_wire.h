// The gateway's messages between a client process and the machine host.
//
// A client connects to the host's Unix socket. Its first connection (the
// lifeline) says Hello and makes it a Windows process of the machine; the
// process ends when the lifeline closes, which the Linux kernel does when the
// client exits or is killed. Calls go over further connections of the same
// client, each of which first Joins the process with the token Hello gave.
// On a call connection every request gets exactly one reply, in order.
//
//   request: u32 body length, u16 operation, u16 zero, body
//   reply:   u32 body length, i32 NTSTATUS, body
//
// Numbers are little-endian as the machine's; strings are a u32 count of
// units followed by the units (UTF-16 for Windows strings); byte blocks are a
// u32 count followed by the bytes. Handles are u64 values of the process's
// handle table. Nothing in a message is a pointer: buffers travel inside it.
#pragma once

#include <ntdef.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::wire {

inline constexpr uint32_t kVersion = 5;

// The longest body either side accepts; what is longer is refused (and its
// bytes skipped, so the connection stays in step).
inline constexpr uint32_t kMaxBody = 16u << 20;
// The most buffer a DeviceIoControl carries each way.
inline constexpr uint32_t kMaxIoBuffer = 4u << 20;
// Strings: the most units one may hold.
inline constexpr uint32_t kMaxString = 32768;

inline constexpr size_t kTokenBytes = 16;

// The environment variable that names the host's socket for client programs.
inline constexpr char kHostVariable[] = "LUMO_MACHINE";
// What a program the host started finds in its environment: the start token
// (hex) its Hello gives, so that it becomes the Windows process its starter
// already holds.
inline constexpr char kStartTokenVariable[] = "LUMO_MACHINE_START";

enum class Op : uint16_t {
    Hello = 1,         // u32 version, string8 program name, u64 window, u64 heap bytes, u64 view bytes, bytes
                       //   start token (none, or the one a program the host started was given), and the
                       //   heap's memfd beside it (see Shared memory below) -> u32 process id, token
    Join = 2,          // token -> (nothing)
    OpenDevice = 10,   // string16 path, OpenParameters -> u64 handle
    OpenRelated,       // u64 parent, string16 name, OpenParameters -> u64 handle
    DeviceControl,     // u64 handle, u32 code, u8 flags, u32 input length, bytes input (none without a
                       //   pointer), u32 output length[, bytes output]
                       //   -> u64 information, bytes output
    CancelRequests,    // u64 handle, u8 scope
    Close,             // u64 handle
    CreateEvent,       // u8 manual reset, u8 initial state -> u64 handle
    SetEvent,          // u64 handle
    ResetEvent,        // u64 handle
    Wait,              // u32 count, count x u64 handle, u8 wait all, u8 has timeout, u32 timeout ms
    CurrentProcessId,  // -> u32 id
    InterruptTime,     // -> u64 ms
    InterfaceList,     // guid, u8 include disabled -> u32 count, count x string16
    InterfaceString,   // string16 link, guid, string16 value name -> string16
    HardwareIds,       // string16 link -> u32 count, count x string16
    OpenKey,           // u64 root, string16 path, u32 access, u8 create -> u64 handle, u8 created
    QueryValue,        // u64 key, string16 name -> u32 type, bytes data
    SetValue,          // u64 key, string16 name, u32 type, bytes data
    DeleteValue,       // u64 key, string16 name
    EnumerateKey,      // u64 key, u32 index -> string16 name
    DeleteKey,         // u64 key
    DebugOutput,       // string8 text
    HostStatus,        // -> u32 client processes, u64 handles of client processes, u64 pool allocations,
                       //    u64 mapped views

    // Named pipes (gateway_pipes.h). An overlapped connect or read that
    // pends answers STATUS_PENDING and a request id; the client collects its
    // end with PipeAwait. "reported" says the request's end also went to the
    // caller's OVERLAPPED and event.
    PipeCreate = 100,     // string16 name, u8 pipe flags, u32 max instances, u32 out size, u32 in size,
                          //   u32 default time-out -> u64 handle
    PipeOpen,             // string16 name, u32 access, u8 overlapped -> u64 handle
    PipeIsName,           // string16 name -> u8 is a pipe's
    PipeConnect,          // u64 handle, u8 overlapped -> u8 reported | u64 request id (pending)
    PipeDisconnect,       // u64 handle
    PipeClientProcessId,  // u64 handle -> u32 id
    PipeRead,             // u64 handle, u32 length, u8 overlapped -> u8 reported, u64 information, bytes
                          //   | u64 request id (pending)
    PipeWrite,            // u64 handle, bytes data, u8 overlapped -> u8 reported, u64 information
    PipeWait,             // string16 name, u8 has time-out, u32 time-out ms
    PipeAwait,            // u64 request id -> i32 status, u64 information, bytes

    // Device-change and power notices for the client's windows and WinMM.
    NoticeSubscribe = 120,  // u8 source (kNoticeInterfaces with the class guid, kNoticePower) -> u64 id
    NoticeNext,             // u64 id -> u8 kind, guid, string16 symbolic link; STATUS_TIMEOUT when none came
                            //   within a moment (ask again), STATUS_CANCELLED once the subscription ended
    NoticeCancel,           // u64 id

    // A kernel-streaming read or write on a pin: the headers with their frames
    // (a write's used bytes) travel in the message and the host gives the
    // driver frames in the process's memory.
    StreamControl = 140,  // u64 handle, u32 code, u32 count, count x (bytes header, u32 frame extent, bytes data)
                          //   -> u64 information, count x (bytes header, bytes data)

    ProcessSnapshot = 160,  // -> u64 handle
    SnapshotProcess,        // u64 handle, u8 first -> u32 id, u32 parent id, string16 image name
    StartProgram,           // string16 image path, string16 command line, u8 want handle
                            //   -> u32 process id, u64 process handle (0 without)
    ProcessExitCode,        // u64 process handle -> u32 exit code (STILL_ACTIVE while it runs)
};

// Shared memory. A client reserves a window of address space: its heap (the
// memory HeapAlloc and friends hand out) at the start, backed by a sealed
// memfd it passes beside Hello, and room for views of kernel memory after
// it. The host maps the heap at the same addresses and places the views of
// kernel memory it maps into the process in the room, so a pointer means the
// same bytes in both processes. The host numbers the changes of the room
// from 1. Before a reply, when the room changed since that connection's last
// notice, the host sends a reply of status kViewNotice (the page file's
// descriptor beside it): u64 last, the number of the room's last change;
// u32 count, count x (u8 mapped, u64 start, u64 bytes, u64 file offset,
// u8 read only), the changes last - count + 1 to last that no reply carried
// before (count may be 0: another connection carried them). The client
// applies the changes in their order, whichever connection brought them, and
// has applied every change up to last before it takes the reply that
// follows: the change a call made may have gone out on another thread's
// reply.
inline constexpr NTSTATUS kViewNotice = static_cast<NTSTATUS>(0x6C560001L);
inline constexpr uint64_t kMaxWindowHeap = 4ull << 30;
inline constexpr uint64_t kMaxWindowViews = 1ull << 30;
// Hello's answer when the window is not free in the host's address space.
inline constexpr NTSTATUS kWindowTaken = static_cast<NTSTATUS>(0xC0000018L);  // STATUS_CONFLICTING_ADDRESSES

// Requests on the client's shared memory: pointers (u64) into the process's
// memory in place of carried buffers, and their asynchronous end.
enum class SharedOp : uint16_t {
    DeviceControl = 200,  // u64 handle, u32 code, u64 input, u32 input length, u64 output, u32 output length,
                          //   u64 status block (0: wait for the end), u64 event, u64 packet context
                          //   -> u64 information
    CancelRequest,        // u64 handle, u8 whole process, u64 status block (the one request using it)
    CreatePort,           // -> u64 handle
    AssociatePort,        // u64 file, u64 port, u64 key
    RemovePacket,         // u64 port, u8 has timeout, u32 timeout ms -> u64 key, u64 context, i32 status,
                          //   u64 information
    PostPacket,           // u64 port, u64 key, u64 context, i32 status, u64 information
};

// The most headers one StreamControl carries.
inline constexpr uint32_t kMaxStreamHeaders = 16;

// NoticeSubscribe's sources and NoticeNext's kinds.
inline constexpr uint8_t kNoticeInterfaces = 0;
inline constexpr uint8_t kNoticePower = 1;
inline constexpr uint8_t kNoticeRemoval = 0;
inline constexpr uint8_t kNoticeArrival = 1;
inline constexpr uint8_t kNoticeSleep = 2;
inline constexpr uint8_t kNoticeResume = 3;

// PipeCreate's pipe flags.
inline constexpr uint8_t kPipeServerReads = 1;
inline constexpr uint8_t kPipeServerWrites = 2;
inline constexpr uint8_t kPipeOverlapped = 4;
inline constexpr uint8_t kPipeMessageType = 8;
inline constexpr uint8_t kPipeMessageRead = 16;
inline constexpr uint8_t kPipeFlags = 31;

// DeviceControl flags.
inline constexpr uint8_t kInputPresent = 1;   // the caller passed an input pointer
inline constexpr uint8_t kOutputPresent = 2;  // the caller passed an output pointer
inline constexpr uint8_t kOutputContent = 4;  // the output buffer's bytes follow (METHOD_NEITHER)

struct RequestHeader {
    uint32_t length = 0;
    uint16_t op = 0;
    uint16_t zero = 0;
};
static_assert(sizeof(RequestHeader) == 8);

struct ReplyHeader {
    uint32_t length = 0;
    int32_t status = 0;
};
static_assert(sizeof(ReplyHeader) == 8);

// Builds a body.
class Writer {
public:
    void U8(uint8_t value) { Raw(&value, sizeof(value)); }
    void U16(uint16_t value) { Raw(&value, sizeof(value)); }
    void U32(uint32_t value) { Raw(&value, sizeof(value)); }
    void U64(uint64_t value) { Raw(&value, sizeof(value)); }
    void Handle(HANDLE handle) { U64(reinterpret_cast<uintptr_t>(handle)); }
    void Guid(const GUID& guid) { Raw(&guid, sizeof(guid)); }
    void String8(std::string_view text)
    {
        U32(static_cast<uint32_t>(text.size()));
        Raw(text.data(), text.size());
    }
    void String16(std::u16string_view text)
    {
        U32(static_cast<uint32_t>(text.size()));
        Raw(text.data(), text.size() * sizeof(char16_t));
    }
    void Bytes(std::span<const uint8_t> bytes)
    {
        U32(static_cast<uint32_t>(bytes.size()));
        Raw(bytes.data(), bytes.size());
    }
    void Raw(const void* data, size_t length)
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
    }

    std::vector<uint8_t>& Data() noexcept { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Reads a body; every read checks what is left. Once a read fails the reader
// stays failed and every later read gives zero values.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> body) : m_body(body) {}

    uint8_t U8() { return Scalar<uint8_t>(); }
    uint16_t U16() { return Scalar<uint16_t>(); }
    uint32_t U32() { return Scalar<uint32_t>(); }
    uint64_t U64() { return Scalar<uint64_t>(); }
    HANDLE Handle() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(U64())); }
    GUID Guid() { return Scalar<GUID>(); }
    bool Bool()
    {
        const uint8_t value = U8();
        if (value > 1) {
            m_failed = true;
        }
        return value == 1;
    }
    std::string String8()
    {
        const uint32_t count = U32();
        if (count > kMaxString || !Take(count)) {
            m_failed = true;
            return {};
        }
        return std::string(reinterpret_cast<const char*>(m_taken), count);
    }
    std::u16string String16()
    {
        const uint32_t count = U32();
        if (count > kMaxString || !Take(static_cast<size_t>(count) * sizeof(char16_t))) {
            m_failed = true;
            return {};
        }
        std::u16string text(count, u'\0');
        std::memcpy(text.data(), m_taken, static_cast<size_t>(count) * sizeof(char16_t));
        return text;
    }
    // A view into the body, valid while the body is.
    std::span<const uint8_t> Bytes(uint32_t limit)
    {
        const uint32_t count = U32();
        if (count > limit || !Take(count)) {
            m_failed = true;
            return {};
        }
        return {m_taken, count};
    }

    // True when every read so far found its bytes and nothing is left over.
    bool Complete() const noexcept { return !m_failed && m_offset == m_body.size(); }
    bool Failed() const noexcept { return m_failed; }

private:
    template <typename T>
    T Scalar()
    {
        T value{};
        if (Take(sizeof(T))) {
            std::memcpy(&value, m_taken, sizeof(T));
        }
        return value;
    }
    bool Take(size_t length)
    {
        if (m_failed || length > m_body.size() - m_offset) {
            m_failed = true;
            return false;
        }
        m_taken = m_body.data() + m_offset;
        m_offset += length;
        return true;
    }

    std::span<const uint8_t> m_body;
    size_t m_offset = 0;
    const uint8_t* m_taken = nullptr;
    bool m_failed = false;
};

// Sends or receives exactly `length` bytes on a stream socket, going on after
// a signal interrupts; false once the peer has gone or the socket failed.
inline bool SendAll(int socket, const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

inline bool ReceiveAll(int socket, void* data, size_t length)
{
    auto* bytes = static_cast<uint8_t*>(data);
    while (length > 0) {
        const ssize_t received = ::recv(socket, bytes, length, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        bytes += received;
        length -= static_cast<size_t>(received);
    }
    return true;
}

// Receives exactly `length` bytes, keeping a descriptor that comes beside
// them in `descriptor` (closing any further one).
inline bool ReceiveWithDescriptor(int socket, void* data, size_t length, int* descriptor)
{
    auto* bytes = static_cast<uint8_t*>(data);
    while (length > 0) {
        iovec part{bytes, length};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                header->cmsg_len == CMSG_LEN(sizeof(int))) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
                if (*descriptor < 0) {
                    *descriptor = fd;
                } else {
                    ::close(fd);
                }
            }
        }
        bytes += received;
        length -= static_cast<size_t>(received);
    }
    return true;
}

// Sends `bytes` with `descriptor` beside them.
inline bool SendWithDescriptor(int socket, std::span<const uint8_t> bytes, int descriptor)
{
    iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return false;
    }
    return SendAll(socket, bytes.data() + sent, bytes.size() - static_cast<size_t>(sent));
}

}  // namespace platform::wire
