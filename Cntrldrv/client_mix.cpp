// The client router (CClientRouter): client slots, the capture hand-over,
// the playback mix and the Vireo routing between them; and the engine's
// client channels, which start and stop streaming around them.
//
// Four client slots share the one stream of six inputs and six outputs:
//
//   slot 0 WaveRT    FRAME_FIFO per direction and channel (column k mod the FIFO's channels)
//   slot 1 spare     no buffers; a route destination whose loopback buffers nobody reads
//   slot 2 ASIO      one ASIO ring per direction and channel
//   slot 3 physical  no buffers; route entries 18..23 send hardware input k elsewhere
//
// Routes pass through loopback buffers: ten one-period buffers per
// destination (device, port), written at W by the playback mix (and at R by
// physical routes in the capture hand-over), read at R by the capture
// hand-over, so routed playback reaches a capture client one period later.
//
// Client FIFOs and ASIO rings belong to other drivers and processes: their
// index words are loaded once per period and clamped, and no copy ever leaves
// the storage the engine validated. A FIFO region that wraps is handled in
// both parts, so no period size and no partial write can stall a client.
#include "cntrldrv.h"
#include "asio_ring.h"
#include "ring_index.h"

#define CHANNEL_BITS ((1UL << CNTRL_CHANNELS) - 1)
// Route entries 18..23: the hardware inputs as route sources.
#define PHYSICAL_ROUTE_FIRST (CLIENT_SLOT_PHYSICAL * CNTRL_CHANNELS)
#define LOOPBACK_SAMPLES_PER_PORT (LOOPBACK_BUFFERS * LOOPBACK_BUFFER_SAMPLES)
// FIFO clients: slots 0 and 1.
#define FIFO_SLOTS 2

// Up to two runs of samples: a FIFO column or ring part that wraps
// continues at the start of the storage.
typedef struct _SAMPLE_RUNS {
    PLONG Data[2];
    ULONG Count[2];
    ULONG Stride;
} SAMPLE_RUNS, *PSAMPLE_RUNS;

// One client FIFO as seen for one period: its regions, taken once.
typedef struct _MIX_FIFO {
    PFRAME_FIFO Fifo;
    PLONG First;
    PLONG Second;
    ULONG FirstFrames;
    ULONG SecondFrames;
    ULONG Stride;       // samples per frame
    ULONG Channels;
    BOOLEAN Usable;     // playback: a whole period held; capture: room for some frames
} MIX_FIFO, *PMIX_FIFO;

typedef struct _MIX_RING {
    PASIO_RING_SLOT Slot;
    ULONG ReadIndex;    // as loaded for this period
    ULONG Fill;
} MIX_RING;

// What one playback period reads from the clients.
typedef struct _MIX_SOURCES {
    MIX_FIFO Fifos[FIFO_SLOTS * CNTRL_CHANNELS];
    ULONG FifoCount;
    PMIX_FIFO FifoOf[FIFO_SLOTS][CNTRL_CHANNELS];
    MIX_RING Rings[CNTRL_CHANNELS];
    BOOLEAN AsioReady;
} MIX_SOURCES, *PMIX_SOURCES;

//
// Samples.
//

static inline LONG
SaturatingAdd(
    LONG A,
    LONG B
    )
{
    LONG sum = static_cast<LONG>(static_cast<ULONG>(A) + static_cast<ULONG>(B));

    if (A >= 0 && B >= 0 && sum < 0) [[unlikely]] {
        return 0x7FFFFFFF;
    }
    if (A < 0 && B < 0 && sum >= 0) [[unlikely]] {
        return static_cast<LONG>(0x80000000);
    }
    return sum;
}

// Largest magnitude (a negative x counts as -x-1, so full scale both ways
// reads 0x7F) in the top seven bits.
static UCHAR
PeakOf(
    const LONG* Samples,
    ULONG Stride,
    ULONG Count
    )
{
    ULONG largest = 0;

    for (ULONG i = 0; i < Count; i++) {
        LONG x = Samples[i * Stride];
        ULONG magnitude = x < 0 ? ~static_cast<ULONG>(x) : static_cast<ULONG>(x);
        if (magnitude > largest) {
            largest = magnitude;
        }
    }
    return static_cast<UCHAR>(largest >> 24);
}

// Destination column (stride DstStride) from the runs, copied or added.
static VOID
MixRunsInto(
    PLONG Destination,
    ULONG DstStride,
    const SAMPLE_RUNS* Source,
    BOOLEAN Add
    )
{
    for (ULONG r = 0; r < 2; r++) {
        const LONG* src = Source->Data[r];
        ULONG count = Source->Count[r];
        ULONG srcStride = Source->Stride;

        if (Add) {
            for (ULONG i = 0; i < count; i++) {
                Destination[i * DstStride] = SaturatingAdd(Destination[i * DstStride], src[i * srcStride]);
            }
        } else {
            for (ULONG i = 0; i < count; i++) {
                Destination[i * DstStride] = src[i * srcStride];
            }
        }
        Destination += count * DstStride;
    }
}

// The runs take a column of samples, in order.
static VOID
ScatterInto(
    const SAMPLE_RUNS* Destination,
    const LONG* Source,
    ULONG SrcStride
    )
{
    for (ULONG r = 0; r < 2; r++) {
        PLONG dst = Destination->Data[r];
        ULONG count = Destination->Count[r];
        ULONG dstStride = Destination->Stride;

        for (ULONG i = 0; i < count; i++) {
            dst[i * dstStride] = Source[i * SrcStride];
        }
        Source += count * SrcStride;
    }
}

//
// Shared buffers: ring index words (common/ring_index.h, as every ring user
// reads and writes them) and FIFO geometry.
//

// The ring's samples from Index on, Count of them (at most the capacity):
// the split is the one every ring user shares.
static VOID
RingRuns(
    const ASIO_RING_SLOT* Slot,
    ULONG Index,
    ULONG Count,
    PSAMPLE_RUNS Runs
    )
{
    RING_SPLIT split = RingSplit(Index, Count, Slot->SlotMask, Slot->Capacity);

    Runs->Data[0] = Slot->Data + split.FirstSlot;
    Runs->Count[0] = split.FirstCount;
    Runs->Data[1] = Slot->Data;
    Runs->Count[1] = split.SecondCount;
    Runs->Stride = 1;
}

// A FIFO of 4-byte samples whose frame holds every channel it claims.
static BOOLEAN
FifoGeometry(
    PFRAME_FIFO Fifo,
    PMIX_FIFO Entry
    )
{
    ULONG channels = Fifo->Channels;
    LONG frameSize = Fifo->FrameSize;

    if (channels == 0 || channels > CNTRL_CHANNELS || frameSize <= 0 || frameSize % sizeof(LONG) != 0 ||
        static_cast<ULONG>(frameSize) / sizeof(LONG) < channels) [[unlikely]] {
        return FALSE;
    }
    Entry->Channels = channels;
    Entry->Stride = static_cast<ULONG>(frameSize) / sizeof(LONG);
    return TRUE;
}

// The entry of a FIFO for this period, taking its regions on first sight.
static PMIX_FIFO
TakeFifo(
    PMIX_FIFO Entries,
    PULONG EntryCount,
    PFRAME_FIFO Fifo,
    ULONG Frames,
    BOOLEAN Capture
    )
{
    PMIX_FIFO entry;
    PVOID first;
    PVOID second;
    int32_t firstCount;
    int32_t secondCount;
    int32_t count;

    for (ULONG i = 0; i < *EntryCount; i++) {
        if (Entries[i].Fifo == Fifo) {
            return &Entries[i];
        }
    }
    entry = &Entries[(*EntryCount)++];
    RtlZeroMemory(entry, sizeof(*entry));
    entry->Fifo = Fifo;
    if (!FifoGeometry(Fifo, entry)) [[unlikely]] {
        return entry;
    }
    count = Capture ? FifoGetWriteRegions(Fifo, static_cast<int32_t>(Frames), &first, &firstCount, &second, &secondCount)
                    : FifoGetReadRegions(Fifo, static_cast<int32_t>(Frames), &first, &firstCount, &second, &secondCount);
    if (count <= 0 || firstCount < 0 || secondCount < 0 || firstCount + secondCount != count) [[unlikely]] {
        return entry;
    }
    // Playback takes only whole periods; capture writes what fits.
    if (!Capture && static_cast<ULONG>(count) != Frames) {
        return entry;
    }
    entry->First = static_cast<PLONG>(first);
    entry->Second = static_cast<PLONG>(second);
    entry->FirstFrames = static_cast<ULONG>(firstCount);
    entry->SecondFrames = static_cast<ULONG>(secondCount);
    entry->Usable = TRUE;
    return entry;
}

static VOID
FifoColumnRuns(
    const MIX_FIFO* Entry,
    ULONG Channel,
    PSAMPLE_RUNS Runs
    )
{
    ULONG column = Channel % Entry->Channels;

    Runs->Data[0] = Entry->First + column;
    Runs->Count[0] = Entry->FirstFrames;
    Runs->Data[1] = Entry->SecondFrames != 0 ? Entry->Second + column : NULL;
    Runs->Count[1] = Entry->SecondFrames;
    Runs->Stride = Entry->Stride;
}

//
// Loopback buffers and routes.
//

inline PLONG
CClientRouter::LoopbackBuffer(
    ULONG Device,
    ULONG Port,
    ULONG Index
    )
{
    return LoopbackBuffers + (Device * CNTRL_CHANNELS + Port) * LOOPBACK_SAMPLES_PER_PORT +
           Index * LOOPBACK_BUFFER_SAMPLES;
}

// The destination of a route entry read by the mixer. The entries are
// checked when a block is applied, but the mixer reads them without a lock
// while an apply replaces them, so it checks again.
static inline BOOLEAN
RouteDestination(
    const VIREO_ROUTE_ENTRY* Entry,
    PULONG Device,
    PULONG Port
    )
{
    ULONG device = static_cast<ULONG>(Entry->Dev);
    ULONG port = static_cast<ULONG>(Entry->Port);

    if (device >= CNTRL_ROUTE_DEVICES || port >= CNTRL_CHANNELS) [[unlikely]] {
        return FALSE;
    }
    *Device = device;
    *Port = port;
    return TRUE;
}

ULONG
CClientRouter::ChannelMask(
    ULONG Slot,
    ULONG Direction
    )
{
    NT_ASSERT(Slot < CLIENT_SLOT_COUNT && Direction < CLIENT_DIRECTIONS);
    return ReadULongNoFence(&ChannelMasks[Slot][Direction]);
}

inline PASIO_RING_SLOT
CClientRouter::LoadRing(
    ULONG Direction,
    ULONG Channel
    )
{
    return __atomic_load_n(&RingSlots[CLIENT_SLOT_ASIO][Direction][Channel], __ATOMIC_ACQUIRE);
}

VOID
CClientRouter::Initialize()
{
    KeInitializeSpinLock(&PlaybackLock);
    KeInitializeSpinLock(&CaptureLock);
}

//
// The stream-lock pair. Everything the completion routines read without a
// lock of their own (masks, FIFO and ring pointers, loopback indices, the
// route table, period entries) changes under both locks, so that once they
// are released no completion still uses what was replaced. Lock order:
// playback, then capture, everywhere.
//
_IRQL_raises_(DISPATCH_LEVEL)
VOID
CClientRouter::AcquireStreamLocks(
    PKIRQL Irql
    )
{
    KeAcquireSpinLock(&PlaybackLock, Irql);
    KeAcquireSpinLockAtDpcLevel(&CaptureLock);
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID
CClientRouter::ReleaseStreamLocks(
    KIRQL Irql
    )
{
    KeReleaseSpinLockFromDpcLevel(&CaptureLock);
    KeReleaseSpinLock(&PlaybackLock, Irql);
}

// The lock of one direction: what its completion routine holds.
PKSPIN_LOCK
CClientRouter::DirectionLock(
    ULONG Direction
    )
{
    NT_ASSERT(Direction < CLIENT_DIRECTIONS);
    return Direction == CLIENT_DIRECTION_OUTPUT ? &PlaybackLock : &CaptureLock;
}

//
// Loopback buffers: made once, cleared with the indices.
//

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CClientRouter::AllocateLoopbackBuffers()
{
    PAGED_CODE();
    if (LoopbackBuffers != NULL) {
        return STATUS_SUCCESS;
    }
    LoopbackBuffers = static_cast<PLONG>(ExAllocatePoolZero(NonPagedPoolNx, LOOPBACK_BYTES, TAG_CHILD_ID));
    if (LoopbackBuffers == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(LoopbackWrite, sizeof(LoopbackWrite));
    RtlZeroMemory(LoopbackRead, sizeof(LoopbackRead));
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CClientRouter::FreeLoopbackBuffers()
{
    PAGED_CODE();
    KIRQL irql;
    PLONG buffers;

    // Withdrawn under both locks: a completion still running sees either
    // the buffers or none.
    AcquireStreamLocks(&irql);
    buffers = LoopbackBuffers;
    LoopbackBuffers = NULL;
    ReleaseStreamLocks(irql);
    if (buffers != NULL) {
        ExFreePoolWithTag(buffers, TAG_CHILD_ID);
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CClientRouter::ClearLoopback()
{
    PAGED_CODE();
    KIRQL irql;

    AcquireStreamLocks(&irql);
    if (LoopbackBuffers != NULL) {
        RtlZeroMemory(LoopbackBuffers, LOOPBACK_BYTES);
    }
    RtlZeroMemory(LoopbackWrite, sizeof(LoopbackWrite));
    RtlZeroMemory(LoopbackRead, sizeof(LoopbackRead));
    ReleaseStreamLocks(irql);
}

_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::ResetLoopbackIndices(
    ULONG Device,
    ULONG Port
    )
{
    KIRQL irql;

    NT_ASSERT(Device < CNTRL_ROUTE_DEVICES && Port < CNTRL_CHANNELS);
    AcquireStreamLocks(&irql);
    LoopbackWrite[Device][Port] = 0;
    LoopbackRead[Device][Port] = 0;
    ReleaseStreamLocks(irql);
}

//
// Channels on and off.
//

_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::SwitchChannel(
    ULONG Slot,
    ULONG Direction,
    ULONG Channel,
    BOOLEAN On
    )
{
    volatile LONG* mask = reinterpret_cast<volatile LONG*>(&ChannelMasks[Slot][Direction]);
    LONG bit = static_cast<LONG>(1UL << Channel);
    KIRQL irql;

    NT_ASSERT(Slot < CLIENT_SLOT_COUNT && Direction < CLIENT_DIRECTIONS && Channel < CNTRL_CHANNELS);
    if (On) {
        InterlockedOr(mask, bit);
        return;
    }
    // Under the direction's lock, which its completion holds while it reads
    // the mask and the client's buffers: once this returns, no completion
    // touches the channel's FIFO or ring, so its owner may let it go.
    KeAcquireSpinLock(DirectionLock(Direction), &irql);
    InterlockedAnd(mask, ~bit);
    KeReleaseSpinLock(DirectionLock(Direction), irql);
}

// Channels the ASIO start leaves out stop here: under both locks, as any
// channel that stops.
_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::SetAsioMasks(
    ULONG OutputMask,
    ULONG InputMask
    )
{
    KIRQL irql;

    AcquireStreamLocks(&irql);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&ChannelMasks[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_OUTPUT]),
                        static_cast<LONG>(OutputMask));
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&ChannelMasks[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_INPUT]),
                        static_cast<LONG>(InputMask));
    ReleaseStreamLocks(irql);
}

BOOLEAN
CClientRouter::AnyChannelActive()
{
    for (ULONG s = 0; s < CLIENT_SLOT_COUNT; s++) {
        for (ULONG d = 0; d < CLIENT_DIRECTIONS; d++) {
            if (ChannelMask(s, d) != 0) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

//
// Client FIFOs and ASIO rings: attached and published under both locks, so
// that a completion sees a buffer whole or not at all, and once a detach or
// withdrawal returns no completion is still inside the old one.
//

_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::AttachFifo(
    ULONG Slot,
    ULONG Direction,
    ULONG FirstChannel,
    ULONG EndChannel,
    PFRAME_FIFO Fifo
    )
{
    KIRQL irql;

    NT_ASSERT(Slot < CLIENT_SLOT_COUNT && Direction < CLIENT_DIRECTIONS && EndChannel <= CNTRL_CHANNELS);
    AcquireStreamLocks(&irql);
    for (ULONG channel = FirstChannel; channel < EndChannel; channel++) {
        ClientFifos[Slot][Direction][channel] = Fifo;
    }
    ReleaseStreamLocks(irql);
}

_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::DetachFifo(
    ULONG Slot,
    ULONG Direction,
    ULONG FirstChannel,
    ULONG EndChannel
    )
{
    AttachFifo(Slot, Direction, FirstChannel, EndChannel, NULL);
}

_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::PublishRing(
    ULONG Slot,
    ULONG Direction,
    ULONG Channel,
    struct _ASIO_RING_HEADER* Header,
    ULONG DataOffset,
    ULONG Capacity,
    ULONG BytesPerSample
    )
{
    PASIO_RING_SLOT descriptor = &RingSlotStorage[Slot][Direction][Channel];
    KIRQL irql;

    NT_ASSERT(Slot < CLIENT_SLOT_COUNT && Direction < CLIENT_DIRECTIONS && Channel < CNTRL_CHANNELS);
    NT_ASSERT(Capacity != 0 && (Capacity & (Capacity - 1)) == 0);
    // The descriptor is rewritten only while no slot points at it.
    AcquireStreamLocks(&irql);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&RingSlots[Slot][Direction][Channel]), NULL);
    descriptor->Header = Header;
    descriptor->Data = reinterpret_cast<PLONG>(reinterpret_cast<PUCHAR>(Header) + DataOffset);
    descriptor->Capacity = Capacity;
    descriptor->IndexMask = 2 * Capacity - 1;
    descriptor->SlotMask = Capacity - 1;
    descriptor->BytesPerSample = BytesPerSample;
    descriptor->ChunkLength = 0;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&RingSlots[Slot][Direction][Channel]), descriptor);
    ReleaseStreamLocks(irql);
}

_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::WithdrawRing(
    ULONG Slot,
    ULONG Direction,
    ULONG Channel
    )
{
    KIRQL irql;

    NT_ASSERT(Slot < CLIENT_SLOT_COUNT && Direction < CLIENT_DIRECTIONS && Channel < CNTRL_CHANNELS);
    AcquireStreamLocks(&irql);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&RingSlots[Slot][Direction][Channel]), NULL);
    ReleaseStreamLocks(irql);
}

_IRQL_requires_max_(APC_LEVEL)
VOID
CClientRouter::WithdrawAllRings()
{
    KIRQL irql;

    AcquireStreamLocks(&irql);
    for (ULONG slot = 0; slot < CLIENT_SLOT_COUNT; slot++) {
        for (ULONG direction = 0; direction < CLIENT_DIRECTIONS; direction++) {
            for (ULONG channel = 0; channel < CNTRL_CHANNELS; channel++) {
                InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&RingSlots[slot][direction][channel]),
                                           NULL);
            }
        }
    }
    ReleaseStreamLocks(irql);
}

// A stream that has fewer than two URBs in flight has lost its rhythm.
static BOOLEAN
StreamStalled(
    PUSB_STREAM Stream
    )
{
    return Stream != NULL && Stream->InFlight < 2;
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::SetClientChannel(
    ULONG Slot,
    ULONG Direction,
    ULONG Channel,
    BOOLEAN On
    )
{
    PAGED_CODE();

    if (StatusPage == NULL || Slot >= CLIENT_SLOT_COUNT || Direction >= CLIENT_DIRECTIONS ||
        Channel >= CNTRL_CHANNELS) {
        return;
    }

    // The streams looked at here are freed by a stop on another thread; the
    // stop mutex (recursive) keeps them while this looks and restarts.
    if (KeWaitForSingleObject(&StopMutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
        return;
    }
    if (On) {
        // A stalled stream is restarted whatever else runs: every client
        // depends on it, not only the one asking.
        BOOLEAN stalled = StreamStalled(PlaybackStream) || StreamStalled(CaptureStream);
        BOOLEAN wasActive;

        if (stalled) {
            StopStreaming();
        }
        wasActive = Router.AnyChannelActive();
        // The ASIO slot's masks are set whole by the ASIO start.
        if (Slot != CLIENT_SLOT_ASIO) {
            Router.SwitchChannel(Slot, Direction, Channel, TRUE);
        }
        if (!wasActive || stalled) {
            if (!Streaming) {
                StartStreaming();
            }
            ResetPendingPeriods(FALSE);
            if (!Streaming) {
                Router.SwitchChannel(Slot, Direction, Channel, FALSE);
            }
        }
    } else {
        // Synchronous: once this returns no completion touches the channel's
        // FIFO or ring.
        Router.SwitchChannel(Slot, Direction, Channel, FALSE);
        if (!Router.AnyChannelActive()) {
            if (PlaybackStream != NULL) {
                Router.ClearLoopback();
            }
            ResetPendingPeriods(FALSE);
        }
        RtlZeroMemory(StatusPage->OutputPeaks, sizeof(StatusPage->OutputPeaks));
        RtlZeroMemory(StatusPage->InputPeaks, sizeof(StatusPage->InputPeaks));
    }
    Router.ResetLoopbackIndices(Slot, Channel);
    KeReleaseMutex(&StopMutex, FALSE);
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CClientRouter::ResetActiveClientFifos()
{
    PAGED_CODE();
    KIRQL irql;

    AcquireStreamLocks(&irql);
    for (ULONG s = 0; s < FIFO_SLOTS; s++) {
        for (ULONG d = 0; d < CLIENT_DIRECTIONS; d++) {
            ULONG mask = ChannelMask(s, d);
            for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
                PFRAME_FIFO fifo = ClientFifos[s][d][k];
                if ((mask & (1UL << k)) == 0 || fifo == NULL) {
                    continue;
                }
                // The client keeps using its FIFO across the restart, so the
                // engine moves only its own index: it drops what it had not
                // yet played, and leaves captured frames for the client to
                // take (rewinding the write index would rewrite frames the
                // client may be reading).
                if (d == CLIENT_DIRECTION_OUTPUT) {
                    FifoAdvanceRead(fifo, FifoReadAvailable(fifo));
                }
            }
        }
    }
    ReleaseStreamLocks(irql);
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::AsioStart(
    ULONG OutputMask,
    ULONG InputMask,
    BOOLEAN Start
    )
{
    PAGED_CODE();

    OutputMask &= CHANNEL_BITS;
    InputMask &= CHANNEL_BITS;
    if (!Start) {
        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            if ((OutputMask & (1UL << k)) != 0) {
                SetClientChannel(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT, k, FALSE);
            }
            if ((InputMask & (1UL << k)) != 0) {
                SetClientChannel(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT, k, FALSE);
            }
        }
        return;
    }
    // ASIO's first channels start on fresh streams whose first URBs are
    // built with the ASIO masks already set: capture frame 0 is the first
    // sample of every input ring and the first playback URBs take from the
    // primed output rings, so the loop through the host has the same length
    // at every start. The other clients keep their channels and start again
    // from empty FIFOs.
    if (KeWaitForSingleObject(&StopMutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
        return;
    }
    if (Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) == 0 &&
        Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT) == 0) {
        BOOLEAN restart = Streaming;

        if (restart) {
            StopStreaming();
        }
        Router.SetAsioMasks(OutputMask, InputMask);
        if (NT_SUCCESS(StartStreaming())) {
            ResetPendingPeriods(FALSE);
        }
        if (restart) {
            Router.ResetActiveClientFifos();
        }
    }
    // The stalled-stream check and the loopback indices of each channel.
    for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
        if ((OutputMask & (1UL << k)) != 0) {
            SetClientChannel(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT, k, TRUE);
        }
        if ((InputMask & (1UL << k)) != 0) {
            SetClientChannel(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT, k, TRUE);
        }
    }
    Router.SetAsioMasks(OutputMask, InputMask);
    KeReleaseMutex(&StopMutex, FALSE);
    if (DeviceState != NULL) {
        SignalEventSlot(DeviceState, EVENT_SLOT_ASIO_1);
        SignalEventSlot(DeviceState, EVENT_SLOT_ASIO_2);
    }
}

// Bits 0..5 name output channels, bits 16..21 input channels.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::AsioEnableChannels(
    ULONG ChannelMask,
    BOOLEAN On
    )
{
    PAGED_CODE();
    for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
        if ((ChannelMask & (1UL << k)) != 0) {
            SetClientChannel(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT, k, On);
        }
        if ((ChannelMask & (1UL << (16 + k))) != 0) {
            SetClientChannel(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT, k, On);
        }
    }
}

//
// Settings changes that touch the routing buffers.
//

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::ApplyRouteChanges(
    const CNTRL_SETTINGS_BLOCK* New,
    const CNTRL_SETTINGS_BLOCK* Current
    )
{
    PAGED_CODE();
    KIRQL irql;

    // A ring's memory is released only under the ASIO table mutex, so while
    // it is held the registered input rings stay. Lock order: SettingsMutex
    // (the apply), the ASIO table mutex, then the playback and capture locks.
    AcquireAsioTable();
    Router.ZeroUnroutedInputRings(New, Current);
    Router.AcquireStreamLocks(&irql);
    // A virtual mix switched while nobody plays outputs 0-1: the periods
    // already mixed with the old setting go.
    if (Router.ApplyRoutes(New, Current) && PlaybackFifoStorage != NULL) {
        FifoReset(&PlaybackFifo);
        FifoClear(&PlaybackFifo);
        PlaybackStaging = 0;
    }
    Router.ReleaseStreamLocks(irql);
    ReleaseAsioTable();
}

// Called with the ASIO table mutex held. The data of an input ring that
// loses its route is zeroed here at PASSIVE_LEVEL (a ring may be megabytes,
// too much for a spin lock), before ApplyRoutes sets its indices to 0: what
// capture writes meanwhile lies past the new write index and is never read.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CClientRouter::ZeroUnroutedInputRings(
    const CNTRL_SETTINGS_BLOCK* New,
    const CNTRL_SETTINGS_BLOCK* Current
    )
{
    PAGED_CODE();
    for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
        ULONG entry = CLIENT_SLOT_ASIO * CNTRL_CHANNELS + k;

        if (New->Routes[entry].InAct != Current->Routes[entry].InAct && New->Routes[entry].InAct == 0) {
            PASIO_RING_SLOT ring = LoadRing(CLIENT_DIRECTION_INPUT, k);
            if (ring != NULL) {
                RtlZeroMemory(ring->Data, ring->Capacity * sizeof(LONG));
            }
        }
    }
}

// With both stream locks held.
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN
CClientRouter::ApplyRoutes(
    const CNTRL_SETTINGS_BLOCK* New,
    const CNTRL_SETTINGS_BLOCK* Current
    )
{
    BOOLEAN outputsPlayed = FALSE;

    for (ULONG d = 0; d < CNTRL_ROUTE_DEVICES; d++) {
        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            ULONG entry = d * CNTRL_CHANNELS + k;

            if (New->Routes[entry].InAct == Current->Routes[entry].InAct) {
                continue;
            }
            LoopbackWrite[d][k] = 0;
            LoopbackRead[d][k] = 0;
            // The client's input no longer comes from a route: whatever the
            // route left in the ASIO ring goes. A client FIFO is left alone:
            // its read index is its reader's, and what the route delivered
            // is audio the reader is owed.
            if (New->Routes[entry].InAct == 0 && d == CLIENT_SLOT_ASIO) {
                PASIO_RING_SLOT ring = LoadRing(CLIENT_DIRECTION_INPUT, k);
                // The ring's channel has no route into it now, and the
                // capture completions are held off by the stream locks.
                AsioRingReset(ring != NULL ? ring->Header : NULL);
            }
        }
    }
    // The completions read the routes only from here, under their locks:
    // each period sees the old table or the new one, whole.
    RtlCopyMemory(ActiveRoutes.Routes, New->Routes, sizeof(ActiveRoutes.Routes));
    ActiveRoutes.MixVirtual12 = New->MixVirtual12;
    ActiveRoutes.MixVirtual34 = New->MixVirtual34;

    if (New->MixVirtual12 == Current->MixVirtual12 && New->MixVirtual34 == Current->MixVirtual34) {
        return FALSE;
    }
    for (ULONG s = 0; s <= CLIENT_SLOT_ASIO; s++) {
        if ((ChannelMask(s, CLIENT_DIRECTION_OUTPUT) & 0x3) != 0) {
            outputsPlayed = TRUE;
        }
    }
    return !outputsPlayed;
}

//
// The capture hand-over. Under the capture lock.
//

_IRQL_requires_(DISPATCH_LEVEL)
VOID
CClientRouter::DistributeCapture(
    const LONG* Period,
    ULONG Frames,
    PCNTRL_STATUS_PAGE Page
    )
{
    ULONG frames = Frames;
    PCNTRL_STATUS_PAGE page = Page;
    BOOLEAN routing = LoopbackBuffers != NULL;
    MIX_FIFO fifos[FIFO_SLOTS * CNTRL_CHANNELS];
    ULONG fifoCount = 0;

    if (page != NULL && page->MeteringEnabled != 0) {
        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            page->InputPeaks[k] = PeakOf(Period + k, CNTRL_CHANNELS, frames);
        }
    }

    for (ULONG j = 0; j < CLIENT_SLOT_COUNT; j++) {
        ULONG mask = ChannelMask(j, CLIENT_DIRECTION_INPUT);

        for (ULONG k = 0; k < CNTRL_CHANNELS && mask != 0; k++) {
            const LONG* source = Period + k;
            ULONG sourceStride = CNTRL_CHANNELS;
            PLONG loopback = NULL;

            if ((mask & (1UL << k)) == 0) {
                continue;
            }
            if (routing && ActiveRoutes.Routes[j * CNTRL_CHANNELS + k].InAct != 0) {
                ULONG read = LoopbackRead[j][k];
                loopback = LoopbackBuffer(j, k, read);
                source = loopback;
                sourceStride = 1;
                if (read != LoopbackWrite[j][k]) {
                    LoopbackRead[j][k] = (read + 1) % LOOPBACK_BUFFERS;
                }
            }

            if (j == CLIENT_SLOT_ASIO) {
                PASIO_RING_SLOT ring = LoadRing(CLIENT_DIRECTION_INPUT, k);
                if (ring != NULL) {
                    // The producer's side: its own index, and the reader's
                    // with acquire, so the slots it released are done with.
                    ULONG write = RingLoadIndex(ring->Header->WriteIndex, std::memory_order_relaxed);
                    ULONG read = RingLoadIndex(ring->Header->ReadIndex, std::memory_order_acquire);
                    ULONG room = ring->Capacity - RingHeld(write, read, ring->IndexMask, ring->Capacity);
                    ULONG count = room < frames ? room : frames;
                    SAMPLE_RUNS runs;

                    RingRuns(ring, write, count, &runs);
                    ScatterInto(&runs, source, sourceStride);
                    RingStoreIndex(ring->Header->WriteIndex, (write + count) & ring->IndexMask,
                                   std::memory_order_release);
                }
            } else if (j < FIFO_SLOTS) {
                PFRAME_FIFO fifo = ClientFifos[j][CLIENT_DIRECTION_INPUT][k];
                if (fifo != NULL) {
                    PMIX_FIFO entry = TakeFifo(fifos, &fifoCount, fifo, frames, TRUE);
                    if (entry->Usable) {
                        SAMPLE_RUNS runs;
                        FifoColumnRuns(entry, k, &runs);
                        ScatterInto(&runs, source, sourceStride);
                    }
                }
            }

            if (loopback != NULL) {
                RtlZeroMemory(loopback, frames * sizeof(LONG));
            }
        }
    }
    // One commit per FIFO, after all of its channels.
    for (ULONG i = 0; i < fifoCount; i++) {
        if (fifos[i].Usable) {
            FifoAdvanceWrite(fifos[i].Fifo, static_cast<int32_t>(fifos[i].FirstFrames + fifos[i].SecondFrames));
        }
    }

    // Hardware inputs routed elsewhere: into the buffer the destination
    // reads next.
    if (routing) {
        BOOLEAN arrived[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS] = {};

        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            VIREO_ROUTE_ENTRY entry = ActiveRoutes.Routes[PHYSICAL_ROUTE_FIRST + k];
            SAMPLE_RUNS source = {{const_cast<PLONG>(Period + k), NULL}, {frames, 0}, CNTRL_CHANNELS};
            ULONG device;
            ULONG port;
            ULONG read;

            if (entry.OutAct == 0 || !RouteDestination(&entry, &device, &port)) {
                continue;
            }
            read = LoopbackRead[device][port];
            MixRunsInto(LoopbackBuffer(device, port, read), 1, &source,
                        arrived[device][port] || read != LoopbackWrite[device][port]);
            arrived[device][port] = TRUE;
        }
    }
}

//
// The playback mix. Under the playback lock.
//

// Takes every client source of this period once: the FIFOs' regions and the
// rings' indices.
VOID
CClientRouter::GatherSources(
    ULONG Frames,
    PMIX_SOURCES Sources
    )
{
    ULONG asioMask = ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT);
    ULONG rings = 0;
    BOOLEAN full = TRUE;

    Sources->FifoCount = 0;
    for (ULONG o = 0; o < FIFO_SLOTS; o++) {
        ULONG mask = ChannelMask(o, CLIENT_DIRECTION_OUTPUT);
        for (ULONG v = 0; v < CNTRL_CHANNELS; v++) {
            PFRAME_FIFO fifo = ClientFifos[o][CLIENT_DIRECTION_OUTPUT][v];
            Sources->FifoOf[o][v] = NULL;
            if ((mask & (1UL << v)) != 0 && fifo != NULL) {
                Sources->FifoOf[o][v] = TakeFifo(Sources->Fifos, &Sources->FifoCount, fifo, Frames, FALSE);
            }
        }
    }
    for (ULONG v = 0; v < CNTRL_CHANNELS; v++) {
        PASIO_RING_SLOT slot = (asioMask & (1UL << v)) != 0 ? LoadRing(CLIENT_DIRECTION_OUTPUT, v) : NULL;

        Sources->Rings[v].Slot = slot;
        if (slot == NULL) {
            continue;
        }
        // The consumer's side: the writer's index with acquire, so the
        // samples it covers are there before they are mixed.
        Sources->Rings[v].ReadIndex = RingLoadIndex(slot->Header->ReadIndex, std::memory_order_relaxed);
        Sources->Rings[v].Fill =
            RingHeld(RingLoadIndex(slot->Header->WriteIndex, std::memory_order_acquire), Sources->Rings[v].ReadIndex,
                     slot->IndexMask, slot->Capacity);
        rings++;
        if (Sources->Rings[v].Fill < Frames) {
            full = FALSE;
        }
    }
    // ASIO plays only whole periods on all its channels at once; a short
    // ring keeps its samples for the next period.
    Sources->AsioReady = rings != 0 && full;
}

// The samples output channel v of slot o plays this period; FALSE for none.
static BOOLEAN
SourceOf(
    const MIX_SOURCES* Sources,
    ULONG Slot,
    ULONG Channel,
    ULONG Frames,
    PSAMPLE_RUNS Runs
    )
{
    if (Slot < FIFO_SLOTS) {
        const MIX_FIFO* entry = Sources->FifoOf[Slot][Channel];
        if (entry == NULL || !entry->Usable) {
            return FALSE;
        }
        FifoColumnRuns(entry, Channel, Runs);
        return TRUE;
    }
    if (Slot == CLIENT_SLOT_ASIO && Sources->AsioReady && Sources->Rings[Channel].Slot != NULL) {
        const MIX_RING* ring = &Sources->Rings[Channel];
        ULONG count = ring->Fill < Frames ? ring->Fill : Frames;

        RingRuns(ring->Slot, ring->ReadIndex, count, Runs);
        ring->Slot->ChunkLength = count;
        return TRUE;
    }
    return FALSE;
}

_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN
CClientRouter::MixPlayback(
    PFRAME_FIFO PlaybackFifo,
    ULONG Frames,
    PCNTRL_STATUS_PAGE Page
    )
{
    ULONG frames = Frames;
    PCNTRL_STATUS_PAGE page = Page;
    BOOLEAN metering = page != NULL && page->MeteringEnabled != 0;
    BOOLEAN routing = LoopbackBuffers != NULL;
    ULONG arrivals[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS] = {};
    ULONG contributions[CNTRL_CHANNELS] = {};
    MIX_SOURCES sources;
    PVOID first;
    PVOID second;
    int32_t firstCount;
    int32_t secondCount;
    PLONG period;

    // No room for a period: no client is read and nothing is routed, so
    // nobody loses audio to a period that could not be kept.
    if (FifoGetWriteRegions(PlaybackFifo, 1, &first, &firstCount, &second, &secondCount) != 1) {
        return FALSE;
    }
    period = static_cast<PLONG>(first);
    RtlZeroMemory(period, frames * STREAM_PERIOD_BYTES_PER_FRAME);

    if (routing) {
        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            VIREO_ROUTE_ENTRY entry = ActiveRoutes.Routes[PHYSICAL_ROUTE_FIRST + k];
            ULONG device;
            ULONG port;
            if (entry.OutAct != 0 && RouteDestination(&entry, &device, &port)) {
                arrivals[device][port]++;
            }
        }
    }
    GatherSources(frames, &sources);

    for (ULONG o = 0; o < CLIENT_SLOT_COUNT; o++) {
        ULONG mask = ChannelMask(o, CLIENT_DIRECTION_OUTPUT);

        for (ULONG v = 0; v < CNTRL_CHANNELS && mask != 0; v++) {
            VIREO_ROUTE_ENTRY entry;
            SAMPLE_RUNS runs;
            BOOLEAN present;
            ULONG device;
            ULONG port;

            if ((mask & (1UL << v)) == 0) {
                continue;
            }
            contributions[v]++;
            entry = ActiveRoutes.Routes[o * CNTRL_CHANNELS + v];
            present = SourceOf(&sources, o, v, frames, &runs);
            // A routed source with RouteMute 1 stays off the hardware output;
            // the zeroed period stands for its contribution.
            if (present && !(entry.OutAct != 0 && entry.RouteMute == 1)) {
                MixRunsInto(period + v, CNTRL_CHANNELS, &runs, contributions[v] > 1);
            }
            if (metering) {
                page->OutputPeaks[v] = PeakOf(period + v, CNTRL_CHANNELS, frames);
            }
            if (routing && entry.OutAct != 0 && RouteDestination(&entry, &device, &port)) {
                PLONG buffer = LoopbackBuffer(device, port, LoopbackWrite[device][port]);
                BOOLEAN firstArrival = arrivals[device][port] == 0;

                arrivals[device][port]++;
                if (present) {
                    MixRunsInto(buffer, 1, &runs, !firstArrival);
                } else if (firstArrival) {
                    // A source without audio this period routes silence, not
                    // what the buffer held ten periods ago.
                    RtlZeroMemory(buffer, frames * sizeof(LONG));
                }
            }
        }
    }
    if (routing) {
        for (ULONG d = 0; d < CNTRL_ROUTE_DEVICES; d++) {
            for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
                if (arrivals[d][k] != 0) {
                    LoopbackWrite[d][k] = (LoopbackWrite[d][k] + 1) % LOOPBACK_BUFFERS;
                }
            }
        }
    }

    if (ActiveRoutes.MixVirtual12 != 0) {
        MixVirtualChannels(period, 2, frames, &sources);
    }
    if (ActiveRoutes.MixVirtual34 != 0) {
        MixVirtualChannels(period, 4, frames, &sources);
    }
    FifoAdvanceWrite(PlaybackFifo, 1);

    // The reads, committed once per FIFO and ring.
    for (ULONG i = 0; i < sources.FifoCount; i++) {
        if (sources.Fifos[i].Usable) {
            FifoAdvanceRead(sources.Fifos[i].Fifo, static_cast<int32_t>(frames));
        }
    }
    for (ULONG v = 0; v < CNTRL_CHANNELS; v++) {
        PASIO_RING_SLOT slot = sources.Rings[v].Slot;
        if (slot != NULL && slot->ChunkLength != 0) {
            RingStoreIndex(slot->Header->ReadIndex, (sources.Rings[v].ReadIndex + slot->ChunkLength) & slot->IndexMask,
                           std::memory_order_release);
            slot->ChunkLength = 0;
        }
    }
    return TRUE;
}

// The virtual pair (FirstSource, FirstSource + 1) onto outputs 0 and 1. It
// reads the sources the period already took; nothing more is consumed.
_IRQL_requires_(DISPATCH_LEVEL)
VOID
CClientRouter::MixVirtualChannels(
    PLONG Period,
    ULONG FirstSource,
    ULONG Frames,
    const struct _MIX_SOURCES* Sources
    )
{
    static const ULONG virtualSlots[] = {CLIENT_SLOT_WAVERT, CLIENT_SLOT_ASIO};
    ULONG frames = Frames;

    if (FirstSource + 1 >= CNTRL_CHANNELS) [[unlikely]] {
        return;
    }
    for (ULONG j = 0; j < 2; j++) {
        ULONG channel = FirstSource + j;
        ULONG count = 0;

        // A slot playing output j itself means the pair is added to it.
        for (ULONG s = 0; s < CLIENT_SLOT_COUNT; s++) {
            if ((ChannelMask(s, CLIENT_DIRECTION_OUTPUT) & (1UL << j)) != 0) {
                count += 3;
            }
        }
        for (ULONG slot : virtualSlots) {
            VIREO_ROUTE_ENTRY entry = ActiveRoutes.Routes[slot * CNTRL_CHANNELS + channel];
            SAMPLE_RUNS runs;

            if ((ChannelMask(slot, CLIENT_DIRECTION_OUTPUT) & (1UL << channel)) == 0 ||
                (entry.OutAct != 0 && entry.RouteMute == 1)) {
                continue;
            }
            count++;
            if (SourceOf(Sources, slot, channel, frames, &runs)) {
                MixRunsInto(Period + j, CNTRL_CHANNELS, &runs, count >= 2);
            }
        }
    }
}
