// FRAME_FIFO routines. These run at DISPATCH_LEVEL in both drivers on every period: no lock,
// no allocation, at most two copies per call.
#include "frame_fifo.h"

#include <cstring>

#include "ring_index.h"

namespace
{

// The FIFO's geometry, written once by FifoInit.
RING_VIEW Geometry(const FRAME_FIFO* Fifo) noexcept
{
    RING_VIEW view{};
    view.Capacity = static_cast<uint32_t>(Fifo->Capacity);
    view.IndexMask = static_cast<uint32_t>(Fifo->IndexMask);
    view.SlotMask = static_cast<uint32_t>(Fifo->SlotMask);
    view.EntrySize = static_cast<size_t>(static_cast<uint32_t>(Fifo->FrameSize));
    view.Data = Fifo->Data;
    return view;
}

RING_VIEW ConsumerView(const FRAME_FIFO* Fifo) noexcept
{
    return RingConsumerView(Geometry(Fifo), Fifo->ReadIndex, Fifo->WriteIndex);
}

RING_VIEW ProducerView(const FRAME_FIFO* Fifo) noexcept
{
    return RingProducerView(Geometry(Fifo), Fifo->ReadIndex, Fifo->WriteIndex);
}

void ClearRegions(void** FirstAddress, int32_t* FirstCount, void** SecondAddress, int32_t* SecondCount) noexcept
{
    *FirstAddress = nullptr;
    *FirstCount = 0;
    *SecondAddress = nullptr;
    *SecondCount = 0;
}

} // namespace

int32_t FifoInit(PFRAME_FIFO Fifo, int32_t FrameSize, int32_t Capacity, void* Storage, uint32_t Channels,
                 uint32_t BytesPerSample, int32_t Clear) noexcept
{
    // A zero capacity would pass the power-of-two test and leave all-ones masks; above 2^30
    // the index mask 2n-1 no longer fits its signed field.
    if (Fifo == nullptr || Storage == nullptr || FrameSize <= 0 || Capacity <= 0 || Capacity > (1 << 30) ||
        (Capacity & (Capacity - 1)) != 0)
    {
        return -1;
    }

    const size_t bytes = static_cast<size_t>(Capacity) * static_cast<size_t>(FrameSize);
    uint8_t* data = static_cast<uint8_t*>(Storage);

    Fifo->Capacity = Capacity;
    RingStoreIndex(Fifo->WriteIndex, 0, std::memory_order_relaxed);
    RingStoreIndex(Fifo->ReadIndex, 0, std::memory_order_relaxed);
    Fifo->IndexMask = static_cast<int32_t>(2u * static_cast<uint32_t>(Capacity) - 1u);
    Fifo->SlotMask = Capacity - 1;
    Fifo->FrameSize = FrameSize;
    Fifo->Data = data;
    Fifo->Channels = Channels;
    Fifo->Reserved1[0] = 0;
    Fifo->Reserved1[1] = 0;
    Fifo->Reserved1[2] = 0;
    Fifo->BytesPerSample = BytesPerSample;
    Fifo->DataEnd = data + bytes;
    RingStoreIndex(Fifo->Valid, 1, std::memory_order_relaxed);
    Fifo->ValidHigh = 0;
    Fifo->Reserved2 = 0;

    if (Clear != 0)
    {
        memset(data, 0, bytes);
    }
    return 0;
}

void FifoClear(PFRAME_FIFO Fifo) noexcept
{
    if (Fifo == nullptr || Fifo->Data == nullptr || Fifo->Capacity <= 0 || Fifo->FrameSize <= 0)
    {
        return;
    }
    memset(Fifo->Data, 0, static_cast<size_t>(Fifo->Capacity) * static_cast<size_t>(Fifo->FrameSize));
}

void FifoReset(PFRAME_FIFO Fifo) noexcept
{
    if (Fifo == nullptr)
    {
        return;
    }
    RingStoreIndex(Fifo->Valid, 1, std::memory_order_relaxed);
    RingStoreIndex(Fifo->ReadIndex, 0, std::memory_order_release);
    RingStoreIndex(Fifo->WriteIndex, 0, std::memory_order_release);
}

int32_t FifoReadAvailable(const FRAME_FIFO* Fifo) noexcept
{
    if (Fifo == nullptr)
    {
        return 0;
    }
    return static_cast<int32_t>(RingHeld(ConsumerView(Fifo)));
}

int32_t FifoWriteAvailable(const FRAME_FIFO* Fifo) noexcept
{
    if (Fifo == nullptr)
    {
        return 0;
    }
    const RING_VIEW view = ProducerView(Fifo);
    return static_cast<int32_t>(view.Capacity - RingHeld(view));
}

int32_t FifoGetReadRegions(PFRAME_FIFO Fifo, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                           void** SecondAddress, int32_t* SecondCount) noexcept
{
    if (Fifo == nullptr)
    {
        ClearRegions(FirstAddress, FirstCount, SecondAddress, SecondCount);
        return 0;
    }
    const RING_VIEW view = ConsumerView(Fifo);
    const uint32_t count = RingWanted(Wanted, RingHeld(view));
    return static_cast<int32_t>(
        RingRegions(view, view.Read, count, FirstAddress, FirstCount, SecondAddress, SecondCount));
}

int32_t FifoGetWriteRegions(PFRAME_FIFO Fifo, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                            void** SecondAddress, int32_t* SecondCount) noexcept
{
    if (Fifo == nullptr)
    {
        ClearRegions(FirstAddress, FirstCount, SecondAddress, SecondCount);
        return 0;
    }
    const RING_VIEW view = ProducerView(Fifo);
    const uint32_t count = RingWanted(Wanted, view.Capacity - RingHeld(view));
    return static_cast<int32_t>(
        RingRegions(view, view.Write, count, FirstAddress, FirstCount, SecondAddress, SecondCount));
}

// The release store publishes what the caller copied before it: the frames written into the
// write regions, or the end of the copies out of the read regions.
void FifoAdvanceRead(PFRAME_FIFO Fifo, int32_t Count) noexcept
{
    if (Fifo == nullptr)
    {
        return;
    }
    RingAdvance(Fifo->ReadIndex, static_cast<uint32_t>(Fifo->IndexMask), Count);
}

void FifoAdvanceWrite(PFRAME_FIFO Fifo, int32_t Count) noexcept
{
    if (Fifo == nullptr)
    {
        return;
    }
    RingAdvance(Fifo->WriteIndex, static_cast<uint32_t>(Fifo->IndexMask), Count);
}

int32_t FifoRead(PFRAME_FIFO Fifo, void* Destination, int32_t Wanted) noexcept
{
    if (Fifo == nullptr)
    {
        return 0;
    }
    return static_cast<int32_t>(RingReadEntries(ConsumerView(Fifo), Fifo->ReadIndex, Destination, Wanted));
}

int32_t FifoWrite(PFRAME_FIFO Fifo, const void* Source, int32_t Wanted) noexcept
{
    if (Fifo == nullptr)
    {
        return 0;
    }
    return static_cast<int32_t>(RingWriteEntries(ProducerView(Fifo), Fifo->WriteIndex, Source, Wanted));
}
