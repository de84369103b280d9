// Pool memory: every allocation is tagged and charged to the driver that made
// it, so that a driver's leaks are reported when it unloads. Tests can make
// allocations fail to drive low-resources paths.
#pragma once

#include "kernel.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <mutex>
#include <source_location>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

class Pool {
public:
    struct Allocation {
        const void* address;
        size_t size;
        ULONG tag;
        bool paged;
        PDRIVER_OBJECT owner;  // NULL for the platform and tests
        std::string caller;    // who allocated it
    };

    Pool();
    ~Pool();

    // Bytes of non-zeroed pool read as this ULONG (and as 0xBAADF00DBAADF00D, a
    // non-canonical address, when read as a pointer).
    static constexpr ULONG kUninitializedFill = 0xBAADF00D;

    struct Request {
        bool paged = false;
        size_t size = 0;
        ULONG tag = 0;
        bool zero = true;
        bool cacheAligned = false;
        // POOL_FLAG_RAISE_ON_FAILURE: a failure would raise an exception.
        bool raiseOnFailure = false;
    };

    // The kernel routines (ExAllocatePool*, ExFreePool*) come through here.
    // Allocations are charged to CurrentThread().Driver; non-zeroed memory is
    // filled with a pattern so that reads of uninitialised pool stand out.
    // Allocations of PAGE_SIZE or more are page-aligned, smaller ones 16-byte
    // aligned (64 for cache-aligned requests), as on 64-bit Windows.
    void* Allocate(const Request& request, const std::source_location& caller);
    void* Allocate(bool paged, size_t size, ULONG tag, bool zero, const std::source_location& caller);
    // expectedTag 0 means "any tag" (ExFreePool).
    void Free(void* p, ULONG expectedTag, const std::source_location& caller);

    std::vector<Allocation> Outstanding() const;
    std::vector<Allocation> OutstandingFor(PDRIVER_OBJECT owner) const;
    size_t OutstandingCount(ULONG tag) const;
    size_t OutstandingBytes(ULONG tag) const;
    // Allocations made so far (including freed ones), for tests that pick an allocation to fail.
    size_t AllocationCount() const;

    // Reports every allocation still charged to `owner` as a leak (one
    // violation naming the driver, with each tag, size and allocating caller).
    // Returns the number of leaked allocations.
    size_t ReportLeaks(PDRIVER_OBJECT owner, std::string_view driverName);

    // Failure injection; an injected failure returns NULL as a pool without
    // memory does. The nth allocation from now fails (1 = the next one).
    void FailNthAllocation(size_t n);
    // Of the allocations with one of these tags (a driver's), the nth from
    // now fails: systematic low-resources runs fail each in turn.
    void FailNthAllocationWithTags(std::span<const ULONG> tags, size_t n);
    // How many more tagged allocations until that failure; 0 once it has
    // happened (or when none is planned).
    size_t PendingNthFailure() const;
    // The next `count` allocations with this tag fail.
    void FailAllocationsWithTag(ULONG tag, size_t count = std::numeric_limits<size_t>::max());
    // Every allocation charged to this driver fails until cleared.
    void FailAllocationsFor(PDRIVER_OBJECT owner);
    void ClearFailureInjection();
    // Allocations failed by injection since the kernel started.
    size_t InjectedFailures() const;

private:
    // Implementation state (ledger, failure plans) is the pool's own.
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
