// The WaveRT port: a filter whose streaming pins are the miniport's streams.
#include "port_base.h"
#include "drm_content.h"

#include "excpt.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::portcls {

namespace {

// The port's side of one pin instance; it holds the miniport's stream.
class PortStreamWaveRT final : public CUnknown, public IPortWaveRTStream {
public:
    DECLARE_STD_UNKNOWN();
    explicit PortStreamWaveRT(PUNKNOWN outer) : CUnknown(outer) {}
    // A pin closed while it streams goes down one state at a time and gives
    // its buffer and events back first, as the miniport expects.
    ~PortStreamWaveRT() override
    {
        if (m_stream != nullptr) {
            while (m_state != KSSTATE_STOP) {
                m_state = static_cast<KSSTATE>(m_state - 1);
                m_stream->SetState(m_state);
            }
            for (PKEVENT event : m_events) {
                if (m_notification != nullptr) {
                    m_notification->UnregisterNotificationEvent(event);
                }
                ObDereferenceObject(event);
            }
            FreeBuffer();
            if (m_notification != nullptr) {
                m_notification->Release();
            }
            m_stream->Release();
        }
    }

    NTSTATUS Property(const KSPROPERTY& property, std::vector<UCHAR>& request, std::vector<UCHAR>& value,
                      ULONG* returned);
    void FreeBuffer()
    {
        if (m_mdl == nullptr) {
            return;
        }
        if (m_userAddress != nullptr) {
            MmUnmapLockedPages(m_userAddress, m_mdl);
            m_userAddress = nullptr;
        }
        if (m_withNotification && m_notification != nullptr) {
            m_notification->FreeBufferWithNotification(m_mdl, m_size);
        } else {
            m_stream->FreeAudioBuffer(m_mdl, m_size);
        }
        m_mdl = nullptr;
        m_size = 0;
    }
    PMINIPORTWAVERTSTREAMNOTIFICATION m_notification = nullptr;
    KSSTATE m_state = KSSTATE_STOP;
    PMDL m_mdl = nullptr;
    ULONG m_size = 0;
    PVOID m_userAddress = nullptr;
    bool m_withNotification = false;
    std::vector<PKEVENT> m_events;

    // The pages are one non-paged block described by an MDL; the block
    // belongs to the MDL until FreePagesFromMdl.
    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T TotalBytes) override
    {
        if (TotalBytes == 0 || TotalBytes > 0xFFFFFFFFu) {
            return nullptr;
        }
        const ULONG bytes = static_cast<ULONG>(TotalBytes);
        // Whole pages, as the kernel's page allocator hands out: a small
        // request still gets memory that can be mapped into the engine.
        PVOID block = ExAllocatePoolZero(NonPagedPoolNx, ROUND_TO_PAGES(bytes), kStreamTag);
        if (block == nullptr) {
            return nullptr;
        }
        PMDL mdl = IoAllocateMdl(block, bytes, FALSE, FALSE, nullptr);
        if (mdl == nullptr) {
            ExFreePoolWithTag(block, kStreamTag);
            return nullptr;
        }
        MmBuildMdlForNonPagedPool(mdl);
        return mdl;
    }
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL Mdl, MEMORY_CACHING_TYPE) override
    {
        return Mdl != nullptr ? MmGetMdlVirtualAddress(Mdl) : nullptr;
    }
    STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID, PMDL) override {}
    STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL Mdl) override
    {
        if (Mdl == nullptr) {
            return;
        }
        PVOID block = MmGetMdlVirtualAddress(Mdl);
        IoFreeMdl(Mdl);
        ExFreePoolWithTag(block, kStreamTag);
    }
    PMINIPORTWAVERTSTREAM m_stream = nullptr;
};

STDMETHODIMP PortStreamWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPortWaveRTStream)) {
        *Interface = static_cast<PPORTWAVERTSTREAM>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

template <typename T>
bool Read(const std::vector<UCHAR>& bytes, T* out)
{
    if (bytes.size() < sizeof(T)) {
        return false;
    }
    std::memcpy(out, bytes.data(), sizeof(T));
    return true;
}

template <typename T>
NTSTATUS Answer(std::vector<UCHAR>& value, const T& answer, ULONG* returned)
{
    if (value.size() < sizeof(T)) {
        *returned = sizeof(T);
        return value.empty() ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(value.data(), &answer, sizeof(T));
    *returned = sizeof(T);
    return STATUS_SUCCESS;
}

NTSTATUS PortStreamWaveRT::Property(const KSPROPERTY& property, std::vector<UCHAR>& request,
                                    std::vector<UCHAR>& value, ULONG* returned)
{
    *returned = 0;
    const bool set = (property.Flags & KSPROPERTY_TYPE_SET) != 0;
    if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Connection) && property.Id == KSPROPERTY_CONNECTION_STATE) {
        if (!set) {
            return Answer(value, m_state, returned);
        }
        // The caller's bytes are a number until checked: not every ULONG is a KSSTATE.
        ULONG requested = 0;
        if (!Read(value, &requested) || requested > KSSTATE_RUN) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto state = static_cast<KSSTATE>(requested);
        // The miniport sees every state in between.
        while (m_state != state) {
            const KSSTATE next = static_cast<KSSTATE>(state > m_state ? m_state + 1 : m_state - 1);
            NTSTATUS status = m_stream->SetState(next);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            m_state = next;
        }
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Audio) && property.Id == KSPROPERTY_AUDIO_POSITION && !set) {
        KSAUDIO_POSITION position{};
        NTSTATUS status = m_stream->GetPosition(&position);
        return NT_SUCCESS(status) ? Answer(value, position, returned) : status;
    }
    if (!IsEqualGUIDAligned(property.Set, KSPROPSETID_RtAudio)) {
        return STATUS_NOT_FOUND;
    }
    PVOID output = nullptr;
    switch (property.Id) {
    case KSPROPERTY_RTAUDIO_BUFFER:
    case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION: {
        const bool notification = property.Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION;
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION asked{};
        if (notification ? !Read(request, &asked)
                         : !Read(request, reinterpret_cast<KSRTAUDIO_BUFFER_PROPERTY*>(&asked))) {
            return STATUS_INVALID_PARAMETER;
        }
        if (value.size() < sizeof(KSRTAUDIO_BUFFER)) {
            return Answer(value, KSRTAUDIO_BUFFER{}, returned);
        }
        if (m_mdl != nullptr || (notification && m_notification == nullptr)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        PMDL mdl = nullptr;
        ULONG size = 0;
        ULONG offset = 0;
        MEMORY_CACHING_TYPE cache = MmCached;
        NTSTATUS status =
            notification ? m_notification->AllocateBufferWithNotification(asked.NotificationCount, asked.RequestedBufferSize,
                                                                         &mdl, &size, &offset, &cache)
                         : m_stream->AllocateAudioBuffer(asked.RequestedBufferSize, &mdl, &size, &offset, &cache);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_mdl = mdl;
        m_size = size;
        m_withNotification = notification;
        try {
            m_userAddress = MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE, NormalPagePriority);
        } catch (const StructuredException& exception) {
            m_userAddress = nullptr;
        }
        if (m_userAddress == nullptr) {
            FreeBuffer();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        KSRTAUDIO_BUFFER answer{};
        answer.BufferAddress = static_cast<PUCHAR>(m_userAddress) + offset;
        answer.ActualBufferSize = size;
        return Answer(value, answer, returned);
    }
    case KSPROPERTY_RTAUDIO_HWLATENCY: {
        KSRTAUDIO_HWLATENCY latency{};
        m_stream->GetHWLatency(&latency);
        return Answer(value, latency, returned);
    }
    case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
    case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT: {
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY asked{};
        if (!Read(request, &asked) || m_notification == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(asked.NotificationEvent, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                    UserMode, &object, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto* event = static_cast<PKEVENT>(object);
        if (property.Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT) {
            status = m_notification->RegisterNotificationEvent(event);
            if (NT_SUCCESS(status)) {
                m_events.push_back(event);  // keeps the reference
                return status;
            }
            ObDereferenceObject(event);
            return status;
        }
        status = m_notification->UnregisterNotificationEvent(event);
        auto found = std::find(m_events.begin(), m_events.end(), event);
        if (found != m_events.end()) {
            ObDereferenceObject(*found);
            m_events.erase(found);
        }
        ObDereferenceObject(event);
        return status;
    }
    case KSPROPERTY_RTAUDIO_PACKETCOUNT: {
        PVOID packets = nullptr;
        if (!NT_SUCCESS(m_stream->QueryInterface(IID_IMiniportWaveRTOutputStream, &packets))) {
            return STATUS_NOT_SUPPORTED;
        }
        ULONG count = 0;
        NTSTATUS status = static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(packets)->GetPacketCount(&count);
        static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(packets)->Release();
        return NT_SUCCESS(status) ? Answer(value, count, returned) : status;
    }
    case KSPROPERTY_RTAUDIO_SETWRITEPACKET: {
        KSRTAUDIO_SETWRITEPACKET_INFO info{};
        if (!Read(value, &info) || !NT_SUCCESS(m_stream->QueryInterface(IID_IMiniportWaveRTOutputStream, &output))) {
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(output)->SetWritePacket(info.PacketNumber, info.Flags,
                                                                                          info.EosPacketLength);
        static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(output)->Release();
        return status;
    }
    case KSPROPERTY_RTAUDIO_GETREADPACKET: {
        if (!NT_SUCCESS(m_stream->QueryInterface(IID_IMiniportWaveRTInputStream, &output))) {
            return STATUS_NOT_SUPPORTED;
        }
        KSRTAUDIO_GETREADPACKET_INFO info{};
        NTSTATUS status = static_cast<PMINIPORTWAVERTINPUTSTREAM>(output)->GetReadPacket(
            &info.PacketNumber, &info.Flags, &info.PerformanceCounterValue, &info.MoreData);
        static_cast<PMINIPORTWAVERTINPUTSTREAM>(output)->Release();
        return NT_SUCCESS(status) ? Answer(value, info, returned) : status;
    }
    case KSPROPERTY_RTAUDIO_PRESENTATION_POSITION: {
        if (!NT_SUCCESS(m_stream->QueryInterface(IID_IMiniportWaveRTOutputStream, &output))) {
            return STATUS_NOT_SUPPORTED;
        }
        KSAUDIO_PRESENTATION_POSITION position{};
        NTSTATUS status =
            static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(output)->GetOutputStreamPresentationPosition(&position);
        static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(output)->Release();
        return NT_SUCCESS(status) ? Answer(value, position, returned) : status;
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

// The WaveRT port, with the DRM services a miniport asks it for
// (IDrmPort2): content ids and rights live in DrmContent. Nothing on the
// platform takes forwarded content ids, so forwarding is not offered.
class PortWaveRT final : public PortBase, public IPortWaveRT, public IDrmPort2 {
public:
    DECLARE_STD_UNKNOWN();
    explicit PortWaveRT(PUNKNOWN outer) : PortBase(outer) {}

    // IDrmPort
    STDMETHODIMP CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) override
    {
        return DrmContent::Instance().CreateMixed(paContentId, cContentId, pMixedContentId);
    }
    STDMETHODIMP DestroyContent(ULONG ContentId) override { return DrmContent::Instance().Destroy(ContentId); }
    STDMETHODIMP ForwardContentToFileObject(ULONG, PFILE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP ForwardContentToInterface(ULONG, PUNKNOWN, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights) override
    {
        return DrmContent::Instance().Rights(ContentId, DrmRights);
    }
    // IDrmPort2
    STDMETHODIMP AddContentHandlers(ULONG, PVOID*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP ForwardContentToDeviceObject(ULONG, PVOID, PCDRMFORWARD) override { return STATUS_NOT_IMPLEMENTED; }

    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override
    {
        PVOID miniport = nullptr;
        if (UnknownMiniport == nullptr ||
            !NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IMiniportWaveRT, &miniport))) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* wave = static_cast<PMINIPORTWAVERT>(miniport);
        return InitWith(wave, [&] { return wave->Init(UnknownAdapter, ResourceList, this); });
    }

    std::vector<GUID> InterfaceCategories() const override
    {
        std::vector<GUID> categories{KSCATEGORY_AUDIO};
        const PCFILTER_DESCRIPTOR& filter = m_descriptor.Get();
        for (ULONG i = 0; i < filter.PinCount; ++i) {
            const KSPIN_DESCRIPTOR& pin = filter.Pins[i].KsPinDescriptor;
            if (pin.Communication == KSPIN_COMMUNICATION_SINK || pin.Communication == KSPIN_COMMUNICATION_BOTH) {
                const GUID& kind = pin.DataFlow == KSPIN_DATAFLOW_IN ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE;
                if (std::find(categories.begin(), categories.end(), kind) == categories.end()) {
                    categories.push_back(kind);
                }
            }
        }
        categories.push_back(KSCATEGORY_REALTIME);
        return categories;
    }

    NTSTATUS NewPin(ULONG pinId, const KSDATAFORMAT* format, PUNKNOWN* pinObject) override
    {
        *pinObject = nullptr;
        auto* miniport = static_cast<PMINIPORTWAVERT>(m_miniport);
        const PCPIN_DESCRIPTOR* pin = m_descriptor.Pin(pinId);
        if (miniport == nullptr || pin == nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        auto* portStream = new (NonPagedPoolNx, kStreamTag) PortStreamWaveRT(nullptr);
        if (portStream == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        portStream->NonDelegatingAddRef();
        const BOOLEAN capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        NTSTATUS status = miniport->NewStream(&portStream->m_stream, portStream, pinId, capture,
                                              const_cast<PKSDATAFORMAT>(format));
        if (!NT_SUCCESS(status)) {
            portStream->m_stream = nullptr;
            portStream->NonDelegatingRelease();
            return status;
        }
        PVOID notification = nullptr;
        if (NT_SUCCESS(portStream->m_stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, &notification))) {
            portStream->m_notification = static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(notification);
        }
        *pinObject = portStream->NonDelegatingUnknown();
        return STATUS_SUCCESS;
    }

    PUNKNOWN PortUnknown() override { return static_cast<PPORTWAVERT>(this); }

    // Property requests on a stream pin; everything else is the base's.
    NTSTATUS DispatchPinIrp(PinObject& pin, PIRP Irp) override
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
            stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY || pin.portObject == nullptr) {
            return PortBase::DispatchPinIrp(pin, Irp);
        }
        PVOID found = nullptr;
        if (!NT_SUCCESS(pin.portObject->QueryInterface(IID_IPortWaveRTStream, &found))) {
            return PortBase::DispatchPinIrp(pin, Irp);
        }
        // The pin holds the object for as long as its requests run.
        auto* portStream = static_cast<PortStreamWaveRT*>(static_cast<PPORTWAVERTSTREAM>(found));
        portStream->NonDelegatingRelease();
        const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        PVOID output = Irp->UserBuffer;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG returned = 0;
        std::vector<UCHAR> request;
        std::vector<UCHAR> value;
        if (inputLength < sizeof(KSPROPERTY) || inputLength > 4096 || outputLength > 4096) {
            status = STATUS_INVALID_BUFFER_SIZE;
        } else {
            try {
                if (Irp->RequestorMode == UserMode) {
                    ProbeForRead(input, inputLength, 1);
                    if (outputLength != 0) {
                        ProbeForRead(output, outputLength, 1);
                    }
                }
                request.assign(static_cast<const UCHAR*>(input), static_cast<const UCHAR*>(input) + inputLength);
                if (outputLength != 0) {
                    value.assign(static_cast<const UCHAR*>(output), static_cast<const UCHAR*>(output) + outputLength);
                }
            } catch (const StructuredException& exception) {
                status = exception.Code();
            }
        }
        if (NT_SUCCESS(status)) {
            KSPROPERTY property;
            std::memcpy(&property, request.data(), sizeof(property));
            status = portStream->Property(property, request, value, &returned);
            if (status == STATUS_NOT_FOUND) {
                return PortBase::DispatchPinIrp(pin, Irp);
            }
            const bool answered = NT_SUCCESS(status) && returned != 0 && returned <= value.size();
            if (answered) {
                try {
                    if (Irp->RequestorMode == UserMode) {
                        ProbeForWrite(output, returned, 1);
                    }
                    std::memcpy(output, value.data(), returned);
                } catch (const StructuredException& exception) {
                    status = exception.Code();
                    returned = 0;
                }
            } else if (status != STATUS_BUFFER_OVERFLOW) {
                returned = 0;
            }
        }
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = returned;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
};

STDMETHODIMP PortWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
        IsEqualGUIDAligned(InterfaceId, IID_IPortWaveRT)) {
        *Interface = static_cast<PPORTWAVERT>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IDrmPort) || IsEqualGUIDAligned(InterfaceId, IID_IDrmPort2)) {
        *Interface = static_cast<PDRMPORT2>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    return QueryCommon(InterfaceId, Interface);
}

}  // namespace

NTSTATUS NewPortWaveRT(PPORT* port)
{
    auto* object = new (NonPagedPoolNx, kPortTag) PortWaveRT(nullptr);
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->NonDelegatingAddRef();
    *port = object;
    return STATUS_SUCCESS;
}

}  // namespace platform::portcls
