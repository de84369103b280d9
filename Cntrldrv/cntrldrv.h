// Lumoi2DRV's private declarations: pool tags, the device extensions of the
// FDO and of the child PDO, the per-device state, and the routines the
// driver's files call in one another.
#pragma once

#include <wdm.h>
#include <ntstrsafe.h>

#include "cntrl_interface.h"
#include "cntrl_child_interface.h"
#include "lumoi2drv.h"
#include "usb_common.h"

//
// Pool tags.
//
#define CNTRL_TAG(a, b, c, d) MAKEFOURCC(a, b, c, d)
#define TAG_ASIO_MEMORY CNTRL_TAG('Z', 'o', 'v', '2')     // ASIO shared memory
#define TAG_CONTEXT CNTRL_TAG('Z', 'o', 'v', '3')         // power contexts, device-relation lists
#define TAG_USB CNTRL_TAG('Z', 'o', 'v', '5')             // URBs, descriptors, transfer contexts
#define TAG_CHILD_ID CNTRL_TAG('Z', 'o', 'v', '6')        // loopback buffers, child id strings
#define TAG_FEEDBACK CNTRL_TAG('Z', 'o', 'v', '7')        // feedback values
#define TAG_TRANSFER CNTRL_TAG('Z', 'o', 'v', '8')        // transfer buffers, the status page
#define TAG_DEVICE_STATE CNTRL_TAG('Z', 'o', 'v', '9')    // the device state
#define TAG_USER_COPY CNTRL_TAG('Z', 'o', 'v', 'u')       // copies of user data
#define TAG_ENGINE CNTRL_TAG('P', 'c', 'N', 'w')          // the engine object
#define TAG_REGISTRY_PATH CNTRL_TAG('Z', 'o', 'v', '9')   // the driver's registry-path copy
#define TAG_DMA_COMMON_BUFFER CNTRL_TAG('Z', 'o', '1', '1')  // the emulated DMA adapter's common buffers
#define TAG_DMA_MAP_REGISTERS CNTRL_TAG('Z', 'o', '2', '2')  // the emulated DMA adapter's map registers

//
// PnP states of the FDO.
//
#define PNP_STATE_NOT_STARTED 0
#define PNP_STATE_STARTED 1
#define PNP_STATE_STOP_PENDING 2
#define PNP_STATE_REMOVE_PENDING 3
#define PNP_STATE_SURPRISE_REMOVED 4
#define PNP_STATE_REMOVED 5

//
// Event slots of the device state: events user mode hands over, signalled
// by the driver.
//
#define EVENT_SLOT_RATE_CHANGED 0
#define EVENT_SLOT_ASIO_1 1
#define EVENT_SLOT_ASIO_2 2
#define EVENT_SLOT_REMOVAL 4
#define EVENT_SLOT_COUNT 5

// The removal event is signalled this many times, so that every waiter of
// every program that shares it wakes.
#define REMOVAL_EVENT_SIGNALS 6

//
// The streaming transfer buffers: ten playback buffers of 16 KB, then ten
// capture buffers of 8 KB, in one non-paged block.
//
#define PLAYBACK_BUFFER_COUNT 10
#define PLAYBACK_BUFFER_BYTES (16 * 1024)
#define CAPTURE_BUFFER_COUNT 10
#define CAPTURE_BUFFER_BYTES (8 * 1024)
#define TRANSFER_BLOCK_BYTES (PLAYBACK_BUFFER_COUNT * PLAYBACK_BUFFER_BYTES + CAPTURE_BUFFER_COUNT * CAPTURE_BUFFER_BYTES)

// Minor functions that Windows' headers leave unnamed here.
#ifndef IRP_MN_QUERY_LEGACY_BUS_INFORMATION
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18
#endif
#define IRP_MN_RESERVED_0E 0x0E

// The child PDO's index, in its ids and its interface.
#define CHILD_INDEX 1

// One user mapping of the status page.
typedef struct _STATUS_PAGE_MAPPING {
    PMDL Mdl;
    PVOID UserAddress;
    PEPROCESS Process;  // referenced while the mapping exists
    ULONGLONG Token;    // what the map command answered as PageToken
} STATUS_PAGE_MAPPING, *PSTATUS_PAGE_MAPPING;

// Mappings of one side (panel or ASIO) of the status page: one per process,
// so that one program's map or unmap never takes another's view away.
#define STATUS_PAGE_MAPPINGS_PER_SIDE 8

//
// The child interface's tables (child_interface.cpp).
//
#define CHILD_CLIENT_DIRECTIONS 2
#define CHILD_CLIENT_ENDPOINTS 16
#define CHILD_CLIENT_PINS 16
#define CHILD_CLIENT_POINTER_ENTRIES 16
#define CHILD_PERIOD_ENDPOINTS 16
// Index Direction x 16 + EndpointIndex.
#define CHILD_PERIOD_ENTRIES (CLIENT_DIRECTIONS * CHILD_PERIOD_ENDPOINTS)

// CHILD_MSG_SET_CLIENT_ENTRY and CHILD_MSG_SET_CLIENT_POINTERS: kept for the
// WaveRT driver, read by nothing here.
typedef struct _CHILD_CLIENT_ENTRY {
    BOOLEAN Set;
    ULONGLONG Value16;
    ULONGLONG Value24;
} CHILD_CLIENT_ENTRY, *PCHILD_CLIENT_ENTRY;

typedef struct _CHILD_CLIENT_POINTERS {
    ULONGLONG Value8;
    ULONGLONG Value16;
} CHILD_CLIENT_POINTERS, *PCHILD_CLIENT_POINTERS;

// A WaveRT stream's period callback. Changed under the engine's playback and
// capture locks; each direction's completion advances its entries under its lock.
typedef struct _CHILD_PERIOD_ENTRY {
    ULONGLONG ClockSize;         // the caller's word at offset 16: the CHILD_PERIOD_CLOCK it reads, 0 for none
    ULONG Accumulated;           // frames since the last callback
    ULONG PeriodFrames;
    PCHILD_PERIOD_CALLBACK Callback;
    PVOID CallbackContext;
} CHILD_PERIOD_ENTRY, *PCHILD_PERIOD_ENTRY;

// What exists of a started device: made at START, destroyed at REMOVE (or at
// the next START after a STOP).
typedef struct _DEVICE_STATE {
    PCNTRL_STATUS_PAGE StatusPage;      // one whole page, tag "Zov8"
    STATUS_PAGE_MAPPING PanelMappings[STATUS_PAGE_MAPPINGS_PER_SIDE];
    STATUS_PAGE_MAPPING AsioMappings[STATUS_PAGE_MAPPINGS_PER_SIDE];
    // In the driver-wide list of device states (asio_memory.cpp), so that a
    // release of the ASIO shared memory reaches every device's ring slots.
    LIST_ENTRY AsioLink;
    PUCHAR TransferBuffers;             // TRANSFER_BLOCK_BYTES, tag "Zov8"
    PKEVENT EventSlots[EVENT_SLOT_COUNT];  // each referenced
    // Guards the slots: a command may clear a slot while a rate change or
    // a start signals it. Zeroed pool is a free lock.
    KSPIN_LOCK EventSlotLock;
    CUsbCommon* Engine;
    volatile LONG Busy;                 // teardown runs once

    //
    // The child interface (child_interface.cpp).
    //
    CHILD_CLIENT_ENTRY ClientEntries[CHILD_CLIENT_DIRECTIONS][CHILD_CLIENT_ENDPOINTS][CHILD_CLIENT_PINS];
    CHILD_CLIENT_POINTERS ClientPointers[CHILD_CLIENT_POINTER_ENTRIES];
    CHILD_PERIOD_ENTRY PeriodEntries[CHILD_PERIOD_ENTRIES];
    // The start flag CHILD_MSG_TAKE_START_FLAG hands out once; zeroed pool
    // means it has not been taken yet.
    volatile LONG StartFlagTaken;
} DEVICE_STATE, *PDEVICE_STATE;

// The first field of both extensions: how a dispatch routine tells them apart.
typedef struct _COMMON_EXTENSION {
    ULONG IsChild;
} COMMON_EXTENSION, *PCOMMON_EXTENSION;

// Pending IOCTL_CNTRL_NOTIFY requests, in a cancel-safe queue.
typedef struct _NOTIFY_QUEUE {
    IO_CSQ Csq;
    LIST_ENTRY PendingIrps;
    KSPIN_LOCK Lock;
} NOTIFY_QUEUE, *PNOTIFY_QUEUE;

typedef struct _FDO_EXTENSION {
    ULONG IsChild;  // 0
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
    PDRIVER_OBJECT DriverObject;

    IO_REMOVE_LOCK RemoveLock;
    volatile ULONG PnpState;
    ULONG SavedPnpState;
    DEVICE_POWER_STATE DevicePower;
    SYSTEM_POWER_STATE SystemPower;
    DEVICE_CAPABILITIES Capabilities;

    NOTIFY_QUEUE NotifyQueue;

    // The one child PDO; ChildMissing once the device was surprise-removed,
    // which leaves it out of later bus relations until REMOVE deletes it.
    PDEVICE_OBJECT ChildPdo[1];
    ULONG ChildCount;
    BOOLEAN ChildMissing;

    volatile LONG ChildInterfaceCount;

    // A START after a STOP replaces the device state under handles opened
    // before the stop: it waits out the commands running on the old one
    // and turns new ones away meanwhile.
    volatile LONG CommandsRunning;
    volatile LONG ReplacingDeviceState;
    // Set by the command that brings CommandsRunning to 0.
    KEVENT CommandsIdle;

    UNICODE_STRING InterfaceName;
    PDEVICE_STATE DeviceState;
} FDO_EXTENSION, *PFDO_EXTENSION;

typedef struct _CHILD_EXTENSION {
    ULONG IsChild;  // 1
    ULONG ChildIndex;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT ParentFdo;
} CHILD_EXTENSION, *PCHILD_EXTENSION;

// PnP requests change the state one at a time; dispatch routines and power
// requests read it on other threads.
inline VOID SetPnpState(PFDO_EXTENSION Extension, ULONG State)
{
    WriteULongRelease(&Extension->PnpState, State);
}

inline ULONG GetPnpState(PFDO_EXTENSION Extension)
{
    return ReadULongAcquire(&Extension->PnpState);
}

inline BOOLEAN IsChildDevice(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PCOMMON_EXTENSION>(DeviceObject->DeviceExtension)->IsChild != 0;
}

inline PFDO_EXTENSION FdoExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PFDO_EXTENSION>(DeviceObject->DeviceExtension);
}

inline PCHILD_EXTENSION ChildExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PCHILD_EXTENSION>(DeviceObject->DeviceExtension);
}

//
// driver_entry.cpp
//
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// Sends the IRP down and waits until it has come back; the IRP is the
// caller's to complete. PASSIVE_LEVEL.
NTSTATUS ForwardIrpSynchronous(PDEVICE_OBJECT LowerDevice, PIRP Irp);

//
// fdo_pnp.cpp, child_pdo.cpp
//
DRIVER_DISPATCH FdoDispatchPnp;
DRIVER_DISPATCH ChildDispatchPnp;
DRIVER_DISPATCH ChildDispatchPower;
NTSTATUS CreateChildPdo(PFDO_EXTENSION Extension);
// Sends a child request to the top of the parent's stack in a request of
// the driver's own; the child's request pends until that one is back.
NTSTATUS ChildForwardToParent(PCHILD_EXTENSION Child, PIRP Irp);
VOID DeleteChildPdo(PFDO_EXTENSION Extension);

//
// fdo_power.cpp
//
DRIVER_DISPATCH FdoDispatchPower;

//
// device_control.cpp
//
DRIVER_DISPATCH CntrlDispatchDeviceControl;
// A command is done with the device state: the last one wakes a START
// waiting to replace it.
VOID CommandDone(PFDO_EXTENSION Extension);

//
// device_state.cpp
//
NTSTATUS CreateDeviceState(PFDO_EXTENSION Extension);
VOID DestroyDeviceState(PFDO_EXTENSION Extension);
VOID NotifyDeviceRemoval(PDEVICE_STATE DeviceState);
// Puts the event a user-mode handle names into a slot (a NULL handle clears
// it); the calling process's handle, with EVENT_MODIFY_STATE access.
NTSTATUS SetEventSlot(PDEVICE_STATE DeviceState, ULONG Slot, HANDLE EventHandle);
VOID SignalEventSlot(PDEVICE_STATE DeviceState, ULONG Slot);

//
// notify_queue.cpp
//
VOID InitializeNotifyQueue(PNOTIFY_QUEUE Queue);
// Completes every queued request with Status.
VOID FlushNotifyQueue(PNOTIFY_QUEUE Queue, NTSTATUS Status);
// Completes the queued requests of one file object with STATUS_CANCELLED.
VOID CancelNotifyRequestsOfFile(PNOTIFY_QUEUE Queue, PFILE_OBJECT FileObject);

//
// Command interface: device_control.cpp (dispatch), commands_general.cpp,
// commands_asio.cpp, commands_settings.cpp (the three classes) and
// user_copy.cpp (the caller's memory).
//

// What one command works on. Block is the request's system buffer, at
// least CNTRL_COMMAND_BLOCK bytes, with every byte the caller did not send zeroed.
typedef struct _COMMAND_CONTEXT {
    PDEVICE_STATE DeviceState;
    PCNTRL_COMMAND_BLOCK Block;
    PIRP Irp;
} COMMAND_CONTEXT, *PCOMMAND_CONTEXT;

typedef NTSTATUS COMMAND_HANDLER(PCOMMAND_CONTEXT Context);
typedef COMMAND_HANDLER* PCOMMAND_HANDLER;

// One row of a class's dispatch table.
typedef struct _COMMAND_ENTRY {
    ULONG Command;
    PCOMMAND_HANDLER Handler;
} COMMAND_ENTRY;

NTSTATUS CntrlExecuteCommand(PDEVICE_STATE DeviceState, PCNTRL_COMMAND_BLOCK Block, PIRP Irp);
NTSTATUS CntrlGeneralCommand(PCOMMAND_CONTEXT Context);
NTSTATUS CntrlAsioCommand(PCOMMAND_CONTEXT Context);
NTSTATUS CntrlSettingsCommand(PCOMMAND_CONTEXT Context);
// Runs the table's handler for Command; a command not in it is invalid.
NTSTATUS RunCommandTable(const COMMAND_ENTRY* Table, ULONG Count, PCOMMAND_CONTEXT Context);
// STATUS_SUCCESS, nothing else: the reserved commands.
COMMAND_HANDLER CommandNoEffect;

// The largest block of user data a command copies in.
#define USER_COPY_MAX_BYTES (1024 * 1024)
// 1 byte to USER_COPY_MAX_BYTES from the caller's memory into a new buffer
// (tag "Zovu") that FreeUserCopy releases.
NTSTATUS CopyFromUser(ULONGLONG UserAddress, ULONG Length, PVOID* KernelCopy);
VOID FreeUserCopy(PVOID KernelCopy);
NTSTATUS CopyToUser(ULONGLONG UserAddress, const VOID* Data, ULONG Length);
// Writes an address to a pointer of the calling process: 4 bytes for a
// 32-bit process, 8 otherwise. Irp may be NULL: the current process decides.
NTSTATUS WriteUserAddress(PIRP Irp, ULONGLONG UserPointer, ULONGLONG Address);

//
// notify_queue.cpp: IOCTL_CNTRL_NOTIFY and the engine's side of it.
//
// The IOCTL_CNTRL_NOTIFY branch of the dispatch; the remove lock is held.
NTSTATUS NotifyDispatch(PFDO_EXTENSION Extension, PIRP Irp);
// From the capture completion, under the capture lock: while the ASIO slot
// has an active channel, takes the oldest queued request out of the queue and
// fills its answer for the periods handed over since the last call (or counts
// a miss). The caller completes it once the capture lock is dropped.
PIRP CompleteNotifyRequest(CUsbCommon* Engine);

//
// Status page mappings (status_page.cpp) and the ASIO shared memory
// (asio_memory.cpp). PASSIVE_LEVEL, in the requesting thread (the calling
// process is the current one). One driver-wide mutex guards the mapping
// tables, the ASIO table and the list of device states.
//

// The one ASIO shared-memory record of the driver (tag "Zov2").
typedef struct _ASIO_SHARED_MEMORY {
    PMDL Mdl;
    PVOID KernelAddress;    // whole pages, page-aligned
    PVOID UserAddress;      // in Process
    ULONGLONG OwnerKey;
    ULONG Size;             // what the owner asked for; the bounds of its rings
    ULONG MappedBytes;      // Size rounded up to whole pages: all the owner sees
    PEPROCESS Process;      // referenced
} ASIO_SHARED_MEMORY, *PASIO_SHARED_MEMORY;

// SETTINGS_CMD_MAP_STATUS_PAGE: Flag 1 (re)maps the page into the caller and answers PageAddress and PageToken.
NTSTATUS MapStatusPageForPanel(PDEVICE_STATE DeviceState, ULONG Flag, PCNTRL_COMMAND_BLOCK Block);
// ASIO_CMD_MAP_STATUS_PAGE: unmaps the caller's ASIO-side view, then maps again on Flag 1.
NTSTATUS MapStatusPageForAsio(PDEVICE_STATE DeviceState, ULONG Flag, PCNTRL_COMMAND_BLOCK Block);
// Unmaps the caller's own ASIO-side view of the status page, when it has one.
VOID UnmapCallerAsioStatusPage(PDEVICE_STATE DeviceState);
// Device-state teardown: unmaps every view of either side, in its own process.
VOID UnmapAllStatusPages(PDEVICE_STATE DeviceState);
// Maps the pages of an MDL into the current process; the user mapping raises, this returns the status.
NTSTATUS MapIntoCallingProcess(PMDL Mdl, ULONG Priority, PVOID* UserAddress);
// Unmaps a view in Process: directly, attached to it, or not at all when it has ended.
VOID UnmapFromProcess(PEPROCESS Process, PVOID UserAddress, PMDL Mdl);

// DriverEntry and DriverUnload: the driver-wide table and its mutex; unload frees a record still held.
VOID InitializeAsioMemoryTable();
VOID DeleteAsioMemoryTable();
VOID AcquireAsioTable();
VOID ReleaseAsioTable();
// The device state enters the driver-wide list once its engine exists, and leaves it before the engine goes.
VOID AsioTableAddDevice(PDEVICE_STATE DeviceState);
VOID AsioTableRemoveDevice(PDEVICE_STATE DeviceState);
// ASIO_CMD_ALLOCATE_MEMORY with the block's Flag, PageAddress, PageToken, OwnerKey, AllocationSize, UserPointer.
NTSTATUS AsioAllocateMemoryCommand(PDEVICE_STATE DeviceState, PCNTRL_COMMAND_BLOCK Block);
// ASIO_CMD_REGISTER_RING with the block's Direction, Channel, RingAddress, OwnerKey, RingFlag.
NTSTATUS AsioRegisterRingCommand(PDEVICE_STATE DeviceState, PCNTRL_COMMAND_BLOCK Block);
// A zeroed, whole-page allocation of Size bytes mapped into the caller (no owner key yet).
NTSTATUS AllocateAsioMemory(ULONG Size, PASIO_SHARED_MEMORY* Memory);
// Unmaps in the owner's process, lets the process go, frees the MDL, the buffer and the record.
VOID FreeAsioMemory(PASIO_SHARED_MEMORY Memory);
// Clears every device's ring slots, then frees the table's record; nothing when there is none.
VOID ReleaseAsioMemory();
// The table's record when OwnerKey owns it, else NULL; changes nothing.
PASIO_SHARED_MEMORY FindAsioMemory(ULONGLONG OwnerKey);
// TRUE when [Address, Address + Length) lies inside the record's Size bytes.
BOOLEAN IsInsideAsioMemory(const VOID* Address, SIZE_T Length);
// Withdraws all 48 ring slots of one engine, under its playback and capture locks.
VOID ClearAsioRingSlots(CUsbCommon* Engine);

//
// child_interface.cpp
//
NTSTATUS PdoQueryInterface(PDEVICE_OBJECT DeviceObject, PIRP Irp);
CHILD_MESSAGE_DISPATCH MessageDisPatch;
// Frames more frames for one period entry, and its callback when a period is full.
VOID AdvancePeriodCallback(PDEVICE_STATE DeviceState, ULONG Entry, ULONG Frames,
                           const CHILD_PERIOD_CLOCK* Clock = NULL);
// Every registered entry of one direction: from the playback completion under
// the playback lock with the frames of the URB that completed (render), from
// the capture completion under the capture lock with the frames handed to the
// clients (capture).
VOID AdvancePeriodCallbacks(PDEVICE_STATE DeviceState, ULONG Direction, ULONG Frames,
                            const CHILD_PERIOD_CLOCK* Clock = NULL);

//
// dma_adapter.cpp: the DMA adapter the child's standard bus interface hands
// out, so that the audio port framework on the child finds one. One per driver.
//
GET_DMA_ADAPTER GetEmulatedDmaAdapter;
// DriverEntry: nothing remembered from an earlier load. DriverUnload: frees
// the common buffer and map-register base the adapter still remembers.
VOID ResetEmulatedDmaAdapter();
VOID ReleaseEmulatedDmaAdapter();
