// The driver's entry, its unload, AddDevice and the dispatch of every major
// function. The FDO and its child PDO share the dispatch routines; each one
// looks at the extension's first field before anything else, because the
// child's extension holds only four fields and has no lower device.
#include "cntrldrv.h"

static DRIVER_UNLOAD CntrlDriverUnload;
static DRIVER_ADD_DEVICE CntrlAddDevice;
static DRIVER_DISPATCH CntrlDispatchCreateClose;
static DRIVER_DISPATCH CntrlDispatchCleanup;
static DRIVER_DISPATCH CntrlDispatchInternalDeviceControl;
static DRIVER_DISPATCH CntrlDispatchPower;
static DRIVER_DISPATCH CntrlDispatchSystemControl;
static DRIVER_DISPATCH CntrlDispatchPnp;
static IO_COMPLETION_ROUTINE SignalForwardedIrp;

// The registry path DriverEntry was given, kept for the driver's lifetime.
static UNICODE_STRING g_RegistryPath;

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CntrlDriverEntry(
    PDRIVER_OBJECT DriverObject,
    PUNICODE_STRING RegistryPath
    )
{
    PAGED_CODE();

    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
               "[CNTRL Built version - %s %s LUMOi2 ]----------------------------------------\n",
               __DATE__, __TIME__);

    if (!IoIsWdmVersionAvailable(6, 0)) {
        return STATUS_UNSUCCESSFUL;
    }
    InitializeAsioMemoryTable();
    ResetEmulatedDmaAdapter();

    g_RegistryPath.Length = 0;
    g_RegistryPath.MaximumLength = RegistryPath->Length + sizeof(WCHAR);
    g_RegistryPath.Buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, g_RegistryPath.MaximumLength, TAG_REGISTRY_PATH));
    if (g_RegistryPath.Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(&g_RegistryPath, RegistryPath);
    g_RegistryPath.Buffer[g_RegistryPath.Length / sizeof(WCHAR)] = 0;

    DriverObject->DriverUnload = CntrlDriverUnload;
    DriverObject->DriverExtension->AddDevice = CntrlAddDevice;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CntrlDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CntrlDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = CntrlDispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CntrlDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CntrlDispatchInternalDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_POWER] = CntrlDispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = CntrlDispatchSystemControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = CntrlDispatchPnp;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
CntrlDriverUnload(
    PDRIVER_OBJECT DriverObject
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(DriverObject);

    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "DRV DriverUnload >>>>>>\n");
    DeleteAsioMemoryTable();
    ReleaseEmulatedDmaAdapter();
    if (g_RegistryPath.Buffer != NULL) {
        ExFreePoolWithTag(g_RegistryPath.Buffer, TAG_REGISTRY_PATH);
        g_RegistryPath.Buffer = NULL;
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CntrlAddDevice(
    PDRIVER_OBJECT DriverObject,
    PDEVICE_OBJECT PhysicalDeviceObject
    )
{
    NTSTATUS status;
    PDEVICE_OBJECT fdo;
    PFDO_EXTENSION extension;
    POWER_STATE powerState;

    PAGED_CODE();

    status = IoCreateDevice(DriverObject, sizeof(FDO_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    extension = FdoExtension(fdo);
    extension->IsChild = 0;
    extension->Self = fdo;
    extension->Pdo = PhysicalDeviceObject;
    extension->DriverObject = DriverObject;
    IoInitializeRemoveLock(&extension->RemoveLock, TAG_DEVICE_STATE, 0, 0);
    KeInitializeEvent(&extension->CommandsIdle, NotificationEvent, TRUE);
    InitializeNotifyQueue(&extension->NotifyQueue);

    // Registered now, enabled once the device has started.
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_CNTRL_INTERFACE, NULL,
                                       &extension->InterfaceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }

    extension->LowerDevice = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (extension->LowerDevice == NULL) {
        RtlFreeUnicodeString(&extension->InterfaceName);
        IoDeleteDevice(fdo);
        return STATUS_DEVICE_REMOVED;
    }

    fdo->Flags |= DO_POWER_PAGABLE;
    extension->DevicePower = PowerDeviceD0;
    extension->SystemPower = PowerSystemWorking;
    powerState.DeviceState = PowerDeviceD0;
    PoSetPowerState(fdo, DevicePowerState, powerState);

    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS
CompleteRequest(
    PIRP Irp,
    NTSTATUS Status,
    ULONG_PTR Information
    )
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static NTSTATUS
SignalForwardedIrp(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // The IRP is the forwarding routine's again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
ForwardIrpSynchronous(
    PDEVICE_OBJECT LowerDevice,
    PIRP Irp
    )
{
    KEVENT event;
    NTSTATUS status;

    PAGED_CODE();

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwardedIrp, &event, TRUE, TRUE, TRUE);
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        status = PoCallDriver(LowerDevice, Irp);
    } else {
        status = IoCallDriver(LowerDevice, Irp);
    }
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    return Irp->IoStatus.Status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
CntrlDispatchCreateClose(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(DeviceObject);

    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
CntrlDispatchCleanup(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PFDO_EXTENSION extension;
    NTSTATUS status;

    PAGED_CODE();

    if (IsChildDevice(DeviceObject)) {
        return CompleteRequest(Irp, STATUS_SUCCESS, 0);
    }

    extension = FdoExtension(DeviceObject);
    status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }

    CancelNotifyRequestsOfFile(&extension->NotifyQueue, IoGetCurrentIrpStackLocation(Irp)->FileObject);

    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(extension->LowerDevice, Irp);
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static NTSTATUS
CntrlDispatchInternalDeviceControl(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    UNREFERENCED_PARAMETER(DeviceObject);

    return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
CntrlDispatchSystemControl(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PFDO_EXTENSION extension;
    NTSTATUS status;

    PAGED_CODE();

    if (IsChildDevice(DeviceObject)) {
        status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }

    extension = FdoExtension(DeviceObject);
    status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(extension->LowerDevice, Irp);
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}

// The FDO is power-pageable, so its power requests come at PASSIVE_LEVEL;
// the child PDO is not, and its requests may come at DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
static NTSTATUS
CntrlDispatchPower(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    if (IsChildDevice(DeviceObject)) {
        return ChildDispatchPower(DeviceObject, Irp);
    }
    return FdoDispatchPower(DeviceObject, Irp);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
CntrlDispatchPnp(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PAGED_CODE();

    if (IsChildDevice(DeviceObject)) {
        return ChildDispatchPnp(DeviceObject, Irp);
    }
    return FdoDispatchPnp(DeviceObject, Irp);
}
