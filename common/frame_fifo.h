// FRAME_FIFO: the ring of audio frames that one WaveRT stream shares with the USB audio driver.
//
// The WaveRT driver owns the header and its storage and initialises them; the USB driver gets
// the header's address and addresses it by the offsets below, so the layout is a cross-driver
// format. One side produces, the other consumes, and there is no lock: the producer moves only
// WriteIndex, the consumer only ReadIndex, each after the frames it covers have been copied.
//
// Indices run modulo 2n (n = Capacity, a power of two):
//   frames held = (WriteIndex - ReadIndex) & IndexMask, at most n;  free = n - held
//   slot of an index = index & SlotMask;  its frame is at Data + slot * FrameSize
// The index words may be written by the peer at any time, so an operation loads each of them
// once and never lets their values carry a copy outside Data..DataEnd. The other header fields
// are written only by FifoInit, before the FIFO is handed to the peer.
#pragma once

#include <cstddef>
#include <cstdint>

// Frames in the FIFO of every WaveRT stream.
#define FRAME_FIFO_LENGTH 0x8000

typedef struct _FRAME_FIFO
{
    int32_t Capacity;        // frames n; a power of two
    int32_t WriteIndex;      // producer index, 0 .. 2n-1
    int32_t ReadIndex;       // consumer index, 0 .. 2n-1
    int32_t IndexMask;       // 2n-1
    int32_t SlotMask;        // n-1
    int32_t FrameSize;       // bytes per frame
    uint8_t* Data;           // frame storage, n * FrameSize bytes, non-paged
    uint32_t Channels;       // channels per frame
    uint32_t Reserved1[3];
    uint32_t BytesPerSample; // container size of the stream's Windows format; the ring stores 4-byte samples
    uint32_t Padding;        // never written
    uint8_t* DataEnd;        // Data + n * FrameSize
    uint32_t Valid;          // 1 once initialised or reset
    uint32_t ValidHigh;      // upper half of the 8-byte word FifoInit stores at Valid
    uint64_t Reserved2;
} FRAME_FIFO, *PFRAME_FIFO;

static_assert(sizeof(void*) == 8, "FRAME_FIFO is shared between 64-bit kernel drivers");
static_assert(sizeof(FRAME_FIFO) == 80);
static_assert(offsetof(FRAME_FIFO, Capacity) == 0);
static_assert(offsetof(FRAME_FIFO, WriteIndex) == 4);
static_assert(offsetof(FRAME_FIFO, ReadIndex) == 8);
static_assert(offsetof(FRAME_FIFO, IndexMask) == 12);
static_assert(offsetof(FRAME_FIFO, SlotMask) == 16);
static_assert(offsetof(FRAME_FIFO, FrameSize) == 20);
static_assert(offsetof(FRAME_FIFO, Data) == 24);
static_assert(offsetof(FRAME_FIFO, Channels) == 32);
static_assert(offsetof(FRAME_FIFO, Reserved1) == 36);
static_assert(offsetof(FRAME_FIFO, BytesPerSample) == 48);
static_assert(offsetof(FRAME_FIFO, Padding) == 52);
static_assert(offsetof(FRAME_FIFO, DataEnd) == 56);
static_assert(offsetof(FRAME_FIFO, Valid) == 64);
static_assert(offsetof(FRAME_FIFO, ValidHigh) == 68);
static_assert(offsetof(FRAME_FIFO, Reserved2) == 72);

// Sets every header field, both indices 0 and Valid 1, and zeroes the storage when Clear is
// non-zero. Returns 0, or -1 without writing anything when Fifo or Storage is null, FrameSize is
// not positive or Capacity is not a power of two from 1 to 2^30 (2n-1 must fit IndexMask).
int32_t FifoInit(PFRAME_FIFO Fifo, int32_t FrameSize, int32_t Capacity, void* Storage, uint32_t Channels,
                 uint32_t BytesPerSample, int32_t Clear) noexcept;

// Zero-fills the storage; the indices stay. Nothing for a null FIFO.
void FifoClear(PFRAME_FIFO Fifo) noexcept;

// Empties the ring: Valid 1, both indices 0. Writes the peer's index too, so the caller makes
// sure the peer is not using the FIFO. Nothing for a null FIFO.
void FifoReset(PFRAME_FIFO Fifo) noexcept;

// Frames held (0..n) and free (n - held); 0 for a null FIFO.
int32_t FifoReadAvailable(const FRAME_FIFO* Fifo) noexcept;
int32_t FifoWriteAvailable(const FRAME_FIFO* Fifo) noexcept;

// The frames a read (or write) of up to Wanted frames would use, without moving an index.
// Returns count = min(Wanted, held) (or free). The first region starts at the read (write) slot;
// when the count runs past the end of the storage, the first region ends there and the second
// starts at Data with the rest; otherwise the second is null with count 0. Every out pointer is
// required. The caller copies, then commits with FifoAdvanceRead (FifoAdvanceWrite).
int32_t FifoGetReadRegions(PFRAME_FIFO Fifo, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                           void** SecondAddress, int32_t* SecondCount) noexcept;
int32_t FifoGetWriteRegions(PFRAME_FIFO Fifo, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                            void** SecondAddress, int32_t* SecondCount) noexcept;

// Index = (index + Count) & IndexMask, published after the frames copied before the call.
void FifoAdvanceRead(PFRAME_FIFO Fifo, int32_t Count) noexcept;
void FifoAdvanceWrite(PFRAME_FIFO Fifo, int32_t Count) noexcept;

// Copies up to Wanted frames out of (into) the ring in ring order, advances ReadIndex
// (WriteIndex) by what was copied and returns that count.
int32_t FifoRead(PFRAME_FIFO Fifo, void* Destination, int32_t Wanted) noexcept;
int32_t FifoWrite(PFRAME_FIFO Fifo, const void* Source, int32_t Wanted) noexcept;
