// Class 2 of the command interface: what the ASIO driver asks of the engine.
#include "cntrldrv.h"

_IRQL_requires_max_(PASSIVE_LEVEL)
static BOOLEAN
AsioSlotActive(
    CUsbCommon* Engine
    )
{
    PAGED_CODE();

    return (Engine->Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) |
            Engine->Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT)) != 0;
}

// Buffer carries the event handle; the low half of PageAddress picks the slot.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SetAsioEvent(
    PCOMMAND_CONTEXT Context
    )
{
    PCNTRL_COMMAND_BLOCK block = Context->Block;
    ULONG slot = static_cast<ULONG>(block->PageAddress) == 1 ? EVENT_SLOT_ASIO_1 : EVENT_SLOT_ASIO_2;

    PAGED_CODE();

    return SetEventSlot(Context->DeviceState, slot, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(block->Buffer)));
}

// The wire carries 3-byte samples both ways at every rate, so only the rate
// changes here. A rate the streams cannot run at never reaches the device:
// its packets would not fit the transfer buffers.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SetSampleRate(
    PCOMMAND_CONTEXT Context
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!IsSupportedSampleRate(Context->Block->Value)) {
        return STATUS_INVALID_PARAMETER;
    }
    return engine->ChangeSampleRate(Context->Block->Value, engine->FormatWord, TRUE);
}

// Bits 0..5 of ChannelMask name outputs, bits 16..21 inputs of the ASIO slot.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
EnableChannels(
    PCOMMAND_CONTEXT Context
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    engine->AsioEnableChannels(Context->Block->ChannelMask, Context->Block->Result != 0);
    Context->Block->Result = 0;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
AllocateMemory(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return AsioAllocateMemoryCommand(Context->DeviceState, Context->Block);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
Start(
    PCOMMAND_CONTEXT Context
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;
    PCNTRL_COMMAND_BLOCK block = Context->Block;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Value: in, the bus frame to begin fresh streams on (0: the engine's own
    // plan); out, the frame they begin on (0: none began, or none planned).
    engine->AsioStart(block->OutputMask, block->InputMask, block->Result != 0, &block->Value);
    block->Result = 0;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
MapStatusPage(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return MapStatusPageForAsio(Context->DeviceState, Context->Block->Flag, Context->Block);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
RegisterRing(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return AsioRegisterRingCommand(Context->DeviceState, Context->Block);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
NotSupported(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(Context);

    return STATUS_NOT_SUPPORTED;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
Reset(
    PCOMMAND_CONTEXT Context
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    engine->ResetPendingPeriods(Context->Block->Result != 0);
    return STATUS_SUCCESS;
}

// The ASIO driver's heartbeat, as long as it has channels running.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
QueryActive(
    PCOMMAND_CONTEXT Context
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;
    PCNTRL_STATUS_PAGE page = Context->DeviceState->StatusPage;

    PAGED_CODE();

    if (engine != NULL && page != NULL && AsioSlotActive(engine)) {
        Context->Block->Result = static_cast<ULONG>(page->AsioAliveCountdown);
    } else {
        Context->Block->Result = 0;
    }
    return STATUS_SUCCESS;
}

// A waiting request belongs on IOCTL_CNTRL_NOTIFY; here nothing would ever
// complete it, so it is answered at once.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
WaitOnCommandCode(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(Context);

    return STATUS_INVALID_PARAMETER;
}

static const COMMAND_ENTRY AsioCommands[] = {
    {ASIO_CMD_SET_EVENT, SetAsioEvent},
    {ASIO_CMD_SET_SAMPLE_RATE, SetSampleRate},
    {ASIO_CMD_RESERVED_3, NotSupported},
    {ASIO_CMD_ENABLE_CHANNELS, EnableChannels},
    {ASIO_CMD_ALLOCATE_MEMORY, AllocateMemory},
    {ASIO_CMD_START, Start},
    {ASIO_CMD_RESET, Reset},
    {ASIO_CMD_QUERY_ACTIVE, QueryActive},
    {ASIO_CMD_QUERY_EXTENSION, CommandNoEffect},
    {ASIO_CMD_MAP_STATUS_PAGE, MapStatusPage},
    {ASIO_CMD_REGISTER_RING, RegisterRing},
    {NOTIFY_CMD_WAIT, WaitOnCommandCode},
    {NOTIFY_CMD_SIGNAL, CommandNoEffect},
};

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CntrlAsioCommand(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return RunCommandTable(AsioCommands, ARRAYSIZE(AsioCommands), Context);
}
