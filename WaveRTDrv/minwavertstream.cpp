// The WaveRT stream: buffer allocation, the FIFO shared with the USB driver,
// state changes, positions, the period callback, the copy routines and the
// packet interface.
//
// Without notifications Windows polls the position, and each poll moves
// audio between the buffer and the FIFO in chunks (render: until the FIFO
// holds its fill limit again, so a late poll costs only the audio it could
// not deliver). With notifications only the USB driver's period callback
// counts packets: a render packet goes to the FIFO when Windows says it is
// written (two packets ahead of the device at most), a capture packet comes
// from the FIFO at each period; queries never move audio.
#include "wavert_stream.h"

namespace {

constexpr ULONG kHundredNsPerSecond = 10000000;

// Render packets the stream keeps in the FIFO ahead of the one the device
// plays: the one Windows is told to write next has to be there before the
// device needs it, whatever the USB driver holds in its URBs.
constexpr ULONG kRenderCushionPackets = 2;

// The stream clock counts 1/65536 frames, so that the device's rate, learnt
// to a fraction of a frame per second, carries its remainder.
constexpr ULONG kClockShift = 16;

// How the clock follows the device (per second): a frame behind the device
// adds kClockPullPerSecond frames per second to the slope until it is made
// up, and kClockLearnPerSecond2 frames per second per second of it to the
// rate the stream has learnt. Together a critically damped loop of about an
// eighth of a second: slow beside the 1 ms the USB driver counts in, fast
// beside any crystal's drift, and quick enough that what it has still to
// learn of the rate stays within a frame at 192 kHz.
constexpr ULONGLONG kClockPullPerSecond = 16;
constexpr ULONGLONG kClockLearnPerSecond2 = 64;

// A x B / C rounded down, with the product kept in 128 bits (two halves)
// and divided a bit at a time: counter ticks at any frequency times a rate
// in 1/65536 frames overflow 64 bits. A result beyond 64 bits saturates.
ULONGLONG MulDiv64(ULONGLONG A, ULONGLONG B, ULONGLONG C)
{
    if (C == 0) [[unlikely]] {
        return 0;
    }
    const ULONGLONG aLow = A & 0xFFFFFFFFull;
    const ULONGLONG aHigh = A >> 32;
    const ULONGLONG bLow = B & 0xFFFFFFFFull;
    const ULONGLONG bHigh = B >> 32;
    const ULONGLONG lowLow = aLow * bLow;
    const ULONGLONG lowHigh = aLow * bHigh;
    const ULONGLONG highLow = aHigh * bLow;
    const ULONGLONG middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFull) + (highLow & 0xFFFFFFFFull);
    const ULONGLONG low = (lowLow & 0xFFFFFFFFull) | (middle << 32);
    const ULONGLONG high = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
    if (high == 0) {
        return low / C;
    }
    if (high >= C) [[unlikely]] {
        return ~0ull;
    }
    ULONGLONG remainder = high;
    ULONGLONG quotient = 0;
    for (int bit = 63; bit >= 0; --bit) {
        const BOOLEAN carry = (remainder >> 63) != 0;
        remainder = (remainder << 1) | ((low >> bit) & 1);
        quotient <<= 1;
        if (carry || remainder >= C) {
            remainder -= C;
            quotient |= 1;
        }
    }
    return quotient;
}

// Signed A x B / C, rounded towards zero.
LONGLONG MulDivSigned(LONGLONG A, ULONGLONG B, ULONGLONG C)
{
    const ULONGLONG magnitude = MulDiv64(A < 0 ? 0 - static_cast<ULONGLONG>(A) : static_cast<ULONGLONG>(A), B, C);
    const ULONGLONG limit = static_cast<ULONGLONG>(MAXLONGLONG);
    const LONGLONG clamped = static_cast<LONGLONG>(magnitude < limit ? magnitude : limit);
    return A < 0 ? -clamped : clamped;
}

}  // namespace

_IRQL_requires_(PASSIVE_LEVEL)
CMiniportWaveRTStream::CMiniportWaveRTStream(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter),
      m_Miniport(nullptr),
      m_PortStream(nullptr),
      m_Adapter(nullptr),
      m_MessageDisPatch(nullptr),
      m_DispatchContext(nullptr),
      m_Pin(0),
      m_EndpointIndex(0),
      m_Capture(FALSE),
      m_Mode{},
      m_Format{},
      m_Channels(0),
      m_BlockAlign(0),
      m_AvgBytesPerSec(0),
      m_Counted(FALSE),
      m_State(KSSTATE_STOP),
      m_Mdl(nullptr),
      m_Buffer(nullptr),
      m_BufferSize(0),
      m_NotificationCount(0),
      m_NotificationPeriodMs(0),
      m_PlayOffset(0),
      m_WriteOffset(0),
      m_LinearPosition(0),
      m_Transferred(0),
      m_PacketCounter(0),
      m_LastPacketRead(-1),
      m_LastPacketWritten(-1),
      m_LastWriteOffset(0),
      m_PacketWritten(FALSE),
      m_EndOfStream(FALSE),
      m_RenderChunkFrames(0),
      m_RenderChunkBytes(0),
      m_ExtraBytes(0),
      m_CaptureChunkFrames(0),
      m_CaptureChunkBytes(0),
      m_FillLimitFrames(0),
      m_LowWaterFrames(0),
      m_UsbBufferFrames(0),
      m_Frequency(0),
      m_RunStartCounter(0),
      m_RunTime(0),
      m_ClockBytes(0),
      m_ClockStarted(FALSE),
      m_ClockAt(0),
      m_ClockFrames(0),
      m_ClockRate(0),
      m_DeviceRate(0),
      m_ClockStartFrames(0),
      m_DeviceFrames(0),
      m_PeriodCarry(0),
      m_ClockMarks{},
      m_ClockMarkCount(0),
      m_ClockMarkNext(0),
      m_ClockBias(0),
      m_ClockBiasKnown(FALSE),
      m_Fifo{},
      m_FifoStorage(nullptr),
      m_FifoRegistered(FALSE),
      m_CallbackRegistered(FALSE),
      m_ContentId(0),
      m_InDrmArray(FALSE)
{
    PAGED_CODE();
    InitializeListHead(&m_Events);
    KeInitializeSpinLock(&m_Lock);
}

_IRQL_requires_(PASSIVE_LEVEL)
CMiniportWaveRTStream::~CMiniportWaveRTStream()
{
    PAGED_CODE();
    // The USB driver must let go of the callback and the FIFO before either
    // goes away, whichever way the stream ends.
    UnregisterPeriodCallback();
    UnregisterFifo();
    FreePages();
    while (!IsListEmpty(&m_Events)) {
        PLIST_ENTRY entry = RemoveHeadList(&m_Events);
        ExFreePoolWithTag(CONTAINING_RECORD(entry, NOTIFICATION_EVENT_ENTRY, ListEntry), PELTO_TAG_STREAM);
    }
    if (m_Miniport != nullptr) {
        if (m_InDrmArray) {
            m_Miniport->RemoveDrmStream(this);
        }
        if (m_Counted) {
            m_Miniport->StreamClosed();
        }
        static_cast<PMINIPORTWAVERT>(m_Miniport)->Release();
    }
    if (m_Adapter != nullptr) {
        m_Adapter->Release();
    }
}

STDMETHODIMP CMiniportWaveRTStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = PUNKNOWN(static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IDrmAudioStream)) {
        *Interface = static_cast<PDRMAUDIOSTREAM>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTStream)) {
        *Interface = static_cast<PMINIPORTWAVERTSTREAM>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTStreamNotification)) {
        *Interface = static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTOutputStream)) {
        *Interface = static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTInputStream) && m_Capture) {
        *Interface = static_cast<PMINIPORTWAVERTINPUTSTREAM>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CMiniportWaveRTStream::Init(CMiniportWaveRT* Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                     BOOLEAN Capture, PKSDATAFORMAT DataFormat, const GUID& Mode,
                                     PWAVERTADAPTER Adapter, PCHILD_MESSAGE_DISPATCH Dispatch, PVOID DispatchContext,
                                     ULONG EndpointIndex)
{
    PAGED_CODE();
    if (Miniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Miniport = Miniport;
    static_cast<PMINIPORTWAVERT>(m_Miniport)->AddRef();
    m_Adapter = Adapter;
    m_Adapter->AddRef();
    m_PortStream = PortStream;
    m_Pin = Pin;
    m_Capture = Capture;
    m_Mode = Mode;
    m_EndpointIndex = EndpointIndex;
    m_MessageDisPatch = Dispatch;
    m_DispatchContext = DispatchContext;

    ULONG formatOffset = sizeof(KSDATAFORMAT);
    if (!IsEqualGUIDAligned(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (IsEqualGUIDAligned(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        formatOffset += 8;
    } else if (!IsEqualGUIDAligned(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (DataFormat->FormatSize < formatOffset + sizeof(WAVEFORMATEX)) {
        return STATUS_UNSUCCESSFUL;
    }
    const PUCHAR wave = reinterpret_cast<PUCHAR>(DataFormat) + formatOffset;
    RtlCopyMemory(&m_Format, wave, sizeof(WAVEFORMATEX));
    if (m_Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        DataFormat->FormatSize >= formatOffset + sizeof(WAVEFORMATEXTENSIBLE)) {
        RtlCopyMemory(&m_Format, wave, sizeof(WAVEFORMATEXTENSIBLE));
    }
    const BOOLEAN pcm = m_Format.Format.wFormatTag == WAVE_FORMAT_PCM ||
                        (m_Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
                         IsEqualGUIDAligned(m_Format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    if (Capture && !pcm) {
        return STATUS_NOT_SUPPORTED;
    }
    m_Channels = m_Format.Format.nChannels;
    m_BlockAlign = m_Channels * (m_Format.Format.wBitsPerSample / 8);
    // Only 32-bit containers pass the format check, so the copy is the
    // FIFO's own frame; a block of another size would be read as a frame.
    if (m_Format.Format.wBitsPerSample != 32 || m_BlockAlign == 0 || m_Format.Format.nSamplesPerSec == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    m_AvgBytesPerSec = m_Format.Format.nSamplesPerSec * m_BlockAlign;
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    m_Frequency = frequency.QuadPart;
    // Until the device says otherwise it runs at its nominal rate.
    m_DeviceRate = ULONGLONG{m_Format.Format.nSamplesPerSec} << kClockShift;
    m_ClockRate = m_DeviceRate;
    ComputeChunks(TRUE);
    ComputeLowWater(QueryBufferSizeFrames());
    m_Miniport->StreamOpened();
    m_Counted = TRUE;
    if (!m_Capture) {
        m_Miniport->AddDrmStream(this);
        m_InDrmArray = TRUE;
    }
    return STATUS_SUCCESS;
}

// The id of the content the stream carries from now on; the endpoint's
// mixed rights follow at once.
_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DrmRights);
    if (m_Miniport == nullptr || !m_InDrmArray) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ContentId = ContentId;
    return m_Miniport->UpdateDrmRights();
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CMiniportWaveRTStream::QueryBufferSizeFrames()
{
    CHILD_MSG_PARAMS params{};
    SendChildMessage(m_MessageDisPatch, m_DispatchContext, CHILD_MSG_GET_BUFFER_SIZE, &params);
    return params.Word0;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::ComputeLowWater(ULONG UsbFrames)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_UsbBufferFrames = UsbFrames;
    if (UsbFrames >= STREAM_LOW_WATER_LIMIT) {
        m_LowWaterFrames = STREAM_LOW_WATER_LIMIT;
    } else if (5 * UsbFrames <= 1024) {
        m_LowWaterFrames = 5 * UsbFrames;
    } else {
        m_LowWaterFrames = 2 * UsbFrames;
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::ComputeChunks(BOOLEAN WithExtras)
{
    const ULONG rate = m_Format.Format.nSamplesPerSec;
    m_RenderChunkFrames = rate / 100;
    m_RenderChunkBytes = m_BlockAlign * m_RenderChunkFrames;
    m_CaptureChunkFrames = m_RenderChunkFrames / 2 + m_RenderChunkFrames % 2;
    m_CaptureChunkBytes = m_BlockAlign * m_CaptureChunkFrames;
    if (WithExtras) {
        m_ExtraBytes = m_BlockAlign * (rate / 1000);
        m_FillLimitFrames = 3 * m_RenderChunkFrames;
    } else {
        m_ExtraBytes = 0;
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CMiniportWaveRTStream::AllocatePages(ULONG Size, PMDL* Mdl)
{
    PAGED_CODE();
    PHYSICAL_ADDRESS high;
    high.QuadPart = 0xFFFFFFFF;
    PMDL mdl = m_PortStream->AllocatePagesForMdl(high, Size);
    if (mdl == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The allocation may be cut short; a shorter buffer used as the whole
    // would let the copies run past its end.
    if (MmGetMdlByteCount(mdl) < Size) {
        m_PortStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID address = m_PortStream->MapAllocatedPages(mdl, MmCached);
    if (address == nullptr) {
        m_PortStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    m_Mdl = mdl;
    m_Buffer = static_cast<PUCHAR>(address);
    *Mdl = mdl;
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
void CMiniportWaveRTStream::FreePages()
{
    PAGED_CODE();
    if (m_Mdl != nullptr) {
        m_PortStream->UnmapAllocatedPages(m_Buffer, m_Mdl);
        m_PortStream->FreePagesFromMdl(m_Mdl);
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Mdl = nullptr;
    m_Buffer = nullptr;
    m_BufferSize = 0;
    m_NotificationCount = 0;
    KeReleaseSpinLock(&m_Lock, irql);
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CMiniportWaveRTStream::RegisterFifo()
{
    PAGED_CODE();
    const SIZE_T bytes = SIZE_T{FRAME_FIFO_LENGTH} * m_Channels * 4;
    if (m_FifoStorage == nullptr) {
        m_FifoStorage = ExAllocatePoolZero(NonPagedPoolNx, bytes, PELTO_TAG_STREAM);
        if (m_FifoStorage == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (FifoInit(&m_Fifo, static_cast<int32_t>(m_Channels * 4), FRAME_FIFO_LENGTH, m_FifoStorage, m_Channels,
                 m_Format.Format.wBitsPerSample / 8, 1) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    CHILD_MSG_PARAMS params{};
    params.Word0 = m_Capture ? STREAM_DIRECTION_CAPTURE : STREAM_DIRECTION_RENDER;
    params.Word4 = m_EndpointIndex;
    params.Word8 = m_Pin;
    params.Word12 = ENDPOINT_MAX_CHANNELS;
    params.Quad16 = reinterpret_cast<ULONG_PTR>(&m_Fifo);
    params.Quad24 = ENDPOINT_MAX_CHANNELS;
    SendChildMessage(m_MessageDisPatch, m_DispatchContext, CHILD_MSG_REGISTER_FIFO, &params);
    m_FifoRegistered = TRUE;
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
void CMiniportWaveRTStream::UnregisterFifo()
{
    PAGED_CODE();
    if (m_FifoRegistered) {
        // The same block with no FIFO and no channel count at +24.
        CHILD_MSG_PARAMS params{};
        params.Word0 = m_Capture ? STREAM_DIRECTION_CAPTURE : STREAM_DIRECTION_RENDER;
        params.Word4 = m_EndpointIndex;
        params.Word8 = m_Pin;
        params.Word12 = ENDPOINT_MAX_CHANNELS;
        SendChildMessage(m_MessageDisPatch, m_DispatchContext, CHILD_MSG_REGISTER_FIFO, &params);
        m_FifoRegistered = FALSE;
    }
    if (m_FifoStorage != nullptr) {
        ExFreePoolWithTag(m_FifoStorage, PELTO_TAG_STREAM);
        m_FifoStorage = nullptr;
    }
}

// Every registration starts the USB driver's count of the period afresh:
// the next URB it completes calls back at once.
_IRQL_requires_(PASSIVE_LEVEL)
void CMiniportWaveRTStream::RegisterPeriodCallback()
{
    PAGED_CODE();
    CHILD_MSG_PARAMS params{};
    params.Word0 = m_Capture ? STREAM_DIRECTION_CAPTURE : STREAM_DIRECTION_RENDER;
    params.Word4 = m_RenderChunkFrames;
    params.Word8 = m_EndpointIndex;
    // Capture reads the device's clock from the callback (render has it in
    // the frame count).
    params.Quad16 = m_Capture ? CHILD_PERIOD_CLOCK_SIZE_V1 : 0;
    params.Quad24 = reinterpret_cast<ULONG_PTR>(&PeriodCallback);
    params.Quad32 = reinterpret_cast<ULONG_PTR>(this);
    // The USB driver's entry starts full: its first callback reports the
    // period and the frames of the URB that called it.
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_PeriodCarry = m_RenderChunkFrames;
    KeReleaseSpinLock(&m_Lock, irql);
    SendChildMessage(m_MessageDisPatch, m_DispatchContext, CHILD_MSG_REGISTER_PERIOD_CALLBACK, &params);
    m_CallbackRegistered = TRUE;
}

_IRQL_requires_(PASSIVE_LEVEL)
void CMiniportWaveRTStream::UnregisterPeriodCallback()
{
    PAGED_CODE();
    if (!m_CallbackRegistered) {
        return;
    }
    CHILD_MSG_PARAMS params{};
    params.Word0 = m_Capture ? STREAM_DIRECTION_CAPTURE : STREAM_DIRECTION_RENDER;
    params.Word8 = m_EndpointIndex;
    SendChildMessage(m_MessageDisPatch, m_DispatchContext, CHILD_MSG_REGISTER_PERIOD_CALLBACK, &params);
    m_CallbackRegistered = FALSE;
}

_IRQL_requires_(PASSIVE_LEVEL)
void CMiniportWaveRTStream::SendChannels(ULONG Message)
{
    PAGED_CODE();
    CHILD_MSG_PARAMS params{};
    params.Word0 = m_Capture ? STREAM_DIRECTION_CAPTURE : STREAM_DIRECTION_RENDER;
    params.Word4 = m_EndpointIndex;
    params.Word8 = m_Pin;
    params.Word12 = ENDPOINT_MAX_CHANNELS;
    SendChildMessage(m_MessageDisPatch, m_DispatchContext, Message, &params);
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DataFormat);
    return STATUS_NOT_SUPPORTED;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl,
                                                        ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                                                        MEMORY_CACHING_TYPE* CacheType)
{
    PAGED_CODE();
    // The USB driver's buffer size sets the low-water mark only: without a
    // child interface it is 0, and the stream gets its buffer all the same
    // and moves no audio.
    ComputeLowWater(QueryBufferSizeFrames());
    if (RequestedSize == 0 || RequestedSize < m_BlockAlign || m_Mdl != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG size = RequestedSize - RequestedSize % m_BlockAlign;
    NTSTATUS status = RegisterFifo();
    if (!NT_SUCCESS(status)) {
        UnregisterFifo();
        return status;
    }
    PMDL mdl = nullptr;
    status = AllocatePages(size, &mdl);
    if (!NT_SUCCESS(status)) {
        // Nothing of a failed allocation may stay with the USB driver.
        UnregisterFifo();
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_NotificationCount = 0;
    m_BufferSize = size;
    ComputeChunks(TRUE);
    KeReleaseSpinLock(&m_Lock, irql);
    *AudioBufferMdl = mdl;
    *ActualSize = size;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                                   PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                                   ULONG* OffsetFromFirstPage,
                                                                   MEMORY_CACHING_TYPE* CacheType)
{
    PAGED_CODE();
    if (RequestedSize == 0 || RequestedSize < m_BlockAlign || m_Mdl != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (NotificationCount == 0 || RequestedSize % NotificationCount != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG size = RequestedSize - RequestedSize % m_BlockAlign;
    // Each packet must hold whole frames: a packet of no frames would give a
    // period of zero.
    if ((size / NotificationCount) < m_BlockAlign || size % NotificationCount != 0 ||
        (size / NotificationCount) % m_BlockAlign != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PMDL mdl = nullptr;
    NTSTATUS status = AllocatePages(size, &mdl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_NotificationCount = NotificationCount;
    m_BufferSize = size;
    m_NotificationPeriodMs =
        static_cast<ULONG>(ULONGLONG{size} * 1000 / m_AvgBytesPerSec / NotificationCount);
    KeReleaseSpinLock(&m_Lock, irql);
    status = RegisterFifo();
    if (!NT_SUCCESS(status)) {
        UnregisterFifo();
        FreePages();
        return status;
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    ComputeChunks(FALSE);
    KeReleaseSpinLock(&m_Lock, irql);
    *AudioBufferMdl = mdl;
    *ActualSize = size;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(VOID) CMiniportWaveRTStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(AudioBufferMdl);
    UNREFERENCED_PARAMETER(BufferSize);
    // The callback steps the engine over the buffer: it goes first.
    UnregisterPeriodCallback();
    UnregisterFifo();
    FreePages();
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(VOID) CMiniportWaveRTStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize)
{
    PAGED_CODE();
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP_(VOID) CMiniportWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency)
{
    PAGED_CODE();
    QueryBufferSizeFrames();
    HwLatency->ChipsetDelay = 0;
    HwLatency->CodecDelay = 0;
    HwLatency->FifoSize = 0;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::GetPositionRegister(PVOID Register)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Register);
    return STATUS_NOT_SUPPORTED;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::GetClockRegister(PVOID Register)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Register);
    return STATUS_NOT_IMPLEMENTED;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::RegisterNotificationEvent(PKEVENT NotificationEvent)
{
    PAGED_CODE();
    ULONG periodFrames;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_NotificationCount == 0 || m_BufferSize == 0) {
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    periodFrames = PacketBytes() / m_BlockAlign;
    m_RenderChunkFrames = periodFrames;
    m_RenderChunkBytes = periodFrames * m_BlockAlign;
    m_CaptureChunkFrames = periodFrames;
    m_CaptureChunkBytes = periodFrames * m_BlockAlign;
    m_ExtraBytes = 0;
    KeReleaseSpinLock(&m_Lock, irql);
    RegisterPeriodCallback();

    auto* entry = static_cast<PNOTIFICATION_EVENT_ENTRY>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(NOTIFICATION_EVENT_ENTRY), PELTO_TAG_STREAM));
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Event = NotificationEvent;
    KeAcquireSpinLock(&m_Lock, &irql);
    for (PLIST_ENTRY link = m_Events.Flink; link != &m_Events; link = link->Flink) {
        if (CONTAINING_RECORD(link, NOTIFICATION_EVENT_ENTRY, ListEntry)->Event == NotificationEvent) {
            KeReleaseSpinLock(&m_Lock, irql);
            ExFreePoolWithTag(entry, PELTO_TAG_STREAM);
            return STATUS_UNSUCCESSFUL;
        }
    }
    InsertTailList(&m_Events, &entry->ListEntry);
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::UnregisterNotificationEvent(PKEVENT NotificationEvent)
{
    PAGED_CODE();
    UnregisterPeriodCallback();
    PNOTIFICATION_EVENT_ENTRY found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    for (PLIST_ENTRY link = m_Events.Flink; link != &m_Events; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, NOTIFICATION_EVENT_ENTRY, ListEntry);
        if (entry->Event == NotificationEvent) {
            RemoveEntryList(link);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&m_Lock, irql);
    if (found == nullptr) {
        return STATUS_NOT_FOUND;
    }
    ExFreePoolWithTag(found, PELTO_TAG_STREAM);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::SetState(KSSTATE State)
{
    PAGED_CODE();
    KIRQL irql;
    switch (State) {
    case KSSTATE_STOP:
        KeAcquireSpinLock(&m_Lock, &irql);
        m_PlayOffset = 0;
        m_WriteOffset = 0;
        m_LinearPosition = 0;
        m_Transferred = 0;
        m_PacketCounter = 0;
        m_LastWriteOffset = 0;
        m_EndOfStream = FALSE;
        m_PacketWritten = FALSE;
        m_LastPacketRead = -1;
        m_LastPacketWritten = -1;
        m_ClockBytes = 0;
        m_ClockStarted = FALSE;
        KeReleaseSpinLock(&m_Lock, irql);
        SendChannels(CHILD_MSG_STOP_CHANNELS);
        break;
    case KSSTATE_ACQUIRE:
        break;
    case KSSTATE_PAUSE: {
        const BOOLEAN running = m_State == KSSTATE_RUN;
        if (running) {
            SendChannels(CHILD_MSG_STOP_CHANNELS);
            LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
            if (m_Frequency != 0) {
                const ULONGLONG ticks = static_cast<ULONGLONG>(now.QuadPart - m_RunStartCounter);
                m_RunTime += (ticks / m_Frequency) * kHundredNsPerSecond +
                             (ticks % m_Frequency) * kHundredNsPerSecond / m_Frequency;
            }
            // The clock stops where the device stopped: what the FIFO still
            // held is dropped with it below.
            KeAcquireSpinLock(&m_Lock, &irql);
            m_ClockBytes = ClockBytes(now.QuadPart);
            if (m_Capture) {
                // Capture goes on after the last whole packet or chunk taken.
                m_ClockBytes = m_LinearPosition;
            } else if (RendersPackets()) {
                // Render goes on from the frame the device stopped at, as
                // far back as the buffer still holds what Windows wrote.
                const ULONG packet = PacketBytes();
                const LONGLONG oldest = (static_cast<LONGLONG>(m_LastPacketWritten) + 1 -
                                         static_cast<LONGLONG>(m_NotificationCount)) * packet;
                ULONGLONG resume = m_ClockBytes < m_LinearPosition ? m_ClockBytes : m_LinearPosition;
                if (oldest > 0 && resume < static_cast<ULONGLONG>(oldest)) {
                    resume = static_cast<ULONGLONG>(oldest);
                }
                m_LinearPosition = resume;
                m_Transferred = resume;
                m_ClockBytes = resume;
            } else if (m_ClockBytes > m_LinearPosition) {
                m_ClockBytes = m_LinearPosition;
            }
            KeReleaseSpinLock(&m_Lock, irql);
        }
        if (m_FifoRegistered) {
            FifoReset(&m_Fifo);
        }
        KeAcquireSpinLock(&m_Lock, &irql);
        if (running && m_NotificationCount == 0) {
            EngineStep();
        }
        KeReleaseSpinLock(&m_Lock, irql);
        break;
    }
    case KSSTATE_RUN: {
        ComputeLowWater(QueryBufferSizeFrames());
        if (RendersPackets()) {
            // The packets Windows wrote before RUN are in the FIFO before the
            // USB driver first looks.
            KeAcquireSpinLock(&m_Lock, &irql);
            RefillRender();
            KeReleaseSpinLock(&m_Lock, irql);
        }
        SendChannels(CHILD_MSG_START_CHANNELS);
        KeAcquireSpinLock(&m_Lock, &irql);
        m_RunStartCounter = KeQueryPerformanceCounter(nullptr).QuadPart;
        m_ClockStarted = FALSE;
        if (m_NotificationCount == 0) {
            // No period callbacks: the clock runs from here at the rate
            // the stream knows.
            StartClock(m_RunStartCounter, ULONGLONG{m_ClockBytes / m_BlockAlign} << kClockShift);
        }
        KeReleaseSpinLock(&m_Lock, irql);
        if (RendersPackets() && m_CallbackRegistered) {
            // The first period is counted from now, not from wherever the
            // USB driver's count stood: the packet in progress at the first
            // callback is then the one after the first, and both are in the
            // FIFO.
            RegisterPeriodCallback();
        }
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    m_State = State;
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::GetPosition(PKSAUDIO_POSITION Position)
{
    NT_ASSERT(Position != nullptr);
    ComputeLowWater(QueryBufferSizeFrames());
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_State == KSSTATE_RUN && m_NotificationCount == 0) {
        if (m_Capture) {
            // Nothing but this call moves a capture stream without
            // notifications, and one chunk is half of what the device brings
            // between two of Windows' polls (10 ms): take every whole chunk
            // the FIFO holds, so the stream keeps up and the FIFO never
            // overflows. Less than a buffer moves per call, so the reader
            // cannot be lapped between two looks.
            ULONG moved = 0;
            while (moved + 2 * m_CaptureChunkBytes <= m_BufferSize && EngineStep()) {
                moved += m_CaptureChunkBytes;
            }
        } else {
            // Chunks until the FIFO holds its fill limit again: a poll that
            // came late finds the FIFO short (or dry) and rebuilds what the
            // stream had in flight instead of creeping back at one extra
            // millisecond per poll. Windows wrote a buffer ahead of the last
            // position it read; half of it is the most one poll takes.
            const ULONGLONG start = m_LinearPosition;
            while (m_LinearPosition - start + m_RenderChunkBytes + m_ExtraBytes <= m_BufferSize / 2 &&
                   EngineStep()) {
            }
        }
    }
    if (RendersPackets()) {
        // What the device plays and what the FIFO has been given.
        const ULONGLONG clock = ClockBytes(KeQueryPerformanceCounter(nullptr).QuadPart);
        Position->PlayOffset = (clock < m_LinearPosition ? clock : m_LinearPosition) % m_BufferSize;
        Position->WriteOffset = m_LinearPosition % m_BufferSize;
    } else {
        Position->PlayOffset = m_PlayOffset;
        Position->WriteOffset = m_WriteOffset;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN CMiniportWaveRTStream::EngineStep()
{
    // No buffer (never allocated or already freed): nothing to step over,
    // and no size to take a position modulo.
    if (m_BufferSize == 0 || m_Buffer == nullptr || !m_FifoRegistered) {
        return FALSE;
    }
    if (m_Capture) {
        const ULONG held = static_cast<ULONG>(FifoReadAvailable(&m_Fifo));
        if (held < m_CaptureChunkFrames || m_CaptureChunkBytes == 0) {
            return FALSE;
        }
        const ULONG bytes = m_CaptureChunkBytes;
        m_Transferred += bytes;
        CopyCapture(bytes);
        m_LinearPosition += bytes;
        m_PlayOffset = m_WriteOffset;
        m_WriteOffset = static_cast<ULONG>((ULONGLONG{m_WriteOffset} + bytes) % m_BufferSize);
        return TRUE;
    }
    const ULONG free = static_cast<ULONG>(FifoWriteAvailable(&m_Fifo));
    if (free < m_RenderChunkFrames || m_RenderChunkBytes == 0) {
        return FALSE;
    }
    const ULONG held = static_cast<ULONG>(FifoReadAvailable(&m_Fifo));
    if (m_NotificationCount > 0 ? held > 2 * m_UsbBufferFrames : held > m_FillLimitFrames) {
        return FALSE;
    }
    const ULONG extra = (m_NotificationCount == 0 && held < m_LowWaterFrames) ? m_ExtraBytes : 0;
    const ULONG bytes = m_RenderChunkBytes + extra;
    m_Transferred += bytes;
    CopyRender(bytes);
    m_WriteOffset = m_PlayOffset;
    m_LinearPosition += bytes;
    m_PlayOffset = static_cast<ULONG>((ULONGLONG{m_PlayOffset} + bytes) % m_BufferSize);
    return TRUE;
}

// Buffer and FIFO frames are the same bytes (32-bit containers, the FIFO's
// frame), so each piece is a plain frame copy.
_IRQL_requires_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::CopyRender(ULONG Bytes)
{
    NT_ASSERT(Bytes % m_BlockAlign == 0 && Bytes <= m_BufferSize);
    ULONG offset = static_cast<ULONG>(m_LinearPosition % m_BufferSize);
    for (int round = 0; round < 3 && Bytes > 0; ++round) {
        const ULONG piece = Bytes < m_BufferSize - offset ? Bytes : m_BufferSize - offset;
        FifoWrite(&m_Fifo, m_Buffer + offset, static_cast<int32_t>(piece / m_BlockAlign));
        Bytes -= piece;
        offset = (offset + piece) % m_BufferSize;
    }
}

_IRQL_requires_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::CopyCapture(ULONG Bytes)
{
    NT_ASSERT(Bytes % m_BlockAlign == 0 && Bytes <= m_BufferSize);
    ULONG offset = static_cast<ULONG>(m_LinearPosition % m_BufferSize);
    for (int round = 0; round < 3 && Bytes > 0; ++round) {
        const ULONG piece = Bytes < m_BufferSize - offset ? Bytes : m_BufferSize - offset;
        FifoRead(&m_Fifo, m_Buffer + offset, static_cast<int32_t>(piece / m_BlockAlign));
        Bytes -= piece;
        offset = (offset + piece) % m_BufferSize;
    }
}

// The end of the render data the stream may hand the FIFO now: what Windows
// said it wrote, and no more than the cushion beyond the packet in progress.
_IRQL_requires_(DISPATCH_LEVEL)
ULONGLONG CMiniportWaveRTStream::RenderCushionEnd() const
{
    const ULONG packet = PacketBytes();
    const ULONGLONG written = static_cast<ULONGLONG>(static_cast<LONGLONG>(m_LastPacketWritten) + 1) * packet;
    ULONGLONG cushion = (ULONGLONG{m_PacketCounter} + kRenderCushionPackets) * packet;
    // Never more than a buffer beyond the packet in progress: the rest of
    // the buffer is where Windows writes.
    const ULONGLONG lap = ULONGLONG{m_PacketCounter} * packet + m_BufferSize;
    if (cushion > lap) {
        cushion = lap;
    }
    return written < cushion ? written : cushion;
}

// Hands the FIFO the buffer's bytes up to `UntilByte` (a multiple of the
// block align), as far as the FIFO has room.
_IRQL_requires_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::FeedRender(ULONGLONG UntilByte)
{
    if (m_BufferSize == 0 || m_Buffer == nullptr || !m_FifoRegistered) [[unlikely]] {
        return;
    }
    NT_ASSERT(UntilByte % m_BlockAlign == 0);
    while (m_LinearPosition < UntilByte) {
        const ULONGLONG room = static_cast<ULONGLONG>(FifoWriteAvailable(&m_Fifo)) * m_BlockAlign;
        ULONGLONG bytes = UntilByte - m_LinearPosition;
        if (bytes > room) {
            bytes = room;
        }
        if (bytes > m_BufferSize) {
            bytes = m_BufferSize;
        }
        if (bytes == 0) [[unlikely]] {
            return;
        }
        CopyRender(static_cast<ULONG>(bytes));
        m_LinearPosition += bytes;
        m_Transferred += bytes;
    }
}

_IRQL_requires_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::RefillRender()
{
    const ULONGLONG end = RenderCushionEnd();
    if (end > m_LinearPosition) {
        FeedRender(end);
    }
}

// Capture: packets are where the linear position stands, so the count
// Windows reads and the region it reads never drift apart. Render: the
// packets the device has finished, one per period callback.
ULONG CMiniportWaveRTStream::PacketCounterLocked() const
{
    const ULONG packet = PacketBytes();
    if (packet == 0 || !m_Capture) {
        return m_PacketCounter;
    }
    return static_cast<ULONG>(m_LinearPosition / packet);
}

// Where the stream clock stands at counter value `Now`, in 1/65536 frames.
_IRQL_requires_(DISPATCH_LEVEL)
ULONGLONG CMiniportWaveRTStream::ClockFrames(LONGLONG Now) const
{
    if (m_State != KSSTATE_RUN || !m_ClockStarted) {
        return m_BlockAlign != 0 ? ULONGLONG{m_ClockBytes / m_BlockAlign} << kClockShift : 0;
    }
    if (Now <= m_ClockAt) {
        return m_ClockFrames;
    }
    return m_ClockFrames + MulDiv64(static_cast<ULONGLONG>(Now - m_ClockAt), m_ClockRate,
                                    static_cast<ULONGLONG>(m_Frequency));
}

// The same in bytes, whole frames only.
_IRQL_requires_(DISPATCH_LEVEL)
ULONGLONG CMiniportWaveRTStream::ClockBytes(LONGLONG Now) const
{
    return (ClockFrames(Now) >> kClockShift) * m_BlockAlign;
}

// The run's first period: the clock goes on from `Frames` at the rate the
// stream has learnt, and the device's count starts here.
_IRQL_requires_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::StartClock(LONGLONG Now, ULONGLONG Frames)
{
    m_ClockAt = Now;
    m_ClockFrames = Frames;
    m_ClockStartFrames = Frames;
    m_ClockRate = m_DeviceRate;
    m_DeviceFrames = 0;
    m_ClockMarks[0] = {Now, Frames};
    m_ClockMarkCount = 1;
    m_ClockMarkNext = 1 % kClockMarks;
    m_ClockBias = 0;
    m_ClockBiasKnown = FALSE;
    m_ClockStarted = TRUE;
}

// The device has counted `Frames` (1/65536) by `Now`: bend the clock
// towards it. The count lags the device by a fraction of a frame (the
// device's frames come in whole, and the completion that brings them runs a
// little after the bus frame they ended on), never leads it, so the clock
// follows the highest of the last counts, each taken against a line at the
// device's rate through where the clock stands now. The clock goes on from
// where it stands, and only its slope changes, so it never jumps nor runs
// backwards.
_IRQL_requires_(DISPATCH_LEVEL)
void CMiniportWaveRTStream::CorrectClock(LONGLONG Now, ULONGLONG Frames)
{
    if (!m_ClockStarted || Now < m_ClockAt) [[unlikely]] {
        return;
    }
    const ULONGLONG frequency = static_cast<ULONGLONG>(m_Frequency);
    const ULONGLONG clock = ClockFrames(Now);
    m_ClockMarks[m_ClockMarkNext] = {Now, Frames};
    m_ClockMarkNext = (m_ClockMarkNext + 1) % kClockMarks;
    if (m_ClockMarkCount < kClockMarks) {
        m_ClockMarkCount++;
    }
    LONGLONG behind = static_cast<LONGLONG>(Frames - clock);
    for (ULONG i = 0; i < m_ClockMarkCount; i++) {
        const CLOCK_MARK& mark = m_ClockMarks[i];
        const ULONGLONG since = MulDiv64(static_cast<ULONGLONG>(Now - mark.At), m_DeviceRate, frequency);
        const LONGLONG markBehind = static_cast<LONGLONG>(mark.Frames + since - clock);
        if (markBehind > behind) {
            behind = markBehind;
        }
    }
    if (!m_ClockBiasKnown) {
        // The run's first count lagged the device by an amount only the
        // counts after it tell: the clock keeps the phase it started with
        // (packets already stamped stay on one line with those to come),
        // and from a full set of counts on follows the device's from there.
        if (m_ClockMarkCount == kClockMarks) {
            m_ClockBias = behind;
            m_ClockBiasKnown = TRUE;
        }
        m_ClockFrames = clock;
        m_ClockAt = Now;
        return;
    }
    behind -= m_ClockBias;
    const ULONGLONG nominal = ULONGLONG{m_Format.Format.nSamplesPerSec} << kClockShift;
    const ULONGLONG elapsed = static_cast<ULONGLONG>(Now - m_ClockAt);
    // A drift shows as a millisecond at most between two counts; more is a
    // step (the device stopped taking or bringing frames for a while, or
    // frames were lost on the bus), which the slope makes up but which says
    // nothing of the device's rate.
    const LONGLONG step = static_cast<LONGLONG>(ULONGLONG{m_Format.Format.nSamplesPerSec / 1000 + 1} << kClockShift);
    const LONGLONG drift = behind < -step ? -step : (behind > step ? step : behind);
    LONGLONG learnt = static_cast<LONGLONG>(m_DeviceRate) +
                      MulDivSigned(drift, kClockLearnPerSecond2 * elapsed, frequency);
    // No device is an eighth off its rate; a count that says so is not
    // believed beyond that.
    const LONGLONG slowest = static_cast<LONGLONG>(nominal - nominal / 8);
    const LONGLONG fastest = static_cast<LONGLONG>(nominal + nominal / 8);
    learnt = learnt < slowest ? slowest : (learnt > fastest ? fastest : learnt);
    m_DeviceRate = static_cast<ULONGLONG>(learnt);
    // A clock ahead of the device stands until the device catches up; one
    // behind runs at most twice the device's rate.
    LONGLONG slope = learnt + behind * static_cast<LONGLONG>(kClockPullPerSecond);
    slope = slope < 0 ? 0 : (slope > 2 * learnt ? 2 * learnt : slope);
    m_ClockFrames = clock;
    m_ClockAt = Now;
    m_ClockRate = static_cast<ULONGLONG>(slope);
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID CMiniportWaveRTStream::PeriodCallback(PVOID Clock, PVOID CallbackContext, ULONG Frames)
{
    auto* stream = static_cast<CMiniportWaveRTStream*>(CallbackContext);
    NT_ASSERT(stream != nullptr);
    KeAcquireSpinLockAtDpcLevel(&stream->m_Lock);
    // The USB driver reports what its entry has gathered and keeps what is
    // beyond the period: the device moved the difference to what it kept
    // last time.
    const ULONG period = stream->m_RenderChunkFrames;
    const ULONG moved = Frames >= stream->m_PeriodCarry ? Frames - stream->m_PeriodCarry
                                                        : (Frames >= period ? Frames - period : 0);
    stream->m_PeriodCarry = Frames >= period ? Frames - period : 0;
    BOOLEAN signal = FALSE;
    if (stream->m_State == KSSTATE_RUN) {
        const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
        if (stream->m_Capture) {
            signal = stream->EngineStep();
            if (stream->m_FifoRegistered && (signal || stream->m_ClockStarted)) {
                // Every frame the USB driver has handed over and what it
                // still holds of its unfinished period, the newest sampled
                // about now; the first packet's first frame is the oldest
                // the FIFO held.
                const ULONGLONG handed = stream->m_LinearPosition / stream->m_BlockAlign +
                                         static_cast<ULONG>(FifoReadAvailable(&stream->m_Fifo)) +
                                         stream->FramesHeldByTheDevice(static_cast<const CHILD_PERIOD_CLOCK*>(Clock));
                if (!stream->m_ClockStarted) {
                    stream->StartClock(now, handed << kClockShift);
                } else {
                    stream->CorrectClock(now, handed << kClockShift);
                }
            }
        } else if (stream->m_NotificationCount != 0 && stream->m_BufferSize != 0) {
            // One more packet finished; the next one is in progress and must
            // be in the FIFO. Windows not having written it is a glitch: the
            // device plays what the buffer holds there.
            if (!stream->m_ClockStarted) {
                stream->StartClock(now, ULONGLONG{stream->m_ClockBytes / stream->m_BlockAlign} << kClockShift);
            } else {
                stream->m_DeviceFrames += moved;
                stream->CorrectClock(now, stream->m_ClockStartFrames + (stream->m_DeviceFrames << kClockShift));
            }
            stream->m_PacketCounter += 1;
            const ULONGLONG inProgressEnd = (ULONGLONG{stream->m_PacketCounter} + 1) * stream->PacketBytes();
            if (stream->m_LinearPosition < inProgressEnd) [[unlikely]] {
                if (!stream->m_EndOfStream) {
                    stream->m_Adapter->RaiseEtwEvent(STREAM_ETW_GLITCH, stream->m_LinearPosition,
                                                     stream->m_LastWriteOffset, 1, 0);
                }
                stream->FeedRender(inProgressEnd);
            }
            signal = TRUE;
        }
    }
    if (signal) {
        for (PLIST_ENTRY link = stream->m_Events.Flink; link != &stream->m_Events; link = link->Flink) {
            KeSetEvent(CONTAINING_RECORD(link, NOTIFICATION_EVENT_ENTRY, ListEntry)->Event, 0, FALSE);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&stream->m_Lock);
}

// What the USB driver has received beyond the frames it handed over, by
// the clock it passed (0 without one, or with one it does not understand).
// Never more than a second: a larger difference is not a held period.
_IRQL_requires_(DISPATCH_LEVEL)
ULONGLONG CMiniportWaveRTStream::FramesHeldByTheDevice(const CHILD_PERIOD_CLOCK* Clock) const
{
    if (Clock == nullptr || Clock->Size < CHILD_PERIOD_CLOCK_SIZE_V1 || Clock->Version < CHILD_PERIOD_CLOCK_VERSION) {
        return 0;
    }
    const ULONGLONG held = Clock->ReceivedFrame - Clock->HandedFrame;
    return held <= m_Format.Format.nSamplesPerSec ? held : 0;
}

// The counter value at which the packet's first frame was sampled: from
// where the clock stood at its last count, at the device's rate (the packet
// is at most a buffer away from there).
_IRQL_requires_(DISPATCH_LEVEL)
ULONGLONG CMiniportWaveRTStream::PacketStartCounter(ULONG PacketNumber) const
{
    const ULONGLONG start = (ULONGLONG{PacketNumber} * PacketBytes() / m_BlockAlign) << kClockShift;
    const ULONGLONG base = static_cast<ULONGLONG>(m_ClockAt);
    const ULONGLONG frequency = static_cast<ULONGLONG>(m_Frequency);
    if (start >= m_ClockFrames) {
        return base + MulDiv64(start - m_ClockFrames, frequency, m_DeviceRate);
    }
    const ULONGLONG before = MulDiv64(m_ClockFrames - start, frequency, m_DeviceRate);
    return before < base ? base - before : 0;
}

// The oldest packet not yet read, while the buffer still holds it; one that
// the stream has already written over is skipped, and Windows sees the gap
// in the packet numbers.
_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::GetReadPacket(ULONG* PacketNumber, DWORD* Flags,
                                                  ULONG64* PerformanceCounterValue, BOOL* MoreData)
{
    *Flags = 0;
    if (m_NotificationCount == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_State == KSSTATE_STOP || m_State == KSSTATE_ACQUIRE) {
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    const LONGLONG count = PacketCounterLocked();
    LONGLONG next = static_cast<LONGLONG>(m_LastPacketRead) + 1;
    // The slot of the packet written next is the oldest one's: a packet
    // read from there could change under Windows' reading.
    const LONGLONG kept = m_NotificationCount > 1 ? m_NotificationCount - 1 : 1;
    if (next < count - kept) {
        next = count - kept;
    }
    if (next >= count) {
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_DEVICE_NOT_READY;
    }
    m_LastPacketRead = static_cast<LONG>(next);
    *PacketNumber = static_cast<ULONG>(next);
    *PerformanceCounterValue = PacketStartCounter(static_cast<ULONG>(next));
    *MoreData = next + 1 < count;
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength)
{
    UNREFERENCED_PARAMETER(EosPacketLength);
    if (m_NotificationCount == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (m_EndOfStream) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    const ULONG expected = PacketCounterLocked() + (m_State == KSSTATE_RUN ? 1 : 0);
    KeReleaseSpinLock(&m_Lock, irql);
    if (PacketNumber < expected) {
        return STATUS_DATA_LATE_ERROR;
    }
    if (PacketNumber > expected) {
        return STATUS_DATA_OVERRUN;
    }
    if (Flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
        return STATUS_INVALID_PARAMETER;
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    const LONG previousPacket = m_LastPacketWritten;
    m_LastPacketWritten = static_cast<LONG>(PacketNumber);
    const ULONG packet = PacketBytes();
    const ULONG offset = packet * (PacketNumber % m_NotificationCount);
    if (offset >= m_BufferSize || m_EndOfStream) {
        m_LastPacketWritten = previousPacket;
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONGLONG linear = m_LinearPosition;
    const ULONG previousOffset = m_LastWriteOffset;
    m_LastWriteOffset = offset;
    m_PacketWritten = TRUE;
    const BOOLEAN repeated = m_NotificationPeriodMs != 0 && offset == previousOffset && previousPacket >= 0;
    if (m_State == KSSTATE_RUN && !m_Capture) {
        RefillRender();
    }
    KeReleaseSpinLock(&m_Lock, irql);
    m_Adapter->RaiseEtwEvent(STREAM_ETW_BUFFER_WRITE_POSITION, linear, previousOffset, offset, 0);
    if (repeated) {
        m_Adapter->RaiseEtwEvent(STREAM_ETW_GLITCH, linear, offset, 3, offset);
    }
    return STATUS_SUCCESS;
}

// The frame the device presents now, by the stream clock, and never beyond
// what the FIFO was given.
_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION Position)
{
    NT_ASSERT(Position != nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    const LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
    ULONGLONG presented = ClockBytes(now.QuadPart);
    if (!m_Capture && presented > m_LinearPosition) {
        presented = m_LinearPosition;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    Position->u64PositionInBlocks = m_BlockAlign != 0 ? presented / m_BlockAlign : 0;
    Position->u64QPCPosition = static_cast<ULONGLONG>(now.QuadPart);
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP CMiniportWaveRTStream::GetPacketCount(ULONG* PacketCount)
{
    if (m_NotificationCount == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    *PacketCount = PacketCounterLocked();
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}
