// IRP_MJ_DEVICE_CONTROL on the FDO.
//
// The driver's two codes, IOCTL_CNTRL_COMMAND and IOCTL_CNTRL_NOTIFY, belong
// to the command interface and the notification queue, which this driver
// does not serve yet: until they do, every code is refused as an unknown one.
#include "cntrldrv.h"

NTSTATUS
CntrlDispatchDeviceControl(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PFDO_EXTENSION extension;
    NTSTATUS status;

    if (IsChildDevice(DeviceObject)) {
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }

    extension = FdoExtension(DeviceObject);
    status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }
    status = CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}
