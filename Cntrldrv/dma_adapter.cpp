// The DMA adapter the child's standard bus interface hands out. The device
// has no DMA of its own (its audio moves over USB), but the audio port
// framework on the child asks its bus for an adapter and allocates its
// buffers through it: this one hands out non-paged pool and logical address 0.
//
// One adapter serves the whole driver. It remembers the last common buffer
// and the last map-register base it handed out; a free of either forgets it.
#include "cntrldrv.h"

#define DMA_ADAPTER_VERSION 1
#define MAP_REGISTER_BYTES PAGE_SIZE

typedef struct _EMULATED_DMA_ADAPTER {
    DMA_ADAPTER Adapter;            // first: the operations get this address
    PVOID volatile CommonBuffer;
    PVOID volatile MapRegisterBase;
} EMULATED_DMA_ADAPTER, *PEMULATED_DMA_ADAPTER;

static PUT_DMA_ADAPTER PutDmaAdapter;
static ALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
static FREE_COMMON_BUFFER FreeCommonBuffer;
static ALLOCATE_ADAPTER_CHANNEL AllocateAdapterChannel;
static FLUSH_ADAPTER_BUFFERS FlushAdapterBuffers;
static FREE_ADAPTER_CHANNEL FreeAdapterChannel;
static FREE_MAP_REGISTERS FreeMapRegisters;
static MAP_TRANSFER MapTransfer;
static GET_DMA_ALIGNMENT GetDmaAlignment;
static READ_DMA_COUNTER ReadDmaCounter;
static GET_SCATTER_GATHER_LIST GetScatterGatherList;
static PUT_SCATTER_GATHER_LIST PutScatterGatherList;
static CALCULATE_SCATTER_GATHER_LIST_SIZE CalculateScatterGatherList;
static BUILD_SCATTER_GATHER_LIST BuildScatterGatherList;
static BUILD_MDL_FROM_SCATTER_GATHER_LIST BuildMdlFromScatterGatherList;

// The operations after BuildMdlFromScatterGatherList stay empty.
static DMA_OPERATIONS EmulatedDmaOperations = {
    sizeof(DMA_OPERATIONS),
    PutDmaAdapter,
    AllocateCommonBuffer,
    FreeCommonBuffer,
    AllocateAdapterChannel,
    FlushAdapterBuffers,
    FreeAdapterChannel,
    FreeMapRegisters,
    MapTransfer,
    GetDmaAlignment,
    ReadDmaCounter,
    GetScatterGatherList,
    PutScatterGatherList,
    CalculateScatterGatherList,
    BuildScatterGatherList,
    BuildMdlFromScatterGatherList,
};

static EMULATED_DMA_ADAPTER EmulatedDmaAdapter = {
    {DMA_ADAPTER_VERSION, sizeof(DMA_ADAPTER), &EmulatedDmaOperations},
    NULL,
    NULL,
};

static PEMULATED_DMA_ADAPTER
EmulatedAdapterOf(
    PDMA_ADAPTER DmaAdapter
    )
{
    return CONTAINING_RECORD(DmaAdapter, EMULATED_DMA_ADAPTER, Adapter);
}

// Forgets Buffer when it is the one remembered in Slot.
static VOID
Forget(
    PVOID volatile* Slot,
    PVOID Buffer
    )
{
    InterlockedCompareExchangePointer(Slot, NULL, Buffer);
}

// The adapter is static and outlives a driver image unloaded and loaded
// again in the same process: a new load starts with nothing remembered.
VOID
ResetEmulatedDmaAdapter()
{
    InterlockedExchangePointer(&EmulatedDmaAdapter.CommonBuffer, NULL);
    InterlockedExchangePointer(&EmulatedDmaAdapter.MapRegisterBase, NULL);
}

// At unload every stack that could have used the adapter is gone: what a
// client left allocated and the adapter still remembers is freed here
// rather than leaked into the next load.
VOID
ReleaseEmulatedDmaAdapter()
{
    PVOID buffer = InterlockedExchangePointer(&EmulatedDmaAdapter.CommonBuffer, NULL);
    PVOID base = InterlockedExchangePointer(&EmulatedDmaAdapter.MapRegisterBase, NULL);

    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, TAG_DMA_COMMON_BUFFER);
    }
    if (base != NULL) {
        ExFreePoolWithTag(base, TAG_DMA_MAP_REGISTERS);
    }
}

PDMA_ADAPTER
GetEmulatedDmaAdapter(
    PVOID Context,
    PDEVICE_DESCRIPTION DeviceDescriptor,
    PULONG NumberOfMapRegisters
    )
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DeviceDescriptor);
    UNREFERENCED_PARAMETER(NumberOfMapRegisters);

    return &EmulatedDmaAdapter.Adapter;
}

static VOID
PutDmaAdapter(
    PDMA_ADAPTER DmaAdapter
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
}

static PVOID
AllocateCommonBuffer(
    PDMA_ADAPTER DmaAdapter,
    ULONG Length,
    PPHYSICAL_ADDRESS LogicalAddress,
    BOOLEAN CacheEnabled
    )
{
    PVOID buffer;

    UNREFERENCED_PARAMETER(CacheEnabled);

    if (Length == 0) {
        return NULL;
    }
    buffer = ExAllocatePoolWithTag(NonPagedPoolNx, Length, TAG_DMA_COMMON_BUFFER);
    if (buffer == NULL) {
        return NULL;
    }
    InterlockedExchangePointer(&EmulatedAdapterOf(DmaAdapter)->CommonBuffer, buffer);
    if (LogicalAddress != NULL) {
        LogicalAddress->QuadPart = 0;
    }
    return buffer;
}

static VOID
FreeCommonBuffer(
    PDMA_ADAPTER DmaAdapter,
    ULONG Length,
    PHYSICAL_ADDRESS LogicalAddress,
    PVOID VirtualAddress,
    BOOLEAN CacheEnabled
    )
{
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(LogicalAddress);
    UNREFERENCED_PARAMETER(CacheEnabled);

    if (VirtualAddress == NULL) {
        return;
    }
    Forget(&EmulatedAdapterOf(DmaAdapter)->CommonBuffer, VirtualAddress);
    ExFreePoolWithTag(VirtualAddress, TAG_DMA_COMMON_BUFFER);
}

// The channel is free at once: the execution routine runs before this
// returns, with the device's current request.
static NTSTATUS
AllocateAdapterChannel(
    PDMA_ADAPTER DmaAdapter,
    PDEVICE_OBJECT DeviceObject,
    ULONG NumberOfMapRegisters,
    PDRIVER_CONTROL ExecutionRoutine,
    PVOID Context
    )
{
    PVOID base;

    // A count whose bytes do not fit a ULONG cannot be allocated either.
    if (NumberOfMapRegisters == 0 || NumberOfMapRegisters > MAXULONG / MAP_REGISTER_BYTES) {
        return STATUS_UNSUCCESSFUL;
    }
    base = ExAllocatePoolWithTag(NonPagedPoolNx, NumberOfMapRegisters * MAP_REGISTER_BYTES, TAG_DMA_MAP_REGISTERS);
    if (base == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedExchangePointer(&EmulatedAdapterOf(DmaAdapter)->MapRegisterBase, base);
    ExecutionRoutine(DeviceObject, DeviceObject->CurrentIrp, base, Context);
    return STATUS_SUCCESS;
}

static BOOLEAN
FlushAdapterBuffers(
    PDMA_ADAPTER DmaAdapter,
    PMDL Mdl,
    PVOID MapRegisterBase,
    PVOID CurrentVa,
    ULONG Length,
    BOOLEAN WriteToDevice
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(Mdl);
    UNREFERENCED_PARAMETER(MapRegisterBase);
    UNREFERENCED_PARAMETER(CurrentVa);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(WriteToDevice);

    return TRUE;
}

static VOID
FreeAdapterChannel(
    PDMA_ADAPTER DmaAdapter
    )
{
    PVOID base = InterlockedExchangePointer(&EmulatedAdapterOf(DmaAdapter)->MapRegisterBase, NULL);

    if (base != NULL) {
        ExFreePoolWithTag(base, TAG_DMA_MAP_REGISTERS);
    }
}

// A base freed here is forgotten too, so that a later FreeAdapterChannel
// does not free it a second time.
static VOID
FreeMapRegisters(
    PDMA_ADAPTER DmaAdapter,
    PVOID MapRegisterBase,
    ULONG NumberOfMapRegisters
    )
{
    UNREFERENCED_PARAMETER(NumberOfMapRegisters);

    if (MapRegisterBase == NULL) {
        return;
    }
    Forget(&EmulatedAdapterOf(DmaAdapter)->MapRegisterBase, MapRegisterBase);
    ExFreePoolWithTag(MapRegisterBase, TAG_DMA_MAP_REGISTERS);
}

static PHYSICAL_ADDRESS
MapTransfer(
    PDMA_ADAPTER DmaAdapter,
    PMDL Mdl,
    PVOID MapRegisterBase,
    PVOID CurrentVa,
    PULONG Length,
    BOOLEAN WriteToDevice
    )
{
    PHYSICAL_ADDRESS address;

    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(Mdl);
    UNREFERENCED_PARAMETER(MapRegisterBase);
    UNREFERENCED_PARAMETER(CurrentVa);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(WriteToDevice);

    address.QuadPart = 0;
    return address;
}

static ULONG
GetDmaAlignment(
    PDMA_ADAPTER DmaAdapter
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    return 0;
}

static ULONG
ReadDmaCounter(
    PDMA_ADAPTER DmaAdapter
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    return 0;
}

static NTSTATUS
GetScatterGatherList(
    PDMA_ADAPTER DmaAdapter,
    PDEVICE_OBJECT DeviceObject,
    PMDL Mdl,
    PVOID CurrentVa,
    ULONG Length,
    PDRIVER_LIST_CONTROL ExecutionRoutine,
    PVOID Context,
    BOOLEAN WriteToDevice
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Mdl);
    UNREFERENCED_PARAMETER(CurrentVa);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(ExecutionRoutine);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(WriteToDevice);
    return STATUS_SUCCESS;
}

static VOID
PutScatterGatherList(
    PDMA_ADAPTER DmaAdapter,
    PSCATTER_GATHER_LIST ScatterGather,
    BOOLEAN WriteToDevice
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(ScatterGather);
    UNREFERENCED_PARAMETER(WriteToDevice);
}

static NTSTATUS
CalculateScatterGatherList(
    PDMA_ADAPTER DmaAdapter,
    PMDL Mdl,
    PVOID CurrentVa,
    ULONG Length,
    PULONG ScatterGatherListSize,
    PULONG NumberOfMapRegisters
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(Mdl);
    UNREFERENCED_PARAMETER(CurrentVa);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(ScatterGatherListSize);
    UNREFERENCED_PARAMETER(NumberOfMapRegisters);
    return STATUS_SUCCESS;
}

static NTSTATUS
BuildScatterGatherList(
    PDMA_ADAPTER DmaAdapter,
    PDEVICE_OBJECT DeviceObject,
    PMDL Mdl,
    PVOID CurrentVa,
    ULONG Length,
    PDRIVER_LIST_CONTROL ExecutionRoutine,
    PVOID Context,
    BOOLEAN WriteToDevice,
    PVOID ScatterGatherBuffer,
    ULONG ScatterGatherLength
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Mdl);
    UNREFERENCED_PARAMETER(CurrentVa);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(ExecutionRoutine);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(WriteToDevice);
    UNREFERENCED_PARAMETER(ScatterGatherBuffer);
    UNREFERENCED_PARAMETER(ScatterGatherLength);
    return STATUS_SUCCESS;
}

static NTSTATUS
BuildMdlFromScatterGatherList(
    PDMA_ADAPTER DmaAdapter,
    PSCATTER_GATHER_LIST ScatterGather,
    PMDL OriginalMdl,
    PMDL* TargetMdl
    )
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(ScatterGather);
    UNREFERENCED_PARAMETER(OriginalMdl);
    UNREFERENCED_PARAMETER(TargetMdl);
    return STATUS_SUCCESS;
}
