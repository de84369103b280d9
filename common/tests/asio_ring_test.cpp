/*
 * Checks the ring's layout after init, its index arithmetic and its sample copies against results
 * worked out by hand. The init cases run over raw fenced memory; the fixture tests start from a
 * ring whose samples hold their own slot numbers, so a copied or overwritten sample tells where it
 * came from. They put index pairs straight into the header instead of reaching them through reads
 * and writes, then compare counts, indices and samples. With 8192 slots the indices run over 16384
 * values, so an index and its slot differ in the upper half.
 */
#include "asio_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ring_harness.h"

namespace
{

using ringtest::GuardedBuffer;

struct InitCase
{
    // Becomes the last part of the test's name, so it has to be unique in the table and consist of
    // letters and digits.
    const char* Name;
    // Byte offset from the ring to its first sample. It may exceed the header struct but not be
    // smaller.
    uint32_t HeaderSize;
    uint32_t Capacity;
    int32_t Result;
};

class AsioRingInitTest : public ::testing::TestWithParam<InitCase>
{
};

// An accepted ring has every header field set and exactly its samples zeroed; a refused one
// leaves header and memory as they were.
TEST_P(AsioRingInitTest, LaysOutTheRingOrNothing)
{
    const InitCase& c = GetParam();
    // 64 is the largest header size among the accepted cases and ASIO_RING_CAPACITY the largest
    // accepted capacity, so the accepted layouts fit. A larger case needs a larger buffer.
    constexpr size_t kBytes = 64 + ASIO_RING_CAPACITY * sizeof(int32_t);
    GuardedBuffer memory(kBytes);
    // 0xEE differs from the zeros that init writes and from the guard bytes, so written and
    // untouched bytes can be told apart.
    memset(memory.Begin(), 0xEE, kBytes);
    auto* ring = reinterpret_cast<PASIO_RING_HEADER>(memory.Begin());

    ASSERT_EQ(AsioRingInit(c.HeaderSize, ring, sizeof(int32_t), c.Capacity), c.Result);

    // Both bounds start at the end, which makes the zeroed range empty: for a refused ring the
    // loop below expects 0xEE from byte 0 on.
    size_t zeroFrom = kBytes;
    size_t zeroTo = kBytes;
    if (c.Result == 0)
    {
        EXPECT_EQ(ring->Capacity, c.Capacity);
        EXPECT_EQ(ring->WriteIndex, 0u);
        EXPECT_EQ(ring->ReadIndex, 0u);
        // The indices run over 2n values and the slots over n: 16 samples give masks 31 and 15,
        // one sample gives 1 and 0.
        EXPECT_EQ(ring->IndexMask, 2 * c.Capacity - 1);
        EXPECT_EQ(ring->SlotMask, c.Capacity - 1);
        EXPECT_EQ(ring->BytesPerSample, 4u);
        EXPECT_EQ(ring->DataOffset, c.HeaderSize);
        EXPECT_EQ(ring->Reserved, 0u);
        EXPECT_EQ(ring->DataPointer, reinterpret_cast<uintptr_t>(memory.Begin()) + c.HeaderSize);
        zeroFrom = c.HeaderSize;
        zeroTo = c.HeaderSize + c.Capacity * sizeof(int32_t);
    }
    // The fields of an accepted header were checked above, so the byte check starts behind the
    // struct. With a header size of 64, the gap between the struct and byte 64 must still hold
    // 0xEE.
    const size_t untouchedFrom = c.Result == 0 ? sizeof(ASIO_RING_HEADER) : 0;
    for (size_t i = untouchedFrom; i < kBytes; ++i)
    {
        // For 16 samples behind a 64-byte header, bytes 64 to 127 are zero and the rest keeps the
        // fill.
        const uint8_t expected = i >= zeroFrom && i < zeroTo ? 0x00 : 0xEE;
        ASSERT_EQ(memory.Begin()[i], expected) << "byte " << i;
    }
    EXPECT_TRUE(memory.GuardsIntact());
}

// 0x80000000 is a power of two, but twice that value overflows 32 bits to 0 and leaves no usable
// index range. Zero also passes the common n & (n - 1) test, so it needs its own case.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AsioRingInitTest,
    ::testing::Values(InitCase{"AsioDriverRing", sizeof(ASIO_RING_HEADER), ASIO_RING_CAPACITY, 0},
                      InitCase{"OneSample", sizeof(ASIO_RING_HEADER), 1, 0},
                      InitCase{"LargerHeader", 64, 16, 0},
                      InitCase{"NotAPowerOfTwo", sizeof(ASIO_RING_HEADER), 6000, -1},
                      InitCase{"Zero", sizeof(ASIO_RING_HEADER), 0, -1},
                      InitCase{"AboveTwoToThe30", sizeof(ASIO_RING_HEADER), 0x80000000u, -1},
                      // Samples at 32 would overwrite DataPointer.
                      InitCase{"HeaderSizeBelowTheHeader", 32, 16, -1}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return info.param.Name; });

TEST(AsioRing, NullRing)
{
    EXPECT_EQ(AsioRingInit(sizeof(ASIO_RING_HEADER), nullptr, 4, 16), -1);
    EXPECT_EQ(AsioRingFill(nullptr), -1);
    // These three return nothing; the test only requires that they come back without touching the
    // null ring.
    AsioRingReset(nullptr);
    AsioRingAdvanceRead(nullptr, 1);
    AsioRingAdvanceWrite(nullptr, 1);
    int32_t sample = 0;
    EXPECT_EQ(AsioRingRead(nullptr, &sample, 1), 0);
    EXPECT_EQ(AsioRingWrite(nullptr, &sample, 1), 0);
    // The outputs start as non-null and -1, so the checks below prove that the call itself sets
    // them to null and 0.
    void* first = &sample;
    void* second = &sample;
    int32_t firstCount = -1;
    int32_t secondCount = -1;
    EXPECT_EQ(AsioRingGetWriteRegions(nullptr, 4, &first, &firstCount, &second, &secondCount), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(firstCount, 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(secondCount, 0);
}

// The ASIO driver's own ring: 8192 samples, with the samples numbered by their slot.
class AsioRingOfTheDriver : public ::testing::Test
{
protected:
    static constexpr uint32_t n = ASIO_RING_CAPACITY;

    void SetUp() override
    {
        ASSERT_EQ(AsioRingInit(sizeof(ASIO_RING_HEADER), ring_, sizeof(int32_t), n), 0);
        // Numbering has to follow init, which zeroes the samples.
        for (uint32_t slot = 0; slot < n; ++slot)
        {
            Samples()[slot] = static_cast<int32_t>(slot);
        }
    }

    int32_t* Samples() { return reinterpret_cast<int32_t*>(memory_.Begin() + sizeof(ASIO_RING_HEADER)); }

    // Must stay declared before ring_, whose initializer takes its address from this buffer.
    GuardedBuffer memory_{ASIO_RING_SIZE};
    PASIO_RING_HEADER ring_ = reinterpret_cast<PASIO_RING_HEADER>(memory_.Begin());
};

// The fill is (write - read) & 16383, cut to 8192. For 5 and 16380 the difference is -16375, which
// masks to 9; for 0 and 1 it masks to 16383 and is cut to 8192.
TEST_F(AsioRingOfTheDriver, FillOfIndexPairs)
{
    struct
    {
        uint32_t Write;
        uint32_t Read;
        int32_t Fill;
    } const cases[] = {
        {0, 0, 0},
        {16383, 8191, 8192}, // full, both indices in their upper half
        {5, 16380, 9},       // the write index has wrapped past 2n
        {8191, 16383, 8192}, // full, the write index wrapped
        {0x4005, 0, 5},      // bits above the index mask are ignored
        {0, 1, 8192},        // too far apart: counted as full
    };
    for (const auto& c : cases)
    {
        ring_->WriteIndex = c.Write;
        ring_->ReadIndex = c.Read;
        EXPECT_EQ(AsioRingFill(ring_), c.Fill) << "W " << c.Write << " R " << c.Read;
    }
}

TEST_F(AsioRingOfTheDriver, ReadSplitsAtTheEndOfTheSamples)
{
    // Slot 8100 leaves 92 samples up to the end of the storage, so a read of 256 takes those and
    // then 164 from slot 0.
    ring_->ReadIndex = 8100;
    ring_->WriteIndex = 8100 + 300;
    std::vector<int32_t> out(256);

    ASSERT_EQ(AsioRingRead(ring_, out.data(), 256), 256);

    for (int32_t i = 0; i < 92; ++i)
    {
        ASSERT_EQ(out[i], 8100 + i);
    }
    for (int32_t i = 92; i < 256; ++i)
    {
        ASSERT_EQ(out[i], i - 92);
    }
    // The index passes 8192 without wrapping, because it wraps only at 16384; 8356 stands for slot
    // 164.
    EXPECT_EQ(ring_->ReadIndex, 8356u);
    EXPECT_EQ(ring_->WriteIndex, 8400u);
}

TEST_F(AsioRingOfTheDriver, WriteSplitsAtTheEndAndStopsWhenFull)
{
    ring_->WriteIndex = 2 * n - 10; // slot n - 10
    ring_->ReadIndex = n + 10;      // n - 20 held, 20 free
    std::vector<int32_t> in(64);
    for (size_t i = 0; i < in.size(); ++i)
    {
        // Negative values cannot be mistaken for the slot numbers already in the ring.
        in[i] = -1 - static_cast<int32_t>(i);
    }

    // Only 20 of the 64 samples fit: ten go to the last ten slots and ten to the first ten.
    ASSERT_EQ(AsioRingWrite(ring_, in.data(), 64), 20);

    for (uint32_t slot = 0; slot < n; ++slot)
    {
        int32_t expected = static_cast<int32_t>(slot);
        if (slot >= n - 10)
        {
            expected = in[slot - (n - 10)];
        }
        else if (slot < 10)
        {
            expected = in[10 + slot];
        }
        ASSERT_EQ(Samples()[slot], expected) << "slot " << slot;
    }
    // 16374 + 20 is 16394, which wraps at 16384 to 10.
    EXPECT_EQ(ring_->WriteIndex, 10u);
    EXPECT_EQ(AsioRingFill(ring_), static_cast<int32_t>(n));
    EXPECT_EQ(AsioRingWrite(ring_, in.data(), 1), 0);
    EXPECT_TRUE(memory_.GuardsIntact());
}

TEST_F(AsioRingOfTheDriver, WriteRegions)
{
    struct
    {
        const char* Name;
        uint32_t Write;
        uint32_t Read;
        int32_t Wanted;
        int32_t Count;
        uint32_t FirstSlot;
        int32_t FirstCount;
        int32_t SecondCount;
    } const cases[] = {
        {"SplitAtTheEnd", n - 100, n - 100, 256, 256, n - 100, 100, 156},
        {"EndsExactlyAtTheEnd", 2 * n - 32, 2 * n - 32, 32, 32, n - 32, 32, 0},
        {"LimitedByTheFreeSpace", 40, n + 88, 256, 48, 40, 48, 0},
        {"Full", 2 * n - 1, n - 1, 1, 0, n - 1, 0, 0},
        {"NegativeWanted", 0, 0, -5, 0, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ring_->WriteIndex = c.Write;
        ring_->ReadIndex = c.Read;
        void* first = nullptr;
        // A non-null start value shows that the call really stores null when the regions do not
        // wrap.
        void* second = reinterpret_cast<void*>(1);
        int32_t firstCount = -1;
        int32_t secondCount = -1;

        EXPECT_EQ(AsioRingGetWriteRegions(ring_, c.Wanted, &first, &firstCount, &second, &secondCount), c.Count);
        // The first address is set even when the count is 0, and then points at the slot of the
        // write index.
        EXPECT_EQ(first, Samples() + c.FirstSlot);
        EXPECT_EQ(firstCount, c.FirstCount);
        EXPECT_EQ(second, c.SecondCount != 0 ? Samples() : nullptr);
        EXPECT_EQ(secondCount, c.SecondCount);
        // Asking for regions moves neither index; the samples are committed by a separate advance.
        EXPECT_EQ(ring_->WriteIndex, c.Write);
        EXPECT_EQ(ring_->ReadIndex, c.Read);
    }
}

TEST_F(AsioRingOfTheDriver, AdvanceWrapsAtTwiceTheCapacityAndResetZeroesBothIndices)
{
    ring_->WriteIndex = 2 * n - 3;
    ring_->ReadIndex = 2 * n - 5;
    AsioRingAdvanceWrite(ring_, 7);
    AsioRingAdvanceRead(ring_, 6);
    // 16381 + 7 is 16388 and wraps to 4; 16379 + 6 is 16385 and wraps to 1.
    EXPECT_EQ(ring_->WriteIndex, 4u);
    EXPECT_EQ(ring_->ReadIndex, 1u);

    AsioRingReset(ring_);
    EXPECT_EQ(ring_->WriteIndex, 0u);
    EXPECT_EQ(ring_->ReadIndex, 0u);
    EXPECT_EQ(Samples()[5], 5) << "reset must not touch the samples";
}

// The driver places its rings back to back, ASIO_RING_SIZE apart: a full ring ends exactly where
// the next header begins.
TEST(AsioRing, RingsBackToBackDoNotOverlap)
{
    GuardedBuffer memory(2 * ASIO_RING_SIZE);
    auto* ring0 = reinterpret_cast<PASIO_RING_HEADER>(memory.Begin());
    auto* ring1 = reinterpret_cast<PASIO_RING_HEADER>(memory.Begin() + ASIO_RING_SIZE);
    ASSERT_EQ(AsioRingInit(sizeof(ASIO_RING_HEADER), ring0, sizeof(int32_t), ASIO_RING_CAPACITY), 0);
    ASSERT_EQ(AsioRingInit(sizeof(ASIO_RING_HEADER), ring1, sizeof(int32_t), ASIO_RING_CAPACITY), 0);
    // Taken after both inits and before the write, so a sample spilling into the second header
    // shows up as a difference.
    ASIO_RING_HEADER header1;
    memcpy(&header1, ring1, sizeof(header1));
    std::vector<int32_t> samples(ASIO_RING_CAPACITY, -1);

    // Filling the ring completely makes its last sample end on the last byte before the second
    // header.
    ASSERT_EQ(AsioRingWrite(ring0, samples.data(), ASIO_RING_CAPACITY), ASIO_RING_CAPACITY);

    EXPECT_EQ(memcmp(&header1, ring1, sizeof(header1)), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(ring0) + ring0->DataOffset + ASIO_RING_CAPACITY * sizeof(int32_t),
              reinterpret_cast<uint8_t*>(ring1));
    EXPECT_TRUE(memory.GuardsIntact());
}

} // namespace
