// IRP_MJ_DEVICE_CONTROL on the FDO: the command interface (IOCTL_CNTRL_COMMAND)
// and the notification requests (IOCTL_CNTRL_NOTIFY).
//
// Both codes are METHOD_BUFFERED: one system buffer holds the caller's input
// and becomes the output, and the I/O manager copies back exactly the byte
// count given at completion. So the byte count never exceeds the block (the
// rest of the system buffer is not the caller's), and a block shorter than
// 136 bytes is completed with zeroes before a command reads it.
#include "cntrldrv.h"

// After a surprise removal only what lets go of something is still served:
// freeing the ASIO shared memory, unregistering a ring, unmapping the
// panel's status page. Their allocating and mapping forms are refused.
_IRQL_requires_max_(DISPATCH_LEVEL)
static BOOLEAN
IsReleasingCommand(
    const CNTRL_COMMAND_BLOCK* Block
    )
{
    if (Block->Class == CNTRL_CLASS_ASIO) {
        return (Block->Command == ASIO_CMD_ALLOCATE_MEMORY && Block->AllocationSize == 0) ||
               (Block->Command == ASIO_CMD_REGISTER_RING && Block->RingAddress == 0);
    }
    if (Block->Class == CNTRL_CLASS_SETTINGS) {
        return Block->Command == SETTINGS_CMD_MAP_STATUS_PAGE && Block->Flag != 1;
    }
    return FALSE;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
CommandDone(
    PFDO_EXTENSION Extension
    )
{
    LONG running = InterlockedDecrement(&Extension->CommandsRunning);

    NT_ASSERT(running >= 0);
    if (running == 0) {
        KeSetEvent(&Extension->CommandsIdle, IO_NO_INCREMENT, FALSE);
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
DispatchCommand(
    PFDO_EXTENSION Extension,
    PIRP Irp
    )
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PCNTRL_COMMAND_BLOCK block = static_cast<PCNTRL_COMMAND_BLOCK>(Irp->AssociatedIrp.SystemBuffer);
    ULONG answerLength;
    NTSTATUS status;

    PAGED_CODE();

    if ((inputLength < sizeof(CNTRL_COMMAND_BLOCK) && outputLength < sizeof(CNTRL_COMMAND_BLOCK)) || block == NULL) {
        return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    // The system buffer is at least a block long (one of the lengths is);
    // what the caller did not send reads as zero.
    if (inputLength < sizeof(CNTRL_COMMAND_BLOCK)) {
        RtlZeroMemory(reinterpret_cast<PUCHAR>(block) + inputLength, sizeof(CNTRL_COMMAND_BLOCK) - inputLength);
    }
    answerLength = outputLength < sizeof(CNTRL_COMMAND_BLOCK) ? outputLength : sizeof(CNTRL_COMMAND_BLOCK);

    // Counted before the check, so that a START that sets the flag and then
    // finds no command running has none to wait for.
    InterlockedIncrement(&Extension->CommandsRunning);
    if (InterlockedCompareExchange(&Extension->ReplacingDeviceState, 0, 0) != 0) {
        CommandDone(Extension);
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    switch (GetPnpState(Extension)) {
    case PNP_STATE_NOT_STARTED:
    case PNP_STATE_STARTED:
        status = CntrlExecuteCommand(Extension->DeviceState, block, Irp);
        break;
    case PNP_STATE_SURPRISE_REMOVED:
        if (!IsReleasingCommand(block)) {
            status = STATUS_INVALID_DEVICE_REQUEST;
            answerLength = 0;
            break;
        }
        status = CntrlExecuteCommand(Extension->DeviceState, block, Irp);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        answerLength = 0;
        break;
    }
    CommandDone(Extension);
    return CompleteRequest(Irp, status, answerLength);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CntrlDispatchDeviceControl(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PFDO_EXTENSION extension;
    NTSTATUS status;

    PAGED_CODE();

    if (IsChildDevice(DeviceObject)) {
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }

    extension = FdoExtension(DeviceObject);
    status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }

    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_CNTRL_COMMAND:
        status = DispatchCommand(extension, Irp);
        break;
    case IOCTL_CNTRL_NOTIFY:
        status = NotifyDispatch(extension, Irp);
        break;
    default:
        status = CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
    }

    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}
