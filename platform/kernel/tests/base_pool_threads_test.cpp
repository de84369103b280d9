// The pool from several threads at once (also run under ThreadSanitizer).
#include "kernel.h"
#include "pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Several threads allocate and free through one shared pool, each inside a DriverScope for its own
// DRIVER_OBJECT. The results are read after all threads have joined: the pool's total must miss no
// allocation, and each driver must be charged with exactly the blocks its thread left behind.
TEST(BasePoolThreads, ConcurrentDriversKeepTheirOwnLedgers)
{
    platform::Kernel kernel;
    platform::Pool& pool = kernel.GetPool();
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    DRIVER_OBJECT drivers[kThreads]{};
    const size_t before = pool.AllocationCount();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drivers, t] {
            platform::DriverScope scope(&drivers[t]);
            std::vector<void*> kept;
            for (int i = 0; i < kRounds; ++i) {
                void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16 + i % 64, platform::MakeTag("Thrd"));
                ASSERT_NE(p, nullptr);
                if (i % 2 == 0) {
                    ExFreePoolWithTag(p, platform::MakeTag("Thrd"));
                } else {
                    kept.push_back(p);
                }
            }
            for (size_t i = 0; i < kept.size() / 2; ++i) {
                ExFreePool(kept[i]);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // Frees do not lower this count, so 4 threads of 500 rounds add 2000.
    EXPECT_EQ(pool.AllocationCount() - before, size_t{kThreads} * kRounds);
    for (auto& driver : drivers) {
        const auto mine = pool.OutstandingFor(&driver);
        // A thread frees the 250 blocks with even i at once, then half of the 250 it kept, which
        // leaves 125.
        EXPECT_EQ(mine.size(), size_t{kRounds / 4});
        for (const auto& allocation : mine) {
            ExFreePool(const_cast<void*>(allocation.address));
        }
    }
    EXPECT_TRUE(pool.Outstanding().empty());
}

}  // namespace
