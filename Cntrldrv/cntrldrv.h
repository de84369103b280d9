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
} STATUS_PAGE_MAPPING, *PSTATUS_PAGE_MAPPING;

// What exists of a started device: made at START, destroyed at REMOVE (or at
// the next START after a STOP).
typedef struct _DEVICE_STATE {
    PCNTRL_STATUS_PAGE StatusPage;      // one whole page, tag "Zov8"
    STATUS_PAGE_MAPPING PanelMapping;
    STATUS_PAGE_MAPPING AsioMapping;
    PUCHAR TransferBuffers;             // TRANSFER_BLOCK_BYTES, tag "Zov8"
    PKEVENT EventSlots[EVENT_SLOT_COUNT];  // each referenced
    CUsbCommon* Engine;
    volatile LONG Busy;                 // teardown runs once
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
    ULONG PnpState;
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
    ULONG SampleRate;

    UNICODE_STRING InterfaceName;
    PDEVICE_STATE DeviceState;
} FDO_EXTENSION, *PFDO_EXTENSION;

typedef struct _CHILD_EXTENSION {
    ULONG IsChild;  // 1
    ULONG ChildIndex;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT ParentFdo;
} CHILD_EXTENSION, *PCHILD_EXTENSION;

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
// child_interface.cpp
//
NTSTATUS PdoQueryInterface(PDEVICE_OBJECT DeviceObject, PIRP Irp);
CHILD_MESSAGE_DISPATCH MessageDisPatch;
