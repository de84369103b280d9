// The child interface: what the child PDO answers IRP_MN_QUERY_INTERFACE
// with (CNTRL_CHILD_INTERFACE for GUID_CNTRL_INTERFACE, the standard bus
// interface with the emulated DMA adapter), the messages the WaveRT driver
// sends through MessageDisPatch, and the period callbacks the playback and
// capture completions advance.
//
// The WaveRT driver is a kernel caller, but every index of a message still
// selects a table entry here: an index outside its table changes nothing.
#include "cntrldrv.h"

//
// Reference counting. The count makes the parent refuse QUERY_STOP while
// the WaveRT driver holds the interface.
//
static VOID
ChildInterfaceReference(
    PVOID Context
    )
{
    InterlockedIncrement(&static_cast<PFDO_EXTENSION>(Context)->ChildInterfaceCount);
}

// The child's REMOVE lets go of every hold its stack still had, so a
// release that comes after it finds nothing left to release. The count never
// goes below zero: a negative one would refuse QUERY_STOP for good.
static VOID
ChildInterfaceDereference(
    PVOID Context
    )
{
    volatile LONG* count = &static_cast<PFDO_EXTENSION>(Context)->ChildInterfaceCount;
    LONG value = *count;

    while (value > 0) {
        LONG seen = InterlockedCompareExchange(count, value - 1, value);
        if (seen == value) {
            break;
        }
        value = seen;
    }
}

// The bus interface's context is the child PDO, which the parent deletes
// only after the child's stack is gone: nothing to count.
static VOID
BusInterfaceNoReference(
    PVOID Context
    )
{
    UNREFERENCED_PARAMETER(Context);
}

//
// Engine access shared by the messages.
//
// The rate and the buffer size are answered from the engine's own copies,
// never from the status page: user mode can write the page, and the WaveRT
// driver sizes its buffers and positions by these answers.
//

// The WaveRT slot's channels of one endpoint: 2e to 2e + n - 1, cut to the
// channels that exist. FALSE when none does. 64-bit, so that no index the
// caller sends can wrap into the table.
static BOOLEAN
EndpointChannels(
    const CHILD_MSG_PARAMS* Params,
    PULONG First,
    PULONG End
    )
{
    ULONGLONG first = 2ULL * Params->Word4;
    ULONGLONG end = first + Params->Word12;

    if (Params->Word0 >= CLIENT_DIRECTIONS || Params->Word4 >= CHILD_CLIENT_ENDPOINTS || first >= CNTRL_CHANNELS) {
        return FALSE;
    }
    *First = static_cast<ULONG>(first);
    *End = static_cast<ULONG>(end < CNTRL_CHANNELS ? end : CNTRL_CHANNELS);
    return *First < *End;
}

// The status of CHILD_MSG_SET_FORMAT is the 32-bit word at offset 24, the
// low half of the block's third 64-bit field.
static VOID
StoreWord24(
    PCHILD_MSG_PARAMS Params,
    ULONG Value
    )
{
    RtlCopyMemory(reinterpret_cast<PUCHAR>(Params) + offsetof(CHILD_MSG_PARAMS, Quad24), &Value, sizeof(Value));
}

//
// The messages. Each handler gets the parent's device state (never NULL) and
// the block.
//
typedef VOID CHILD_MESSAGE_HANDLER(PDEVICE_STATE DeviceState, PCHILD_MSG_PARAMS Params);

static VOID
SetClientEntry(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    PCHILD_CLIENT_ENTRY entry;

    if (Params->Word0 >= CHILD_CLIENT_DIRECTIONS || Params->Word4 >= CHILD_CLIENT_ENDPOINTS ||
        Params->Word8 >= CHILD_CLIENT_PINS) {
        return;
    }
    entry = &DeviceState->ClientEntries[Params->Word0][Params->Word4][Params->Word8];
    entry->Set = Params->Quad24 != 0;
    entry->Value16 = Params->Quad16;
    entry->Value24 = Params->Quad24;
}

static VOID
SetClientPointers(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    PCHILD_CLIENT_POINTERS entry;

    if (Params->Word0 >= CHILD_CLIENT_POINTER_ENTRIES) {
        return;
    }
    entry = &DeviceState->ClientPointers[Params->Word0];
    // The 64-bit word at offset 8 spans the block's two 32-bit words there.
    entry->Value8 = Params->Word8 | (static_cast<ULONGLONG>(Params->Word12) << 32);
    entry->Value16 = Params->Quad16;
}

static VOID
Nop(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    UNREFERENCED_PARAMETER(DeviceState);
    UNREFERENCED_PARAMETER(Params);
}

static VOID
SetWaveRtChannels(
    CUsbCommon* Engine,
    const CHILD_MSG_PARAMS* Params,
    BOOLEAN On
    )
{
    ULONG first;
    ULONG end;

    if (!EndpointChannels(Params, &first, &end)) {
        return;
    }
    for (ULONG channel = first; channel < end; channel++) {
        Engine->SetClientChannel(CLIENT_SLOT_WAVERT, Params->Word0, channel, On);
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
static VOID
StartChannels(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    PAGED_CODE();
    if (DeviceState->Engine != NULL) {
        SetWaveRtChannels(DeviceState->Engine, Params, TRUE);
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
static VOID
StopChannels(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    PAGED_CODE();
    CUsbCommon* engine = DeviceState->Engine;

    if (engine == NULL) {
        return;
    }
    if (Params->Word0 == CHILD_STOP_RESET_PENDING) {
        engine->ResetPendingPeriods(FALSE);
        return;
    }
    SetWaveRtChannels(engine, Params, FALSE);
}

// Rate changes through the child take one of the device's rates only: the
// engine sizes its packets and buffers for those.
_IRQL_requires_(PASSIVE_LEVEL)
static VOID
SetFormat(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    PAGED_CODE();
    CUsbCommon* engine = DeviceState->Engine;
    ULONG rate = Params->Word4;
    ULONG format = static_cast<ULONG>(Params->Quad16);
    ULONG scope = static_cast<ULONG>(Params->Quad16 >> 32);
    ULONG current;
    NTSTATUS status = STATUS_SUCCESS;

    if (engine == NULL) {
        StoreWord24(Params, static_cast<ULONG>(STATUS_INVALID_DEVICE_STATE));
        return;
    }
    if (!IsSupportedSampleRate(rate)) {
        StoreWord24(Params, static_cast<ULONG>(STATUS_INVALID_PARAMETER));
        return;
    }
    // Refuse or change is decided under the settings mutex, so no channel
    // start or other rate change slips in between the check and the change.
    engine->AcquireSettings();
    engine->FormatWord = format;
    current = engine->StreamRate;
    if (engine->Router.AnyChannelActive()) {
        if (rate != current) {
            if (engine->StatusPage != NULL) {
                engine->StatusPage->RateRefused = 1;
            }
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
    } else {
        // Both directions at once restart streaming even at the same rate.
        // A device that refused the rate is answered as such.
        status = engine->ChangeSampleRate(rate, format, scope == 3);
    }
    engine->ReleaseSettings();
    // The wire samples are 3 bytes in both directions whatever the scope:
    // the engine has no other width to set.
    StoreWord24(Params, static_cast<ULONG>(status));
}

static VOID
GetFormat(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    CUsbCommon* engine = DeviceState->Engine;

    Params->Word12 = engine != NULL ? ReadULongNoFence(&engine->StreamRate) : 0;
    Params->Word8 = 0;
    Params->Word4 = 0;
}

static VOID
GetBufferSize(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    CUsbCommon* engine = DeviceState->Engine;

    if (engine == NULL) {
        Params->Word0 = 0;
    } else {
        const ULONG frames = ReadULongNoFence(&engine->StreamBufferSize);
        Params->Word0 = frames != 0 ? frames : CNTRL_DEFAULT_BUFFER_SIZE;
    }
}

static VOID
Reserved18(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    UNREFERENCED_PARAMETER(DeviceState);
    Params->Word8 = 0;
}

static VOID
GetChannelCounts(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    UNREFERENCED_PARAMETER(DeviceState);
    Params->Word0 = CNTRL_CHANNELS;
    Params->Word4 = CNTRL_CHANNELS;
}

static VOID
GetSampleBits(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    UNREFERENCED_PARAMETER(DeviceState);
    Params->Word0 = 32;
    Params->Word4 = 32;
}

static VOID
TakeStartFlag(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    Params->Word0 = InterlockedExchange(&DeviceState->StartFlagTaken, 1) == 0 ? 1 : 0;
}

_IRQL_requires_(PASSIVE_LEVEL)
static VOID
ForceSampleRate(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    PAGED_CODE();
    if (DeviceState->Engine != NULL && IsSupportedSampleRate(Params->Word0)) {
        DeviceState->Engine->ChangeSampleRate(Params->Word0, 0, TRUE);
    }
}

static VOID
RegisterFifo(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    CUsbCommon* engine = DeviceState->Engine;
    PFRAME_FIFO fifo = reinterpret_cast<PFRAME_FIFO>(static_cast<ULONG_PTR>(Params->Quad16));
    ULONG first;
    ULONG end;

    if (engine == NULL || !EndpointChannels(Params, &first, &end)) {
        return;
    }
    if (fifo != NULL) {
        engine->Router.AttachFifo(CLIENT_SLOT_WAVERT, Params->Word0, first, end, fifo);
    } else {
        engine->Router.DetachFifo(CLIENT_SLOT_WAVERT, Params->Word0, first, end);
    }
}

// Here EndpointIndex is at offset 8 and PeriodFrames at 4, unlike the
// channel messages.
static VOID
RegisterPeriodCallback(
    PDEVICE_STATE DeviceState,
    PCHILD_MSG_PARAMS Params
    )
{
    CUsbCommon* engine = DeviceState->Engine;
    PCHILD_PERIOD_ENTRY entry;
    KIRQL irql = PASSIVE_LEVEL;

    if (Params->Word0 >= CLIENT_DIRECTIONS || Params->Word8 >= CHILD_PERIOD_ENDPOINTS) {
        return;
    }
    entry = &DeviceState->PeriodEntries[Params->Word0 * CHILD_PERIOD_ENDPOINTS + Params->Word8];
    if (engine != NULL) {
        engine->Router.AcquireStreamLocks(&irql);
    }
    entry->ClockSize = Params->Quad16;
    entry->PeriodFrames = Params->Word4;
    entry->Accumulated = Params->Word4;
    entry->Callback = reinterpret_cast<PCHILD_PERIOD_CALLBACK>(static_cast<ULONG_PTR>(Params->Quad24));
    entry->CallbackContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Params->Quad32));
    if (engine != NULL) {
        engine->Router.ReleaseStreamLocks(irql);
    }
}

typedef struct _CHILD_MESSAGE_ENTRY {
    ULONG Message;
    CHILD_MESSAGE_HANDLER* Handler;
} CHILD_MESSAGE_ENTRY;

static const CHILD_MESSAGE_ENTRY ChildMessages[] = {
    {CHILD_MSG_SET_CLIENT_ENTRY, SetClientEntry},
    {CHILD_MSG_SET_CLIENT_POINTERS, SetClientPointers},
    {CHILD_MSG_NOP, Nop},
    {CHILD_MSG_START_CHANNELS, StartChannels},
    {CHILD_MSG_STOP_CHANNELS, StopChannels},
    {CHILD_MSG_SET_FORMAT, SetFormat},
    {CHILD_MSG_GET_FORMAT, GetFormat},
    {CHILD_MSG_GET_BUFFER_SIZE, GetBufferSize},
    {CHILD_MSG_RESERVED_18, Reserved18},
    {CHILD_MSG_GET_CHANNEL_COUNTS, GetChannelCounts},
    {CHILD_MSG_GET_SAMPLE_BITS, GetSampleBits},
    {CHILD_MSG_TAKE_START_FLAG, TakeStartFlag},
    {CHILD_MSG_FORCE_SAMPLE_RATE, ForceSampleRate},
    {CHILD_MSG_REGISTER_FIFO, RegisterFifo},
    {CHILD_MSG_REGISTER_PERIOD_CALLBACK, RegisterPeriodCallback},
};

VOID
MessageDisPatch(
    PVOID DispatchContext,
    ULONG Message,
    PCHILD_MSG_PARAMS Params
    )
{
    PDEVICE_STATE deviceState = static_cast<PDEVICE_STATE>(DispatchContext);

    for (const CHILD_MESSAGE_ENTRY& entry : ChildMessages) {
        if (entry.Message == Message) {
            if (deviceState != NULL && Params != NULL) {
                entry.Handler(deviceState, Params);
            }
            return;
        }
    }
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n", Message);
}

//
// The period callbacks: every registered entry of a direction moves with the
// frames its direction moved, so that event-driven streams on every endpoint
// hear of their periods, not only the first render stream.
//
_IRQL_requires_(DISPATCH_LEVEL)
VOID
AdvancePeriodCallback(
    PDEVICE_STATE DeviceState,
    ULONG Entry,
    ULONG Frames,
    const CHILD_PERIOD_CLOCK* Clock
    )
{
    PCHILD_PERIOD_ENTRY entry;
    ULONG accumulated;

    if (DeviceState == NULL || Entry >= CHILD_PERIOD_ENTRIES) [[unlikely]] {
        return;
    }
    entry = &DeviceState->PeriodEntries[Entry];
    // A period of no frames would be full at every URB and never empty again.
    if (entry->PeriodFrames == 0) {
        return;
    }
    accumulated = entry->Accumulated + Frames;
    if (accumulated >= entry->PeriodFrames) {
        if (entry->Callback != NULL && entry->CallbackContext != NULL) {
            // The clock only to a caller that asked for at least what it holds.
            PVOID clock = Clock != NULL && entry->ClockSize >= CHILD_PERIOD_CLOCK_SIZE_V1
                ? const_cast<CHILD_PERIOD_CLOCK*>(Clock) : NULL;
            entry->Callback(clock, entry->CallbackContext, accumulated);
        }
        accumulated -= entry->PeriodFrames;
    }
    entry->Accumulated = accumulated;
}

// From the playback completion under the playback lock (render entries) or
// the capture completion under the capture lock (capture entries); the
// registration changes entries under both, so each direction's entries are
// only ever advanced under that direction's lock. The WaveRT driver takes its
// stream lock inside the callback: lock order, the direction's lock first.
_IRQL_requires_(DISPATCH_LEVEL)
VOID
AdvancePeriodCallbacks(
    PDEVICE_STATE DeviceState,
    ULONG Direction,
    ULONG Frames,
    const CHILD_PERIOD_CLOCK* Clock
    )
{
    if (DeviceState == NULL || Direction >= CLIENT_DIRECTIONS || Frames == 0) [[unlikely]] {
        return;
    }
    for (ULONG endpoint = 0; endpoint < CHILD_PERIOD_ENDPOINTS; endpoint++) {
        ULONG index = Direction * CHILD_PERIOD_ENDPOINTS + endpoint;

        if (DeviceState->PeriodEntries[index].Callback != NULL) {
            AdvancePeriodCallback(DeviceState, index, Frames, Clock);
        }
    }
}

//
// IRP_MN_QUERY_INTERFACE on the child.
//
static NTSTATUS
QueryCntrlInterface(
    PCHILD_EXTENSION Child,
    PIO_STACK_LOCATION Stack,
    NTSTATUS Status
    )
{
    PFDO_EXTENSION parent = FdoExtension(Child->ParentFdo);
    PCNTRL_CHILD_INTERFACE childInterface;

    if (Stack->Parameters.QueryInterface.Version == 0) {
        return Status;
    }
    if (Stack->Parameters.QueryInterface.Size < sizeof(CNTRL_CHILD_INTERFACE) ||
        Stack->Parameters.QueryInterface.Interface == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    childInterface = reinterpret_cast<PCNTRL_CHILD_INTERFACE>(Stack->Parameters.QueryInterface.Interface);
    childInterface->Header.Size = sizeof(CNTRL_CHILD_INTERFACE);
    childInterface->Header.Version = CNTRL_CHILD_INTERFACE_VERSION;
    childInterface->Header.Context = parent;
    childInterface->Header.InterfaceReference = ChildInterfaceReference;
    childInterface->Header.InterfaceDereference = ChildInterfaceDereference;
    childInterface->MessageDisPatch = MessageDisPatch;
    childInterface->DispatchContext = parent->DeviceState;
    childInterface->ChildIndex = Child->ChildIndex;
    // The rate the engine runs at now, not one remembered from START.
    childInterface->SampleRate =
        parent->DeviceState != NULL && parent->DeviceState->Engine != NULL
            ? ReadULongNoFence(&parent->DeviceState->Engine->StreamRate)
            : 0;
    childInterface->Valid = 1;
    // The caller holds the interface from now on.
    ChildInterfaceReference(parent);
    return STATUS_SUCCESS;
}

// The record is the caller's: it is written only when it is as large as
// the interface and asks for a version this driver offers.
static NTSTATUS
QueryBusInterface(
    PCHILD_EXTENSION Child,
    PIO_STACK_LOCATION Stack
    )
{
    PBUS_INTERFACE_STANDARD busInterface;

    if (Stack->Parameters.QueryInterface.Interface == NULL ||
        Stack->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD) ||
        Stack->Parameters.QueryInterface.Version < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    busInterface = reinterpret_cast<PBUS_INTERFACE_STANDARD>(Stack->Parameters.QueryInterface.Interface);
    busInterface->Size = sizeof(BUS_INTERFACE_STANDARD);
    busInterface->Version = 1;
    busInterface->Context = Child->Self;
    busInterface->InterfaceReference = BusInterfaceNoReference;
    busInterface->InterfaceDereference = BusInterfaceNoReference;
    busInterface->TranslateBusAddress = NULL;
    busInterface->GetDmaAdapter = GetEmulatedDmaAdapter;
    busInterface->SetBusData = NULL;
    busInterface->GetBusData = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS
PdoQueryInterface(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PCHILD_EXTENSION child = ChildExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    NTSTATUS status;

    if (type != NULL && IsEqualGUID(*type, GUID_CNTRL_INTERFACE)) {
        status = QueryCntrlInterface(child, stack, Irp->IoStatus.Status);
    } else if (type != NULL && IsEqualGUID(*type, GUID_BUS_INTERFACE_STANDARD)) {
        status = QueryBusInterface(child, stack);
    } else {
        return ChildForwardToParent(child, Irp);
    }

    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
