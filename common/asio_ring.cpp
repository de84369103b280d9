// ASIO ring routines of the ASIO driver. The worker thread calls them for every channel on every
// buffer switch: no lock, no allocation, at most two copies per call.
#include "asio_ring.h"

#include <cstring>

#include "ring_index.h"

namespace
{

// One consistent view of a ring for the duration of an operation: the geometry that
// AsioRingInit wrote and the two indices, each loaded once.
struct RING_VIEW
{
    uint32_t Capacity;
    uint32_t IndexMask;
    uint32_t SlotMask;
    size_t BytesPerSample;
    uint8_t* Data;
    uint32_t Read;
    uint32_t Write;
};

RING_VIEW Geometry(const ASIO_RING_HEADER* Ring) noexcept
{
    RING_VIEW view;
    view.Capacity = Ring->Capacity;
    view.IndexMask = Ring->IndexMask;
    view.SlotMask = Ring->SlotMask;
    view.BytesPerSample = Ring->BytesPerSample;
    view.Data = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(Ring)) + Ring->DataOffset;
    return view;
}

// The consumer loads the producer's index with acquire so that the samples it covers are visible
// before they are copied out.
RING_VIEW ConsumerView(const ASIO_RING_HEADER* Ring) noexcept
{
    RING_VIEW view = Geometry(Ring);
    view.Read = RingLoadIndex(Ring->ReadIndex, std::memory_order_relaxed);
    view.Write = RingLoadIndex(Ring->WriteIndex, std::memory_order_acquire);
    return view;
}

// The producer loads the consumer's index with acquire so that the consumer has finished copying
// out of the slots it released before they are overwritten.
RING_VIEW ProducerView(const ASIO_RING_HEADER* Ring) noexcept
{
    RING_VIEW view = Geometry(Ring);
    view.Write = RingLoadIndex(Ring->WriteIndex, std::memory_order_relaxed);
    view.Read = RingLoadIndex(Ring->ReadIndex, std::memory_order_acquire);
    return view;
}

uint32_t Held(const RING_VIEW& View) noexcept
{
    return RingHeld(View.Write, View.Read, View.IndexMask, View.Capacity);
}

} // namespace

int32_t AsioRingInit(uint32_t HeaderSize, PASIO_RING_HEADER Ring, uint32_t BytesPerSample, uint32_t Capacity) noexcept
{
    // A zero capacity would pass the power-of-two test and leave all-ones masks.
    if (Ring == nullptr || HeaderSize < sizeof(ASIO_RING_HEADER) || Capacity == 0 || Capacity > (1u << 30) ||
        (Capacity & (Capacity - 1)) != 0)
    {
        return -1;
    }

    uint8_t* data = reinterpret_cast<uint8_t*>(Ring) + HeaderSize;

    Ring->Capacity = Capacity;
    RingStoreIndex(Ring->WriteIndex, 0, std::memory_order_relaxed);
    RingStoreIndex(Ring->ReadIndex, 0, std::memory_order_relaxed);
    Ring->IndexMask = 2 * Capacity - 1;
    Ring->SlotMask = Capacity - 1;
    Ring->BytesPerSample = BytesPerSample;
    Ring->DataOffset = HeaderSize;
    Ring->Reserved = 0;
    Ring->DataPointer = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));

    memset(data, 0, static_cast<size_t>(Capacity) * BytesPerSample);
    return 0;
}

void AsioRingReset(PASIO_RING_HEADER Ring) noexcept
{
    if (Ring == nullptr)
    {
        return;
    }
    RingStoreIndex(Ring->ReadIndex, 0, std::memory_order_release);
    RingStoreIndex(Ring->WriteIndex, 0, std::memory_order_release);
}

int32_t AsioRingFill(const ASIO_RING_HEADER* Ring) noexcept
{
    if (Ring == nullptr)
    {
        return -1;
    }
    // Either side asks for the fill, so both indices are loaded with acquire.
    RING_VIEW view = Geometry(Ring);
    view.Read = RingLoadIndex(Ring->ReadIndex, std::memory_order_acquire);
    view.Write = RingLoadIndex(Ring->WriteIndex, std::memory_order_acquire);
    return static_cast<int32_t>(Held(view));
}

// The release store publishes what the caller copied before it.
void AsioRingAdvanceRead(PASIO_RING_HEADER Ring, int32_t Count) noexcept
{
    if (Ring == nullptr)
    {
        return;
    }
    const uint32_t read = RingLoadIndex(Ring->ReadIndex, std::memory_order_relaxed);
    RingStoreIndex(Ring->ReadIndex, (read + static_cast<uint32_t>(Count)) & Ring->IndexMask, std::memory_order_release);
}

void AsioRingAdvanceWrite(PASIO_RING_HEADER Ring, int32_t Count) noexcept
{
    if (Ring == nullptr)
    {
        return;
    }
    const uint32_t write = RingLoadIndex(Ring->WriteIndex, std::memory_order_relaxed);
    RingStoreIndex(Ring->WriteIndex, (write + static_cast<uint32_t>(Count)) & Ring->IndexMask,
                   std::memory_order_release);
}

// Read and Write move their index from the value they computed the split with, not from a
// second load, so a peer that rewrites the index meanwhile changes nothing here.
int32_t AsioRingRead(PASIO_RING_HEADER Ring, void* Destination, int32_t Wanted) noexcept
{
    if (Ring == nullptr)
    {
        return 0;
    }
    const RING_VIEW view = ConsumerView(Ring);
    const uint32_t count = RingWanted(Wanted, Held(view));
    if (count == 0)
    {
        return 0;
    }

    const RING_SPLIT split = RingSplit(view.Read, count, view.SlotMask, view.Capacity);
    RingCopyOut(view.Data, split, view.BytesPerSample, Destination);

    RingStoreIndex(Ring->ReadIndex, (view.Read + count) & view.IndexMask, std::memory_order_release);
    return static_cast<int32_t>(count);
}

int32_t AsioRingWrite(PASIO_RING_HEADER Ring, const void* Source, int32_t Wanted) noexcept
{
    if (Ring == nullptr)
    {
        return 0;
    }
    const RING_VIEW view = ProducerView(Ring);
    const uint32_t count = RingWanted(Wanted, view.Capacity - Held(view));
    if (count == 0)
    {
        return 0;
    }

    const RING_SPLIT split = RingSplit(view.Write, count, view.SlotMask, view.Capacity);
    RingCopyIn(view.Data, split, view.BytesPerSample, Source);

    RingStoreIndex(Ring->WriteIndex, (view.Write + count) & view.IndexMask, std::memory_order_release);
    return static_cast<int32_t>(count);
}

int32_t AsioRingGetWriteRegions(PASIO_RING_HEADER Ring, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                                void** SecondAddress, int32_t* SecondCount) noexcept
{
    if (Ring == nullptr)
    {
        *FirstAddress = nullptr;
        *FirstCount = 0;
        *SecondAddress = nullptr;
        *SecondCount = 0;
        return 0;
    }
    const RING_VIEW view = ProducerView(Ring);
    const uint32_t count = RingWanted(Wanted, view.Capacity - Held(view));
    const RING_SPLIT split = RingSplit(view.Write, count, view.SlotMask, view.Capacity);
    *FirstAddress = view.Data + split.FirstSlot * view.BytesPerSample;
    *FirstCount = static_cast<int32_t>(split.FirstCount);
    *SecondAddress = split.SecondCount != 0 ? view.Data : nullptr;
    *SecondCount = static_cast<int32_t>(split.SecondCount);
    return static_cast<int32_t>(count);
}
