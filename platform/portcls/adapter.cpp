// PortCls's adapter services: driver and device set-up, the PnP and power
// IRPs of an adapter's FDO, and the registration of subdevices, physical
// connections and adapter power management.
#include "portcls_internal.h"

#include "verifier.h"

#include <algorithm>
#include <cstring>

namespace platform::portcls {

namespace {

// PortCls's part of the device extension holds this one pointer.
struct PortClassExtension {
    // Null before PcAddAdapterDevice has filled it in and after IRP_MN_REMOVE_DEVICE, so DeviceOf
    // can tell that there is no adapter behind the device.
    PcDevice* device;
};

// An empty resource list: the adapter of a child device owns no hardware resources.
class ResourceList final : public CUnknown, public IResourceList {
public:
    DECLARE_STD_UNKNOWN();
    explicit ResourceList(PUNKNOWN outer) : CUnknown(outer) {}
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
};

STDMETHODIMP ResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    // IUnknown and IResourceList share one pointer, and the caller receives its own reference.
    // Other IDs clear the output pointer and fail.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IResourceList)) {
        *Interface = static_cast<PRESOURCELIST>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Completion routine for ForwardAndWait. STATUS_MORE_PROCESSING_REQUIRED stops completion here, so
// the IRP belongs to this driver again and must be completed once more, as StartDevice does.
NTSTATUS SignalLowerDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for it to come back to this driver.
NTSTATUS ForwardAndWait(PcDevice& device, PIRP Irp)
{
    KEVENT done;
    // The event lives on this stack frame, so the function must not return while a lower driver
    // can still signal it.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The three TRUE values run the routine on success, error and cancellation alike; if one were
    // left out, the wait below could last forever.
    IoSetCompletionRoutine(Irp, SignalLowerDone, &done, TRUE, TRUE, TRUE);
    // Any result other than STATUS_PENDING means the IRP has already come back, so there is
    // nothing to wait for.
    if (IoCallDriver(device.lower, Irp) == STATUS_PENDING) {
        // A KernelMode wait keeps the kernel stack, and the event on it, from being paged out.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // Read from the IRP because the return value of IoCallDriver may only have been
    // STATUS_PENDING.
    return Irp->IoStatus.Status;
}

// Hands the IRP over for good: no completion routine is set, so the caller must not touch the IRP
// afterwards.
NTSTATUS PassDown(PcDevice& device, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(device.lower, Irp);
}

// Drops the device's reference to the adapter's power object, if there is one. Clearing the
// pointer makes a repeated call harmless, for example on REMOVE after STOP.
void ReleasePowerManagement(PcDevice& device)
{
    if (device.powerManagement != nullptr) {
        device.powerManagement->Release();
        device.powerManagement = nullptr;
    }
}

NTSTATUS StartDevice(PcDevice& device, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // The lower drivers must start first, because the adapter's start routine may use the hardware
    // through them. If they fail, startDevice is not called and their status completes the IRP.
    NTSTATUS status = ForwardAndWait(device, Irp);
    if (NT_SUCCESS(status)) {
        auto* resources = new (NonPagedPoolNx, kPortTag) ResourceList(nullptr);
        if (resources == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // CUnknown starts with a count of zero, so this reference keeps the list alive during
            // startDevice. The release below frees it unless the callback took a reference of its
            // own.
            resources->NonDelegatingAddRef();
            status = device.startDevice(DeviceObject, Irp, resources);
            resources->NonDelegatingRelease();
        }
    }
    return Complete(Irp, status, Irp->IoStatus.Information);
}

NTSTATUS DispatchPnp(PcDevice& device, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(device, DeviceObject, Irp);
    case IRP_MN_STOP_DEVICE:
        // A stopped adapter has no filters; START registers them again.
        UnregisterAll(device);
        ReleasePowerManagement(device);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, Irp);
    case IRP_MN_REMOVE_DEVICE: {
        // Interfaces are disabled and references dropped while the device is still attached and
        // its PcDevice still exists.
        UnregisterAll(device);
        ReleasePowerManagement(device);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = device.lower;
        // The IRP goes down before the detach, as the lower drivers must see the removal through
        // an intact stack. It may be gone on return, so only the saved status is used.
        NTSTATUS status = PassDown(device, Irp);
        IoDetachDevice(lower);
        // IoDeleteDevice can leave the device object in place while others still reference it.
        // With the pointer cleared, a late DeviceOf yields null instead of a deleted PcDevice.
        static_cast<PortClassExtension*>(DeviceObject->DeviceExtension)->device = nullptr;
        delete &device;
        IoDeleteDevice(DeviceObject);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // An open filter keeps its subdevice and this device; it must close first.
        if (InterlockedExchangeAdd(&device.openFilters, 0) != 0) {
            // A refusal ends here; the lower drivers never see this query.
            return Complete(Irp, STATUS_DEVICE_BUSY);
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, Irp);
    default:
        return PassDown(device, Irp);
    }
}

NTSTATUS DispatchPower(PcDevice& device, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // System power IRPs skip this block and are simply passed on.
    if (stack->Parameters.Power.Type == DevicePowerState) {
        const POWER_STATE state = stack->Parameters.Power.State;
        if (stack->MinorFunction == IRP_MN_SET_POWER) {
            if (device.powerManagement != nullptr) {
                device.powerManagement->PowerChangeState(state);
            }
            // Recorded even when no power object is registered, so devicePower follows each
            // device-level SET_POWER.
            device.devicePower = state.DeviceState;
        } else if (stack->MinorFunction == IRP_MN_QUERY_POWER && device.powerManagement != nullptr) {
            // The adapter may veto the change. Its failure status completes the IRP, which then
            // does not reach the lower drivers.
            NTSTATUS status = device.powerManagement->QueryPowerChangeState(state);
            if (!NT_SUCCESS(status)) {
                PoStartNextPowerIrp(Irp);
                return Complete(Irp, status);
            }
        }
    }
    // Has to come before the IRP is skipped or completed, while the current stack location is
    // still this driver's.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(device.lower, Irp);
}

}  // namespace

// Maps a device object to its adapter state. Callers must handle null, which covers a missing
// device, a missing extension and an adapter already removed.
PcDevice* DeviceOf(PDEVICE_OBJECT deviceObject)
{
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) {
        return nullptr;
    }
    return static_cast<PortClassExtension*>(deviceObject->DeviceExtension)->device;
}

// Finds a subdevice by name, ignoring case for A to Z only. The result points into the vector, so
// callers hold device.lock and must not use it after the list changes.
RegisteredSubdevice* PcDevice::Find(std::u16string_view name)
{
    for (auto& entry : subdevices) {
        if (entry.name.size() == name.size() &&
            std::equal(name.begin(), name.end(), entry.name.begin(), [](char16_t a, char16_t b) {
                // For example, 'W' (0x57) becomes 0x57 - 0x41 + 0x61 = 0x77, 'w', so "Wave"
                // matches "wAVE". Characters outside A to Z are compared as they are.
                auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
                return lower(a) == lower(b);
            })) {
            return &entry;
        }
    }
    return nullptr;
}

// Compares by identity, so one subdevice is found whatever name it was registered under. Takes no
// lock itself.
RegisteredSubdevice* PcDevice::Find(const Subdevice* subdevice)
{
    for (auto& entry : subdevices) {
        if (entry.subdevice == subdevice) {
            return &entry;
        }
    }
    return nullptr;
}

// Undoes PcRegisterSubdevice and PcRegisterPhysicalConnection for the whole device. A second call
// finds both lists empty and does nothing.
void UnregisterAll(PcDevice& device)
{
    std::vector<RegisteredSubdevice> subdevices;
    std::vector<PhysicalConnection> connections;
    {
        // The lists are moved out under the lock and worked through after it is released, so the
        // calls below, which leave this module, do not run with it held.
        std::lock_guard guard(device.lock);
        subdevices.swap(device.subdevices);
        connections.swap(device.connections);
    }
    for (const auto& connection : connections) {
        // Each connection holds a reference to both of its ends, separate from the one held by the
        // registration.
        connection.from->PortUnknown()->Release();
        connection.to->PortUnknown()->Release();
    }
    for (auto& entry : subdevices) {
        for (auto& link : entry.links) {
            // UNICODE_STRING lengths count bytes: a link of 20 characters gives 40.
            UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
            // The interface is disabled first, so no new open can arrive by this link while the
            // subdevice is being let go.
            IoSetDeviceInterfaceState(&name, FALSE);
        }
        entry.subdevice->Unregistered();
        // Gives back the reference taken at registration. It may be the last, so the subdevice is
        // not used after this.
        entry.subdevice->PortUnknown()->Release();
    }
}

}  // namespace platform::portcls

using namespace platform::portcls;

namespace {

NTSTATUS PortClassDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return PcDispatchIrp(DeviceObject, Irp);
}

// Nothing is left to free here, since each device's state is deleted on IRP_MN_REMOVE_DEVICE.
VOID PortClassUnload(PDRIVER_OBJECT DriverObject) {}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    if (DriverObject == nullptr || AddDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Fills the whole table, so unsupported major functions also reach PcDispatchIrp and are
    // failed by its default case.
    for (auto& dispatch : DriverObject->MajorFunction) {
        dispatch = PortClassDispatch;
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PortClassUnload;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A request of 0, or of anything below PORT_CLASS_DEVICE_EXTENSION_SIZE, is raised to that
    // size, which leaves room for the PortClassExtension at the start.
    const ULONG extensionSize = std::max<ULONG>(DeviceExtensionSize, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, extensionSize, nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* device = new PcDevice;
    device->self = fdo;
    device->pdo = PhysicalDeviceObject;
    device->startDevice = StartDevice;
    device->maxObjects = MaxObjects;
    // The device returned is the one IRPs are passed to, which need not be the PDO when a filter
    // driver sits between them.
    device->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (device->lower == nullptr) {
        delete device;
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Set only once the attach has worked; IoCreateDevice zeroes the extension, so until now
    // DeviceOf returned null.
    static_cast<PortClassExtension*>(fdo->DeviceExtension)->device = device;
    fdo->Flags |= DO_POWER_PAGABLE;
    // The I/O manager refuses opens while this flag is set, so it is cleared last.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PcDevice* device = DeviceOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (device == nullptr) {
        platform::ReportViolation("PORTCLS_NOT_AN_ADAPTER_DEVICE",
                                  "PcDispatchIrp on a device that PcAddAdapterDevice did not create",
                                  std::source_location::current());
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(*device, DeviceObject, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(*device, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(*device, Irp);
    case IRP_MJ_CREATE:
        return KsDispatchCreate(*device, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return KsDispatchDeviceControl(*device, Irp);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return KsDispatchPinIo(*device, Irp);
    case IRP_MJ_CLEANUP:
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        return KsDispatchClose(*device, Irp);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Registers a port's filter under a name and enables its device interfaces. On success the list
// keeps the reference from SubdeviceOf; every failure path has to release it.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown)
{
    PcDevice* device = DeviceOf(DeviceObject);
    if (device == nullptr || Name == nullptr || Name[0] == 0 || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Subdevice* subdevice = SubdeviceOf(Unknown);  // referenced: the registration's
    // A subdevice without a miniport is refused, and the reference just obtained is given back.
    if (subdevice == nullptr || subdevice->Miniport() == nullptr) {
        if (subdevice != nullptr) {
            subdevice->PortUnknown()->Release();
        }
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string name(Name);
    {
        std::lock_guard guard(device->lock);
        NTSTATUS refusal = STATUS_SUCCESS;
        // Both the name and the subdevice must be new, so one subdevice cannot be registered under
        // two names.
        if (device->Find(name) != nullptr || device->Find(subdevice) != nullptr) {
            refusal = STATUS_OBJECT_NAME_COLLISION;
        } else if (device->subdevices.size() >= device->maxObjects) {
            // With maxObjects at 2, the third registration ends here.
            refusal = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!NT_SUCCESS(refusal)) {
            subdevice->PortUnknown()->Release();
            return refusal;
        }
    }

    // The filter is listed under each of its categories, opened by its name.
    std::vector<std::u16string> links;
    UNICODE_STRING reference;
    // Only points at the caller's Name, which must stay valid until the loop below is done.
    RtlInitUnicodeString(&reference, Name);
    // Starts with the subdevice's own categories and adds those of the filter that are missing: A,
    // B joined with B, C gives A, B, C, so no category is registered twice.
    std::vector<GUID> categories = subdevice->InterfaceCategories();
    const PCFILTER_DESCRIPTOR& filter = subdevice->Descriptor().Get();
    for (ULONG i = 0; i < filter.CategoryCount; ++i) {
        if (std::find(categories.begin(), categories.end(), filter.Categories[i]) == categories.end()) {
            categories.push_back(filter.Categories[i]);
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (const GUID& category : categories) {
        UNICODE_STRING link{};
        // Interfaces belong to the PDO, not the FDO. The call allocates link's buffer, which is
        // freed below once its text is copied.
        status = IoRegisterDeviceInterface(device->pdo, &category, &reference, &link);
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Stored before the interface is enabled, so the clean-up below also covers a link whose
        // enabling failed.
        links.emplace_back(link.Buffer, link.Length / sizeof(WCHAR));
        status = IoSetDeviceInterfaceState(&link, TRUE);
        RtlFreeUnicodeString(&link);
        if (status == STATUS_OBJECT_NAME_EXISTS) {
            // An interface that is already enabled counts as success.
            status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        // Disables the links gathered so far, so a failed registration leaves no enabled interface
        // behind.
        for (auto& link : links) {
            UNICODE_STRING text{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
            IoSetDeviceInterfaceState(&text, FALSE);
        }
        subdevice->PortUnknown()->Release();
        return status;
    }
    std::lock_guard guard(device->lock);
    device->subdevices.push_back({name, subdevice, std::move(links)});
    return STATUS_SUCCESS;
}

// Records a link between pins of two filters. SubdeviceOf references both ends; those references
// pass to the connection on success and are released on every other path.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    PcDevice* device = DeviceOf(DeviceObject);
    Subdevice* from = SubdeviceOf(FromUnknown);
    Subdevice* to = SubdeviceOf(ToUnknown);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Pin numbers are zero-based: with a PinCount of 4, pins 0 to 3 are accepted.
    if (device != nullptr && from != nullptr && to != nullptr && FromPin < from->Descriptor().Get().PinCount &&
        ToPin < to->Descriptor().Get().PinCount) {
        std::lock_guard guard(device->lock);
        // Both ends must be filters of this device.
        if (device->Find(from) != nullptr && device->Find(to) != nullptr) {
            device->connections.push_back({from, FromPin, to, ToPin});
            return STATUS_SUCCESS;  // the connection keeps both references
        }
        // The arguments were valid, but at least one end is not registered with this device.
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    if (from != nullptr) {
        from->PortUnknown()->Release();
    }
    if (to != nullptr) {
        to->PortUnknown()->Release();
    }
    return status;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    PcDevice* device = DeviceOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (device == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID power = nullptr;
    // QueryInterface returns a referenced pointer, and that reference becomes the device's. On
    // failure the previous power object stays registered.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &power);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The old object is released only after the new reference is held, so registering the same
    // object again cannot destroy it in between.
    ReleasePowerManagement(*device);
    device->powerManagement = static_cast<PADAPTERPOWERMANAGEMENT>(power);
    return STATUS_SUCCESS;
}

NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject)
{
    PcDevice* device = DeviceOf(DeviceObject);
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Also succeeds when no power object is registered.
    ReleasePowerManagement(*device);
    return STATUS_SUCCESS;
}

// Returns the PDO given to PcAddAdapterDevice. No reference is added, so the caller has none to
// release.
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* pPhysicalDeviceObject)
{
    PcDevice* device = DeviceOf(DeviceObject);
    if (device == nullptr || pPhysicalDeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pPhysicalDeviceObject = device->pdo;
    return STATUS_SUCCESS;
}
