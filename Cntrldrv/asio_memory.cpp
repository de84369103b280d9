// The ASIO shared memory: one allocation per driver, mapped into the ASIO
// host that asked for it, holding the rings that the engines of every
// device read and write; its allocation and release commands, and the ring
// slots through which an engine reaches a registered ring.
//
// Lock order: the driver-wide table mutex, then an engine's playback lock,
// then its capture lock.
#include "cntrldrv.h"

#include "asio_ring.h"

// What the whole driver shares: the one record, and every device state
// whose engine may point into it.
typedef struct _ASIO_MEMORY_TABLE {
    KMUTEX Mutex;
    PASIO_SHARED_MEMORY Memory;
    LIST_ENTRY Devices;
} ASIO_MEMORY_TABLE;

static ASIO_MEMORY_TABLE g_AsioTable;

// Ring headers accepted at registration.
#define RING_MIN_DATA_OFFSET 32
#define RING_MAX_DATA_OFFSET sizeof(ASIO_RING_HEADER)
#define RING_BYTES_PER_SAMPLE sizeof(LONG)
#define RING_MAX_CAPACITY 0x1000000u

VOID
InitializeAsioMemoryTable()
{
    KeInitializeMutex(&g_AsioTable.Mutex, 0);
    g_AsioTable.Memory = NULL;
    InitializeListHead(&g_AsioTable.Devices);
}

VOID
DeleteAsioMemoryTable()
{
    // The memory outlives the devices; the driver's end is its last chance.
    ReleaseAsioMemory();
}

VOID
AcquireAsioTable()
{
    KeWaitForSingleObject(&g_AsioTable.Mutex, Executive, KernelMode, FALSE, NULL);
}

VOID
ReleaseAsioTable()
{
    KeReleaseMutex(&g_AsioTable.Mutex, FALSE);
}

VOID
AsioTableAddDevice(
    PDEVICE_STATE DeviceState
    )
{
    AcquireAsioTable();
    InsertTailList(&g_AsioTable.Devices, &DeviceState->AsioLink);
    ReleaseAsioTable();
}

VOID
AsioTableRemoveDevice(
    PDEVICE_STATE DeviceState
    )
{
    AcquireAsioTable();
    RemoveEntryList(&DeviceState->AsioLink);
    InitializeListHead(&DeviceState->AsioLink);
    // Out of the list, a release of the memory no longer reaches this
    // engine, whose streams may still run until it is destroyed: it lets go
    // of the rings now.
    if (DeviceState->Engine != NULL) {
        ClearAsioRingSlots(DeviceState->Engine);
    }
    ReleaseAsioTable();
}

VOID
ClearAsioRingSlots(
    CUsbCommon* Engine
    )
{
    // Under both locks: once they are released, no completion routine is
    // still inside a ring it found before.
    Engine->Router.WithdrawAllRings();
}

NTSTATUS
AllocateAsioMemory(
    ULONG Size,
    PASIO_SHARED_MEMORY* Memory
    )
{
    PASIO_SHARED_MEMORY record;
    ULONG bytes;
    PVOID buffer = NULL;
    PMDL mdl = NULL;
    PVOID userAddress;

    *Memory = NULL;
    record = static_cast<PASIO_SHARED_MEMORY>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(ASIO_SHARED_MEMORY), TAG_ASIO_MEMORY));
    if (record == NULL) {
        goto Fail;
    }
    // A user view is made of whole pages: a block that shared its last page
    // with other pool would show that pool to the process.
    bytes = static_cast<ULONG>(ROUND_TO_PAGES(Size));
    buffer = ExAllocatePoolZero(NonPagedPoolNx, bytes, TAG_ASIO_MEMORY);
    if (buffer == NULL) {
        goto Fail;
    }
    mdl = IoAllocateMdl(buffer, bytes, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        goto Fail;
    }
    MmBuildMdlForNonPagedPool(mdl);
    if (!NT_SUCCESS(MapIntoCallingProcess(mdl, NormalPagePriority | MdlMappingNoExecute, &userAddress))) {
        goto Fail;
    }
    RtlZeroMemory(buffer, bytes);

    record->Mdl = mdl;
    record->KernelAddress = buffer;
    record->UserAddress = userAddress;
    record->Size = Size;
    record->MappedBytes = bytes;
    record->Process = PsGetCurrentProcess();
    ObReferenceObject(record->Process);
    *Memory = record;
    return STATUS_SUCCESS;

Fail:
    if (mdl != NULL) {
        IoFreeMdl(mdl);
    }
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, TAG_ASIO_MEMORY);
    }
    if (record != NULL) {
        ExFreePoolWithTag(record, TAG_ASIO_MEMORY);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

VOID
FreeAsioMemory(
    PASIO_SHARED_MEMORY Memory
    )
{
    UnmapFromProcess(Memory->Process, Memory->UserAddress, Memory->Mdl);
    ObDereferenceObject(Memory->Process);
    IoFreeMdl(Memory->Mdl);
    ExFreePoolWithTag(Memory->KernelAddress, TAG_ASIO_MEMORY);
    ExFreePoolWithTag(Memory, TAG_ASIO_MEMORY);
}

VOID
ReleaseAsioMemory()
{
    PLIST_ENTRY entry;
    PDEVICE_STATE deviceState;

    AcquireAsioTable();
    if (g_AsioTable.Memory != NULL) {
        // Every device's engine may hold rings of this memory, not only the
        // one the command came through.
        for (entry = g_AsioTable.Devices.Flink; entry != &g_AsioTable.Devices; entry = entry->Flink) {
            deviceState = CONTAINING_RECORD(entry, DEVICE_STATE, AsioLink);
            if (deviceState->Engine != NULL) {
                ClearAsioRingSlots(deviceState->Engine);
            }
        }
        FreeAsioMemory(g_AsioTable.Memory);
        g_AsioTable.Memory = NULL;
    }
    ReleaseAsioTable();
}

PASIO_SHARED_MEMORY
FindAsioMemory(
    ULONGLONG OwnerKey
    )
{
    PASIO_SHARED_MEMORY memory = g_AsioTable.Memory;

    if (OwnerKey == 0 || memory == NULL || memory->OwnerKey != OwnerKey) {
        return NULL;
    }
    return memory;
}

BOOLEAN
IsInsideAsioMemory(
    const VOID* Address,
    SIZE_T Length
    )
{
    PASIO_SHARED_MEMORY memory = g_AsioTable.Memory;
    ULONG_PTR start;
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(Address);

    if (memory == NULL) {
        return FALSE;
    }
    start = reinterpret_cast<ULONG_PTR>(memory->KernelAddress);
    return address >= start && Length <= memory->Size && address - start <= memory->Size - Length;
}

// The ASIO host of some device is streaming: its ASIO channels run and it
// has answered a notification lately. Memory in use then is not released.
static BOOLEAN
AsioMemoryInUse()
{
    PLIST_ENTRY entry;
    PDEVICE_STATE deviceState;
    CUsbCommon* engine;

    for (entry = g_AsioTable.Devices.Flink; entry != &g_AsioTable.Devices; entry = entry->Flink) {
        deviceState = CONTAINING_RECORD(entry, DEVICE_STATE, AsioLink);
        engine = deviceState->Engine;
        if (engine == NULL || deviceState->StatusPage == NULL) {
            continue;
        }
        if ((engine->Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) != 0 ||
             engine->Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT) != 0) &&
            deviceState->StatusPage->AsioAliveCountdown != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Whether the process still has the ASIO side of some device's status page
// mapped: its host holds the device from its open to its close.
static BOOLEAN
ProcessHoldsAsioPage(
    PEPROCESS Process
    )
{
    LARGE_INTEGER noWait;
    PLIST_ENTRY entry;
    PDEVICE_STATE deviceState;

    noWait.QuadPart = 0;
    if (KeWaitForSingleObject(Process, Executive, KernelMode, FALSE, &noWait) != STATUS_TIMEOUT) {
        return FALSE;  // ended: its views went with it
    }
    for (entry = g_AsioTable.Devices.Flink; entry != &g_AsioTable.Devices; entry = entry->Flink) {
        deviceState = CONTAINING_RECORD(entry, DEVICE_STATE, AsioLink);
        for (ULONG i = 0; i < STATUS_PAGE_MAPPINGS_PER_SIDE; i++) {
            if (deviceState->AsioMappings[i].Mdl != NULL && deviceState->AsioMappings[i].Process == Process) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

// The memory belongs to another ASIO host, from the allocation that made it
// (its createBuffers) to the release (its disposeBuffers): one streaming,
// or one in another process that is still open on a device. A host that
// went without letting go (its process ended, or it closed) holds nothing.
// The table mutex is held.
static BOOLEAN
AsioMemoryHeldByAnother(
    PASIO_SHARED_MEMORY Memory,
    ULONGLONG OwnerKey
    )
{
    if (Memory == NULL || Memory->OwnerKey == OwnerKey) {
        return FALSE;
    }
    if (AsioMemoryInUse()) {
        return TRUE;
    }
    return Memory->Process != PsGetCurrentProcess() && ProcessHoldsAsioPage(Memory->Process);
}

static NTSTATUS
RefuseMemoryInUse(
    ULONGLONG UserPointer
    )
{
    if (UserPointer != 0) {
        WriteUserAddress(NULL, UserPointer, 0);
    }
    return STATUS_UNSUCCESSFUL;
}

// Every check comes before anything is released, and the new memory is made
// before the old goes, so a refused or failed request leaves the memory, its
// mapping and the rings as they were.
NTSTATUS
AsioAllocateMemoryCommand(
    PDEVICE_STATE DeviceState,
    PCNTRL_COMMAND_BLOCK Block
    )
{
    const ULONGLONG ownerKey = Block->OwnerKey;
    const ULONG size = Block->AllocationSize;
    const ULONGLONG userPointer = Block->UserPointer;
    PASIO_SHARED_MEMORY existing;
    PASIO_SHARED_MEMORY fresh;
    NTSTATUS status;

    AcquireAsioTable();

    // The host that lets go of its memory lets go of its page as well.
    if (Block->Flag == 0 && Block->PageAddress != 0 && Block->PageToken != 0) {
        UnmapCallerAsioStatusPage(DeviceState);
    }

    existing = g_AsioTable.Memory;
    if (size == 0) {
        if (AsioMemoryHeldByAnother(existing, ownerKey)) {
            status = RefuseMemoryInUse(userPointer);
            goto Done;
        }
        ReleaseAsioMemory();
        status = STATUS_SUCCESS;
        goto Done;
    }
    // Owner 0 can own nothing, so its request is invalid before it could be
    // told that the memory is busy.
    if (ownerKey == 0) {
        status = STATUS_INVALID_PARAMETER;
        goto Done;
    }
    if (existing != NULL && existing->OwnerKey != ownerKey && AsioMemoryHeldByAnother(existing, ownerKey)) {
        status = RefuseMemoryInUse(userPointer);
        goto Done;
    }
    if (existing != NULL && existing->OwnerKey == ownerKey && AsioMemoryInUse()) {
        status = RefuseMemoryInUse(userPointer);
        goto Done;
    }
    if (size > ASIO_MEMORY_MAX_BYTES) {
        status = STATUS_INVALID_PARAMETER;
        goto Done;
    }

    status = AllocateAsioMemory(size, &fresh);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    fresh->OwnerKey = ownerKey;
    status = WriteUserAddress(NULL, userPointer, reinterpret_cast<ULONG_PTR>(fresh->UserAddress));
    if (!NT_SUCCESS(status)) {
        FreeAsioMemory(fresh);
        goto Done;
    }
    if (existing != NULL) {
        if (existing->OwnerKey == ownerKey) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "ELSE ASIO DEALLOCATE Clear %X\n",
                       static_cast<ULONG>(ownerKey));
        }
        ReleaseAsioMemory();
    }
    g_AsioTable.Memory = fresh;

Done:
    ReleaseAsioTable();
    return status;
}

NTSTATUS
AsioRegisterRingCommand(
    PDEVICE_STATE DeviceState,
    PCNTRL_COMMAND_BLOCK Block
    )
{
    const ULONG direction = Block->Direction;
    const ULONG channel = Block->Channel;
    const ULONGLONG ringAddress = Block->RingAddress;
    PASIO_SHARED_MEMORY memory;
    PASIO_RING_HEADER header = NULL;
    ULONGLONG userAddress;
    ULONGLONG offset;
    NTSTATUS status;

    if (direction >= CLIENT_DIRECTIONS || channel >= CNTRL_CHANNELS) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceState->Engine == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    AcquireAsioTable();
    if (ringAddress != 0) {
        // Only a lookup: a stale or foreign key must not cost the owner its memory.
        memory = FindAsioMemory(Block->OwnerKey);
        if (memory == NULL) {
            status = STATUS_INVALID_PARAMETER;
            goto Done;
        }
        userAddress = reinterpret_cast<ULONG_PTR>(memory->UserAddress);
        if (ringAddress < userAddress) {
            status = STATUS_INVALID_PARAMETER;
            goto Done;
        }
        offset = ringAddress - userAddress;
        if (offset > memory->Size || memory->Size - offset < sizeof(ASIO_RING_HEADER)) {
            status = STATUS_INVALID_PARAMETER;
            goto Done;
        }
        header = reinterpret_cast<PASIO_RING_HEADER>(static_cast<PUCHAR>(memory->KernelAddress) + offset);
    }
    status = DeviceState->Engine->SetRingbufferAppMDL(CLIENT_SLOT_ASIO, direction, channel, header, Block->RingFlag);
    if (!NT_SUCCESS(status)) {
        status = STATUS_INVALID_PARAMETER;
    }

Done:
    ReleaseAsioTable();
    return status;
}

// One read of a header word that the owner process may rewrite at any time.
static inline ULONG
ReadSharedUlong(
    const uint32_t* Field
    )
{
    return *reinterpret_cast<const volatile uint32_t*>(Field);
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::SetRingbufferAppMDL(
    ULONG Slot,
    ULONG Direction,
    ULONG Channel,
    PASIO_RING_HEADER Header,
    ULONG RingFlag
    )
{
    PAGED_CODE();
    ULONG dataOffset = 0;
    ULONG bytesPerSample = 0;
    ULONG capacity = 0;
    BOOLEAN valid = FALSE;

    UNREFERENCED_PARAMETER(RingFlag);

    if (Slot >= CLIENT_SLOT_COUNT || Direction >= CLIENT_DIRECTIONS || Channel >= CNTRL_CHANNELS) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "SetRingbufferAppMDL: index out of range [%d][%d][%d]\n",
                   Slot, Direction, Channel);
        return STATUS_INVALID_PARAMETER;
    }

    AcquireAsioTable();
    // The header is a record with a 64-bit field and its index words are
    // accessed atomically: it must sit on its natural alignment, as the
    // host lays rings out anyway, and so must the samples.
    if (Header != NULL && reinterpret_cast<ULONG_PTR>(Header) % alignof(ASIO_RING_HEADER) == 0) {
        // Each field once, into locals: the checks and the descriptor must
        // see the same values, whatever the owner writes meanwhile.
        dataOffset = ReadSharedUlong(&Header->DataOffset);
        bytesPerSample = ReadSharedUlong(&Header->BytesPerSample);
        capacity = ReadSharedUlong(&Header->Capacity);
        valid = dataOffset >= RING_MIN_DATA_OFFSET && dataOffset <= RING_MAX_DATA_OFFSET &&
                dataOffset % sizeof(LONG) == 0 && bytesPerSample == RING_BYTES_PER_SAMPLE && capacity >= 1 &&
                capacity <= RING_MAX_CAPACITY && (capacity & (capacity - 1)) == 0 &&
                IsInsideAsioMemory(Header, dataOffset + static_cast<SIZE_T>(capacity) * RING_BYTES_PER_SAMPLE);
    }

    if (valid) {
        Router.PublishRing(Slot, Direction, Channel, Header, dataOffset, capacity, RING_BYTES_PER_SAMPLE);
    } else {
        Router.WithdrawRing(Slot, Direction, Channel);
    }
    ReleaseAsioTable();

    if (Header != NULL && !valid) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "KrbSetSlot: invalid ASIO ring buffer %p\n", Header);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}
