// Index arithmetic and index access shared by FRAME_FIFO and ASIO_RING_HEADER.
//
// Both rings hold n slots (n a power of two) and run their two indices over 2n values, so that
// a full ring (n held) and an empty one (0 held) differ without a spare slot. Each index word is
// owned by one side, but it lives in memory that the other driver or process can also write, so
// every value loaded from it is outside input: it is loaded once per operation, and whatever it
// holds, the counts derived from it stay within 0..n and the slots within the storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The index fields stay plain 32-bit words so the headers remain C layouts. Every access goes
// through atomic_ref: the word is never torn or cached in a register, and the acquire/release
// pairs order the frame copies against the index that publishes them on any processor.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free,
              "ring indices are shared across processes and must be lock-free");
static_assert(std::atomic_ref<int32_t>::required_alignment == sizeof(int32_t) &&
                  std::atomic_ref<uint32_t>::required_alignment == sizeof(uint32_t),
              "ring index words are only 4-byte aligned in their headers");

template <typename T>
inline uint32_t RingLoadIndex(const T& Word, std::memory_order Order) noexcept
{
    static_assert(sizeof(T) == sizeof(uint32_t));
    // A load does not write; atomic_ref merely has no const form in C++20.
    return static_cast<uint32_t>(std::atomic_ref<T>(const_cast<T&>(Word)).load(Order));
}

template <typename T>
inline void RingStoreIndex(T& Word, uint32_t Value, std::memory_order Order) noexcept
{
    static_assert(sizeof(T) == sizeof(uint32_t));
    std::atomic_ref<T>(Word).store(static_cast<T>(Value), Order);
}

// Entries between a read and a write index. A pair further apart than n cannot come from a
// correct peer; counting it as full keeps every count derived from it inside the storage.
inline uint32_t RingHeld(uint32_t Write, uint32_t Read, uint32_t IndexMask, uint32_t Capacity) noexcept
{
    const uint32_t held = (Write - Read) & IndexMask;
    return held > Capacity ? Capacity : held;
}

// Where Count entries starting at Index lie: from the index's slot towards the end of the
// storage, and the rest from the start. Count is at most Capacity.
struct RING_SPLIT
{
    uint32_t FirstSlot;
    uint32_t FirstCount;
    uint32_t SecondCount;
};

inline RING_SPLIT RingSplit(uint32_t Index, uint32_t Count, uint32_t SlotMask, uint32_t Capacity) noexcept
{
    const uint32_t slot = Index & SlotMask;
    const uint32_t toEnd = Capacity - slot;
    if (Count > toEnd)
    {
        return RING_SPLIT{slot, toEnd, Count - toEnd};
    }
    return RING_SPLIT{slot, Count, 0};
}

inline uint32_t RingWanted(int32_t Wanted, uint32_t Available) noexcept
{
    if (Wanted <= 0)
    {
        return 0;
    }
    return static_cast<uint32_t>(Wanted) < Available ? static_cast<uint32_t>(Wanted) : Available;
}

// Copies the entries of a split out of the storage (Data) into Destination, in ring order.
inline void RingCopyOut(const uint8_t* Data, const RING_SPLIT& Split, size_t EntrySize, void* Destination) noexcept
{
    uint8_t* destination = static_cast<uint8_t*>(Destination);
    const size_t firstBytes = Split.FirstCount * EntrySize;
    memcpy(destination, Data + Split.FirstSlot * EntrySize, firstBytes);
    if (Split.SecondCount != 0)
    {
        memcpy(destination + firstBytes, Data, Split.SecondCount * EntrySize);
    }
}

// Copies Source into the entries of a split of the storage (Data), in ring order.
inline void RingCopyIn(uint8_t* Data, const RING_SPLIT& Split, size_t EntrySize, const void* Source) noexcept
{
    const uint8_t* source = static_cast<const uint8_t*>(Source);
    const size_t firstBytes = Split.FirstCount * EntrySize;
    memcpy(Data + Split.FirstSlot * EntrySize, source, firstBytes);
    if (Split.SecondCount != 0)
    {
        memcpy(Data, source + firstBytes, Split.SecondCount * EntrySize);
    }
}

// One consistent view of a ring for the duration of an operation: the geometry its init wrote
// and the two indices, each loaded once.
struct RING_VIEW
{
    uint32_t Capacity;
    uint32_t IndexMask;
    uint32_t SlotMask;
    size_t EntrySize;
    uint8_t* Data;
    uint32_t Read;
    uint32_t Write;
};

// The consumer loads the producer's index with acquire so that the entries it covers are visible
// before they are copied out; its own index needs no ordering.
template <typename T>
inline RING_VIEW RingConsumerView(RING_VIEW Geometry, const T& ReadIndex, const T& WriteIndex) noexcept
{
    Geometry.Read = RingLoadIndex(ReadIndex, std::memory_order_relaxed);
    Geometry.Write = RingLoadIndex(WriteIndex, std::memory_order_acquire);
    return Geometry;
}

// The producer loads the consumer's index with acquire so that the consumer has finished copying
// out of the slots it released before they are overwritten.
template <typename T>
inline RING_VIEW RingProducerView(RING_VIEW Geometry, const T& ReadIndex, const T& WriteIndex) noexcept
{
    Geometry.Write = RingLoadIndex(WriteIndex, std::memory_order_relaxed);
    Geometry.Read = RingLoadIndex(ReadIndex, std::memory_order_acquire);
    return Geometry;
}

inline uint32_t RingHeld(const RING_VIEW& View) noexcept
{
    return RingHeld(View.Write, View.Read, View.IndexMask, View.Capacity);
}

// Copies up to Wanted entries out of a consumer view (into a producer view) and publishes the
// copy with a release store of the index. The index moves from the value the split was computed
// with, not from a second load, so a peer that rewrites it meanwhile changes nothing here.
template <typename T>
inline uint32_t RingReadEntries(const RING_VIEW& View, T& ReadIndex, void* Destination, int32_t Wanted) noexcept
{
    const uint32_t count = RingWanted(Wanted, RingHeld(View));
    if (count == 0)
    {
        return 0;
    }
    RingCopyOut(View.Data, RingSplit(View.Read, count, View.SlotMask, View.Capacity), View.EntrySize, Destination);
    RingStoreIndex(ReadIndex, (View.Read + count) & View.IndexMask, std::memory_order_release);
    return count;
}

template <typename T>
inline uint32_t RingWriteEntries(const RING_VIEW& View, T& WriteIndex, const void* Source, int32_t Wanted) noexcept
{
    const uint32_t count = RingWanted(Wanted, View.Capacity - RingHeld(View));
    if (count == 0)
    {
        return 0;
    }
    RingCopyIn(View.Data, RingSplit(View.Write, count, View.SlotMask, View.Capacity), View.EntrySize, Source);
    RingStoreIndex(WriteIndex, (View.Write + count) & View.IndexMask, std::memory_order_release);
    return count;
}

// Where Count entries from Index lie in the storage: the first region, and the second (NULL
// and 0 when the entries do not wrap). Returns Count.
inline uint32_t RingRegions(const RING_VIEW& View, uint32_t Index, uint32_t Count, void** FirstAddress,
                            int32_t* FirstCount, void** SecondAddress, int32_t* SecondCount) noexcept
{
    const RING_SPLIT split = RingSplit(Index, Count, View.SlotMask, View.Capacity);
    *FirstAddress = View.Data + split.FirstSlot * View.EntrySize;
    *FirstCount = static_cast<int32_t>(split.FirstCount);
    *SecondAddress = split.SecondCount != 0 ? View.Data : nullptr;
    *SecondCount = static_cast<int32_t>(split.SecondCount);
    return Count;
}

// Moves an index by Count; the release store publishes what the caller copied before it.
template <typename T>
inline void RingAdvance(T& Index, uint32_t IndexMask, int32_t Count) noexcept
{
    const uint32_t value = RingLoadIndex(Index, std::memory_order_relaxed);
    RingStoreIndex(Index, (value + static_cast<uint32_t>(Count)) & IndexMask, std::memory_order_release);
}
