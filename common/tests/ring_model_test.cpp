// Behaviour both rings share: random traffic against a reference queue, and index words that a
// misbehaving peer has scribbled over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "ring_harness.h"

namespace
{

using namespace ringtest;

constexpr uint32_t kSeed = 0x4C756D6F;

template <typename Ring>
class RingBehaviour : public ::testing::Test
{
};

using RingTypes = ::testing::Types<FifoRing, AsioRing>;
TYPED_TEST_SUITE(RingBehaviour, RingTypes);

// Random chunk sizes, including zero, negative and more than the ring holds, through every way in
// and out, long enough for both indices to wrap past 2n many times. The ring must hand back
// exactly what a plain queue would, and report the same fill.
TYPED_TEST(RingBehaviour, RandomTrafficMatchesAQueue)
{
    using Item = typename TypeParam::Item;
    constexpr uint32_t kCapacity = 16;
    const uint32_t seed = kSeed;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> chunk(-2, kCapacity + 5);

    TypeParam ring(kCapacity);
    ASSERT_TRUE(ring.Ready());
    std::deque<uint32_t> model;
    uint32_t nextValue = 1;
    std::vector<Item> buffer(kCapacity + 8);

    for (int step = 0; step < 20000; ++step)
    {
        const int32_t wanted = chunk(random);
        const int32_t wantedOrZero = std::max(wanted, 0);
        const int way = static_cast<int>(random() % 4);
        if (way < 2)
        {
            const int32_t expected = std::min<int32_t>(wantedOrZero, kCapacity - static_cast<int32_t>(model.size()));
            for (int32_t i = 0; i < wantedOrZero; ++i)
            {
                buffer[i] = TypeParam::MakeItem(nextValue + i);
            }
            const int32_t written = way == 0 ? ring.Write(buffer.data(), wanted) : WriteByRegions(ring, buffer.data(), wanted);
            ASSERT_EQ(written, expected) << "step " << step << " write of " << wanted;
            for (int32_t i = 0; i < written; ++i)
            {
                model.push_back(nextValue++);
            }
        }
        else
        {
            const int32_t expected = std::min<int32_t>(wantedOrZero, static_cast<int32_t>(model.size()));
            int32_t read = 0;
            if (way == 2 || !TypeParam::kHasReadRegions)
            {
                read = ring.Read(buffer.data(), wanted);
            }
            else if constexpr (TypeParam::kHasReadRegions)
            {
                read = ReadByRegions(ring, buffer.data(), wanted);
            }
            ASSERT_EQ(read, expected) << "step " << step << " read of " << wanted;
            for (int32_t i = 0; i < read; ++i)
            {
                ASSERT_TRUE(TypeParam::ItemIs(buffer[i], model.front())) << "step " << step << " item " << i;
                model.pop_front();
            }
        }
        ASSERT_EQ(ring.Held(), static_cast<int32_t>(model.size())) << "step " << step;
        ASSERT_EQ(ring.Free(), static_cast<int32_t>(kCapacity - model.size())) << "step " << step;
        ASSERT_LT(ring.WriteIndex(), 2 * kCapacity);
        ASSERT_LT(ring.ReadIndex(), 2 * kCapacity);
    }
    EXPECT_TRUE(ring.GuardsIntact());
}

// Whatever a peer writes into the index words, no operation reaches outside the storage, no
// count leaves 0..n, and an operation that moves its index stores a valid one.
TYPED_TEST(RingBehaviour, ScribbledIndicesStayInsideTheStorage)
{
    using Item = typename TypeParam::Item;
    constexpr uint32_t n = 64;
    std::vector<uint32_t> values = {0,     1,          n - 1,      n,          n + 1,      2 * n - 1, 2 * n,
                                    2 * n + 1, 3 * n + 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xDEADBEEF};
    const uint32_t seed = kSeed + 1;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    for (int i = 0; i < 12; ++i)
    {
        values.push_back(static_cast<uint32_t>(random()));
    }

    TypeParam ring(n);
    ASSERT_TRUE(ring.Ready());
    constexpr int32_t kWanted = 3 * n;
    const Item sentinel = TypeParam::MakeItem(0x5A5A5A5A);
    std::vector<Item> source(kWanted, TypeParam::MakeItem(7));
    std::vector<Item> destination(kWanted);

    for (uint32_t write : values)
    {
        for (uint32_t read : values)
        {
            SCOPED_TRACE(::testing::Message() << "WriteIndex " << write << " ReadIndex " << read);
            ring.StoreWriteIndex(write);
            ring.StoreReadIndex(read);

            const int32_t held = ring.Held();
            const int32_t free = ring.Free();
            ASSERT_GE(held, 0);
            ASSERT_LE(held, static_cast<int32_t>(n));
            ASSERT_EQ(held + free, static_cast<int32_t>(n));

            void* first = nullptr;
            void* second = nullptr;
            int32_t firstCount = -1;
            int32_t secondCount = -1;
            const int32_t writable = ring.GetWriteRegions(kWanted, &first, &firstCount, &second, &secondCount);
            ASSERT_EQ(writable, free);
            ASSERT_EQ(firstCount + secondCount, writable);
            ASSERT_GE(static_cast<uint8_t*>(first), ring.StorageBegin());
            ASSERT_LE(static_cast<uint8_t*>(first) + firstCount * sizeof(Item), ring.StorageEnd());
            ASSERT_TRUE(second == nullptr || second == ring.StorageBegin());
            ASSERT_LE(secondCount * sizeof(Item), static_cast<size_t>(ring.StorageEnd() - ring.StorageBegin()));

            const int32_t written = ring.Write(source.data(), kWanted);
            ASSERT_EQ(written, free);
            ASSERT_TRUE(ring.GuardsIntact());
            ASSERT_EQ(ring.WriteIndex(), written == 0 ? write : (write + static_cast<uint32_t>(written)) & (2 * n - 1));

            ring.StoreWriteIndex(write);
            ring.StoreReadIndex(read);
            std::fill(destination.begin(), destination.end(), sentinel);
            const int32_t taken = ring.Read(destination.data(), kWanted);
            ASSERT_EQ(taken, held);
            for (int32_t i = taken; i < kWanted; ++i)
            {
                ASSERT_TRUE(memcmp(&destination[i], &sentinel, sizeof(Item)) == 0) << "copied past the count at " << i;
            }
            ASSERT_EQ(ring.ReadIndex(), taken == 0 ? read : (read + static_cast<uint32_t>(taken)) & (2 * n - 1));

            if constexpr (TypeParam::kHasReadRegions)
            {
                ring.StoreReadIndex(read);
                const int32_t readable = ring.GetReadRegions(kWanted, &first, &firstCount, &second, &secondCount);
                ASSERT_EQ(readable, held);
                ASSERT_EQ(firstCount + secondCount, readable);
                ASSERT_GE(static_cast<uint8_t*>(first), ring.StorageBegin());
                ASSERT_LE(static_cast<uint8_t*>(first) + firstCount * sizeof(Item), ring.StorageEnd());
                ASSERT_TRUE(second == nullptr || second == ring.StorageBegin());
            }
        }
    }
}

} // namespace
