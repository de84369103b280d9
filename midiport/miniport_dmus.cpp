// The DirectMusic miniport of one cable: its filter, the synth properties,
// stream creation and the delivery of received packets to capture streams.
#include "miniport_dmus.h"

#include <ntstrsafe.h>

//
// The filter:
//
//   pin 0 MIDI render ---------------------------> pin 2 bridge out
//   pin 1 DirectMusic render --> [node 0 synth] --/
//   pin 3 bridge in ----------> [node 1 synth] --> pin 4 capture
//
static KSDATARANGE_MUSIC MiniportRangeMidi;
static KSDATARANGE_MUSIC MiniportRangeDirectMusic;
static KSDATARANGE MiniportRangeBridge;

_IRQL_requires_max_(PASSIVE_LEVEL)
static VOID
FillRange(
    PKSDATARANGE Range,
    ULONG Size,
    const GUID& SubFormat
    )
{
    PAGED_CODE();

    RtlZeroMemory(Range, Size);
    Range->FormatSize = Size;
    Range->MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    Range->SubFormat = SubFormat;
    Range->Specifier = KSDATAFORMAT_SPECIFIER_NONE;
}

// The ranges of every port; the technology is written at Init.
_IRQL_requires_max_(PASSIVE_LEVEL)
static VOID
FillRanges()
{
    PAGED_CODE();

    FillRange(&MiniportRangeMidi.DataRange, sizeof(KSDATARANGE_MUSIC), KSDATAFORMAT_SUBTYPE_MIDI);
    MiniportRangeMidi.ChannelMask = 0xFFFF;
    FillRange(&MiniportRangeDirectMusic.DataRange, sizeof(KSDATARANGE_MUSIC), KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
    MiniportRangeDirectMusic.ChannelMask = 0xFFFF;
    FillRange(&MiniportRangeBridge, sizeof(KSDATARANGE), KSDATAFORMAT_SUBTYPE_MIDI_BUS);
}

static const PKSDATARANGE MiniportRangesMidi[] = {reinterpret_cast<PKSDATARANGE>(&MiniportRangeMidi)};
static const PKSDATARANGE MiniportRangesDirectMusic[] = {reinterpret_cast<PKSDATARANGE>(&MiniportRangeDirectMusic)};
static const PKSDATARANGE MiniportRangesBridge[] = {&MiniportRangeBridge};
static const PKSDATARANGE MiniportRangesCapture[] = {reinterpret_cast<PKSDATARANGE>(&MiniportRangeMidi),
                                                     reinterpret_cast<PKSDATARANGE>(&MiniportRangeDirectMusic)};

#define PIN_DESCRIPTOR(instances, ranges, flow, communication, name)                                        \
    {                                                                                                        \
        instances, instances, 0, NULL,                                                                       \
        {0, NULL, 0, NULL, SIZEOF_ARRAY(ranges), ranges, flow, communication, NULL, name, {0}}               \
    }

static const PCPIN_DESCRIPTOR MiniportPins[] = {
    PIN_DESCRIPTOR(4, MiniportRangesMidi, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSAUDFNAME_MIDI),
    PIN_DESCRIPTOR(4, MiniportRangesDirectMusic, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
                   &KSAUDFNAME_DMUSIC_MPU_OUT),
    PIN_DESCRIPTOR(0, MiniportRangesBridge, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, NULL),
    PIN_DESCRIPTOR(0, MiniportRangesBridge, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, NULL),
    PIN_DESCRIPTOR(4, MiniportRangesCapture, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
                   &KSAUDFNAME_DMUSIC_MPU_IN),
};

static const PCPROPERTY_ITEM SynthProperties[] = {
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CMiniportDMusZov::PropertyHandlerSynth},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, CMiniportDMusZov::PropertyHandlerSynth},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CMiniportDMusZov::PropertyHandlerSynth},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_LATENCYCLOCK, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CMiniportDMusZov::PropertyHandlerSynth},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationSynth, SynthProperties);

static const PCNODE_DESCRIPTOR MiniportNodes[] = {
    {0, &AutomationSynth, &KSNODETYPE_SYNTHESIZER, NULL},
    {0, &AutomationSynth, &KSNODETYPE_SYNTHESIZER, NULL},
};

#define NODE_PIN_OUT 0
#define NODE_PIN_IN 1
static const PCCONNECTION_DESCRIPTOR MiniportConnections[] = {
    {PCFILTER_NODE, 1, 0, NODE_PIN_IN},
    {0, NODE_PIN_OUT, PCFILTER_NODE, 2},
    {PCFILTER_NODE, 3, 1, NODE_PIN_IN},
    {1, NODE_PIN_OUT, PCFILTER_NODE, 4},
    {PCFILTER_NODE, 0, PCFILTER_NODE, 2},
};

static const GUID MiniportCategories[] = {
    STATICGUIDOF(KSCATEGORY_AUDIO),
    STATICGUIDOF(KSCATEGORY_RENDER),
    STATICGUIDOF(KSCATEGORY_CAPTURE),
};

static PCFILTER_DESCRIPTOR MiniportFilterDescriptor = {
    0,
    NULL,
    sizeof(PCPIN_DESCRIPTOR),
    SIZEOF_ARRAY(MiniportPins),
    MiniportPins,
    sizeof(PCNODE_DESCRIPTOR),
    SIZEOF_ARRAY(MiniportNodes),
    MiniportNodes,
    SIZEOF_ARRAY(MiniportConnections),
    MiniportConnections,
    SIZEOF_ARRAY(MiniportCategories),
    MiniportCategories,
};

//
// Creation.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CreateMiniportDMusZov(
    PUNKNOWN* Unknown,
    REFCLSID ClassId,
    PUNKNOWN UnknownOuter,
    POOL_TYPE PoolType
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(ClassId);

    CMiniportDMusZov* miniport = new (PoolType, TAG_MINIPORT) CMiniportDMusZov(UnknownOuter);
    *Unknown = NULL;
    FillRanges();
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeSpinLock(&miniport->m_Lock);
    for (ULONG i = 0; i < DMUS_CAPTURE_SLOTS; i++) {
        PacketQueueInitialize(&miniport->m_Slots[i].Queue, DMUS_CAPTURE_QUEUE_LIMIT);
    }
    miniport->m_Technology = KSMUSIC_TECHNOLOGY_PORT;
    MiniportRangeMidi.Technology = KSMUSIC_TECHNOLOGY_PORT;
    MiniportRangeDirectMusic.Technology = KSMUSIC_TECHNOLOGY_PORT;
    *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<PMINIPORTDMUS>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
CMiniportDMusZov::~CMiniportDMusZov()
{
    PAGED_CODE();

    if (m_ServiceGroup != NULL) {
        m_ServiceGroup->Release();
    }
    if (m_UsbCommon != NULL) {
        if (m_Registered) {
            m_UsbCommon->UnregisterPort(this);
        }
        m_UsbCommon->Release();
    }
    if (m_MasterClock != NULL) {
        m_MasterClock->Release();
    }
    if (m_Port != NULL) {
        m_Port->Release();
    }
    for (ULONG i = 0; i < DMUS_CAPTURE_SLOTS; i++) {
        PacketQueueDestroy(&m_Slots[i].Queue);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP
CMiniportDMusZov::NonDelegatingQueryInterface(
    REFIID InterfaceId,
    PVOID* Interface
    )
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportDMus)) {
        *Interface = static_cast<PMINIPORTDMUS>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMusicTechnology)) {
        *Interface = static_cast<PMUSICTECHNOLOGY>(this);
    } else {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    reinterpret_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZov::GetDescription(
    PPCFILTER_DESCRIPTOR* Description
    )
{
    PAGED_CODE();

    *Description = &MiniportFilterDescriptor;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZov::DataRangeIntersection(
    ULONG PinId,
    PKSDATARANGE DataRange,
    PKSDATARANGE MatchingDataRange,
    ULONG OutputBufferLength,
    PVOID ResultantFormat,
    PULONG ResultantFormatLength
    )
{
    PAGED_CODE();

    return STATUS_NOT_IMPLEMENTED;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZov::SetTechnology(
    const GUID* Technology
    )
{
    PAGED_CODE();

    if (m_Initialized) {
        return STATUS_UNSUCCESSFUL;
    }
    m_Technology = *Technology;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZov::Init(
    PUNKNOWN UnknownAdapter,
    PRESOURCELIST ResourceList,
    PPORTDMUS Port,
    PSERVICEGROUP* ServiceGroup
    )
{
    NTSTATUS status;

    PAGED_CODE();

    UNREFERENCED_PARAMETER(ResourceList);

    *ServiceGroup = NULL;
    if (UnknownAdapter == NULL || Port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Port = Port;
    m_Port->AddRef();

    // The technology is the same for every port of the driver; the ranges are shared.
    MiniportRangeMidi.Technology = m_Technology;
    MiniportRangeDirectMusic.Technology = m_Technology;

    status = UnknownAdapter->QueryInterface(IID_IUsbCommon, reinterpret_cast<PVOID*>(&m_UsbCommon));
    if (!NT_SUCCESS(status)) {
        m_UsbCommon = NULL;
        goto Failed;
    }
    status = PcNewServiceGroup(&m_ServiceGroup, NULL);
    if (!NT_SUCCESS(status)) {
        m_ServiceGroup = NULL;
        goto Failed;
    }
    status = m_UsbCommon->RegisterPort(this, &m_Cable);
    if (!NT_SUCCESS(status)) {
        goto Failed;
    }
    m_Registered = TRUE;

    m_ServiceGroup->AddRef();
    *ServiceGroup = m_ServiceGroup;
    m_Port->RegisterServiceGroup(m_ServiceGroup);
    m_Initialized = TRUE;
    return STATUS_SUCCESS;

Failed:
    if (m_ServiceGroup != NULL) {
        m_ServiceGroup->Release();
        m_ServiceGroup = NULL;
    }
    if (m_UsbCommon != NULL) {
        m_UsbCommon->Release();
        m_UsbCommon = NULL;
    }
    m_Port->Release();
    m_Port = NULL;
    return status;
}

_IRQL_requires_(DISPATCH_LEVEL)
STDMETHODIMP_(void)
CMiniportDMusZov::Service()
{
    REFERENCE_TIME time = 0;
    PMASTERCLOCK clock;
    KIRQL irql;

    KeAcquireSpinLock(&m_Lock, &irql);
    clock = m_MasterClock;
    if (clock != NULL) {
        clock->AddRef();
    }
    KeReleaseSpinLock(&m_Lock, irql);

    if (clock != NULL) {
        clock->GetTime(&time);
        clock->Release();
        KeAcquireSpinLock(&m_Lock, &irql);
        m_LastTime = time;
        KeReleaseSpinLock(&m_Lock, irql);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
CMiniportDMusZov::KeepMasterClock(
    PMASTERCLOCK MasterClock
    )
{
    PMASTERCLOCK previous;
    KIRQL irql;

    if (MasterClock != NULL) {
        MasterClock->AddRef();
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    previous = m_MasterClock;
    m_MasterClock = MasterClock;
    KeReleaseSpinLock(&m_Lock, irql);
    if (previous != NULL) {
        previous->Release();
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
REFERENCE_TIME
CMiniportDMusZov::LastTime()
{
    REFERENCE_TIME time;
    KIRQL irql;

    KeAcquireSpinLock(&m_Lock, &irql);
    time = m_LastTime;
    KeReleaseSpinLock(&m_Lock, irql);
    return time;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZov::NewStream(
    PMXF* MXF,
    PUNKNOWN OuterUnknown,
    POOL_TYPE PoolType,
    ULONG PinID,
    DMUS_STREAM_TYPE StreamType,
    PKSDATAFORMAT DataFormat,
    PSERVICEGROUP* ServiceGroup,
    PAllocatorMXF AllocatorMXF,
    PMASTERCLOCK MasterClock,
    PULONGLONG SchedulePreFetch
    )
{
    BOOLEAN capture = StreamType == DMUS_STREAM_MIDI_CAPTURE;
    ULONG slot = 0;
    CMiniportDMusZovStream* stream;
    NTSTATUS status;
    KIRQL irql;

    PAGED_CODE();

    UNREFERENCED_PARAMETER(PinID);
    UNREFERENCED_PARAMETER(DataFormat);

    *MXF = NULL;
    if (ServiceGroup != NULL) {
        *ServiceGroup = NULL;
    }
    if (SchedulePreFetch != NULL) {
        *SchedulePreFetch = 0;
    }
    if (AllocatorMXF == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Initialized) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    // Take the slot (capture) or the place (render) before anything else,
    // so two opens at once cannot both take the last one.
    KeAcquireSpinLock(&m_Lock, &irql);
    if (capture) {
        if (m_CaptureStreams >= DMUS_MAX_CAPTURE_STREAMS) {
            KeReleaseSpinLock(&m_Lock, irql);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        for (slot = 0; slot < DMUS_CAPTURE_SLOTS && m_Slots[slot].InUse; slot++) {
        }
        if (slot == DMUS_CAPTURE_SLOTS) {
            KeReleaseSpinLock(&m_Lock, irql);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        m_Slots[slot].InUse = TRUE;
        m_CaptureStreams++;
    } else {
        if (m_RenderStreams >= DMUS_MAX_RENDER_STREAMS) {
            KeReleaseSpinLock(&m_Lock, irql);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        m_RenderStreams++;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    if (capture) {
        PacketQueueEmpty(&m_Slots[slot].Queue);
    }

    stream = new (PoolType, TAG_STREAM) CMiniportDMusZovStream(OuterUnknown);
    if (stream == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        KeAcquireSpinLock(&m_Lock, &irql);
        if (capture) {
            m_Slots[slot].InUse = FALSE;
            m_CaptureStreams--;
        } else {
            m_RenderStreams--;
        }
        KeReleaseSpinLock(&m_Lock, irql);
        return status;
    }
    stream->AddRef();
    KeepMasterClock(MasterClock);
    stream->Init(this, capture, slot, AllocatorMXF);

    if (capture) {
        m_UsbCommon->CaptureStreamOpened();
        if (ServiceGroup != NULL) {
            m_ServiceGroup->AddRef();
            *ServiceGroup = m_ServiceGroup;
        }
    } else {
        m_UsbCommon->RenderStreamOpened();
    }
    *MXF = stream;
    return STATUS_SUCCESS;
}

// A stream entered or left RUN: capture keeps packets while any stream runs.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
CMiniportDMusZov::StreamStateChanged(
    BOOLEAN WasRunning,
    BOOLEAN Running
    )
{
    if (WasRunning != Running) {
        if (Running) {
            InterlockedIncrement(&m_RunningCaptureStreams);
        } else {
            InterlockedDecrement(&m_RunningCaptureStreams);
        }
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
CMiniportDMusZov::StreamClosed(
    CMiniportDMusZovStream* Stream
    )
{
    KIRQL irql;

    PAGED_CODE();

    if (Stream->m_Capture) {
        StreamStateChanged(Stream->m_Running, FALSE);
        KeAcquireSpinLock(&m_Lock, &irql);
        m_Slots[Stream->m_Slot].InUse = FALSE;
        m_Slots[Stream->m_Slot].Running = FALSE;
        m_CaptureStreams--;
        KeReleaseSpinLock(&m_Lock, irql);
        PacketQueueEmpty(&m_Slots[Stream->m_Slot].Queue);
        m_UsbCommon->CaptureStreamClosed();
    } else {
        KeAcquireSpinLock(&m_Lock, &irql);
        m_RenderStreams--;
        KeReleaseSpinLock(&m_Lock, irql);
        m_UsbCommon->RenderStreamClosed();
    }
}

// DISPATCH_LEVEL, from UsbCommon's IN completion with its port lock held.
_IRQL_requires_(DISPATCH_LEVEL)
VOID
CMiniportDMusZov::ReceivePacket(
    const UCHAR* Packet
    )
{
    BOOLEAN kept = FALSE;

    if (ReadAcquire(&m_RunningCaptureStreams) == 0) {
        return;
    }
    KeAcquireSpinLockAtDpcLevel(&m_Lock);
    for (ULONG i = 0; i < DMUS_CAPTURE_SLOTS; i++) {
        if (m_Slots[i].InUse && m_Slots[i].Running) {
            if (PacketQueuePush(&m_Slots[i].Queue, Packet)) {
                kept = TRUE;
            } else {
                InterlockedIncrement(&m_CaptureDropped);
            }
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
    if (kept) {
        m_Port->Notify(m_ServiceGroup);
    }
}

//
// Synth properties (both nodes).
//

// The value buffer must hold `Needed` bytes: 0 asks for the size.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
CheckValueSize(
    PPCPROPERTY_REQUEST Request,
    ULONG Needed
    )
{
    PAGED_CODE();

    if (Request->ValueSize == 0) {
        Request->ValueSize = Needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < Needed || Request->Value == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CMiniportDMusZov::PropertyHandlerSynth(
    PPCPROPERTY_REQUEST Request
    )
{
    ULONG id = Request->PropertyItem->Id;
    NTSTATUS status;

    PAGED_CODE();

    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        ULONG access;
        switch (id) {
        case KSPROPERTY_SYNTH_CAPS:
            access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET;
            break;
        case KSPROPERTY_SYNTH_CHANNELGROUPS:
            access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
            break;
        case KSPROPERTY_SYNTH_PORTPARAMETERS:
            if (Request->MinorTarget == NULL) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET;
            break;
        case KSPROPERTY_SYNTH_LATENCYCLOCK:
            access = KSPROPERTY_TYPE_BASICSUPPORT;
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        status = CheckValueSize(Request, sizeof(ULONG));
        if (NT_SUCCESS(status)) {
            *static_cast<PULONG>(Request->Value) = access;
            Request->ValueSize = sizeof(ULONG);
        }
        return status;
    }

    switch (id) {
    case KSPROPERTY_SYNTH_CAPS: {
        if (!(Request->Verb & KSPROPERTY_TYPE_GET)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        status = CheckValueSize(Request, sizeof(SYNTHCAPS));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PSYNTHCAPS caps = static_cast<PSYNTHCAPS>(Request->Value);
        RtlZeroMemory(caps, sizeof(*caps));
        caps->Guid = Request->Node == 0 ? CLSID_MiniportDriverDMusUART : CLSID_MiniportDriverDMusUARTCapture;
        caps->Flags = SYNTH_PC_EXTERNAL;
        caps->MaxChannelGroups = 1;
        caps->MaxVoices = 0xFFFFFFFF;
        caps->MaxAudioChannels = 0xFFFFFFFF;
        caps->EffectFlags = 0;
        RtlStringCchPrintfW(caps->Description, SIZEOF_ARRAY(caps->Description), u"DMusic Zov[%03X]", 0);
        Request->ValueSize = sizeof(SYNTHCAPS);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_SYNTH_PORTPARAMETERS: {
        if (!(Request->Verb & KSPROPERTY_TYPE_GET) || Request->MinorTarget == NULL) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The request's parameters follow the property; they must all be there.
        if (Request->Instance == NULL || Request->InstanceSize < sizeof(SYNTH_PORTPARAMS)) {
            return STATUS_INVALID_PARAMETER;
        }
        status = CheckValueSize(Request, sizeof(SYNTH_PORTPARAMS));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PSYNTH_PORTPARAMS params = static_cast<PSYNTH_PORTPARAMS>(Request->Value);
        RtlCopyMemory(params, Request->Instance, sizeof(SYNTH_PORTPARAMS));
        params->ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
        params->ChannelGroups = 1;
        Request->ValueSize = sizeof(SYNTH_PORTPARAMS);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_SYNTH_CHANNELGROUPS:
        status = CheckValueSize(Request, sizeof(ULONG));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (Request->Verb & KSPROPERTY_TYPE_GET) {
            *static_cast<PULONG>(Request->Value) = 1;
        }
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    case KSPROPERTY_SYNTH_LATENCYCLOCK: {
        if (!(Request->Verb & KSPROPERTY_TYPE_GET) || Request->MinorTarget == NULL) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        status = CheckValueSize(Request, sizeof(ULONGLONG));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        CMiniportDMusZov* miniport =
            static_cast<CMiniportDMusZov*>(reinterpret_cast<PMINIPORTDMUS>(Request->MajorTarget));
        REFERENCE_TIME time = 0;
        KIRQL irql;
        PMASTERCLOCK clock;
        KeAcquireSpinLock(&miniport->m_Lock, &irql);
        clock = miniport->m_MasterClock;
        if (clock != NULL) {
            clock->AddRef();
        }
        KeReleaseSpinLock(&miniport->m_Lock, irql);
        if (clock != NULL) {
            clock->GetTime(&time);
            clock->Release();
        }
        *static_cast<PULONGLONG>(Request->Value) = static_cast<ULONGLONG>(time);
        Request->ValueSize = sizeof(ULONGLONG);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
