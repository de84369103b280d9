// Power on the FDO, the common WDM pattern of a power policy owner:
//
//   system IRP --down--> completes --> device IRP requested (PoRequestPowerIrp)
//                                        for D0 at S0, else D3
//   device IRP completes --> the system IRP completes with its status
//
// A device power-down stops streaming before the IRP goes down, while the bus
// still carries requests. A power-up goes down first and waits for the bus;
// only then is the engine set up again (its settings applied, streaming
// restarted), because the bus refuses requests to a device that is not in D0.
#include "cntrldrv.h"

typedef struct _POWER_CONTEXT {
    PFDO_EXTENSION Extension;
    PIRP SystemIrp;
} POWER_CONTEXT, *PPOWER_CONTEXT;

static IO_COMPLETION_ROUTINE SystemPowerComplete;
static IO_COMPLETION_ROUTINE DevicePowerComplete;
static REQUEST_POWER_COMPLETE DevicePowerRequestDone;

_IRQL_requires_max_(DISPATCH_LEVEL)
static DEVICE_POWER_STATE
DeviceStateFor(
    PFDO_EXTENSION Extension,
    SYSTEM_POWER_STATE SystemState
    )
{
    DEVICE_POWER_STATE state;

    if (SystemState == PowerSystemWorking) {
        return PowerDeviceD0;
    }
    state = SystemState < PowerSystemMaximum ? Extension->Capabilities.DeviceState[SystemState]
                                             : PowerDeviceUnspecified;
    return state < PowerDeviceD3 ? PowerDeviceD3 : state;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static VOID
DevicePowerRequestDone(
    PDEVICE_OBJECT DeviceObject,
    UCHAR MinorFunction,
    POWER_STATE PowerState,
    PVOID Context,
    PIO_STATUS_BLOCK IoStatus
    )
{
    PPOWER_CONTEXT context = static_cast<PPOWER_CONTEXT>(Context);
    PFDO_EXTENSION extension = context->Extension;
    PIRP systemIrp = context->SystemIrp;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);

    ExFreePoolWithTag(context, TAG_CONTEXT);
    systemIrp->IoStatus.Status = IoStatus->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&extension->RemoveLock, systemIrp);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static NTSTATUS
SystemPowerComplete(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    PFDO_EXTENSION extension = static_cast<PFDO_EXTENSION>(Context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    SYSTEM_POWER_STATE systemState = stack->Parameters.Power.State.SystemState;
    PPOWER_CONTEXT context;
    POWER_STATE deviceState;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(DeviceObject);

    if (!NT_SUCCESS(Irp->IoStatus.Status) || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        PoStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&extension->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }

    extension->SystemPower = systemState;
    deviceState.DeviceState = DeviceStateFor(extension, systemState);
    if (deviceState.DeviceState == extension->DevicePower) {
        PoStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&extension->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }

    // Without a context the device stays where it is; a system set-power
    // request must not fail.
    context = static_cast<PPOWER_CONTEXT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(POWER_CONTEXT), TAG_CONTEXT));
    if (context == NULL) {
        PoStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&extension->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    context->Extension = extension;
    context->SystemIrp = Irp;

    status = PoRequestPowerIrp(extension->Self, IRP_MN_SET_POWER, deviceState, DevicePowerRequestDone, context, NULL);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(context, TAG_CONTEXT);
        Irp->IoStatus.Status = status;
        PoStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&extension->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    // DevicePowerRequestDone completes the system IRP.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static NTSTATUS
DevicePowerComplete(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    PFDO_EXTENSION extension = static_cast<PFDO_EXTENSION>(Context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (stack->MinorFunction == IRP_MN_SET_POWER && NT_SUCCESS(Irp->IoStatus.Status)) {
        extension->DevicePower = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(Irp);
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return STATUS_CONTINUE_COMPLETION;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static BOOLEAN
EngineRuns(
    PFDO_EXTENSION Extension
    )
{
    return Extension->DeviceState != NULL &&
           (GetPnpState(Extension) == PNP_STATE_STARTED || GetPnpState(Extension) == PNP_STATE_STOP_PENDING ||
            GetPnpState(Extension) == PNP_STATE_REMOVE_PENDING);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
FdoPowerUp(
    PFDO_EXTENSION Extension,
    PIRP Irp
    )
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN wasOff = Extension->DevicePower != PowerDeviceD0;
    PDEVICE_STATE deviceState = Extension->DeviceState;
    NTSTATUS status;

    PAGED_CODE();

    status = ForwardIrpSynchronous(Extension->LowerDevice, Irp);
    if (NT_SUCCESS(status)) {
        Extension->DevicePower = PowerDeviceD0;
        PoSetPowerState(Extension->Self, DevicePowerState, stack->Parameters.Power.State);
        if (wasOff && EngineRuns(Extension)) {
            // The settings kept in memory go to the device again and streaming restarts.
            deviceState->Engine->LoadRegistry(deviceState->TransferBuffers, deviceState->StatusPage, FALSE);
        }
    }
    PoStartNextPowerIrp(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
FdoDispatchPower(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PFDO_EXTENSION extension = FdoExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    PAGED_CODE();

    status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, status, 0);
    }

    if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER) {
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        status = PoCallDriver(extension->LowerDevice, Irp);
        IoReleaseRemoveLock(&extension->RemoveLock, Irp);
        return status;
    }

    if (stack->Parameters.Power.Type == SystemPowerState) {
        IoMarkIrpPending(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, SystemPowerComplete, extension, TRUE, TRUE, TRUE);
        PoCallDriver(extension->LowerDevice, Irp);
        return STATUS_PENDING;
    }

    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
            return FdoPowerUp(extension, Irp);
        }
        if (extension->DevicePower == PowerDeviceD0 && EngineRuns(extension)) {
            extension->DeviceState->Engine->StopStreaming();
        }
    }

    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, DevicePowerComplete, extension, TRUE, TRUE, TRUE);
    PoCallDriver(extension->LowerDevice, Irp);
    return STATUS_PENDING;
}
