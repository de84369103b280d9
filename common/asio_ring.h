// ASIO_RING_HEADER: one ring of 32-bit samples per ASIO channel in the ASIO shared memory.
//
// The ASIO driver lays the rings out back to back (ring i at i * ASIO_RING_SIZE), each header
// directly followed by its samples, and initialises them; the USB driver maps the same memory
// and, once a ring is registered, keeps its own copies of the geometry and takes only the two
// indices from the header. Input rings are produced by the USB driver and consumed by the ASIO
// driver's worker; output rings the other way round. One producer, one consumer, no lock: each
// side moves only its own index, after the samples it covers have been copied.
//
// Indices run modulo 2n (n = Capacity, a power of two); fill = (WriteIndex - ReadIndex) &
// IndexMask, at most n; the sample of index i is at header + DataOffset + (i & SlotMask) *
// BytesPerSample. These routines are the ASIO driver's side: they trust the geometry that
// AsioRingInit wrote, and treat the index words, which the USB driver writes, as outside input
// loaded once per operation.
#pragma once

#include <cstddef>
#include <cstdint>

// Samples per ring, and the bytes the ASIO driver reserves per ring (header and samples).
#define ASIO_RING_CAPACITY 8192
#define ASIO_RING_SIZE 32808

typedef struct _ASIO_RING_HEADER
{
    uint32_t Capacity;       // samples n; a power of two
    uint32_t WriteIndex;     // producer index, 0 .. 2n-1
    uint32_t ReadIndex;      // consumer index, 0 .. 2n-1
    uint32_t IndexMask;      // 2n-1
    uint32_t SlotMask;       // n-1
    uint32_t BytesPerSample; // 4 (Int32LSB)
    uint32_t DataOffset;     // offset of the samples from the header
    uint32_t Reserved;
    uint64_t DataPointer;    // the samples' address in the ASIO driver's process; the USB driver ignores it
} ASIO_RING_HEADER, *PASIO_RING_HEADER;

static_assert(sizeof(ASIO_RING_HEADER) == 40);
static_assert(offsetof(ASIO_RING_HEADER, Capacity) == 0);
static_assert(offsetof(ASIO_RING_HEADER, WriteIndex) == 4);
static_assert(offsetof(ASIO_RING_HEADER, ReadIndex) == 8);
static_assert(offsetof(ASIO_RING_HEADER, IndexMask) == 12);
static_assert(offsetof(ASIO_RING_HEADER, SlotMask) == 16);
static_assert(offsetof(ASIO_RING_HEADER, BytesPerSample) == 20);
static_assert(offsetof(ASIO_RING_HEADER, DataOffset) == 24);
static_assert(offsetof(ASIO_RING_HEADER, Reserved) == 28);
static_assert(offsetof(ASIO_RING_HEADER, DataPointer) == 32);
static_assert(ASIO_RING_SIZE == sizeof(ASIO_RING_HEADER) + ASIO_RING_CAPACITY * sizeof(int32_t));
static_assert(ASIO_RING_SIZE % 8 == 0, "back-to-back rings keep every header 8-byte aligned");

// Lays out a ring at Ring with its samples HeaderSize bytes behind it: both indices 0, masks from
// Capacity, DataOffset = HeaderSize, DataPointer = Ring + HeaderSize, and the Capacity *
// BytesPerSample bytes of samples zeroed. Returns 0, or -1 without writing anything when Ring is
// null, HeaderSize is smaller than the header (the samples would overwrite it) or Capacity is
// not a power of two from 1 to 2^30 (counts are returned as signed 32-bit values).
int32_t AsioRingInit(uint32_t HeaderSize, PASIO_RING_HEADER Ring, uint32_t BytesPerSample, uint32_t Capacity) noexcept;

// Both indices 0. Writes the peer's index too, so only while the USB driver does not use the
// ring (the ASIO channels are off). Nothing for a null ring.
void AsioRingReset(PASIO_RING_HEADER Ring) noexcept;

// Samples held, 0..n; -1 for a null ring.
int32_t AsioRingFill(const ASIO_RING_HEADER* Ring) noexcept;

// Index = (index + Count) & IndexMask, published after the samples copied before the call.
void AsioRingAdvanceRead(PASIO_RING_HEADER Ring, int32_t Count) noexcept;
void AsioRingAdvanceWrite(PASIO_RING_HEADER Ring, int32_t Count) noexcept;

// Copies up to Wanted samples out of (into) the ring in ring order, advances ReadIndex
// (WriteIndex) by what was copied and returns that count.
int32_t AsioRingRead(PASIO_RING_HEADER Ring, void* Destination, int32_t Wanted) noexcept;
int32_t AsioRingWrite(PASIO_RING_HEADER Ring, const void* Source, int32_t Wanted) noexcept;

// The samples a write of up to Wanted samples would use, without moving WriteIndex: count =
// min(Wanted, n - fill); the first region starts at the write slot and runs at most to the end of
// the samples, the second starts at the first sample with the rest (null and 0 when it fits).
// Every out pointer is required. The caller fills them and commits with AsioRingAdvanceWrite.
int32_t AsioRingGetWriteRegions(PASIO_RING_HEADER Ring, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                                void** SecondAddress, int32_t* SecondCount) noexcept;
