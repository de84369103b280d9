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
    BOOLEAN AsioShort;              // rings registered, one lacks the period
} MIX_SOURCES, *PMIX_SOURCES;

//
// Samples. The per-period work runs in chunks of MIX_CHUNK_FRAMES frames: a
// chunk of the interleaved period is split into (or built from) one column
// per channel, so that every inner loop walks contiguous samples or a fixed
// stride, stays in the first-level cache and leaves the compiler free to
// vectorise it. The columns belong to the router, one set per direction,
// used under that direction's lock (client_router.h).
//

// The 32-bit sum, held at full scale instead of wrapping. A sum overflows
// when its sign differs from both operands' (which then agree); it is then
// 0x7FFFFFFF for two positive operands and 0x80000000 for two negative ones.
static inline LONG
SaturatingAdd(
    LONG A,
    LONG B
    )
{
    ULONG sum = static_cast<ULONG>(A) + static_cast<ULONG>(B);
    ULONG overflow = static_cast<ULONG>(
        static_cast<LONG>((static_cast<ULONG>(A) ^ sum) & (static_cast<ULONG>(B) ^ sum)) >> 31);
    ULONG limit = static_cast<ULONG>(A >> 31) ^ 0x7FFFFFFFUL;

    return static_cast<LONG>((sum & ~overflow) | (limit & overflow));
}

// A peak meter. Its reading is the largest magnitude of the samples in seven
// bits, a negative x counting as -x-1 so that full scale reads the same both
// ways. The reading depends only on each sample's top 16 bits, and since the
// magnitude grows away from zero on both sides, the largest one belongs to
// the highest or the lowest sample; so the meter keeps the range of the top
// halves, two 16-bit extremes that the vectoriser takes eight at a time.
typedef struct _PEAK_METER {
    SHORT High;
    SHORT Low;
} PEAK_METER, *PPEAK_METER;

static inline VOID
MeterSamples(
    PPEAK_METER Meter,
    const LONG* __restrict Samples,
    ULONG Count
    )
{
    SHORT high = Meter->High;
    SHORT low = Meter->Low;

    for (size_t i = 0; i < Count; i++) {
        SHORT top = static_cast<SHORT>(Samples[i] >> 16);
        high = top > high ? top : high;
        low = top < low ? top : low;
    }
    Meter->High = high;
    Meter->Low = low;
}

static inline USHORT
TopMagnitude(
    SHORT Top
    )
{
    return static_cast<USHORT>(Top ^ (Top >> 15));
}

// The meter's reading: the largest magnitude in its top seven bits.
static inline UCHAR
MeterReading(
    const PEAK_METER* Meter
    )
{
    USHORT high = TopMagnitude(Meter->High);
    USHORT low = TopMagnitude(Meter->Low);

    return static_cast<UCHAR>((high > low ? high : low) >> 8);
}

// Count samples from Source (every Stride-th) into the contiguous
// Destination, copied or saturating-added. The strides the clients use
// (1: a ring or mono FIFO, 2: a stereo FIFO, 6: the period) get loops of
// their own, which the compiler vectorises.
template <ULONG Stride, bool Add>
static inline VOID
GatherFixed(
    LONG* __restrict Destination,
    const LONG* __restrict Source,
    ULONG Count
    )
{
    for (size_t i = 0; i < Count; i++) {
        Destination[i] = Add ? SaturatingAdd(Destination[i], Source[i * Stride]) : Source[i * Stride];
    }
}

template <bool Add>
static VOID
Gather(
    PLONG Destination,
    const LONG* Source,
    ULONG Stride,
    ULONG Count
    )
{
    switch (Stride) {
    case 1:
        GatherFixed<1, Add>(Destination, Source, Count);
        break;
    case 2:
        GatherFixed<2, Add>(Destination, Source, Count);
        break;
    case CNTRL_CHANNELS:
        GatherFixed<CNTRL_CHANNELS, Add>(Destination, Source, Count);
        break;
    default:
        for (size_t i = 0; i < Count; i++) {
            Destination[i] = Add ? SaturatingAdd(Destination[i], Source[i * Stride]) : Source[i * Stride];
        }
        break;
    }
}

static inline VOID
GatherColumn(
    PLONG Destination,
    const LONG* Source,
    ULONG Stride,
    ULONG Count,
    BOOLEAN Add
    )
{
    if (Add) {
        Gather<true>(Destination, Source, Stride, Count);
    } else {
        Gather<false>(Destination, Source, Stride, Count);
    }
}

// Count contiguous samples into every Stride-th sample of Destination.
template <ULONG Stride>
static inline VOID
ScatterFixed(
    LONG* __restrict Destination,
    const LONG* __restrict Source,
    ULONG Count
    )
{
    for (size_t i = 0; i < Count; i++) {
        Destination[i * Stride] = Source[i];
    }
}

static VOID
ScatterColumn(
    PLONG Destination,
    ULONG Stride,
    const LONG* Source,
    ULONG Count
    )
{
    switch (Stride) {
    case 1:
        ScatterFixed<1>(Destination, Source, Count);
        break;
    case 2:
        ScatterFixed<2>(Destination, Source, Count);
        break;
    default:
        for (size_t i = 0; i < Count; i++) {
            Destination[i * Stride] = Source[i];
        }
        break;
    }
}

// The two columns of a stereo frame at once: Count frames of two samples
// from (or to) two contiguous columns. Writing both in one pass touches each
// cache line of the client's buffer once.
static inline VOID
ScatterPair(
    LONG* __restrict Destination,
    const LONG* __restrict Left,
    const LONG* __restrict Right,
    ULONG Count
    )
{
    for (size_t i = 0; i < Count; i++) {
        Destination[2 * i] = Left[i];
        Destination[2 * i + 1] = Right[i];
    }
}

template <bool Add>
static inline VOID
GatherPair(
    LONG* __restrict Left,
    LONG* __restrict Right,
    const LONG* __restrict Source,
    ULONG Count
    )
{
    for (size_t i = 0; i < Count; i++) {
        Left[i] = Add ? SaturatingAdd(Left[i], Source[2 * i]) : Source[2 * i];
        Right[i] = Add ? SaturatingAdd(Right[i], Source[2 * i + 1]) : Source[2 * i + 1];
    }
}

// TRUE when Second is the column right of First in the same stereo buffer.
static inline BOOLEAN
IsStereoPair(
    const SAMPLE_RUNS* First,
    const SAMPLE_RUNS* Second
    )
{
    return First->Stride == 2 && Second->Stride == 2 && Second->Data[0] == First->Data[0] + 1 &&
           Second->Count[0] == First->Count[0] && Second->Count[1] == First->Count[1] &&
           (First->Count[1] == 0 || Second->Data[1] == First->Data[1] + 1);
}

// Splits Count interleaved frames into the columns, two channels at a time
// from one 64-bit word: the vectoriser takes three words a frame, where six
// single samples a frame stay scalar. (The indices in these loops are size_t:
// a 32-bit index could wrap, which keeps the vectoriser off strided accesses.)
static inline VOID
SplitFrames(
    const LONG* __restrict Frames,
    ULONG Count,
    MIX_COLUMNS Columns
    )
{
    for (size_t i = 0; i < Count; i++) {
        for (size_t k = 0; k < CNTRL_CHANNELS; k += 2) {
            ULONG64 pair;
            RtlCopyMemory(&pair, &Frames[i * CNTRL_CHANNELS + k], sizeof(pair));
            Columns[k][i] = static_cast<LONG>(static_cast<ULONG>(pair));
            Columns[k + 1][i] = static_cast<LONG>(static_cast<ULONG>(pair >> 32));
        }
    }
}

// Interleaves the columns into Count frames, two channels at a time as one
// 64-bit word, as SplitFrames reads them.
static inline VOID
JoinFrames(
    LONG* __restrict Frames,
    ULONG Count,
    const MIX_COLUMNS Columns
    )
{
    for (size_t i = 0; i < Count; i++) {
        for (size_t k = 0; k < CNTRL_CHANNELS; k += 2) {
            ULONG64 pair = static_cast<ULONG>(Columns[k][i]) |
                           static_cast<ULONG64>(static_cast<ULONG>(Columns[k + 1][i])) << 32;
            RtlCopyMemory(&Frames[i * CNTRL_CHANNELS + k], &pair, sizeof(pair));
        }
    }
}

// Calls Visit(data, stride, count, offset) for the part of samples Start to
// Start + Count - 1 of the runs that they hold; offset counts from Start.
template <typename VISIT>
static inline VOID
VisitRuns(
    const SAMPLE_RUNS* Runs,
    ULONG Start,
    ULONG Count,
    VISIT Visit
    )
{
    ULONG done = 0;
    ULONG position = Start;

    for (ULONG r = 0; r < 2 && done < Count; r++) {
        ULONG length = Runs->Count[r];
        ULONG take;

        if (position >= length) {
            position -= length;
            continue;
        }
        take = length - position;
        if (take > Count - done) {
            take = Count - done;
        }
        Visit(Runs->Data[r] + position * Runs->Stride, Runs->Stride, take, done);
        done += take;
        position = 0;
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

VOID
CClientRouter::SaveAsioOutputReads(
    PASIO_OUTPUT_READS Reads,
    PCNTRL_STATUS_PAGE Page
    )
{
    KIRQL irql;

    KeAcquireSpinLock(&PlaybackLock, &irql);
    for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
        PASIO_RING_SLOT slot = LoadRing(CLIENT_DIRECTION_OUTPUT, k);

        Reads->Slots[k] = slot;
        Reads->Reads[k] = slot != NULL ? RingLoadIndex(slot->Header->ReadIndex, std::memory_order_relaxed) : 0;
    }
    Reads->GapFrames = Page != NULL ? ReadULongNoFence(&Page->AsioOutputGapFrames) : 0;
    KeReleaseSpinLock(&PlaybackLock, irql);
}

VOID
CClientRouter::RestoreAsioOutputReads(
    const ASIO_OUTPUT_READS* Reads,
    PCNTRL_STATUS_PAGE Page
    )
{
    KIRQL irql;

    KeAcquireSpinLock(&PlaybackLock, &irql);
    for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
        PASIO_RING_SLOT slot = LoadRing(CLIENT_DIRECTION_OUTPUT, k);

        if (slot != NULL && slot == Reads->Slots[k]) {
            RingStoreIndex(slot->Header->ReadIndex, Reads->Reads[k], std::memory_order_release);
        }
    }
    if (Page != NULL) {
        WriteULongRelease(&Page->AsioOutputGapFrames, Reads->GapFrames);
    }
    KeReleaseSpinLock(&PlaybackLock, irql);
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

// The buffers (nearly 2 MB) are zeroed with neither stream lock held: they
// are withdrawn under the locks first, so that no completion touches them
// meanwhile (a period in between routes nothing), and published again once
// they are clean. Its callers hold the stop mutex, and the buffers are made
// only at the first start and freed after the last stop, so nothing else
// replaces them meanwhile.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CClientRouter::ClearLoopback()
{
    PAGED_CODE();
    KIRQL irql;
    PLONG buffers;

    AcquireStreamLocks(&irql);
    buffers = LoopbackBuffers;
    LoopbackBuffers = NULL;
    RtlZeroMemory(LoopbackWrite, sizeof(LoopbackWrite));
    RtlZeroMemory(LoopbackRead, sizeof(LoopbackRead));
    ReleaseStreamLocks(irql);

    if (buffers == NULL) {
        return;
    }
    RtlZeroMemory(buffers, LOOPBACK_BYTES);

    AcquireStreamLocks(&irql);
    NT_ASSERT(LoopbackBuffers == NULL);
    LoopbackBuffers = buffers;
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
    BOOLEAN Start,
    PULONG StartFrame
    )
{
    ULONG requested = StartFrame != NULL ? *StartFrame : 0;

    PAGED_CODE();
    if (StartFrame != NULL) {
        *StartFrame = 0;
    }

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
    // primed output rings, and both streams begin on one frame (a start that
    // misses it goes again), so the loop through the host has the same
    // length at every start. The other clients keep their channels and start again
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
        RequestedStartFrame = requested;
        if (NT_SUCCESS(StartStreaming())) {
            ResetPendingPeriods(FALSE);
            // The frame both streams begin on, when the start planned one and
            // kept to it: a host running several devices lines them up by it.
            if (StartFrame != NULL && !StartFrameMissed) {
                *StartFrame = PlannedStartFrame;
            }
        }
        RequestedStartFrame = 0;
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

    Router.AcquireStreamLocks(&irql);
    // A virtual mix switched while nobody plays outputs 0-1: the periods
    // already mixed with the old setting go.
    if (Router.ApplyRoutes(New, Current) && PlaybackFifoStorage != NULL) {
        FifoReset(&PlaybackFifo);
        FifoClear(&PlaybackFifo);
        PlaybackStaging = 0;
    }
    Router.ReleaseStreamLocks(irql);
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
            // The client's own buffer (ASIO ring or WaveRT FIFO) is left
            // alone: its read index is its reader's, what the route delivered
            // is audio the reader is owed, and the next capture period
            // follows it in order. The ASIO worker drops what a ring holds
            // when it starts; emptied from this side under a reader copying
            // out of it, a ring would lose the reader's place and leave its
            // channel behind the others for the rest of the run.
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

// A client column that one capture period fills: its source is hardware
// input Channel, or a loopback buffer when the column is routed.
typedef struct _CAPTURE_TARGET {
    SAMPLE_RUNS Runs;       // shorter than the period when the client has less room
    const LONG* Loopback;
    ULONG Channel;
} CAPTURE_TARGET, *PCAPTURE_TARGET;

// An input ring written this period: its write index moves once its samples are in.
typedef struct _CAPTURE_RING {
    PASIO_RING_SLOT Slot;
    ULONG WriteIndex;
} CAPTURE_RING;

// Every target's share of chunk Start..Start + Count - 1 of the period.
static VOID
FillTargets(
    const CAPTURE_TARGET* Targets,
    ULONG TargetCount,
    const MIX_COLUMNS Columns,
    ULONG Start,
    ULONG Count
    )
{
    for (ULONG t = 0; t < TargetCount; t++) {
        const LONG* source = Targets[t].Loopback != NULL ? Targets[t].Loopback + Start : Columns[Targets[t].Channel];

        if (t + 1 < TargetCount && IsStereoPair(&Targets[t].Runs, &Targets[t + 1].Runs)) {
            const LONG* right =
                Targets[t + 1].Loopback != NULL ? Targets[t + 1].Loopback + Start : Columns[Targets[t + 1].Channel];

            VisitRuns(&Targets[t].Runs, Start, Count, [source, right](PLONG Data, ULONG, ULONG Take, ULONG Offset) {
                ScatterPair(Data, source + Offset, right + Offset, Take);
            });
            t++;
            continue;
        }
        VisitRuns(&Targets[t].Runs, Start, Count, [source](PLONG Data, ULONG Stride, ULONG Take, ULONG Offset) {
            ScatterColumn(Data, Stride, source + Offset, Take);
        });
    }
}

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
    CAPTURE_TARGET targets[CLIENT_SLOT_COUNT * CNTRL_CHANNELS];
    ULONG targetCount = 0;
    CAPTURE_RING rings[CNTRL_CHANNELS];
    ULONG ringCount = 0;
    PLONG consumed[CLIENT_SLOT_COUNT * CNTRL_CHANNELS];
    ULONG consumedCount = 0;
    PEAK_METER meters[CNTRL_CHANNELS] = {};

    // Where each active column goes and what it takes, decided once.
    for (ULONG j = 0; j < CLIENT_SLOT_COUNT; j++) {
        ULONG mask = ChannelMask(j, CLIENT_DIRECTION_INPUT);

        for (ULONG k = 0; k < CNTRL_CHANNELS && mask != 0; k++) {
            PCAPTURE_TARGET target = &targets[targetCount];
            PLONG loopback = NULL;
            BOOLEAN written = FALSE;

            if ((mask & (1UL << k)) == 0) {
                continue;
            }
            if (routing && ActiveRoutes.Routes[j * CNTRL_CHANNELS + k].InAct != 0) {
                ULONG read = LoopbackRead[j][k];
                loopback = LoopbackBuffer(j, k, read);
                if (read != LoopbackWrite[j][k]) {
                    LoopbackRead[j][k] = (read + 1) % LOOPBACK_BUFFERS;
                }
            }
            target->Loopback = loopback;
            target->Channel = k;

            if (j == CLIENT_SLOT_ASIO) {
                PASIO_RING_SLOT ring = LoadRing(CLIENT_DIRECTION_INPUT, k);
                if (ring != NULL) {
                    // The producer's side: its own index, and the reader's
                    // with acquire, so the slots it released are done with.
                    ULONG write = RingLoadIndex(ring->Header->WriteIndex, std::memory_order_relaxed);
                    ULONG read = RingLoadIndex(ring->Header->ReadIndex, std::memory_order_acquire);
                    ULONG room = ring->Capacity - RingHeld(write, read, ring->IndexMask, ring->Capacity);
                    ULONG count = room < frames ? room : frames;

                    RingRuns(ring, write, count, &target->Runs);
                    rings[ringCount].Slot = ring;
                    rings[ringCount].WriteIndex = (write + count) & ring->IndexMask;
                    ringCount++;
                    written = TRUE;
                }
            } else if (j < FIFO_SLOTS) {
                PFRAME_FIFO fifo = ClientFifos[j][CLIENT_DIRECTION_INPUT][k];
                if (fifo != NULL) {
                    PMIX_FIFO entry = TakeFifo(fifos, &fifoCount, fifo, frames, TRUE);
                    if (entry->Usable) {
                        FifoColumnRuns(entry, k, &target->Runs);
                        written = TRUE;
                    }
                }
            }
            if (written) {
                targetCount++;
            }
            // A loopback buffer read this period is emptied, whether or not
            // a client took it.
            if (loopback != NULL) {
                consumed[consumedCount++] = loopback;
            }
        }
    }

    // One sweep over the period: split into columns, metered, handed out.
    for (ULONG start = 0; start < frames; start += MIX_CHUNK_FRAMES) {
        ULONG count = frames - start < MIX_CHUNK_FRAMES ? frames - start : MIX_CHUNK_FRAMES;

        SplitFrames(Period + start * CNTRL_CHANNELS, count, CaptureColumns);
        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            MeterSamples(&meters[k], CaptureColumns[k], count);
        }
        FillTargets(targets, targetCount, CaptureColumns, start, count);
    }
    if (page != NULL && page->MeteringEnabled != 0) {
        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            page->InputPeaks[k] = MeterReading(&meters[k]);
        }
    }

    // The writes, committed once per ring and FIFO after their samples.
    for (ULONG i = 0; i < ringCount; i++) {
        RingStoreIndex(rings[i].Slot->Header->WriteIndex, rings[i].WriteIndex, std::memory_order_release);
    }
    for (ULONG i = 0; i < fifoCount; i++) {
        if (fifos[i].Usable) {
            FifoAdvanceWrite(fifos[i].Fifo, static_cast<int32_t>(fifos[i].FirstFrames + fifos[i].SecondFrames));
        }
    }
    for (ULONG i = 0; i < consumedCount; i++) {
        RtlZeroMemory(consumed[i], frames * sizeof(LONG));
    }

    // Hardware inputs routed elsewhere: into the buffer the destination
    // reads next.
    if (routing) {
        BOOLEAN arrived[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS] = {};

        for (ULONG k = 0; k < CNTRL_CHANNELS; k++) {
            VIREO_ROUTE_ENTRY entry = ActiveRoutes.Routes[PHYSICAL_ROUTE_FIRST + k];
            ULONG device;
            ULONG port;
            ULONG read;

            if (entry.OutAct == 0 || !RouteDestination(&entry, &device, &port)) {
                continue;
            }
            read = LoopbackRead[device][port];
            GatherColumn(LoopbackBuffer(device, port, read), Period + k, CNTRL_CHANNELS, frames,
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
    Sources->AsioShort = rings != 0 && !full;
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

// One source's part in a playback period: added into output column Column,
// or (with a Destination) into a loopback buffer, where Copy marks the first
// arrival. A source with no runs is silence.
typedef struct _MIX_TERM {
    SAMPLE_RUNS Source;
    PLONG Destination;
    ULONG Column;
    BOOLEAN Copy;
} MIX_TERM, *PMIX_TERM;

// What one playback period does, decided before its sweep, in the order the
// mix applies it (saturation makes the order matter).
typedef struct _MIX_PLAN {
    MIX_TERM Outputs[CLIENT_SLOT_COUNT * CNTRL_CHANNELS];
    ULONG OutputCount;
    MIX_TERM Virtuals[2 * 2 * 2];   // two pairs, two outputs, two slots
    ULONG VirtualCount;
    MIX_TERM Routes[CLIENT_SLOT_COUNT * CNTRL_CHANNELS];
    ULONG RouteCount;
    ULONG MeteredMask;              // output channels some slot plays
} MIX_PLAN, *PMIX_PLAN;

// Adds Terms to the columns for chunk Start..Start + Count - 1; a column
// nothing was written to yet takes its first term as a copy.
static VOID
AddTerms(
    const MIX_TERM* Terms,
    ULONG TermCount,
    MIX_COLUMNS Columns,
    PBOOLEAN Written,
    ULONG Start,
    ULONG Count
    )
{
    for (ULONG t = 0; t < TermCount; t++) {
        PLONG column = Columns[Terms[t].Column];
        BOOLEAN add = Written[Terms[t].Column];

        if (t + 1 < TermCount && Terms[t + 1].Column != Terms[t].Column && Written[Terms[t + 1].Column] == add &&
            IsStereoPair(&Terms[t].Source, &Terms[t + 1].Source)) {
            PLONG right = Columns[Terms[t + 1].Column];

            VisitRuns(&Terms[t].Source, Start, Count, [column, right, add](PLONG Data, ULONG, ULONG Take, ULONG Offset) {
                if (add) {
                    GatherPair<true>(column + Offset, right + Offset, Data, Take);
                } else {
                    GatherPair<false>(column + Offset, right + Offset, Data, Take);
                }
            });
            Written[Terms[t].Column] = TRUE;
            Written[Terms[t + 1].Column] = TRUE;
            t++;
            continue;
        }

        VisitRuns(&Terms[t].Source, Start, Count, [column, add](PLONG Data, ULONG Stride, ULONG Take, ULONG Offset) {
            GatherColumn(column + Offset, Data, Stride, Take, add);
        });
        Written[Terms[t].Column] = TRUE;
    }
}

// The routed sources' share of chunk Start..Start + Count - 1 into their
// loopback buffers.
static VOID
FillRoutes(
    const MIX_TERM* Terms,
    ULONG TermCount,
    ULONG Start,
    ULONG Count
    )
{
    for (ULONG t = 0; t < TermCount; t++) {
        PLONG buffer = Terms[t].Destination + Start;
        BOOLEAN add = !Terms[t].Copy;

        if (Terms[t].Source.Count[0] + Terms[t].Source.Count[1] == 0) {
            // A source without audio this period routes silence, not what
            // the buffer held ten periods ago.
            RtlZeroMemory(buffer, Count * sizeof(LONG));
            continue;
        }
        VisitRuns(&Terms[t].Source, Start, Count, [buffer, add](PLONG Data, ULONG Stride, ULONG Take, ULONG Offset) {
            GatherColumn(buffer + Offset, Data, Stride, Take, add);
        });
    }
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
    PEAK_METER meters[CNTRL_CHANNELS] = {};
    MIX_SOURCES sources;
    MIX_PLAN plan;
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
    if (sources.AsioShort && page != NULL) {
        // The only writer: a plain add, published whole.
        WriteULongRelease(&page->AsioOutputGapFrames, ReadULongNoFence(&page->AsioOutputGapFrames) + frames);
    }

    // The plan: every slot's channels onto the outputs and along their routes.
    plan.OutputCount = 0;
    plan.VirtualCount = 0;
    plan.RouteCount = 0;
    plan.MeteredMask = 0;
    for (ULONG o = 0; o < CLIENT_SLOT_COUNT; o++) {
        ULONG mask = ChannelMask(o, CLIENT_DIRECTION_OUTPUT);

        plan.MeteredMask |= mask & CHANNEL_BITS;
        for (ULONG v = 0; v < CNTRL_CHANNELS && mask != 0; v++) {
            VIREO_ROUTE_ENTRY entry;
            // The source is taken straight into the next output term, which
            // is kept only when it plays (the terms are filled in place: a
            // copy of a local would be read whole right after its parts
            // were written, which stalls the processor).
            PMIX_TERM output = &plan.Outputs[plan.OutputCount];
            BOOLEAN present;
            ULONG device;
            ULONG port;

            if ((mask & (1UL << v)) == 0) {
                continue;
            }
            entry = ActiveRoutes.Routes[o * CNTRL_CHANNELS + v];
            present = SourceOf(&sources, o, v, frames, &output->Source);
            if (routing && entry.OutAct != 0 && RouteDestination(&entry, &device, &port)) {
                BOOLEAN firstArrival = arrivals[device][port] == 0;

                arrivals[device][port]++;
                if (present || firstArrival) {
                    PMIX_TERM term = &plan.Routes[plan.RouteCount++];
                    if (present) {
                        term->Source = output->Source;
                    } else {
                        RtlZeroMemory(&term->Source, sizeof(term->Source));
                    }
                    term->Destination = LoopbackBuffer(device, port, LoopbackWrite[device][port]);
                    term->Column = 0;
                    term->Copy = firstArrival;
                }
            }
            // A routed source with RouteMute 1 stays off the hardware output.
            if (present && !(entry.OutAct != 0 && entry.RouteMute == 1)) {
                output->Destination = NULL;
                output->Column = v;
                output->Copy = FALSE;
                plan.OutputCount++;
            }
        }
    }
    if (ActiveRoutes.MixVirtual12 != 0) {
        MixVirtualChannels(2, frames, &sources, &plan);
    }
    if (ActiveRoutes.MixVirtual34 != 0) {
        MixVirtualChannels(4, frames, &sources, &plan);
    }

    // One sweep over the period: every source mixed into the columns, the
    // outputs metered before the virtual pairs join them, the routes filled,
    // the columns interleaved into the period.
    for (ULONG start = 0; start < frames; start += MIX_CHUNK_FRAMES) {
        ULONG count = frames - start < MIX_CHUNK_FRAMES ? frames - start : MIX_CHUNK_FRAMES;
        BOOLEAN written[CNTRL_CHANNELS] = {};

        AddTerms(plan.Outputs, plan.OutputCount, PlaybackColumns, written, start, count);
        for (ULONG v = 0; v < CNTRL_CHANNELS; v++) {
            if (!written[v]) {
                RtlZeroMemory(PlaybackColumns[v], count * sizeof(LONG));
                written[v] = TRUE;
            }
            if ((plan.MeteredMask & (1UL << v)) != 0) {
                MeterSamples(&meters[v], PlaybackColumns[v], count);
            }
        }
        AddTerms(plan.Virtuals, plan.VirtualCount, PlaybackColumns, written, start, count);
        FillRoutes(plan.Routes, plan.RouteCount, start, count);
        JoinFrames(period + start * CNTRL_CHANNELS, count, PlaybackColumns);
    }
    if (metering) {
        for (ULONG v = 0; v < CNTRL_CHANNELS; v++) {
            if ((plan.MeteredMask & (1UL << v)) != 0) {
                page->OutputPeaks[v] = MeterReading(&meters[v]);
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

// The virtual pair (FirstSource, FirstSource + 1) onto outputs 0 and 1, as
// terms of the plan. It reads the sources the period already took; nothing
// more is consumed.
_IRQL_requires_(DISPATCH_LEVEL)
VOID
CClientRouter::MixVirtualChannels(
    ULONG FirstSource,
    ULONG Frames,
    const struct _MIX_SOURCES* Sources,
    struct _MIX_PLAN* Plan
    )
{
    static const ULONG virtualSlots[] = {CLIENT_SLOT_WAVERT, CLIENT_SLOT_ASIO};
    ULONG frames = Frames;

    if (FirstSource + 1 >= CNTRL_CHANNELS) [[unlikely]] {
        return;
    }
    for (ULONG j = 0; j < 2; j++) {
        ULONG channel = FirstSource + j;

        for (ULONG slot : virtualSlots) {
            VIREO_ROUTE_ENTRY entry = ActiveRoutes.Routes[slot * CNTRL_CHANNELS + channel];
            PMIX_TERM term = &Plan->Virtuals[Plan->VirtualCount];

            if ((ChannelMask(slot, CLIENT_DIRECTION_OUTPUT) & (1UL << channel)) == 0 ||
                (entry.OutAct != 0 && entry.RouteMute == 1)) {
                continue;
            }
            // Onto output j as it stands: a copy when nothing plays it,
            // added otherwise, as the sweep does for every term.
            if (SourceOf(Sources, slot, channel, frames, &term->Source)) {
                Plan->VirtualCount++;
                term->Destination = NULL;
                term->Column = j;
                term->Copy = FALSE;
            }
        }
    }
}
