// The topology miniports: one beside each WaveRT filter, giving Windows the
// endpoint's jack (its category and pin name). No controls, no nodes.
//
//   speaker:     [pin 0: bridge from WaveRT, in] ----> [pin 1: jack, out]
//   microphone:  [pin 0: jack, in] ----> [pin 1: bridge to WaveRT, out]
#include "peltoduo.h"

namespace {

// Pin names by endpoint index; the installation files give them display names.
DEFINE_GUID(SpeakerName0, 0x1DEA1C83, 0xBE07, 0x42C8, 0xB1, 0xCC, 0x00, 0xBC, 0xB7, 0x24, 0x6D, 0x3B);
DEFINE_GUID(SpeakerName1, 0x2D4D003B, 0x5A31, 0x4254, 0xB3, 0x02, 0x1E, 0x43, 0xB3, 0x6B, 0x41, 0xD4);
DEFINE_GUID(SpeakerName2, 0x479802C1, 0x4CB1, 0x422A, 0x9F, 0x26, 0xCF, 0xF4, 0x10, 0xBF, 0x56, 0x28);
DEFINE_GUID(MicrophoneName0, 0xAF822EED, 0xFAC8, 0x40CA, 0xA1, 0x78, 0xAF, 0x6C, 0x01, 0x22, 0xDB, 0x3D);
DEFINE_GUID(MicrophoneName1, 0x2D4D003B, 0x5A31, 0x4254, 0xB3, 0x02, 0x1E, 0x43, 0xB3, 0x6B, 0x41, 0xD3);
DEFINE_GUID(MicrophoneName2, 0x479802C1, 0x4CB1, 0x422A, 0x9F, 0x26, 0xCF, 0xF4, 0x10, 0xBF, 0x56, 0x27);

struct JACK_PIN {
    const GUID* Category;
    const GUID* Name;
};

const JACK_PIN SpeakerJacks[ENDPOINT_COUNT_PER_KIND] = {
    {&KSNODETYPE_SPEAKER, &SpeakerName0},
    {&KSNODETYPE_LINE_CONNECTOR, &SpeakerName1},
    {&KSNODETYPE_LINE_CONNECTOR, &SpeakerName2},
};
const JACK_PIN MicrophoneJacks[ENDPOINT_COUNT_PER_KIND] = {
    {&KSNODETYPE_LINE_CONNECTOR, &MicrophoneName0},
    {&KSNODETYPE_LINE_CONNECTOR, &MicrophoneName1},
    {&KSNODETYPE_LINE_CONNECTOR, &MicrophoneName2},
};

KSDATARANGE AnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
                            STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG), STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};
PKSDATARANGE AnalogRanges[] = {&AnalogRange};

const PCPIN_DESCRIPTOR SpeakerPins[] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(AnalogRanges), AnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(AnalogRanges), AnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_SPEAKER, nullptr, {}}},
};
const PCPIN_DESCRIPTOR MicrophonePins[] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(AnalogRanges), AnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_MICROPHONE, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(AnalogRanges), AnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr, {}}},
};
const PCCONNECTION_DESCRIPTOR TopologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

#define TOPOLOGY_PIN_COUNT 2

class CMiniportTopology : public IMiniportTopology, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CMiniportTopology(PUNKNOWN UnknownOuter, PDEVICE_CONTEXT DeviceContext, const ENDPOINT_DESCRIPTOR* Endpoint);
    ~CMiniportTopology() override;

    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

private:
    // This miniport's own descriptor: the three filters of a kind differ in
    // their jack pin, so none may share (or rewrite) another's.
    PCFILTER_DESCRIPTOR m_FilterDescriptor;
    PCPIN_DESCRIPTOR m_Pins[TOPOLOGY_PIN_COUNT];
    GUID m_JackCategory;
    GUID m_JackName;
    ULONG m_MaxChannels;
    ULONG m_DeviceType;
    ULONG m_EndpointIndex;
    PDEVICE_CONTEXT m_DeviceContext;
    PWAVERTADAPTER m_Adapter;
    PPORTEVENTS m_PortEvents;
};

_IRQL_requires_(PASSIVE_LEVEL)
CMiniportTopology::CMiniportTopology(PUNKNOWN UnknownOuter, PDEVICE_CONTEXT DeviceContext,
                                     const ENDPOINT_DESCRIPTOR* Endpoint)
    : CUnknown(UnknownOuter),
      m_FilterDescriptor(*Endpoint->TopologyDescriptor),
      m_JackCategory(),
      m_JackName(),
      m_MaxChannels(Endpoint->MaxChannels),
      m_DeviceType(Endpoint->DeviceType),
      m_EndpointIndex(0),
      m_DeviceContext(DeviceContext),
      m_Adapter(nullptr),
      m_PortEvents(nullptr)
{
    PAGED_CODE();
    RtlCopyMemory(m_Pins, m_FilterDescriptor.Pins, sizeof(m_Pins));
    m_FilterDescriptor.Pins = m_Pins;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
CMiniportTopology::~CMiniportTopology()
{
    if (m_PortEvents != nullptr) {
        m_PortEvents->Release();
    }
    if (m_Adapter != nullptr) {
        m_Adapter->Release();
    }
}

STDMETHODIMP CMiniportTopology::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportTopology)) {
        *Interface = static_cast<PMINIPORTTOPOLOGY>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)
{
    PAGED_CODE();
    PVOID adapter = nullptr;
    NTSTATUS status = UnknownAdapter != nullptr ? UnknownAdapter->QueryInterface(IID_IWaveRtAdapter, &adapter)
                                                : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_EndpointIndex = m_DeviceContext->ChildInterface.ChildIndex;
    if (m_EndpointIndex >= ENDPOINT_COUNT_PER_KIND) {
        static_cast<PWAVERTADAPTER>(adapter)->Release();
        return STATUS_INVALID_PARAMETER;
    }
    PVOID events = nullptr;
    if (NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, &events))) {
        m_PortEvents = static_cast<PPORTEVENTS>(events);
    }
    m_Adapter = static_cast<PWAVERTADAPTER>(adapter);

    // The jack pin for this endpoint, in this miniport's own copy.
    const BOOL speaker = m_DeviceType == DEVICE_TYPE_RENDER;
    const JACK_PIN& jack = speaker ? SpeakerJacks[m_EndpointIndex] : MicrophoneJacks[m_EndpointIndex];
    m_JackCategory = *jack.Category;
    m_JackName = *jack.Name;
    KSPIN_DESCRIPTOR& jackPin = m_Pins[speaker ? 1 : 0].KsPinDescriptor;
    jackPin.Category = &m_JackCategory;
    jackPin.Name = &m_JackName;

    m_Adapter->ResetNodeTable();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    PAGED_CODE();
    *Description = &m_FilterDescriptor;
    return STATUS_SUCCESS;
}

}  // namespace

const PCFILTER_DESCRIPTOR SpeakerTopologyFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), SIZEOF_ARRAY(SpeakerPins), SpeakerPins, sizeof(PCNODE_DESCRIPTOR), 0,
    nullptr, SIZEOF_ARRAY(TopologyConnections), TopologyConnections, 0, nullptr};
const PCFILTER_DESCRIPTOR MicrophoneTopologyFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), SIZEOF_ARRAY(MicrophonePins), MicrophonePins, sizeof(PCNODE_DESCRIPTOR), 0,
    nullptr, SIZEOF_ARRAY(TopologyConnections), TopologyConnections, 0, nullptr};

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CreateMiniportTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                PUNKNOWN UnknownAdapter, PDEVICE_CONTEXT DeviceContext,
                                const ENDPOINT_DESCRIPTOR* Endpoint)
{
    PAGED_CODE();
    *Unknown = nullptr;
    const ULONG tag = Endpoint->DeviceType == DEVICE_TYPE_RENDER ? PELTO_TAG_WAVE_MINIPORT : PELTO_TAG_MIC_TOPOLOGY;
    auto* miniport = new (PoolType, tag) CMiniportTopology(UnknownOuter, DeviceContext, Endpoint);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = static_cast<PUNKNOWN>(static_cast<PMINIPORTTOPOLOGY>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}
