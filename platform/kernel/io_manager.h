// The I/O manager: drivers, device objects, IRPs, and the object manager's
// reference counts. Kernel code uses the Io* and Ob* routines; this interface
// is for the platform (the PnP manager, the USB stack, user-mode gateways) and
// for tests.
#pragma once

#include "kernel.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class ObjectManager {
public:
    ObjectManager();
    ~ObjectManager();

    // Puts an object under reference counting with one reference; `destroy`
    // runs when the last reference goes.
    void Register(void* object, POBJECT_TYPE type, std::function<void(void*)> destroy);
    bool IsRegistered(const void* object) const;
    LONG_PTR ReferenceCount(const void* object) const;
    POBJECT_TYPE TypeOf(const void* object) const;

    LONG_PTR Reference(void* object, const std::source_location& caller);
    LONG_PTR Dereference(void* object, const std::source_location& caller);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

class IoManager {
public:
    IoManager();
    // Unloads the drivers still loaded.
    ~IoManager();

    // Creates the driver object and calls DriverEntry at PASSIVE_LEVEL with the
    // registry path "\Registry\Machine\System\CurrentControlSet\Services\<name>".
    // On failure the driver object is deleted again (and checked for leaks).
    NTSTATUS LoadDriver(std::u16string_view name, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driverObject);
    // Calls DriverUnload, then checks that the driver deleted its devices and
    // freed its pool; anything left is a violation.
    void UnloadDriver(PDRIVER_OBJECT driverObject);
    std::vector<PDRIVER_OBJECT> LoadedDrivers() const;
    std::string DriverName(PDRIVER_OBJECT driverObject) const;

    // IRPs alive now (allocated and not freed), for leak checks.
    size_t LiveIrpCount() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    // The Io* routines (irp.cpp, device.cpp, ...) reach the state through it.
    friend struct IoManagerAccess;
};

}  // namespace platform
