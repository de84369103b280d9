// The client's shared memory with the machine host (its window: the heap the
// kernel reaches at the same addresses, and the room where the host places
// views of kernel memory), and the entries that pass pointers into it:
// overlapped requests and completion ports.
#include "gateway_remote.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace platform::gateway {

namespace {

constexpr size_t kPage = 4096;
constexpr uint64_t kHeapBytes = 1ull << 30;
constexpr uint64_t kViewBytes = 256ull << 20;

size_t RoundUp(size_t value, size_t unit)
{
    return (value + unit - 1) & ~(unit - 1);
}

void* Reserve(void* at, size_t bytes)
{
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (at != nullptr ? MAP_FIXED : 0);
    void* reserved = ::mmap(at, bytes, PROT_NONE, flags, -1, 0);
    return reserved == MAP_FAILED ? nullptr : reserved;
}

}  // namespace

std::unique_ptr<ClientWindow> ClientWindow::Make(std::string* error)
{
    std::unique_ptr<ClientWindow> window(new ClientWindow);
    window->m_heapBytes = kHeapBytes;
    window->m_viewBytes = kViewBytes;
    void* start = Reserve(nullptr, kHeapBytes + kViewBytes);
    if (start == nullptr) {
        *error = std::string("cannot reserve the shared window: ") + std::strerror(errno);
        return nullptr;
    }
    window->m_start = reinterpret_cast<uintptr_t>(start);
    window->m_heapFile = ::memfd_create("lumo-client-heap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The host maps the heap too: once sealed, it cannot shrink under the host.
    if (window->m_heapFile < 0 || ::ftruncate(window->m_heapFile, static_cast<off_t>(kHeapBytes)) != 0 ||
        ::fcntl(window->m_heapFile, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        ::mmap(start, kHeapBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, window->m_heapFile, 0) ==
            MAP_FAILED) {
        *error = std::string("cannot make the shared heap: ") + std::strerror(errno);
        return nullptr;
    }
    window->m_free.emplace(window->m_start, kHeapBytes);
    return window;
}

ClientWindow::~ClientWindow()
{
    if (m_start != 0) {
        ::munmap(reinterpret_cast<void*>(m_start), m_heapBytes + m_viewBytes);
    }
    for (int fd : {m_heapFile, m_pageFile}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool ClientWindow::InHeap(const void* address, size_t length) const noexcept
{
    const auto begin = reinterpret_cast<uintptr_t>(address);
    return begin >= m_start && length <= m_heapBytes && begin - m_start <= m_heapBytes - length;
}

void* ClientWindow::Allocate(size_t size)
{
    // Blocks of a page or more start on a page, as VirtualAlloc's do.
    const size_t unit = size >= kPage ? kPage : 16;
    const size_t bytes = RoundUp(size == 0 ? 1 : size, unit);
    std::lock_guard guard(m_lock);
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        const uintptr_t start = RoundUp(it->first, unit);
        const uintptr_t end = it->first + it->second;
        if (start + bytes > end) {
            continue;
        }
        const uintptr_t freeStart = it->first;
        m_free.erase(it);
        if (start > freeStart) {
            m_free.emplace(freeStart, start - freeStart);
        }
        if (start + bytes < end) {
            m_free.emplace(start + bytes, end - start - bytes);
        }
        m_used.emplace(start, bytes);
        std::memset(reinterpret_cast<void*>(start), 0, bytes);
        return reinterpret_cast<void*>(start);
    }
    return nullptr;
}

bool ClientWindow::Free(void* address)
{
    std::lock_guard guard(m_lock);
    auto used = m_used.find(reinterpret_cast<uintptr_t>(address));
    if (used == m_used.end()) {
        return false;
    }
    auto [it, inserted] = m_free.emplace(used->first, used->second);
    m_used.erase(used);
    auto next = std::next(it);
    if (next != m_free.end() && it->first + it->second == next->first) {
        it->second += next->second;
        m_free.erase(next);
    }
    if (it != m_free.begin()) {
        auto previous = std::prev(it);
        if (previous->first + previous->second == it->first) {
            previous->second += it->second;
            m_free.erase(it);
        }
    }
    return true;
}

bool ClientWindow::ApplyNotice(std::span<const uint8_t> body, int pageFile)
{
    // Notices may come on any of the client's connections at once, and one
    // may be read before an earlier one that another thread still reads.
    std::unique_lock guard(m_noticeLock);
    if (pageFile >= 0) {
        if (m_pageFile >= 0) {
            ::close(m_pageFile);
        }
        m_pageFile = pageFile;
    }
    wire::Reader in(body);
    const uint64_t last = in.U64();
    const uint32_t count = in.U32();
    if (in.Failed() || count > last) {
        return false;
    }
    const uint64_t first = last - count + 1;
    // The thread that holds the changes before `first` applies them at once;
    // only a connection that broke meanwhile leaves them out for good.
    if (!m_noticeApplied.wait_for(guard, std::chrono::seconds(10), [&] { return m_appliedChange + 1 >= first; })) {
        std::fprintf(stderr, "lumo: views of kernel memory %llu to %llu never came; going on without them\n",
                     static_cast<unsigned long long>(m_appliedChange + 1),
                     static_cast<unsigned long long>(first - 1));
    }
    struct Applied {
        uint64_t& change;
        std::condition_variable& applied;
        uint64_t last;
        ~Applied()
        {
            change = std::max(change, last);
            applied.notify_all();
        }
    } applied{m_appliedChange, m_noticeApplied, last};
    const uintptr_t room = m_start + m_heapBytes;
    for (uint32_t i = 0; i < count && !in.Failed(); ++i) {
        const bool mapped = in.Bool();
        const uint64_t start = in.U64();
        const uint64_t bytes = in.U64();
        const uint64_t offset = in.U64();
        const bool readOnly = in.Bool();
        // Only the room is the host's to change.
        if (in.Failed() || start < room || bytes > m_viewBytes || start - room > m_viewBytes - bytes ||
            (start | bytes | offset) % kPage != 0) {
            return false;
        }
        if (first + i <= m_appliedChange) {
            continue;  // another connection's notice brought it
        }
        void* at = reinterpret_cast<void*>(start);
        if (!mapped) {
            Reserve(at, bytes);
            continue;
        }
        if (m_pageFile < 0 || ::mmap(at, bytes, readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                                     MAP_SHARED | MAP_FIXED, m_pageFile, static_cast<off_t>(offset)) == MAP_FAILED) {
            std::fprintf(stderr, "lumo: cannot map a view of kernel memory at %p: %s\n", at, std::strerror(errno));
            Reserve(at, bytes);
        }
    }
    return in.Complete();
}

namespace remote {

namespace {

// A pointer that may stand for itself in the host: NULL, or in the heap.
bool Shareable(const ClientWindow& window, const void* address, size_t length)
{
    return address == nullptr || window.InHeap(address, length);
}

}  // namespace

bool SharedDeviceControl(RemoteLink& link, HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                         void* output, ULONG outputLength, const AsyncTarget* target, ULONG_PTR* information,
                         NTSTATUS* status)
{
    const ClientWindow* window = link.Window();
    if (window == nullptr || !Shareable(*window, input, inputLength) || !Shareable(*window, output, outputLength) ||
        (target != nullptr && !window->InHeap(target->ioStatus, 2 * sizeof(ULONG_PTR)))) {
        return false;
    }
    wire::Writer body;
    body.Handle(file);
    body.U32(ioControlCode);
    body.U64(reinterpret_cast<uintptr_t>(input));
    body.U32(inputLength);
    body.U64(reinterpret_cast<uintptr_t>(output));
    body.U32(outputLength);
    body.U64(target != nullptr ? reinterpret_cast<uintptr_t>(target->ioStatus) : 0);
    body.Handle(target != nullptr ? target->event : nullptr);
    body.U64(target != nullptr ? reinterpret_cast<uintptr_t>(target->packetContext) : 0);
    std::vector<uint8_t> reply;
    *status = link.Call(static_cast<wire::Op>(wire::SharedOp::DeviceControl), body.Data(), &reply);
    wire::Reader answer(reply);
    const uint64_t transferred = answer.U64();
    *information = answer.Complete() ? static_cast<ULONG_PTR>(transferred) : 0;
    return true;
}

NTSTATUS CancelRequest(RemoteLink& link, HANDLE file, CancelScope scope, const void* ioStatus)
{
    wire::Writer body;
    body.Handle(file);
    body.U8(scope == CancelScope::Process ? 1 : 0);
    body.U64(reinterpret_cast<uintptr_t>(ioStatus));
    std::vector<uint8_t> reply;
    return link.Call(static_cast<wire::Op>(wire::SharedOp::CancelRequest), body.Data(), &reply);
}

NTSTATUS CreateCompletionPort(RemoteLink& link, HANDLE* port)
{
    *port = nullptr;
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(static_cast<wire::Op>(wire::SharedOp::CreatePort), {}, &reply);
    wire::Reader answer(reply);
    HANDLE handle = answer.Handle();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *port = handle;
    return status;
}

NTSTATUS AssociateCompletionPort(RemoteLink& link, HANDLE file, HANDLE port, ULONG_PTR key)
{
    wire::Writer body;
    body.Handle(file);
    body.Handle(port);
    body.U64(key);
    std::vector<uint8_t> reply;
    return link.Call(static_cast<wire::Op>(wire::SharedOp::AssociatePort), body.Data(), &reply);
}

NTSTATUS RemoveCompletion(RemoteLink& link, HANDLE port, const ULONG* timeoutMs, CompletionPacket* packet)
{
    wire::Writer body;
    body.Handle(port);
    body.U8(timeoutMs != nullptr ? 1 : 0);
    body.U32(timeoutMs != nullptr ? *timeoutMs : 0);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(static_cast<wire::Op>(wire::SharedOp::RemovePacket), body.Data(), &reply);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    wire::Reader answer(reply);
    CompletionPacket taken;
    taken.key = static_cast<ULONG_PTR>(answer.U64());
    taken.context = reinterpret_cast<PVOID>(static_cast<uintptr_t>(answer.U64()));
    taken.status = static_cast<NTSTATUS>(answer.U32());
    taken.information = static_cast<ULONG_PTR>(answer.U64());
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *packet = taken;
    return status;
}

NTSTATUS PostCompletion(RemoteLink& link, HANDLE port, const CompletionPacket& packet)
{
    wire::Writer body;
    body.Handle(port);
    body.U64(packet.key);
    body.U64(reinterpret_cast<uintptr_t>(packet.context));
    body.U32(static_cast<uint32_t>(packet.status));
    body.U64(packet.information);
    std::vector<uint8_t> reply;
    return link.Call(static_cast<wire::Op>(wire::SharedOp::PostPacket), body.Data(), &reply);
}

}  // namespace remote

}  // namespace platform::gateway
