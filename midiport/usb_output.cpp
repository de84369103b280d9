// UsbCommon's output: the queue of event packets the encoders fill, and the
// pump that drains it to the bulk OUT pipe every 0.5 ms in batches of up to
// one transfer size (16 packets at 64 bytes) per request, without a thread.
#include "usb_common.h"

#include <usbioctl.h>

#define PUMP_FIRST_DELAY (-10 * 1000)  // 1 ms, relative
#define PUMP_PERIOD (-10 * 500)        // 0.5 ms, relative

//
// Packet queue.
//

// Free-list nodes of every queue; changed under the queue's own lock.
static volatile LONG CachedNodes;

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
PacketQueueInitialize(
    PUSB_MIDI_PACKET_QUEUE Queue,
    ULONG Limit
    )
{
    KeInitializeSpinLock(&Queue->Lock);
    InitializeListHead(&Queue->Packets);
    InitializeListHead(&Queue->FreeNodes);
    Queue->Count = 0;
    Queue->FreeCount = 0;
    Queue->Limit = Limit;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN
PacketQueuePush(
    PUSB_MIDI_PACKET_QUEUE Queue,
    const UCHAR* Packet
    )
{
    PUSB_MIDI_QUEUE_NODE node = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&Queue->Lock, &irql);
    if (Queue->Limit != 0 && Queue->Count >= Queue->Limit) [[unlikely]] {
        KeReleaseSpinLock(&Queue->Lock, irql);
        return FALSE;
    }
    if (!IsListEmpty(&Queue->FreeNodes)) {
        node = CONTAINING_RECORD(RemoveHeadList(&Queue->FreeNodes), USB_MIDI_QUEUE_NODE, Link);
        Queue->FreeCount--;
        InterlockedDecrement(&CachedNodes);
    }
    KeReleaseSpinLock(&Queue->Lock, irql);

    if (node == NULL) {
        node = static_cast<PUSB_MIDI_QUEUE_NODE>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USB_MIDI_QUEUE_NODE), TAG_REQUEST));
        if (node == NULL) {
            return FALSE;
        }
    }
    RtlCopyMemory(node->Packet, Packet, USB_MIDI_PACKET_BYTES);

    KeAcquireSpinLock(&Queue->Lock, &irql);
    InsertTailList(&Queue->Packets, &node->Link);
    Queue->Count++;
    KeReleaseSpinLock(&Queue->Lock, irql);
    return TRUE;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG
PacketQueuePopMany(
    PUSB_MIDI_PACKET_QUEUE Queue,
    PUCHAR Buffer,
    ULONG MaxPackets
    )
{
    ULONG taken = 0;
    KIRQL irql;

    KeAcquireSpinLock(&Queue->Lock, &irql);
    while (taken < MaxPackets && !IsListEmpty(&Queue->Packets)) {
        PLIST_ENTRY entry = RemoveHeadList(&Queue->Packets);
        PUSB_MIDI_QUEUE_NODE node = CONTAINING_RECORD(entry, USB_MIDI_QUEUE_NODE, Link);
        RtlCopyMemory(Buffer + taken * USB_MIDI_PACKET_BYTES, node->Packet, USB_MIDI_PACKET_BYTES);
        InsertHeadList(&Queue->FreeNodes, entry);
        Queue->Count--;
        taken++;
    }
    Queue->FreeCount += taken;
    InterlockedAdd(&CachedNodes, static_cast<LONG>(taken));
    KeReleaseSpinLock(&Queue->Lock, irql);
    return taken;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN
PacketQueuePop(
    PUSB_MIDI_PACKET_QUEUE Queue,
    PUCHAR Packet
    )
{
    return PacketQueuePopMany(Queue, Packet, 1) == 1;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG
PacketQueueCount(
    PUSB_MIDI_PACKET_QUEUE Queue
    )
{
    ULONG count;
    KIRQL irql;

    KeAcquireSpinLock(&Queue->Lock, &irql);
    count = Queue->Count;
    KeReleaseSpinLock(&Queue->Lock, irql);
    return count;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
PacketQueueEmpty(
    PUSB_MIDI_PACKET_QUEUE Queue
    )
{
    KIRQL irql;

    KeAcquireSpinLock(&Queue->Lock, &irql);
    AppendTailList(&Queue->FreeNodes, &Queue->Packets);
    RemoveEntryList(&Queue->Packets);
    InitializeListHead(&Queue->Packets);
    Queue->FreeCount += Queue->Count;
    InterlockedAdd(&CachedNodes, static_cast<LONG>(Queue->Count));
    Queue->Count = 0;
    KeReleaseSpinLock(&Queue->Lock, irql);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
PacketQueueDestroy(
    PUSB_MIDI_PACKET_QUEUE Queue
    )
{
    PacketQueueEmpty(Queue);
    NT_ASSERT(Queue->Count == 0 && IsListEmpty(&Queue->Packets));
    while (!IsListEmpty(&Queue->FreeNodes)) {
        PLIST_ENTRY entry = RemoveHeadList(&Queue->FreeNodes);
        ExFreePoolWithTag(CONTAINING_RECORD(entry, USB_MIDI_QUEUE_NODE, Link), TAG_REQUEST);
    }
    InterlockedAdd(&CachedNodes, -static_cast<LONG>(Queue->FreeCount));
    Queue->FreeCount = 0;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG
PacketQueueCachedNodes()
{
    return static_cast<ULONG>(ReadAcquire(&CachedNodes));
}

//
// The queue as the encoders see it.
//

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP_(BOOLEAN)
UsbCommon::QueuePacket(
    const UCHAR* Packet
    )
{
    return PacketQueuePush(&m_OutputQueue, Packet);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP_(BOOLEAN)
UsbCommon::QueueHasRoom()
{
    return PacketQueueCount(&m_OutputQueue) < USB_MIDI_QUEUE_LIMIT;
}

//
// Render streams and the pump.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP_(void)
UsbCommon::RenderStreamOpened()
{
    PAGED_CODE();

    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, NULL);
    if (m_RenderStreams == 0 && m_Out != NULL && NT_SUCCESS(ResetPipe(m_OutPipe))) {
        LARGE_INTEGER due;
        // The previous pump has been waited for: every request is home.
        for (ULONG i = 0; i < m_Out->RequestCount; i++) {
            IoReuseIrp(m_Out->Requests[i].Irp, STATUS_SUCCESS);
            InterlockedExchange(&m_Out->Requests[i].Busy, FALSE);
        }
        InterlockedExchange(&m_PumpRunning, TRUE);
        due.QuadPart = PUMP_FIRST_DELAY;
        KeSetTimer(&m_PumpTimer, due, &m_PumpDpc);
    }
    m_RenderStreams++;
    KeReleaseMutex(&m_StateMutex, FALSE);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP_(void)
UsbCommon::RenderStreamClosed()
{
    PAGED_CODE();

    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, NULL);
    if (m_RenderStreams > 0) {
        m_RenderStreams--;
        if (m_RenderStreams == 0) {
            StopOutput();
        }
    }
    KeReleaseMutex(&m_StateMutex, FALSE);
}

// PASSIVE_LEVEL, state mutex held. The pump is stopped and every OUT request
// is home when this returns, so the requests may be re-initialised or freed.
_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
UsbCommon::StopOutput()
{
    PAGED_CODE();

    if (m_Out == NULL) {
        return;
    }
    InterlockedExchange(&m_PumpRunning, FALSE);
    // A pump already running may re-arm once more; the second pass catches that.
    for (int pass = 0; pass < 2; pass++) {
        KeCancelTimer(&m_PumpTimer);
        KeFlushQueuedDpcs();
    }

    KeClearEvent(&m_Out->Idle);
    if (ReadAcquire(&m_Out->InFlight) != 0) {
        for (ULONG i = 0; i < m_Out->RequestCount; i++) {
            if (ReadAcquire(&m_Out->Requests[i].Busy)) {
                IoCancelIrp(m_Out->Requests[i].Irp);
            }
        }
        KeWaitForSingleObject(&m_Out->Idle, Executive, KernelMode, FALSE, NULL);
    }
    NT_ASSERT(ReadAcquire(&m_Out->InFlight) == 0);
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID
UsbCommon::PumpDpc(
    PKDPC Dpc,
    PVOID DeferredContext,
    PVOID SystemArgument1,
    PVOID SystemArgument2
    )
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    static_cast<UsbCommon*>(DeferredContext)->Pump();
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID
UsbCommon::Pump()
{
    PUSB_MIDI_CONTEXT out = m_Out;
    LARGE_INTEGER due;

    if (!ReadAcquire(&m_PumpRunning)) [[unlikely]] {
        return;
    }
    while (PacketQueueCount(&m_OutputQueue) != 0) {
        PUSB_MIDI_REQUEST request = NULL;
        PIO_STACK_LOCATION next;
        ULONG packets;
        NTSTATUS status;

        for (ULONG i = 0; i < out->RequestCount; i++) {
            if (InterlockedCompareExchange(&out->Requests[i].Busy, TRUE, FALSE) == FALSE) {
                request = &out->Requests[i];
                break;
            }
        }
        if (request == NULL) {
            break;
        }
        packets = PacketQueuePopMany(&m_OutputQueue, request->Buffer, request->Length / USB_MIDI_PACKET_BYTES);
        if (packets == 0) {
            InterlockedExchange(&request->Busy, FALSE);
            break;
        }

        RtlZeroMemory(request->Urb, USB_MIDI_URB_BYTES);
        UsbBuildInterruptOrBulkTransferRequest(request->Urb,
                                               static_cast<USHORT>(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)),
                                               m_OutPipe, request->Buffer, NULL, packets * USB_MIDI_PACKET_BYTES,
                                               0, NULL);
        next = IoGetNextIrpStackLocation(request->Irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = request->Urb;
        IoSetCompletionRoutine(request->Irp, OutCompletion, request, TRUE, TRUE, TRUE);

        // The completion runs whatever happens, and it frees the request.
        InterlockedIncrement(&out->InFlight);
        status = IoCallDriver(m_TargetDevice, request->Irp);
        if (!NT_SUCCESS(status)) [[unlikely]] {
            break;
        }
    }

    if (ReadAcquire(&m_PumpRunning)) {
        due.QuadPart = PUMP_PERIOD;
        KeSetTimer(&m_PumpTimer, due, &m_PumpDpc);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS
UsbCommon::OutCompletion(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    PUSB_MIDI_REQUEST request = static_cast<PUSB_MIDI_REQUEST>(Context);
    PUSB_MIDI_CONTEXT out = request->Owner->m_Out;

    UNREFERENCED_PARAMETER(DeviceObject);

    // The IRP is made ready before the request is marked free: the pump on
    // another processor may take it the moment it is.
    IoReuseIrp(Irp, STATUS_SUCCESS);
    InterlockedExchange(&request->Busy, FALSE);
    if (InterlockedDecrement(&out->InFlight) == 0) {
        KeSetEvent(&out->Idle, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}
