// The device state: what a started device owns (the engine, the status page
// and its user mappings, the transfer buffers, the event slots), its
// creation at START and its teardown, and the notice of a stop or removal.
#include "cntrldrv.h"

static VOID
ClearEventSlot(
    PDEVICE_STATE DeviceState,
    ULONG Slot
    )
{
    PVOID event = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&DeviceState->EventSlots[Slot]), NULL);
    if (event != NULL) {
        ObDereferenceObject(event);
    }
}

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
    old = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&DeviceState->EventSlots[Slot]), event);
    if (old != NULL) {
        ObDereferenceObject(old);
    }
    return STATUS_SUCCESS;
}

VOID
SignalEventSlot(
    PDEVICE_STATE DeviceState,
    ULONG Slot
    )
{
    PKEVENT event = DeviceState->EventSlots[Slot];
    if (event != NULL) {
        KeSetEvent(event, 0, FALSE);
    }
}

VOID
NotifyDeviceRemoval(
    PDEVICE_STATE DeviceState
    )
{
    CUsbCommon* engine = DeviceState->Engine;
    PKEVENT removal;
    ULONG slot;

    InterlockedExchange(&engine->Stopping, 1);
    engine->SaveRegistry(&engine->Settings, sizeof(engine->Settings));

    // Every program that shares the event hears it, however many wait on it.
    removal = DeviceState->EventSlots[EVENT_SLOT_REMOVAL];
    if (removal != NULL) {
        for (ULONG i = 0; i < REMOVAL_EVENT_SIGNALS; i++) {
            KeSetEvent(removal, 0, FALSE);
        }
    }
    for (slot = 0; slot < EVENT_SLOT_COUNT; slot++) {
        ClearEventSlot(DeviceState, slot);
    }
}

// A user mapping goes in the context of the process that holds it; a
// process that has ended took its view with it.
static VOID
UnmapStatusPage(
    PSTATUS_PAGE_MAPPING Mapping
    )
{
    LARGE_INTEGER noWait;
    KAPC_STATE apcState;

    if (Mapping->Mdl == NULL) {
        return;
    }
    if (Mapping->Process == PsGetCurrentProcess()) {
        MmUnmapLockedPages(Mapping->UserAddress, Mapping->Mdl);
    } else {
        noWait.QuadPart = 0;
        if (KeWaitForSingleObject(Mapping->Process, Executive, KernelMode, FALSE, &noWait) == STATUS_TIMEOUT) {
            KeStackAttachProcess(Mapping->Process, &apcState);
            MmUnmapLockedPages(Mapping->UserAddress, Mapping->Mdl);
            KeUnstackDetachProcess(&apcState);
        }
    }
    IoFreeMdl(Mapping->Mdl);
    ObDereferenceObject(Mapping->Process);
    RtlZeroMemory(Mapping, sizeof(*Mapping));
}

NTSTATUS
CreateDeviceState(
    PFDO_EXTENSION Extension
    )
{
    PDEVICE_STATE deviceState;
    NTSTATUS status;

    deviceState = static_cast<PDEVICE_STATE>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(DEVICE_STATE), TAG_DEVICE_STATE));
    if (deviceState == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Extension->DeviceState = deviceState;

    deviceState->Engine = CUsbCommon::Create(Extension->Pdo, Extension->LowerDevice, deviceState);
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
    return STATUS_SUCCESS;
}

VOID
DestroyDeviceState(
    PFDO_EXTENSION Extension
    )
{
    PDEVICE_STATE deviceState = Extension->DeviceState;
    ULONG slot;

    if (deviceState == NULL || InterlockedExchange(&deviceState->Busy, 1) != 0) {
        return;
    }

    UnmapStatusPage(&deviceState->PanelMapping);
    UnmapStatusPage(&deviceState->AsioMapping);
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
