// The object manager's part of the kernel: reference counts on kernel objects
// and the object types drivers name (ExEventObjectType, IoFileObjectType, ...).
#include "io_manager.h"
#include "object_type.h"
#include "process.h"
#include "verifier.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>


namespace {

_OBJECT_TYPE g_eventType{"Event"};
_OBJECT_TYPE g_fileType{"File"};
_OBJECT_TYPE g_processType{"Process"};
_OBJECT_TYPE g_threadType{"Thread"};
_OBJECT_TYPE g_deviceType{"Device"};
_OBJECT_TYPE g_driverType{"Driver"};

POBJECT_TYPE g_eventTypePointer = &g_eventType;
POBJECT_TYPE g_fileTypePointer = &g_fileType;
POBJECT_TYPE g_processTypePointer = &g_processType;
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_deviceTypePointer = &g_deviceType;
POBJECT_TYPE g_driverTypePointer = &g_driverType;

}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePointer;
POBJECT_TYPE* PsProcessType = &g_processTypePointer;
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePointer;
POBJECT_TYPE* IoDriverObjectType = &g_driverTypePointer;

namespace platform {

namespace {

// Objects destroyed lately, so that one more dereference is reported as what
// it is rather than as an unknown pointer.
constexpr size_t kDestroyedHistory = 256;

std::string Describe(const void* object, POBJECT_TYPE type)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%s object %p", type != nullptr ? type->Name : "unknown", object);
    return text;
}

}  // namespace

struct ObjectManager::State {
    struct Entry {
        POBJECT_TYPE type;
        LONG_PTR references;
        std::function<void(void*)> destroy;
    };

    mutable std::mutex lock;
    std::unordered_map<const void*, Entry> objects;
    std::deque<std::pair<const void*, POBJECT_TYPE>> destroyed;

    void ForgetDestroyed(const void* object)
    {
        std::erase_if(destroyed, [object](const auto& item) { return item.first == object; });
    }

    POBJECT_TYPE DestroyedType(const void* object) const
    {
        for (const auto& [address, type] : destroyed) {
            if (address == object) {
                return type;
            }
        }
        return nullptr;
    }
};

ObjectManager::ObjectManager() : m_state(std::make_unique<State>()) {}

// Objects still registered belong to modules that are already gone; their
// memory was reported (pool leaks) or released by those modules.
ObjectManager::~ObjectManager() = default;

void ObjectManager::Register(void* object, POBJECT_TYPE type, std::function<void(void*)> destroy)
{
    std::lock_guard guard(m_state->lock);
    m_state->ForgetDestroyed(object);
    m_state->objects[object] = State::Entry{type, 1, std::move(destroy)};
}

bool ObjectManager::IsRegistered(const void* object) const
{
    std::lock_guard guard(m_state->lock);
    return m_state->objects.contains(object);
}

LONG_PTR ObjectManager::ReferenceCount(const void* object) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->objects.find(object);
    return it == m_state->objects.end() ? 0 : it->second.references;
}

POBJECT_TYPE ObjectManager::TypeOf(const void* object) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->objects.find(object);
    return it == m_state->objects.end() ? nullptr : it->second.type;
}

LONG_PTR ObjectManager::Reference(void* object, const std::source_location& caller)
{
    std::unique_lock guard(m_state->lock);
    auto it = m_state->objects.find(object);
    if (it == m_state->objects.end()) {
        POBJECT_TYPE destroyed = m_state->DestroyedType(object);
        guard.unlock();
        if (destroyed != nullptr) {
            ReportViolation("REFERENCE_BY_POINTER",
                            Describe(object, destroyed) + " was referenced after its last reference was dropped",
                            caller);
        } else {
            ReportViolation("INVALID_OBJECT_REFERENCE",
                            Describe(object, nullptr) + " is not a kernel object the object manager knows", caller);
        }
        return 0;
    }
    return ++it->second.references;
}

LONG_PTR ObjectManager::Dereference(void* object, const std::source_location& caller)
{
    std::function<void(void*)> destroy;
    {
        std::unique_lock guard(m_state->lock);
        auto it = m_state->objects.find(object);
        if (it == m_state->objects.end()) {
            POBJECT_TYPE destroyed = m_state->DestroyedType(object);
            guard.unlock();
            if (destroyed != nullptr) {
                ReportViolation("REFERENCE_BY_POINTER",
                                Describe(object, destroyed) +
                                    " was dereferenced after its reference count reached zero",
                                caller);
            } else {
                ReportViolation("INVALID_OBJECT_REFERENCE",
                                Describe(object, nullptr) + " is not a kernel object the object manager knows",
                                caller);
            }
            return 0;
        }
        if (--it->second.references > 0) {
            return it->second.references;
        }
        destroy = std::move(it->second.destroy);
        m_state->destroyed.emplace_back(object, it->second.type);
        if (m_state->destroyed.size() > kDestroyedHistory) {
            m_state->destroyed.pop_front();
        }
        m_state->objects.erase(it);
    }
    // Outside the lock: destroying an object may drop references to others.
    if (destroy) {
        destroy(object);
    }
    return 0;
}

}  // namespace platform

LONG_PTR ObReferenceObject(PVOID Object, const std::source_location& Caller)
{
    return platform::Kernel::Current().Objects().Reference(Object, Caller);
}

LONG_PTR ObDereferenceObject(PVOID Object, const std::source_location& Caller)
{
    return platform::Kernel::Current().Objects().Dereference(Object, Caller);
}

// Handles live in the processes' handle tables (the kernel's in the System process's).
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation, const std::source_location& Caller)
{
    return platform::Kernel::Current().Processes().ReferenceObjectByHandle(Handle, DesiredAccess, ObjectType,
                                                                           AccessMode, Object, HandleInformation,
                                                                           Caller);
}
