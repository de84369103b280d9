// The WaveRT miniport: one per WaveRT filter.
#pragma once

#include "peltoduo.h"

class CMiniportWaveRTStream;

NTSTATUS PropertyHandlerPin(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS EventHandlerPinCapsChange(PPCEVENT_REQUEST EventRequest);

class CMiniportWaveRT : public IMiniportWaveRT, public IMiniportAudioSignalProcessing, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CMiniportWaveRT(PUNKNOWN UnknownOuter, PWAVERTADAPTER Adapter, PDEVICE_CONTEXT DeviceContext,
                    const ENDPOINT_DESCRIPTOR* Endpoint);
    ~CMiniportWaveRT() override;

    // IMiniport
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat,
                                       PULONG ResultantFormatLength) override;
    // IMiniportWaveRT
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override;
    STDMETHODIMP NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                           PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override;
    // IMiniportAudioSignalProcessing
    STDMETHODIMP GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) override;

    // The format check of stream creation and of PROPOSEDATAFORMAT. `Size`
    // is the bytes the caller's format occupies.
    NTSTATUS ValidateFormat(ULONG Pin, const KSDATAFORMAT* Format, ULONG Size);
    NTSTATUS PropertyHandlerProposedFormat(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS AddFormatChangeEvent(PPCEVENT_REQUEST EventRequest);

    ULONG CurrentRate();
    ULONG EndpointIndex() const { return m_EndpointIndex; }
    // A stream counts itself at creation and uncounts itself when it goes.
    void StreamOpened() { InterlockedIncrement(reinterpret_cast<LONG*>(&m_OpenStreams)); }
    void StreamClosed() { InterlockedDecrement(reinterpret_cast<LONG*>(&m_OpenStreams)); }
    ULONG DeviceType() const { return m_DeviceType; }

    // DRM (render): a stream joins the array when it is created and leaves
    // it when it goes; a content id set or a stream gone mixes the rights
    // of those left anew through the port's DRM services.
    void AddDrmStream(CMiniportWaveRTStream* Stream);
    void RemoveDrmStream(CMiniportWaveRTStream* Stream);
    NTSTATUS UpdateDrmRights();
    // The mixed content id and its rights (0 and the default rights: none).
    ULONG MixedContentId() const { return m_MixedContentId; }
    DRMRIGHTS MixedDrmRights() const { return m_MixedRights; }

private:
    // Asks the USB driver for its rate and keeps it.
    ULONG RefreshRate();
    BOOL IsStreamingPin(ULONG Pin) const;

    ULONG m_DeviceType;
    const PIN_DEVICE_FORMATS_AND_MODES* m_FormatsAndModes;
    ULONG m_FormatsAndModesCount;
    ULONG m_MaxChannels;
    const PCFILTER_DESCRIPTOR* m_FilterDescriptor;
    ULONG m_EndpointIndex;
    PWAVERTADAPTER m_Adapter;
    PCHILD_MESSAGE_DISPATCH m_MessageDisPatch;
    PVOID m_DispatchContext;
    ULONG m_SampleRate;
    ULONG m_MaxStreams;
    ULONG m_OpenStreams;
    KSPIN_LOCK m_FormatLock;
    PMINIPORTWAVERTSTREAM* m_Streams;  // render: for the mixed DRM rights, not referenced
    KSPIN_LOCK m_StreamsLock;
    PDRMPORT2 m_DrmPort;
    FAST_MUTEX m_DrmMutex;  // one mix at a time
    ULONG m_MixedContentId;
    DRMRIGHTS m_MixedRights;
    PPORTEVENTS m_PortEvents;
};
