// Two threads through each ring in real time. Built a second time with ThreadSanitizer, which
// checks that the index ordering really publishes the frames between the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "ring_harness.h"

namespace
{

using namespace ringtest;
using Clock = std::chrono::steady_clock;

constexpr auto kTrafficTime = std::chrono::milliseconds(2500);
constexpr auto kScribbleTime = std::chrono::milliseconds(300);
constexpr uint32_t kSeed = 0x53747265;

template <typename Ring>
class RingStress : public ::testing::Test
{
};

using RingTypes = ::testing::Types<FifoRing, AsioRing>;
TYPED_TEST_SUITE(RingStress, RingTypes);

// A producer pushes a counting pattern in chunks of random size, a consumer pulls chunks of
// other random sizes; both switch at random between the copy and the region paths. Every value
// must arrive once and in order, and every frame whole.
TYPED_TEST(RingStress, CountingPatternArrivesOnceInOrder)
{
    using Item = typename TypeParam::Item;
    constexpr uint32_t kCapacity = 256;
    constexpr int32_t kLargestChunk = kCapacity + 44;
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);

    TypeParam ring(kCapacity);
    ASSERT_TRUE(ring.Ready());
    std::atomic<bool> producerDone{false};
    std::atomic<uint32_t> produced{0};

    std::thread producer([&] {
        std::mt19937 random(kSeed);
        std::uniform_int_distribution<int32_t> chunk(1, kLargestChunk);
        std::vector<Item> items(kLargestChunk);
        uint32_t next = 0;
        const auto end = Clock::now() + kTrafficTime;
        while (Clock::now() < end)
        {
            const int32_t wanted = chunk(random);
            for (int32_t i = 0; i < wanted; ++i)
            {
                items[i] = TypeParam::MakeItem(next + i);
            }
            const int32_t written =
                (random() & 1) != 0 ? ring.Write(items.data(), wanted) : WriteByRegions(ring, items.data(), wanted);
            next += static_cast<uint32_t>(written);
            if (written == 0)
            {
                std::this_thread::yield();
            }
        }
        produced.store(next, std::memory_order_relaxed);
        producerDone.store(true, std::memory_order_release);
    });

    std::mt19937 random(kSeed + 1);
    std::uniform_int_distribution<int32_t> chunk(1, kLargestChunk);
    std::vector<Item> items(kLargestChunk);
    uint32_t expected = 0;
    bool inOrder = true;
    while (inOrder)
    {
        const int32_t wanted = chunk(random);
        int32_t got = 0;
        if constexpr (TypeParam::kHasReadRegions)
        {
            got = (random() & 1) != 0 ? ring.Read(items.data(), wanted) : ReadByRegions(ring, items.data(), wanted);
        }
        else
        {
            got = ring.Read(items.data(), wanted);
        }
        for (int32_t i = 0; i < got; ++i)
        {
            if (!TypeParam::ItemIs(items[i], expected))
            {
                ADD_FAILURE() << "expected value " << expected << " at chunk position " << i;
                inOrder = false;
                break;
            }
            ++expected;
        }
        if (got == 0)
        {
            if (producerDone.load(std::memory_order_acquire) && expected == produced.load(std::memory_order_relaxed))
            {
                break;
            }
            std::this_thread::yield();
        }
    }
    if (!inOrder)
    {
        // Let the producer finish against a ring nobody drains any more.
        while (!producerDone.load(std::memory_order_acquire))
        {
            ring.Read(items.data(), kLargestChunk);
        }
    }
    producer.join();

    EXPECT_EQ(expected, produced.load());
    EXPECT_GT(produced.load(), 100 * kCapacity) << "too little traffic to mean anything";
    EXPECT_EQ(ring.Held(), 0);
    EXPECT_TRUE(ring.GuardsIntact());
}

// A peer that keeps scribbling random values over the index it owns, while this side works at
// full speed: no copy may leave the storage, and no count may exceed the capacity.
TYPED_TEST(RingStress, ScribblingPeerCannotMoveCopiesOutsideTheStorage)
{
    using Item = typename TypeParam::Item;
    constexpr uint32_t kCapacity = 64;
    constexpr int32_t kWanted = 2 * kCapacity;
    const Item sentinel = TypeParam::MakeItem(0xC0FFEE);

    for (const bool scribbleReadIndex : {true, false})
    {
        SCOPED_TRACE(scribbleReadIndex ? "consumer scribbles ReadIndex" : "producer scribbles WriteIndex");
        TypeParam ring(kCapacity);
        ASSERT_TRUE(ring.Ready());
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            std::mt19937 random(kSeed + 2);
            while (!stop.load(std::memory_order_relaxed))
            {
                const uint32_t value = static_cast<uint32_t>(random());
                if (scribbleReadIndex)
                {
                    ring.StoreReadIndex(value);
                }
                else
                {
                    ring.StoreWriteIndex(value);
                }
            }
        });

        std::vector<Item> items(kWanted + 16, sentinel);
        int32_t largest = 0;
        int32_t smallest = 0;
        bool copiedPastCount = false;
        uint64_t operations = 0;
        const auto end = Clock::now() + kScribbleTime;
        while (Clock::now() < end)
        {
            for (int i = 0; i < 64; ++i, ++operations)
            {
                int32_t got = 0;
                if (scribbleReadIndex)
                {
                    got = (i & 1) != 0 ? ring.Write(items.data(), kWanted) : WriteByRegions(ring, items.data(), kWanted);
                }
                else
                {
                    std::fill(items.begin(), items.end(), sentinel);
                    if constexpr (TypeParam::kHasReadRegions)
                    {
                        got = (i & 1) != 0 ? ring.Read(items.data(), kWanted) : ReadByRegions(ring, items.data(), kWanted);
                    }
                    else
                    {
                        got = ring.Read(items.data(), kWanted);
                    }
                    // The ring was never written, so a sentinel past the count must survive.
                    for (size_t k = static_cast<size_t>(std::max(got, 0)); k < items.size(); ++k)
                    {
                        copiedPastCount |= memcmp(&items[k], &sentinel, sizeof(Item)) != 0;
                    }
                }
                largest = std::max(largest, got);
                smallest = std::min(smallest, got);
            }
        }
        stop.store(true, std::memory_order_relaxed);
        peer.join();

        EXPECT_LE(largest, static_cast<int32_t>(kCapacity));
        EXPECT_EQ(smallest, 0);
        EXPECT_FALSE(copiedPastCount);
        EXPECT_TRUE(ring.GuardsIntact());
        EXPECT_GT(operations, 0u);
    }
}

} // namespace
