/*
 * Runs two small WDM drivers whose behaviour can be watched and bent: a bus driver that creates
 * one child PDO, and a function driver that attaches to whatever PDO it is given. The entry
 * routines fill in the dispatch tables, AddDevice builds the FDOs, and PnP and power IRPs then
 * travel down each stack by way of the remove locks. Every IRP that reaches a dispatch routine
 * first adds a line of text to one shared log, so the log shows the order of arrival. The shared
 * settings are read while an IRP is being handled, so a switch has to be set before the IRP it
 * should affect. ResetTestDrivers puts the log, the settings and the device pointers back to their
 * starting values.
 */
#include "pnp_test_drivers.h"

#include <cstdio>

namespace pnptest {

namespace {

// MAKEFOURCC puts the first character in the lowest byte, so the tags read in order in memory.
// They mark both the pool blocks and the remove locks of the two drivers.
constexpr ULONG kBusTag = MAKEFOURCC('T', 'B', 'u', 's');
constexpr ULONG kFuncTag = MAKEFOURCC('T', 'F', 'u', 'n');

std::vector<std::string> g_log;
TestDriverSettings g_settings;
PDEVICE_OBJECT g_busFdo;
PDEVICE_OBJECT g_funcFdo;

const char* PnpName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE: return "START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE: return "REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE: return "STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE: return "QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE: return "CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_INTERFACE: return "QUERY_INTERFACE";
    case IRP_MN_QUERY_CAPABILITIES: return "QUERY_CAPABILITIES";
    case IRP_MN_QUERY_DEVICE_TEXT: return "QUERY_DEVICE_TEXT";
    case IRP_MN_QUERY_ID: return "QUERY_ID";
    case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
    default: return "PNP_OTHER";
    }
}

// Entries have the form "child QUERY_ID InstanceID": device, a space, then the request. IrpsSeenBy
// relies on that first space to tell devices apart.
void LogPnp(const char* device, PIO_STACK_LOCATION Stack)
{
    std::string entry = std::string(device) + " " + PnpName(Stack->MinorFunction);
    if (Stack->MinorFunction == IRP_MN_QUERY_ID) {
        static const char* const kinds[] = {"DeviceID", "HardwareIDs", "CompatibleIDs", "InstanceID"};
        // The names are indexed by the id type, which runs from 0 for the device id to 3 for the
        // instance id. The check keeps later id types from reading past the table; they are logged
        // without a suffix.
        if (Stack->Parameters.QueryId.IdType <= BusQueryInstanceID) {
            entry += std::string(" ") + kinds[Stack->Parameters.QueryId.IdType];
        }
    }
    // The level is added only when it is not PASSIVE_LEVEL, so an exact comparison with the plain
    // text also checks the IRQL.
    if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
        entry += " at IRQL " + std::to_string(irql);
    }
    g_log.push_back(entry);
}

void LogPower(const char* device, PIO_STACK_LOCATION Stack)
{
    std::string entry = std::string(device) + " ";
    switch (Stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: entry += "WAIT_WAKE"; break;
    case IRP_MN_POWER_SEQUENCE: entry += "POWER_SEQUENCE"; break;
    case IRP_MN_SET_POWER: entry += "SET_POWER"; break;
    case IRP_MN_QUERY_POWER: entry += "QUERY_POWER"; break;
    default: entry += "POWER_OTHER"; break;
    }
    if (Stack->MinorFunction == IRP_MN_SET_POWER || Stack->MinorFunction == IRP_MN_QUERY_POWER) {
        // S0..S5 and D0..D3, as the states are usually written.
        if (Stack->Parameters.Power.Type == SystemPowerState) {
            // Both enumerations keep 0 for "unspecified" and start the real states at 1, hence the
            // subtraction: PowerSystemSleeping3 is 4 and PowerSystemWorking is 1, which gives S3.
            entry += " S" + std::to_string(Stack->Parameters.Power.State.SystemState - PowerSystemWorking);
        } else {
            entry += " D" + std::to_string(Stack->Parameters.Power.State.DeviceState - PowerDeviceD0);
        }
    }
    // Power IRPs, like PnP IRPs, reach these (pageable) drivers at PASSIVE_LEVEL.
    if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
        entry += " at IRQL " + std::to_string(irql);
    }
    g_log.push_back(entry);
}

// Passes an IRP down and waits for the lower drivers to finish with it.
NTSTATUS OnForwardComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    // The event is signalled only if a lower driver returned pending, because only then does
    // ForwardIrpSynchronously wait on it.
    if (Irp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    }
    // Stops completion here, which hands the IRP back to the driver that forwarded it. That driver
    // must complete it a second time itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// On return the caller owns the IRP again and its own stack location is still valid, so it may
// read results from there. It must then finish with CompleteRequest. Needs a level at which
// waiting is allowed.
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, OnForwardComplete, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        // The event lives on this stack frame, so the function may not return before the
        // completion routine has signalled it. The KernelMode wait also keeps the stack from being
        // paged out meanwhile.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING only said that the answer would come later; the real result is in the IRP
        // once the wait ends.
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the parameter and not the field in the IRP, since the IRP may be gone as soon as
    // IoCompleteRequest has been called.
    return Status;
}

// A fresh paged-pool copy of a (multi-)string for QUERY_ID and QUERY_DEVICE_TEXT.
NTSTATUS ReturnString(PIRP Irp, PCWSTR Text, size_t Characters)
{
    // The extra zeroed character supplies the terminator, so Characters must not count it. The
    // block is handed over through IoStatus.Information and is not freed here; on failure
    // Information stays untouched.
    auto buffer = static_cast<PWCHAR>(ExAllocatePoolZero(PagedPool, (Characters + 1) * sizeof(WCHAR), kBusTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(buffer, Text, Characters * sizeof(WCHAR));
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
    return STATUS_SUCCESS;
}

// Takes the length from the literal, less its implicit terminator. u"01" has N = 3, so 2
// characters are copied into a block of 3. Embedded nulls count as characters, which is what lets
// a multi-string through whole.
template <size_t N>
NTSTATUS ReturnString(PIRP Irp, const char16_t (&Text)[N])
{
    return ReturnString(Irp, Text, N - 1);
}

//
// The bus driver
//

typedef struct _BUS_FDO_EXTENSION {
    // Must stay the first field here and in CHILD_PDO_EXTENSION: the dispatch routines read the
    // first byte of the extension to find out which of the two structures they have.
    BOOLEAN IsFdo;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
    IO_REMOVE_LOCK RemoveLock;
    PDEVICE_OBJECT Child;  // the child PDO until it is deleted
} BUS_FDO_EXTENSION, *PBUS_FDO_EXTENSION;

typedef struct _CHILD_PDO_EXTENSION {
    BOOLEAN IsFdo;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Parent;  // the bus FDO
    // Cleared by UnplugChild. It decides both whether BusQueryRelations lists the child and
    // whether a remove IRP deletes the PDO.
    BOOLEAN Present;        // reported in BusRelations
} CHILD_PDO_EXTENSION, *PCHILD_PDO_EXTENSION;

NTSTATUS BusCreateChild(PBUS_FDO_EXTENSION Bus)
{
    PDEVICE_OBJECT child;
    NTSTATUS status = IoCreateDevice(Bus->Self->DriverObject, sizeof(CHILD_PDO_EXTENSION), nullptr,
                                     FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &child);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto extension = static_cast<PCHILD_PDO_EXTENSION>(child->DeviceExtension);
    extension->IsFdo = FALSE;
    extension->Self = child;
    extension->Parent = Bus->Self;
    extension->Present = TRUE;
    // The I/O manager clears this flag only for devices created in DriverEntry. For one created
    // later the driver has to do it, or nothing can attach to the device.
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    Bus->Child = child;
    return STATUS_SUCCESS;
}

// Clearing the pointer lets several paths call this: the child's remove, the bus's surprise
// removal and the bus's own remove. Whichever comes first deletes the PDO and the others do
// nothing.
void BusDeleteChild(PBUS_FDO_EXTENSION Bus)
{
    if (Bus->Child != nullptr) {
        IoDeleteDevice(Bus->Child);
        Bus->Child = nullptr;
    }
}

NTSTATUS BusQueryRelations(PBUS_FDO_EXTENSION Bus, PIRP Irp)
{
    // Keep what drivers above put in the list, and add the child.
    auto previous = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
    ULONG previousCount = previous != nullptr ? previous->Count : 0;
    BOOLEAN childPresent =
        Bus->Child != nullptr && static_cast<PCHILD_PDO_EXTENSION>(Bus->Child->DeviceExtension)->Present;
    ULONG count = previousCount + (childPresent ? 1 : 0);
    // DEVICE_RELATIONS already has room for one object. Two earlier entries plus the child make 3,
    // so 2 more pointers are added; an empty list needs the count > 0 test, or the unsigned
    // subtraction would wrap.
    size_t size = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    auto relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kBusTag));
    if (relations == nullptr) {
        // The earlier list is still intact and still attached to the IRP here, as it is freed only
        // after its entries have been copied.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = 0;
    for (ULONG i = 0; i < previousCount; ++i) {
        // The references held by the old list move over with the pointers, so they are not taken
        // again.
        relations->Objects[relations->Count++] = previous->Objects[i];
    }
    if (childPresent) {
        // Whoever receives the list drops one reference for each object in it, so the child needs
        // one per query. The setting leaves that reference out.
        if (!g_settings.busSkipsRelationReference) {
            ObReferenceObject(Bus->Child);
        }
        relations->Objects[relations->Count++] = Bus->Child;
    }
    if (previous != nullptr) {
        ExFreePool(previous);
    }
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

NTSTATUS BusFdoPnp(PBUS_FDO_EXTENSION Bus, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    LogPnp("bus", stack);

    // Holds off removal while this IRP is in use. It fails once the remove IRP has begun to drain
    // the lock; such an IRP is completed here without going down, but it has already been logged.
    NTSTATUS status = IoAcquireRemoveLock(&Bus->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status);
    }

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower drivers must have started the device before the bus may use it, so the child
        // is created on the way back up.
        status = ForwardIrpSynchronously(Bus->LowerDevice, Irp);
        // A restart after a stop finds the child still there and keeps it, so at most one child
        // exists at a time.
        if (NT_SUCCESS(status) && Bus->Child == nullptr) {
            status = BusCreateChild(Bus);
        }
        CompleteRequest(Irp, status);
        IoReleaseRemoveLock(&Bus->RemoveLock, Irp);
        return status;

    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            status = BusQueryRelations(Bus, Irp);
            if (!NT_SUCCESS(status)) {
                CompleteRequest(Irp, status);
                IoReleaseRemoveLock(&Bus->RemoveLock, Irp);
                return status;
            }
            Irp->IoStatus.Status = status;
        }
        break;

    case IRP_MN_SURPRISE_REMOVAL:
        if (g_settings.busDeletesChildAtSurpriseRemoval) {
            BusDeleteChild(Bus);
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    case IRP_MN_REMOVE_DEVICE:
        // The PnP manager removed the child first; its PDO goes with the bus.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(Bus->LowerDevice, Irp);
        // Gives up this IRP's hold and waits until the other holders have let go. Only after that
        // may the child, the attachment and the extension that contains the lock itself be taken
        // apart.
        IoReleaseRemoveLockAndWait(&Bus->RemoveLock, Irp);
        BusDeleteChild(Bus);
        IoDetachDevice(Bus->LowerDevice);
        g_busFdo = nullptr;
        IoDeleteDevice(Bus->Self);
        return status;

    default:
        break;
    }

    // Requests that broke out of the switch go down with the status set above. Minor codes not
    // handled here keep the status they came with, as PnP requires.
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(Bus->LowerDevice, Irp);
    // The IRP may already have been completed and freed, but here the pointer serves only as the
    // tag that matches the acquire and is not followed.
    IoReleaseRemoveLock(&Bus->RemoveLock, Irp);
    return status;
}

NTSTATUS ChildQueryId(PIO_STACK_LOCATION Stack, PIRP Irp)
{
    switch (Stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        return ReturnString(Irp, kChildDeviceId);
    case BusQueryHardwareIDs:
        // A multi-string: the specific id, then the generic one.
        return ReturnString(Irp, u"LUMOTEST\\CHILD_01\0LUMOTEST\\CHILD\0");
    case BusQueryInstanceID:
        return ReturnString(Irp, u"01");
    default:
        // Compatible ids and other types are not answered: the status the IRP arrived with goes
        // back unchanged.
        return Irp->IoStatus.Status;
    }
}

NTSTATUS ChildQueryCapabilities(PIO_STACK_LOCATION Stack)
{
    PDEVICE_CAPABILITIES capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities->Version != 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
        return STATUS_UNSUCCESSFUL;
    }
    capabilities->UniqueID = g_settings.childUniqueId;
    capabilities->Removable = TRUE;
    capabilities->SurpriseRemovalOK = TRUE;
    capabilities->Address = 1;
    capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // S0 maps to D0 and each sleeping or shutdown state to D3. The function driver copies this
    // table and uses it to pick the device state for a system power IRP, so S3 leads to a D3
    // request.
    for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state) {
        capabilities->DeviceState[state] = PowerDeviceD3;
    }
    return STATUS_SUCCESS;
}

// Serves as both reference and dereference routine of the bus interface. No count is kept, so
// holding the interface does not keep the child alive.
VOID ChildInterfaceReference(PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
}

// The PDO is the bottom of its stack, so every IRP is completed here and none is passed on. The
// status starts as the one already in the IRP, and requests that are not handled return it
// unchanged.
NTSTATUS ChildPdoPnp(PCHILD_PDO_EXTENSION Child, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    LogPnp("child", stack);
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

    case IRP_MN_REMOVE_DEVICE: {
        // Still on the bus: the PDO stays. Gone from it: deleted now.
        CompleteRequest(Irp, STATUS_SUCCESS);
        // If the child was only disabled or its driver removed, Present is still TRUE and the same
        // PDO is listed again at the next BusRelations query. After UnplugChild it is FALSE, and
        // this remove is the last use of the PDO.
        if (!Child->Present) {
            auto bus = static_cast<PBUS_FDO_EXTENSION>(Child->Parent->DeviceExtension);
            BusDeleteChild(bus);
        }
        return STATUS_SUCCESS;
    }

    case IRP_MN_QUERY_ID:
        status = ChildQueryId(stack, Irp);
        break;

    case IRP_MN_QUERY_CAPABILITIES:
        status = ChildQueryCapabilities(stack);
        break;

    case IRP_MN_QUERY_DEVICE_TEXT:
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            status = ReturnString(Irp, kChildDescription);
        } else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
            status = ReturnString(Irp, kChildLocation);
        }
        break;

    case IRP_MN_QUERY_INTERFACE:
        // The caller provides the buffer, so its size is checked before anything is written.
        // Another GUID or a smaller buffer leaves the request unanswered with its incoming status.
        if (*stack->Parameters.QueryInterface.InterfaceType == GUID_LUMOTEST_BUS_INTERFACE &&
            stack->Parameters.QueryInterface.Size >= sizeof(INTERFACE)) {
            PINTERFACE busInterface = stack->Parameters.QueryInterface.Interface;
            busInterface->Size = sizeof(INTERFACE);
            busInterface->Version = 1;
            busInterface->Context = Child->Self;
            busInterface->InterfaceReference = ChildInterfaceReference;
            busInterface->InterfaceDereference = ChildInterfaceReference;
            status = STATUS_SUCCESS;
        }
        break;

    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto relations =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kBusTag));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            // The receiver of the list drops this reference when it has finished with the device.
            ObReferenceObject(Child->Self);
            relations->Count = 1;
            relations->Objects[0] = Child->Self;
            Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        break;

    default:
        break;
    }
    return CompleteRequest(Irp, status);
}

NTSTATUS BusDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (*static_cast<PBOOLEAN>(DeviceObject->DeviceExtension)) {
        return BusFdoPnp(static_cast<PBUS_FDO_EXTENSION>(DeviceObject->DeviceExtension), Irp);
    }
    return ChildPdoPnp(static_cast<PCHILD_PDO_EXTENSION>(DeviceObject->DeviceExtension), Irp);
}

NTSTATUS BusDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (*static_cast<PBOOLEAN>(DeviceObject->DeviceExtension)) {
        // The bus FDO is no power policy owner: everything goes down.
        auto bus = static_cast<PBUS_FDO_EXTENSION>(DeviceObject->DeviceExtension);
        LogPower("bus", stack);
        // Tells the power manager that the next power IRP may come. It has to precede the skip and
        // the call, while this driver still owns the IRP and its stack location.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(bus->LowerDevice, Irp);
    }

    LogPower("child", stack);
    NTSTATUS status = Irp->IoStatus.Status;
    PoStartNextPowerIrp(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default:
        // WAIT_WAKE and POWER_SEQUENCE are not supported by this bus.
        break;
    }
    return CompleteRequest(Irp, status);
}

NTSTATUS BusAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(BUS_FDO_EXTENSION), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // IoCreateDevice zeroes the extension, so Child starts as null. The first start depends on
    // that to know that it must create the child.
    auto bus = static_cast<PBUS_FDO_EXTENSION>(fdo->DeviceExtension);
    bus->IsFdo = TRUE;
    bus->Self = fdo;
    bus->Pdo = PhysicalDeviceObject;
    IoInitializeRemoveLock(&bus->RemoveLock, kBusTag, 0, 0);
    bus->LowerDevice = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (bus->LowerDevice == nullptr) {
        // Nothing is attached yet at this point, so deleting the FDO undoes all that was done.
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Asks for power IRPs at PASSIVE_LEVEL. Both flags are set up only after attaching, and
    // clearing the second opens the device for use.
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_busFdo = fdo;
    g_log.push_back("bus AddDevice");
    return STATUS_SUCCESS;
}

VOID BusUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    g_log.push_back("bus Unload");
}

//
// The function driver
//

typedef struct _FUNC_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
    IO_REMOVE_LOCK RemoveLock;
    UNICODE_STRING InterfaceName;
    BOOLEAN InterfaceEnabled;
    DEVICE_CAPABILITIES Capabilities;
    DEVICE_POWER_STATE DevicePower;
    SYSTEM_POWER_STATE SystemPower;
} FUNC_EXTENSION, *PFUNC_EXTENSION;

// The flag makes this a one-time step: after a surprise removal the later remove IRP calls it
// again and finds nothing left to disable. The name must not have been freed yet.
void FuncDisableInterface(PFUNC_EXTENSION Func)
{
    if (Func->InterfaceEnabled) {
        IoSetDeviceInterfaceState(&Func->InterfaceName, FALSE);
        Func->InterfaceEnabled = FALSE;
    }
}

NTSTATUS FuncDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto func = static_cast<PFUNC_EXTENSION>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    LogPnp("func", stack);

    NTSTATUS status = IoAcquireRemoveLock(&func->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status);
    }

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ForwardIrpSynchronously(func->LowerDevice, Irp);
        if (NT_SUCCESS(status)) {
            // Enabled only once the lower drivers have started, so that nobody is told of a device
            // that cannot answer yet. A failed start leaves the interface off.
            IoSetDeviceInterfaceState(&func->InterfaceName, TRUE);
            func->InterfaceEnabled = TRUE;
        }
        CompleteRequest(Irp, status);
        IoReleaseRemoveLock(&func->RemoveLock, Irp);
        return status;

    case IRP_MN_QUERY_CAPABILITIES:
        // The bus fills the capabilities in; the power policy keeps a copy.
        status = ForwardIrpSynchronously(func->LowerDevice, Irp);
        if (NT_SUCCESS(status)) {
            // The stack location can still be read because the forward stopped completion at this
            // driver. FuncSystemPowerComplete looks up device states in this copy.
            func->Capabilities = *stack->Parameters.DeviceCapabilities.Capabilities;
        }
        CompleteRequest(Irp, status);
        IoReleaseRemoveLock(&func->RemoveLock, Irp);
        return status;

    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? g_settings.funcQueryStopStatus
                                                                  : g_settings.funcQueryRemoveStatus;
        // A refusal is completed right here, so the lower drivers never see the query and there is
        // nothing for them to undo.
        if (!NT_SUCCESS(status)) {
            CompleteRequest(Irp, status);
            IoReleaseRemoveLock(&func->RemoveLock, Irp);
            return status;
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // The bus goes back first, then this driver.
        status = ForwardIrpSynchronously(func->LowerDevice, Irp);
        // A cancel may not fail, so success is reported whatever the lower drivers returned.
        CompleteRequest(Irp, STATUS_SUCCESS);
        IoReleaseRemoveLock(&func->RemoveLock, Irp);
        return STATUS_SUCCESS;

    case IRP_MN_STOP_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    case IRP_MN_SURPRISE_REMOVAL:
        FuncDisableInterface(func);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    case IRP_MN_REMOVE_DEVICE:
        FuncDisableInterface(func);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(func->LowerDevice, Irp);
        IoReleaseRemoveLockAndWait(&func->RemoveLock, Irp);
        // Comes after the wait, when no other IRP can still be using the name, and after the
        // interface has been disabled with it.
        RtlFreeUnicodeString(&func->InterfaceName);
        // With the setting on, the FDO stays attached and allocated after removal, and
        // FunctionDevice goes on returning it.
        if (!g_settings.funcKeepsDeviceAtRemove) {
            IoDetachDevice(func->LowerDevice);
            g_funcFdo = nullptr;
            IoDeleteDevice(func->Self);
        }
        return status;

    default:
        break;
    }

    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(func->LowerDevice, Irp);
    IoReleaseRemoveLock(&func->RemoveLock, Irp);
    return status;
}

// The setting withholds the call on the ordinary paths. The two failure paths in FuncDispatchPower
// call PoStartNextPowerIrp directly and are not affected.
void FuncStartNextPowerIrp(PIRP Irp)
{
    if (!g_settings.funcSkipsStartNextPowerIrp) {
        PoStartNextPowerIrp(Irp);
    }
}

// The device power IRP this driver asked for has completed: so does the
// system IRP that caused it.
VOID FuncDevicePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto func = static_cast<PFUNC_EXTENSION>(DeviceObject->DeviceExtension);
    auto systemIrp = static_cast<PIRP>(Context);
    systemIrp->IoStatus.Status = IoStatus->Status;
    FuncStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&func->RemoveLock, systemIrp);
}

// Runs when the lower drivers have finished a system set-power IRP. On success it asks for a
// matching device IRP and keeps the system IRP waiting for it; on failure it lets the system IRP
// complete and releases the lock here, because FuncDevicePowerDone will not run.
NTSTATUS FuncSystemPowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto func = static_cast<PFUNC_EXTENSION>(Context);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        FuncStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&func->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    // The device state this system state maps to, from the capabilities.
    SYSTEM_POWER_STATE system = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
    POWER_STATE device;
    // S0 gives D0 without a look at the table; S3 gives the entry for PowerSystemSleeping3. If no
    // capabilities were copied, the zeroed entry is PowerDeviceUnspecified, which becomes D3.
    device.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : func->Capabilities.DeviceState[system];
    if (device.DeviceState == PowerDeviceUnspecified) {
        device.DeviceState = PowerDeviceD3;
    }
    func->SystemPower = system;
    NTSTATUS status = PoRequestPowerIrp(func->Self, IRP_MN_SET_POWER, device, FuncDevicePowerDone, Irp, nullptr);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        FuncStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&func->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    // Keeps the system IRP from completing. It is now owned by FuncDevicePowerDone, which may even
    // have run before this return, so the IRP must not be touched after the request succeeds.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// D0 is recorded and reported only after the lower drivers have powered up. If they failed, the
// old DevicePower stays. In both cases the next power IRP is started and the lock released.
NTSTATUS FuncDevicePowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto func = static_cast<PFUNC_EXTENSION>(Context);
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        POWER_STATE state = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State;
        PoSetPowerState(DeviceObject, DevicePowerState, state);
        func->DevicePower = state.DeviceState;
    }
    FuncStartNextPowerIrp(Irp);
    IoReleaseRemoveLock(&func->RemoveLock, Irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS FuncDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto func = static_cast<PFUNC_EXTENSION>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    LogPower("func", stack);

    NTSTATUS status = IoAcquireRemoveLock(&func->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        // Even a refused power IRP must let the next one start, or later power IRPs for this
        // device would stay queued.
        PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, status);
    }

    // Parameters.Power means something for SET_POWER and QUERY_POWER only.
    const bool setOrQuery = stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
    const bool system = setOrQuery && stack->Parameters.Power.Type == SystemPowerState;
    if (stack->MinorFunction == IRP_MN_SET_POWER && system) {
        // On the way back up the system IRP becomes a device IRP.
        IoMarkIrpPending(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, FuncSystemPowerComplete, func, TRUE, TRUE, TRUE);
        PoCallDriver(func->LowerDevice, Irp);
        // The remove lock stays held on purpose. The completion side releases it, so removal waits
        // for the whole chain of system and device IRPs.
        return STATUS_PENDING;
    }
    // System set-power IRPs have already returned above, so the state can be read as a device
    // state here.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
        // Powering up: the bus first, then this device.
        IoMarkIrpPending(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, FuncDevicePowerUpComplete, func, TRUE, TRUE, TRUE);
        PoCallDriver(func->LowerDevice, Irp);
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        // Powering down: this device first, then the bus.
        PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
        func->DevicePower = stack->Parameters.Power.State.DeviceState;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER && system &&
               !NT_SUCCESS(g_settings.funcQueryPowerStatus)) {
        PoStartNextPowerIrp(Irp);
        CompleteRequest(Irp, g_settings.funcQueryPowerStatus);
        IoReleaseRemoveLock(&func->RemoveLock, Irp);
        return g_settings.funcQueryPowerStatus;
    }
    FuncStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(func->LowerDevice, Irp);
    IoReleaseRemoveLock(&func->RemoveLock, Irp);
    return status;
}

NTSTATUS FuncAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FUNC_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto func = static_cast<PFUNC_EXTENSION>(fdo->DeviceExtension);
    func->Self = fdo;
    func->Pdo = PhysicalDeviceObject;
    // A newly added device is taken to be in full power until a set-power IRP says otherwise.
    func->DevicePower = PowerDeviceD0;
    func->SystemPower = PowerSystemWorking;
    IoInitializeRemoveLock(&func->RemoveLock, kFuncTag, 0, 0);

    // Registers the interface on the PDO but leaves it disabled until the device has started. The
    // call allocates InterfaceName, so the later failure path and the remove IRP both have to free
    // it.
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_LUMOTEST, nullptr,
                                       &func->InterfaceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    func->LowerDevice = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (func->LowerDevice == nullptr) {
        RtlFreeUnicodeString(&func->InterfaceName);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_funcFdo = fdo;
    g_log.push_back("func AddDevice");
    return STATUS_SUCCESS;
}

VOID FuncUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    g_log.push_back("func Unload");
}

}  // namespace

// Gives access to the live log and not a copy, so a caller can clear it between steps and see
// later entries through the same reference.
std::vector<std::string>& IrpLog()
{
    return g_log;
}

std::vector<std::string> IrpsSeenBy(const std::string& device)
{
    std::vector<std::string> seen;
    const std::string prefix = device + " ";
    for (const auto& entry : g_log) {
        // rfind with position 0 tests whether the entry starts with the prefix. For "func", the
        // entry "func SET_POWER D3" is returned as "SET_POWER D3", while lines of other devices
        // are left out.
        if (entry.rfind(prefix, 0) == 0) {
            seen.push_back(entry.substr(prefix.size()));
        }
    }
    return seen;
}

TestDriverSettings& Settings()
{
    return g_settings;
}

// Only forgets the device pointers; it does not delete or detach the devices themselves.
void ResetTestDrivers()
{
    g_log.clear();
    g_settings = {};
    g_busFdo = nullptr;
    g_funcFdo = nullptr;
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DriverObject->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
    DriverObject->DriverExtension->AddDevice = BusAddDevice;
    DriverObject->DriverUnload = BusUnload;
    return STATUS_SUCCESS;
}

// Needs a bus that has been added and started and still has its child, as neither pointer is
// checked. Present must be cleared before the invalidation: the PnP manager then queries
// BusRelations again, finds the child missing and removes its stack, which ends with ChildPdoPnp
// deleting the PDO.
void UnplugChild()
{
    auto bus = static_cast<PBUS_FDO_EXTENSION>(g_busFdo->DeviceExtension);
    static_cast<PCHILD_PDO_EXTENSION>(bus->Child->DeviceExtension)->Present = FALSE;
    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
}

// Null before the bus is added, before its first start has created the child, and after the child
// has been deleted.
PDEVICE_OBJECT ChildPdo()
{
    if (g_busFdo == nullptr) {
        return nullptr;
    }
    return static_cast<PBUS_FDO_EXTENSION>(g_busFdo->DeviceExtension)->Child;
}

NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DriverObject->MajorFunction[IRP_MJ_PNP] = FuncDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = FuncDispatchPower;
    DriverObject->DriverExtension->AddDevice = FuncAddDevice;
    DriverObject->DriverUnload = FuncUnload;
    return STATUS_SUCCESS;
}

// Null until FuncAddDevice has succeeded, and again after a remove that deleted the device. Only
// the most recently added device is remembered.
PDEVICE_OBJECT FunctionDevice()
{
    return g_funcFdo;
}

}  // namespace pnptest
