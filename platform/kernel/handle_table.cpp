/*
 * Maps handle values to referenced objects. Inserting takes a reference through the object
 * manager, and closing, one handle at a time or in bulk, gives it back. The map's keys leave out
 * the kernel bit, so looking up or closing a handle first checks that bit against the table's kind
 * and then strips it. The table lock guards the map and the next value, and is not held during
 * calls into the object manager.
 */
#include "handle_table.h"

#include "io_manager.h"

namespace platform {

namespace {

constexpr ULONG_PTR kKernelHandleBit = ULONG_PTR{1} << 63;

}  // namespace

HandleTable::HandleTable(bool kernelHandles) : m_kernelHandles(kernelHandles) {}

HandleTable::~HandleTable()
{
    CloseAll();
}

HANDLE HandleTable::Insert(PVOID object, POBJECT_TYPE type, ACCESS_MASK access, const std::source_location& caller)
{
    // Referenced before the entry exists, so a thread that closes the new handle at once cannot
    // drop a reference that was not yet counted.
    Kernel::Current().Objects().Reference(object, caller);
    std::lock_guard guard(m_lock);
    ULONG_PTR value = m_next;
    // Values run 4, 8, 12 and are not handed out again after a close; a kernel table returns 8 as
    // 0x8000000000000008.
    m_next += 4;
    m_entries.emplace(value, Entry{object, type, access});
    if (m_kernelHandles) {
        value |= kKernelHandleBit;
    }
    return reinterpret_cast<HANDLE>(value);
}

// The result is a copy and carries no reference, so the object lives on only while the handle
// stays open or someone else holds it.
std::optional<HandleTable::Entry> HandleTable::Lookup(HANDLE handle) const
{
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (((value & kKernelHandleBit) != 0) != m_kernelHandles) {
        return std::nullopt;
    }
    std::lock_guard guard(m_lock);
    auto it = m_entries.find(value & ~kKernelHandleBit);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

NTSTATUS HandleTable::Close(HANDLE handle, const std::source_location& caller)
{
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (((value & kKernelHandleBit) != 0) != m_kernelHandles) {
        return STATUS_INVALID_HANDLE;
    }
    Entry entry;
    {
        std::lock_guard guard(m_lock);
        auto it = m_entries.find(value & ~kKernelHandleBit);
        if (it == m_entries.end()) {
            return STATUS_INVALID_HANDLE;
        }
        entry = it->second;
        m_entries.erase(it);
    }
    // Dropped outside the table lock: the last reference may run a destructor
    // that closes other handles.
    Kernel::Current().Objects().Dereference(entry.object, caller);
    return STATUS_SUCCESS;
}

void HandleTable::CloseAll()
{
    std::map<ULONG_PTR, Entry> entries;
    {
        std::lock_guard guard(m_lock);
        // Emptying the map in one step lets a destructor run by the loop below call back into this
        // table: the lock is free and the entries are already gone.
        entries.swap(m_entries);
    }
    for (auto& [value, entry] : entries) {
        Kernel::Current().Objects().Dereference(entry.object, std::source_location::current());
    }
}

size_t HandleTable::Count() const
{
    std::lock_guard guard(m_lock);
    return m_entries.size();
}

}  // namespace platform
