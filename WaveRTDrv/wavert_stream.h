// One WaveRT stream: the cyclic buffer Windows reads or writes, the frame
// FIFO shared with the USB driver, and the position engine that moves one
// chunk between them per step.
#pragma once

#include "wavert_miniport.h"

#include "frame_fifo.h"

// Directions of the USB driver's client tables.
#define STREAM_DIRECTION_RENDER 0
#define STREAM_DIRECTION_CAPTURE 1

#define STREAM_LOW_WATER_LIMIT 2048
#define STREAM_ETW_BUFFER_WRITE_POSITION 4
#define STREAM_ETW_GLITCH 7

typedef struct _NOTIFICATION_EVENT_ENTRY {
    LIST_ENTRY ListEntry;
    PKEVENT Event;
} NOTIFICATION_EVENT_ENTRY, *PNOTIFICATION_EVENT_ENTRY;

class CMiniportWaveRTStream : public IDrmAudioStream,
                              public IMiniportWaveRTStreamNotification,
                              public IMiniportWaveRTInputStream,
                              public IMiniportWaveRTOutputStream,
                              public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWaveRTStream(PUNKNOWN UnknownOuter);
    ~CMiniportWaveRTStream() override;

    NTSTATUS Init(CMiniportWaveRT* Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                  PKSDATAFORMAT DataFormat, const GUID& Mode, PWAVERTADAPTER Adapter,
                  PCHILD_MESSAGE_DISPATCH Dispatch, PVOID DispatchContext, ULONG EndpointIndex);

    // IMiniportWaveRTStream
    STDMETHODIMP SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP SetState(KSSTATE State) override;
    STDMETHODIMP GetPosition(PKSAUDIO_POSITION Position) override;
    STDMETHODIMP AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                     ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) override;
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) override;
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency) override;
    STDMETHODIMP GetPositionRegister(PVOID Register) override;
    STDMETHODIMP GetClockRegister(PVOID Register) override;
    // IMiniportWaveRTStreamNotification
    STDMETHODIMP AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL* AudioBufferMdl,
                                                ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                                                MEMORY_CACHING_TYPE* CacheType) override;
    STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override;
    STDMETHODIMP RegisterNotificationEvent(PKEVENT NotificationEvent) override;
    STDMETHODIMP UnregisterNotificationEvent(PKEVENT NotificationEvent) override;
    // IMiniportWaveRTInputStream
    STDMETHODIMP GetReadPacket(ULONG* PacketNumber, DWORD* Flags, ULONG64* PerformanceCounterValue,
                               BOOL* MoreData) override;
    // IMiniportWaveRTOutputStream
    STDMETHODIMP SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) override;
    STDMETHODIMP GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION Position) override;
    STDMETHODIMP GetPacketCount(ULONG* PacketCount) override;

    // IDrmAudioStream
    STDMETHODIMP SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

    static CHILD_PERIOD_CALLBACK PeriodCallback;

    ULONG ContentId() const { return m_ContentId; }

    // For tests of the engine's arithmetic.
    ULONG RenderChunkFrames() const { return m_RenderChunkFrames; }
    ULONG CaptureChunkFrames() const { return m_CaptureChunkFrames; }
    ULONG ExtraBytes() const { return m_ExtraBytes; }
    ULONG FillLimitFrames() const { return m_FillLimitFrames; }
    ULONG NotificationPeriodMs() const { return m_NotificationPeriodMs; }
    PFRAME_FIFO Fifo() { return m_FifoRegistered ? &m_Fifo : nullptr; }

private:
    ULONG QueryBufferSizeFrames();
    void ComputeLowWater(ULONG UsbFrames);
    void ComputeChunks(BOOLEAN WithExtras);
    NTSTATUS AllocatePages(ULONG Size, PMDL* Mdl);
    void FreePages();
    NTSTATUS RegisterFifo();
    void UnregisterFifo();
    void UnregisterPeriodCallback();
    void SendChannels(ULONG Message);
    void RegisterPeriodCallback();
    // Under m_Lock.
    BOOLEAN EngineStep();
    void RefillRender();
    void FeedRender(ULONGLONG UntilByte);
    void CopyRender(ULONG Bytes);
    void CopyCapture(ULONG Bytes);
    ULONG PacketBytes() const { return m_NotificationCount != 0 ? m_BufferSize / m_NotificationCount : 0; }
    BOOLEAN RendersPackets() const { return !m_Capture && m_NotificationCount != 0; }
    ULONG PacketCounterLocked() const;
    ULONGLONG RenderCushionEnd() const;
    ULONGLONG ClockFrames(LONGLONG Now) const;
    ULONGLONG ClockBytes(LONGLONG Now) const;
    void StartClock(LONGLONG Now, ULONGLONG Frames);
    void CorrectClock(LONGLONG Now, ULONGLONG Frames);
    ULONGLONG PacketStartCounter(ULONG PacketNumber) const;
    ULONGLONG FramesHeldByTheDevice(const CHILD_PERIOD_CLOCK* Clock) const;

    CMiniportWaveRT* m_Miniport;
    PPORTWAVERTSTREAM m_PortStream;
    PWAVERTADAPTER m_Adapter;
    PCHILD_MESSAGE_DISPATCH m_MessageDisPatch;
    PVOID m_DispatchContext;
    ULONG m_Pin;
    ULONG m_EndpointIndex;
    BOOLEAN m_Capture;
    GUID m_Mode;
    WAVEFORMATEXTENSIBLE m_Format;
    ULONG m_Channels;
    ULONG m_BlockAlign;
    ULONG m_AvgBytesPerSec;
    BOOLEAN m_Counted;

    KSSTATE m_State;
    PMDL m_Mdl;
    PUCHAR m_Buffer;
    ULONG m_BufferSize;
    ULONG m_NotificationCount;
    ULONG m_NotificationPeriodMs;

    ULONG m_PlayOffset;
    ULONG m_WriteOffset;
    ULONGLONG m_LinearPosition;
    ULONGLONG m_Transferred;

    ULONG m_PacketCounter;
    LONG m_LastPacketRead;
    LONG m_LastPacketWritten;
    ULONG m_LastWriteOffset;
    BOOLEAN m_PacketWritten;
    BOOLEAN m_EndOfStream;

    ULONG m_RenderChunkFrames;
    ULONG m_RenderChunkBytes;
    ULONG m_ExtraBytes;
    ULONG m_CaptureChunkFrames;
    ULONG m_CaptureChunkBytes;
    ULONG m_FillLimitFrames;
    ULONG m_LowWaterFrames;
    ULONG m_UsbBufferFrames;

    // The stream clock: the frames the device has taken or made while the
    // stream ran, in 1/65536 frames. It stands still outside RUN at
    // m_ClockBytes. While it runs it is a line, m_ClockFrames at counter
    // m_ClockAt rising at m_ClockRate (1/65536 frames per second), which each
    // period callback bends towards the device's own count of frames
    // (CorrectClock): the line never jumps, only its slope changes.
    // m_DeviceRate is what the stream has learnt of the device's rate; it
    // outlives PAUSE and STOP, since the device keeps its clock.
    LONGLONG m_Frequency;
    LONGLONG m_RunStartCounter;
    ULONGLONG m_RunTime;
    ULONGLONG m_ClockBytes;
    BOOLEAN m_ClockStarted;  // with notifications the clock starts with the device, at the first period
    LONGLONG m_ClockAt;
    ULONGLONG m_ClockFrames;
    ULONGLONG m_ClockRate;
    ULONGLONG m_DeviceRate;
    ULONGLONG m_ClockStartFrames;    // where the clock stood at the run's first period
    ULONGLONG m_DeviceFrames;        // render: the device's frames since then
    ULONG m_PeriodCarry;             // frames the USB driver's period entry kept after its last callback
    // The device's last counts (frames, 1/65536) and when they were taken:
    // its count lags the true one by however much the USB driver still
    // held, so the clock follows the highest of them.
    struct CLOCK_MARK {
        LONGLONG At;
        ULONGLONG Frames;
    };
    static constexpr ULONG kClockMarks = 16;
    CLOCK_MARK m_ClockMarks[kClockMarks];
    ULONG m_ClockMarkCount;
    ULONG m_ClockMarkNext;
    LONGLONG m_ClockBias;            // how far the first count of the run lagged the device's
    BOOLEAN m_ClockBiasKnown;

    FRAME_FIFO m_Fifo;
    PVOID m_FifoStorage;
    BOOLEAN m_FifoRegistered;
    BOOLEAN m_CallbackRegistered;
    LIST_ENTRY m_Events;
    KSPIN_LOCK m_Lock;
    ULONG m_ContentId;
    BOOLEAN m_InDrmArray;
};
