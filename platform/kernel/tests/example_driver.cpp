// The example driver. See example_driver.h for the stack it builds.
#include "example_driver.h"

// Attaches an unnamed upper device to a named lower one and serves device-control requests through
// both. A request sent to the upper device goes down with a completion routine set and passes
// through the same dispatch routine again for the lower device. That device answers at once or
// parks the IRP in a cancel-safe queue, from which the timer DPC, a cancellation or unload removes
// it. The queue, its spin lock and the timer live in the lower device's extension, and completion
// runs back up through the upper device.
#define EXAMPLE_LOWER_DEVICE_NAME u"\\Device\\ExampleLower"

typedef enum _EXAMPLE_DEVICE_ROLE {
    ExampleLowerDevice,
    ExampleUpperDevice,
} EXAMPLE_DEVICE_ROLE;

// Both devices use this one layout, and Role tells which fields are in use. The queue, lock and
// timer are set up only for the lower device and must not be touched through the upper one.
typedef struct _DEVICE_EXTENSION {
    EXAMPLE_DEVICE_ROLE Role;

    // Upper device: the device it is attached to.
    PDEVICE_OBJECT LowerDeviceObject;

    // Lower device: requests waiting for the timer.
    IO_CSQ CancelSafeQueue;
    // Links IRPs through their Tail.Overlay.ListEntry. The queue callbacks change it while
    // QueueLock is held.
    LIST_ENTRY PendingIrpQueue;
    KSPIN_LOCK QueueLock;
    KTIMER Timer;
    KDPC TimerDpc;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

DRIVER_UNLOAD ExampleUnload;
DRIVER_DISPATCH ExampleDispatchDeviceControl;
IO_COMPLETION_ROUTINE ExampleUpperCompletion;
KDEFERRED_ROUTINE ExampleTimerDpc;
IO_CSQ_INSERT_IRP ExampleCsqInsertIrp;
IO_CSQ_REMOVE_IRP ExampleCsqRemoveIrp;
IO_CSQ_PEEK_NEXT_IRP ExampleCsqPeekNextIrp;
IO_CSQ_ACQUIRE_LOCK ExampleCsqAcquireLock;
IO_CSQ_RELEASE_LOCK ExampleCsqReleaseLock;
IO_CSQ_COMPLETE_CANCELED_IRP ExampleCsqCompleteCanceledIrp;

static NTSTATUS ExampleUpperDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
static NTSTATUS ExampleLowerDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
static VOID ExampleLowerAnswer(PIRP Irp);

// Creates the lower device completely before the upper one is attached to it. When this routine
// fails the driver's unload routine is not called, so each error path deletes the devices made so
// far.
NTSTATUS
ExampleDriverEntry(
    PDRIVER_OBJECT DriverObject,
    PUNICODE_STRING RegistryPath
    )
{
    NTSTATUS status;
    UNICODE_STRING lowerName;
    PDEVICE_OBJECT lowerDevice = NULL;
    PDEVICE_OBJECT upperDevice = NULL;
    PDEVICE_EXTENSION lowerExtension;
    PDEVICE_EXTENSION upperExtension;

    DbgPrint("Example: DriverEntry %wZ\n", RegistryPath);

    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ExampleDispatchDeviceControl;
    DriverObject->DriverUnload = ExampleUnload;

    RtlInitUnicodeString(&lowerName, EXAMPLE_LOWER_DEVICE_NAME);
    status = IoCreateDevice(DriverObject,
                            sizeof(DEVICE_EXTENSION),
                            &lowerName,
                            FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN,
                            FALSE,
                            &lowerDevice);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Example: IoCreateDevice (lower) failed 0x%08X\n", status);
        return status;
    }

    lowerExtension = (PDEVICE_EXTENSION)lowerDevice->DeviceExtension;
    lowerExtension->Role = ExampleLowerDevice;
    InitializeListHead(&lowerExtension->PendingIrpQueue);
    KeInitializeSpinLock(&lowerExtension->QueueLock);
    KeInitializeTimer(&lowerExtension->Timer);
    // The lower device is passed as the DPC's context, which is how ExampleTimerDpc finds the
    // queue.
    KeInitializeDpc(&lowerExtension->TimerDpc, ExampleTimerDpc, lowerDevice);
    IoCsqInitialize(&lowerExtension->CancelSafeQueue,
                    ExampleCsqInsertIrp,
                    ExampleCsqRemoveIrp,
                    ExampleCsqPeekNextIrp,
                    ExampleCsqAcquireLock,
                    ExampleCsqReleaseLock,
                    ExampleCsqCompleteCanceledIrp);
    lowerDevice->Flags |= DO_BUFFERED_IO;
    // Cleared last, once the queue, lock and timer are ready, because the flag marks a device that
    // is not ready for use.
    lowerDevice->Flags &= ~DO_DEVICE_INITIALIZING;

    status = IoCreateDevice(DriverObject,
                            sizeof(DEVICE_EXTENSION),
                            NULL,
                            FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN,
                            FALSE,
                            &upperDevice);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Example: IoCreateDevice (upper) failed 0x%08X\n", status);
        IoDeleteDevice(lowerDevice);
        return status;
    }

    upperExtension = (PDEVICE_EXTENSION)upperDevice->DeviceExtension;
    upperExtension->Role = ExampleUpperDevice;
    // The returned pointer is the device that requests must be sent down to, and NULL means that
    // nothing was attached. In that case both devices can be deleted without a detach.
    upperExtension->LowerDeviceObject = IoAttachDeviceToDeviceStack(upperDevice, lowerDevice);
    if (upperExtension->LowerDeviceObject == NULL) {
        IoDeleteDevice(upperDevice);
        IoDeleteDevice(lowerDevice);
        return STATUS_NO_SUCH_DEVICE;
    }

    // A filter takes the buffering method of the device below it.
    upperDevice->Flags |= upperExtension->LowerDeviceObject->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    upperDevice->Flags &= ~DO_DEVICE_INITIALIZING;

    return STATUS_SUCCESS;
}

// Works in two passes over the device list, because completing a held IRP runs the upper device's
// completion routine, which needs the stack intact.
VOID
ExampleUnload(
    PDRIVER_OBJECT DriverObject
    )
{
    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT nextDevice;
    PDEVICE_EXTENSION deviceExtension;
    PIRP irp;

    //
    // Finish the requests the lower device still holds while the whole stack
    // is there to complete them.
    //
    for (deviceObject = DriverObject->DeviceObject; deviceObject != NULL; deviceObject = deviceObject->NextDevice) {
        deviceExtension = (PDEVICE_EXTENSION)deviceObject->DeviceExtension;
        if (deviceExtension->Role != ExampleLowerDevice) {
            continue;
        }
        // The timer is cancelled before the flush so that it cannot queue another DPC afterwards.
        // Once the flush returns, no ExampleTimerDpc is still running on this extension.
        KeCancelTimer(&deviceExtension->Timer);
        KeFlushQueuedDpcs();
        // An IRP taken out this way can no longer be cancelled, so this loop alone completes it.
        while ((irp = IoCsqRemoveNextIrp(&deviceExtension->CancelSafeQueue, NULL)) != NULL) {
            irp->IoStatus.Status = STATUS_CANCELLED;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }

    //
    // Then take the stack apart. IoCreateDevice puts each new device at the
    // head of the list, so the upper device, created last, goes first.
    //
    deviceObject = DriverObject->DeviceObject;
    while (deviceObject != NULL) {
        // Read before IoDeleteDevice, since the device object may be gone after that call.
        nextDevice = deviceObject->NextDevice;
        deviceExtension = (PDEVICE_EXTENSION)deviceObject->DeviceExtension;
        if (deviceExtension->Role == ExampleUpperDevice) {
            // IoDetachDevice takes the lower device, not the attached one, and must run before the
            // upper device is deleted.
            IoDetachDevice(deviceExtension->LowerDeviceObject);
        }
        IoDeleteDevice(deviceObject);
        deviceObject = nextDevice;
    }

    DbgPrint("Example: Unload\n");
}

// Both devices belong to one driver object and share its dispatch table, so the extension's Role
// selects the handler. A request sent to the upper device comes through here twice.
NTSTATUS
ExampleDispatchDeviceControl(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;

    if (deviceExtension->Role == ExampleUpperDevice) {
        return ExampleUpperDeviceControl(DeviceObject, Irp);
    }
    return ExampleLowerDeviceControl(DeviceObject, Irp);
}

static NTSTATUS
ExampleUpperDeviceControl(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);

    DbgPrint("ExampleUpper: forwarding IOCTL 0x%08X\n", irpSp->Parameters.DeviceIoControl.IoControlCode);

    // The copy comes before setting the completion routine because it resets the control flags of
    // the next stack location, which would undo the registration.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The three TRUE values request the callback on success, error and cancellation alike.
    IoSetCompletionRoutine(Irp, ExampleUpperCompletion, NULL, TRUE, TRUE, TRUE);
    // The IRP may already be completed when this returns, so it is not touched again. The lower
    // device's status, STATUS_PENDING included, is passed back unchanged.
    return IoCallDriver(deviceExtension->LowerDeviceObject, Irp);
}

// Runs once the lower device has completed the IRP, either in the caller's thread or from the
// timer DPC at DISPATCH_LEVEL, so it must not wait or touch pageable memory.
NTSTATUS
ExampleUpperCompletion(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    PULONG value;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);

    // Carries the pending mark up to this stack location, so that it agrees with the
    // STATUS_PENDING the dispatch routine returned.
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }

    // Failed requests carry Information 0 and are left alone. For an input of 21 the lower device
    // stores 42 and this step makes it 43.
    if (NT_SUCCESS(Irp->IoStatus.Status) && Irp->IoStatus.Information >= sizeof(ULONG)) {
        value = (PULONG)Irp->AssociatedIrp.SystemBuffer;
        DbgPrint("ExampleUpper: completion adjusts %lu to %lu\n", *value, *value + EXAMPLE_UPPER_ADJUSTMENT);
        *value += EXAMPLE_UPPER_ADJUSTMENT;
    } else {
        DbgPrint("ExampleUpper: completion sees status 0x%08X\n", Irp->IoStatus.Status);
    }

    // Lets completion go on up the stack; this routine keeps no hold on the IRP.
    return STATUS_CONTINUE_COMPLETION;
}

static NTSTATUS
ExampleLowerDeviceControl(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG ioControlCode = irpSp->Parameters.DeviceIoControl.IoControlCode;
    LARGE_INTEGER dueTime;
    NTSTATUS status;

    // The value is read from and written back to the same system buffer, so both lengths must
    // cover a ULONG. The check comes before the switch, so an unknown code with short buffers also
    // gets STATUS_BUFFER_TOO_SMALL.
    if (irpSp->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
        irpSp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        status = STATUS_BUFFER_TOO_SMALL;
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }

    switch (ioControlCode) {
    case IOCTL_EXAMPLE_READ_VALUE:
        DbgPrint("ExampleLower: IOCTL 0x%08X completed at once\n", ioControlCode);
        ExampleLowerAnswer(Irp);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;

    case IOCTL_EXAMPLE_READ_VALUE_LATER:
        DbgPrint("ExampleLower: IOCTL 0x%08X pending until the timer fires\n", ioControlCode);
        // IoCsqInsertIrp marks the IRP pending itself, which is why STATUS_PENDING can be returned
        // below. From here on the IRP may be cancelled and completed at any time, so it is not
        // used again. It is queued before the timer is set so that the DPC finds it.
        IoCsqInsertIrp(&deviceExtension->CancelSafeQueue, Irp, NULL);
        // A negative due time is relative and counted in units of 100 ns: 10 ms gives -100000.
        dueTime.QuadPart = -10000LL * EXAMPLE_PENDING_DELAY_MS;
        // Setting a timer that is already running restarts it, so a second request also delays the
        // first. One expiry still serves both, because the DPC empties the queue.
        KeSetTimer(&deviceExtension->Timer, dueTime, &deviceExtension->TimerDpc);
        return STATUS_PENDING;

    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
}

// Replaces the input with its double in the shared buffer and fills in the status, but leaves
// completion to the caller. The result wraps at 32 bits, so 0x80000000 becomes 0. Callers must
// have checked the buffer lengths.
static VOID
ExampleLowerAnswer(
    PIRP Irp
    )
{
    PULONG value = (PULONG)Irp->AssociatedIrp.SystemBuffer;

    *value = *value * 2;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = sizeof(ULONG);
}

VOID
ExampleTimerDpc(
    PKDPC Dpc,
    PVOID DeferredContext,
    PVOID SystemArgument1,
    PVOID SystemArgument2
    )
{
    PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)DeferredContext;
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)deviceObject->DeviceExtension;
    PIRP irp;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    // Takes out every waiting request, not just the one that set the timer. An empty queue, for
    // example after a cancellation, simply ends the loop.
    while ((irp = IoCsqRemoveNextIrp(&deviceExtension->CancelSafeQueue, NULL)) != NULL) {
        DbgPrint("ExampleLower: timer DPC completes the queued request\n");
        ExampleLowerAnswer(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

//
// The cancel-safe queue of the lower device.
//

VOID
ExampleCsqInsertIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    // Finds the extension from the address of its embedded member, so CancelSafeQueue must remain
    // a field by value, not a pointer.
    PDEVICE_EXTENSION deviceExtension = CONTAINING_RECORD(Csq, DEVICE_EXTENSION, CancelSafeQueue);

    // Adding at the tail while the peek routine starts at the head serves requests in arrival
    // order.
    InsertTailList(&deviceExtension->PendingIrpQueue, &Irp->Tail.Overlay.ListEntry);
}

VOID
ExampleCsqRemoveIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    UNREFERENCED_PARAMETER(Csq);

    // The entry's own links are enough to unhook it, so the list head is not needed. The IRP must
    // be on the queue.
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

// Called with the queue lock held. A null Irp starts at the head, otherwise the search goes on
// after the given one. PeekContext is ignored, so every queued IRP matches; both removal loops
// pass NULL.
PIRP
ExampleCsqPeekNextIrp(
    PIO_CSQ Csq,
    PIRP Irp,
    PVOID PeekContext
    )
{
    PDEVICE_EXTENSION deviceExtension = CONTAINING_RECORD(Csq, DEVICE_EXTENSION, CancelSafeQueue);
    PLIST_ENTRY listHead = &deviceExtension->PendingIrpQueue;
    PLIST_ENTRY nextEntry;

    UNREFERENCED_PARAMETER(PeekContext);

    nextEntry = (Irp == NULL) ? listHead->Flink : Irp->Tail.Overlay.ListEntry.Flink;
    // Reaching the head again means the end of the list, or an empty list when starting from it.
    if (nextEntry == listHead) {
        return NULL;
    }
    return CONTAINING_RECORD(nextEntry, IRP, Tail.Overlay.ListEntry);
}

VOID
ExampleCsqAcquireLock(
    PIO_CSQ Csq,
    PKIRQL Irql
    )
{
    PDEVICE_EXTENSION deviceExtension = CONTAINING_RECORD(Csq, DEVICE_EXTENSION, CancelSafeQueue);

    // The previous IRQL is stored through Irql, and the queue hands it back to
    // ExampleCsqReleaseLock to be restored.
    KeAcquireSpinLock(&deviceExtension->QueueLock, Irql);
}

VOID
ExampleCsqReleaseLock(
    PIO_CSQ Csq,
    KIRQL Irql
    )
{
    PDEVICE_EXTENSION deviceExtension = CONTAINING_RECORD(Csq, DEVICE_EXTENSION, CancelSafeQueue);

    KeReleaseSpinLock(&deviceExtension->QueueLock, Irql);
}

// Called for a cancelled IRP after it has left the queue and the lock has been released, so it
// only has to complete it. The upper device's completion routine then sees the failure status and
// skips its adjustment.
VOID
ExampleCsqCompleteCanceledIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    UNREFERENCED_PARAMETER(Csq);

    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}
