// The adapter object: the device's objects, the node-value table, the filter
// cache and the registration of filters, their links and power changes.
#include "peltoduo.h"

namespace {

#define NODE_COUNT 20

// 256 bytes: what the (never exposed) volume, mute, peak and mux nodes would hold.
typedef struct _NODE_VALUE_TABLE {
    ULONG Mute[NODE_COUNT];
    ULONG Volume[NODE_COUNT];
    ULONG Peak[NODE_COUNT];
    ULONG Mux;
    ULONG SpecialFlag;
    LONG SpecialInt;
    ULONG SpecialUint;
} NODE_VALUE_TABLE, *PNODE_VALUE_TABLE;
static_assert(sizeof(NODE_VALUE_TABLE) == 256);

typedef struct _FILTER_CACHE_RECORD {
    LIST_ENTRY Links;
    WCHAR Name[FILTER_NAME_CHARS];
    PUNKNOWN Port;
    PUNKNOWN Miniport;
    PADAPTERPOWERMANAGEMENT MiniportPower;
    PPORTEVENTS PortEvents;
} FILTER_CACHE_RECORD, *PFILTER_CACHE_RECORD;

_IRQL_requires_max_(DISPATCH_LEVEL)
bool NamesEqual(PCWSTR a, PCWSTR b)
{
    UNICODE_STRING first;
    UNICODE_STRING second;
    RtlInitUnicodeString(&first, a);
    RtlInitUnicodeString(&second, b);
    return RtlEqualUnicodeString(&first, &second, TRUE);
}

class CWaveRtAdapter : public IWaveRtAdapter, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CWaveRtAdapter(PUNKNOWN UnknownOuter);
    ~CWaveRtAdapter() override;

    // IWaveRtAdapter
    STDMETHODIMP BindDevice(PDEVICE_OBJECT DeviceObject) override;
    STDMETHODIMP_(PDEVICE_OBJECT) QueryDeviceObject() override { return m_DeviceObject; }
    STDMETHODIMP_(PDEVICE_OBJECT) QueryPhysicalDevice() override { return m_PhysicalDeviceObject; }
    STDMETHODIMP_(WDFDEVICE) QueryFrameworkDevice() override { return m_WdfDevice; }
    STDMETHODIMP_(void) SetAuxInterface(PUNKNOWN Interface) override;
    STDMETHODIMP_(BOOL) ReadSpecialFlag() override { return m_Nodes != nullptr ? m_Nodes->SpecialFlag : 0; }
    STDMETHODIMP_(void) WriteSpecialFlag(BOOL Value) override
    {
        if (m_Nodes != nullptr) {
            m_Nodes->SpecialFlag = Value;
        }
    }
    STDMETHODIMP_(LONG) ReadSpecialInt() override { return m_Nodes != nullptr ? m_Nodes->SpecialInt : 0; }
    STDMETHODIMP_(void) WriteSpecialInt(LONG Value) override
    {
        if (m_Nodes != nullptr) {
            m_Nodes->SpecialInt = Value;
        }
    }
    STDMETHODIMP_(ULONG) ReadSpecialUint() override { return m_Nodes != nullptr ? m_Nodes->SpecialUint : 0; }
    STDMETHODIMP_(void) WriteSpecialUint(ULONG Value) override
    {
        if (m_Nodes != nullptr) {
            m_Nodes->SpecialUint = Value;
        }
    }
    STDMETHODIMP_(BOOL) ReadMuteValue(ULONG Node) override
    {
        return m_Nodes != nullptr && Node < NODE_COUNT ? m_Nodes->Mute[Node] : 0;
    }
    STDMETHODIMP_(void) WriteMuteValue(ULONG Node, BOOL Value) override
    {
        if (m_Nodes != nullptr && Node < NODE_COUNT) {
            m_Nodes->Mute[Node] = Value;
        }
    }
    STDMETHODIMP_(ULONG) ReadMuxValue() override { return m_Nodes != nullptr ? m_Nodes->Mux : 0; }
    STDMETHODIMP_(void) WriteMuxValue(ULONG Value) override
    {
        if (m_Nodes != nullptr) {
            m_Nodes->Mux = Value;
        }
    }
    STDMETHODIMP_(LONG) ReadVolumeValue(ULONG Node) override
    {
        return m_Nodes != nullptr && Node < NODE_COUNT ? static_cast<LONG>(m_Nodes->Volume[Node]) : 0;
    }
    STDMETHODIMP_(void) WriteVolumeValue(ULONG Node, LONG Value) override
    {
        if (m_Nodes != nullptr && Node < NODE_COUNT) {
            m_Nodes->Volume[Node] = static_cast<ULONG>(Value);
        }
    }
    STDMETHODIMP_(LONG) ReadPeakValue(ULONG Node) override
    {
        return m_Nodes != nullptr && Node < NODE_COUNT ? static_cast<LONG>(m_Nodes->Peak[Node]) : 0;
    }
    STDMETHODIMP_(void) ResetNodeTable() override;
    STDMETHODIMP RaiseEtwEvent(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                               ULONGLONG Data4) override;
    STDMETHODIMP_(void) SetEtwSink(PPORTCLSETWHELPER Sink) override;
    STDMETHODIMP RegisterFilter(PCWSTR Name, PCWSTR TemplateName, REFCLSID PortClassId, REFIID PortInterfaceId,
                                PFN_CREATE_MINIPORT MiniportFactory, const ENDPOINT_DESCRIPTOR* Endpoint,
                                PRESOURCELIST ResourceList, PIRP Irp, PUNKNOWN* Port, PUNKNOWN* Miniport) override;
    STDMETHODIMP ReleaseFilter(PUNKNOWN Port) override;
    STDMETHODIMP LinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WaveRtPort, const PHYSICAL_CONNECTION_ENTRY* Connections,
                             ULONG Count) override;
    STDMETHODIMP UnlinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WaveRtPort,
                               const PHYSICAL_CONNECTION_ENTRY* Connections, ULONG Count) override;
    STDMETHODIMP AddEndpoint(PIRP Irp, PRESOURCELIST ResourceList, const ENDPOINT_DESCRIPTOR* Endpoint,
                             PUNKNOWN* TopologyPort, PUNKNOWN* WaveRtPort, PUNKNOWN* TopologyMiniport,
                             PUNKNOWN* WaveRtMiniport) override;
    STDMETHODIMP AddMidiFilter(PIRP Irp, PRESOURCELIST ResourceList, PCWSTR Name) override;
    STDMETHODIMP RemoveEndpoint(const ENDPOINT_DESCRIPTOR* Endpoint, PUNKNOWN TopologyPort,
                                PUNKNOWN WaveRtPort) override;
    STDMETHODIMP DropEndpointByNames(const ENDPOINT_DESCRIPTOR* Endpoint) override;
    STDMETHODIMP_(void) BroadcastFormatChange() override;
    STDMETHODIMP FindFilterPair(const ENDPOINT_DESCRIPTOR* Endpoint, PUNKNOWN* TopologyPort,
                                PUNKNOWN* TopologyMiniport, PUNKNOWN* WaveRtPort, PUNKNOWN* WaveRtMiniport) override;
    STDMETHODIMP AdjustIdleRefCount(const ENDPOINT_DESCRIPTOR* Endpoint, BOOL Up) override;
    STDMETHODIMP_(void) DropFilterCache() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override { return STATUS_SUCCESS; }

private:
    // Cache lock held by the caller.
    PFILTER_CACHE_RECORD FindRecord(PCWSTR Name);
    NTSTATUS AddRecord(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport);
    void DropRecord(PUNKNOWN Port);
    static void FreeRecord(PFILTER_CACHE_RECORD Record);

    PDEVICE_OBJECT m_DeviceObject;
    PDEVICE_OBJECT m_PhysicalDeviceObject;
    WDFDEVICE m_WdfDevice;
    PUNKNOWN m_AuxInterface;
    PPORTCLSETWHELPER m_EtwSink;
    PNODE_VALUE_TABLE m_Nodes;
    DEVICE_POWER_STATE m_PowerState;
    LONG m_IdleRefCount;
    // The cache is walked by the control interface's requests while PnP may
    // drop it; every walk and change holds this.
    FAST_MUTEX m_CacheLock;
    LIST_ENTRY m_FilterCache;
};

_IRQL_requires_(PASSIVE_LEVEL)
CWaveRtAdapter::CWaveRtAdapter(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter),
      m_DeviceObject(nullptr),
      m_PhysicalDeviceObject(nullptr),
      m_WdfDevice(nullptr),
      m_AuxInterface(nullptr),
      m_EtwSink(nullptr),
      m_Nodes(nullptr),
      m_PowerState(PowerDeviceD0),
      m_IdleRefCount(0)
{
    PAGED_CODE();
    ExInitializeFastMutex(&m_CacheLock);
    InitializeListHead(&m_FilterCache);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
CWaveRtAdapter::~CWaveRtAdapter()
{
    DropFilterCache();
    if (m_AuxInterface != nullptr) {
        m_AuxInterface->Release();
    }
    if (m_EtwSink != nullptr) {
        m_EtwSink->Release();
    }
    if (m_WdfDevice != nullptr) {
        WdfObjectDelete(m_WdfDevice);
    }
    if (m_Nodes != nullptr) {
        ExFreePoolWithTag(m_Nodes, PELTO_TAG_NODE_TABLE);
    }
}

STDMETHODIMP CWaveRtAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<PUNKNOWN>(static_cast<PWAVERTADAPTER>(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IWaveRtAdapter)) {
        *Interface = static_cast<PWAVERTADAPTER>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = static_cast<PADAPTERPOWERMANAGEMENT>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::BindDevice(PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();
    m_DeviceObject = DeviceObject;
    m_PhysicalDeviceObject = nullptr;
    m_WdfDevice = nullptr;
    NTSTATUS status = PcGetPhysicalDeviceObject(DeviceObject, &m_PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, DeviceObject, m_PhysicalDeviceObject,
                                     m_PhysicalDeviceObject, &m_WdfDevice);
    if (!NT_SUCCESS(status)) {
        m_WdfDevice = nullptr;
        return status;
    }
    m_Nodes = static_cast<PNODE_VALUE_TABLE>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(NODE_VALUE_TABLE), PELTO_TAG_NODE_TABLE));
    if (m_Nodes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ResetNodeTable();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(void) CWaveRtAdapter::SetAuxInterface(PUNKNOWN Interface)
{
    PAGED_CODE();
    if (Interface != nullptr) {
        Interface->AddRef();
    }
    if (m_AuxInterface != nullptr) {
        m_AuxInterface->Release();
    }
    m_AuxInterface = Interface;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(void) CWaveRtAdapter::ResetNodeTable()
{
    PAGED_CODE();
    if (m_Nodes == nullptr) {
        return;
    }
    for (ULONG i = 0; i < NODE_COUNT; ++i) {
        m_Nodes->Mute[i] = 0;
        m_Nodes->Volume[i] = 0xFFFFFFFF;
        m_Nodes->Peak[i] = 0x3FFFFFFF;
    }
    m_Nodes->Mux = 2;
    m_Nodes->SpecialFlag = 0;
    m_Nodes->SpecialInt = 0;
    m_Nodes->SpecialUint = 0;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP CWaveRtAdapter::RaiseEtwEvent(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                           ULONGLONG Data4)
{
    if (m_EtwSink == nullptr) {
        return STATUS_SUCCESS;
    }
    return m_EtwSink->MiniportWriteEtwEvent(EventType, Data1, Data2, Data3, Data4);
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(void) CWaveRtAdapter::SetEtwSink(PPORTCLSETWHELPER Sink)
{
    PAGED_CODE();
    if (Sink != nullptr) {
        Sink->AddRef();
    }
    if (m_EtwSink != nullptr) {
        m_EtwSink->Release();
    }
    m_EtwSink = Sink;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::RegisterFilter(PCWSTR Name, PCWSTR TemplateName, REFCLSID PortClassId,
                                            REFIID PortInterfaceId, PFN_CREATE_MINIPORT MiniportFactory,
                                            const ENDPOINT_DESCRIPTOR* Endpoint, PRESOURCELIST ResourceList, PIRP Irp,
                                            PUNKNOWN* Port, PUNKNOWN* Miniport)
{
    PAGED_CODE();
    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    UNICODE_STRING reference;
    UNICODE_STRING link{};
    NTSTATUS status;

    *Port = nullptr;
    *Miniport = nullptr;
    // Listed as an audio filter under its name (no template key, no interface properties here).
    RtlInitUnicodeString(&reference, Name);
    status = IoRegisterDeviceInterface(m_PhysicalDeviceObject, &KSCATEGORY_AUDIO, &reference, &link);
    if (NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&link);
    }
    UNREFERENCED_PARAMETER(TemplateName);

    status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    status = MiniportFactory(&miniport, PortClassId, nullptr, NonPagedPoolNx,
                             static_cast<PUNKNOWN>(static_cast<PWAVERTADAPTER>(this)),
                             DeviceContextOf(m_DeviceObject), Endpoint);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    status = port->Init(m_DeviceObject, Irp, miniport, static_cast<PUNKNOWN>(static_cast<PWAVERTADAPTER>(this)),
                        ResourceList);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    status = PcRegisterSubdevice(m_DeviceObject, Name, port);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    {
        PVOID portInterface = nullptr;
        status = port->QueryInterface(PortInterfaceId, &portInterface);
        if (!NT_SUCCESS(status)) {
            goto Done;
        }
        static_cast<PUNKNOWN>(portInterface)->Release();
    }
    *Port = port;
    *Miniport = miniport;
    return STATUS_SUCCESS;

Done:
    if (miniport != nullptr) {
        miniport->Release();
    }
    if (port != nullptr) {
        port->Release();
    }
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::ReleaseFilter(PUNKNOWN Port)
{
    PAGED_CODE();
    if (Port == nullptr) {
        return STATUS_SUCCESS;
    }
    PVOID unregister = nullptr;
    NTSTATUS status = Port->QueryInterface(IID_IUnregisterSubdevice, &unregister);
    if (NT_SUCCESS(status)) {
        status = static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(m_DeviceObject, Port);
        static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
    }
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::LinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WaveRtPort,
                                         const PHYSICAL_CONNECTION_ENTRY* Connections, ULONG Count)
{
    PAGED_CODE();
    for (ULONG i = 0; i < Count; ++i) {
        const PHYSICAL_CONNECTION_ENTRY& connection = Connections[i];
        NTSTATUS status =
            connection.Direction == CONNECTION_TOPOLOGY_TO_WAVERT
                ? PcRegisterPhysicalConnection(m_DeviceObject, TopologyPort, connection.TopologyPin, WaveRtPort,
                                               connection.WaveRtPin)
                : PcRegisterPhysicalConnection(m_DeviceObject, WaveRtPort, connection.WaveRtPin, TopologyPort,
                                               connection.TopologyPin);
        if (!NT_SUCCESS(status)) {
            UnlinkFilters(TopologyPort, WaveRtPort, Connections, Count);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::UnlinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WaveRtPort,
                                           const PHYSICAL_CONNECTION_ENTRY* Connections, ULONG Count)
{
    PAGED_CODE();
    PVOID unregister = nullptr;
    NTSTATUS status = TopologyPort->QueryInterface(IID_IUnregisterPhysicalConnection, &unregister);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* connections = static_cast<PUNREGISTERPHYSICALCONNECTION>(unregister);
    for (ULONG i = 0; i < Count; ++i) {
        const PHYSICAL_CONNECTION_ENTRY& connection = Connections[i];
        if (connection.Direction == CONNECTION_TOPOLOGY_TO_WAVERT) {
            connections->UnregisterPhysicalConnection(m_DeviceObject, TopologyPort, connection.TopologyPin,
                                                      WaveRtPort, connection.WaveRtPin);
        } else {
            connections->UnregisterPhysicalConnection(m_DeviceObject, WaveRtPort, connection.WaveRtPin,
                                                      TopologyPort, connection.TopologyPin);
        }
    }
    connections->Release();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
PFILTER_CACHE_RECORD CWaveRtAdapter::FindRecord(PCWSTR Name)
{
    PAGED_CODE();
    for (PLIST_ENTRY entry = m_FilterCache.Flink; entry != &m_FilterCache; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, FILTER_CACHE_RECORD, Links);
        if (NamesEqual(record->Name, Name)) {
            return record;
        }
    }
    return nullptr;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CWaveRtAdapter::AddRecord(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport)
{
    PAGED_CODE();
    auto* record = static_cast<PFILTER_CACHE_RECORD>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(FILTER_CACHE_RECORD), PELTO_TAG_FILTER_CACHE));
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = RtlStringCchCopyW(record->Name, FILTER_NAME_CHARS, Name);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(record, PELTO_TAG_FILTER_CACHE);
        return status;
    }
    record->Port = Port;
    record->Port->AddRef();
    record->Miniport = Miniport;
    record->Miniport->AddRef();
    PVOID power = nullptr;
    if (NT_SUCCESS(Miniport->QueryInterface(IID_IAdapterPowerManagement, &power))) {
        record->MiniportPower = static_cast<PADAPTERPOWERMANAGEMENT>(power);
    }
    PVOID events = nullptr;
    if (NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, &events))) {
        record->PortEvents = static_cast<PPORTEVENTS>(events);
    }
    InsertTailList(&m_FilterCache, &record->Links);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
void CWaveRtAdapter::FreeRecord(PFILTER_CACHE_RECORD Record)
{
    PAGED_CODE();
    if (Record->PortEvents != nullptr) {
        Record->PortEvents->Release();
    }
    if (Record->MiniportPower != nullptr) {
        Record->MiniportPower->Release();
    }
    Record->Miniport->Release();
    Record->Port->Release();
    ExFreePoolWithTag(Record, PELTO_TAG_FILTER_CACHE);
}

_IRQL_requires_(PASSIVE_LEVEL)
void CWaveRtAdapter::DropRecord(PUNKNOWN Port)
{
    PAGED_CODE();
    for (PLIST_ENTRY entry = m_FilterCache.Flink; entry != &m_FilterCache; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, FILTER_CACHE_RECORD, Links);
        if (record->Port == Port) {
            RemoveEntryList(&record->Links);
            FreeRecord(record);
            return;
        }
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::AddEndpoint(PIRP Irp, PRESOURCELIST ResourceList, const ENDPOINT_DESCRIPTOR* Endpoint,
                                         PUNKNOWN* TopologyPort, PUNKNOWN* WaveRtPort, PUNKNOWN* TopologyMiniport,
                                         PUNKNOWN* WaveRtMiniport)
{
    PAGED_CODE();
    PUNKNOWN topologyPort = nullptr;
    PUNKNOWN topologyMiniport = nullptr;
    PUNKNOWN wavePort = nullptr;
    PUNKNOWN waveMiniport = nullptr;
    BOOL createdTopology = FALSE;
    BOOL createdWave = FALSE;
    NTSTATUS status = STATUS_SUCCESS;

    // Registration runs at PASSIVE_LEVEL, so the cache lock is held only
    // around the lookups and insertions (starts run one at a time).
    auto lookUp = [&](PCWSTR name, PUNKNOWN* port, PUNKNOWN* miniport) {
        ExAcquireFastMutex(&m_CacheLock);
        PFILTER_CACHE_RECORD record = FindRecord(name);
        if (record != nullptr) {
            *port = record->Port;
            (*port)->AddRef();
            *miniport = record->Miniport;
            (*miniport)->AddRef();
        }
        ExReleaseFastMutex(&m_CacheLock);
        return record != nullptr;
    };
    auto remember = [&](PCWSTR name, PUNKNOWN port, PUNKNOWN miniport) {
        ExAcquireFastMutex(&m_CacheLock);
        NTSTATUS added = AddRecord(name, port, miniport);
        ExReleaseFastMutex(&m_CacheLock);
        return added;
    };

    if (!lookUp(Endpoint->TopologyName, &topologyPort, &topologyMiniport)) {
        status = RegisterFilter(Endpoint->TopologyName, nullptr, CLSID_PortTopology, IID_IPortTopology,
                                Endpoint->TopologyFactory, Endpoint, ResourceList, Irp, &topologyPort,
                                &topologyMiniport);
        if (NT_SUCCESS(status)) {
            createdTopology = TRUE;
            status = remember(Endpoint->TopologyName, topologyPort, topologyMiniport);
        }
    }
    if (NT_SUCCESS(status) && !lookUp(Endpoint->WaveRtName, &wavePort, &waveMiniport)) {
        status = RegisterFilter(Endpoint->WaveRtName, nullptr, CLSID_PortWaveRT, IID_IPortWaveRT,
                                Endpoint->WaveRtFactory, Endpoint, ResourceList, Irp, &wavePort, &waveMiniport);
        if (NT_SUCCESS(status)) {
            createdWave = TRUE;
            status = remember(Endpoint->WaveRtName, wavePort, waveMiniport);
        }
    }
    if (NT_SUCCESS(status) && topologyPort != nullptr && wavePort != nullptr) {
        status = LinkFilters(topologyPort, wavePort, Endpoint->Connections, Endpoint->ConnectionCount);
    }
    if (!NT_SUCCESS(status)) {
        // Undo what this call created; what the cache already held stays.
        if (createdWave) {
            ReleaseFilter(wavePort);
            ExAcquireFastMutex(&m_CacheLock);
            DropRecord(wavePort);
            ExReleaseFastMutex(&m_CacheLock);
        }
        if (createdTopology) {
            ReleaseFilter(topologyPort);
            ExAcquireFastMutex(&m_CacheLock);
            DropRecord(topologyPort);
            ExReleaseFastMutex(&m_CacheLock);
        }
    }

    auto handOut = [&](PUNKNOWN object, PUNKNOWN* out) {
        if (object == nullptr) {
            return;
        }
        if (NT_SUCCESS(status) && out != nullptr) {
            *out = object;  // the reference goes with it
        } else {
            object->Release();
        }
    };
    handOut(topologyPort, TopologyPort);
    handOut(wavePort, WaveRtPort);
    handOut(topologyMiniport, TopologyMiniport);
    handOut(waveMiniport, WaveRtMiniport);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::AddMidiFilter(PIRP Irp, PRESOURCELIST ResourceList, PCWSTR Name)
{
    PAGED_CODE();
    // Nothing in this driver installs a MIDI filter; the device's MIDI
    // function has a driver of its own.
    return STATUS_NOT_SUPPORTED;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::RemoveEndpoint(const ENDPOINT_DESCRIPTOR* Endpoint, PUNKNOWN TopologyPort,
                                            PUNKNOWN WaveRtPort)
{
    PAGED_CODE();
    if (TopologyPort != nullptr && WaveRtPort != nullptr) {
        UnlinkFilters(TopologyPort, WaveRtPort, Endpoint->Connections, Endpoint->ConnectionCount);
    }
    ReleaseFilter(TopologyPort);
    ReleaseFilter(WaveRtPort);
    ExAcquireFastMutex(&m_CacheLock);
    DropRecord(TopologyPort);
    DropRecord(WaveRtPort);
    ExReleaseFastMutex(&m_CacheLock);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::DropEndpointByNames(const ENDPOINT_DESCRIPTOR* Endpoint)
{
    PAGED_CODE();
    PUNKNOWN topologyPort = nullptr;
    PUNKNOWN topologyMiniport = nullptr;
    PUNKNOWN wavePort = nullptr;
    PUNKNOWN waveMiniport = nullptr;
    NTSTATUS status = FindFilterPair(Endpoint, &topologyPort, &topologyMiniport, &wavePort, &waveMiniport);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UnlinkFilters(topologyPort, wavePort, Endpoint->Connections, Endpoint->ConnectionCount);
    ReleaseFilter(topologyPort);
    ReleaseFilter(wavePort);
    topologyPort->Release();
    topologyMiniport->Release();
    wavePort->Release();
    waveMiniport->Release();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(void) CWaveRtAdapter::BroadcastFormatChange()
{
    PAGED_CODE();
    GUID set = KSEVENTSETID_PinCapsChange;
    ExAcquireFastMutex(&m_CacheLock);
    for (PLIST_ENTRY entry = m_FilterCache.Flink; entry != &m_FilterCache; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, FILTER_CACHE_RECORD, Links);
        if (record->PortEvents == nullptr) {
            continue;
        }
        for (ULONG pin = 0; pin < 2; ++pin) {
            record->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, pin, FALSE, 0xFFFFFFFF);
        }
    }
    ExReleaseFastMutex(&m_CacheLock);
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::FindFilterPair(const ENDPOINT_DESCRIPTOR* Endpoint, PUNKNOWN* TopologyPort,
                                            PUNKNOWN* TopologyMiniport, PUNKNOWN* WaveRtPort,
                                            PUNKNOWN* WaveRtMiniport)
{
    PAGED_CODE();
    ExAcquireFastMutex(&m_CacheLock);
    PFILTER_CACHE_RECORD topology = FindRecord(Endpoint->TopologyName);
    PFILTER_CACHE_RECORD wave = FindRecord(Endpoint->WaveRtName);
    if (topology == nullptr || wave == nullptr) {
        ExReleaseFastMutex(&m_CacheLock);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto give = [](PUNKNOWN object, PUNKNOWN* out) {
        object->AddRef();
        *out = object;
    };
    give(topology->Port, TopologyPort);
    give(topology->Miniport, TopologyMiniport);
    give(wave->Port, WaveRtPort);
    give(wave->Miniport, WaveRtMiniport);
    ExReleaseFastMutex(&m_CacheLock);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::AdjustIdleRefCount(const ENDPOINT_DESCRIPTOR* Endpoint, BOOL Up)
{
    PAGED_CODE();
    // PortCls offers no idle-power interface to tell of the 0-1 transitions;
    // the count alone is kept.
    if (Up) {
        InterlockedIncrement(&m_IdleRefCount);
    } else if (InterlockedDecrement(&m_IdleRefCount) < 0) {
        InterlockedIncrement(&m_IdleRefCount);
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(void) CWaveRtAdapter::DropFilterCache()
{
    PAGED_CODE();
    // Records leave the list under the lock and are freed outside it, where
    // releasing a port may run PortCls's own teardown.
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    ExAcquireFastMutex(&m_CacheLock);
    while (!IsListEmpty(&m_FilterCache)) {
        InsertTailList(&dropped, RemoveHeadList(&m_FilterCache));
    }
    ExReleaseFastMutex(&m_CacheLock);
    while (!IsListEmpty(&dropped)) {
        PLIST_ENTRY entry = RemoveHeadList(&dropped);
        FreeRecord(CONTAINING_RECORD(entry, FILTER_CACHE_RECORD, Links));
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(void) CWaveRtAdapter::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    ExAcquireFastMutex(&m_CacheLock);
    for (PLIST_ENTRY entry = m_FilterCache.Flink; entry != &m_FilterCache; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, FILTER_CACHE_RECORD, Links);
        if (record->MiniportPower != nullptr) {
            record->MiniportPower->PowerChangeState(NewState);
        }
    }
    ExReleaseFastMutex(&m_CacheLock);
    if (NewState.DeviceState != m_PowerState && NewState.DeviceState >= PowerDeviceD0 &&
        NewState.DeviceState <= PowerDeviceD3) {
        m_PowerState = NewState.DeviceState;
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CWaveRtAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&m_CacheLock);
    for (PLIST_ENTRY entry = m_FilterCache.Flink; entry != &m_FilterCache && NT_SUCCESS(status);
         entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, FILTER_CACHE_RECORD, Links);
        if (record->MiniportPower != nullptr) {
            status = record->MiniportPower->QueryPowerChangeState(NewStateQuery);
        }
    }
    ExReleaseFastMutex(&m_CacheLock);
    return status;
}

}  // namespace

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS NewWaveRtAdapter(PUNKNOWN* Unknown, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    PAGED_CODE();
    auto* adapter = new (PoolType, PELTO_TAG_ADAPTER) CWaveRtAdapter(UnknownOuter);
    if (adapter == nullptr) {
        *Unknown = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = static_cast<PUNKNOWN>(static_cast<PWAVERTADAPTER>(adapter));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}
