// Loading and unloading drivers: the driver object, DriverEntry and
// DriverUnload, and the checks Driver Verifier makes when a driver goes.
#include "io_internal.h"
#include "registry.h"

#include <algorithm>

namespace platform {

namespace {

constexpr std::u16string_view kServicesPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

UNICODE_STRING StringOver(std::u16string& text)
{
    UNICODE_STRING string;
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    string.Buffer = text.data();
    return string;
}

// What a driver gets for a major function it does not handle.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

DriverRecord* FindDriver(const std::vector<std::unique_ptr<DriverRecord>>& drivers, PDRIVER_OBJECT driver)
{
    for (const auto& record : drivers) {
        if (&record->object == driver) {
            return record.get();
        }
    }
    return nullptr;
}

// The driver object's last reference is gone: no device object and no
// pending IoSetCompletionRoutineEx routine keeps the image, so it leaves,
// and what it still owns in the pool is a leak.
void FinishUnload(PDRIVER_OBJECT driver)
{
    auto& state = IoState();
    std::unique_ptr<DriverRecord> record;
    {
        std::lock_guard guard(state.lock);
        auto it = std::find_if(state.drivers.begin(), state.drivers.end(),
                               [driver](const auto& item) { return &item->object == driver; });
        if (it == state.drivers.end()) {
            return;
        }
        record = std::move(*it);
        state.drivers.erase(it);
    }
    Kernel::Current().GetPool().ReportLeaks(driver, record->displayName);
}

// Checks what DriverUnload (or a failed DriverEntry) left behind, then drops
// the reference the loader holds.
void ReleaseDriver(PDRIVER_OBJECT driver)
{
    std::vector<PDEVICE_OBJECT> left;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        left.push_back(device);
    }
    if (!left.empty()) {
        std::string names;
        for (PDEVICE_OBJECT device : left) {
            names += (names.empty() ? "" : ", ") + PointerText(device);
        }
        ReportViolation("DRIVER_UNLOADED_WITHOUT_DELETING_DEVICES",
                        std::to_string(left.size()) + " device object(s) still exist after unload: " + names,
                        DriverDisplayName(driver));
        for (PDEVICE_OBJECT device : left) {
            DeleteDeviceForcibly(device);
        }
    }
    ObDereferenceObject(driver);
}

}  // namespace

NTSTATUS IoManager::LoadDriver(std::u16string_view name, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driverObject)
{
    *driverObject = nullptr;
    auto record = std::make_unique<DriverRecord>();
    record->name = name;
    record->driverName = std::u16string(u"\\Driver\\") + std::u16string(name);
    record->registryPath = std::u16string(kServicesPath) + std::u16string(name);
    record->displayName = Utf8(record->driverName);
    // An installed service has its key; DriverEntry may read and write it.
    Kernel::Current().GetRegistry().Hive().EnsureKey(record->registryPath);

    DRIVER_OBJECT& object = record->object;
    object.Type = IO_TYPE_DRIVER;
    object.Size = sizeof(DRIVER_OBJECT);
    object.DriverExtension = &record->extension;
    object.DriverName = StringOver(record->driverName);
    object.DriverInit = driverEntry;
    for (auto& dispatch : object.MajorFunction) {
        dispatch = DefaultDispatch;
    }
    record->extension.DriverObject = &object;
    record->extension.ServiceKeyName = StringOver(record->name);

    PDRIVER_OBJECT driver = &object;
    // The record lives until the driver object's last reference goes.
    UNICODE_STRING registryPath = StringOver(record->registryPath);
    {
        std::lock_guard guard(m_state->lock);
        m_state->drivers.push_back(std::move(record));
    }
    Kernel::Current().Objects().Register(driver, *IoDriverObjectType, [](void* object) {
        FinishUnload(static_cast<PDRIVER_OBJECT>(object));
    });

    NTSTATUS status;
    {
        IrqlScope passive(PASSIVE_LEVEL);
        DriverScope scope(driver);
        status = driverEntry(driver, &registryPath);
    }
    if (!NT_SUCCESS(status)) {
        // DriverUnload is not called for a driver that failed to load.
        {
            std::lock_guard guard(m_state->lock);
            FindDriver(m_state->drivers, driver)->unloading = true;
        }
        ReleaseDriver(driver);
        return status;
    }
    *driverObject = driver;
    return status;
}

void IoManager::UnloadDriver(PDRIVER_OBJECT driverObject)
{
    {
        std::lock_guard guard(m_state->lock);
        DriverRecord* record = FindDriver(m_state->drivers, driverObject);
        if (record == nullptr || record->unloading) {
            ReportViolation("DRIVER_NOT_LOADED",
                            PointerText(driverObject) + " is not a loaded driver (unloaded twice?)",
                            "IoManager::UnloadDriver");
            return;
        }
        record->unloading = true;
    }
    if (driverObject->DriverUnload != nullptr) {
        IrqlScope passive(PASSIVE_LEVEL);
        DriverScope scope(driverObject);
        driverObject->DriverUnload(driverObject);
    }
    ReleaseDriver(driverObject);
}

std::vector<PDRIVER_OBJECT> IoManager::LoadedDrivers() const
{
    std::lock_guard guard(m_state->lock);
    std::vector<PDRIVER_OBJECT> drivers;
    for (const auto& record : m_state->drivers) {
        if (!record->unloading) {
            drivers.push_back(&record->object);
        }
    }
    return drivers;
}

std::string IoManager::DriverName(PDRIVER_OBJECT driverObject) const
{
    std::lock_guard guard(m_state->lock);
    DriverRecord* record = FindDriver(m_state->drivers, driverObject);
    return record != nullptr ? Utf8(record->name) : std::string();
}

}  // namespace platform
