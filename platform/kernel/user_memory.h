// Mappable pages: memory that can be seen at more than one address, the way
// Windows maps the same physical pages into the kernel and into a process.
//
// Blocks are page-aligned ranges of one shared-memory file (memfd). A view
// maps some of a block's pages again at another address, so writes through
// either address are seen through the other, and unmapping the view makes it
// fault when touched, as an unmapped user view does on Windows.
//
// The pool takes its non-paged allocations of PAGE_SIZE or more from here
// (AllocateMappablePages / FreeMappablePages), so that drivers can map them
// into simulated processes with MmMapLockedPagesSpecifyCache.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>

namespace platform {

// Page-aligned, zero-filled memory of `size` bytes rounded up to whole pages,
// followed by an inaccessible guard page. NULL when the host has no memory
// (or size is 0).
void* AllocateMappablePages(size_t size);

// Frees a block (its start address). A view still mapped keeps the pages
// alive, and out of reuse, until it is unmapped; that is a driver's bug (a
// process can read and write pool that was freed), reported with `caller`.
void FreeMappablePages(void* base, const std::source_location& caller = std::source_location::current());

// True if [address, address + length) lies inside one live block.
bool IsMappable(const void* address, size_t length);

// Maps the pages that hold [address, address + length) of a block at a new
// address: below 4 GB when asked, read-only when asked. Returns the new
// address of `address` (same offset within its page); NULL if the range is
// not mappable or the host is out of address space. `owner` names who holds
// the view, for reports.
void* MapView(const void* address, size_t length, bool below4GB, bool readOnly, std::string owner);

// The same at a chosen address: the view's first page goes at `at` (page
// aligned, inside address space the caller has reserved), over what is
// there. Unmapping such a view leaves the range reserved (inaccessible) for
// the caller rather than free.
void* MapViewAt(void* at, const void* address, size_t length, bool readOnly, std::string owner);

// Where a view's pages come from, for mapping them again in another Linux
// process: the page file (MappableFile) at `fileOffset`, `bytes` long, the
// view's first page at `start`. False if no view starts at `view`.
struct ViewPages {
    void* start = nullptr;
    size_t bytes = 0;
    long long fileOffset = 0;
    bool readOnly = false;
};
bool DescribeView(const void* view, ViewPages* pages);

// The shared-memory file behind every block (-1 before the first block).
int MappableFile();

// Unmaps a view (any address MapView returned). The view's pages fault when
// touched afterwards. Returns false if no view starts there.
bool UnmapView(void* view);

// Blocks and views alive now, for leak checks in tests.
size_t MappableBlockCount();
size_t MappableViewCount();

}  // namespace platform
