// The device state: what a started device owns (the engine, the status page
// and its user mappings, the transfer buffers, the event slots), its
// creation at START and its teardown, and the notice of a stop or removal.
// The mappings themselves are status_page.cpp's.
#include "cntrldrv.h"

// Puts Event (referenced, or NULL) into a slot and answers what the slot
// held, whose reference is now the caller's. Under the slot lock, so that a
// signal never touches an event that a clear is letting go.
_IRQL_requires_max_(DISPATCH_LEVEL)
static PKEVENT
ExchangeEventSlot(
    PDEVICE_STATE DeviceState,
    ULONG Slot,
    PKEVENT Event
    )
{
    KIRQL irql;
    PKEVENT old;

    NT_ASSERT(Slot < EVENT_SLOT_COUNT);
    KeAcquireSpinLock(&DeviceState->EventSlotLock, &irql);
    old = DeviceState->EventSlots[Slot];
    DeviceState->EventSlots[Slot] = Event;
    KeReleaseSpinLock(&DeviceState->EventSlotLock, irql);
    return old;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static VOID
ClearEventSlot(
    PDEVICE_STATE DeviceState,
    ULONG Slot
    )
{
    PKEVENT event = ExchangeEventSlot(DeviceState, Slot, NULL);
    if (event != NULL) {
        ObDereferenceObject(event);
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
SetEventSlot(
    PDEVICE_STATE DeviceState,
    ULONG Slot,
    HANDLE EventHandle
    )
{
    PVOID event;
    PVOID old;
    NTSTATUS status;

    PAGED_CODE();

    if (Slot >= EVENT_SLOT_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    if (EventHandle == NULL) {
        ClearEventSlot(DeviceState, Slot);
        return STATUS_SUCCESS;
    }
    status = ObReferenceObjectByHandle(EventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, NULL);
    if (!NT_SUCCESS(status)) {
        ClearEventSlot(DeviceState, Slot);
        return status;
    }
    // A slot holds one reference; the event it held before is let go.
    old = ExchangeEventSlot(DeviceState, Slot, static_cast<PKEVENT>(event));
    if (old != NULL) {
        ObDereferenceObject(old);
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
SignalEventSlot(
    PDEVICE_STATE DeviceState,
    ULONG Slot
    )
{
    KIRQL irql;

    NT_ASSERT(Slot < EVENT_SLOT_COUNT);
    KeAcquireSpinLock(&DeviceState->EventSlotLock, &irql);
    if (DeviceState->EventSlots[Slot] != NULL) {
        KeSetEvent(DeviceState->EventSlots[Slot], 0, FALSE);
    }
    KeReleaseSpinLock(&DeviceState->EventSlotLock, irql);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
NotifyDeviceRemoval(
    PDEVICE_STATE DeviceState
    )
{
    CUsbCommon* engine = DeviceState->Engine;
    ULONG slot;

    PAGED_CODE();

    InterlockedExchange(&engine->Stopping, 1);
    engine->SaveRegistry(&engine->Settings, sizeof(engine->Settings));

    // Every program that shares the event hears it, however many wait on it.
    for (ULONG i = 0; i < REMOVAL_EVENT_SIGNALS; i++) {
        SignalEventSlot(DeviceState, EVENT_SLOT_REMOVAL);
    }
    for (slot = 0; slot < EVENT_SLOT_COUNT; slot++) {
        ClearEventSlot(DeviceState, slot);
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CreateDeviceState(
    PFDO_EXTENSION Extension
    )
{
    PDEVICE_STATE deviceState;
    NTSTATUS status;

    PAGED_CODE();

    deviceState = static_cast<PDEVICE_STATE>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(DEVICE_STATE), TAG_DEVICE_STATE));
    if (deviceState == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Extension->DeviceState = deviceState;
    InitializeListHead(&deviceState->AsioLink);

    deviceState->Engine = CUsbCommon::Create(Extension->Pdo, Extension->LowerDevice, deviceState);
    // Without the work item the engine streams as well; only a stream the
    // device starved waits for the next channel start to be restarted.
    if (deviceState->Engine != NULL) {
        deviceState->Engine->RestartWorkItem = IoAllocateWorkItem(Extension->Self);
    }
    deviceState->TransferBuffers =
        static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPoolNx, TRANSFER_BLOCK_BYTES, TAG_TRANSFER));
    // A page of its own, so that a user mapping shows nothing else.
    deviceState->StatusPage =
        static_cast<PCNTRL_STATUS_PAGE>(ExAllocatePoolZero(NonPagedPoolNx, PAGE_SIZE, TAG_TRANSFER));
    if (deviceState->Engine == NULL || deviceState->TransferBuffers == NULL || deviceState->StatusPage == NULL) {
        DestroyDeviceState(Extension);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = deviceState->Engine->LoadRegistry(deviceState->TransferBuffers, deviceState->StatusPage, TRUE);
    if (!NT_SUCCESS(status)) {
        DestroyDeviceState(Extension);
        return status;
    }
    AsioTableAddDevice(deviceState);
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
DestroyDeviceState(
    PFDO_EXTENSION Extension
    )
{
    PDEVICE_STATE deviceState = Extension->DeviceState;
    ULONG slot;

    PAGED_CODE();

    if (deviceState == NULL || InterlockedExchange(&deviceState->Busy, 1) != 0) {
        return;
    }

    UnmapAllStatusPages(deviceState);
    // Out of the list before the engine goes: a release of the ASIO memory
    // must not reach for its ring slots any more.
    AsioTableRemoveDevice(deviceState);
    if (deviceState->Engine != NULL) {
        // Stops streaming and saves the settings.
        CUsbCommon::Destroy(deviceState->Engine);
        deviceState->Engine = NULL;
    }
    for (slot = 0; slot < EVENT_SLOT_COUNT; slot++) {
        ClearEventSlot(deviceState, slot);
    }
    if (deviceState->TransferBuffers != NULL) {
        ExFreePoolWithTag(deviceState->TransferBuffers, TAG_TRANSFER);
    }
    if (deviceState->StatusPage != NULL) {
        ExFreePoolWithTag(deviceState->StatusPage, TAG_TRANSFER);
    }
    Extension->DeviceState = NULL;
    ExFreePoolWithTag(deviceState, TAG_DEVICE_STATE);
}
