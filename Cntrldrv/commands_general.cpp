// Running a command block: the class dispatch, and class 1 (general), of
// which clients send only the version handshake.
//
// Commands run on the calling thread at PASSIVE_LEVEL, in the caller's
// process, under the remove lock; the answer is written into the block.
#include "cntrldrv.h"

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CommandNoEffect(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(Context);

    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
RunCommandTable(
    const COMMAND_ENTRY* Table,
    ULONG Count,
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    for (ULONG i = 0; i < Count; i++) {
        if (Table[i].Command == Context->Block->Command) {
            return Table[i].Handler(Context);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CntrlExecuteCommand(
    PDEVICE_STATE DeviceState,
    PCNTRL_COMMAND_BLOCK Block,
    PIRP Irp
    )
{
    COMMAND_CONTEXT context;

    PAGED_CODE();

    if (DeviceState == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    context.DeviceState = DeviceState;
    context.Block = Block;
    context.Irp = Irp;

    switch (Block->Class) {
    case CNTRL_CLASS_GENERAL:
        return CntrlGeneralCommand(&context);
    case CNTRL_CLASS_ASIO:
        return CntrlAsioCommand(&context);
    case CNTRL_CLASS_SETTINGS:
        return CntrlSettingsCommand(&context);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Only the low 32 bits of Buffer carry a number; the rest stays as sent.
_IRQL_requires_max_(PASSIVE_LEVEL)
static VOID
SetBufferLow(
    PCNTRL_COMMAND_BLOCK Block,
    ULONG Value
    )
{
    PAGED_CODE();

    Block->Buffer = (Block->Buffer & 0xFFFFFFFF00000000ull) | Value;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
GetVersion(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    Context->Block->Flag = CNTRL_VERSION_MAJOR;
    SetBufferLow(Context->Block, CNTRL_VERSION_MINOR);
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
GetVersionEx(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    Context->Block->Flag = CNTRL_VERSION_MAJOR;
    SetBufferLow(Context->Block, CNTRL_VERSION_MINOR_EX);
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
GetChannelCount(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    Context->Block->Direction = CNTRL_CHANNELS;  // inputs
    Context->Block->Channel = CNTRL_CHANNELS;    // outputs
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
GetStatus(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    Context->Block->RingFlag = 0;
    return STATUS_SUCCESS;
}

// The data is taken and dropped: the device has no use for it, but the
// copy still checks the caller's range.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SendData(
    PCOMMAND_CONTEXT Context
    )
{
    PVOID copy;
    NTSTATUS status;

    PAGED_CODE();

    status = CopyFromUser(Context->Block->UserPointer, Context->Block->QueryDirection, &copy);
    FreeUserCopy(copy);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SendDataEx(
    PCOMMAND_CONTEXT Context
    )
{
    PCNTRL_COMMAND_BLOCK block = Context->Block;
    PVOID copy;
    NTSTATUS status;

    PAGED_CODE();

    status = CopyFromUser(block->QueryResult, static_cast<ULONG>(block->RingAddress), &copy);
    FreeUserCopy(copy);
    block->PageToken = (block->PageToken & 0xFFFFFFFF00000000ull) | (NT_SUCCESS(status) ? 1u : 0u);
    return status;
}

static const COMMAND_ENTRY GeneralCommands[] = {
    {GENERAL_CMD_GET_VERSION, GetVersion},
    {GENERAL_CMD_RESERVED_4, CommandNoEffect},
    {GENERAL_CMD_RESERVED_5, CommandNoEffect},
    {GENERAL_CMD_GET_CHANNEL_COUNT, GetChannelCount},
    {GENERAL_CMD_GET_VERSION_EX, GetVersionEx},
    {GENERAL_CMD_RESERVED_8, CommandNoEffect},
    {GENERAL_CMD_SEND_DATA, SendData},
    {GENERAL_CMD_GET_STATUS, GetStatus},
    {GENERAL_CMD_RESERVED_12, CommandNoEffect},
    {GENERAL_CMD_RESERVED_13, CommandNoEffect},
    {GENERAL_CMD_SEND_DATA_EX, SendDataEx},
};

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CntrlGeneralCommand(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return RunCommandTable(GeneralCommands, ARRAYSIZE(GeneralCommands), Context);
}
