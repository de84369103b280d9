// The DirectMusic port. See dmus_port.h.
#include "dmus_port.h"

#include "port_base.h"

#include "excpt.h"
#include "verifier.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace platform::portcls {

namespace {

// How long a stream read waits for MIDI to come before it answers with none.
constexpr LONGLONG kReadWait = 10 * 10'000;  // 10 ms
// Bytes a capture pin keeps for its reader; more are dropped and counted.
constexpr size_t kCaptureBytes = 256 * 1024;
constexpr ULONG kMaxStreamBytes = 1024 * 1024;

size_t Align4(size_t size) { return (size + 3) & ~size_t{3}; }

class PortDMus;
class PinDMus;

// The output a capture stream is connected to. The stream references it, not
// the pin: the pin disconnects it before it goes.
class CaptureSink final : public CUnknown, public IMXF {
public:
    DECLARE_STD_UNKNOWN();
    explicit CaptureSink(PinDMus& pin) : CUnknown(nullptr), m_pin(pin) {}

    STDMETHODIMP SetState(KSSTATE State) override { return STATUS_SUCCESS; }
    STDMETHODIMP PutMessage(PDMUS_KERNEL_EVENT pDMKEvt) override;
    STDMETHODIMP ConnectOutput(PMXF sinkMXF) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP DisconnectOutput(PMXF sinkMXF) override { return STATUS_NOT_IMPLEMENTED; }

private:
    PinDMus& m_pin;
};

// The port's side of one pin: it holds the miniport's stream, feeds render
// streams and collects what capture streams deliver.
class PinDMus final : public CUnknown, public IPlatformPinRequests {
public:
    DECLARE_STD_UNKNOWN();
    PinDMus(PortDMus& port, bool capture);
    ~PinDMus() override;

    NTSTATUS Open(PMINIPORTDMUS miniport, ULONG pinId, const KSDATAFORMAT* format);

    // The capture stream's events.
    void Captured(PDMUS_KERNEL_EVENT events);

    // IPlatformPinRequests
    STDMETHODIMP PinDeviceControl(PIRP Irp) override;

    // From the port's service DPC.
    void Service();

private:
    NTSTATUS StateProperty(PIRP Irp);
    NTSTATUS Write(PIRP Irp);
    NTSTATUS Read(PIRP Irp);
    NTSTATUS StepTo(KSSTATE target);
    NTSTATUS SendBytes(const UCHAR* bytes, ULONG length);

    PortDMus& m_port;
    const bool m_capture;
    PMXF m_stream = nullptr;
    PAllocatorMXF m_allocator = nullptr;
    CaptureSink* m_sink = nullptr;
    KMUTEX m_stateMutex;
    KSSTATE m_state = KSSTATE_STOP;

    // Capture: the bytes that came, for the reader.
    KSPIN_LOCK m_lock;
    KEVENT m_dataReady;
    std::deque<UCHAR> m_bytes;
    ULONGLONG m_dropped = 0;
};

class PortDMus final : public PortBase, public IPortDMus, public IServiceSink {
public:
    DECLARE_STD_UNKNOWN();
    explicit PortDMus(PUNKNOWN outer) : PortBase(outer)
    {
        KeInitializeSpinLock(&m_pinLock);
        KeInitializeDpc(&m_serviceDpc, ServiceDpc, this);
    }
    ~PortDMus() override
    {
        LetGo();
        if (m_allocator != nullptr) {
            m_allocator->Release();
        }
        if (m_clock != nullptr) {
            m_clock->Release();
        }
    }

    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override
    {
        PVOID miniport = nullptr;
        if (UnknownMiniport == nullptr ||
            !NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IMiniportDMus, &miniport))) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* dmus = static_cast<PMINIPORTDMUS>(miniport);
        NTSTATUS status = NewAllocatorMXF(&m_allocator);
        if (NT_SUCCESS(status)) {
            status = NewMasterClock(&m_clock);
        }
        if (!NT_SUCCESS(status)) {
            dmus->Release();
            return status;
        }
        return InitWith(dmus, [&] {
            PSERVICEGROUP group = nullptr;
            NTSTATUS result = dmus->Init(UnknownAdapter, ResourceList, this, &group);
            if (group != nullptr) {
                m_miniportGroup = group;  // the miniport's reference, kept until the port lets go
            }
            return result;
        });
    }

    // IPortDMus
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override
    {
        if (ServiceGroup != nullptr) {
            ServiceGroup->RequestService();
        } else {
            RequestService();
        }
    }
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override
    {
        if (ServiceGroup == nullptr || m_registeredGroup != nullptr) {
            return;
        }
        ServiceGroup->AddRef();
        ServiceGroup->AddMember(static_cast<PSERVICESINK>(this));
        m_registeredGroup = ServiceGroup;
    }

    // IServiceSink: the service runs at DISPATCH_LEVEL, one at a time.
    STDMETHODIMP_(void) RequestService() override { KeInsertQueueDpc(&m_serviceDpc, nullptr, nullptr); }

    // Subdevice
    std::vector<GUID> InterfaceCategories() const override
    {
        std::vector<GUID> categories{KSCATEGORY_AUDIO};
        const PCFILTER_DESCRIPTOR& filter = m_descriptor.Get();
        for (ULONG i = 0; i < filter.CategoryCount; ++i) {
            if (std::find(categories.begin(), categories.end(), filter.Categories[i]) == categories.end()) {
                categories.push_back(filter.Categories[i]);
            }
        }
        return categories;
    }

    NTSTATUS NewPin(ULONG pinId, const KSDATAFORMAT* format, PUNKNOWN* pinObject) override
    {
        *pinObject = nullptr;
        auto* miniport = static_cast<PMINIPORTDMUS>(m_miniport);
        const PCPIN_DESCRIPTOR* pin = m_descriptor.Pin(pinId);
        if (miniport == nullptr || pin == nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (pin->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_NONE) {
            return STATUS_NOT_SUPPORTED;  // bridge pins do not stream
        }
        auto* object = new (NonPagedPoolNx, kStreamTag) PinDMus(*this, pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT);
        if (object == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        object->NonDelegatingAddRef();
        NTSTATUS status = object->Open(miniport, pinId, format);
        if (!NT_SUCCESS(status)) {
            object->NonDelegatingRelease();
            return status;
        }
        *pinObject = object->NonDelegatingUnknown();
        return STATUS_SUCCESS;
    }

    PUNKNOWN PortUnknown() override { return static_cast<PPORTDMUS>(this); }

    NTSTATUS DispatchPinIrp(PinObject& pin, PIRP Irp) override
    {
        PVOID requests = nullptr;
        if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL && pin.portObject != nullptr &&
            NT_SUCCESS(pin.portObject->QueryInterface(IID_IPlatformPinRequests, &requests))) {
            NTSTATUS status = static_cast<IPlatformPinRequests*>(requests)->PinDeviceControl(Irp);
            static_cast<IPlatformPinRequests*>(requests)->Release();
            return status;
        }
        return PortBase::DispatchPinIrp(pin, Irp);
    }

    void Unregistered() override
    {
        LetGo();
        PortBase::Unregistered();
    }

    PAllocatorMXF Allocator() { return m_allocator; }
    PMASTERCLOCK Clock() { return m_clock; }

    void AddCapturePin(PinDMus* pin)
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_pinLock, &irql);
        m_capturePins.push_back(pin);
        KeReleaseSpinLock(&m_pinLock, irql);
    }
    // Once this returns, no service runs on the pin.
    void RemoveCapturePin(PinDMus* pin)
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_pinLock, &irql);
        m_capturePins.erase(std::remove(m_capturePins.begin(), m_capturePins.end(), pin), m_capturePins.end());
        KeReleaseSpinLock(&m_pinLock, irql);
        KeFlushQueuedDpcs();
    }

private:
    static VOID ServiceDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID)
    {
        auto* port = static_cast<PortDMus*>(Context);
        KIRQL irql;
        KeAcquireSpinLock(&port->m_pinLock, &irql);
        if (port->m_miniport != nullptr) {
            static_cast<PMINIPORTDMUS>(port->m_miniport)->Service();
        }
        for (PinDMus* pin : port->m_capturePins) {
            pin->Service();
        }
        KeReleaseSpinLock(&port->m_pinLock, irql);
    }

    // The service groups go before the miniport: they call back into the port.
    void LetGo()
    {
        if (m_registeredGroup != nullptr) {
            m_registeredGroup->RemoveMember(static_cast<PSERVICESINK>(this));
            m_registeredGroup->Release();
            m_registeredGroup = nullptr;
        }
        KeFlushQueuedDpcs();
        if (m_miniportGroup != nullptr) {
            m_miniportGroup->Release();
            m_miniportGroup = nullptr;
        }
    }

    PAllocatorMXF m_allocator = nullptr;
    PMASTERCLOCK m_clock = nullptr;
    PSERVICEGROUP m_registeredGroup = nullptr;
    PSERVICEGROUP m_miniportGroup = nullptr;
    KDPC m_serviceDpc;
    KSPIN_LOCK m_pinLock;
    std::vector<PinDMus*> m_capturePins;
};

STDMETHODIMP PortDMus::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
        IsEqualGUIDAligned(InterfaceId, IID_IPortDMus)) {
        *Interface = static_cast<PPORTDMUS>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = static_cast<PSERVICESINK>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    return QueryCommon(InterfaceId, Interface);
}

PinDMus::PinDMus(PortDMus& port, bool capture) : CUnknown(nullptr), m_port(port), m_capture(capture)
{
    KeInitializeMutex(&m_stateMutex, 0);
    KeInitializeSpinLock(&m_lock);
    KeInitializeEvent(&m_dataReady, NotificationEvent, FALSE);
    m_port.PortUnknown()->AddRef();
}

PinDMus::~PinDMus()
{
    if (m_stream != nullptr) {
        StepTo(KSSTATE_STOP);
        if (m_capture) {
            m_port.RemoveCapturePin(this);
            m_stream->DisconnectOutput(m_sink);
        }
        m_stream->Release();
    }
    if (m_sink != nullptr) {
        m_sink->Release();
    }
    if (m_allocator != nullptr) {
        m_allocator->Release();
    }
    m_port.PortUnknown()->Release();
}

STDMETHODIMP CaptureSink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMXF)) {
        *Interface = static_cast<PMXF>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CaptureSink::PutMessage(PDMUS_KERNEL_EVENT pDMKEvt)
{
    m_pin.Captured(pDMKEvt);
    return STATUS_SUCCESS;
}

STDMETHODIMP PinDMus::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = NonDelegatingUnknown();
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPlatformPinRequests)) {
        *Interface = static_cast<IPlatformPinRequests*>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

NTSTATUS PinDMus::Open(PMINIPORTDMUS miniport, ULONG pinId, const KSDATAFORMAT* format)
{
    m_allocator = m_port.Allocator();
    m_allocator->AddRef();
    PSERVICEGROUP group = nullptr;
    ULONGLONG prefetch = 0;
    NTSTATUS status = miniport->NewStream(&m_stream, nullptr, NonPagedPoolNx, pinId,
                                          m_capture ? DMUS_STREAM_MIDI_CAPTURE : DMUS_STREAM_MIDI_RENDER,
                                          const_cast<PKSDATAFORMAT>(format), &group, m_allocator, m_port.Clock(),
                                          &prefetch);
    if (group != nullptr) {
        group->Release();  // the port services its streams through its own registration
    }
    if (!NT_SUCCESS(status)) {
        m_stream = nullptr;
        return status;
    }
    if (m_capture) {
        m_sink = new (NonPagedPoolNx, kStreamTag) CaptureSink(*this);
        if (m_sink == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_sink->NonDelegatingAddRef();
        status = m_stream->ConnectOutput(m_sink);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_port.AddCapturePin(this);
    }
    return STATUS_SUCCESS;
}

// The capture stream's events: their bytes are kept for the reader and the
// events go back to the allocator, the whole chain at once.
void PinDMus::Captured(PDMUS_KERNEL_EVENT pDMKEvt)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    for (PDMUS_KERNEL_EVENT event = pDMKEvt; event != nullptr; event = event->pNextEvt) {
        if (PACKAGE_EVT(event)) {
            continue;
        }
        const UCHAR* bytes = event->cbEvent <= sizeof(PBYTE) ? event->uData.abData : event->uData.pbData;
        if (bytes == nullptr) {
            continue;
        }
        if (m_bytes.size() + event->cbEvent > kCaptureBytes) {
            m_dropped += event->cbEvent;
            continue;
        }
        m_bytes.insert(m_bytes.end(), bytes, bytes + event->cbEvent);
    }
    if (!m_bytes.empty()) {
        KeSetEvent(&m_dataReady, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_lock, irql);
    if (pDMKEvt != nullptr) {
        m_allocator->PutMessage(pDMKEvt);
    }
}

void PinDMus::Service()
{
    if (m_stream != nullptr) {
        m_stream->PutMessage(nullptr);
    }
}

NTSTATUS PinDMus::StepTo(KSSTATE target)
{
    NTSTATUS status = STATUS_SUCCESS;
    KeWaitForSingleObject(&m_stateMutex, Executive, KernelMode, FALSE, nullptr);
    while (m_state != target && NT_SUCCESS(status)) {
        const KSSTATE next = static_cast<KSSTATE>(m_state < target ? m_state + 1 : m_state - 1);
        status = m_stream->SetState(next);
        if (NT_SUCCESS(status) || next == KSSTATE_STOP) {
            m_state = next;
        }
    }
    KeReleaseMutex(&m_stateMutex, FALSE);
    return status;
}

STDMETHODIMP PinDMus::PinDeviceControl(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return StateProperty(Irp);
    case IOCTL_KS_WRITE_STREAM:
        return m_capture ? Complete(Irp, STATUS_INVALID_DEVICE_REQUEST) : Write(Irp);
    case IOCTL_KS_READ_STREAM:
        return m_capture ? Read(Irp) : Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PinDMus::StateProperty(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    KSPROPERTY property;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(property) ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KSSTATE)) {
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
    }
    NTSTATUS status = CopyIn(Irp, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(property), &property);
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status);
    }
    if (!IsEqualGUID(property.Set, KSPROPSETID_Connection) || property.Id != KSPROPERTY_CONNECTION_STATE) {
        return Complete(Irp, STATUS_NOT_FOUND);
    }
    KSSTATE state;
    if (property.Flags & KSPROPERTY_TYPE_GET) {
        state = m_state;
        status = CopyOut(Irp, Irp->UserBuffer, &state, sizeof(state));
        return Complete(Irp, status, NT_SUCCESS(status) ? sizeof(state) : 0);
    }
    if (!(property.Flags & KSPROPERTY_TYPE_SET)) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    // The caller's bytes are a number until checked: not every ULONG is a KSSTATE.
    ULONG requested = 0;
    status = CopyIn(Irp, Irp->UserBuffer, sizeof(requested), &requested);
    if (NT_SUCCESS(status) && requested > KSSTATE_RUN) {
        status = STATUS_INVALID_PARAMETER;
    }
    state = static_cast<KSSTATE>(requested);
    if (NT_SUCCESS(status)) {
        status = StepTo(state);
    }
    return Complete(Irp, status);
}

// One message's bytes as kernel events: up to 8 inline, longer ones in
// allocator buffers; the stream gets them as one chain. A dry allocator is
// waited for: what the stream has sent comes back.
NTSTATUS PinDMus::SendBytes(const UCHAR* bytes, ULONG length)
{
    REFERENCE_TIME now = 0;
    m_port.Clock()->GetTime(&now);
    const USHORT bufferSize = m_allocator->GetBufferSize();
    ULONG offset = 0;
    while (offset < length) {
        PDMUS_KERNEL_EVENT head = nullptr;
        PDMUS_KERNEL_EVENT tail = nullptr;
        while (offset < length) {
            PDMUS_KERNEL_EVENT event = nullptr;
            if (!NT_SUCCESS(m_allocator->GetMessage(&event)) || event == nullptr) {
                break;
            }
            ULONG chunk = length - offset;
            if (chunk > sizeof(PBYTE)) {
                PBYTE buffer = nullptr;
                if (!NT_SUCCESS(m_allocator->GetBuffer(&buffer)) || buffer == nullptr) {
                    chunk = sizeof(PBYTE);
                } else {
                    chunk = std::min<ULONG>(chunk, bufferSize);
                    std::memcpy(buffer, bytes + offset, chunk);
                    event->uData.pbData = buffer;
                }
            }
            if (chunk <= sizeof(PBYTE)) {
                std::memcpy(event->uData.abData, bytes + offset, chunk);
            }
            event->cbEvent = static_cast<USHORT>(chunk);
            event->usChannelGroup = 1;
            event->ullPresTime100ns = now;
            offset += chunk;
            event->usFlags = offset < length ? DMUS_KEF_EVENT_INCOMPLETE : DMUS_KEF_EVENT_COMPLETE;
            if (tail == nullptr) {
                head = event;
            } else {
                tail->pNextEvt = event;
            }
            tail = event;
        }
        if (head != nullptr) {
            m_stream->PutMessage(head);
        } else {
            LARGE_INTEGER wait;
            wait.QuadPart = -10'000;  // 1 ms
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS PinDMus::Write(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    KSSTREAM_HEADER header;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(header)) {
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
    }
    NTSTATUS status = CopyIn(Irp, Irp->UserBuffer, sizeof(header), &header);
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status);
    }
    if (header.Size < sizeof(header) || header.DataUsed > header.FrameExtent || header.DataUsed > kMaxStreamBytes) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    std::vector<UCHAR> data(header.DataUsed);
    status = CopyIn(Irp, header.Data, header.DataUsed, data.data());
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status);
    }
    // Records: KSMUSICFORMAT and its bytes, each padded to 4.
    size_t offset = 0;
    while (offset + sizeof(KSMUSICFORMAT) <= data.size()) {
        KSMUSICFORMAT record;
        std::memcpy(&record, data.data() + offset, sizeof(record));
        offset += sizeof(record);
        if (record.ByteCount > data.size() - offset) {
            return Complete(Irp, STATUS_INVALID_PARAMETER);
        }
        SendBytes(data.data() + offset, record.ByteCount);
        offset += Align4(record.ByteCount);
    }
    return Complete(Irp, STATUS_SUCCESS, sizeof(header));
}

NTSTATUS PinDMus::Read(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    KSSTREAM_HEADER header;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(header)) {
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
    }
    NTSTATUS status = CopyIn(Irp, Irp->UserBuffer, sizeof(header), &header);
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status);
    }
    if (header.Size < sizeof(header) || header.FrameExtent < sizeof(KSMUSICFORMAT) + 4 ||
        header.FrameExtent > kMaxStreamBytes) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }

    LARGE_INTEGER timeout;
    timeout.QuadPart = -kReadWait;
    KeWaitForSingleObject(&m_dataReady, Executive, KernelMode, FALSE, &timeout);

    std::vector<UCHAR> frame(sizeof(KSMUSICFORMAT));
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    const size_t take = std::min<size_t>(m_bytes.size(), (header.FrameExtent - sizeof(KSMUSICFORMAT)) & ~size_t{3});
    frame.insert(frame.end(), m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(take));
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (m_bytes.empty()) {
        KeClearEvent(&m_dataReady);
    }
    KeReleaseSpinLock(&m_lock, irql);

    KSMUSICFORMAT record{0, static_cast<ULONG>(take)};
    std::memcpy(frame.data(), &record, sizeof(record));
    header.DataUsed = take != 0 ? static_cast<ULONG>(frame.size()) : 0;
    status = CopyOut(Irp, header.Data, frame.data(), header.DataUsed);
    if (NT_SUCCESS(status)) {
        status = CopyOut(Irp, Irp->UserBuffer, &header, sizeof(header));
    }
    return Complete(Irp, status, NT_SUCCESS(status) ? sizeof(header) : 0);
}

}  // namespace

NTSTATUS NewPortDMus(PPORT* port)
{
    auto* object = new (NonPagedPoolNx, kPortTag) PortDMus(nullptr);
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->NonDelegatingAddRef();
    *port = static_cast<PPORTDMUS>(object);
    return STATUS_SUCCESS;
}

}  // namespace platform::portcls
