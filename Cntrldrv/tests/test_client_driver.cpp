// The pass-through test client. See test_client_driver.h.
#include "test_client_driver.h"

#include <algorithm>

namespace cntrltest {

namespace {

typedef struct _CLIENT_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
} CLIENT_EXTENSION, *PCLIENT_EXTENSION;

PCLIENT_EXTENSION ClientExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PCLIENT_EXTENSION>(DeviceObject->DeviceExtension);
}

NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassDown(PCLIENT_EXTENSION Extension, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDevice, Irp);
}

NTSTATUS ClientDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return PassDown(ClientExtension(DeviceObject), Irp);
}

NTSTATUS ClientDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCLIENT_EXTENSION extension = ClientExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
        if (IoCallDriver(extension->LowerDevice, Irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        const auto& vetoing = VetoingPdos();
        if (std::find(vetoing.begin(), vetoing.end(), extension->Pdo) != vetoing.end()) {
            Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_UNSUCCESSFUL;
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension, Irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        PDEVICE_OBJECT lower = extension->LowerDevice;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(extension, Irp);
        IoDetachDevice(lower);
        IoDeleteDevice(DeviceObject);
        return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension, Irp);
    default:
        return PassDown(extension, Irp);
    }
}

NTSTATUS ClientDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(ClientExtension(DeviceObject)->LowerDevice, Irp);
}

NTSTATUS ClientAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(CLIENT_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PCLIENT_EXTENSION extension = ClientExtension(device);
    extension->Self = device;
    extension->Pdo = PhysicalDeviceObject;
    extension->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (extension->LowerDevice == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID ClientUnload(PDRIVER_OBJECT DriverObject) {}

}  // namespace

std::vector<PDEVICE_OBJECT>& VetoingPdos()
{
    static std::vector<PDEVICE_OBJECT> pdos;
    return pdos;
}

NTSTATUS TestClientDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    for (auto& dispatch : DriverObject->MajorFunction) {
        dispatch = ClientDispatch;
    }
    DriverObject->MajorFunction[IRP_MJ_PNP] = ClientDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = ClientDispatchPower;
    DriverObject->DriverExtension->AddDevice = ClientAddDevice;
    DriverObject->DriverUnload = ClientUnload;
    return STATUS_SUCCESS;
}

}  // namespace cntrltest
