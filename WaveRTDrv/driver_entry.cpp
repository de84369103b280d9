// Driver entry, add-device, the PnP override and unload.
#include "peltoduo.h"

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

namespace {

UNICODE_STRING RegistryPathCopy;
PDRIVER_UNLOAD PortClassUnload;

// Takes the adapter out of the context; the caller releases it.
_IRQL_requires_max_(DISPATCH_LEVEL)
PWAVERTADAPTER TakeAdapter(PDEVICE_CONTEXT Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->AdapterLock, &irql);
    PWAVERTADAPTER adapter = Context->Adapter;
    Context->Adapter = nullptr;
    KeReleaseSpinLock(&Context->AdapterLock, irql);
    return adapter;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS PnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PDEVICE_CONTEXT context = DeviceContextOf(DeviceObject);
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;

    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        // The filters go before PortCls sees the IRP; the adapter's reference
        // and the USB driver's hold on its interface go with them.
        PWAVERTADAPTER adapter = TakeAdapter(context);
        if (adapter != nullptr) {
            adapter->DropFilterCache();
            adapter->Release();
        }
        ReleaseChildInterface(context);
        if (minor == IRP_MN_REMOVE_DEVICE && context->ControlInterfaceLink.Buffer != nullptr) {
            // Each device keeps its own link, so a second device's cannot
            // replace (and leak) the first's; it goes with its device.
            IoSetDeviceInterfaceState(&context->ControlInterfaceLink, FALSE);
            RtlFreeUnicodeString(&context->ControlInterfaceLink);
            context->ControlInterfaceLink = {};
        }
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

// The control interface's file objects carry this in FsContext2. They are
// no KS objects: none of their requests may reach PortCls, whose KS layer
// would take them for objects it created.
UCHAR ControlFileMark;

_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN IsControlFile(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return file != nullptr && file->FsContext2 == &ControlFileMark;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS CompleteHere(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CreateHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    UNICODE_STRING controlName;
    RtlInitUnicodeString(&controlName, u"\\" WAVERT_CONTROL_REFERENCE);
    if (file != nullptr && file->RelatedFileObject == nullptr &&
        RtlEqualUnicodeString(&file->FileName, &controlName, TRUE)) {
        file->FsContext2 = &ControlFileMark;
        return CompleteHere(Irp, STATUS_SUCCESS);
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CloseHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    if (IsControlFile(Irp)) {
        return CompleteHere(Irp, STATUS_SUCCESS);
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

// A format-change notice: every installed filter raises the pin
// format-change event. The adapter is taken with a reference, so a removal
// that drops it meanwhile cannot free it under the broadcast.
_IRQL_requires_(PASSIVE_LEVEL)
void HandleNotice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    if (buffer == nullptr || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(CNTRL_NOTIFY_BLOCK)) {
        return;
    }
    CNTRL_NOTIFY_BLOCK notice;
    RtlCopyMemory(&notice, buffer, sizeof(notice));
    if (notice.Class != CNTRL_CLASS_GENERAL ||
        (notice.Command != NOTIFY_CMD_FORMAT_CHANGE_BEGIN && notice.Command != NOTIFY_CMD_FORMAT_CHANGE_END)) {
        return;
    }
    PWAVERTADAPTER adapter = ReferenceAdapter(DeviceContextOf(DeviceObject));
    if (adapter != nullptr) {
        adapter->BroadcastFormatChange();
        adapter->Release();
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS DeviceControlHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode == IOCTL_CNTRL_NOTIFY) {
        HandleNotice(DeviceObject, Irp);
        return CompleteHere(Irp, STATUS_SUCCESS);
    }
    if (IsControlFile(Irp)) {
        return CompleteHere(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS InternalDeviceControlHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PWAVERTADAPTER adapter = ReferenceAdapter(DeviceContextOf(DeviceObject));
    if (adapter != nullptr) {
        adapter->BroadcastFormatChange();
        adapter->Release();
    }
    if (IsControlFile(Irp)) {
        return CompleteHere(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();
    UNICODE_STRING reference;
    UNICODE_STRING link{};
    RtlInitUnicodeString(&reference, WAVERT_CONTROL_REFERENCE);
    // Its outcome does not stop the device; the link is enabled at start.
    if (!NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_WAVERT_CONTROL_INTERFACE, &reference,
                                              &link))) {
        link = {};
    }
    NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice,
                                         2 * 2 * ENDPOINT_COUNT_PER_KIND, sizeof(DEVICE_CONTEXT));
    if (!NT_SUCCESS(status)) {
        if (link.Buffer != nullptr) {
            RtlFreeUnicodeString(&link);
        }
        return status;
    }
    // The new device is the last one PortCls attached over the PDO.
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    PDEVICE_CONTEXT context = DeviceContextOf(fdo);
    KeInitializeSpinLock(&context->AdapterLock);
    context->ControlInterfaceLink = link;
    ObDereferenceObject(fdo);
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID DriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    PELTO_PRINT("LUMOi2 WDM MME [DriverUnload] >>>>>> \n");
    if (RegistryPathCopy.Buffer != nullptr) {
        ExFreePoolWithTag(RegistryPathCopy.Buffer, PELTO_TAG_REGISTRY_PATH);
        RegistryPathCopy = {};
    }
    if (PortClassUnload != nullptr) {
        PortClassUnload(DriverObject);
    }
    WdfDriverMiniportUnload(WdfGetDriver());
}

}  // namespace

_IRQL_requires_max_(DISPATCH_LEVEL)
PWAVERTADAPTER ReferenceAdapter(PDEVICE_CONTEXT Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->AdapterLock, &irql);
    PWAVERTADAPTER adapter = Context->Adapter;
    if (adapter != nullptr) {
        adapter->AddRef();
    }
    KeReleaseSpinLock(&Context->AdapterLock, irql);
    return adapter;
}

_IRQL_requires_(PASSIVE_LEVEL)
extern "C" NTSTATUS PeltoDuoDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    NTSTATUS status;
    WDF_DRIVER_CONFIG config;

    PELTO_PRINT("[%s][WaveRT Built version - %s %s]----------------------------------\n", "LUMOi2", __DATE__,
                __TIME__);

    RegistryPathCopy.Buffer = static_cast<PWSTR>(
        ExAllocatePoolZero(PagedPool, RegistryPath->Length + sizeof(WCHAR), PELTO_TAG_REGISTRY_PATH));
    if (RegistryPathCopy.Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RegistryPathCopy.MaximumLength = static_cast<USHORT>(RegistryPath->Length + sizeof(WCHAR));
    RtlCopyUnicodeString(&RegistryPathCopy, RegistryPath);

    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    config.DriverPoolTag = PELTO_TAG_FRAMEWORK;
    status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    if (NT_SUCCESS(status)) {
        status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    }
    if (!NT_SUCCESS(status)) {
        WdfDriverMiniportUnload(WdfGetDriver());
        ExFreePoolWithTag(RegistryPathCopy.Buffer, PELTO_TAG_REGISTRY_PATH);
        RegistryPathCopy = {};
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_PNP] = PnpHandler;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CreateHandler;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = CloseHandler;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CloseHandler;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControlHandler;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalDeviceControlHandler;
    PortClassUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
