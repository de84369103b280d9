// CClientRouter: the clients' side of the stream. The engine streams the bus
// and hands the router one capture period and asks it for one playback
// period (DistributeCapture, MixPlayback); the router owns everything those
// two read: the channel masks, the WaveRT FIFOs, the ASIO ring slots, the
// loopback buffers of the Vireo routing, the route table, and the
// stream-lock pair that guards them.
//
// The completion routines read masks, FIFO and ring pointers, loopback
// indices and routes without a lock of their own; all of them change only
// under both stream locks (or, for a mask bit that goes on, by one atomic
// operation), so once a change returns no completion still uses what it
// replaced. Lock order: playback, then capture, everywhere.
#pragma once

#include "cntrl_interface.h"
#include "frame_fifo.h"

// Directions of the client slots, ring slots and client FIFOs.
#define CLIENT_DIRECTION_OUTPUT 0   // playback
#define CLIENT_DIRECTION_INPUT 1    // capture
#define CLIENT_DIRECTIONS 2

// The engine's own descriptor of an ASIO ring registered in the ASIO shared
// memory. Only the two index words are ever read from the shared header;
// capacity and masks are copies validated at registration.
typedef struct _ASIO_RING_SLOT {
    struct _ASIO_RING_HEADER* Header;   // kernel address, inside the ASIO shared memory
    PLONG Data;                         // Header + DataOffset
    ULONG Capacity;                     // n, a power of two
    ULONG IndexMask;                    // 2n - 1
    ULONG SlotMask;                     // n - 1
    ULONG BytesPerSample;               // 4
    ULONG ChunkLength;                  // scratch of the playback mix: the last contiguous read
} ASIO_RING_SLOT, *PASIO_RING_SLOT;

typedef struct _ASIO_OUTPUT_READS {
    PASIO_RING_SLOT Slots[CNTRL_CHANNELS];
    ULONG Reads[CNTRL_CHANNELS];
    ULONG GapFrames;                // the status page's AsioOutputGapFrames
} ASIO_OUTPUT_READS, *PASIO_OUTPUT_READS;

// What the completion routines read of the routing.
typedef struct _ROUTE_TABLE {
    VIREO_ROUTE_ENTRY Routes[CNTRL_ROUTE_ENTRIES];
    LONG MixVirtual12;
    LONG MixVirtual34;
} ROUTE_TABLE, *PROUTE_TABLE;

// Loopback buffers of the Vireo routing: for every destination route device
// and port, ten buffers of one period at most.
#define LOOPBACK_BUFFERS 10
#define LOOPBACK_BUFFER_SAMPLES 2048
#define LOOPBACK_BYTES (CNTRL_ROUTE_DEVICES * CNTRL_CHANNELS * LOOPBACK_BUFFERS * LOOPBACK_BUFFER_SAMPLES * sizeof(LONG))

// The per-period work runs in chunks of this many frames, each split into
// (or built from) one column per channel: 6 KB a direction, which a period
// of up to 256 frames fills in one chunk. Longer chunks leave the first-level
// cache; shorter ones spend more on visiting every client per chunk than the
// samples cost.
#define MIX_CHUNK_FRAMES 256

typedef LONG MIX_COLUMNS[CNTRL_CHANNELS][MIX_CHUNK_FRAMES];

class CClientRouter {
public:
    // The stream locks; the rest of the router starts zeroed with the engine.
    VOID Initialize();

    //
    // The stream-lock pair (playback, then capture): held while anything the
    // completion routines read without a lock of their own changes.
    //
    VOID AcquireStreamLocks(PKIRQL Irql);
    VOID ReleaseStreamLocks(KIRQL Irql);
    // The lock the completion of one direction holds.
    PKSPIN_LOCK DirectionLock(ULONG Direction);

    //
    // Channels. Bit k of a mask: channel k of the slot is active.
    //
    // One atomic read of a mask: what a lock-free reader may rely on.
    ULONG ChannelMask(ULONG Slot, ULONG Direction);
    // TRUE when any channel of any slot is active, either direction.
    BOOLEAN AnyChannelActive();
    // A channel on (one atomic operation) or off (under the direction's lock,
    // so that once it returns no completion touches the channel's buffers).
    VOID SwitchChannel(ULONG Slot, ULONG Direction, ULONG Channel, BOOLEAN On);
    // The ASIO slot's masks, set whole under both locks.
    VOID SetAsioMasks(ULONG OutputMask, ULONG InputMask);

    //
    // Client FIFOs (slots 0 and 1), one per direction and channel; several
    // channels may share one FIFO (channel k uses column k mod its channels).
    //
    VOID AttachFifo(ULONG Slot, ULONG Direction, ULONG FirstChannel, ULONG EndChannel, PFRAME_FIFO Fifo);
    VOID DetachFifo(ULONG Slot, ULONG Direction, ULONG FirstChannel, ULONG EndChannel);
    // Empties the FIFOs of the active channels of slots 0 and 1 (after a restart).
    VOID ResetActiveClientFifos();

    //
    // ASIO rings. PublishRing replaces whatever the slot held by a ring the
    // caller has validated; WithdrawRing and WithdrawAllRings leave the slots
    // empty. All under both locks.
    //
    VOID PublishRing(ULONG Slot, ULONG Direction, ULONG Channel, struct _ASIO_RING_HEADER* Header, ULONG DataOffset,
                     ULONG Capacity, ULONG BytesPerSample);
    VOID WithdrawRing(ULONG Slot, ULONG Direction, ULONG Channel);
    VOID WithdrawAllRings();
    // The read index of every ASIO output ring, and back: the playback URBs
    // of a start that goes again give back what they took. Each under the
    // playback lock; a ring replaced in between is left alone.
    // With the gap count on Page (none without one): the periods a start that
    // goes again played did not happen for the ASIO host either.
    VOID SaveAsioOutputReads(struct _ASIO_OUTPUT_READS* Reads, PCNTRL_STATUS_PAGE Page);
    VOID RestoreAsioOutputReads(const struct _ASIO_OUTPUT_READS* Reads, PCNTRL_STATUS_PAGE Page);

    //
    // Loopback buffers and routes. PASSIVE_LEVEL, except ApplyRoutes.
    //
    // One allocation of LOOPBACK_BYTES (tag "Zov6"), made at the first start.
    NTSTATUS AllocateLoopbackBuffers();
    VOID FreeLoopbackBuffers();
    // Zeroes every loopback buffer and every loopback index.
    VOID ClearLoopback();
    // Write and read index of one destination (device, port) back to 0.
    VOID ResetLoopbackIndices(ULONG Device, ULONG Port);
    // A route change, with both stream locks held by the caller: resets the
    // loopback indices the changed routes used and publishes the new table.
    // The clients' rings and FIFOs stay their readers'. TRUE when a virtual
    // mix changed while no slot plays outputs 0-1.
    BOOLEAN ApplyRoutes(const CNTRL_SETTINGS_BLOCK* New, const CNTRL_SETTINGS_BLOCK* Current);

    //
    // The per-period work, at DISPATCH_LEVEL. DistributeCapture runs under
    // the capture lock, MixPlayback under the playback lock. Frames is the
    // engine's period size; Page (may be NULL) takes the peaks.
    //
    // Hands one capture period (Frames interleaved frames) to every client.
    VOID DistributeCapture(const LONG* Period, ULONG Frames, PCNTRL_STATUS_PAGE Page);
    // Mixes one period into PlaybackFifo; FALSE when it had no free element,
    // in which case no client was read.
    BOOLEAN MixPlayback(PFRAME_FIFO PlaybackFifo, ULONG Frames, PCNTRL_STATUS_PAGE Page);

private:
    friend struct ClientRouterTestAccess;

    // Takes every client source of one playback period once.
    VOID GatherSources(ULONG Frames, struct _MIX_SOURCES* Sources);
    // Plans the virtual pair starting at FirstSource (2 or 4) onto outputs 0-1.
    VOID MixVirtualChannels(ULONG FirstSource, ULONG Frames, const struct _MIX_SOURCES* Sources,
                            struct _MIX_PLAN* Plan);
    PLONG LoopbackBuffer(ULONG Device, ULONG Port, ULONG Index);
    PASIO_RING_SLOT LoadRing(ULONG Direction, ULONG Channel);

    KSPIN_LOCK PlaybackLock;
    KSPIN_LOCK CaptureLock;

    ULONG ChannelMasks[CLIENT_SLOT_COUNT][CLIENT_DIRECTIONS];
    PFRAME_FIFO ClientFifos[CLIENT_SLOT_COUNT][CLIENT_DIRECTIONS][CNTRL_CHANNELS];
    // Published and withdrawn by atomic exchange; points into RingSlotStorage.
    PASIO_RING_SLOT volatile RingSlots[CLIENT_SLOT_COUNT][CLIENT_DIRECTIONS][CNTRL_CHANNELS];
    ASIO_RING_SLOT RingSlotStorage[CLIENT_SLOT_COUNT][CLIENT_DIRECTIONS][CNTRL_CHANNELS];
    PLONG LoopbackBuffers;
    ULONG LoopbackWrite[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS];
    ULONG LoopbackRead[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS];
    // The routes the completions follow: the current block's, copied under
    // both stream locks when a block is applied, so that a period sees one
    // table whole while the block itself is replaced without them.
    ROUTE_TABLE ActiveRoutes;
    // The columns of DistributeCapture (under the capture lock) and of
    // MixPlayback (under the playback lock): here rather than 6 KB of each
    // completion's stack.
    alignas(16) MIX_COLUMNS CaptureColumns;
    alignas(16) MIX_COLUMNS PlaybackColumns;
};
