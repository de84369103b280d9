// Test harness: the two rings behind one shape, so that the model, hostile-index and stress tests
// run the same cases through FRAME_FIFO and ASIO_RING_HEADER.
//
// Each ring sits in memory fenced by guard bytes; a copy that strays outside the storage shows
// up as a changed guard byte (and under AddressSanitizer, beyond the guards, as a fault).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asio_ring.h"
#include "frame_fifo.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Marks bytes as off limits in AddressSanitizer's shadow memory, so that even a read of them is
// reported.
#define RINGTEST_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define RINGTEST_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without the sanitizer the arguments are still evaluated and discarded, which keeps the calls
// valid statements without unused-value warnings.
#define RINGTEST_POISON(address, size) ((void)(address), (void)(size))
#define RINGTEST_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace ringtest
{

// A multiple of the ring header's alignment, so the storage behind the front guard is as well
// aligned as the allocation itself. Keep it so, because headers are laid directly over Begin().
constexpr size_t kGuardBytes = 256;
// Tests that prefill the storage use another value, since a stray write of this same byte would
// leave a guard looking unchanged.
constexpr uint8_t kGuardByte = 0xA5;

// Under AddressSanitizer the guards are also poisoned, so that a stray read faults as well.
class GuardedBuffer
{
public:
    // The storage between the guards starts with the guard value as well, not with zeros; clearing
    // it is left to the ring's init.
    explicit GuardedBuffer(size_t bytes) : bytes_(bytes), buffer_(kGuardBytes + bytes + kGuardBytes, kGuardByte)
    {
        Poison();
    }
    // Runs before the vector is destroyed, so the memory goes back to the allocator without
    // poisoned ranges.
    ~GuardedBuffer() { Unpoison(); }
    // A copy would have to read the poisoned guards, and pointers into the storage would keep
    // referring to the old buffer.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* Begin() { return buffer_.data() + kGuardBytes; }
    // One past the storage, which is the first byte of the rear guard.
    uint8_t* End() { return Begin() + bytes_; }

    bool GuardsIntact()
    {
        // The check itself reads the guards, so they must be unpoisoned meanwhile and poisoned
        // again before returning.
        Unpoison();
        bool intact = true;
        for (size_t i = 0; i < kGuardBytes; ++i)
        {
            // One pass covers both fences: byte i of the front guard, and byte i counted from the
            // end of the storage.
            if (buffer_[i] != kGuardByte || buffer_[kGuardBytes + bytes_ + i] != kGuardByte)
            {
                // Noted instead of returned at once, so that the poisoning below is not skipped.
                intact = false;
            }
        }
        Poison();
        return intact;
    }

private:
    void Poison()
    {
        RINGTEST_POISON(buffer_.data(), kGuardBytes);
        RINGTEST_POISON(buffer_.data() + kGuardBytes + bytes_, kGuardBytes);
    }
    void Unpoison()
    {
        RINGTEST_UNPOISON(buffer_.data(), kGuardBytes);
        RINGTEST_UNPOISON(buffer_.data() + kGuardBytes + bytes_, kGuardBytes);
    }

    size_t bytes_;
    std::vector<uint8_t> buffer_;
};

template <typename T>
void HostileStore(T& word, uint32_t value)
{
    // Stands in for a peer that writes whatever it likes into an index word. Relaxed order
    // promises nothing about the entries, so storing an index this way does not publish data as a
    // ring's own release store does.
    std::atomic_ref<T>(word).store(static_cast<T>(value), std::memory_order_relaxed);
}

template <typename T>
uint32_t PeekIndex(T& word)
{
    // The reference cannot be const, because atomic_ref has no const form in C++20; that is why
    // the index getters of both rings are not const.
    return static_cast<uint32_t>(std::atomic_ref<T>(word).load(std::memory_order_relaxed));
}

// A frame of the WaveRT format: two 32-bit samples. The second carries the complement of the
// first, so a frame copied in two halves from different writes is caught.
struct StereoFrame
{
    uint32_t Left;
    uint32_t Right;
};

class FifoRing
{
public:
    using Item = StereoFrame;
    // Lets shared tests decide at compile time whether ReadByRegions may be used; it does not
    // compile for a ring without GetReadRegions.
    static constexpr bool kHasReadRegions = true;

    explicit FifoRing(uint32_t capacity) : storage_(capacity * sizeof(Item))
    {
        // A refused init leaves the header untouched, so without this the capacity and indices of
        // a refused FIFO would be indeterminate.
        memset(&fifo_, 0, sizeof(fifo_));
        // Kept because a constructor cannot return it; tests ask Ready() before they use the ring.
        initResult_ = FifoInit(&fifo_, sizeof(Item), static_cast<int32_t>(capacity), storage_.Begin(), 2, 4, 1);
    }

    static Item MakeItem(uint32_t value) { return Item{value, ~value}; }
    // Checks both halves, so a frame mixing the left sample of one write with the right sample of
    // another is rejected.
    static bool ItemIs(const Item& item, uint32_t value) { return item.Left == value && item.Right == ~value; }

    bool Ready() const { return initResult_ == 0; }
    uint32_t Capacity() const { return static_cast<uint32_t>(fifo_.Capacity); }
    int32_t Held() const { return FifoReadAvailable(&fifo_); }
    int32_t Free() const { return FifoWriteAvailable(&fifo_); }

    int32_t Write(const Item* items, int32_t count) { return FifoWrite(&fifo_, items, count); }
    int32_t Read(Item* items, int32_t count) { return FifoRead(&fifo_, items, count); }

    int32_t GetWriteRegions(int32_t wanted, void** first, int32_t* firstCount, void** second, int32_t* secondCount)
    {
        return FifoGetWriteRegions(&fifo_, wanted, first, firstCount, second, secondCount);
    }
    int32_t GetReadRegions(int32_t wanted, void** first, int32_t* firstCount, void** second, int32_t* secondCount)
    {
        return FifoGetReadRegions(&fifo_, wanted, first, firstCount, second, secondCount);
    }
    void AdvanceWrite(int32_t count) { FifoAdvanceWrite(&fifo_, count); }
    void AdvanceRead(int32_t count) { FifoAdvanceRead(&fifo_, count); }

    void StoreWriteIndex(uint32_t value) { HostileStore(fifo_.WriteIndex, value); }
    void StoreReadIndex(uint32_t value) { HostileStore(fifo_.ReadIndex, value); }
    uint32_t WriteIndex() { return PeekIndex(fifo_.WriteIndex); }
    uint32_t ReadIndex() { return PeekIndex(fifo_.ReadIndex); }

    uint8_t* StorageBegin() { return storage_.Begin(); }
    uint8_t* StorageEnd() { return storage_.End(); }
    bool GuardsIntact() { return storage_.GuardsIntact(); }

private:
    // The FIFO header stores a pointer into this buffer, so both have to live equally long.
    GuardedBuffer storage_;
    FRAME_FIFO fifo_;
    int32_t initResult_;
};

class AsioRing
{
public:
    using Item = uint32_t;
    static constexpr bool kHasReadRegions = false;

    // Header and samples in one fenced block, as in the shared memory.
    explicit AsioRing(uint32_t capacity) : memory_(sizeof(ASIO_RING_HEADER) + capacity * sizeof(Item))
    {
        // The header is laid over the start of the fenced block and init places the samples right
        // behind it, so the ring needs no storage pointer of its own here.
        ring_ = reinterpret_cast<PASIO_RING_HEADER>(memory_.Begin());
        initResult_ = AsioRingInit(sizeof(ASIO_RING_HEADER), ring_, sizeof(Item), capacity);
    }

    static Item MakeItem(uint32_t value) { return value; }
    static bool ItemIs(const Item& item, uint32_t value) { return item == value; }

    bool Ready() const { return initResult_ == 0; }
    uint32_t Capacity() const { return ring_->Capacity; }
    int32_t Held() const { return AsioRingFill(ring_); }
    // Derived from the fill. As the fill stays within 0 to n even for wild indices, so does this.
    int32_t Free() const { return static_cast<int32_t>(ring_->Capacity) - AsioRingFill(ring_); }

    int32_t Write(const Item* items, int32_t count) { return AsioRingWrite(ring_, items, count); }
    int32_t Read(Item* items, int32_t count) { return AsioRingRead(ring_, items, count); }

    int32_t GetWriteRegions(int32_t wanted, void** first, int32_t* firstCount, void** second, int32_t* secondCount)
    {
        return AsioRingGetWriteRegions(ring_, wanted, first, firstCount, second, secondCount);
    }
    void AdvanceWrite(int32_t count) { AsioRingAdvanceWrite(ring_, count); }
    void AdvanceRead(int32_t count) { AsioRingAdvanceRead(ring_, count); }

    void StoreWriteIndex(uint32_t value) { HostileStore(ring_->WriteIndex, value); }
    void StoreReadIndex(uint32_t value) { HostileStore(ring_->ReadIndex, value); }
    uint32_t WriteIndex() { return PeekIndex(ring_->WriteIndex); }
    uint32_t ReadIndex() { return PeekIndex(ring_->ReadIndex); }

    // Skips the header; it matches the header size that the constructor passes to init.
    uint8_t* StorageBegin() { return memory_.Begin() + sizeof(ASIO_RING_HEADER); }
    uint8_t* StorageEnd() { return memory_.End(); }
    bool GuardsIntact() { return memory_.GuardsIntact(); }

private:
    GuardedBuffer memory_;
    PASIO_RING_HEADER ring_;
    int32_t initResult_;
};

// The producer's second way in: copy into the write regions, then commit.
template <typename Ring>
int32_t WriteByRegions(Ring& ring, const typename Ring::Item* items, int32_t count)
{
    void* first = nullptr;
    void* second = nullptr;
    int32_t firstCount = -1;
    int32_t secondCount = -1;
    // May be less than count when the ring is nearly full, so the copies and the advance below use
    // the returned numbers and not the request.
    const int32_t got = ring.GetWriteRegions(count, &first, &firstCount, &second, &secondCount);
    memcpy(first, items, firstCount * sizeof(typename Ring::Item));
    // The second address is null when the regions do not wrap, and memcpy must not be given a null
    // pointer even for zero bytes. The first address points into the storage even for a count of
    // 0, so it needs no such test.
    if (secondCount != 0)
    {
        memcpy(second, items + firstCount, secondCount * sizeof(typename Ring::Item));
    }
    // Must follow both copies: moving the write index is what lets the consumer see the entries.
    ring.AdvanceWrite(got);
    return got;
}

// The consumer's second way out, where the ring offers read regions.
template <typename Ring>
int32_t ReadByRegions(Ring& ring, typename Ring::Item* items, int32_t count)
{
    void* first = nullptr;
    void* second = nullptr;
    int32_t firstCount = -1;
    int32_t secondCount = -1;
    const int32_t got = ring.GetReadRegions(count, &first, &firstCount, &second, &secondCount);
    memcpy(items, first, firstCount * sizeof(typename Ring::Item));
    // Null without a wrap, as in WriteByRegions.
    if (secondCount != 0)
    {
        memcpy(items + firstCount, second, secondCount * sizeof(typename Ring::Item));
    }
    // Comes last because it hands the slots back to the producer, which may overwrite them at
    // once.
    ring.AdvanceRead(got);
    return got;
}

} // namespace ringtest
