// The status page's user mappings: the control panel's and the ASIO driver's
// views, one per process and side, and their teardown. The page itself is
// made and freed with the device state.
//
// Views are kept per process because several programs may hold one at the
// same time (a second ASIO host that opens the device while the first is
// idle, a panel started twice): a map or unmap only ever touches the
// caller's own view.
#include "cntrldrv.h"

// Tokens answered as PageToken. The ASIO driver uses its token as the owner
// key of the shared memory, so it must be unique; it tells user mode
// nothing about kernel addresses.
static volatile LONG64 g_LastPageToken;

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
MapIntoCallingProcess(
    PMDL Mdl,
    ULONG Priority,
    PVOID* UserAddress
    )
{
    NTSTATUS status = STATUS_SUCCESS;
    PVOID address = NULL;

    PAGED_CODE();

    // A user-mode mapping raises instead of returning NULL.
    __try {
        address = MmMapLockedPagesSpecifyCache(Mdl, UserMode, MmCached, NULL, FALSE, Priority);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (NT_SUCCESS(status) && address == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    *UserAddress = address;
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static BOOLEAN
ProcessHasEnded(
    PEPROCESS Process
    )
{
    LARGE_INTEGER noWait;

    PAGED_CODE();

    noWait.QuadPart = 0;
    return KeWaitForSingleObject(Process, Executive, KernelMode, FALSE, &noWait) != STATUS_TIMEOUT;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
UnmapFromProcess(
    PEPROCESS Process,
    PVOID UserAddress,
    PMDL Mdl
    )
{
    KAPC_STATE apcState;

    PAGED_CODE();

    if (Process == PsGetCurrentProcess()) {
        MmUnmapLockedPages(UserAddress, Mdl);
        return;
    }
    // A process that has ended took its view with it.
    if (!ProcessHasEnded(Process)) {
        KeStackAttachProcess(Process, &apcState);
        MmUnmapLockedPages(UserAddress, Mdl);
        KeUnstackDetachProcess(&apcState);
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static VOID
ReleaseMapping(
    PSTATUS_PAGE_MAPPING Mapping
    )
{
    PAGED_CODE();

    NT_ASSERT(Mapping->Mdl != NULL);
    UnmapFromProcess(Mapping->Process, Mapping->UserAddress, Mapping->Mdl);
    IoFreeMdl(Mapping->Mdl);
    ObDereferenceObject(Mapping->Process);
    RtlZeroMemory(Mapping, sizeof(*Mapping));
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static PSTATUS_PAGE_MAPPING
FindMapping(
    PSTATUS_PAGE_MAPPING Table,
    PEPROCESS Process
    )
{
    for (ULONG i = 0; i < STATUS_PAGE_MAPPINGS_PER_SIDE; i++) {
        if (Table[i].Mdl != NULL && Table[i].Process == Process) {
            return &Table[i];
        }
    }
    return NULL;
}

// A free entry; an entry whose process has ended is given up for it.
_IRQL_requires_max_(PASSIVE_LEVEL)
static PSTATUS_PAGE_MAPPING
FreeMappingEntry(
    PSTATUS_PAGE_MAPPING Table
    )
{
    PAGED_CODE();

    for (ULONG i = 0; i < STATUS_PAGE_MAPPINGS_PER_SIDE; i++) {
        if (Table[i].Mdl == NULL) {
            return &Table[i];
        }
    }
    for (ULONG i = 0; i < STATUS_PAGE_MAPPINGS_PER_SIDE; i++) {
        if (ProcessHasEnded(Table[i].Process)) {
            ReleaseMapping(&Table[i]);
            return &Table[i];
        }
    }
    return NULL;
}

// Unmaps the caller's view of one side, then maps a new one on Flag 1. The
// table mutex is held.
_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
RemapStatusPage(
    PDEVICE_STATE DeviceState,
    PSTATUS_PAGE_MAPPING Table,
    ULONG Flag,
    PCNTRL_COMMAND_BLOCK Block,
    BOOLEAN ReportFailure
    )
{
    PEPROCESS caller = PsGetCurrentProcess();
    PSTATUS_PAGE_MAPPING mapping;
    PMDL mdl;
    PVOID userAddress;
    NTSTATUS status;

    PAGED_CODE();

    mapping = FindMapping(Table, caller);
    if (mapping != NULL) {
        ReleaseMapping(mapping);
    }
    if (Flag != 1) {
        return STATUS_SUCCESS;
    }

    mapping = FreeMappingEntry(Table);
    if (mapping == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mdl = IoAllocateMdl(DeviceState->StatusPage, sizeof(CNTRL_STATUS_PAGE), FALSE, FALSE, NULL);
    if (mdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);
    status = MapIntoCallingProcess(mdl, NormalPagePriority, &userAddress);
    if (!NT_SUCCESS(status)) {
        if (ReportFailure) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "failed MmMapLockedPagesSpecifyCache %X\n", status);
        }
        IoFreeMdl(mdl);
        return status;
    }

    ObReferenceObject(caller);
    mapping->Mdl = mdl;
    mapping->UserAddress = userAddress;
    mapping->Process = caller;
    mapping->Token = static_cast<ULONGLONG>(InterlockedIncrement64(&g_LastPageToken));
    Block->PageAddress = reinterpret_cast<ULONG_PTR>(userAddress);
    Block->PageToken = mapping->Token;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
MapStatusPageForPanel(
    PDEVICE_STATE DeviceState,
    ULONG Flag,
    PCNTRL_COMMAND_BLOCK Block
    )
{
    NTSTATUS status;

    PAGED_CODE();

    AcquireAsioTable();
    status = RemapStatusPage(DeviceState, DeviceState->PanelMappings, Flag, Block, FALSE);
    ReleaseAsioTable();
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
MapStatusPageForAsio(
    PDEVICE_STATE DeviceState,
    ULONG Flag,
    PCNTRL_COMMAND_BLOCK Block
    )
{
    NTSTATUS status;

    PAGED_CODE();

    AcquireAsioTable();
    status = RemapStatusPage(DeviceState, DeviceState->AsioMappings, Flag, Block, TRUE);
    ReleaseAsioTable();
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
UnmapCallerAsioStatusPage(
    PDEVICE_STATE DeviceState
    )
{
    PSTATUS_PAGE_MAPPING mapping;

    PAGED_CODE();

    AcquireAsioTable();
    mapping = FindMapping(DeviceState->AsioMappings, PsGetCurrentProcess());
    if (mapping != NULL) {
        ReleaseMapping(mapping);
    }
    ReleaseAsioTable();
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
UnmapAllStatusPages(
    PDEVICE_STATE DeviceState
    )
{
    PAGED_CODE();

    AcquireAsioTable();
    for (ULONG i = 0; i < STATUS_PAGE_MAPPINGS_PER_SIDE; i++) {
        if (DeviceState->PanelMappings[i].Mdl != NULL) {
            ReleaseMapping(&DeviceState->PanelMappings[i]);
        }
        if (DeviceState->AsioMappings[i].Mdl != NULL) {
            ReleaseMapping(&DeviceState->AsioMappings[i]);
        }
    }
    ReleaseAsioTable();
}
