// ZovMidiport's entry, add-device and its one PnP override.
#include "zovmidiport.h"

#define ZOV_BUILD_BANNER "ZOV MIDIPORT USB-MIDI"

DRIVER_ADD_DEVICE ZovAddDevice;
DRIVER_UNLOAD ZovUnload;
DRIVER_DISPATCH ZovDispatchPnp;
IO_COMPLETION_ROUTINE ZovSignalCompletion;

// Devices added so far; each takes the next number.
static volatile LONG ZovDeviceCount = 0;

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
ZovMidiDriverEntry(
    PDRIVER_OBJECT DriverObject,
    PUNICODE_STRING RegistryPath
    )
{
    NTSTATUS status;

    PAGED_CODE();

    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "[DriverEntry %s %s: %s]\n", __DATE__, __TIME__,
               ZOV_BUILD_BANNER);
    status = PcInitializeAdapterDriver(DriverObject, RegistryPath, ZovAddDevice);
    if (NT_SUCCESS(status)) {
        DriverObject->MajorFunction[IRP_MJ_PNP] = ZovDispatchPnp;
    }
    DriverObject->DriverUnload = ZovUnload;
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
ZovUnload(
    PDRIVER_OBJECT DriverObject
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(DriverObject);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "Unload ZOV MIDIPORT OK \n");
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
ZovAddDevice(
    PDRIVER_OBJECT DriverObject,
    PDEVICE_OBJECT PhysicalDeviceObject
    )
{
    NTSTATUS status;
    PDEVICE_OBJECT top;
    PDEVICE_OBJECT lower;
    PZOV_DEVICE_CONTEXT context;

    PAGED_CODE();

    status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, ZovStartDevice, 16, ZOV_DEVICE_CONTEXT_SIZE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The pointers are kept; the stack outlives every use of them.
    top = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    ObDereferenceObject(top);
    lower = IoGetLowerDeviceObject(top);
    if (lower != NULL) {
        ObDereferenceObject(lower);
    }
    context = ZovDeviceContext(top);
    context->TopDevice = top;
    context->LowerDevice = lower;
    context->PhysicalDeviceObject = PhysicalDeviceObject;
    context->DeviceNumber = static_cast<ULONG>(InterlockedIncrement(&ZovDeviceCount) - 1);
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS
ZovSignalCompletion(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The device may be pulled out at any time: say so, also after the drivers
// below have answered.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
ZovDispatchPnp(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    PAGED_CODE();

    if (stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
        if (capabilities != NULL && capabilities->Version != 0 && capabilities->Size >= 64) {
            KEVENT event;
            NTSTATUS status;

            capabilities->SurpriseRemovalOK = TRUE;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, ZovSignalCompletion, &event, TRUE, TRUE, TRUE);
            status = IoCallDriver(ZovDeviceContext(DeviceObject)->LowerDevice, Irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
                status = Irp->IoStatus.Status;
            }
            if (NT_SUCCESS(status)) {
                capabilities->SurpriseRemovalOK = TRUE;
            }
        }
    }
    return PcDispatchIrp(DeviceObject, Irp);
}
