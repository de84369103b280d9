// The pass-through test client. See test_client_driver.h.
#include "test_client_driver.h"

#include "filter_test_driver.h"

#include <algorithm>

namespace cntrltest {

namespace {

// Sits in a device stack as one device object per PDO and hands requests to the device below. The
// driver entry fills the dispatch table, and AddDevice then builds each device and stores the
// lower device and PDO in its extension, where the dispatch routines find them. PnP requests get
// their own handling by minor code, and a query-remove is also checked against a process-wide list
// of PDOs that tests edit.
typedef struct _CLIENT_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
} CLIENT_EXTENSION, *PCLIENT_EXTENSION;

PCLIENT_EXTENSION ClientExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PCLIENT_EXTENSION>(DeviceObject->DeviceExtension);
}

NTSTATUS ClientDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return lumotest::PassDown(ClientExtension(DeviceObject)->LowerDevice, Irp);
}

NTSTATUS ClientDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCLIENT_EXTENSION extension = ClientExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower device has to start first. The wait leaves the request with this driver, so it
        // is completed here once.
        status = lumotest::ForwardAndWait(extension->LowerDevice, Irp);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        const auto& vetoing = VetoingPdos();
        // The match is on the PDO, not on this driver's own device object. A refused query is
        // completed here and never reaches the lower device.
        if (std::find(vetoing.begin(), vetoing.end(), extension->Pdo) != vetoing.end()) {
            Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_UNSUCCESSFUL;
        }
        return lumotest::SucceedAndPassDown(extension->LowerDevice, Irp);
    }
    case IRP_MN_REMOVE_DEVICE:
        return lumotest::PassDownRemove(DeviceObject, extension->LowerDevice, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return lumotest::SucceedAndPassDown(extension->LowerDevice, Irp);
    default:
        // WDM wants the status of an unhandled PnP request left as it came, so this path doesn't
        // mark success.
        return lumotest::PassDown(extension->LowerDevice, Irp);
    }
}

NTSTATUS ClientDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return lumotest::PassDownPower(ClientExtension(DeviceObject)->LowerDevice, Irp);
}

NTSTATUS ClientAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device;
    PDEVICE_OBJECT lower;
    NTSTATUS status =
        lumotest::CreateFilterDevice(DriverObject, sizeof(CLIENT_EXTENSION), PhysicalDeviceObject, &device, &lower);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Filled in before FinishAddDevice, because the dispatch routines use LowerDevice without a
    // null check.
    PCLIENT_EXTENSION extension = ClientExtension(device);
    extension->Self = device;
    extension->Pdo = PhysicalDeviceObject;
    extension->LowerDevice = lower;
    lumotest::FinishAddDevice(device);
    return STATUS_SUCCESS;
}

VOID ClientUnload(PDRIVER_OBJECT DriverObject) {}

}  // namespace

std::vector<PDEVICE_OBJECT>& VetoingPdos()
{
    // One list serves every device and outlives a single test, so a PDO keeps refusing until the
    // caller takes it out.
    static std::vector<PDEVICE_OBJECT> pdos;
    return pdos;
}

NTSTATUS TestClientDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // The default goes into every slot first; run after the two assignments below, this loop would
    // overwrite the PnP and power handlers.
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
