// What the small WDM test drivers of the tree share: the plumbing of a
// device attached above a PDO that hands on what it does not handle itself.
#pragma once

#include <wdm.h>

namespace lumotest {

// Creates a device with an extension of `extensionSize` bytes and attaches
// it above `pdo`. STATUS_NO_SUCH_DEVICE, with the device deleted again, when
// there is no stack to attach to. The caller fills the extension and clears
// DO_DEVICE_INITIALIZING (FinishAddDevice).
NTSTATUS CreateFilterDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PDEVICE_OBJECT pdo, PDEVICE_OBJECT* device,
                            PDEVICE_OBJECT* lower);

// The end of AddDevice: the device takes paged power IRPs and is ready.
void FinishAddDevice(PDEVICE_OBJECT device);

// Hands the IRP to `lower` as it is.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);

// Succeeds the IRP at this level and hands it to `lower`.
NTSTATUS SucceedAndPassDown(PDEVICE_OBJECT lower, PIRP irp);

// A power IRP, handed to `lower` as it is.
NTSTATUS PassDownPower(PDEVICE_OBJECT lower, PIRP irp);

// Sends `irp`, whose next stack location is filled, to `target` and waits
// until it is completed; the IRP is the caller's again. Returns its status.
NTSTATUS CallDriverAndWait(PDEVICE_OBJECT target, PIRP irp);

// IRP_MN_START_DEVICE and the like: the lower drivers handle it first. The
// IRP is the caller's again, to complete. Returns its status.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// IRP_MN_REMOVE_DEVICE, once the driver has let go of its own state: succeeds
// it, hands it to `lower`, detaches and deletes `device`.
NTSTATUS PassDownRemove(PDEVICE_OBJECT device, PDEVICE_OBJECT lower, PIRP irp);

}  // namespace lumotest
