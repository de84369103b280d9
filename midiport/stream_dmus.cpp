// The streams of the DirectMusic miniport. Render: kernel events in, MIDI
// bytes encoded into the output queue, retried every 1 ms while the queue is
// full. Capture: received packets out as kernel events to the connected sink.
#include "miniport_dmus.h"

#define RETRY_DELAY (-10 * 1000)  // 1 ms, relative

_IRQL_requires_max_(PASSIVE_LEVEL)
CMiniportDMusZovStream::~CMiniportDMusZovStream()
{
    PDMUS_KERNEL_EVENT pending;
    KIRQL irql;

    PAGED_CODE();

    if (m_Miniport == NULL) {
        return;
    }
    // The retry DPC may be running on another processor: it must be over
    // before the stream's memory goes.
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Closing = TRUE;
    pending = m_PendingHead;
    m_PendingHead = NULL;
    m_PendingTail = NULL;
    KeReleaseSpinLock(&m_Lock, irql);
    KeCancelTimer(&m_Timer);
    KeFlushQueuedDpcs();
    KeCancelTimer(&m_Timer);

    if (pending != NULL) {
        m_Allocator->PutMessage(pending);
    }
    m_Miniport->StreamClosed(this);
    if (m_Sink != NULL && m_Sink != m_Allocator) {
        m_Sink->Release();
    }
    m_Allocator->Release();
    m_Miniport->Release();
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CMiniportDMusZovStream::Init(
    CMiniportDMusZov* Miniport,
    BOOLEAN Capture,
    ULONG Slot,
    PAllocatorMXF Allocator
    )
{
    PAGED_CODE();

    m_Miniport = Miniport;
    m_Miniport->AddRef();
    m_Capture = Capture;
    m_Slot = Slot;
    m_Allocator = Allocator;
    m_Allocator->AddRef();
    m_Sink = Allocator;
    KeInitializeSpinLock(&m_Lock);
    KeInitializeSpinLock(&m_DrainLock);
    KeInitializeDpc(&m_Dpc, RetryDpc, this);
    KeInitializeTimer(&m_Timer);
    MidiEncoderReset(&m_Encoder, static_cast<UCHAR>(Miniport->m_Cable));
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP
CMiniportDMusZovStream::NonDelegatingQueryInterface(
    REFIID InterfaceId,
    PVOID* Interface
    )
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMXF)) {
        *Interface = static_cast<PMXF>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZovStream::SetState(
    KSSTATE State
    )
{
    BOOLEAN wasRunning;
    KIRQL irql;

    PAGED_CODE();

    if (State == KSSTATE_RUN) {
        if (m_Capture) {
            PacketQueueEmpty(&m_Miniport->m_Slots[m_Slot].Queue);
        } else {
            KeAcquireSpinLock(&m_Lock, &irql);
            MidiEncoderReset(&m_Encoder, static_cast<UCHAR>(m_Miniport->m_Cable));
            KeReleaseSpinLock(&m_Lock, irql);
        }
    }
    if (!m_Miniport->m_Initialized) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!m_Capture) {
        KeInsertQueueDpc(&m_Dpc, NULL, NULL);
    }

    KeAcquireSpinLock(&m_Lock, &irql);
    wasRunning = m_Running;
    m_Running = State == KSSTATE_RUN;
    KeReleaseSpinLock(&m_Lock, irql);
    if (m_Capture) {
        KeAcquireSpinLock(&m_Miniport->m_Lock, &irql);
        m_Miniport->m_Slots[m_Slot].Running = State == KSSTATE_RUN;
        KeReleaseSpinLock(&m_Miniport->m_Lock, irql);
        m_Miniport->StreamStateChanged(wasRunning, State == KSSTATE_RUN);
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZovStream::ConnectOutput(
    PMXF sinkMXF
    )
{
    KIRQL irql;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    PAGED_CODE();

    if (!m_Capture || sinkMXF == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_Sink == m_Allocator) {
        sinkMXF->AddRef();
        m_Sink = sinkMXF;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
CMiniportDMusZovStream::DisconnectOutput(
    PMXF sinkMXF
    )
{
    PMXF previous = NULL;
    KIRQL irql;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    PAGED_CODE();

    if (!m_Capture) {
        return STATUS_UNSUCCESSFUL;
    }
    KeAcquireSpinLock(&m_Lock, &irql);
    if (sinkMXF == NULL || sinkMXF == m_Sink) {
        if (m_Sink != m_Allocator) {
            previous = m_Sink;
        }
        m_Sink = m_Allocator;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    if (previous != NULL) {
        previous->Release();
    }
    return status;
}

// An event goes back alone: the allocator takes back everything an event links to.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
CMiniportDMusZovStream::ReturnEvent(
    PDMUS_KERNEL_EVENT Event
    )
{
    Event->pNextEvt = NULL;
    m_Allocator->PutMessage(Event);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP
CMiniportDMusZovStream::PutMessage(
    PDMUS_KERNEL_EVENT pDMKEvt
    )
{
    KIRQL irql;
    BOOLEAN process;

    if (m_Capture) {
        if (pDMKEvt != NULL) {
            // Capture streams take nothing in; what comes goes back.
            m_Allocator->PutMessage(pDMKEvt);
        }
        return DrainCapture();
    }
    if (pDMKEvt == NULL) {
        return STATUS_SUCCESS;
    }

    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_PendingHead == NULL) {
        m_PendingHead = pDMKEvt;
        m_Offset = 0;
    } else {
        m_PendingTail->pNextEvt = pDMKEvt;
    }
    m_PendingTail = pDMKEvt;
    while (m_PendingTail->pNextEvt != NULL) {
        m_PendingTail = m_PendingTail->pNextEvt;
    }
    process = !m_RetryPending;
    KeReleaseSpinLock(&m_Lock, irql);

    if (process) {
        ProcessRender();
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN
CMiniportDMusZovStream::QueueToUsb(
    PVOID Context,
    const UCHAR* Packet
    )
{
    return static_cast<PUSBCOMMON>(Context)->QueuePacket(Packet);
}

// Encodes the pending events in order until the output queue is full.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
CMiniportDMusZovStream::ProcessRender()
{
    PUSBCOMMON usb = m_Miniport->m_UsbCommon;
    KIRQL irql;

    KeAcquireSpinLock(&m_Lock, &irql);
    m_RetryPending = FALSE;
    while (m_PendingHead != NULL && !m_Closing) {
        PDMUS_KERNEL_EVENT event = m_PendingHead;
        const UCHAR* bytes;
        ULONG consumed;

        if (PACKAGE_EVT(event)) {
            // The package's events take its place, ahead of what follows it;
            // the package goes back without them.
            PDMUS_KERNEL_EVENT contents = event->uData.pPackageEvt;
            PDMUS_KERNEL_EVENT rest = event->pNextEvt;
            event->uData.pPackageEvt = NULL;
            event->usFlags &= ~DMUS_KEF_PACKAGE_EVENT;
            if (contents != NULL) {
                PDMUS_KERNEL_EVENT last = contents;
                while (last->pNextEvt != NULL) {
                    last = last->pNextEvt;
                }
                last->pNextEvt = rest;
                if (rest == NULL) {
                    m_PendingTail = last;
                }
                m_PendingHead = contents;
            } else {
                m_PendingHead = rest;
                if (rest == NULL) {
                    m_PendingTail = NULL;
                }
            }
            m_Offset = 0;
            ReturnEvent(event);
            continue;
        }

        bytes = event->cbEvent <= sizeof(PBYTE) ? event->uData.abData : event->uData.pbData;
        if (m_Offset < event->cbEvent) {
            if (bytes == NULL) [[unlikely]] {
                consumed = event->cbEvent - m_Offset;  // nothing to send
            } else {
                consumed = MidiEncode(&m_Encoder, bytes + m_Offset, event->cbEvent - m_Offset, QueueToUsb, usb);
            }
            m_Offset += consumed;
            if (m_Offset < event->cbEvent) {
                LARGE_INTEGER due;
                m_RetryPending = TRUE;
                due.QuadPart = RETRY_DELAY;
                KeSetTimer(&m_Timer, due, &m_Dpc);
                break;
            }
        }
        m_PendingHead = event->pNextEvt;
        if (m_PendingHead == NULL) {
            m_PendingTail = NULL;
        }
        m_Offset = 0;
        ReturnEvent(event);
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

// Received packets to kernel events, chain after chain while the allocator
// gives events (a sink that returns them at once frees them for the next);
// when it gives none, what is left stays queued and is serviced again
// shortly. Drains of one stream never overlap, so packets keep their order.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS
CMiniportDMusZovStream::DrainCapture()
{
    PUSB_MIDI_PACKET_QUEUE queue = &m_Miniport->m_Slots[m_Slot].Queue;
    REFERENCE_TIME time = m_Miniport->LastTime();
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;

    KeAcquireSpinLock(&m_DrainLock, &irql);
    while (PacketQueueCount(queue) != 0) {
        PDMUS_KERNEL_EVENT head = NULL;
        PDMUS_KERNEL_EVENT tail = NULL;
        PMXF sink;

        while (PacketQueueCount(queue) != 0) {
            PDMUS_KERNEL_EVENT event = NULL;
            UCHAR packet[USB_MIDI_PACKET_BYTES];
            ULONG length;

            if (!NT_SUCCESS(m_Allocator->GetMessage(&event)) || event == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            if (!PacketQueuePop(queue, packet)) {
                ReturnEvent(event);
                break;
            }
            length = MidiBytesOfCin(packet[0] & 0x0F);
            event->cbEvent = static_cast<USHORT>(length);
            RtlCopyMemory(event->uData.abData, packet + 1, length);
            event->usChannelGroup = 1;
            event->usFlags = DMUS_KEF_EVENT_INCOMPLETE;
            event->ullPresTime100ns = time;
            event->pNextEvt = NULL;
            if (tail == NULL) {
                head = event;
            } else {
                tail->pNextEvt = event;
            }
            tail = event;
        }
        if (head == NULL) {
            break;
        }
        KeAcquireSpinLockAtDpcLevel(&m_Lock);
        sink = m_Sink;
        sink->AddRef();
        KeReleaseSpinLockFromDpcLevel(&m_Lock);
        sink->PutMessage(head);
        sink->Release();
        status = STATUS_SUCCESS;
    }
    if (status == STATUS_INSUFFICIENT_RESOURCES && PacketQueueCount(queue) != 0) {
        LARGE_INTEGER due;
        due.QuadPart = RETRY_DELAY;
        KeSetTimer(&m_Timer, due, &m_Dpc);
    }
    KeReleaseSpinLock(&m_DrainLock, irql);
    return status;
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID
CMiniportDMusZovStream::RetryDpc(
    PKDPC Dpc,
    PVOID DeferredContext,
    PVOID SystemArgument1,
    PVOID SystemArgument2
    )
{
    auto* stream = static_cast<CMiniportDMusZovStream*>(DeferredContext);

    if (stream->m_Capture) {
        // The allocator ran dry: ask the port for service again.
        stream->m_Miniport->m_Port->Notify(stream->m_Miniport->m_ServiceGroup);
    } else {
        stream->ProcessRender();
    }
}
