// Pool: the ledger, the verifier's pool rules, leak reports and failure injection.
#include "kernel.h"
#include "pool.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using platform::MakeTag;

// Drives the pool through the ExAllocatePool and ExFreePool routines and checks the outcome in two
// places: the Pool's ledger of outstanding blocks and the violations recorded by the verifier.
// DriverScope sets which driver an allocation is charged to, which ownership, leak reports and
// per-driver failures depend on. Tests that expect a violation open a ViolationCapture before
// provoking it, because an uncaptured one ends the process, as the death tests show. Failure
// injection is set on the Pool and then takes effect in the ordinary allocation calls.
constexpr ULONG kTag = MakeTag("Lumo");
constexpr ULONG kOtherTag = MakeTag("Strm");

class BasePool : public ::testing::Test {
protected:
    bool Contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

    platform::Kernel kernel;
    // Bound to the kernel's pool, so it has to be declared after kernel.
    platform::Pool& pool = kernel.GetPool();
    // Only their addresses matter to the pool.
    DRIVER_OBJECT driverA{};
    DRIVER_OBJECT driverB{};
};

TEST_F(BasePool, LedgerRecordsEachAllocationUntilItIsFreed)
{
    void* p;
    {
        // Allocations made while the scope is alive are recorded with driverA as owner. The block
        // stays charged to it after the scope ends.
        platform::DriverScope scope(&driverA);
        p = ExAllocatePool2(POOL_FLAG_PAGED, 100, kTag);
    }
    ASSERT_NE(p, nullptr);
    const auto outstanding = pool.Outstanding();
    // Fatal on mismatch, because the checks below read the first entry.
    ASSERT_EQ(outstanding.size(), 1u);
    EXPECT_EQ(outstanding[0].address, p);
    EXPECT_EQ(outstanding[0].size, 100u);
    EXPECT_EQ(outstanding[0].tag, kTag);
    EXPECT_TRUE(outstanding[0].paged);
    EXPECT_EQ(outstanding[0].owner, &driverA);
    EXPECT_TRUE(Contains(outstanding[0].caller, "base_pool_test.cpp"));
    EXPECT_EQ(pool.OutstandingFor(&driverB).size(), 0u);
    EXPECT_EQ(pool.OutstandingBytes(kTag), 100u);

    // Freed outside the driver scope: the ledger entry goes away whichever driver is current.
    ExFreePoolWithTag(p, kTag);
    EXPECT_EQ(pool.OutstandingCount(kTag), 0u);
}

TEST_F(BasePool, ZeroedUnlessAskedNotToAndOtherwiseFilledWithAPattern)
{
    struct Case {
        const char* routine;
        PVOID p;
        bool zeroed;
    };
    // The blocks are allocated while the table is built, so all four are outstanding at once and
    // the loop frees them one by one.
    const Case cases[] = {
        {"ExAllocatePool2", ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, kTag), true},
        {"ExAllocatePool2 uninitialized", ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 40, kTag), false},
        {"ExAllocatePoolZero", ExAllocatePoolZero(PagedPool, 40, kTag), true},
        {"ExAllocatePoolWithTag", ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag), false},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.p, nullptr) << c.routine;
        const auto* words = static_cast<const ULONG*>(c.p);
        // 40 bytes are ten ULONGs, so this covers the whole block.
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(words[i], c.zeroed ? 0u : platform::Pool::kUninitializedFill) << c.routine;
        }
        ExFreePool(c.p);
    }
}

TEST_F(BasePool, LargeAllocationsArePageAlignedSmallOnes16OrCacheLine)
{
    struct Case {
        POOL_FLAGS flags;
        size_t size;
        uintptr_t alignment;
    };
    // A size of exactly PAGE_SIZE already gets page alignment, and a larger size need not be a
    // multiple of it, as 3 * PAGE_SIZE + 5 shows.
    const Case cases[] = {
        {POOL_FLAG_NON_PAGED, 24, 16},
        {POOL_FLAG_NON_PAGED | POOL_FLAG_CACHE_ALIGNED, 24, 64},
        {POOL_FLAG_NON_PAGED, PAGE_SIZE, PAGE_SIZE},
        {POOL_FLAG_PAGED, 3 * PAGE_SIZE + 5, PAGE_SIZE},
    };
    for (const auto& c : cases) {
        void* p = ExAllocatePool2(c.flags, c.size, kTag);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.size;
        ExFreePoolWithTag(p, kTag);
    }
    // The older routine asks for cache alignment through the pool type instead of a flag.
    void* aligned = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 24, kTag);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
    ExFreePool(aligned);
}

TEST_F(BasePool, Pool2RefusesBadFlagsAndTagZeroByReturningNull)
{
    platform::ViolationCapture capture;
    const std::pair<POOL_FLAGS, ULONG> refused[] = {
        {0, kTag},                                        // no pool type
        {POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, kTag},    // two pool types
        {POOL_FLAG_NON_PAGED | 0x10, kTag},               // a reserved required flag
        {POOL_FLAG_NON_PAGED, 0},                         // tag 0
    };
    for (const auto& [flags, tag] : refused) {
        EXPECT_EQ(ExAllocatePool2(flags, 16, tag), nullptr) << flags;
    }
    // These refusals are silent: the caller learns of them only from the NULL, and nothing enters
    // the ledger. A zero size, tested further down, is reported even by ExAllocatePool2.
    EXPECT_TRUE(capture.Violations().empty());
    EXPECT_TRUE(pool.Outstanding().empty());

    // Unknown optional (high) flags are hints the pool may ignore.
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED | (1ull << 40), 16, kTag);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

TEST_F(BasePool, FreeWithTheWrongTagIsCaughtAndTheBlockStillFreed)
{
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    platform::ViolationCapture capture;
    // The capture lets the test continue past the violation, which makes it possible to see that
    // the block was released despite the wrong tag.
    ExFreePoolWithTag(p, kOtherTag);
    ASSERT_EQ(capture.Count("BAD_POOL_CALLER"), 1u);
    const auto v = capture.Violations()[0];
    EXPECT_TRUE(Contains(v.message, "with tag 'Strm', but it was allocated with tag 'Lumo' (64 bytes"));
    EXPECT_TRUE(Contains(v.caller, "base_pool_test.cpp"));
    EXPECT_TRUE(pool.Outstanding().empty());
}

TEST_F(BasePool, DoubleFreeNamesTheFirstFree)
{
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kTag);
    ExFreePool(p);
    // Has to stay directly below the first free, whose line number the message is expected to
    // contain.
    const int firstFreeLine = __LINE__ - 1;
    platform::ViolationCapture capture;
    ExFreePool(p);
    ASSERT_EQ(capture.Count("BAD_POOL_CALLER"), 1u);
    const std::string message = capture.Violations()[0].message;
    EXPECT_TRUE(Contains(message, "already freed"));
    // The pool has to remember where a block was freed, since by now it is no longer among the
    // outstanding ones.
    EXPECT_TRUE(Contains(message, "base_pool_test.cpp:" + std::to_string(firstFreeLine))) << message;
}

TEST_F(BasePool, FreeOfAnAddressThePoolNeverGaveIsCaught)
{
    // Typed as bytes so that block + 8 below is 8 bytes into the block, the offset the message has
    // to name.
    auto* block = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kTag));
    int onStack = 0;
    platform::ViolationCapture capture;
    ExFreePool(&onStack);
    ExFreePool(block + 8);
    // Freeing NULL is a violation here, unlike free or delete in C and C++.
    ExFreePool(nullptr);
    ASSERT_EQ(capture.Count("BAD_POOL_CALLER"), 3u);
    const auto violations = capture.Violations();
    EXPECT_TRUE(Contains(violations[0].message, "not an address the pool allocated"));
    EXPECT_TRUE(Contains(violations[1].message, "8 bytes into block"));
    EXPECT_TRUE(Contains(violations[2].message, "NULL"));
    EXPECT_EQ(pool.OutstandingCount(kTag), 1u);  // the block itself is untouched
    // Drops the three expected violations, so that the last check sees only what the proper free
    // causes.
    capture.Clear();
    ExFreePool(block);
    EXPECT_TRUE(capture.Violations().empty());
}

TEST_F(BasePool, PagedPoolAboveApcLevelAndAnyPoolAboveDispatchLevelAreCaught)
{
    // Allocated before the IRQL is raised, so only its free below breaks a rule.
    void* paged = ExAllocatePool2(POOL_FLAG_PAGED, 16, kTag);
    platform::ViolationCapture capture;
    {
        platform::IrqlScope dispatch(DISPATCH_LEVEL);
        // Nonpaged pool may still be used at DISPATCH_LEVEL, so this pair has to stay without a
        // violation.
        void* nonPaged = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag);
        ExFreePool(nonPaged);
        EXPECT_TRUE(capture.Violations().empty());

        // Breaks the rule twice, once when allocated and once when freed; the earlier paged block
        // then adds a third violation.
        void* pagedAtDispatch = ExAllocatePoolWithTag(PagedPool, 16, kTag);
        EXPECT_NE(pagedAtDispatch, nullptr);  // reported, then served
        ExFreePool(pagedAtDispatch);
        ExFreePool(paged);
    }
    {
        platform::IrqlScope high(HIGH_LEVEL);
        // Above DISPATCH_LEVEL even nonpaged pool is off limits, and the allocation and the free
        // are reported separately. The block is served all the same, otherwise the free would
        // complain about NULL instead.
        ExFreePool(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag));
    }
    const auto violations = capture.Violations();
    // Three violations from the dispatch block and two from the high one, checked below in the
    // order they were raised.
    ASSERT_EQ(violations.size(), 5u);
    EXPECT_TRUE(Contains(violations[0].message, "paged pool allocation at DISPATCH_LEVEL"));
    EXPECT_TRUE(Contains(violations[1].message, "freeing paged pool"));
    EXPECT_TRUE(Contains(violations[2].message, "freeing paged pool"));
    EXPECT_TRUE(Contains(violations[3].message, "pool allocation at IRQL 15"));
    EXPECT_TRUE(Contains(violations[4].message, "at IRQL 15"));
    EXPECT_EQ(capture.Count("BAD_POOL_CALLER"), 5u);
}

TEST_F(BasePool, ZeroSizeAndZeroTagAreCaughtAndFail)
{
    platform::ViolationCapture capture;
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTag), nullptr);
    // Unlike ExAllocatePool2, which refuses tag 0 without a report, this routine raises a
    // violation for it.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 16, 0), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 0, kTag), nullptr);
    const auto violations = capture.Violations();
    ASSERT_EQ(violations.size(), 3u);
    EXPECT_TRUE(Contains(violations[0].message, "zero-byte"));
    EXPECT_TRUE(Contains(violations[1].message, "tag 0"));
    EXPECT_TRUE(Contains(violations[2].message, "zero-byte"));
    EXPECT_TRUE(pool.Outstanding().empty());
}

TEST_F(BasePool, LeaksAreReportedOnceInOneViolationNamingEachAllocation)
{
    void* kept;
    int firstLine;
    {
        platform::DriverScope scope(&driverA);
        // Has to stay directly above the first allocation, whose line number the leak report is
        // expected to name.
        firstLine = __LINE__ + 1;
        ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag);
        ExAllocatePool2(POOL_FLAG_PAGED, 8, kOtherTag);
        // The inner scope takes over from driverA until the block ends, so only the next
        // allocation belongs to driverB.
        platform::DriverScope other(&driverB);
        kept = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag);
    }
    platform::ViolationCapture capture;
    // The result counts allocations, not violations: two blocks of 64 + 8 = 72 bytes are gathered
    // into a single report. The name passed in becomes the violation's caller.
    EXPECT_EQ(pool.ReportLeaks(&driverA, "Lumoi2DRV"), 2u);
    ASSERT_EQ(capture.Count("DRIVER_UNLOADED_WITHOUT_FREEING_POOL"), 1u);
    const auto v = capture.Violations()[0];
    EXPECT_EQ(v.caller, "Lumoi2DRV");
    EXPECT_TRUE(Contains(v.message, "2 pool allocations (72 bytes)"));
    EXPECT_TRUE(Contains(v.message, "tag 'Lumo', 64 bytes, allocated by"));
    EXPECT_TRUE(Contains(v.message, "tag 'Strm', 8 bytes"));
    EXPECT_TRUE(Contains(v.message, "base_pool_test.cpp:" + std::to_string(firstLine)));

    // Reported once; the other driver's memory is its own business.
    EXPECT_EQ(pool.ReportLeaks(&driverA, "Lumoi2DRV"), 0u);
    EXPECT_EQ(pool.OutstandingFor(&driverB).size(), 1u);
    EXPECT_EQ(capture.Violations().size(), 1u);
    ExFreePool(kept);
    EXPECT_EQ(pool.ReportLeaks(&driverB, "ZovMidiport"), 0u);
}

TEST_F(BasePool, FailureInjectionByCount)
{
    // The count is compared as a difference, so allocations made before this point do not matter.
    const size_t before = pool.AllocationCount();
    // Counts from the next allocation and fails once: the third attempt returns NULL and the
    // fourth succeeds again.
    pool.FailNthAllocation(3);
    void* blocks[4];
    for (auto& block : blocks) {
        block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag);
    }
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr);
    EXPECT_EQ(pool.InjectedFailures(), 1u);
    // The failed attempt counts too, so four attempts add 4 although only three blocks were handed
    // out.
    EXPECT_EQ(pool.AllocationCount() - before, 4u);
    for (void* block : blocks) {
        // The third block is NULL, and freeing NULL would be a violation.
        if (block != nullptr) {
            ExFreePool(block);
        }
    }
}

TEST_F(BasePool, FailureInjectionByCountAmongTags)
{
    // Only allocations with the listed tags count towards the nth.
    const ULONG tags[] = {kTag};
    // The count starts at 2. The first kTag allocation takes it to 1, the one tagged kOtherTag
    // leaves it there, and the second kTag allocation takes it to 0 and fails.
    pool.FailNthAllocationWithTags(tags, 2);
    void* first = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag);
    void* other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kOtherTag);
    EXPECT_EQ(pool.PendingNthFailure(), 1u);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag), nullptr);
    EXPECT_EQ(pool.PendingNthFailure(), 0u);
    // The injection is used up once the count reaches 0, so the same tag succeeds again.
    void* after = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(after, nullptr);
    EXPECT_EQ(pool.InjectedFailures(), 1u);
    for (void* p : {first, other, after}) {
        ExFreePool(p);
    }
}

TEST_F(BasePool, FailureInjectionByTagAndByDriver)
{
    // Fails the next two allocations with this tag. The one with kOtherTag in between succeeds and
    // uses up neither, so the third kTag allocation is the first to get through.
    pool.FailAllocationsWithTag(kTag, 2);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag), nullptr);
    void* other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kOtherTag);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), nullptr);
    void* third = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag);
    EXPECT_NE(third, nullptr);

    // Applies to the current driver whatever the tag: the same tag fails under driverA and
    // succeeds under driverB.
    pool.FailAllocationsFor(&driverA);
    {
        platform::DriverScope scope(&driverA);
        EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kOtherTag), nullptr);
    }
    void* unaffected;
    {
        platform::DriverScope scope(&driverB);
        unaffected = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kOtherTag);
        EXPECT_NE(unaffected, nullptr);
    }
    pool.FailAllocationsWithTag(kOtherTag);  // until cleared
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kOtherTag), nullptr);
    // Two by tag with a count, one by driver and one by tag without a count.
    EXPECT_EQ(pool.InjectedFailures(), 4u);

    pool.ClearFailureInjection();
    // The next allocation matches both the driver and the tag that were failing, so its success
    // shows that both settings are gone.
    platform::DriverScope scope(&driverA);
    void* afterClear = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kOtherTag);
    EXPECT_NE(afterClear, nullptr);
    for (void* p : {other, third, unaffected, afterClear}) {
        ExFreePool(p);
    }
}

TEST_F(BasePool, AFailureThatWouldRaiseIsReported)
{
    pool.FailNthAllocation(1);
    platform::ViolationCapture capture;
    // The first NULL comes from the injected failure, the second from tag 0. With the raise flag
    // set both are reported, although a refusal for tag 0 is otherwise silent. No exception is
    // raised; the call reports and returns NULL.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_RAISE_ON_FAILURE, 8, kTag), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_RAISE_ON_FAILURE, 8, 0), nullptr);
    EXPECT_EQ(capture.Count("POOL_ALLOCATION_WOULD_RAISE"), 2u);
}

using BasePoolDeathTest = BasePool;

TEST_F(BasePoolDeathTest, DoubleFreeStopsTheTest)
{
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kTag);
    ExFreePool(p);
    // The first free happened in this process and the second runs in the child that EXPECT_DEATH
    // starts, so no violation reaches the parent.
    EXPECT_DEATH(ExFreePool(p), "VERIFIER: BAD_POOL_CALLER: freeing 0x[0-9A-F]+, which was already freed");
}

TEST_F(BasePoolDeathTest, LeakAtUnloadStopsTheTest)
{
    void* leaked;
    {
        platform::DriverScope scope(&driverA);
        leaked = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag);
    }
    EXPECT_DEATH(pool.ReportLeaks(&driverA, "Lumoi2DRV"),
                 "VERIFIER: DRIVER_UNLOADED_WITHOUT_FREEING_POOL: driver Lumoi2DRV unloaded with 1 pool allocation "
                 "\\(64 bytes\\) not freed: .*tag 'Lumo', 64 bytes, allocated by .*base_pool_test.cpp");
    // The leak report ran in the child process only, so here the block is still outstanding and
    // has to be freed.
    ExFreePool(leaked);
}

}  // namespace
