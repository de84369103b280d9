// Pool memory: every allocation is tagged and charged to the driver that made
// it, so that a driver's leaks are reported when it unloads. Tests can make
// allocations fail to drive low-resources paths.
#pragma once

#include "kernel.h"

#include <cstddef>
#include <limits>
#include <memory>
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

    // The kernel routines (ExAllocatePool*, ExFreePool*) come through here.
    // Allocations are charged to CurrentThread().Driver; non-zeroed memory is
    // filled with a pattern so that reads of uninitialised pool stand out.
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

    // Failure injection. The nth allocation from now fails (1 = the next one).
    void FailNthAllocation(size_t n);
    // The next `count` allocations with this tag fail.
    void FailAllocationsWithTag(ULONG tag, size_t count = std::numeric_limits<size_t>::max());
    // Every allocation charged to this driver fails until cleared.
    void FailAllocationsFor(PDRIVER_OBJECT owner);
    void ClearFailureInjection();
    size_t InjectedFailures() const;

private:
    // Implementation state (ledger, failure plans) is the pool's own.
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
