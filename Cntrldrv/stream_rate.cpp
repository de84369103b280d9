// Stream preparation, playback packet sizes and the feedback value.
//
// Packet sizes are whole frames per 125 us microframe. Without feedback a
// packet carries rate / 8000 frames and the remainder (rate % 8000) is
// carried in an accumulator, so the frames over any run of packets never
// drift from the rate. Once the device's feedback (frames per microframe in
// 16.16 fixed point) has been accepted, packets follow it through a 16.16
// accumulator that carries the fraction forward the same way.
#include "cntrldrv.h"

static ULONG
PeriodFifoCapacity(
    ULONG Rate,
    ULONG BufferSize
    )
{
    // Periods shorter than 1 ms of audio need a deeper FIFO to cover one URB.
    ULONG framesPerMillisecond = (Rate + 999) / 1000;

    return BufferSize < framesPerMillisecond ? 8 : 4;
}

VOID
CUsbCommon::FreePeriodFifos()
{
    if (CaptureFifoStorage != NULL) {
        ExFreePoolWithTag(CaptureFifoStorage, TAG_USB);
        CaptureFifoStorage = NULL;
    }
    if (PlaybackFifoStorage != NULL) {
        ExFreePoolWithTag(PlaybackFifoStorage, TAG_USB);
        PlaybackFifoStorage = NULL;
    }
    RtlZeroMemory(&CaptureFifo, sizeof(CaptureFifo));
    RtlZeroMemory(&PlaybackFifo, sizeof(PlaybackFifo));
}

// Called with no stream running: takes the rate, period size and URB count
// into the engine, builds the period FIFOs anew and fills the first packet
// table.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::PrepareStreams()
{
    PAGED_CODE();
    ULONG rate;
    ULONG bufferSize;
    ULONG urbCount;
    ULONG capacity;
    ULONG periodBytes;

    rate = static_cast<ULONG>(Settings.SampleRate);
    if (!IsSupportedSampleRate(rate)) {
        rate = CNTRL_DEFAULT_SAMPLE_RATE;
    }
    bufferSize = static_cast<ULONG>(Settings.BufferSize);
    if (bufferSize < CNTRL_MIN_BUFFER_SIZE || bufferSize > CNTRL_MAX_BUFFER_SIZE) {
        bufferSize = CNTRL_DEFAULT_BUFFER_SIZE;
    }
    // A load replaces a stored count it cannot run with, so a count out of
    // range here was applied as sent and kept in the block: an apply runs 2
    // URBs for it, and so does every restart after it.
    urbCount = static_cast<ULONG>(Settings.PlaybackUrbCount);
    if (urbCount < CNTRL_MIN_PLAYBACK_URBS || urbCount > CNTRL_MAX_PLAYBACK_URBS) {
        urbCount = CNTRL_MIN_PLAYBACK_URBS;
    }
    WriteULongNoFence(&StreamRate, rate);
    WriteULongNoFence(&StreamBufferSize, bufferSize);
    StreamUrbCount = urbCount;
    if (StatusPage != NULL) {
        StatusPage->SampleRate = rate;
        StatusPage->BufferSize = bufferSize;
        StatusPage->PlaybackUrbCount = urbCount;
        RtlZeroMemory(StatusPage->OutputPeaks, sizeof(StatusPage->OutputPeaks));
        RtlZeroMemory(StatusPage->InputPeaks, sizeof(StatusPage->InputPeaks));
    }

    LastFeedback = 0;
    AcceptedFeedback = 0;
    FeedbackOn = FALSE;
    FeedbackAccumulator = 0;
    RemainderAccumulator = 0;
    NominalFrames = rate / MICROFRAMES_PER_SECOND;
    Remainder = rate % MICROFRAMES_PER_SECOND;

    FreePeriodFifos();
    capacity = PeriodFifoCapacity(rate, bufferSize);
    periodBytes = bufferSize * STREAM_PERIOD_BYTES_PER_FRAME;
    CaptureFifoStorage = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPoolNx, capacity * periodBytes, TAG_USB));
    PlaybackFifoStorage = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPoolNx, capacity * periodBytes, TAG_USB));
    if (CaptureFifoStorage == NULL || PlaybackFifoStorage == NULL) {
        FreePeriodFifos();
        return STATUS_NO_MEMORY;
    }
    FifoInit(&CaptureFifo, static_cast<int32_t>(periodBytes), static_cast<int32_t>(capacity), CaptureFifoStorage,
             STREAM_CHANNELS, sizeof(LONG), 1);
    FifoInit(&PlaybackFifo, static_cast<int32_t>(periodBytes), static_cast<int32_t>(capacity), PlaybackFifoStorage,
             STREAM_CHANNELS, sizeof(LONG), 1);
    CaptureStaging = 0;
    PlaybackStaging = 0;
    CaptureDeviceFrames = 0;
    CapturePeriodEndFrames = 0;
    CaptureBusFrameKnown = FALSE;
    CaptureLostFraction = 0;

    // The first playback URB's table.
    NextTotal = 0;
    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++) {
        NextPacketFrames[i] = NominalFrames + RemainderStep();
        NextTotal += NextPacketFrames[i];
    }
    return STATUS_SUCCESS;
}

// Looks at the accumulator before adding: a whole frame is owed once it
// has reached 8000.
ULONG
CUsbCommon::RemainderStep()
{
    if (RemainderAccumulator >= MICROFRAMES_PER_SECOND) {
        RemainderAccumulator += static_cast<LONG>(Remainder) - MICROFRAMES_PER_SECOND;
        return 1;
    }
    RemainderAccumulator += static_cast<LONG>(Remainder);
    return 0;
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID
CUsbCommon::ComputeNextPacketTable()
{
    KIRQL irql;
    ULONG feedback;
    ULONG total = 0;
    ULONG maxPacket = PlaybackMaxPacketFrames;

    // The feedback completion changes the accepted value and the nominal
    // packet size under the feedback lock; the table is built from one
    // consistent set (lock order: playback lock, then feedback lock).
    KeAcquireSpinLock(&FeedbackLock, &irql);
    feedback = AcceptedFeedback;

    if (feedback != 0 && !FeedbackOn) {
        FeedbackOn = TRUE;
        // Carry the fraction the remainder accumulator held into 16.16.
        FeedbackAccumulator = RemainderAccumulator > 0
            ? static_cast<ULONG>((static_cast<ULONGLONG>(RemainderAccumulator % MICROFRAMES_PER_SECOND) * 65536) /
                                 MICROFRAMES_PER_SECOND)
            : 0;
    }
    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++) {
        ULONG frames;

        if (FeedbackOn) {
            FeedbackAccumulator += feedback;
            frames = FeedbackAccumulator >> 16;
            FeedbackAccumulator &= 0xFFFF;
        } else {
            frames = NominalFrames + RemainderStep();
        }
        // Never more than the pipe's packet or the URB's buffer holds.
        if (maxPacket != 0 && frames > maxPacket) {
            frames = maxPacket;
        }
        if (total + frames > PLAYBACK_URB_MAX_FRAMES) {
            frames = PLAYBACK_URB_MAX_FRAMES - total;
        }
        NextPacketFrames[i] = frames;
        total += frames;
    }
    KeReleaseSpinLock(&FeedbackLock, irql);
    NextTotal = total;
}

// A value is accepted only strictly inside 95 %..105 % of the nominal rate;
// only an accepted value changes what the packet sizes follow.
_IRQL_requires_(DISPATCH_LEVEL)
VOID
CUsbCommon::TakeFeedbackValue(
    ULONG Value
    )
{
    ULONGLONG nominal = static_cast<ULONGLONG>(StreamRate) * 65536 / MICROFRAMES_PER_SECOND;
    ULONGLONG low = nominal * 95 / 100;
    ULONGLONG high = nominal * 105 / 100;

    if (Value == 0 || Value == LastFeedback) {
        return;
    }
    LastFeedback = Value;
    if (Value > low && Value < high) {
        ULONGLONG scaled = static_cast<ULONGLONG>(Value) * 125;

        NominalFrames = static_cast<ULONG>(scaled / 8192000);
        Remainder = static_cast<ULONG>(((scaled >> 10) & 0x1FFFFFFF) % MICROFRAMES_PER_SECOND);
        AcceptedFeedback = Value;
        Counters.FeedbackAccepted++;
    } else {
        Counters.FeedbackRefused++;
    }
}
