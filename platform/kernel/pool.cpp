/*
 * Hands out and takes back kernel pool memory for drivers, recording who allocated each block so
 * that misuse can be reported with both ends of the story. The Ex* routines at the bottom turn
 * their flags or pool type into a request and pass it to the current kernel's pool. An allocation
 * is checked against the thread's IRQL, run past the planned failures, backed by real memory and
 * then recorded; a free looks up that record, moves it to a history of freed blocks and releases
 * the memory. Queries, leak reports and failure plans work on the same records under one mutex,
 * which is dropped before a violation is reported.
 */
#include "pool.h"

#include "user_memory.h"

#include "verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace platform {

namespace {

// The flag must be the one recorded at allocation: mappable pages and C library memory come from
// different allocators, and neither can release the other's blocks.
void ReleaseBlock(void* p, bool mappable, const std::source_location& caller)
{
    if (mappable) {
        FreeMappablePages(p, caller);
    } else {
        std::free(p);
    }
}


// Larger requests fail as a pool without that much memory would, rather than
// asking the C library (and AddressSanitizer) for absurd amounts.
constexpr size_t kLargestAllocation = size_t{1} << 30;
// Passed to posix_memalign, which needs a power of two that is also a multiple of the pointer
// size.
constexpr size_t kCacheLine = 64;
// Freed blocks remembered to tell a double free from a wild pointer.
constexpr size_t kFreedHistory = 65536;

constexpr const char* kBadPoolCaller = "BAD_POOL_CALLER";
constexpr const char* kLeakRule = "DRIVER_UNLOADED_WITHOUT_FREEING_POOL";
constexpr const char* kRaiseRule = "POOL_ALLOCATION_WOULD_RAISE";

std::string Hex(const void* p)
{
    // Needs 19 characters: "0x", 16 digits and the terminator.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

std::string IrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    default: return "IRQL " + std::to_string(irql);
    }
}

std::string Quoted(ULONG tag)
{
    return "'" + TagText(tag) + "'";
}

// Windows' bug-check subcode, kept in the message for whoever knows them.
std::string Code(unsigned code)
{
    char text[16];
    std::snprintf(text, sizeof(text), " [0x%02X]", code);
    return text;
}

}  // namespace

// Everything the pool remembers. An address is in blocks or in freed, never in both: Free moves it
// across and Allocate drops the old freed entry, each in one hold of the lock.
struct Pool::State {
    struct Block {
        size_t size;
        ULONG tag;
        bool paged;
        // The driver current on the allocating thread, or null once ReportLeaks has reported the
        // block.
        PDRIVER_OBJECT owner;
        std::source_location caller;
        bool mappable;  // from the mappable pages, so a driver can map it into a process
    };
    struct FreedBlock {
        size_t size;
        ULONG tag;
        std::source_location allocatedBy;
        std::source_location freedBy;
    };

    // Guards all the fields below. It is not recursive, so a method holding it must not call
    // another that takes it.
    mutable std::mutex lock;
    std::map<uintptr_t, Block> blocks;  // ordered, to find the block an inner pointer falls in
    std::map<uintptr_t, FreedBlock> freed;
    size_t allocationCount = 0;

    size_t failNthCountdown = 0;  // 0: no plan
    // The nth allocation with one of these tags fails (a driver's allocations).
    size_t failNthTaggedCountdown = 0;
    std::set<ULONG> failNthTags;
    // Failures still to come for each tag. The largest size_t means no limit, and 0 is not stored,
    // because FailAllocationsWithTag erases the entry instead.
    std::map<ULONG, size_t> failTags;
    std::set<PDRIVER_OBJECT> failDrivers;
    size_t injectedFailures = 0;

    // Under the lock: counts the attempt and decides whether a plan fails it.
    bool ConsumeFailurePlans(ULONG tag, PDRIVER_OBJECT owner)
    {
        // Attempts are counted, not successes, so an allocation that is failed below still counts.
        ++allocationCount;
        bool fail = false;
        // The test for 0 comes first so that an idle countdown does not wrap around. With n = 2,
        // the first attempt takes it to 1 and passes, the second takes it to 0 and fails, and
        // later ones find 0 and pass.
        if (failNthCountdown != 0 && --failNthCountdown == 0) {
            fail = true;
        }
        // The tag is tested before the decrement, so allocations with other tags do not use up the
        // countdown.
        if (failNthTaggedCountdown != 0 && failNthTags.contains(tag) && --failNthTaggedCountdown == 0) {
            fail = true;
        }
        if (auto it = failTags.find(tag); it != failTags.end()) {
            fail = true;
            // A count of 2 fails two attempts: the first leaves 1, the second reaches 0 and
            // removes the entry. The unlimited value is never decremented.
            if (it->second != std::numeric_limits<size_t>::max() && --it->second == 0) {
                failTags.erase(it);
            }
        }
        if (failDrivers.contains(owner)) {
            fail = true;
        }
        // Adds one at most, even when several plans hit the same attempt. All plans are still
        // evaluated, so one attempt can advance more than one of them.
        injectedFailures += fail;
        return fail;
    }

    // Takes no lock itself; a caller passing a reference into blocks must hold it while this runs.
    std::string Describe(uintptr_t address, const Block& block) const
    {
        return Hex(reinterpret_cast<const void*>(address)) + " (tag " + Quoted(block.tag) + ", " +
               std::to_string(block.size) + " bytes, allocated by " + DescribeCaller(block.caller) + ")";
    }
};

Pool::Pool() : m_state(std::make_unique<State>()) {}

Pool::~Pool()
{
    // The machine is going away: whatever is still allocated goes with it.
    // Drivers' leaks were reported when they unloaded.
    for (auto& [address, block] : m_state->blocks) {
        // No lock is taken here, so no other thread may still be using the pool. The map is left
        // alone while it is walked and is destroyed with the state afterwards.
        ReleaseBlock(reinterpret_cast<void*>(address), block.mappable, std::source_location::current());
    }
}

void* Pool::Allocate(bool paged, size_t size, ULONG tag, bool zero, const std::source_location& caller)
{
    Request request;
    request.paged = paged;
    request.size = size;
    request.tag = tag;
    request.zero = zero;
    return Allocate(request, caller);
}

// Returns null for a zero size, a zero tag, a planned failure or a lack of memory. A wrong IRQL is
// reported, but the allocation then goes on if the report returns. Requests rejected for size or
// tag return before the plans are consulted, so they neither count as attempts nor advance a
// countdown.
void* Pool::Allocate(const Request& request, const std::source_location& caller)
{
    const KIRQL irql = CurrentThread().Irql;
    const PDRIVER_OBJECT owner = CurrentThread().Driver;
    const std::string what = "(tag " + Quoted(request.tag) + ", " + std::to_string(request.size) + " bytes)";

    if (irql > DISPATCH_LEVEL) {
        ReportViolation(kBadPoolCaller,
                        "pool allocation at " + IrqlName(irql) + " " + what +
                            "; pool may be allocated at DISPATCH_LEVEL at most" + Code(0x08),
                        caller);
    } else if (request.paged && irql > APC_LEVEL) {
        ReportViolation(kBadPoolCaller,
                        "paged pool allocation at " + IrqlName(irql) + " " + what +
                            "; paged pool needs IRQL <= APC_LEVEL" + Code(0x08),
                        caller);
    }
    if (request.size == 0) {
        ReportViolation(kBadPoolCaller, "zero-byte pool allocation (tag " + Quoted(request.tag) + ")" + Code(0x00),
                        caller);
        return nullptr;
    }
    if (request.tag == 0) {
        ReportViolation(kBadPoolCaller,
                        "pool allocation of " + std::to_string(request.size) +
                            " bytes with tag 0; give every allocation a four-character tag",
                        caller);
        return nullptr;
    }

    bool injected;
    {
        // Held only for the decision. Getting and filling the memory happens without the lock,
        // which is taken again to record the block.
        std::lock_guard guard(m_state->lock);
        injected = m_state->ConsumeFailurePlans(request.tag, owner);
    }

    void* p = nullptr;
    // Non-paged blocks of a page or more come from the mappable pages, as
    // drivers map such memory into processes (MmMapLockedPagesSpecifyCache).
    const bool mappable = !request.paged && request.size >= PAGE_SIZE;
    // An oversized request leaves p null and so takes the same path as an injected failure, though
    // it does not add to the injected count.
    if (!injected && request.size <= kLargestAllocation) {
        // A page or more is page aligned, whatever the request says about cache alignment. Below
        // that, 100 bytes get 64-byte alignment if cacheAligned is set, and otherwise 0, which
        // selects malloc.
        size_t alignment = request.size >= PAGE_SIZE ? PAGE_SIZE : (request.cacheAligned ? kCacheLine : 0);
        if (mappable) {
            p = AllocateMappablePages(request.size);
        } else if (alignment == 0) {
            p = std::malloc(request.size);  // 16-byte aligned, as small pool blocks on 64-bit Windows
        } else if (posix_memalign(&p, alignment, request.size) != 0) {
            p = nullptr;
        }
    }
    if (p == nullptr) {
        if (request.raiseOnFailure) {
            ReportViolation(kRaiseRule,
                            "pool allocation " + what +
                                " with POOL_FLAG_RAISE_ON_FAILURE failed; Windows would raise an "
                                "exception, which the platform cannot deliver",
                            caller);
        }
        return nullptr;
    }

    if (request.zero) {
        std::memset(p, 0, request.size);
    } else {
        auto* bytes = static_cast<UCHAR*>(p);
        for (size_t i = 0; i < request.size; ++i) {
            // Repeats the four-byte pattern from its lowest byte up, whatever the size. Byte 5,
            // for instance, takes bits 8 to 15, since 5 % 4 is 1.
            bytes[i] = static_cast<UCHAR>(kUninitializedFill >> (8 * (i % 4)));
        }
    }

    std::lock_guard guard(m_state->lock);
    auto address = reinterpret_cast<uintptr_t>(p);
    // The allocator may hand out an address that was freed before; from here on it is a live block
    // again.
    m_state->freed.erase(address);
    m_state->blocks.emplace(address, State::Block{request.size, request.tag, request.paged, owner, caller, mappable});
    return p;
}

// An address that is not a live block is reported and nothing is released. For a live block the
// memory is released first, and a wrong IRQL or tag is reported afterwards.
void Pool::Free(void* p, ULONG expectedTag, const std::source_location& caller)
{
    const KIRQL irql = CurrentThread().Irql;
    const auto address = reinterpret_cast<uintptr_t>(p);

    std::unique_lock guard(m_state->lock);
    auto found = m_state->blocks.find(address);
    if (found == m_state->blocks.end()) {
        std::string message;
        if (p == nullptr) {
            message = "freeing a NULL pointer";
        } else if (auto freed = m_state->freed.find(address); freed != m_state->freed.end()) {
            const auto& block = freed->second;
            message = "freeing " + Hex(p) + ", which was already freed (tag " + Quoted(block.tag) + ", " +
                      std::to_string(block.size) + " bytes, allocated by " + DescribeCaller(block.allocatedBy) +
                      ", freed by " + DescribeCaller(block.freedBy) + ")" + Code(0x07);
        } else {
            message = "freeing " + Hex(p) + ", which is not an address the pool allocated";
            auto after = m_state->blocks.upper_bound(address);
            // upper_bound gives the first block above the address, so the one before it is the
            // only candidate to contain it. With a 32-byte block at 0x1000, freeing 0x1010 finds
            // that block and reports 16 bytes into it; 0x1020 is just past the end and gets no
            // such hint.
            if (after != m_state->blocks.begin()) {
                auto before = std::prev(after);
                if (address < before->first + before->second.size) {
                    message += "; it lies " + std::to_string(address - before->first) + " bytes into block " +
                               m_state->Describe(before->first, before->second);
                }
            }
            message += Code(0x42);
        }
        // The message is already complete and holds no references into the maps, so the lock can
        // go before reporting.
        guard.unlock();
        ReportViolation(kBadPoolCaller, message, caller);
        return;
    }

    // Copied because the erase below destroys the record, while the checks at the end still need
    // it.
    const State::Block block = found->second;
    const std::string described = m_state->Describe(address, block);
    const std::string hex = Hex(p);
    m_state->blocks.erase(found);
    // The history is emptied in one go, not trimmed by age. A second free of a block forgotten
    // this way is reported as an address the pool did not allocate.
    if (m_state->freed.size() >= kFreedHistory) {
        m_state->freed.clear();
    }
    m_state->freed[address] = State::FreedBlock{block.size, block.tag, block.caller, caller};
    guard.unlock();
    // Comes after the records are updated. Once released, the address can be given to another
    // thread at once, and its emplace in Allocate would not replace an entry still in blocks.
    ReleaseBlock(p, block.mappable, caller);

    if (irql > DISPATCH_LEVEL) {
        ReportViolation(kBadPoolCaller,
                        "freeing pool " + described + " at " + IrqlName(irql) +
                            "; pool may be freed at DISPATCH_LEVEL at most" + Code(0x09),
                        caller);
    } else if (block.paged && irql > APC_LEVEL) {
        ReportViolation(kBadPoolCaller,
                        "freeing paged pool " + described + " at " + IrqlName(irql) +
                            "; paged pool needs IRQL <= APC_LEVEL" + Code(0x09),
                        caller);
    }
    // An expected tag of 0 skips the comparison, which is how ExFreePool frees without naming a
    // tag.
    if (expectedTag != 0 && expectedTag != block.tag) {
        ReportViolation(kBadPoolCaller,
                        "freeing " + hex + " with tag " + Quoted(expectedTag) + ", but it was allocated with tag " +
                            Quoted(block.tag) + " (" + std::to_string(block.size) + " bytes, by " +
                            DescribeCaller(block.caller) + ")" + Code(0x0A),
                        caller);
    }
}

// A snapshot in address order. The pointers in it do not keep their blocks alive, so a later free
// leaves them dangling.
std::vector<Pool::Allocation> Pool::Outstanding() const
{
    std::lock_guard guard(m_state->lock);
    std::vector<Allocation> result;
    result.reserve(m_state->blocks.size());
    for (const auto& [address, block] : m_state->blocks) {
        result.push_back({reinterpret_cast<const void*>(address), block.size, block.tag, block.paged, block.owner,
                          DescribeCaller(block.caller)});
    }
    return result;
}

// Outstanding takes the lock, so it must not be held here. A null owner selects the blocks charged
// to nobody, including leaks already reported.
std::vector<Pool::Allocation> Pool::OutstandingFor(PDRIVER_OBJECT owner) const
{
    std::vector<Allocation> all = Outstanding();
    std::erase_if(all, [owner](const Allocation& a) { return a.owner != owner; });
    return all;
}

// Leaked blocks stay in the map after ReportLeaks, so they are still counted here and in
// OutstandingBytes.
size_t Pool::OutstandingCount(ULONG tag) const
{
    std::lock_guard guard(m_state->lock);
    return static_cast<size_t>(std::count_if(m_state->blocks.begin(), m_state->blocks.end(),
                                             [tag](const auto& entry) { return entry.second.tag == tag; }));
}

size_t Pool::OutstandingBytes(ULONG tag) const
{
    std::lock_guard guard(m_state->lock);
    size_t bytes = 0;
    for (const auto& [address, block] : m_state->blocks) {
        if (block.tag == tag) {
            bytes += block.size;
        }
    }
    return bytes;
}

size_t Pool::AllocationCount() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->allocationCount;
}

// Returns the number of blocks the driver left behind. Reporting clears their owner, so a second
// call for the same driver finds only what was allocated since.
size_t Pool::ReportLeaks(PDRIVER_OBJECT owner, std::string_view driverName)
{
    std::string list;
    size_t count = 0;
    size_t bytes = 0;
    {
        std::lock_guard guard(m_state->lock);
        for (auto& [address, block] : m_state->blocks) {
            // Null marks blocks without a driver, so asking for it must not report them as one
            // driver's leaks.
            if (owner == nullptr || block.owner != owner) {
                continue;
            }
            // The first block follows a colon and the rest follow semicolons, so the list can be
            // appended straight to the sentence built below.
            list += (count == 0 ? ": " : "; ") + m_state->Describe(address, block);
            ++count;
            bytes += block.size;
            // The memory stays allocated, as a leak does on Windows, but is
            // charged to nobody, so that a later driver at the same address
            // does not inherit it.
            block.owner = nullptr;
        }
    }
    if (count != 0) {
        ReportViolation(kLeakRule,
                        "driver " + std::string(driverName) + " unloaded with " + std::to_string(count) +
                            " pool allocation" + (count == 1 ? "" : "s") + " (" + std::to_string(bytes) +
                            " bytes) not freed" + list,
                        driverName);
    }
    return count;
}

// Counts from now on: 1 fails the next attempt, and 0 cancels the plan. A new call replaces a
// countdown still running.
void Pool::FailNthAllocation(size_t n)
{
    std::lock_guard guard(m_state->lock);
    m_state->failNthCountdown = n;
}

// Replaces both the tags and the countdown of an earlier call. With no tags nothing matches, so
// the countdown stays where it was set.
void Pool::FailNthAllocationWithTags(std::span<const ULONG> tags, size_t n)
{
    std::lock_guard guard(m_state->lock);
    m_state->failNthTags = std::set<ULONG>(tags.begin(), tags.end());
    m_state->failNthTaggedCountdown = n;
}

// Tells whether the tagged plan has fired: 0 means it has, or that none was set; otherwise it is
// the number of matching attempts left, counting the one that will fail.
size_t Pool::PendingNthFailure() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->failNthTaggedCountdown;
}

void Pool::FailAllocationsWithTag(ULONG tag, size_t count)
{
    std::lock_guard guard(m_state->lock);
    if (count == 0) {
        m_state->failTags.erase(tag);
    } else {
        m_state->failTags[tag] = count;
    }
}

// Has no count: each attempt made while this driver is current on the thread fails until
// ClearFailureInjection.
void Pool::FailAllocationsFor(PDRIVER_OBJECT owner)
{
    std::lock_guard guard(m_state->lock);
    m_state->failDrivers.insert(owner);
}

// Drops the plans but keeps the totals of attempts and injected failures, which go on counting.
void Pool::ClearFailureInjection()
{
    std::lock_guard guard(m_state->lock);
    m_state->failNthCountdown = 0;
    m_state->failNthTaggedCountdown = 0;
    m_state->failNthTags.clear();
    m_state->failTags.clear();
    m_state->failDrivers.clear();
}

size_t Pool::InjectedFailures() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->injectedFailures;
}

}  // namespace platform

//
// The Ex* routines.
//
namespace {

constexpr POOL_FLAGS kPoolTypeFlags = POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
// The low 32 bits are required attributes: one the pool does not know fails
// the request. The high 32 bits are hints it may ignore.
constexpr POOL_FLAGS kRequiredFlags = 0xFFFFFFFFull;
// The pool types are included so that they pass the unknown-flag test; how many of them are set is
// checked separately.
constexpr POOL_FLAGS kKnownRequiredFlags = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                           POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE | kPoolTypeFlags;

platform::Pool::Request FromPoolType(POOL_TYPE type, SIZE_T size, ULONG tag, bool zero)
{
    platform::Pool::Request request;
    // Tested as bits, not compared as values, so a type that combines paged and cache-aligned sets
    // both.
    request.paged = (type & PagedPool) != 0;
    request.cacheAligned = (type & NonPagedPoolCacheAligned) != 0;
    request.size = size;
    request.tag = tag;
    request.zero = zero;
    return request;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const std::source_location& Caller)
{
    return platform::Kernel::Current().GetPool().Allocate(FromPoolType(PoolType, NumberOfBytes, Tag, false), Caller);
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const std::source_location& Caller)
{
    return platform::Kernel::Current().GetPool().Allocate(FromPoolType(PoolType, NumberOfBytes, Tag, true), Caller);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag, const std::source_location& Caller)
{
    platform::Pool::Request request;
    request.paged = (Flags & POOL_FLAG_PAGED) != 0;
    request.size = NumberOfBytes;
    request.tag = Tag;
    // Memory is zeroed unless the caller opts out, the reverse of ExAllocatePoolWithTag.
    request.zero = (Flags & POOL_FLAG_UNINITIALIZED) == 0;
    request.cacheAligned = (Flags & POOL_FLAG_CACHE_ALIGNED) != 0;
    request.raiseOnFailure = (Flags & POOL_FLAG_RAISE_ON_FAILURE) != 0;

    // Unlike ExAllocatePoolWithTag, ExAllocatePool2 refuses a zero tag or bad
    // flags by failing the request: exactly one pool type, no unknown required flag.
    const POOL_FLAGS type = Flags & kPoolTypeFlags;
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only for a
    // single bit: 0100 & 0011 is 0, while 0110 & 0101 leaves 0100. Zero itself needs the separate
    // test.
    const bool oneType = type != 0 && (type & (type - 1)) == 0;
    // Masking with kRequiredFlags first drops the high half, so an unknown hint there does not
    // refuse the request.
    const bool knownFlags = (Flags & kRequiredFlags & ~kKnownRequiredFlags) == 0;
    // Refused requests do not reach the pool, so they are not counted and do not advance a failure
    // plan.
    if (Tag == 0 || !oneType || !knownFlags) {
        if (request.raiseOnFailure) {
            char flags[24];
            std::snprintf(flags, sizeof(flags), "0x%llX", static_cast<unsigned long long>(Flags));
            platform::ReportViolation(platform::kRaiseRule,
                                      std::string("ExAllocatePool2 refused ") +
                                          (Tag == 0 ? "tag 0" : std::string("flags ") + flags) +
                                          " with POOL_FLAG_RAISE_ON_FAILURE; Windows would raise an "
                                          "exception, which the platform cannot deliver",
                                      Caller);
        }
        return nullptr;
    }
    return platform::Kernel::Current().GetPool().Allocate(request, Caller);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag, const std::source_location& Caller)
{
    platform::Kernel::Current().GetPool().Free(P, Tag, Caller);
}

VOID ExFreePool(PVOID P, const std::source_location& Caller)
{
    platform::Kernel::Current().GetPool().Free(P, 0, Caller);
}
