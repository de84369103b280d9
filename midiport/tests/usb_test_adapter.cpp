// The test adapter. See usb_test_adapter.h.
#include "usb_test_adapter.h"

#include "filter_test_driver.h"

namespace miditest {

namespace {

PTEST_ADAPTER_EXTENSION ExtensionOf(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PTEST_ADAPTER_EXTENSION>(DeviceObject->DeviceExtension);
}

VOID ReleaseUsb(PTEST_ADAPTER_EXTENSION Extension)
{
    if (Extension->Usb != NULL) {
        Extension->Usb->Release();
        Extension->Usb = NULL;
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PTEST_ADAPTER_EXTENSION extension = ExtensionOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = lumotest::ForwardAndWait(extension->LowerDevice, Irp);
        if (NT_SUCCESS(status)) {
            status = UsbCommon::Create(&extension->Usb);
            if (NT_SUCCESS(status)) {
                status = extension->Usb->Init(DeviceObject, extension->Pdo);
            }
            extension->InitStatus = status;
            // A device that is refused starts anyway, so tests can look at it.
            status = STATUS_SUCCESS;
        }
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        ReleaseUsb(extension);
        return lumotest::PassDownRemove(DeviceObject, extension->LowerDevice, Irp);
    case IRP_MN_STOP_DEVICE:
        ReleaseUsb(extension);
        return lumotest::SucceedAndPassDown(extension->LowerDevice, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        return lumotest::SucceedAndPassDown(extension->LowerDevice, Irp);
    default:
        return lumotest::PassDown(extension->LowerDevice, Irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return lumotest::PassDownPower(ExtensionOf(DeviceObject)->LowerDevice, Irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device;
    PDEVICE_OBJECT lower;
    NTSTATUS status = lumotest::CreateFilterDevice(DriverObject, sizeof(TEST_ADAPTER_EXTENSION), PhysicalDeviceObject,
                                                   &device, &lower);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PTEST_ADAPTER_EXTENSION extension = ExtensionOf(device);
    RtlZeroMemory(extension, sizeof(*extension));
    extension->Self = device;
    extension->Pdo = PhysicalDeviceObject;
    extension->InitStatus = STATUS_PENDING;
    extension->LowerDevice = lower;
    lumotest::FinishAddDevice(device);
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT DriverObject)
{
}

}  // namespace

NTSTATUS UsbTestAdapterDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

PTEST_ADAPTER_EXTENSION TestAdapterOf(PDEVICE_OBJECT pdo)
{
    if (pdo == NULL || pdo->AttachedDevice == NULL) {
        return NULL;
    }
    return ExtensionOf(pdo->AttachedDevice);
}

}  // namespace miditest
