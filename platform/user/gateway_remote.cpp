// The gateway's client side: the link to a machine host and the entries
// carried over it.
#include "gateway_remote.h"

#include <devioctl.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform::gateway {

namespace {

using wire::SendAll;
using wire::ReceiveAll;
using wire::ReceiveWithDescriptor;
using wire::SendWithDescriptor;

int ConnectSocket(const std::string& path, std::string* error)
{
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        *error = "the socket path is too long: " + path;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot connect to the machine host at " + path + ": " + std::strerror(errno);
        ::close(socket);
        return -1;
    }
    return socket;
}

// One exchange on `socket`; false when the connection broke. Notices of
// views that come before the reply go to `window`.
bool Exchange(int socket, std::span<const uint8_t> request, NTSTATUS* status, std::vector<uint8_t>* reply,
              ClientWindow* window)
{
    if (!SendAll(socket, request.data(), request.size())) {
        return false;
    }
    for (;;) {
        wire::ReplyHeader header;
        int descriptor = -1;
        const bool received = ReceiveWithDescriptor(socket, &header, sizeof(header), &descriptor);
        if (!received || header.length > wire::kMaxBody) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
            return false;
        }
        reply->resize(header.length);
        if (!ReceiveAll(socket, reply->data(), reply->size())) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
            return false;
        }
        if (header.status != wire::kViewNotice) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
            *status = header.status;
            return true;
        }
        if (window == nullptr || !window->ApplyNotice(*reply, descriptor)) {
            if (window == nullptr && descriptor >= 0) {
                ::close(descriptor);
            }
            return false;
        }
    }
}

std::vector<uint8_t> Framed(wire::Op op, std::span<const uint8_t> body)
{
    wire::RequestHeader header;
    header.length = static_cast<uint32_t>(body.size());
    header.op = static_cast<uint16_t>(op);
    std::vector<uint8_t> bytes(sizeof(header) + body.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (!body.empty()) {
        std::memcpy(bytes.data() + sizeof(header), body.data(), body.size());
    }
    return bytes;
}

thread_local RemoteLink* t_link = nullptr;
thread_local bool t_linkSet = false;

struct ProcessLink {
    std::once_flag once;
    std::unique_ptr<RemoteLink> link;
    std::atomic<bool> disabled{false};
};

ProcessLink& TheProcessLink()
{
    // Kept for the process's life: its lifeline closes with the process.
    static auto* link = new ProcessLink;
    return *link;
}

std::string ProgramName()
{
    char name[256] = {};
    const ssize_t length = ::readlink("/proc/self/exe", name, sizeof(name) - 1);
    std::string path = length > 0 ? std::string(name, static_cast<size_t>(length)) : "program";
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start token of a program the host started (hex in the environment);
// empty for one started otherwise, or when the text is no token.
std::vector<uint8_t> StartToken()
{
    const char* text = std::getenv(wire::kStartTokenVariable);
    if (text == nullptr || std::strlen(text) != 2 * wire::kTokenBytes) {
        return {};
    }
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::vector<uint8_t> token;
    for (size_t i = 0; i < wire::kTokenBytes; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        token.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return token;
}

}  // namespace

std::unique_ptr<RemoteLink> RemoteLink::Connect(const std::string& socketPath, std::string_view programName,
                                                std::string* error)
{
    // A window whose addresses the host already uses is refused; another try
    // (the refused one still held, so the next differs) usually fits.
    std::vector<std::unique_ptr<ClientWindow>> refused;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::unique_ptr<RemoteLink> link(new RemoteLink);
        link->m_path = socketPath;
        link->m_window = ClientWindow::Make(error);
        if (!link->m_window) {
            return nullptr;
        }
        link->m_lifeline = ConnectSocket(socketPath, error);
        if (link->m_lifeline < 0) {
            return nullptr;
        }
        ClientWindow& window = *link->m_window;
        wire::Writer hello;
        hello.U32(wire::kVersion);
        hello.String8(programName);
        hello.U64(window.Start());
        hello.U64(window.HeapBytes());
        hello.U64(window.ViewBytes());
        hello.Bytes(StartToken());
        NTSTATUS status = STATUS_SUCCESS;
        std::vector<uint8_t> reply;
        const std::vector<uint8_t> request = Framed(wire::Op::Hello, hello.Data());
        if (!SendWithDescriptor(link->m_lifeline, request, window.HeapFile()) ||
            !Exchange(link->m_lifeline, {}, &status, &reply, &window)) {
            *error = "the machine host at " + socketPath + " closed the connection";
            return nullptr;
        }
        if (status == wire::kWindowTaken) {
            refused.push_back(std::move(link->m_window));
            continue;
        }
        wire::Reader answer(reply);
        link->m_processId = answer.U32();
        std::span<const uint8_t> token = answer.Bytes(wire::kTokenBytes);
        if (!NT_SUCCESS(status) || !answer.Complete() || token.size() != wire::kTokenBytes) {
            char text[96];
            std::snprintf(text, sizeof(text), "the machine host refused this program (status %08X)",
                          static_cast<unsigned>(status));
            *error = text;
            return nullptr;
        }
        std::memcpy(link->m_token, token.data(), wire::kTokenBytes);
        return link;
    }
    *error = "the machine host at " + socketPath + " found no room for this program's shared memory";
    return nullptr;
}

std::unique_ptr<RemoteLink> RemoteLink::Unreachable(const std::string& socketPath)
{
    std::unique_ptr<RemoteLink> link(new RemoteLink);
    link->m_path = socketPath;
    link->m_gone = true;
    link->m_reported = true;
    return link;
}

void RemoteLink::HoldForThread()
{
    std::lock_guard guard(m_lock);
    ++m_threads;
}

void RemoteLink::ReleaseFromThread()
{
    std::lock_guard guard(m_lock);
    if (--m_threads == 0) {
        m_threadsDone.notify_all();
    }
}

RemoteLink::~RemoteLink()
{
    // The process ends for the host first, so that the threads' calls and
    // its pipe requests end; then the threads' last calls are waited for and
    // the pipe requests' collectors, which use this link, are done before it
    // goes.
    Disconnect();
    {
        std::unique_lock guard(m_lock);
        m_threadsDone.wait_for(guard, std::chrono::seconds(10), [&] { return m_threads == 0; });
    }
    remote::SettlePipeRequests(*this);
    for (int socket : m_idle) {
        ::close(socket);
    }
    if (m_lifeline >= 0) {
        ::close(m_lifeline);
    }
}

void RemoteLink::Disconnect()
{
    if (m_lifeline >= 0) {
        ::shutdown(m_lifeline, SHUT_RDWR);
    }
}

int RemoteLink::TakeConnection()
{
    {
        std::lock_guard guard(m_lock);
        if (!m_idle.empty()) {
            const int socket = m_idle.back();
            m_idle.pop_back();
            return socket;
        }
    }
    std::string error;
    const int socket = ConnectSocket(m_path, &error);
    if (socket < 0) {
        return -1;
    }
    wire::Writer join;
    join.Raw(m_token, sizeof(m_token));
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> reply;
    if (!Exchange(socket, Framed(wire::Op::Join, join.Data()), &status, &reply, m_window.get()) ||
        !NT_SUCCESS(status)) {
        ::close(socket);
        return -1;
    }
    return socket;
}

void RemoteLink::ReturnConnection(int socket)
{
    std::lock_guard guard(m_lock);
    m_idle.push_back(socket);
}

NTSTATUS RemoteLink::Gone(int socket)
{
    if (socket >= 0) {
        ::close(socket);
    }
    m_gone = true;
    if (!m_reported.exchange(true)) {
        std::fprintf(stderr, "lumo: the machine host at %s went away; every call into the kernel now fails\n",
                     m_path.c_str());
    }
    return kHostGone;
}

NTSTATUS RemoteLink::Call(wire::Op op, std::span<const uint8_t> body, std::vector<uint8_t>* reply)
{
    return CallRaw(Framed(op, body), reply);
}

NTSTATUS RemoteLink::CallRaw(std::span<const uint8_t> bytes, std::vector<uint8_t>* reply)
{
    if (m_gone) {
        return kHostGone;
    }
    const int socket = TakeConnection();
    if (socket < 0) {
        return Gone(socket);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!Exchange(socket, bytes, &status, reply, m_window.get())) {
        return Gone(socket);
    }
    ReturnConnection(socket);
    return status;
}

RemoteLink* CurrentLink()
{
    if (t_linkSet) {
        return t_link;
    }
    ProcessLink& process = TheProcessLink();
    if (process.disabled.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    // The environment is read once, at the process's first call.
    std::call_once(process.once, [&] {
        const char* path = std::getenv(wire::kHostVariable);
        if (path == nullptr || *path == '\0') {
            return;
        }
        std::string error;
        process.link = RemoteLink::Connect(path, ProgramName(), &error);
        if (!process.link) {
            std::fprintf(stderr, "lumo: %s; every call into the kernel fails\n", error.c_str());
            process.link = RemoteLink::Unreachable(path);
        }
    });
    return process.link.get();
}

RemoteScope::RemoteScope(RemoteLink* link) noexcept : m_saved(t_link), m_savedSet(t_linkSet)
{
    t_link = link;
    t_linkSet = true;
}

RemoteScope::~RemoteScope()
{
    t_link = m_saved;
    t_linkSet = m_savedSet;
}

void DisableProcessLink() noexcept
{
    TheProcessLink().disabled = true;
}

namespace remote {

namespace {

// A call whose reply carries nothing but the status.
NTSTATUS Plain(RemoteLink& link, wire::Op op, wire::Writer& body)
{
    std::vector<uint8_t> reply;
    return link.Call(op, body.Data(), &reply);
}

NTSTATUS HandleCall(RemoteLink& link, wire::Op op, HANDLE handle)
{
    wire::Writer body;
    body.Handle(handle);
    return Plain(link, op, body);
}

// A call that answers a handle.
NTSTATUS HandleAnswer(RemoteLink& link, wire::Op op, wire::Writer& body, HANDLE* handle)
{
    *handle = nullptr;
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(op, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    HANDLE value = answer.Handle();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *handle = value;
    return status;
}

void Parameters(wire::Writer& body, const OpenParameters& parameters)
{
    body.U32(parameters.access);
    body.U32(parameters.shareAccess);
    body.U32(parameters.disposition);
    body.U8(parameters.overlapped ? 1 : 0);
}

bool Strings(wire::Reader& answer, std::vector<std::u16string>* strings)
{
    const uint32_t count = answer.U32();
    for (uint32_t i = 0; i < count && !answer.Failed(); ++i) {
        strings->push_back(answer.String16());
    }
    return answer.Complete();
}

}  // namespace

NTSTATUS NotCarried(const char* entry)
{
    std::fprintf(stderr, "lumo: %s is not carried to the machine host; the call fails\n", entry);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS OpenDevice(RemoteLink& link, std::u16string_view ntPath, const OpenParameters& parameters, HANDLE* file)
{
    wire::Writer body;
    body.String16(ntPath);
    Parameters(body, parameters);
    return HandleAnswer(link, wire::Op::OpenDevice, body, file);
}

NTSTATUS OpenRelated(RemoteLink& link, HANDLE parent, std::u16string_view name, const OpenParameters& parameters,
                     HANDLE* file)
{
    wire::Writer body;
    body.Handle(parent);
    body.String16(name);
    Parameters(body, parameters);
    return HandleAnswer(link, wire::Op::OpenRelated, body, file);
}

NTSTATUS DeviceControl(RemoteLink& link, HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                       void* output, ULONG outputLength, const AsyncTarget* target, ULONG_PTR* information)
{
    *information = 0;
    // Buffers in the shared heap stand for themselves: the kernel reads and
    // writes them, and the status block of an overlapped request, in place.
    NTSTATUS shared = STATUS_SUCCESS;
    if (SharedDeviceControl(link, file, ioControlCode, input, inputLength, output, outputLength, target,
                            information, &shared)) {
        return shared;
    }
    if (target != nullptr) {
        // Its end would be written while the caller runs on, into memory the
        // host cannot reach.
        return NotCarried("an overlapped DeviceIoControl with buffers outside the process heap");
    }
    if (inputLength > wire::kMaxIoBuffer || outputLength > wire::kMaxIoBuffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const bool neither = METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_NEITHER;
    uint8_t flags = 0;
    flags |= input != nullptr ? wire::kInputPresent : 0;
    flags |= output != nullptr ? wire::kOutputPresent : 0;
    // A driver may read what a METHOD_NEITHER output buffer holds, and what it
    // leaves alone must stay as it was.
    const bool outputContent = neither && output != nullptr;
    flags |= outputContent ? wire::kOutputContent : 0;
    wire::Writer body;
    body.Handle(file);
    body.U32(ioControlCode);
    body.U8(flags);
    body.U32(inputLength);
    body.Bytes({static_cast<const uint8_t*>(input), input != nullptr ? inputLength : 0});
    body.U32(outputLength);
    if (outputContent) {
        body.Bytes({static_cast<const uint8_t*>(output), outputLength});
    }
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::DeviceControl, body.Data(), &reply);
    if (reply.empty()) {
        return status;
    }
    wire::Reader answer(reply);
    const uint64_t transferred = answer.U64();
    std::span<const uint8_t> bytes = answer.Bytes(outputLength);
    if (!answer.Complete() || (output == nullptr && !bytes.empty())) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!bytes.empty()) {
        std::memcpy(output, bytes.data(), bytes.size());
    }
    *information = static_cast<ULONG_PTR>(transferred);
    return status;
}

NTSTATUS CancelRequests(RemoteLink& link, HANDLE file, CancelScope scope, const void* ioStatus)
{
    if (ioStatus != nullptr) {
        return CancelRequest(link, file, scope, ioStatus);
    }
    wire::Writer body;
    body.Handle(file);
    body.U8(scope == CancelScope::Process ? 1 : 0);
    return Plain(link, wire::Op::CancelRequests, body);
}

NTSTATUS Close(RemoteLink& link, HANDLE handle)
{
    if (DeferThreadClose(link, handle)) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = HandleCall(link, wire::Op::Close, handle);
    SettlePipeRequests(link, handle);
    return status;
}

NTSTATUS CreateEventObject(RemoteLink& link, bool manualReset, bool initialState, HANDLE* event)
{
    wire::Writer body;
    body.U8(manualReset ? 1 : 0);
    body.U8(initialState ? 1 : 0);
    return HandleAnswer(link, wire::Op::CreateEvent, body, event);
}

NTSTATUS SetEvent(RemoteLink& link, HANDLE event)
{
    return HandleCall(link, wire::Op::SetEvent, event);
}

NTSTATUS ResetEvent(RemoteLink& link, HANDLE event)
{
    return HandleCall(link, wire::Op::ResetEvent, event);
}

NTSTATUS Wait(RemoteLink& link, std::span<const HANDLE> handles, bool waitAll, const ULONG* timeoutMs)
{
    wire::Writer body;
    body.U32(static_cast<uint32_t>(handles.size()));
    for (HANDLE handle : handles) {
        body.Handle(handle);
    }
    body.U8(waitAll ? 1 : 0);
    body.U8(timeoutMs != nullptr ? 1 : 0);
    body.U32(timeoutMs != nullptr ? *timeoutMs : 0);
    return Plain(link, wire::Op::Wait, body);
}

ULONG CurrentProcessId(RemoteLink& link)
{
    return link.ProcessId();
}

ULONGLONG InterruptTimeMs(RemoteLink& link)
{
    std::vector<uint8_t> reply;
    if (!NT_SUCCESS(link.Call(wire::Op::InterruptTime, {}, &reply))) {
        return 0;
    }
    wire::Reader answer(reply);
    const uint64_t ms = answer.U64();
    return answer.Complete() ? ms : 0;
}

std::vector<std::u16string> InterfaceList(RemoteLink& link, const GUID& classGuid, bool includeDisabled)
{
    wire::Writer body;
    body.Guid(classGuid);
    body.U8(includeDisabled ? 1 : 0);
    std::vector<uint8_t> reply;
    std::vector<std::u16string> links;
    if (!NT_SUCCESS(link.Call(wire::Op::InterfaceList, body.Data(), &reply))) {
        return links;
    }
    wire::Reader answer(reply);
    if (!Strings(answer, &links)) {
        links.clear();
    }
    return links;
}

NTSTATUS InterfaceStringValue(RemoteLink& link, std::u16string_view symbolicLink, const GUID& classGuid,
                              std::u16string_view valueName, std::u16string* text)
{
    wire::Writer body;
    body.String16(symbolicLink);
    body.Guid(classGuid);
    body.String16(valueName);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::InterfaceString, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    std::u16string value = answer.String16();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *text = std::move(value);
    return status;
}

NTSTATUS InterfaceHardwareIds(RemoteLink& link, std::u16string_view symbolicLink,
                              std::vector<std::u16string>* hardwareIds)
{
    wire::Writer body;
    body.String16(symbolicLink);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::HardwareIds, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    std::vector<std::u16string> ids;
    if (!Strings(answer, &ids)) {
        return STATUS_UNSUCCESSFUL;
    }
    *hardwareIds = std::move(ids);
    return status;
}

NTSTATUS OpenKey(RemoteLink& link, HANDLE root, std::u16string_view path, ACCESS_MASK access, bool create,
                 HANDLE* key, bool* created)
{
    wire::Writer body;
    body.Handle(root);
    body.String16(path);
    body.U32(access);
    body.U8(create ? 1 : 0);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::OpenKey, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    HANDLE handle = answer.Handle();
    const bool made = answer.Bool();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *key = handle;
    if (created != nullptr) {
        *created = made;
    }
    return status;
}

NTSTATUS QueryValue(RemoteLink& link, HANDLE key, std::u16string_view name, ULONG* type, std::vector<UCHAR>* data)
{
    wire::Writer body;
    body.Handle(key);
    body.String16(name);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::QueryValue, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    const uint32_t valueType = answer.U32();
    std::span<const uint8_t> bytes = answer.Bytes(wire::kMaxBody);
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *type = valueType;
    data->assign(bytes.begin(), bytes.end());
    return status;
}

NTSTATUS SetValue(RemoteLink& link, HANDLE key, std::u16string_view name, ULONG type, std::span<const UCHAR> data)
{
    if (data.size() > wire::kMaxIoBuffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    wire::Writer body;
    body.Handle(key);
    body.String16(name);
    body.U32(type);
    body.Bytes(data);
    return Plain(link, wire::Op::SetValue, body);
}

NTSTATUS DeleteValue(RemoteLink& link, HANDLE key, std::u16string_view name)
{
    wire::Writer body;
    body.Handle(key);
    body.String16(name);
    return Plain(link, wire::Op::DeleteValue, body);
}

NTSTATUS EnumerateKey(RemoteLink& link, HANDLE key, ULONG index, std::u16string* name)
{
    wire::Writer body;
    body.Handle(key);
    body.U32(index);
    std::vector<uint8_t> reply;
    const NTSTATUS status = link.Call(wire::Op::EnumerateKey, body.Data(), &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    wire::Reader answer(reply);
    std::u16string text = answer.String16();
    if (!answer.Complete()) {
        return STATUS_UNSUCCESSFUL;
    }
    *name = std::move(text);
    return status;
}

NTSTATUS DeleteKey(RemoteLink& link, HANDLE key)
{
    return HandleCall(link, wire::Op::DeleteKey, key);
}

void DebugOutput(RemoteLink& link, std::string_view text)
{
    wire::Writer body;
    body.String8(text.substr(0, wire::kMaxString));
    Plain(link, wire::Op::DebugOutput, body);
}

namespace {

struct LockEvent {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};

}  // namespace

PVOID CreateLockEvent()
{
    return new (std::nothrow) LockEvent;
}

void WaitLockEvent(PVOID event)
{
    auto* lockEvent = static_cast<LockEvent*>(event);
    std::unique_lock guard(lockEvent->lock);
    lockEvent->changed.wait(guard, [&] { return lockEvent->signalled; });
    lockEvent->signalled = false;  // auto-reset
}

void SetLockEvent(PVOID event)
{
    auto* lockEvent = static_cast<LockEvent*>(event);
    std::lock_guard guard(lockEvent->lock);
    lockEvent->signalled = true;
    lockEvent->changed.notify_one();
}

void DeleteLockEvent(PVOID event)
{
    delete static_cast<LockEvent*>(event);
}

NTSTATUS AllocateUserMemory(SIZE_T size, void** address)
{
    // The process heap is the memory shared with the host, so that the
    // kernel reaches what the process lends it in place.
    RemoteLink* link = CurrentLink();
    ClientWindow* window = link != nullptr ? link->Window() : nullptr;
    *address = window != nullptr ? window->Allocate(size) : std::calloc(1, size == 0 ? 1 : size);
    return *address != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS FreeUserMemory(void* address)
{
    RemoteLink* link = CurrentLink();
    ClientWindow* window = link != nullptr ? link->Window() : nullptr;
    if (window != nullptr && window->InHeap(address, 1)) {
        return window->Free(address) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    std::free(address);
    return STATUS_SUCCESS;
}

NTSTATUS AtProcessExit(std::function<void()> callback)
{
    struct Callbacks {
        std::mutex lock;
        std::vector<std::function<void()>> list;
        ~Callbacks()
        {
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                (*it)();
            }
        }
    };
    static Callbacks callbacks;
    std::lock_guard guard(callbacks.lock);
    callbacks.list.push_back(std::move(callback));
    return STATUS_SUCCESS;
}

}  // namespace remote

}  // namespace platform::gateway
