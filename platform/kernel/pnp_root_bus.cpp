// \Driver\PnpManager, the PnP manager's own bus driver. It owns the PDO of
// HTREE\ROOT\0, whose bus relations are the root-enumerated devices, and the
// PDOs of those devices. It is a bus driver like any other: the PnP manager
// reaches it only through IRPs.
#include "pnp_internal.h"

#include "io_manager.h"

namespace platform::rootbus {

namespace {

// Implements the root bus driver: it answers PnP and power IRPs for the bus PDO and for the device
// PDOs below it, and offers functions to create, retire and delete them. Every PDO carries this
// extension, and the device extensions hang in the bus extension's Children list, from which
// BusRelations is answered. CreateDevicePdo adds a device, which is reported while Present is set.
// It goes in two steps: MarkAbsent clears the flag, and DeleteIfAbsent deletes the PDO after a
// REMOVE_DEVICE has come back. The list functions take no lock themselves, so their callers must
// run them one at a time.
typedef struct _ROOT_PDO_EXTENSION {
    BOOLEAN IsBus;    // the PDO of HTREE\ROOT\0
    BOOLEAN Present;  // reported in BusRelations (a root device only)
    PDEVICE_OBJECT Self;
    LIST_ENTRY Link;      // a root device: its entry in the bus's list
    LIST_ENTRY Children;  // the bus: its root devices, present or not yet deleted
    // Source of the instance id; CreateDevicePdo keeps it unique among the listed devices with the
    // same DeviceId.
    ULONG InstanceNumber;
    // The extension owns this string and the next three. They are allocated under kRootBusTag, are
    // NULL when there is nothing to return, and are freed by FreeExtensionStrings.
    PWSTR DeviceId;
    PZZWSTR HardwareIds;
    PZZWSTR CompatibleIds;
    PWSTR Description;
} ROOT_PDO_EXTENSION, *PROOT_PDO_EXTENSION;

// Valid for devices made by CreatePdo, which asks for an extension of exactly this type's size.
PROOT_PDO_EXTENSION ExtensionOf(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PROOT_PDO_EXTENSION>(DeviceObject->DeviceExtension);
}

// A copy of `strings` as a (multi-)string in paged pool, or NULL when empty.
PWSTR AllocateStrings(const std::vector<std::u16string>& strings, bool multi)
{
    if (strings.empty()) {
        return nullptr;
    }
    // A multi-string ends with one null more than its strings need. For {"AB", "C"} the count is 1
    // + 3 + 2 = 6 characters, or 12 bytes; the single string "AB" takes 3 characters.
    size_t chars = multi ? 1 : 0;
    for (const auto& text : strings) {
        chars += text.size() + 1;
    }
    // The block must come zeroed: the loop below copies characters without terminators, so every
    // null in the result is one left from the allocation.
    auto buffer = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, chars * sizeof(WCHAR), kRootBusTag));
    if (buffer == nullptr) {
        return nullptr;
    }
    PWSTR cursor = buffer;
    for (const auto& text : strings) {
        RtlCopyMemory(cursor, text.data(), text.size() * sizeof(WCHAR));
        cursor += text.size() + 1;
    }
    return buffer;
}

// Size in bytes with all terminators, for the layouts AllocateStrings writes. For the multi-string
// "AB", "C" the outer loop counts 2 + 1, then 1 + 1, and the closing null makes 6 characters, or
// 12 bytes. The scan has no limit, so the text must be terminated.
size_t StringBytes(PCWSTR text, bool multi)
{
    size_t chars = 0;
    if (multi) {
        while (text[chars] != 0) {
            while (text[chars] != 0) {
                ++chars;
            }
            ++chars;
        }
        return (chars + 1) * sizeof(WCHAR);
    }
    while (text[chars] != 0) {
        ++chars;
    }
    return (chars + 1) * sizeof(WCHAR);
}

// Answers a QUERY_ID or QUERY_DEVICE_TEXT with a fresh paged-pool copy, which
// the PnP manager frees.
NTSTATUS ReturnString(PIRP Irp, PCWSTR Text, bool Multi)
{
    // With no such string the IRP's incoming status goes back unchanged, so the query counts as
    // not answered here.
    if (Text == nullptr) {
        return Irp->IoStatus.Status;
    }
    size_t bytes = StringBytes(Text, Multi);
    // Handing out the extension's own buffer would leave the extension pointing at freed memory
    // once the receiver releases it.
    auto copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kRootBusTag));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, Text, bytes);
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
    return STATUS_SUCCESS;
}

// Skips NULL strings, so it also cleans up an extension that was filled only in part, and resets
// the pointers so that a second call finds nothing to free.
void FreeExtensionStrings(PROOT_PDO_EXTENSION Extension)
{
    for (PWSTR text : {Extension->DeviceId, Extension->HardwareIds, Extension->CompatibleIds, Extension->Description}) {
        if (text != nullptr) {
            ExFreePoolWithTag(text, kRootBusTag);
        }
    }
    Extension->DeviceId = Extension->HardwareIds = Extension->CompatibleIds = Extension->Description = nullptr;
}

// Unlinks before deleting, so that the bus's list never holds an entry inside a dead extension.
// The strings go before IoDeleteDevice because their pointers live in the device's extension.
void DeleteDevicePdo(PROOT_PDO_EXTENSION Extension)
{
    RemoveEntryList(&Extension->Link);
    FreeExtensionStrings(Extension);
    IoDeleteDevice(Extension->Self);
}

NTSTATUS QueryCapabilities(PIO_STACK_LOCATION Stack)
{
    PDEVICE_CAPABILITIES capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    // The structure belongs to the sender and is filled in place; a shorter one or another version
    // must be refused before anything is written to it.
    if (capabilities->Version != 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Root devices are software: unique instance ids, no wake, D3 when the machine sleeps.
    capabilities->UniqueID = TRUE;
    capabilities->SilentInstall = TRUE;
    capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state) {
        capabilities->DeviceState[state] = PowerDeviceD3;
    }
    capabilities->SystemWake = PowerSystemUnspecified;
    capabilities->DeviceWake = PowerDeviceUnspecified;
    return STATUS_SUCCESS;
}

// Works in two passes over the list, one to count the present devices and one to fill the block.
// The list must not change in between, or the second pass could write past the end.
NTSTATUS QueryBusRelations(PROOT_PDO_EXTENSION Bus, PIRP Irp)
{
    ULONG count = 0;
    for (PLIST_ENTRY entry = Bus->Children.Flink; entry != &Bus->Children; entry = entry->Flink) {
        count += CONTAINING_RECORD(entry, ROOT_PDO_EXTENSION, Link)->Present ? 1 : 0;
    }
    // DEVICE_RELATIONS already has room for one pointer, so three devices need two more. With
    // none, the extra is 0 instead of a wrapped count - 1, and the answer is a valid empty list.
    size_t bytes = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    auto relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kRootBusTag));
    if (relations == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = 0;
    for (PLIST_ENTRY entry = Bus->Children.Flink; entry != &Bus->Children; entry = entry->Flink) {
        PROOT_PDO_EXTENSION child = CONTAINING_RECORD(entry, ROOT_PDO_EXTENSION, Link);
        if (child->Present) {
            // Each listed PDO carries a reference that the receiver drops; EnumerateChildren
            // checks for it and reports a PDO listed without one.
            ObReferenceObject(child->Self);
            relations->Objects[relations->Count++] = child->Self;
        }
    }
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

NTSTATUS QueryTargetRelation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRootBusTag));
    if (relations == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The target of a PDO is the PDO itself, for the bus and for devices alike. The receiver of
    // the list owns this reference.
    ObReferenceObject(DeviceObject);
    relations->Count = 1;
    relations->Objects[0] = DeviceObject;
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

NTSTATUS QueryId(PROOT_PDO_EXTENSION Extension, PIO_STACK_LOCATION Stack, PIRP Irp)
{
    // No id strings are stored for the bus PDO, so its queries keep the status they came with.
    if (Extension->IsBus) {
        return Irp->IoStatus.Status;
    }
    switch (Stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        return ReturnString(Irp, Extension->DeviceId, false);
    case BusQueryInstanceID: {
        // Four decimal digits: 0000, 0001, ...
        WCHAR instance[5];
        ULONG number = Extension->InstanceNumber;
        // Fills from the right, taking the last digit each time: 42 gives 2, 4, 0, 0 and so reads
        // "0042".
        for (int digit = 3; digit >= 0; --digit, number /= 10) {
            instance[digit] = static_cast<WCHAR>(u'0' + number % 10);
        }
        instance[4] = 0;
        // The local buffer may be passed on because ReturnString copies it to pool before
        // returning.
        return ReturnString(Irp, instance, false);
    }
    case BusQueryHardwareIDs:
        return ReturnString(Irp, Extension->HardwareIds, true);
    case BusQueryCompatibleIDs:
        return ReturnString(Irp, Extension->CompatibleIds, true);
    default:
        return Irp->IoStatus.Status;
    }
}

// These PDOs are the bottom of their stacks, so every IRP is completed here and nothing is passed
// down.
NTSTATUS RootDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PROOT_PDO_EXTENSION extension = ExtensionOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Starting from the incoming status means that a request with no answer here goes back exactly
    // as the drivers above left it.
    NTSTATUS status = Irp->IoStatus.Status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;

    case IRP_MN_REMOVE_DEVICE:
        // The PDO of a device that is gone is deleted once the drivers above
        // it have let go of it: DeleteIfAbsent, when the IRP has come back.
        status = STATUS_SUCCESS;
        break;

    case IRP_MN_QUERY_CAPABILITIES:
        status = QueryCapabilities(stack);
        break;

    case IRP_MN_QUERY_ID:
        status = QueryId(extension, stack, Irp);
        break;

    case IRP_MN_QUERY_DEVICE_TEXT:
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription && !extension->IsBus) {
            status = ReturnString(Irp, extension->Description, false);
        }
        break;

    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && extension->IsBus) {
            status = QueryBusRelations(extension, Irp);
        } else if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            status = QueryTargetRelation(DeviceObject, Irp);
        }
        break;

    default:
        // Not handled: the status stays as it came.
        break;
    }

    // The status goes into the IRP before completion. After IoCompleteRequest the IRP may be gone,
    // so the return value comes from the local copy.
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RootDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;

    // Called before the IRP is completed, while it is still this driver's to touch.
    PoStartNextPowerIrp(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        // Only a device power state is recorded; a system power IRP is accepted without changing
        // anything here.
        if (stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default:
        // WAIT_WAKE (no root device wakes the machine) and POWER_SEQUENCE.
        break;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Nothing is left to free at unload, because the strings and PDOs go through DeleteIfAbsent and
// DeleteBusPdo.
VOID RootUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

// Sets no AddDevice routine: this driver creates its PDOs directly through CreateBusPdo and
// CreateDevicePdo.
NTSTATUS RootDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DriverObject->MajorFunction[IRP_MJ_PNP] = RootDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = RootDispatchPower;
    DriverObject->DriverUnload = RootUnload;
    return STATUS_SUCCESS;
}

// Makes a bare PDO for either role. DO_DEVICE_INITIALIZING stays set, and the callers clear it
// once they have filled in the rest of the extension.
NTSTATUS CreatePdo(PDRIVER_OBJECT Driver, PDEVICE_OBJECT* Pdo)
{
    NTSTATUS status = IoCreateDevice(Driver, sizeof(ROOT_PDO_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, Pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PROOT_PDO_EXTENSION extension = ExtensionOf(*Pdo);
    extension->Self = *Pdo;
    InitializeListHead(&extension->Link);
    InitializeListHead(&extension->Children);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS Load(PDRIVER_OBJECT* driver)
{
    return Kernel::Current().Io().LoadDriver(u"PnpManager", RootDriverEntry, driver);
}

NTSTATUS CreateBusPdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT* pdo)
{
    DriverScope scope(driver);
    NTSTATUS status = CreatePdo(driver, pdo);
    if (NT_SUCCESS(status)) {
        ExtensionOf(*pdo)->IsBus = TRUE;
        (*pdo)->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

NTSTATUS CreateDevicePdo(PDEVICE_OBJECT busPdo, const RootDeviceDescription& description, PDEVICE_OBJECT* pdo)
{
    DriverScope scope(busPdo->DriverObject);
    PROOT_PDO_EXTENSION bus = ExtensionOf(busPdo);
    std::u16string deviceId = u"ROOT\\" + UpcaseAscii(description.name);

    // The lowest instance number no other device of the same id holds.
    auto taken = [&](ULONG number) {
        for (PLIST_ENTRY entry = bus->Children.Flink; entry != &bus->Children; entry = entry->Flink) {
            PROOT_PDO_EXTENSION other = CONTAINING_RECORD(entry, ROOT_PDO_EXTENSION, Link);
            // Absent devices whose PDO still exists hold their number too. DeviceId can be
            // compared without a null check because a device joins the list only once it has one.
            if (other->InstanceNumber == number && deviceId == other->DeviceId) {
                return true;
            }
        }
        return false;
    };
    // Gaps are reused: with 0 and 2 taken, the new device becomes 0001.
    ULONG instance = 0;
    while (taken(instance)) {
        ++instance;
    }

    NTSTATUS status = CreatePdo(busPdo->DriverObject, pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PROOT_PDO_EXTENSION extension = ExtensionOf(*pdo);
    extension->InstanceNumber = instance;
    extension->DeviceId = AllocateStrings({deviceId}, false);
    extension->HardwareIds = AllocateStrings(description.hardwareIds, true);
    extension->CompatibleIds = AllocateStrings(description.compatibleIds, true);
    if (!description.description.empty()) {
        extension->Description = AllocateStrings({description.description}, false);
    }
    // A device without a device id could not be enumerated, so creation is undone. It has not
    // joined the list yet and needs no unlinking.
    if (extension->DeviceId == nullptr) {
        FreeExtensionStrings(extension);
        IoDeleteDevice(*pdo);
        *pdo = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    extension->Present = TRUE;
    // Joins the list last, so that whoever walks it finds a complete extension.
    InsertTailList(&bus->Children, &extension->Link);
    (*pdo)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void DeleteIfAbsent(PDEVICE_OBJECT pdo)
{
    PROOT_PDO_EXTENSION extension = ExtensionOf(pdo);
    // The caller may ask after any REMOVE_DEVICE; the bus itself and devices still reported keep
    // their PDO.
    if (!extension->IsBus && !extension->Present) {
        DriverScope scope(pdo->DriverObject);
        DeleteDevicePdo(extension);
    }
}

// Changes the flag only. The device leaves the tree when the bus is enumerated again or at
// shutdown.
void MarkAbsent(PDEVICE_OBJECT pdo)
{
    ExtensionOf(pdo)->Present = FALSE;
}

void DeleteBusPdo(PDEVICE_OBJECT busPdo)
{
    DriverScope scope(busPdo->DriverObject);
    PROOT_PDO_EXTENSION bus = ExtensionOf(busPdo);
    // Root devices still there (their nodes are gone) go with their bus.
    while (!IsListEmpty(&bus->Children)) {
        // DeleteDevicePdo unlinks the entry, which is what brings this loop to its end.
        DeleteDevicePdo(CONTAINING_RECORD(bus->Children.Flink, ROOT_PDO_EXTENSION, Link));
    }
    IoDeleteDevice(busPdo);
}

}  // namespace platform::rootbus
