// A handle table: what a process's handles (or the kernel's own handles)
// refer to, with the access each grants. Inserting references the object;
// closing the handle drops that reference.
#pragma once

#include "kernel.h"

#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <vector>

namespace platform {

class HandleTable {
public:
    struct Entry {
        PVOID object;
        POBJECT_TYPE type;
        ACCESS_MASK access;
    };

    // Kernel handles carry the high bit, as on Windows, so a user handle can
    // never name a kernel handle's object.
    explicit HandleTable(bool kernelHandles);
    // Closes what is still open.
    ~HandleTable();

    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // Takes a new reference on `object` (which must be registered with the object manager).
    HANDLE Insert(PVOID object, POBJECT_TYPE type, ACCESS_MASK access, const std::source_location& caller);
    std::optional<Entry> Lookup(HANDLE handle) const;
    // STATUS_INVALID_HANDLE when the handle is not open here.
    NTSTATUS Close(HANDLE handle, const std::source_location& caller);
    void CloseAll();
    size_t Count() const;
    bool IsKernelTable() const noexcept { return m_kernelHandles; }

private:
    mutable std::mutex m_lock;
    std::map<ULONG_PTR, Entry> m_entries;
    ULONG_PTR m_next = 4;
    bool m_kernelHandles;
};

}  // namespace platform
