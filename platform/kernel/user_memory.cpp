#include "user_memory.h"

#include "verifier.h"

#include <wdm.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr size_t kPage = PAGE_SIZE;

size_t RoundUpToPages(size_t size)
{
    return (size + kPage - 1) & ~(kPage - 1);
}

uintptr_t PageDown(uintptr_t address)
{
    return address & ~static_cast<uintptr_t>(kPage - 1);
}

// One shared-memory file holds every block. Freed ranges are punched out of
// it (their pages go back to the host and read as zero when reused) and kept
// in a free list; the file only grows.
class PageFile {
public:
    struct Block {
        off_t offset;
        size_t bytes;
        size_t views = 0;
        bool freed = false;  // freed while views remained; released with the last view
    };

    struct View {
        uintptr_t block;  // the block's kernel address
        uintptr_t start;  // the view's first page
        size_t bytes;
        std::string owner;
        off_t offset = 0;
        bool readOnly = false;
        bool placed = false;  // at the caller's address: unmapping re-reserves it
    };

    void* Allocate(size_t size)
    {
        if (size == 0) {
            return nullptr;
        }
        size_t bytes = RoundUpToPages(size);
        std::lock_guard guard(m_lock);
        if (!Open()) {
            return nullptr;
        }
        off_t offset = TakeExtent(bytes);
        if (offset < 0) {
            return nullptr;
        }
        // Reserve the block and its guard page, then lay the file's pages over the block.
        void* reserved = mmap(nullptr, bytes + kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) {
            ReturnExtent(offset, bytes);
            return nullptr;
        }
        void* block = mmap(reserved, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, m_fd, offset);
        if (block == MAP_FAILED) {
            munmap(reserved, bytes + kPage);
            ReturnExtent(offset, bytes);
            return nullptr;
        }
        m_blocks.emplace(reinterpret_cast<uintptr_t>(block), Block{offset, bytes});
        return block;
    }

    // Returns the views still mapped (0 when the block was released at once).
    size_t Free(void* base, std::string* owners)
    {
        std::lock_guard guard(m_lock);
        auto it = m_blocks.find(reinterpret_cast<uintptr_t>(base));
        if (it == m_blocks.end() || it->second.freed) {
            std::fprintf(stderr, "platform: FreeMappablePages(%p): not a live block of mappable pages\n", base);
            std::abort();
        }
        Block& block = it->second;
        munmap(base, block.bytes + kPage);
        if (block.views == 0) {
            ReturnExtent(block.offset, block.bytes);
            m_blocks.erase(it);
            return 0;
        }
        block.freed = true;
        for (const auto& [address, view] : m_views) {
            if (view.block == it->first) {
                if (!owners->empty()) {
                    *owners += ", ";
                }
                *owners += view.owner;
            }
        }
        return block.views;
    }

    bool Contains(const void* address, size_t length)
    {
        std::lock_guard guard(m_lock);
        return FindLiveBlock(reinterpret_cast<uintptr_t>(address), length) != m_blocks.end();
    }

    void* Map(const void* address, size_t length, bool below4GB, bool readOnly, std::string owner,
              void* at = nullptr)
    {
        auto begin = reinterpret_cast<uintptr_t>(address);
        std::lock_guard guard(m_lock);
        auto it = FindLiveBlock(begin, length == 0 ? 1 : length);
        if (it == m_blocks.end()) {
            return nullptr;
        }
        uintptr_t first = PageDown(begin);
        uintptr_t end = PageDown(begin + (length == 0 ? 1 : length) + kPage - 1);
        size_t bytes = end - first;
        off_t offset = it->second.offset + static_cast<off_t>(first - it->first);
        int flags = MAP_SHARED | (below4GB ? MAP_32BIT : 0) | (at != nullptr ? MAP_FIXED : 0);
        int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
        void* view = mmap(at, bytes, protection, flags, m_fd, offset);
        if (view == MAP_FAILED) {
            return nullptr;
        }
        auto start = reinterpret_cast<uintptr_t>(view);
        if (below4GB && start + bytes > (uintptr_t{1} << 32)) {
            munmap(view, bytes);
            return nullptr;
        }
        ++it->second.views;
        uintptr_t result = start + (begin - first);
        m_views.emplace(result, View{it->first, start, bytes, std::move(owner), offset, readOnly, at != nullptr});
        return reinterpret_cast<void*>(result);
    }

    bool Unmap(void* address)
    {
        std::lock_guard guard(m_lock);
        auto it = m_views.find(reinterpret_cast<uintptr_t>(address));
        if (it == m_views.end()) {
            return false;
        }
        if (it->second.placed) {
            mmap(reinterpret_cast<void*>(it->second.start), it->second.bytes, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        } else {
            munmap(reinterpret_cast<void*>(it->second.start), it->second.bytes);
        }
        auto block = m_blocks.find(it->second.block);
        m_views.erase(it);
        if (block != m_blocks.end() && --block->second.views == 0 && block->second.freed) {
            ReturnExtent(block->second.offset, block->second.bytes);
            m_blocks.erase(block);
        }
        return true;
    }

    size_t BlockCount()
    {
        std::lock_guard guard(m_lock);
        size_t count = 0;
        for (const auto& [address, block] : m_blocks) {
            count += block.freed ? 0 : 1;
        }
        return count;
    }

    bool Describe(const void* address, ViewPages* pages)
    {
        std::lock_guard guard(m_lock);
        auto it = m_views.find(reinterpret_cast<uintptr_t>(address));
        if (it == m_views.end()) {
            return false;
        }
        pages->start = reinterpret_cast<void*>(it->second.start);
        pages->bytes = it->second.bytes;
        pages->fileOffset = it->second.offset;
        pages->readOnly = it->second.readOnly;
        return true;
    }

    int File()
    {
        std::lock_guard guard(m_lock);
        return m_fd;
    }

    size_t ViewCount()
    {
        std::lock_guard guard(m_lock);
        return m_views.size();
    }

private:
    bool Open()
    {
        if (m_fd >= 0) {
            return true;
        }
        m_fd = memfd_create("lumo-mappable-pages", MFD_CLOEXEC);
        if (m_fd < 0) {
            std::fprintf(stderr, "platform: memfd_create failed: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }

    std::map<uintptr_t, Block>::iterator FindLiveBlock(uintptr_t begin, size_t length)
    {
        auto it = m_blocks.upper_bound(begin);
        if (it == m_blocks.begin()) {
            return m_blocks.end();
        }
        --it;
        const Block& block = it->second;
        if (block.freed || begin + length < begin || begin + length > it->first + block.bytes) {
            return m_blocks.end();
        }
        return it;
    }

    // First fit from the free list, else a new range at the end of the file.
    off_t TakeExtent(size_t bytes)
    {
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if (it->second >= bytes) {
                off_t offset = it->first;
                size_t left = it->second - bytes;
                m_free.erase(it);
                if (left != 0) {
                    m_free.emplace(offset + static_cast<off_t>(bytes), left);
                }
                return offset;
            }
        }
        off_t offset = m_fileSize;
        if (ftruncate(m_fd, m_fileSize + static_cast<off_t>(bytes)) != 0) {
            return -1;
        }
        m_fileSize += static_cast<off_t>(bytes);
        return offset;
    }

    void ReturnExtent(off_t offset, size_t bytes)
    {
        fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(bytes));
        auto [it, inserted] = m_free.emplace(offset, bytes);
        // Merge with the neighbours so large blocks can be found again.
        auto next = std::next(it);
        if (next != m_free.end() && it->first + static_cast<off_t>(it->second) == next->first) {
            it->second += next->second;
            m_free.erase(next);
        }
        if (it != m_free.begin()) {
            auto previous = std::prev(it);
            if (previous->first + static_cast<off_t>(previous->second) == it->first) {
                previous->second += it->second;
                m_free.erase(it);
            }
        }
    }

    std::mutex m_lock;
    int m_fd = -1;
    off_t m_fileSize = 0;
    std::map<off_t, size_t> m_free;
    std::map<uintptr_t, Block> m_blocks;  // by kernel address
    std::map<uintptr_t, View> m_views;    // by the address MapView returned
};

PageFile& Pages()
{
    // Never destroyed: blocks may outlive any kernel (a test's leak report, a static).
    static PageFile* pages = new PageFile;
    return *pages;
}

}  // namespace

void* AllocateMappablePages(size_t size)
{
    return Pages().Allocate(size);
}

void FreeMappablePages(void* base, const std::source_location& caller)
{
    std::string owners;
    size_t views = Pages().Free(base, &owners);
    if (views != 0) {
        char text[160];
        std::snprintf(text, sizeof(text), "memory at %p was freed while %zu view(s) of it stayed mapped in ", base,
                      views);
        ReportViolation("FREED_MEMORY_STILL_MAPPED",
                        std::string(text) + owners + "; unmap the views before freeing the memory", caller);
    }
}

bool IsMappable(const void* address, size_t length)
{
    return Pages().Contains(address, length);
}

void* MapView(const void* address, size_t length, bool below4GB, bool readOnly, std::string owner)
{
    return Pages().Map(address, length, below4GB, readOnly, std::move(owner));
}

void* MapViewAt(void* at, const void* address, size_t length, bool readOnly, std::string owner)
{
    if (at == nullptr || (reinterpret_cast<uintptr_t>(at) & (kPage - 1)) != 0) {
        return nullptr;
    }
    return Pages().Map(address, length, false, readOnly, std::move(owner), at);
}

bool DescribeView(const void* view, ViewPages* pages)
{
    return Pages().Describe(view, pages);
}

int MappableFile()
{
    return Pages().File();
}

bool UnmapView(void* view)
{
    return Pages().Unmap(view);
}

size_t MappableBlockCount()
{
    return Pages().BlockCount();
}

size_t MappableViewCount()
{
    return Pages().ViewCount();
}

}  // namespace platform
