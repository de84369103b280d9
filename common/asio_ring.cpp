// ASIO ring routines of the ASIO driver. The worker thread calls them for every channel on every
// buffer switch: no lock, no allocation, at most two copies per call.
#include "asio_ring.h"

#include <cstring>

#include "ring_index.h"

namespace
{

// The ring's geometry, as AsioRingInit wrote it.
RING_VIEW Geometry(const ASIO_RING_HEADER* Ring) noexcept
{
    RING_VIEW view{};
    view.Capacity = Ring->Capacity;
    view.IndexMask = Ring->IndexMask;
    view.SlotMask = Ring->SlotMask;
    view.EntrySize = Ring->BytesPerSample;
    view.Data = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(Ring)) + Ring->DataOffset;
    return view;
}

RING_VIEW ConsumerView(const ASIO_RING_HEADER* Ring) noexcept
{
    return RingConsumerView(Geometry(Ring), Ring->ReadIndex, Ring->WriteIndex);
}

RING_VIEW ProducerView(const ASIO_RING_HEADER* Ring) noexcept
{
    return RingProducerView(Geometry(Ring), Ring->ReadIndex, Ring->WriteIndex);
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
    return static_cast<int32_t>(RingHeld(view));
}

// The release store publishes what the caller copied before it.
void AsioRingAdvanceRead(PASIO_RING_HEADER Ring, int32_t Count) noexcept
{
    if (Ring == nullptr)
    {
        return;
    }
    RingAdvance(Ring->ReadIndex, Ring->IndexMask, Count);
}

void AsioRingAdvanceWrite(PASIO_RING_HEADER Ring, int32_t Count) noexcept
{
    if (Ring == nullptr)
    {
        return;
    }
    RingAdvance(Ring->WriteIndex, Ring->IndexMask, Count);
}

int32_t AsioRingRead(PASIO_RING_HEADER Ring, void* Destination, int32_t Wanted) noexcept
{
    if (Ring == nullptr)
    {
        return 0;
    }
    return static_cast<int32_t>(RingReadEntries(ConsumerView(Ring), Ring->ReadIndex, Destination, Wanted));
}

int32_t AsioRingWrite(PASIO_RING_HEADER Ring, const void* Source, int32_t Wanted) noexcept
{
    if (Ring == nullptr)
    {
        return 0;
    }
    return static_cast<int32_t>(RingWriteEntries(ProducerView(Ring), Ring->WriteIndex, Source, Wanted));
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
    const uint32_t count = RingWanted(Wanted, view.Capacity - RingHeld(view));
    return static_cast<int32_t>(
        RingRegions(view, view.Write, count, FirstAddress, FirstCount, SecondAddress, SecondCount));
}
