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
