// The test drivers' shared plumbing. See filter_test_driver.h.
#include "filter_test_driver.h"

namespace lumotest {

namespace {

// Gives the test drivers the steps of a filter device's life: attach to a stack, hand IRPs down,
// wait for one to come back, and at removal detach and delete. The waiting calls rest on this
// routine, which signals the event on the waiter's stack and returns
// STATUS_MORE_PROCESSING_REQUIRED, so completion stops here and the IRP is the waiter's again.
NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS CreateFilterDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PDEVICE_OBJECT pdo, PDEVICE_OBJECT* device,
                            PDEVICE_OBJECT* lower)
{
    NTSTATUS status =
        IoCreateDevice(driver, extensionSize, nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *lower = IoAttachDeviceToDeviceStack(*device, pdo);
    if (*lower == nullptr) {
        IoDeleteDevice(*device);
        return STATUS_NO_SUCH_DEVICE;
    }
    return STATUS_SUCCESS;
}

void FinishAddDevice(PDEVICE_OBJECT device)
{
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS SucceedAndPassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(lower, irp);
}

NTSTATUS PassDownPower(PDEVICE_OBJECT lower, PIRP irp)
{
    // Must come before the stack location is skipped, while the current location is still this
    // driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

NTSTATUS CallDriverAndWait(PDEVICE_OBJECT target, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // Without STATUS_PENDING the completion routine has already run inside IoCallDriver, so there
    // is nothing to wait for.
    if (IoCallDriver(target, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    return CallDriverAndWait(lower, irp);
}

NTSTATUS PassDownRemove(PDEVICE_OBJECT device, PDEVICE_OBJECT lower, PIRP irp)
{
    // The IRP may be gone once it is passed down, so its status is kept. Detaching comes after,
    // because `lower` must stay attached while it handles the removal.
    NTSTATUS status = SucceedAndPassDown(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

}  // namespace lumotest
