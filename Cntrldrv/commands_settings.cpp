// Class 3 of the command interface: the settings, the buffer size, the
// streaming state and the events the control panel hands over.
#include "cntrldrv.h"

// Kept free, like SETTINGS_CMD_RESERVED_8: success, no effect.
#define SETTINGS_CMD_RESERVED_17 17
#define SETTINGS_CMD_RESERVED_18 18
#define SETTINGS_CMD_RESERVED_19 19
#define SETTINGS_CMD_RESERVED_20 20

_IRQL_requires_max_(PASSIVE_LEVEL)
static HANDLE
HandleOf(
    ULONGLONG Field
    )
{
    PAGED_CODE();

    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Field));
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static BOOLEAN
SlotActive(
    CUsbCommon* Engine,
    ULONG Slot,
    ULONG Direction
    )
{
    PAGED_CODE();

    return Engine->Router.ChannelMask(Slot, Direction) != 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static BOOLEAN
AnyClientActive(
    CUsbCommon* Engine
    )
{
    PAGED_CODE();

    for (ULONG slot = 0; slot < CLIENT_SLOT_COUNT; slot++) {
        if (SlotActive(Engine, slot, CLIENT_DIRECTION_OUTPUT) || SlotActive(Engine, slot, CLIENT_DIRECTION_INPUT)) {
            return TRUE;
        }
    }
    return FALSE;
}

// The current block goes to the caller's Buffer.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
GetSettings(
    PCOMMAND_CONTEXT Context
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;
    CNTRL_SETTINGS_BLOCK block;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    engine->GetSettings(&block);
    return CopyToUser(Context->Block->Buffer, &block, sizeof(block));
}

// The caller's block is copied in whole before the engine sees a byte of it.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
ApplyCallersSettings(
    PCOMMAND_CONTEXT Context,
    BOOLEAN SaveAgain
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;
    CNTRL_SETTINGS_BLOCK current;
    PVOID copy;
    NTSTATUS status;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    status = CopyFromUser(Context->Block->Buffer, sizeof(CNTRL_SETTINGS_BLOCK), &copy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    engine->ApplySettings(static_cast<PCNTRL_SETTINGS_BLOCK>(copy));
    FreeUserCopy(copy);
    if (SaveAgain) {
        engine->GetSettings(&current);
        engine->SaveRegistry(&current, sizeof(current));
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SetSettings(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return ApplyCallersSettings(Context, FALSE);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SetAndSaveSettings(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return ApplyCallersSettings(Context, TRUE);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
MapStatusPage(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return MapStatusPageForPanel(Context->DeviceState, Context->Block->Flag, Context->Block);
}

// Value = frames; Direction 1 refuses while any client streams.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SetBufferSize(
    PCOMMAND_CONTEXT Context
    )
{
    PCNTRL_COMMAND_BLOCK block = Context->Block;
    CUsbCommon* engine = Context->DeviceState->Engine;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (block->Direction == 1 && AnyClientActive(engine)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (block->Value < CNTRL_MIN_BUFFER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    // The engine takes anything above the largest period as the largest.
    return engine->SetBufferSize(block->Value);
}

// The engine's own period size once it has one: the page only mirrors it,
// and any process with a view can write the page (the ASIO driver sizes its
// buffers from this answer).
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
GetBufferSize(
    PCOMMAND_CONTEXT Context
    )
{
    PDEVICE_STATE deviceState = Context->DeviceState;

    PAGED_CODE();

    if (deviceState->Engine == NULL) {
        Context->Block->Value = 0;
    } else if (deviceState->Engine->StreamBufferSize != 0) {
        Context->Block->Value = deviceState->Engine->StreamBufferSize;
    } else if (deviceState->StatusPage == NULL) {
        Context->Block->Value = CNTRL_DEFAULT_BUFFER_SIZE;
    } else {
        Context->Block->Value = deviceState->StatusPage->BufferSize;
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SetRateEvent(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return SetEventSlot(Context->DeviceState, EVENT_SLOT_RATE_CHANGED, HandleOf(Context->Block->UserPointer));
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
SetRemovalEvent(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return SetEventSlot(Context->DeviceState, EVENT_SLOT_REMOVAL, HandleOf(Context->Block->UserPointer));
}

// For a slot 0..3: whether it streams in the direction the filter names
// (negative: either, 0: output, positive: input). For any higher number: the
// 1-based number of the first slot that streams at all, 0 when none does.
_IRQL_requires_max_(PASSIVE_LEVEL)
static ULONG
StreamingAnswer(
    CUsbCommon* Engine,
    ULONG Slot,
    LONG Filter
    )
{
    BOOLEAN output;
    BOOLEAN input;

    PAGED_CODE();

    if (Slot >= CLIENT_SLOT_COUNT) {
        for (ULONG slot = 0; slot < CLIENT_SLOT_COUNT; slot++) {
            if (SlotActive(Engine, slot, CLIENT_DIRECTION_OUTPUT) || SlotActive(Engine, slot, CLIENT_DIRECTION_INPUT)) {
                return slot + 1;
            }
        }
        return 0;
    }
    output = SlotActive(Engine, Slot, CLIENT_DIRECTION_OUTPUT);
    input = SlotActive(Engine, Slot, CLIENT_DIRECTION_INPUT);
    if (Filter < 0) {
        return (output || input) ? 1 : 0;
    }
    if (Filter == 0) {
        return output ? 1 : 0;
    }
    return input ? 1 : 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
QueryStreaming(
    PCOMMAND_CONTEXT Context
    )
{
    PCNTRL_COMMAND_BLOCK block = Context->Block;
    CUsbCommon* engine = Context->DeviceState->Engine;
    ULONG answer = 0;

    PAGED_CODE();

    if (engine != NULL) {
        answer = StreamingAnswer(engine, block->Channel, static_cast<LONG>(block->QueryDirection));
    }
    // The answer is a u32 in the low half of the field.
    block->QueryResult = (block->QueryResult & 0xFFFFFFFF00000000ull) | answer;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
StopStreaming(
    PCOMMAND_CONTEXT Context
    )
{
    CUsbCommon* engine = Context->DeviceState->Engine;

    PAGED_CODE();

    if (engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    engine->StopStreaming();
    return STATUS_SUCCESS;
}

static const COMMAND_ENTRY SettingsCommands[] = {
    {SETTINGS_CMD_GET, GetSettings},
    {SETTINGS_CMD_SET, SetSettings},
    {SETTINGS_CMD_MAP_STATUS_PAGE, MapStatusPage},
    {SETTINGS_CMD_SET_BUFFER_SIZE, SetBufferSize},
    {SETTINGS_CMD_GET_BUFFER_SIZE, GetBufferSize},
    {SETTINGS_CMD_RESERVED_6, CommandNoEffect},
    {SETTINGS_CMD_SET_RATE_EVENT, SetRateEvent},
    {SETTINGS_CMD_RESERVED_8, CommandNoEffect},
    {SETTINGS_CMD_SET_AND_SAVE, SetAndSaveSettings},
    {SETTINGS_CMD_QUERY_STREAMING, QueryStreaming},
    {SETTINGS_CMD_SET_REMOVAL_EVENT, SetRemovalEvent},
    {SETTINGS_CMD_RESERVED_17, CommandNoEffect},
    {SETTINGS_CMD_RESERVED_18, CommandNoEffect},
    {SETTINGS_CMD_RESERVED_19, CommandNoEffect},
    {SETTINGS_CMD_RESERVED_20, CommandNoEffect},
    {SETTINGS_CMD_STOP_STREAMING, StopStreaming},
};

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CntrlSettingsCommand(
    PCOMMAND_CONTEXT Context
    )
{
    PAGED_CODE();

    return RunCommandTable(SettingsCommands, ARRAYSIZE(SettingsCommands), Context);
}
