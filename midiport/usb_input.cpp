// UsbCommon's input: the port table, the circulating bulk IN requests and the
// delivery of received event packets to the port of their cable.
#include "usb_common.h"

#include <usbioctl.h>

//
// Ports.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
UsbCommon::RegisterPort(
    IUsbMidiPort* Port,
    PULONG Cable
    )
{
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG limit = m_PortCount < USB_MIDI_MAX_PORTS ? m_PortCount : USB_MIDI_MAX_PORTS;
    KIRQL irql;

    PAGED_CODE();

    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, NULL);
    // Ports register in cable order; a port that comes back after another
    // left takes the first free cable.
    KeAcquireSpinLock(&m_PortLock, &irql);
    for (ULONG cable = 0; cable < limit; cable++) {
        if (m_Ports[cable] == NULL) {
            m_Ports[cable] = Port;
            *Cable = cable;
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseSpinLock(&m_PortLock, irql);

    if (NT_SUCCESS(status)) {
        m_RegisteredPorts++;
        if (m_RegisteredPorts == 1 && m_PowerState == PowerDeviceD0) {
            StartInput();
        }
    }
    KeReleaseMutex(&m_StateMutex, FALSE);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP_(void)
UsbCommon::UnregisterPort(
    IUsbMidiPort* Port
    )
{
    BOOLEAN found = FALSE;
    KIRQL irql;

    PAGED_CODE();

    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, NULL);
    // Once the entry is clear no delivery can reach the port: delivery holds
    // the same lock.
    KeAcquireSpinLock(&m_PortLock, &irql);
    for (ULONG cable = 0; cable < USB_MIDI_MAX_PORTS; cable++) {
        if (m_Ports[cable] == Port) {
            m_Ports[cable] = NULL;
            found = TRUE;
        }
    }
    KeReleaseSpinLock(&m_PortLock, irql);

    if (found && m_RegisteredPorts > 0) {
        m_RegisteredPorts--;
    }
    if (m_RegisteredPorts == 0) {
        StopInput();
    }
    KeReleaseMutex(&m_StateMutex, FALSE);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP_(void)
UsbCommon::CaptureStreamOpened()
{
    InterlockedIncrement(&m_CaptureStreams);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP_(void)
UsbCommon::CaptureStreamClosed()
{
    if (InterlockedDecrement(&m_CaptureStreams) < 0) {
        InterlockedIncrement(&m_CaptureStreams);
    }
}

//
// Input.
//

// PASSIVE_LEVEL, state mutex held.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::StartInput()
{
    NTSTATUS status;
    KIRQL irql;

    PAGED_CODE();

    if (m_In == NULL || m_InputRunning) {
        return STATUS_SUCCESS;
    }
    status = ResetPipe(m_InPipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    KeAcquireSpinLock(&m_InLock, &irql);
    m_InStopping = FALSE;
    KeReleaseSpinLock(&m_InLock, irql);
    KeClearEvent(&m_In->Idle);
    m_InputRunning = TRUE;
    for (ULONG i = 0; i < m_In->RequestCount; i++) {
        IoReuseIrp(m_In->Requests[i].Irp, STATUS_SUCCESS);
        SubmitIn(&m_In->Requests[i]);
    }
    return STATUS_SUCCESS;
}

// Counts the request in flight before it leaves: a completion that fails at
// once (device gone) takes it out again, and the count never runs behind.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
UsbCommon::SubmitIn(
    PUSB_MIDI_REQUEST Request
    )
{
    PIO_STACK_LOCATION next;

    RtlZeroMemory(Request->Buffer, Request->Length);
    RtlZeroMemory(Request->Urb, USB_MIDI_URB_BYTES);
    UsbBuildInterruptOrBulkTransferRequest(Request->Urb, static_cast<USHORT>(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)),
                                           m_InPipe, Request->Buffer, NULL, Request->Length,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
    next = IoGetNextIrpStackLocation(Request->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Request->Urb;
    IoSetCompletionRoutine(Request->Irp, InCompletion, Request, TRUE, TRUE, TRUE);

    InterlockedIncrement(&m_In->InFlight);
    IoCallDriver(m_TargetDevice, Request->Irp);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS
UsbCommon::InCompletion(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    PUSB_MIDI_REQUEST request = static_cast<PUSB_MIDI_REQUEST>(Context);
    UsbCommon* self = request->Owner;
    PUSB_MIDI_CONTEXT in = self->m_In;

    UNREFERENCED_PARAMETER(DeviceObject);

    if (NT_SUCCESS(Irp->IoStatus.Status)) [[likely]] {
        if (USBD_SUCCESS(request->Urb->UrbHeader.Status)) {
            ULONG length = request->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            self->DispatchInput(request->Buffer, length <= request->Length ? length : request->Length);
        }
        // Resubmitted under the lock that the stop takes to raise its flag:
        // either the stop sees this request in flight and cancels it, or
        // the request sees the flag and stays home.
        KeAcquireSpinLockAtDpcLevel(&self->m_InLock);
        if (!self->m_InStopping) {
            InterlockedDecrement(&in->InFlight);
            IoReuseIrp(Irp, STATUS_SUCCESS);
            self->SubmitIn(request);
            KeReleaseSpinLockFromDpcLevel(&self->m_InLock);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        KeReleaseSpinLockFromDpcLevel(&self->m_InLock);
    }

    // A failed request is retired until input starts again.
    IoReuseIrp(Irp, STATUS_SUCCESS);
    if (InterlockedDecrement(&in->InFlight) == 0) {
        KeSetEvent(&in->Idle, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL, state mutex held.
_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
UsbCommon::StopInput()
{
    KIRQL irql;

    PAGED_CODE();

    if (m_In == NULL || !m_InputRunning) {
        return;
    }
    KeAcquireSpinLock(&m_InLock, &irql);
    m_InStopping = TRUE;
    KeReleaseSpinLock(&m_InLock, irql);

    // No request leaves any more: the count only falls from here.
    KeClearEvent(&m_In->Idle);
    if (ReadAcquire(&m_In->InFlight) != 0) {
        for (ULONG i = 0; i < m_In->RequestCount; i++) {
            IoCancelIrp(m_In->Requests[i].Irp);
        }
        KeWaitForSingleObject(&m_In->Idle, Executive, KernelMode, FALSE, NULL);
    }
    NT_ASSERT(ReadAcquire(&m_In->InFlight) == 0);
    m_InputRunning = FALSE;
}

// Whole event packets only; a trailing part of a packet is ignored.
_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP_(void)
UsbCommon::DispatchInput(
    const UCHAR* Bytes,
    ULONG Length
    )
{
    KIRQL irql;

    KeAcquireSpinLock(&m_PortLock, &irql);
    for (ULONG offset = 0; offset + USB_MIDI_PACKET_BYTES <= Length; offset += USB_MIDI_PACKET_BYTES) {
        const UCHAR* packet = Bytes + offset;
        ULONG cable = packet[0] >> 4;
        if ((packet[0] & 0x0F) == 0) {
            continue;
        }
        if (cable < USB_MIDI_MAX_PORTS && m_Ports[cable] != NULL) {
            m_Ports[cable]->ReceivePacket(packet);
        }
    }
    KeReleaseSpinLock(&m_PortLock, irql);
}
