// WinMM's MIDI over the KS MIDI pins, in the calling simulated process and
// through the gateway only. See mmsystem.h.
//
// An output is a render pin in RUN: a short message or a SysEx buffer goes
// down as one KSMUSICFORMAT record with IOCTL_KS_WRITE_STREAM and returns once
// the driver has taken it. An input is a capture pin with a reader thread of
// the process: it reads the pin's bytes (IOCTL_KS_READ_STREAM) while started,
// parses them into messages and calls back: MIM_DATA for each short message
// (real-time bytes at once, even inside SysEx), MIM_LONGDATA when a SysEx
// message ends or fills the buffer it was going into.
#include <mmsystem.h>

#include <ks.h>
#include <ksmedia.h>

#include "gateway.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace platform;

std::source_location Here(const std::source_location& caller = std::source_location::current())
{
    return caller;
}

constexpr ULONG kFileReadData = 0x0001;
constexpr ULONG kFileWriteData = 0x0002;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kReadFrameBytes = 4096;
// What every kernel call of a client process answers once the machine host
// it reached the kernel through has gone (STATUS_CONNECTION_DISCONNECTED).
constexpr NTSTATUS kHostGone = static_cast<NTSTATUS>(0xC000020CL);

// Bytes in the process's memory, where the kernel may probe them.
class UserBuffer {
public:
    explicit UserBuffer(size_t size) : m_size(size)
    {
        if (!NT_SUCCESS(gateway::AllocateUserMemory(size, &m_address, Here()))) {
            m_address = nullptr;
        }
    }
    ~UserBuffer()
    {
        if (m_address != nullptr) {
            gateway::FreeUserMemory(m_address, Here());
        }
    }
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;

    UCHAR* Data() const { return static_cast<UCHAR*>(m_address); }
    size_t Size() const { return m_size; }
    explicit operator bool() const { return m_address != nullptr; }

private:
    void* m_address = nullptr;
    size_t m_size;
};

NTSTATUS Property(HANDLE file, const void* request, ULONG requestLength, void* value, ULONG valueLength,
                  ULONG* returned)
{
    UserBuffer buffer(requestLength + valueLength + 8);
    if (!buffer) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(buffer.Data(), request, requestLength);
    UCHAR* userValue = buffer.Data() + ((requestLength + 7) & ~7u);
    if (value != nullptr && valueLength != 0) {
        std::memcpy(userValue, value, valueLength);
    }
    ULONG_PTR information = 0;
    NTSTATUS status = gateway::DeviceControl(file, IOCTL_KS_PROPERTY, buffer.Data(), requestLength,
                                             valueLength != 0 ? userValue : nullptr, valueLength, nullptr,
                                             &information, Here());
    if (returned != nullptr) {
        *returned = static_cast<ULONG>(information);
    }
    if (NT_SUCCESS(status) && value != nullptr) {
        std::memcpy(value, userValue, std::min<size_t>(information, valueLength));
    }
    return status;
}

KSP_PIN PinRequest(ULONG id, ULONG pin)
{
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = id;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pin;
    return request;
}

template <typename T>
bool PinValue(HANDLE filter, ULONG id, ULONG pin, T* value)
{
    KSP_PIN request = PinRequest(id, pin);
    ULONG returned = 0;
    return NT_SUCCESS(Property(filter, &request, sizeof(request), value, sizeof(T), &returned)) &&
           returned == sizeof(T);
}

// `complete` turns false when the pin could not be asked.
bool PinTakesMidi(HANDLE filter, ULONG pin, bool* complete)
{
    KSP_PIN request = PinRequest(KSPROPERTY_PIN_DATARANGES, pin);
    ULONG size = 0;
    const NTSTATUS sized = Property(filter, &request, sizeof(request), nullptr, 0, &size);
    if (sized != STATUS_BUFFER_OVERFLOW || size < sizeof(KSMULTIPLE_ITEM)) {
        *complete = *complete && sized != STATUS_NO_MEMORY && sized != STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    std::vector<UCHAR> value(size);
    ULONG returned = 0;
    const NTSTATUS status = Property(filter, &request, sizeof(request), value.data(), size, &returned);
    if (!NT_SUCCESS(status) || returned < sizeof(KSMULTIPLE_ITEM)) {
        *complete = *complete && NT_SUCCESS(status);
        return false;
    }
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, value.data(), sizeof(header));
    size_t offset = sizeof(header);
    for (ULONG i = 0; i < header.Count && offset + sizeof(KSDATARANGE) <= returned; ++i) {
        KSDATARANGE range;
        std::memcpy(&range, value.data() + offset, sizeof(range));
        if (IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_MUSIC) &&
            IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI)) {
            return true;
        }
        if (range.FormatSize < sizeof(KSDATARANGE)) {
            break;
        }
        offset += (range.FormatSize + 7) & ~size_t{7};
    }
    return false;
}

struct Port {
    std::u16string link;
    ULONG pin = 0;
    std::u16string name;
};

NTSTATUS OpenFile(std::u16string_view link, HANDLE* file)
{
    gateway::OpenParameters parameters;
    parameters.access = kFileReadData | kFileWriteData;
    parameters.disposition = kFileOpen;
    return gateway::OpenDevice(link, parameters, file, Here());
}

// The MIDI pins of the audio filters `links` names, in that order. `complete`
// turns false when a filter or a pin could not be asked.
std::vector<Port> EnumeratePorts(const std::vector<std::u16string>& links, bool capture, bool* complete)
{
    std::vector<Port> ports;
    for (const std::u16string& link : links) {
        HANDLE filter = nullptr;
        if (!NT_SUCCESS(OpenFile(link, &filter))) {
            *complete = false;
            continue;
        }
        ULONG pins = 0;
        KSPROPERTY ctypes{};
        ctypes.Set = KSPROPSETID_Pin;
        ctypes.Id = KSPROPERTY_PIN_CTYPES;
        ctypes.Flags = KSPROPERTY_TYPE_GET;
        ULONG returned = 0;
        if (NT_SUCCESS(Property(filter, &ctypes, sizeof(ctypes), &pins, sizeof(pins), &returned))) {
            for (ULONG pin = 0; pin < pins; ++pin) {
                KSPIN_DATAFLOW flow{};
                KSPIN_COMMUNICATION communication{};
                if (!PinValue(filter, KSPROPERTY_PIN_DATAFLOW, pin, &flow) ||
                    !PinValue(filter, KSPROPERTY_PIN_COMMUNICATION, pin, &communication)) {
                    *complete = false;
                    continue;
                }
                const bool streams = communication == KSPIN_COMMUNICATION_SINK ||
                                     communication == KSPIN_COMMUNICATION_BOTH;
                if (!streams || (flow == KSPIN_DATAFLOW_OUT) != capture || !PinTakesMidi(filter, pin, complete)) {
                    continue;
                }
                Port port{link, pin, {}};
                if (!NT_SUCCESS(gateway::InterfaceStringValue(link, KSCATEGORY_AUDIO, u"FriendlyName", &port.name,
                                                              Here()))) {
                    // No name given: the filter's reference string.
                    const size_t slash = link.rfind(u'\\');
                    port.name = slash == std::u16string::npos ? link : link.substr(slash + 1);
                }
                ports.push_back(std::move(port));
                break;  // one port of each direction per filter
            }
        } else {
            *complete = false;
        }
        gateway::Close(filter, Here());
    }
    return ports;
}

// As on Windows, a process's WinMM keeps its list of ports and builds it anew
// only when an audio interface arrives or goes; asking every filter for its
// pins on each call made every count, caps query and open cost a walk over
// all the filters. A list with a filter that could not be asked is not kept.
struct ProcessPortLists {
    std::shared_ptr<std::atomic<ULONGLONG>> changes = std::make_shared<std::atomic<ULONGLONG>>(0);
    std::unique_ptr<gateway::InterfaceNotifications> notifications;
    struct Kept {
        bool valid = false;
        ULONGLONG changes = 0;
        std::vector<std::u16string> links;
        std::vector<Port> ports;
    };
    Kept kept[2];  // render, capture
};

std::mutex g_listsLock;
std::map<ULONG, ProcessPortLists> g_lists;

// The MIDI pins of every audio filter, in the order of the filters' paths.
std::vector<Port> FindPorts(bool capture)
{
    std::vector<std::u16string> links = gateway::InterfaceList(KSCATEGORY_AUDIO, false, Here());
    std::sort(links.begin(), links.end());
    const ULONG process = gateway::CurrentProcessId(Here());
    bool complete = true;
    if (process == 0) {
        return EnumeratePorts(links, capture, &complete);
    }

    std::shared_ptr<std::atomic<ULONGLONG>> changes;
    std::optional<std::vector<Port>> cached;
    bool first = false;
    {
        std::lock_guard guard(g_listsLock);
        auto [it, added] = g_lists.try_emplace(process);
        first = added;
        ProcessPortLists& lists = it->second;
        if (added) {
            // Subscribed before any walk: a change during one makes its list stale.
            lists.notifications = std::make_unique<gateway::InterfaceNotifications>(
                KSCATEGORY_AUDIO, [changes = lists.changes](const gateway::InterfaceNotice&) { changes->fetch_add(1); });
        }
        const ProcessPortLists::Kept& kept = lists.kept[capture];
        if (kept.valid && kept.changes == lists.changes->load() && kept.links == links) {
            cached = kept.ports;
        }
        changes = lists.changes;
    }
    if (cached) {
        // A device pulled out while its pins are open keeps its interfaces
        // until they close: a kept port whose filter no longer opens sends
        // the list to be built anew.
        bool present = true;
        for (const Port& port : *cached) {
            HANDLE filter = nullptr;
            if (!NT_SUCCESS(OpenFile(port.link, &filter))) {
                present = false;
                break;
            }
            gateway::Close(filter, Here());
        }
        if (present) {
            return *cached;
        }
    }
    if (first) {
        gateway::AtProcessExit(
            [process] {
                std::unique_ptr<gateway::InterfaceNotifications> ending;
                {
                    std::lock_guard guard(g_listsLock);
                    auto it = g_lists.find(process);
                    if (it == g_lists.end()) {
                        return;
                    }
                    ending = std::move(it->second.notifications);
                    g_lists.erase(it);
                }
            },
            Here());
    }

    // The count of changes is read before the walk's list of filters.
    const ULONGLONG seen = changes->load();
    links = gateway::InterfaceList(KSCATEGORY_AUDIO, false, Here());
    std::sort(links.begin(), links.end());
    std::vector<Port> ports = EnumeratePorts(links, capture, &complete);
    std::lock_guard guard(g_listsLock);
    auto it = g_lists.find(process);
    if (it != g_lists.end() && it->second.changes == changes) {
        ProcessPortLists::Kept& kept = it->second.kept[capture];
        kept.valid = complete;
        kept.changes = seen;
        kept.links = std::move(links);
        kept.ports = ports;
    }
    return ports;
}

// The user-mode form of an interface path, as SetupAPI gives it: "\\?\" and
// lower case.
std::u16string UserPath(std::u16string_view link)
{
    std::u16string path(link);
    if (path.starts_with(u"\\??\\")) {
        path.replace(0, 4, u"\\\\?\\");
    }
    for (char16_t& c : path) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return path;
}

MMRESULT QueryInterfacePath(const Port& port, UINT message, DWORD_PTR dw1, DWORD_PTR dw2)
{
    const std::u16string path = UserPath(port.link);
    const ULONG bytes = static_cast<ULONG>((path.size() + 1) * sizeof(WCHAR));
    if (message == DRV_QUERYDEVICEINTERFACESIZE) {
        if (dw1 == 0) {
            return MMSYSERR_INVALPARAM;
        }
        *reinterpret_cast<ULONG*>(dw1) = bytes;
        return MMSYSERR_NOERROR;
    }
    if (dw1 == 0 || dw2 < bytes) {
        return MMSYSERR_INVALPARAM;
    }
    std::memcpy(reinterpret_cast<void*>(dw1), path.c_str(), bytes);
    return MMSYSERR_NOERROR;
}

void CopyName(const std::u16string& name, WCHAR* target)
{
    const size_t count = std::min<size_t>(name.size(), MAXPNAMELEN - 1);
    std::copy_n(name.begin(), count, target);
    target[count] = 0;
}

// A KS pin of a port, opened on its filter.
struct PinFiles {
    HANDLE filter = nullptr;
    HANDLE pin = nullptr;

    NTSTATUS Open(const Port& port)
    {
        NTSTATUS status = OpenFile(port.link, &filter);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        KSPIN_CONNECT connect{};
        connect.Interface.Set = KSINTERFACESETID_Standard;
        connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        connect.Medium.Set = KSMEDIUMSETID_Standard;
        connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
        connect.PinId = port.pin;
        connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
        KSDATAFORMAT format{};
        format.FormatSize = sizeof(format);
        format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
        format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        std::vector<UCHAR> bytes(sizeof(connect) + sizeof(format));
        std::memcpy(bytes.data(), &connect, sizeof(connect));
        std::memcpy(bytes.data() + sizeof(connect), &format, sizeof(format));
        std::u16string name = KSSTRING_Pin u"\\";
        const size_t start = name.size();
        name.resize(start + bytes.size() / 2);
        std::memcpy(name.data() + start, bytes.data(), bytes.size());
        gateway::OpenParameters parameters;
        parameters.access = kFileReadData | kFileWriteData;
        parameters.disposition = kFileOpen;
        status = gateway::OpenRelated(filter, name, parameters, &pin, Here());
        if (!NT_SUCCESS(status)) {
            gateway::Close(filter, Here());
            filter = nullptr;
        }
        return status;
    }

    NTSTATUS SetState(KSSTATE state)
    {
        KSPROPERTY request{};
        request.Set = KSPROPSETID_Connection;
        request.Id = KSPROPERTY_CONNECTION_STATE;
        request.Flags = KSPROPERTY_TYPE_SET;
        return Property(pin, &request, sizeof(request), &state, sizeof(state), nullptr);
    }

    void Close()
    {
        if (pin != nullptr) {
            gateway::Close(pin, Here());
            pin = nullptr;
        }
        if (filter != nullptr) {
            gateway::Close(filter, Here());
            filter = nullptr;
        }
    }
};

// What an open port of either direction holds: `Self` is the direction's
// own type, whose address is the handle the program sees.
template <typename Self>
struct OpenPort {
    Port port;
    PinFiles files;
    MIDICALLBACK callback = nullptr;
    DWORD_PTR instance = 0;

    void Call(UINT message, DWORD_PTR p1, DWORD_PTR p2)
    {
        if (callback != nullptr) {
            callback(reinterpret_cast<HANDLE>(static_cast<Self*>(this)), message, instance, p1, p2);
        }
    }
};

//
// Outputs
//

struct MidiOut : OpenPort<MidiOut> {
    static constexpr bool kCapture = false;
    static constexpr UINT kOpenMessage = MOM_OPEN;
    static constexpr UINT kCloseMessage = MOM_CLOSE;

    UCHAR runningStatus = 0;
    std::mutex lock;

    // An output plays from its open on; it queues no buffers and runs no thread.
    NTSTATUS Start() { return files.SetState(KSSTATE_RUN); }
    bool Drained() const { return true; }
    void Stop() {}
};

std::mutex g_handlesLock;
// Every open handle, with whether it is an input.
std::map<void*, bool> g_handles;

// The port a handle names, when it is an open handle of T's direction: an
// input's handle is no output's, and the other way round.
template <typename T>
T* Lookup(void* handle)
{
    std::lock_guard guard(g_handlesLock);
    auto it = g_handles.find(handle);
    return it != g_handles.end() && it->second == T::kCapture ? static_cast<T*>(handle) : nullptr;
}

MMRESULT ResultOf(NTSTATUS status)
{
    if (NT_SUCCESS(status)) {
        return MMSYSERR_NOERROR;
    }
    switch (status) {
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
        return MMSYSERR_NOMEM;
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_DEVICE_BUSY:
        return MMSYSERR_ALLOCATED;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DEVICE_DOES_NOT_EXIST:
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_DEVICE_NOT_CONNECTED:
    case kHostGone:  // the driver is out of reach for good
        return MMSYSERR_NODRIVER;
    default:
        return MMSYSERR_ERROR;
    }
}

// One record with IOCTL_KS_WRITE_STREAM; returns once the driver took it.
NTSTATUS WriteRecord(HANDLE pin, const UCHAR* bytes, ULONG length)
{
    const size_t frame = sizeof(KSMUSICFORMAT) + ((length + 3) & ~3u);
    UserBuffer buffer(sizeof(KSSTREAM_HEADER) + frame);
    if (!buffer) {
        return STATUS_NO_MEMORY;
    }
    UCHAR* data = buffer.Data() + sizeof(KSSTREAM_HEADER);
    KSMUSICFORMAT record{0, length};
    std::memcpy(data, &record, sizeof(record));
    std::memcpy(data + sizeof(record), bytes, length);
    KSSTREAM_HEADER header{};
    header.Size = sizeof(header);
    header.FrameExtent = static_cast<ULONG>(frame);
    header.DataUsed = static_cast<ULONG>(frame);
    header.Data = data;
    std::memcpy(buffer.Data(), &header, sizeof(header));
    ULONG_PTR information = 0;
    return gateway::DeviceControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, buffer.Data(), sizeof(header), nullptr,
                                  &information, Here());
}

// The bytes of a channel message with this status, status included.
ULONG ShortMessageLength(UCHAR status)
{
    if (status >= 0xF8) {
        return 1;
    }
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 2;
    case 0xF0:
        switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        default:
            return 1;
        }
    default:
        return 3;
    }
}

//
// Inputs
//

struct MidiIn : OpenPort<MidiIn> {
    static constexpr bool kCapture = true;
    static constexpr UINT kOpenMessage = MIM_OPEN;
    static constexpr UINT kCloseMessage = MIM_CLOSE;

    std::mutex lock;
    std::deque<LPMIDIHDR> buffers;
    std::atomic<bool> started{false};
    std::atomic<bool> closing{false};
    HANDLE thread = nullptr;
    // Set by the reader as the last thing it does with the input.
    std::atomic<bool> readerEnded{false};
    std::atomic<ULONG> startTime{0};  // timeGetTime() at midiInStart

    // Message assembly.
    UCHAR runningStatus = 0;
    UCHAR message[3] = {};
    ULONG count = 0;
    ULONG expected = 0;
    bool inSysEx = false;

    // Paused until midiInStart, with its reader thread waiting.
    NTSTATUS Start();
    // Whether no buffer is left queued (else the input may not close).
    bool Drained();
    // Ends the reader thread.
    void Stop();

    void Parse(const UCHAR* bytes, size_t length);
    void SysExByte(UCHAR byte, ULONG time);
    void CutSysEx(ULONG time);
    void ReturnBuffer(LPMIDIHDR header, UINT message, ULONG time);
    void ReturnAll();
};

void MidiIn::ReturnBuffer(LPMIDIHDR header, UINT messageKind, ULONG time)
{
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    Call(messageKind, reinterpret_cast<DWORD_PTR>(header), time);
}

void MidiIn::SysExByte(UCHAR byte, ULONG time)
{
    // The byte goes in under the lock: a reset on another thread may hand the
    // buffer back to the program at any moment.
    LPMIDIHDR finished = nullptr;
    {
        std::lock_guard guard(lock);
        if (buffers.empty()) {
            return;  // no buffer to take it: the byte is lost, as on Windows
        }
        LPMIDIHDR header = buffers.front();
        header->lpData[header->dwBytesRecorded++] = static_cast<CHAR>(byte);
        if (byte == 0xF7 || header->dwBytesRecorded == header->dwBufferLength) {
            buffers.pop_front();
            finished = header;
        }
    }
    if (finished != nullptr) {
        ReturnBuffer(finished, MIM_LONGDATA, time);
    }
}

void MidiIn::CutSysEx(ULONG time)
{
    LPMIDIHDR header = nullptr;
    {
        std::lock_guard guard(lock);
        if (!buffers.empty() && buffers.front()->dwBytesRecorded != 0) {
            header = buffers.front();
            buffers.pop_front();
        }
    }
    if (header != nullptr) {
        ReturnBuffer(header, MIM_LONGERROR, time);
    }
}

void MidiIn::Parse(const UCHAR* bytes, size_t length)
{
    // Milliseconds since midiInStart, as every message's time stamp is.
    const ULONG time = timeGetTime() - startTime.load();
    for (size_t i = 0; i < length; ++i) {
        const UCHAR byte = bytes[i];
        if (byte >= 0xF8) {
            Call(MIM_DATA, byte, time);
            continue;
        }
        if (byte == 0xF0) {
            if (inSysEx) {
                CutSysEx(time);  // a new message cuts the unfinished one short
            }
            inSysEx = true;
            runningStatus = 0;
            count = 0;
            SysExByte(byte, time);
            continue;
        }
        if (inSysEx) {
            if (byte == 0xF7 || byte < 0x80) {
                SysExByte(byte, time);
                if (byte == 0xF7) {
                    inSysEx = false;
                }
                continue;
            }
            // A status byte cuts the message short: it ends here.
            inSysEx = false;
            CutSysEx(time);
        }
        if (byte & 0x80) {
            message[0] = byte;
            count = 1;
            expected = ShortMessageLength(byte);
            runningStatus = byte < 0xF0 ? byte : 0;
            if (expected == 1) {
                Call(MIM_DATA, byte, time);
                count = 0;
            }
            continue;
        }
        if (count == 0) {
            if (runningStatus == 0) {
                continue;  // a data byte with no status: nothing to run on
            }
            message[0] = runningStatus;
            count = 1;
            expected = ShortMessageLength(runningStatus);
        }
        message[count++] = byte;
        if (count == expected) {
            DWORD packed = message[0] | (message[1] << 8) | (expected == 3 ? message[2] << 16 : 0);
            Call(MIM_DATA, packed, time);
            count = 0;
        }
    }
}

void MidiIn::ReturnAll()
{
    std::deque<LPMIDIHDR> pending;
    {
        std::lock_guard guard(lock);
        pending.swap(buffers);
    }
    for (LPMIDIHDR header : pending) {
        ReturnBuffer(header, MIM_LONGDATA, 0);
    }
}

// The reader: reads the pin while started, until the input closes.
ULONG ReadInput(MidiIn* input)
{
    UserBuffer buffer(sizeof(KSSTREAM_HEADER) + kReadFrameBytes);
    if (!buffer) {
        return 1;
    }
    while (!input->closing.load()) {
        if (!input->started.load()) {
            const ULONG ms = 1;
            gateway::Delay(&ms, Here());
            continue;
        }
        KSSTREAM_HEADER header{};
        header.Size = sizeof(header);
        header.FrameExtent = kReadFrameBytes;
        header.Data = buffer.Data() + sizeof(KSSTREAM_HEADER);
        std::memcpy(buffer.Data(), &header, sizeof(header));
        ULONG_PTR information = 0;
        NTSTATUS status = gateway::DeviceControl(input->files.pin, IOCTL_KS_READ_STREAM, nullptr, 0, buffer.Data(),
                                                 sizeof(header), nullptr, &information, Here());
        if (status == kHostGone) {
            break;  // no read can come through any more: the reader is done
        }
        if (!NT_SUCCESS(status)) {
            const ULONG ms = 1;
            gateway::Delay(&ms, Here());
            continue;
        }
        std::memcpy(&header, buffer.Data(), sizeof(header));
        const UCHAR* data = buffer.Data() + sizeof(KSSTREAM_HEADER);
        size_t offset = 0;
        while (offset + sizeof(KSMUSICFORMAT) <= std::min<size_t>(header.DataUsed, kReadFrameBytes)) {
            KSMUSICFORMAT record;
            std::memcpy(&record, data + offset, sizeof(record));
            offset += sizeof(record);
            const size_t length = std::min<size_t>(record.ByteCount, kReadFrameBytes - offset);
            input->Parse(data + offset, length);
            offset += (length + 3) & ~size_t{3};
        }
    }
    return 0;
}

NTSTATUS MidiIn::Start()
{
    NTSTATUS status = files.SetState(KSSTATE_PAUSE);
    if (NT_SUCCESS(status)) {
        ULONG threadId = 0;
        status = gateway::CreateThread(
            [this] {
                const ULONG code = ReadInput(this);
                readerEnded.store(true, std::memory_order_release);
                return code;  // the input may be gone from here on
            },
            &thread, &threadId, Here());
    }
    return status;
}

bool MidiIn::Drained()
{
    std::lock_guard guard(lock);
    return buffers.empty();
}

void MidiIn::Stop()
{
    started.store(false);
    closing.store(true);
    if (thread == nullptr) {
        return;
    }
    // The reader may be inside a read that ends with the pin's own time-out.
    // Waiting for it in steps lets time move on when the closing thread is
    // the one that moves a virtual clock. The input is freed once this
    // returns, so only the reader's own word that it is done ends the wait:
    // the wait on its handle can fail while it still runs (every wait of a
    // client whose machine host went away fails at once, as does a wait in
    // a process that is ending). The reader then still ends, at its next
    // look at `closing`: its reads fail at once too.
    HANDLE handles[] = {thread};
    const ULONG stepMs = 10;
    while (!readerEnded.load(std::memory_order_acquire)) {
        const NTSTATUS status = gateway::Wait(handles, true, &stepMs, Here());
        if (status != STATUS_TIMEOUT && !NT_SUCCESS(status)) {
            const ULONG ms = 1;
            gateway::Delay(&ms, Here());
        }
    }
    gateway::Close(thread, Here());
}

// Whether an open input other than `self` holds this port. Windows' WinMM
// gives an input to one client at a time: a second midiInOpen of it, from
// the same program or another, fails with MMSYSERR_ALLOCATED until the first
// closes. Outputs may be open more than once. (A device cannot come back
// here while a handle of its gone self is open, so a held port is always the
// live device's.) Called under g_handlesLock.
bool InputHeld(const Port& port, const void* self)
{
    for (const auto& [handle, capture] : g_handles) {
        if (!capture || handle == self) {
            continue;
        }
        const auto* other = static_cast<const MidiIn*>(handle);
        if (other->port.link == port.link && other->port.pin == port.pin) {
            return true;
        }
    }
    return false;
}

// midiOutOpen and midiInOpen: opens port `id` of T's direction, brings its pin
// to its first state and hands out the handle with the open message.
template <typename T, typename Handle>
MMRESULT OpenPortOf(Handle* result, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags)
{
    if (result == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    *result = nullptr;
    const DWORD kind = flags & CALLBACK_TYPEMASK;
    if (kind != CALLBACK_NULL && kind != CALLBACK_FUNCTION) {
        return MMSYSERR_INVALFLAG;
    }
    std::vector<Port> ports = FindPorts(T::kCapture);
    if (id >= ports.size()) {
        return MMSYSERR_BADDEVICEID;
    }
    if constexpr (T::kCapture) {
        std::lock_guard guard(g_handlesLock);
        if (InputHeld(ports[id], nullptr)) {
            return MMSYSERR_ALLOCATED;
        }
    }
    auto port = std::make_unique<T>();
    port->port = ports[id];
    port->callback = kind == CALLBACK_FUNCTION ? reinterpret_cast<MIDICALLBACK>(callback) : nullptr;
    port->instance = instance;
    NTSTATUS status = port->files.Open(port->port);
    if (NT_SUCCESS(status)) {
        status = port->Start();
    }
    if (!NT_SUCCESS(status)) {
        port->files.Close();
        return ResultOf(status);
    }
    bool refused = false;
    {
        std::lock_guard guard(g_handlesLock);
        // Two opens of one input that ran side by side: the later one yields.
        if constexpr (T::kCapture) {
            refused = InputHeld(port->port, port.get());
        }
        if (!refused) {
            g_handles.emplace(port.get(), T::kCapture);
        }
    }
    if (refused) {
        port->Stop();
        port->files.Close();
        return MMSYSERR_ALLOCATED;
    }
    T* handle = port.release();
    *result = reinterpret_cast<Handle>(handle);
    handle->Call(T::kOpenMessage, 0, 0);
    return MMSYSERR_NOERROR;
}

// midiOutClose and midiInClose.
template <typename T>
MMRESULT ClosePortOf(void* handle)
{
    T* port = Lookup<T>(handle);
    if (port == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!port->Drained()) {
        return MIDIERR_STILLPLAYING;
    }
    {
        std::lock_guard guard(g_handlesLock);
        g_handles.erase(port);
    }
    port->Stop();
    port->files.SetState(KSSTATE_STOP);
    port->files.Close();
    port->Call(T::kCloseMessage, 0, 0);
    delete port;
    return MMSYSERR_NOERROR;
}

// midiOutMessage and midiInMessage: the interface path of the port a handle,
// or a device id in the handle's place, names.
template <typename T>
MMRESULT PortMessageOf(void* handle, UINT message, DWORD_PTR dw1, DWORD_PTR dw2)
{
    if (message != DRV_QUERYDEVICEINTERFACE && message != DRV_QUERYDEVICEINTERFACESIZE) {
        return MMSYSERR_NOTSUPPORTED;
    }
    if (T* port = Lookup<T>(handle)) {
        return QueryInterfacePath(port->port, message, dw1, dw2);
    }
    std::vector<Port> ports = FindPorts(T::kCapture);
    const UINT_PTR id = reinterpret_cast<UINT_PTR>(handle);
    if (id >= ports.size()) {
        return MMSYSERR_BADDEVICEID;
    }
    return QueryInterfacePath(ports[id], message, dw1, dw2);
}

template <typename Caps>
MMRESULT CapsOf(bool capture, UINT_PTR id, Caps* caps, UINT size)
{
    if (caps == nullptr || size < sizeof(Caps)) {
        return MMSYSERR_INVALPARAM;
    }
    std::vector<Port> ports = FindPorts(capture);
    if (id >= ports.size()) {
        return MMSYSERR_BADDEVICEID;
    }
    std::memset(caps, 0, sizeof(Caps));
    caps->wMid = 0xFF;
    caps->wPid = 0xFF;
    caps->vDriverVersion = 0x0100;
    CopyName(ports[id].name, caps->szPname);
    return MMSYSERR_NOERROR;
}

// Header preparation is the same for both directions: nothing is locked
// here, the flags only say the header may be queued.
MMRESULT PrepareHeader(bool handleValid, LPMIDIHDR pmh, UINT cbmh)
{
    if (!handleValid) {
        return MMSYSERR_INVALHANDLE;
    }
    if (pmh == nullptr || cbmh < sizeof(MIDIHDR) || pmh->lpData == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    pmh->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT UnprepareHeader(bool handleValid, LPMIDIHDR pmh, UINT cbmh)
{
    if (!handleValid) {
        return MMSYSERR_INVALHANDLE;
    }
    if (pmh == nullptr || cbmh < sizeof(MIDIHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    if (pmh->dwFlags & MHDR_INQUEUE) {
        return MIDIERR_STILLPLAYING;
    }
    pmh->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

}  // namespace

UINT midiOutGetNumDevs()
{
    return static_cast<UINT>(FindPorts(false).size());
}

MMRESULT midiOutGetDevCapsW(UINT_PTR uDeviceID, LPMIDIOUTCAPSW pmoc, UINT cbmoc)
{
    MMRESULT result = CapsOf(false, uDeviceID, pmoc, cbmoc);
    if (result == MMSYSERR_NOERROR) {
        pmoc->wTechnology = MOD_MIDIPORT;
        pmoc->wChannelMask = 0xFFFF;
    }
    return result;
}

MMRESULT midiOutOpen(LPHMIDIOUT phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen)
{
    return OpenPortOf<MidiOut>(phmo, uDeviceID, dwCallback, dwInstance, fdwOpen);
}

MMRESULT midiOutClose(HMIDIOUT hmo)
{
    return ClosePortOf<MidiOut>(hmo);
}

MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh)
{
    return PrepareHeader(Lookup<MidiOut>(hmo) != nullptr, pmh, cbmh);
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh)
{
    return UnprepareHeader(Lookup<MidiOut>(hmo) != nullptr, pmh, cbmh);
}

// The message's bytes go down as they are: a message without a status byte
// runs on the last one, in the driver as on the wire.
MMRESULT midiOutShortMsg(HMIDIOUT hmo, DWORD dwMsg)
{
    MidiOut* output = Lookup<MidiOut>(hmo);
    if (output == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard guard(output->lock);
    UCHAR bytes[3] = {static_cast<UCHAR>(dwMsg), static_cast<UCHAR>(dwMsg >> 8), static_cast<UCHAR>(dwMsg >> 16)};
    ULONG length;
    if (bytes[0] & 0x80) {
        length = ShortMessageLength(bytes[0]);
        if (bytes[0] < 0xF0) {
            output->runningStatus = bytes[0];
        } else if (bytes[0] < 0xF8) {
            output->runningStatus = 0;
        }
    } else {
        if (output->runningStatus == 0) {
            return MMSYSERR_INVALPARAM;
        }
        length = ShortMessageLength(output->runningStatus) - 1;
    }
    return ResultOf(WriteRecord(output->files.pin, bytes, length));
}

MMRESULT midiOutLongMsg(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh)
{
    MidiOut* output = Lookup<MidiOut>(hmo);
    if (output == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (pmh == nullptr || cbmh < sizeof(MIDIHDR) || pmh->lpData == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    if (!(pmh->dwFlags & MHDR_PREPARED)) {
        return MIDIERR_UNPREPARED;
    }
    if (pmh->dwFlags & MHDR_INQUEUE) {
        return MIDIERR_STILLPLAYING;
    }
    pmh->dwFlags = (pmh->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    NTSTATUS status;
    {
        std::lock_guard guard(output->lock);
        output->runningStatus = 0;
        status = WriteRecord(output->files.pin, reinterpret_cast<const UCHAR*>(pmh->lpData), pmh->dwBufferLength);
    }
    pmh->dwFlags = (pmh->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    output->Call(MOM_DONE, reinterpret_cast<DWORD_PTR>(pmh), 0);
    return ResultOf(status);
}

MMRESULT midiOutReset(HMIDIOUT hmo)
{
    MidiOut* output = Lookup<MidiOut>(hmo);
    if (output == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard guard(output->lock);
    output->runningStatus = 0;
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutMessage(HMIDIOUT hmo, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2)
{
    return PortMessageOf<MidiOut>(hmo, uMsg, dw1, dw2);
}

UINT midiInGetNumDevs()
{
    return static_cast<UINT>(FindPorts(true).size());
}

MMRESULT midiInGetDevCapsW(UINT_PTR uDeviceID, LPMIDIINCAPSW pmic, UINT cbmic)
{
    return CapsOf(true, uDeviceID, pmic, cbmic);
}

MMRESULT midiInOpen(LPHMIDIIN phmi, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen)
{
    return OpenPortOf<MidiIn>(phmi, uDeviceID, dwCallback, dwInstance, fdwOpen);
}

MMRESULT midiInStart(HMIDIIN hmi)
{
    MidiIn* input = Lookup<MidiIn>(hmi);
    if (input == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    input->startTime.store(timeGetTime());
    NTSTATUS status = input->files.SetState(KSSTATE_RUN);
    if (NT_SUCCESS(status)) {
        input->started.store(true);
    }
    return ResultOf(status);
}

MMRESULT midiInStop(HMIDIIN hmi)
{
    MidiIn* input = Lookup<MidiIn>(hmi);
    if (input == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    input->started.store(false);
    return ResultOf(input->files.SetState(KSSTATE_PAUSE));
}

MMRESULT midiInReset(HMIDIIN hmi)
{
    MidiIn* input = Lookup<MidiIn>(hmi);
    if (input == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    input->started.store(false);
    NTSTATUS status = input->files.SetState(KSSTATE_PAUSE);
    input->ReturnAll();
    return ResultOf(status);
}

MMRESULT midiInClose(HMIDIIN hmi)
{
    return ClosePortOf<MidiIn>(hmi);
}

MMRESULT midiInPrepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh)
{
    return PrepareHeader(Lookup<MidiIn>(hmi) != nullptr, pmh, cbmh);
}

MMRESULT midiInUnprepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh)
{
    return UnprepareHeader(Lookup<MidiIn>(hmi) != nullptr, pmh, cbmh);
}

MMRESULT midiInAddBuffer(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh)
{
    MidiIn* input = Lookup<MidiIn>(hmi);
    if (input == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (pmh == nullptr || cbmh < sizeof(MIDIHDR) || pmh->lpData == nullptr || pmh->dwBufferLength == 0) {
        return MMSYSERR_INVALPARAM;
    }
    if (!(pmh->dwFlags & MHDR_PREPARED)) {
        return MIDIERR_UNPREPARED;
    }
    if (pmh->dwFlags & MHDR_INQUEUE) {
        return MIDIERR_STILLPLAYING;
    }
    pmh->dwFlags = (pmh->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    pmh->dwBytesRecorded = 0;
    std::lock_guard guard(input->lock);
    input->buffers.push_back(pmh);
    return MMSYSERR_NOERROR;
}

MMRESULT midiInMessage(HMIDIIN hmi, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2)
{
    return PortMessageOf<MidiIn>(hmi, uMsg, dw1, dw2);
}
