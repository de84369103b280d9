// FRAME_FIFO routines. These run at DISPATCH_LEVEL in both drivers on every period: no lock,
// no allocation, at most two copies per call.
#include "frame_fifo.h"

#include <cstring>

#include "ring_index.h"

namespace
{

// One consistent view of the FIFO for the duration of an operation: the geometry (written once
// by FifoInit) and the two indices, each loaded once.
struct FIFO_VIEW
{
    uint32_t Capacity;
    uint32_t IndexMask;
    uint32_t SlotMask;
    size_t FrameSize;
    uint8_t* Data;
    uint32_t Read;
    uint32_t Write;
};

// The consumer loads the producer's index with acquire so that the frames it covers are visible
// before they are copied out; its own index needs no ordering.
FIFO_VIEW ConsumerView(const FRAME_FIFO* Fifo) noexcept
{
    FIFO_VIEW view;
    view.Capacity = static_cast<uint32_t>(Fifo->Capacity);
    view.IndexMask = static_cast<uint32_t>(Fifo->IndexMask);
    view.SlotMask = static_cast<uint32_t>(Fifo->SlotMask);
    view.FrameSize = static_cast<size_t>(static_cast<uint32_t>(Fifo->FrameSize));
    view.Data = Fifo->Data;
    view.Read = RingLoadIndex(Fifo->ReadIndex, std::memory_order_relaxed);
    view.Write = RingLoadIndex(Fifo->WriteIndex, std::memory_order_acquire);
    return view;
}

// The producer loads the consumer's index with acquire so that the consumer's copies out of the
// slots it released are complete before those slots are overwritten.
FIFO_VIEW ProducerView(const FRAME_FIFO* Fifo) noexcept
{
    FIFO_VIEW view;
    view.Capacity = static_cast<uint32_t>(Fifo->Capacity);
    view.IndexMask = static_cast<uint32_t>(Fifo->IndexMask);
    view.SlotMask = static_cast<uint32_t>(Fifo->SlotMask);
    view.FrameSize = static_cast<size_t>(static_cast<uint32_t>(Fifo->FrameSize));
    view.Data = Fifo->Data;
    view.Write = RingLoadIndex(Fifo->WriteIndex, std::memory_order_relaxed);
    view.Read = RingLoadIndex(Fifo->ReadIndex, std::memory_order_acquire);
    return view;
}

uint32_t Held(const FIFO_VIEW& View) noexcept
{
    return RingHeld(View.Write, View.Read, View.IndexMask, View.Capacity);
}

uint32_t ReportRegions(const FIFO_VIEW& View, uint32_t Index, uint32_t Count, void** FirstAddress,
                       int32_t* FirstCount, void** SecondAddress, int32_t* SecondCount) noexcept
{
    const RING_SPLIT split = RingSplit(Index, Count, View.SlotMask, View.Capacity);
    *FirstAddress = View.Data + split.FirstSlot * View.FrameSize;
    *FirstCount = static_cast<int32_t>(split.FirstCount);
    *SecondAddress = split.SecondCount != 0 ? View.Data : nullptr;
    *SecondCount = static_cast<int32_t>(split.SecondCount);
    return Count;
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
    return static_cast<int32_t>(Held(ConsumerView(Fifo)));
}

int32_t FifoWriteAvailable(const FRAME_FIFO* Fifo) noexcept
{
    if (Fifo == nullptr)
    {
        return 0;
    }
    const FIFO_VIEW view = ProducerView(Fifo);
    return static_cast<int32_t>(view.Capacity - Held(view));
}

int32_t FifoGetReadRegions(PFRAME_FIFO Fifo, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                           void** SecondAddress, int32_t* SecondCount) noexcept
{
    if (Fifo == nullptr)
    {
        ClearRegions(FirstAddress, FirstCount, SecondAddress, SecondCount);
        return 0;
    }
    const FIFO_VIEW view = ConsumerView(Fifo);
    const uint32_t count = RingWanted(Wanted, Held(view));
    return static_cast<int32_t>(
        ReportRegions(view, view.Read, count, FirstAddress, FirstCount, SecondAddress, SecondCount));
}

int32_t FifoGetWriteRegions(PFRAME_FIFO Fifo, int32_t Wanted, void** FirstAddress, int32_t* FirstCount,
                            void** SecondAddress, int32_t* SecondCount) noexcept
{
    if (Fifo == nullptr)
    {
        ClearRegions(FirstAddress, FirstCount, SecondAddress, SecondCount);
        return 0;
    }
    const FIFO_VIEW view = ProducerView(Fifo);
    const uint32_t count = RingWanted(Wanted, view.Capacity - Held(view));
    return static_cast<int32_t>(
        ReportRegions(view, view.Write, count, FirstAddress, FirstCount, SecondAddress, SecondCount));
}

// The release store publishes what the caller copied before it: the frames written into the
// write regions, or the end of the copies out of the read regions.
void FifoAdvanceRead(PFRAME_FIFO Fifo, int32_t Count) noexcept
{
    if (Fifo == nullptr)
    {
        return;
    }
    const uint32_t read = RingLoadIndex(Fifo->ReadIndex, std::memory_order_relaxed);
    RingStoreIndex(Fifo->ReadIndex, (read + static_cast<uint32_t>(Count)) & static_cast<uint32_t>(Fifo->IndexMask),
                   std::memory_order_release);
}

void FifoAdvanceWrite(PFRAME_FIFO Fifo, int32_t Count) noexcept
{
    if (Fifo == nullptr)
    {
        return;
    }
    const uint32_t write = RingLoadIndex(Fifo->WriteIndex, std::memory_order_relaxed);
    RingStoreIndex(Fifo->WriteIndex, (write + static_cast<uint32_t>(Count)) & static_cast<uint32_t>(Fifo->IndexMask),
                   std::memory_order_release);
}

// FifoRead and FifoWrite move their index from the value they computed the regions with, not
// from a second load, so a peer that rewrites the index meanwhile changes nothing here.
int32_t FifoRead(PFRAME_FIFO Fifo, void* Destination, int32_t Wanted) noexcept
{
    if (Fifo == nullptr)
    {
        return 0;
    }
    const FIFO_VIEW view = ConsumerView(Fifo);
    const uint32_t count = RingWanted(Wanted, Held(view));
    if (count == 0)
    {
        return 0;
    }

    const RING_SPLIT split = RingSplit(view.Read, count, view.SlotMask, view.Capacity);
    RingCopyOut(view.Data, split, view.FrameSize, Destination);

    RingStoreIndex(Fifo->ReadIndex, (view.Read + count) & view.IndexMask, std::memory_order_release);
    return static_cast<int32_t>(count);
}

int32_t FifoWrite(PFRAME_FIFO Fifo, const void* Source, int32_t Wanted) noexcept
{
    if (Fifo == nullptr)
    {
        return 0;
    }
    const FIFO_VIEW view = ProducerView(Fifo);
    const uint32_t count = RingWanted(Wanted, view.Capacity - Held(view));
    if (count == 0)
    {
        return 0;
    }

    const RING_SPLIT split = RingSplit(view.Write, count, view.SlotMask, view.Capacity);
    RingCopyIn(view.Data, split, view.FrameSize, Source);

    RingStoreIndex(Fifo->WriteIndex, (view.Write + count) & view.IndexMask, std::memory_order_release);
    return static_cast<int32_t>(count);
}
