#include "audio_engine.h"

#include "gateway.h"
#include "process.h"

#include <algorithm>
#include <cstring>

namespace platform::audio {

namespace {

constexpr size_t kScratchBytes = 64 * 1024;
constexpr size_t kValueOffset = 16 * 1024;  // requests below, values above

std::source_location Here(const std::source_location& location = std::source_location::current())
{
    return location;
}

template <typename T>
std::span<const UCHAR> BytesOf(const T& value)
{
    return {reinterpret_cast<const UCHAR*>(&value), sizeof(T)};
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

size_t Align8(size_t size) { return (size + 7) & ~size_t{7}; }

std::u16string ReferenceOf(std::u16string_view link)
{
    // "\??\<instance>#{class}\<reference>"
    const size_t brace = link.rfind(u'}');
    if (brace == std::u16string_view::npos || brace + 1 >= link.size() || link[brace + 1] != u'\\') {
        return {};
    }
    return std::u16string(link.substr(brace + 2));
}

template <typename T>
bool ReadValue(AudioEngine& engine, HANDLE file, const KSP_PIN& request, T* value)
{
    ULONG returned = 0;
    return NT_SUCCESS(engine.Property(file, BytesOf(request), value, sizeof(T), &returned)) && returned == sizeof(T);
}

// The filter pin that the topology joins to `bridgePin`, through any nodes:
// a walk over the connections, taken in either direction.
ULONG JackPin(const std::vector<KSTOPOLOGY_CONNECTION>& connections, ULONG bridgePin)
{
    constexpr ULONG kFilterPinBase = 0x80000000;
    auto vertexOf = [&](ULONG node, ULONG pin) { return node == KSFILTER_NODE ? kFilterPinBase | pin : node; };
    std::vector<ULONG> reached{vertexOf(KSFILTER_NODE, bridgePin)};
    for (size_t next = 0; next < reached.size(); ++next) {
        for (const KSTOPOLOGY_CONNECTION& connection : connections) {
            const ULONG from = vertexOf(connection.FromNode, connection.FromNodePin);
            const ULONG to = vertexOf(connection.ToNode, connection.ToNodePin);
            for (ULONG other : {from == reached[next] ? to : ~0u, to == reached[next] ? from : ~0u}) {
                if (other == ~0u || std::find(reached.begin(), reached.end(), other) != reached.end()) {
                    continue;
                }
                if ((other & kFilterPinBase) != 0) {
                    return other & ~kFilterPinBase;
                }
                reached.push_back(other);
            }
        }
    }
    return bridgePin;
}

}  // namespace

std::u16string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    for (char16_t c : text) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return narrow;
}

AudioEngine::AudioEngine()
{
    // With a machine in this Linux process the engine is a process of its
    // own there; in a client of a machine host it is the client's process.
    if (Kernel::TryCurrent() != nullptr) {
        m_process = Kernel::Current().Processes().Create("audiodg.exe");
    }
    ProcessScope scope(m_process);
    void* scratch = nullptr;
    if (NT_SUCCESS(gateway::AllocateUserMemory(kScratchBytes, &scratch, Here()))) {
        m_scratch = static_cast<UCHAR*>(scratch);
    }
}

AudioEngine::~AudioEngine()
{
    // The process's end closes what is still open and frees its memory.
    if (m_process == nullptr) {
        if (m_scratch != nullptr) {
            gateway::FreeUserMemory(m_scratch, Here());
        }
        return;
    }
    Kernel::Current().Processes().End(m_process, STATUS_SUCCESS);
    ObDereferenceObject(m_process);
}

std::vector<UCHAR> AudioEngine::ClientRange()
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = 8000;
    range.MaximumSampleFrequency = 384000;
    auto bytes = BytesOf(range);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::u16string> AudioEngine::FilterLinks(const GUID& category)
{
    ProcessScope scope(m_process);
    return gateway::InterfaceList(category, false, Here());
}

NTSTATUS AudioEngine::OpenFilter(std::u16string_view link, HANDLE* filter)
{
    ProcessScope scope(m_process);
    gateway::OpenParameters parameters;
    parameters.access = 0x0001 | 0x0002;
    parameters.disposition = 1;  // FILE_OPEN
    return gateway::OpenDevice(link, parameters, filter, Here());
}

NTSTATUS AudioEngine::Close(HANDLE handle)
{
    ProcessScope scope(m_process);
    return gateway::Close(handle, Here());
}

NTSTATUS AudioEngine::Property(HANDLE file, std::span<const UCHAR> request, void* value, ULONG valueLength,
                               ULONG* returned)
{
    *returned = 0;
    if (m_scratch == nullptr || request.size() > kValueOffset || valueLength > kScratchBytes - kValueOffset) {
        return STATUS_INVALID_PARAMETER;
    }
    ProcessScope scope(m_process);
    std::memcpy(m_scratch, request.data(), request.size());
    UCHAR* userValue = m_scratch + kValueOffset;
    if (value != nullptr && valueLength != 0) {
        std::memcpy(userValue, value, valueLength);
    }
    ULONG_PTR information = 0;
    NTSTATUS status = gateway::DeviceControl(file, IOCTL_KS_PROPERTY, m_scratch, static_cast<ULONG>(request.size()),
                                             valueLength != 0 ? userValue : nullptr, valueLength, nullptr,
                                             &information, Here());
    *returned = static_cast<ULONG>(information);
    if (NT_SUCCESS(status) && value != nullptr) {
        std::memcpy(value, userValue, std::min<size_t>(information, valueLength));
    }
    return status;
}

NTSTATUS AudioEngine::PropertyBytes(HANDLE file, std::span<const UCHAR> request, std::vector<UCHAR>* value)
{
    value->clear();
    ULONG size = 0;
    NTSTATUS status = Property(file, request, nullptr, 0, &size);
    if (status != STATUS_BUFFER_OVERFLOW) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    value->assign(size, 0);
    ULONG returned = 0;
    status = Property(file, request, value->data(), size, &returned);
    value->resize(NT_SUCCESS(status) ? returned : 0);
    return status;
}

NTSTATUS AudioEngine::ReadFilter(HANDLE filter, std::u16string_view link, FilterInfo* info)
{
    *info = {};
    info->link = link;
    info->name = ReferenceOf(link);
    KSPROPERTY ctypes{};
    ctypes.Set = KSPROPSETID_Pin;
    ctypes.Id = KSPROPERTY_PIN_CTYPES;
    ctypes.Flags = KSPROPERTY_TYPE_GET;
    ULONG pinCount = 0;
    ULONG returned = 0;
    NTSTATUS status = Property(filter, BytesOf(ctypes), &pinCount, sizeof(pinCount), &returned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG id = 0; id < pinCount; ++id) {
        PinInfo pin;
        pin.id = id;
        if (!ReadValue(*this, filter, PinRequest(KSPROPERTY_PIN_DATAFLOW, id), &pin.dataFlow) ||
            !ReadValue(*this, filter, PinRequest(KSPROPERTY_PIN_COMMUNICATION, id), &pin.communication) ||
            !ReadValue(*this, filter, PinRequest(KSPROPERTY_PIN_CINSTANCES, id), &pin.instances)) {
            return STATUS_UNSUCCESSFUL;
        }
        pin.hasCategory = ReadValue(*this, filter, PinRequest(KSPROPERTY_PIN_CATEGORY, id), &pin.category);
        std::vector<UCHAR> bytes;
        if (NT_SUCCESS(PropertyBytes(filter, BytesOf(PinRequest(KSPROPERTY_PIN_NAME, id)), &bytes))) {
            pin.name.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / sizeof(char16_t));
            while (!pin.name.empty() && pin.name.back() == 0) {
                pin.name.pop_back();
            }
        }
        // The ranges: each 8-byte aligned, an attribute list behind those that say so.
        status = PropertyBytes(filter, BytesOf(PinRequest(KSPROPERTY_PIN_DATARANGES, id)), &bytes);
        if (!NT_SUCCESS(status) || bytes.size() < sizeof(KSMULTIPLE_ITEM)) {
            return STATUS_UNSUCCESSFUL;
        }
        KSMULTIPLE_ITEM list;
        std::memcpy(&list, bytes.data(), sizeof(list));
        size_t offset = sizeof(list);
        for (ULONG r = 0; r < list.Count; ++r) {
            offset = Align8(offset);
            KSDATARANGE range;
            if (offset + sizeof(range) > bytes.size()) {
                return STATUS_UNSUCCESSFUL;
            }
            std::memcpy(&range, bytes.data() + offset, sizeof(range));
            if (range.FormatSize < sizeof(range) || offset + range.FormatSize > bytes.size()) {
                return STATUS_UNSUCCESSFUL;
            }
            pin.dataRanges.emplace_back(bytes.begin() + offset, bytes.begin() + offset + range.FormatSize);
            offset += range.FormatSize;
            ULONG attributes = 0;
            if ((range.Flags & KSDATARANGE_ATTRIBUTES) != 0) {
                offset = Align8(offset);
                KSMULTIPLE_ITEM attributeList;
                if (offset + sizeof(attributeList) > bytes.size()) {
                    return STATUS_UNSUCCESSFUL;
                }
                std::memcpy(&attributeList, bytes.data() + offset, sizeof(attributeList));
                attributes = attributeList.Count;
                offset += attributeList.Size;
            }
            pin.rangeAttributeCounts.push_back(attributes);
        }
        if (NT_SUCCESS(PropertyBytes(filter, BytesOf(PinRequest(KSPROPERTY_PIN_PHYSICALCONNECTION, id)), &bytes)) &&
            bytes.size() > offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName)) {
            KSPIN_PHYSICALCONNECTION header;
            std::memcpy(&header, bytes.data(), offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName));
            pin.connectedPin = header.Pin;
            const auto* text = reinterpret_cast<const char16_t*>(bytes.data() + offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName));
            const size_t chars = (bytes.size() - offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName)) / sizeof(char16_t);
            pin.connectedLink.assign(text, chars);
            while (!pin.connectedLink.empty() && pin.connectedLink.back() == 0) {
                pin.connectedLink.pop_back();
            }
        }
        info->pins.push_back(std::move(pin));
    }

    KSPROPERTY topology{};
    topology.Set = KSPROPSETID_Topology;
    topology.Flags = KSPROPERTY_TYPE_GET;
    std::vector<UCHAR> bytes;
    topology.Id = KSPROPERTY_TOPOLOGY_NODES;
    if (NT_SUCCESS(PropertyBytes(filter, BytesOf(topology), &bytes)) && bytes.size() >= sizeof(KSMULTIPLE_ITEM)) {
        const size_t count = (bytes.size() - sizeof(KSMULTIPLE_ITEM)) / sizeof(GUID);
        info->nodes.resize(count);
        if (count != 0) {
            std::memcpy(info->nodes.data(), bytes.data() + sizeof(KSMULTIPLE_ITEM), count * sizeof(GUID));
        }
    }
    topology.Id = KSPROPERTY_TOPOLOGY_CONNECTIONS;
    if (NT_SUCCESS(PropertyBytes(filter, BytesOf(topology), &bytes)) && bytes.size() >= sizeof(KSMULTIPLE_ITEM)) {
        const size_t count = (bytes.size() - sizeof(KSMULTIPLE_ITEM)) / sizeof(KSTOPOLOGY_CONNECTION);
        info->connections.resize(count);
        if (count != 0) std::memcpy(info->connections.data(), bytes.data() + sizeof(KSMULTIPLE_ITEM),
                    count * sizeof(KSTOPOLOGY_CONNECTION));
    }
    return STATUS_SUCCESS;
}

NTSTATUS AudioEngine::Intersect(HANDLE filter, ULONG pin, std::span<const UCHAR> clientRange,
                                std::vector<UCHAR>* result)
{
    // KSP_PIN, then a KSMULTIPLE_ITEM holding the one range.
    std::vector<UCHAR> request(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM));
    KSP_PIN header = PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, pin);
    std::memcpy(request.data(), &header, sizeof(header));
    KSMULTIPLE_ITEM list{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + clientRange.size()), 1};
    std::memcpy(request.data() + sizeof(header), &list, sizeof(list));
    request.insert(request.end(), clientRange.begin(), clientRange.end());
    return PropertyBytes(filter, request, result);
}

NTSTATUS AudioEngine::Propose(HANDLE filter, ULONG pin, std::span<const UCHAR> format)
{
    KSP_PIN request = PinRequest(KSPROPERTY_PIN_PROPOSEDATAFORMAT, pin);
    request.Property.Flags = KSPROPERTY_TYPE_SET;
    std::vector<UCHAR> value(format.begin(), format.end());
    ULONG returned = 0;
    return Property(filter, BytesOf(request), value.data(), static_cast<ULONG>(value.size()), &returned);
}

NTSTATUS AudioEngine::CreatePin(HANDLE filter, ULONG pin, std::span<const UCHAR> format, HANDLE* pinHandle)
{
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pin;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    std::vector<UCHAR> bytes(sizeof(connect));
    std::memcpy(bytes.data(), &connect, sizeof(connect));
    bytes.insert(bytes.end(), format.begin(), format.end());
    if (bytes.size() % 2 != 0) {
        bytes.push_back(0);
    }
    std::u16string name = KSSTRING_Pin u"\\";
    const size_t start = name.size();
    name.resize(start + bytes.size() / 2);
    std::memcpy(name.data() + start, bytes.data(), bytes.size());
    ProcessScope scope(m_process);
    gateway::OpenParameters parameters;
    parameters.access = 0x0001 | 0x0002;
    parameters.disposition = 1;
    return gateway::OpenRelated(filter, name, parameters, pinHandle, Here());
}

NTSTATUS AudioEngine::EnableEvent(HANDLE filter, const GUID& set, ULONG id, ULONG pin,
                                  EventRegistration* registration)
{
    *registration = {};
    ProcessScope scope(m_process);
    NTSTATUS status = gateway::CreateEventObject(false, false, &registration->event, Here());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = gateway::AllocateUserMemory(sizeof(KSEVENTDATA), &registration->eventData, Here());
    if (!NT_SUCCESS(status)) {
        gateway::Close(registration->event, Here());
        *registration = {};
        return status;
    }
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = registration->event;
    std::memcpy(registration->eventData, &data, sizeof(data));
    KSE_PIN request{};
    request.Event.Set = set;
    request.Event.Id = id;
    request.Event.Flags = KSEVENT_TYPE_ENABLE;
    request.PinId = pin;
    std::memcpy(m_scratch, &request, sizeof(request));
    ULONG_PTR information = 0;
    status = gateway::DeviceControl(filter, IOCTL_KS_ENABLE_EVENT, m_scratch, sizeof(request),
                                    registration->eventData, sizeof(KSEVENTDATA), nullptr, &information, Here());
    if (!NT_SUCCESS(status)) {
        gateway::FreeUserMemory(registration->eventData, Here());
        gateway::Close(registration->event, Here());
        *registration = {};
    }
    return status;
}

NTSTATUS AudioEngine::DisableEvent(HANDLE filter, EventRegistration& registration)
{
    ProcessScope scope(m_process);
    ULONG_PTR information = 0;
    NTSTATUS status = gateway::DeviceControl(filter, IOCTL_KS_DISABLE_EVENT, registration.eventData,
                                             sizeof(KSEVENTDATA), nullptr, 0, nullptr, &information, Here());
    gateway::FreeUserMemory(registration.eventData, Here());
    gateway::Close(registration.event, Here());
    registration = {};
    return status;
}

bool AudioEngine::TakeEvent(const EventRegistration& registration)
{
    ProcessScope scope(m_process);
    const ULONG zero = 0;
    HANDLE handles[] = {registration.event};
    return gateway::Wait(handles, false, &zero, Here()) == STATUS_WAIT_0;
}

std::vector<Endpoint> AudioEngine::FindEndpoints()
{
    std::vector<Endpoint> endpoints;
    const std::vector<std::u16string> realtime = FilterLinks(KSCATEGORY_REALTIME);
    for (const std::u16string& audioLink : FilterLinks(KSCATEGORY_AUDIO)) {
        const std::u16string reference = ReferenceOf(audioLink);
        const bool isRealtime = std::any_of(realtime.begin(), realtime.end(), [&](const std::u16string& link) {
            return ReferenceOf(link) == reference && link.substr(0, link.find(u'{')) == audioLink.substr(0, audioLink.find(u'{'));
        });
        if (!isRealtime) {
            continue;
        }
        Endpoint endpoint;
        HANDLE wave = nullptr;
        if (!NT_SUCCESS(OpenFilter(audioLink, &wave))) {
            continue;
        }
        const bool read = NT_SUCCESS(ReadFilter(wave, audioLink, &endpoint.wave));
        const PinInfo* streaming = nullptr;
        const PinInfo* bridge = nullptr;
        for (const PinInfo& pin : endpoint.wave.pins) {
            if (pin.communication == KSPIN_COMMUNICATION_SINK || pin.communication == KSPIN_COMMUNICATION_BOTH) {
                streaming = &pin;
            } else if (!pin.connectedLink.empty()) {
                bridge = &pin;
            }
        }
        if (!read || streaming == nullptr || bridge == nullptr) {
            Close(wave);
            continue;
        }
        endpoint.kind = streaming->dataFlow == KSPIN_DATAFLOW_IN ? EndpointKind::Render : EndpointKind::Capture;
        endpoint.streamingPin = streaming->id;

        // The format: the driver's answer to the engine's range, then proposed back.
        std::vector<UCHAR> format;
        endpoint.formatStatus = Intersect(wave, streaming->id, ClientRange(), &format);
        if (NT_SUCCESS(endpoint.formatStatus)) {
            endpoint.formatStatus = Propose(wave, streaming->id, format);
            endpoint.format = std::move(format);
        }
        const std::u16string topologyLink = bridge->connectedLink;
        const ULONG topologyPin = bridge->connectedPin;
        Close(wave);

        // The jack: the topology pin joined to the bridge's partner by the topology's connection.
        HANDLE topology = nullptr;
        if (!NT_SUCCESS(OpenFilter(topologyLink, &topology))) {
            continue;
        }
        const bool topologyRead = NT_SUCCESS(ReadFilter(topology, topologyLink, &endpoint.topology));
        Close(topology);
        if (!topologyRead) {
            continue;
        }
        endpoint.jackPin = JackPin(endpoint.topology.connections, topologyPin);
        if (endpoint.jackPin < endpoint.topology.pins.size()) {
            endpoint.jackCategory = endpoint.topology.pins[endpoint.jackPin].category;
            endpoint.jackName = endpoint.topology.pins[endpoint.jackPin].name;
        }
        endpoints.push_back(std::move(endpoint));
    }
    std::sort(endpoints.begin(), endpoints.end(), [](const Endpoint& a, const Endpoint& b) {
        return a.wave.link < b.wave.link;
    });
    return endpoints;
}

namespace {

KSPROPERTY PinProperty(const GUID& set, ULONG id, ULONG flags)
{
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return property;
}

template <typename T>
std::span<const UCHAR> Bytes(const T& request)
{
    return {reinterpret_cast<const UCHAR*>(&request), sizeof(request)};
}

}  // namespace

NTSTATUS AudioEngine::SetPinState(HANDLE pin, KSSTATE state)
{
    const KSPROPERTY request = PinProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    ULONG returned = 0;
    return Property(pin, Bytes(request), &state, sizeof(state), &returned);
}

NTSTATUS AudioEngine::AllocateBuffer(HANDLE pin, ULONG requestedSize, ULONG notificationCount, UCHAR** buffer,
                                     ULONG* size)
{
    KSRTAUDIO_BUFFER answer{};
    ULONG returned = 0;
    NTSTATUS status;
    if (notificationCount == 0) {
        KSRTAUDIO_BUFFER_PROPERTY request{};
        request.Property = PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = requestedSize;
        status = Property(pin, Bytes(request), &answer, sizeof(answer), &returned);
    } else {
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
        request.Property =
            PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = requestedSize;
        request.NotificationCount = notificationCount;
        status = Property(pin, Bytes(request), &answer, sizeof(answer), &returned);
    }
    *buffer = static_cast<UCHAR*>(answer.BufferAddress);
    *size = answer.ActualBufferSize;
    return status;
}

NTSTATUS AudioEngine::RegisterNotification(HANDLE pin, HANDLE* event)
{
    *event = nullptr;
    {
        ProcessScope scope(m_process);
        NTSTATUS status = gateway::CreateEventObject(false, false, event, Here());
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
    request.Property =
        PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET);
    request.NotificationEvent = *event;
    ULONG returned = 0;
    NTSTATUS status = Property(pin, Bytes(request), nullptr, 0, &returned);
    if (!NT_SUCCESS(status)) {
        Close(*event);
        *event = nullptr;
    }
    return status;
}

NTSTATUS AudioEngine::UnregisterNotification(HANDLE pin, HANDLE event)
{
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
    request.Property =
        PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET);
    request.NotificationEvent = event;
    ULONG returned = 0;
    return Property(pin, Bytes(request), nullptr, 0, &returned);
}

bool AudioEngine::TakeHandle(HANDLE event)
{
    ProcessScope scope(m_process);
    const ULONG zero = 0;
    const HANDLE handles[] = {event};
    return gateway::Wait(handles, false, &zero, Here()) == STATUS_WAIT_0;
}

NTSTATUS AudioEngine::Position(HANDLE pin, KSAUDIO_POSITION* position)
{
    const KSPROPERTY request = PinProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    return Property(pin, Bytes(request), position, sizeof(*position), &returned);
}

NTSTATUS AudioEngine::PacketCount(HANDLE pin, ULONG* count)
{
    const KSPROPERTY request = PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    return Property(pin, Bytes(request), count, sizeof(*count), &returned);
}

NTSTATUS AudioEngine::PresentationPosition(HANDLE pin, KSAUDIO_PRESENTATION_POSITION* position)
{
    const KSPROPERTY request =
        PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PRESENTATION_POSITION, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    return Property(pin, Bytes(request), position, sizeof(*position), &returned);
}

NTSTATUS AudioEngine::SetWritePacket(HANDLE pin, ULONG packet)
{
    const KSPROPERTY request = PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET);
    KSRTAUDIO_SETWRITEPACKET_INFO info{};
    info.PacketNumber = packet;
    ULONG returned = 0;
    return Property(pin, Bytes(request), &info, sizeof(info), &returned);
}

NTSTATUS AudioEngine::GetReadPacket(HANDLE pin, KSRTAUDIO_GETREADPACKET_INFO* info)
{
    const KSPROPERTY request = PinProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_GETREADPACKET, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    return Property(pin, Bytes(request), info, sizeof(*info), &returned);
}

}  // namespace platform::audio
