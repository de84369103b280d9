// The WaveRT miniport: the filter it describes, the formats it admits (stereo
// 32-bit containers with 24 valid bits at the rate the USB driver runs), the
// intersection, the pin properties and the format-change event.
#include "wavert_miniport.h"
#include "wavert_stream.h"

#include <cstring>

namespace {

inline ULONG Align8(ULONG Size) { return (Size + 7) & ~7u; }

}  // namespace

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CreateMiniportWaveRT(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                              PUNKNOWN UnknownAdapter, PDEVICE_CONTEXT DeviceContext,
                              const ENDPOINT_DESCRIPTOR* Endpoint)
{
    PAGED_CODE();
    PVOID adapter = nullptr;
    *Unknown = nullptr;
    if (UnknownAdapter == nullptr || !NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IWaveRtAdapter, &adapter))) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* miniport = new (PoolType, PELTO_TAG_WAVE_MINIPORT)
        CMiniportWaveRT(UnknownOuter, static_cast<PWAVERTADAPTER>(adapter), DeviceContext, Endpoint);
    static_cast<PWAVERTADAPTER>(adapter)->Release();  // the miniport holds its own
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVERT>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
CMiniportWaveRT::CMiniportWaveRT(PUNKNOWN UnknownOuter, PWAVERTADAPTER Adapter, PDEVICE_CONTEXT DeviceContext,
                                 const ENDPOINT_DESCRIPTOR* Endpoint)
    : CUnknown(UnknownOuter),
      m_DeviceType(Endpoint->DeviceType),
      m_FormatsAndModes(Endpoint->FormatsAndModes),
      m_FormatsAndModesCount(Endpoint->FormatsAndModesCount),
      m_MaxChannels(Endpoint->MaxChannels),
      m_FilterDescriptor(Endpoint->WaveRtDescriptor),
      m_EndpointIndex(DeviceContext->ChildInterface.ChildIndex),
      m_Adapter(Adapter),
      m_MessageDisPatch(DeviceContext->ChildInterface.MessageDisPatch),
      m_DispatchContext(DeviceContext->ChildInterface.DispatchContext),
      m_SampleRate(DEFAULT_SAMPLE_RATE),
      m_MaxStreams(1),
      m_OpenStreams(0),
      m_Streams(nullptr),
      m_DrmPort(nullptr),
      m_MixedContentId(0),
      m_MixedRights{},
      m_PortEvents(nullptr)
{
    PAGED_CODE();
    m_Adapter->AddRef();
    KeInitializeSpinLock(&m_FormatLock);
    KeInitializeSpinLock(&m_StreamsLock);
    ExInitializeFastMutex(&m_DrmMutex);
    RefreshRate();
}

_IRQL_requires_max_(DISPATCH_LEVEL)
CMiniportWaveRT::~CMiniportWaveRT()
{
    if (m_DrmPort != nullptr) {
        if (m_MixedContentId != 0) {
            m_DrmPort->DestroyContent(m_MixedContentId);
        }
        m_DrmPort->Release();
    }
    if (m_PortEvents != nullptr) {
        m_PortEvents->Release();
    }
    if (m_Streams != nullptr) {
        ExFreePoolWithTag(m_Streams, PELTO_TAG_WAVE_MINIPORT);
    }
    m_Adapter->Release();
}

STDMETHODIMP CMiniportWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRT)) {
        *Interface = static_cast<PMINIPORTWAVERT>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMiniportAudioSignalProcessing)) {
        *Interface = static_cast<PMINIPORTAUDIOSIGNALPROCESSING>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CMiniportWaveRT::RefreshRate()
{
    // Asked outside the lock: the USB driver is never called with it held.
    ULONG rate = QueryDeviceRate(m_MessageDisPatch, m_DispatchContext, 0);
    KIRQL irql;
    KeAcquireSpinLock(&m_FormatLock, &irql);
    if (rate != 0) {
        m_SampleRate = rate;
    }
    rate = m_SampleRate;
    KeReleaseSpinLock(&m_FormatLock, irql);
    return rate;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CMiniportWaveRT::CurrentRate()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_FormatLock, &irql);
    ULONG rate = m_SampleRate;
    KeReleaseSpinLock(&m_FormatLock, irql);
    return rate;
}

BOOL CMiniportWaveRT::IsStreamingPin(ULONG Pin) const
{
    return Pin < m_FormatsAndModesCount &&
           (m_FormatsAndModes[Pin].PinType == SystemRenderPin || m_FormatsAndModes[Pin].PinType == SystemCapturePin);
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    PAGED_CODE();
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(m_DeviceType == DEVICE_TYPE_RENDER ? &WaveRtRenderFilter
                                                                                       : &WaveRtCaptureFilter);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port)
{
    PAGED_CODE();
    m_OpenStreams = 0;
    if (m_DeviceType == DEVICE_TYPE_RENDER) {
        if (m_MaxStreams == 0) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        m_Streams = static_cast<PMINIPORTWAVERTSTREAM*>(
            ExAllocatePoolZero(NonPagedPoolNx, sizeof(PMINIPORTWAVERTSTREAM) * m_MaxStreams, PELTO_TAG_WAVE_MINIPORT));
        if (m_Streams == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PVOID drm = nullptr;
        if (NT_SUCCESS(Port->QueryInterface(IID_IDrmPort2, &drm))) {
            m_DrmPort = static_cast<PDRMPORT2>(drm);
        }
    }
    PVOID events = nullptr;
    if (NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, &events))) {
        m_PortEvents = static_cast<PPORTEVENTS>(events);
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
void CMiniportWaveRT::AddDrmStream(CMiniportWaveRTStream* Stream)
{
    if (m_Streams == nullptr) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_StreamsLock, &irql);
    for (ULONG i = 0; i < m_MaxStreams; ++i) {
        if (m_Streams[i] == nullptr) {
            m_Streams[i] = static_cast<PMINIPORTWAVERTSTREAM>(Stream);
            break;
        }
    }
    KeReleaseSpinLock(&m_StreamsLock, irql);
}

_IRQL_requires_(PASSIVE_LEVEL)
void CMiniportWaveRT::RemoveDrmStream(CMiniportWaveRTStream* Stream)
{
    PAGED_CODE();
    if (m_Streams == nullptr) {
        return;
    }
    BOOLEAN removed = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&m_StreamsLock, &irql);
    for (ULONG i = 0; i < m_MaxStreams; ++i) {
        if (m_Streams[i] == static_cast<PMINIPORTWAVERTSTREAM>(Stream)) {
            m_Streams[i] = nullptr;
            removed = TRUE;
        }
    }
    KeReleaseSpinLock(&m_StreamsLock, irql);
    if (removed) {
        UpdateDrmRights();
    }
}

// The content ids of the streams in the array mixed into one, whose rights
// then hold for the endpoint. With no stream left the old mix goes and the
// rights are the default ones again.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CMiniportWaveRT::UpdateDrmRights()
{
    PAGED_CODE();
    if (m_Streams == nullptr || m_MaxStreams == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ExAcquireFastMutex(&m_DrmMutex);
    ULONG ids[8];
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_StreamsLock, &irql);
    for (ULONG i = 0; i < m_MaxStreams && count < ARRAYSIZE(ids); ++i) {
        if (m_Streams[i] != nullptr) {
            ids[count++] = static_cast<CMiniportWaveRTStream*>(m_Streams[i])->ContentId();
        }
    }
    KeReleaseSpinLock(&m_StreamsLock, irql);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_DrmPort == nullptr) {
        // Nothing to mix with.
    } else if (count == 0) {
        if (m_MixedContentId != 0) {
            m_DrmPort->DestroyContent(m_MixedContentId);
        }
        m_MixedContentId = 0;
        m_MixedRights = DRMRIGHTS{};
    } else {
        ULONG mixed = 0;
        status = m_DrmPort->CreateContentMixed(ids, count, &mixed);
        if (NT_SUCCESS(status)) {
            DRMRIGHTS rights{};
            status = m_DrmPort->GetContentRights(mixed, &rights);
            if (!NT_SUCCESS(status)) {
                m_DrmPort->DestroyContent(mixed);
            } else {
                if (m_MixedContentId != 0) {
                    m_DrmPort->DestroyContent(m_MixedContentId);
                }
                m_MixedContentId = mixed;
                m_MixedRights = rights;
            }
        }
    }
    ExReleaseFastMutex(&m_DrmMutex);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    PAGED_CODE();
    RtlZeroMemory(DeviceDescription, sizeof(DEVICE_DESCRIPTION));
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRT::GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes)
{
    PAGED_CODE();
    RefreshRate();
    if (Pin >= m_FormatsAndModesCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const PIN_DEVICE_FORMATS_AND_MODES& pin = m_FormatsAndModes[Pin];
    if (pin.ModeCount == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (SignalProcessingMode == nullptr || *NumSignalProcessingModes < pin.ModeCount) {
        *NumSignalProcessingModes = pin.ModeCount;
        return STATUS_BUFFER_TOO_SMALL;
    }
    for (ULONG i = 0; i < pin.ModeCount; ++i) {
        SignalProcessingMode[i] = *pin.ModeIds[i];
    }
    *NumSignalProcessingModes = pin.ModeCount;
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CMiniportWaveRT::ValidateFormat(ULONG Pin, const KSDATAFORMAT* Format, ULONG Size)
{
    PAGED_CODE();
    if (Pin >= m_FormatsAndModesCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG rate = RefreshRate();

    // The WAVEFORMATEX is read only once the format is known to hold it, and
    // the extensible part only once it holds that too.
    if (Format->FormatSize < KSDATAFORMAT_WAVEFORMATEX_MINIMUM_SIZE || Format->FormatSize > Size) {
        return STATUS_NO_MATCH;
    }
    WAVEFORMATEX wave;
    RtlCopyMemory(&wave, reinterpret_cast<const UCHAR*>(Format) + sizeof(KSDATAFORMAT), sizeof(wave));
    const BOOL extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    WAVEFORMATEXTENSIBLE extension{};
    if (extensible) {
        if (Format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) ||
            wave.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            return STATUS_NO_MATCH;
        }
        RtlCopyMemory(&extension, reinterpret_cast<const UCHAR*>(Format) + sizeof(KSDATAFORMAT), sizeof(extension));
    }
    if (wave.nSamplesPerSec != rate) {
        return STATUS_NO_MATCH;
    }

    const PIN_DEVICE_FORMATS_AND_MODES& pin = m_FormatsAndModes[Pin];
    const BOOL capture = m_DeviceType == DEVICE_TYPE_CAPTURE;
    for (ULONG i = 0; i < pin.WaveFormatsCount; ++i) {
        const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& listed = pin.WaveFormats[i];
        const WAVEFORMATEXTENSIBLE& listedWave = listed.WaveFormatExt;
        USHORT listedTag;
        RtlCopyMemory(&listedTag, &listedWave.SubFormat, sizeof(listedTag));
        if (!IsEqualGUIDAligned(Format->MajorFormat, listed.DataFormat.MajorFormat) ||
            !IsEqualGUIDAligned(Format->SubFormat, listed.DataFormat.SubFormat) ||
            !IsEqualGUIDAligned(Format->Specifier, listed.DataFormat.Specifier) ||
            listed.DataFormat.FormatSize < KSDATAFORMAT_WAVEFORMATEX_MINIMUM_SIZE) {
            continue;
        }
        if (!extensible && wave.wFormatTag != listedTag) {
            continue;
        }
        if (wave.nChannels < 2 || wave.nChannels > m_MaxChannels || wave.nSamplesPerSec != listedWave.Format.nSamplesPerSec) {
            continue;
        }
        // Exactly the listed container: the stream copies frames of the
        // FIFO's size, so a wider sample would be read as two.
        if (wave.wBitsPerSample != listedWave.Format.wBitsPerSample) {
            continue;
        }
        if (capture && wave.nBlockAlign != listedWave.Format.nBlockAlign) {
            continue;
        }
        if (!extensible) {
            return STATUS_SUCCESS;
        }
        if (extension.Samples.wValidBitsPerSample != listedWave.Samples.wValidBitsPerSample ||
            (capture && extension.dwChannelMask != listedWave.dwChannelMask) ||
            !IsEqualGUIDAligned(extension.SubFormat, listedWave.SubFormat)) {
            continue;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRT::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                    PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                    PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    PAGED_CODE();
    if (!IsEqualGUIDAligned(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG rate = RefreshRate();
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    RtlCopyMemory(&format.DataFormat, MatchingDataRange, sizeof(KSDATAFORMAT));
    format.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    // The result carries no attribute list, so it must not claim one.
    format.DataFormat.Flags &= ~KSDATAFORMAT_ATTRIBUTES;
    format.DataFormat.SampleSize = 8;
    format.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.WaveFormatExt.Format.nChannels = 2;
    format.WaveFormatExt.Format.nSamplesPerSec = rate;
    format.WaveFormatExt.Format.nAvgBytesPerSec = rate * 8;
    format.WaveFormatExt.Format.nBlockAlign = 8;
    format.WaveFormatExt.Format.wBitsPerSample = 32;
    format.WaveFormatExt.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.WaveFormatExt.Samples.wValidBitsPerSample = 24;
    format.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    RtlCopyMemory(ResultantFormat, &format, sizeof(format));
    *ResultantFormatLength = sizeof(format);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                        BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    *Stream = nullptr;
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    if ((DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        // The attribute list follows the format, 8-byte aligned.
        const UCHAR* listStart = reinterpret_cast<const UCHAR*>(DataFormat) + Align8(DataFormat->FormatSize);
        KSMULTIPLE_ITEM list;
        RtlCopyMemory(&list, listStart, sizeof(list));
        if (list.Size < sizeof(KSMULTIPLE_ITEM)) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG offset = sizeof(KSMULTIPLE_ITEM);
        for (ULONG i = 0; i < list.Count; ++i) {
            offset = Align8(offset);
            if (offset > list.Size || list.Size - offset < sizeof(KSATTRIBUTE)) {
                return STATUS_INVALID_PARAMETER;
            }
            KSATTRIBUTE attribute;
            RtlCopyMemory(&attribute, listStart + offset, sizeof(attribute));
            if (!IsEqualGUIDAligned(attribute.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
                return STATUS_NOT_SUPPORTED;
            }
            if (attribute.Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
                list.Size - offset < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE)) {
                return STATUS_INVALID_PARAMETER;
            }
            RtlCopyMemory(&mode, listStart + offset + sizeof(KSATTRIBUTE), sizeof(mode));
            offset += attribute.Size;
        }
    }

    const PINTYPE wanted = Capture ? SystemCapturePin : SystemRenderPin;
    if (Pin >= m_FormatsAndModesCount || m_FormatsAndModes[Pin].PinType != wanted) {
        return STATUS_NOT_SUPPORTED;
    }
    if (m_OpenStreams >= m_MaxStreams) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ValidateFormat(Pin, DataFormat, DataFormat->FormatSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* stream = new (NonPagedPoolNx, PELTO_TAG_STREAM) CMiniportWaveRTStream(nullptr);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PMINIPORTWAVERTSTREAM object = static_cast<PMINIPORTWAVERTSTREAM>(stream);
    object->AddRef();
    status = stream->Init(this, PortStream, Pin, Capture, DataFormat, mode, m_Adapter, m_MessageDisPatch,
                          m_DispatchContext, m_EndpointIndex);
    if (!NT_SUCCESS(status)) {
        object->Release();
        return status;
    }
    *Stream = object;
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CMiniportWaveRT::PropertyHandlerProposedFormat(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    ULONG pin;
    RtlCopyMemory(&pin, PropertyRequest->Instance, sizeof(pin));
    if (!IsStreamingPin(pin)) {
        return pin < m_FormatsAndModesCount && m_FormatsAndModes[pin].PinType == BridgePin ? STATUS_NOT_SUPPORTED
                                                                                          : STATUS_INVALID_PARAMETER;
    }
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG access = PropertyRequest->PropertyItem->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
        if (PropertyRequest->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            KSPROPERTY_DESCRIPTION description{};
            description.AccessFlags = access | KSPROPERTY_TYPE_BASICSUPPORT;
            description.DescriptionSize = sizeof(description);
            RtlCopyMemory(PropertyRequest->Value, &description, sizeof(description));
            PropertyRequest->ValueSize = sizeof(description);
            return STATUS_SUCCESS;
        }
        if (PropertyRequest->ValueSize == 0) {
            PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (PropertyRequest->ValueSize < sizeof(ULONG)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        const ULONG flags = access | KSPROPERTY_TYPE_BASICSUPPORT;
        RtlCopyMemory(PropertyRequest->Value, &flags, sizeof(flags));
        PropertyRequest->ValueSize = sizeof(flags);
        return STATUS_SUCCESS;
    }
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const auto* format = static_cast<const KSDATAFORMAT*>(PropertyRequest->Value);
    WAVEFORMATEX wave;
    RtlCopyMemory(&wave, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(wave));
    if (wave.wBitsPerSample < 16 || wave.nSamplesPerSec != RefreshRate()) {
        return STATUS_NO_MATCH;
    }
    NTSTATUS status = ValidateFormat(pin, format, PropertyRequest->ValueSize);
    PropertyRequest->ValueSize = 0;
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS PropertyHandlerPin(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    auto* miniport = static_cast<CMiniportWaveRT*>(static_cast<PMINIPORTWAVERT>(PropertyRequest->MajorTarget));
    const GUID& set = *PropertyRequest->PropertyItem->Set;
    const ULONG id = PropertyRequest->PropertyItem->Id;
    if (!IsEqualGUIDAligned(set, KSPROPSETID_Pin)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The pin and its reserved word.
    if (PropertyRequest->InstanceSize < 2 * sizeof(ULONG) || PropertyRequest->Instance == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(set, KSPROPSETID_Pin) && id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
        return miniport->PropertyHandlerProposedFormat(PropertyRequest);
    }
    if (IsEqualGUIDAligned(set, KSPROPSETID_Pin) && id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) {
        // Its answer is a mode's default format, and no mode here has one.
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CMiniportWaveRT::AddFormatChangeEvent(PPCEVENT_REQUEST EventRequest)
{
    PAGED_CODE();
    if (EventRequest->EventEntry == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (EventRequest->EventItem->Id != KSEVENT_PINCAPS_FORMATCHANGE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_PortEvents == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    m_PortEvents->AddEventToEventList(EventRequest->EventEntry);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS EventHandlerPinCapsChange(PPCEVENT_REQUEST EventRequest)
{
    PAGED_CODE();
    auto* miniport = static_cast<CMiniportWaveRT*>(static_cast<PMINIPORTWAVERT>(EventRequest->MajorTarget));
    if (!IsEqualGUIDAligned(*EventRequest->EventItem->Set, KSEVENTSETID_PinCapsChange)) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (EventRequest->Verb) {
    case PCEVENT_VERB_ADD:
        return miniport->AddFormatChangeEvent(EventRequest);
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
