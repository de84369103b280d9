// What the host controller puts into a capture: its transfers as the
// events of Linux's usbmon, the form Wireshark decodes. Statuses become the
// negative errno a Linux host controller driver reports for the same
// outcome; times come from the kernel's clock (its system time, so a
// virtual-time run shows the machine's date).
//
// Only runs while a capture is on: the stack's paths test `capture` (or a
// transfer's `captured`) once and come here.
#include "usb_internal.h"

#include <algorithm>
#include <cerrno>

namespace platform::usb {

namespace {

// 1970-01-01 in system time (100-ns units since 1601-01-01).
constexpr LONGLONG kUnixEpochSystemTime = 116'444'736'000'000'000;
constexpr std::uint16_t kBusNumber = 1;
constexpr UCHAR kDirectionIn = 0x80;

std::int32_t LinuxStatus(USBD_STATUS status)
{
    if (status == USBD_STATUS_PENDING) {
        return -EINPROGRESS;
    }
    if (USBD_SUCCESS(status)) {
        return 0;
    }
    switch (status) {
    case USBD_STATUS_CANCELED:
        return -ECONNRESET;  // IoCancelIrp is an asynchronous unlink
    case USBD_STATUS_DEVICE_GONE:
        return -ESHUTDOWN;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
        return -EPIPE;
    case USBD_STATUS_CRC:
        return -EILSEQ;
    case USBD_STATUS_DEV_NOT_RESPONDING:
    case USBD_STATUS_TIMEOUT:
        return -ETIME;
    case USBD_STATUS_DATA_OVERRUN:
    case USBD_STATUS_BABBLE_DETECTED:
        return -EOVERFLOW;
    case USBD_STATUS_DATA_UNDERRUN:
        return -EREMOTEIO;
    case USBD_STATUS_BUFFER_OVERRUN:
        return -ECOMM;
    case USBD_STATUS_BUFFER_UNDERRUN:
        return -ENOSR;
    // Isochronous packets (and whole transfers) that never reached the wire.
    case USBD_STATUS_NOT_ACCESSED:
    case USBD_STATUS_ISO_NOT_ACCESSED_BY_HW:
    case USBD_STATUS_ISO_NOT_ACCESSED_LATE:
    case USBD_STATUS_ISO_NA_LATE_USBPORT:
    case USBD_STATUS_ISOCH_REQUEST_FAILED:
    case USBD_STATUS_BAD_START_FRAME:
        return -EXDEV;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return -ENOMEM;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return -EINVAL;
    default:
        return -EPROTO;  // bit stuffing, PID and other transaction errors
    }
}

std::int64_t CaptureTime(Kernel& kernel)
{
    Clock& clock = kernel.GetClock();
    return clock.BootSystemTime() + clock.Now() - kUnixEpochSystemTime;
}

std::uint64_t UrbId(PURB urb)
{
    return reinterpret_cast<std::uintptr_t>(urb);
}

UsbmonTransferType TransferTypeOf(const Pipe& pipe)
{
    switch (pipe.type) {
    case UsbdPipeTypeIsochronous:
        return UsbmonTransferType::Isochronous;
    case UsbdPipeTypeInterrupt:
        return UsbmonTransferType::Interrupt;
    case UsbdPipeTypeBulk:
        return UsbmonTransferType::Bulk;
    default:
        return UsbmonTransferType::Control;
    }
}

// The fields every event of a pipe transfer shares.
UsbmonEvent PipeEvent(const Transfer& transfer, UsbmonEventType type, Kernel& kernel)
{
    const Pipe& pipe = *transfer.pipe;
    UsbmonEvent event;
    event.id = UrbId(transfer.urb);
    event.type = type;
    event.transferType = TransferTypeOf(pipe);
    event.endpoint = pipe.endpoint.address;
    event.device = transfer.function->device->address;
    event.bus = kBusNumber;
    event.time = CaptureTime(kernel);
    if (pipe.type == UsbdPipeTypeIsochronous || pipe.type == UsbdPipeTypeInterrupt) {
        // Linux counts a high-speed interval in microframes, a full-speed one in frames.
        const bool highSpeed = transfer.function->device->speed == Speed::High;
        event.interval = static_cast<std::int32_t>(highSpeed ? pipe.period : pipe.period / kMicroframesPerFrame);
    }
    if (pipe.IsIn()) {
        event.transferFlags |= kUrbDirIn;
    }
    if (pipe.type == UsbdPipeTypeIsochronous) {
        const _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
        event.startFrame = static_cast<std::int32_t>(iso.StartFrame);
        if ((iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0) {
            event.transferFlags |= kUrbIsoAsap;
        }
    } else if (pipe.IsIn() && (transfer.urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
        event.transferFlags |= kUrbShortNotOk;
    }
    return event;
}

}  // namespace

void HostController::State::CaptureSubmission(Transfer& transfer)
{
    transfer.captured = true;
    UsbmonEvent event = PipeEvent(transfer, UsbmonEventType::Submission, *kernel);
    event.status = -EINPROGRESS;
    event.length = transfer.length;
    if (!transfer.pipe->IsIn()) {
        event.data = std::span<const UCHAR>(transfer.buffer, transfer.length);
    }
    std::vector<UsbmonIsoPacket> packets;
    if (transfer.pipe->type == UsbdPipeTypeIsochronous) {
        // As submitted: each packet's offset and the room up to the next one.
        const _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
        packets.resize(transfer.packets);
        for (ULONG i = 0; i < transfer.packets; ++i) {
            const ULONG end = i + 1 < transfer.packets ? iso.IsoPacket[i + 1].Offset : transfer.length;
            packets[i] = {0, iso.IsoPacket[i].Offset, end - iso.IsoPacket[i].Offset};
        }
        event.packets = packets;
    }
    capture->Record(event);
}

void HostController::State::CaptureCompletion(const Transfer& transfer)
{
    UsbmonEvent event = PipeEvent(transfer, UsbmonEventType::Completion, *kernel);
    event.status = LinuxStatus(transfer.usbdStatus);
    const bool in = transfer.pipe->IsIn();
    std::vector<UsbmonIsoPacket> packets;
    if (transfer.pipe->type == UsbdPipeTypeIsochronous) {
        const _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
        event.length = iso.TransferBufferLength;
        event.errorCount = static_cast<std::int32_t>(iso.ErrorCount);
        packets.resize(transfer.packets);
        for (ULONG i = 0; i < transfer.packets; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
            packets[i] = {LinuxStatus(packet.Status), packet.Offset, packet.Length};
        }
        event.packets = packets;
        // Received packets sit at their offsets: the whole buffer goes in.
        if (in) {
            event.data = std::span<const UCHAR>(transfer.buffer, transfer.length);
        }
    } else {
        event.length = transfer.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (in) {
            event.data = std::span<const UCHAR>(transfer.buffer, std::min(event.length, transfer.length));
        }
    }
    capture->Record(event);
}

TransferResult CapturedDevice::Control(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    const TransferResult result = m_model.Control(setup, data);
    if (result.handshake == Handshake::Nak) {
        return result;  // tried again later; only the attempt that ends the transfer is recorded
    }
    const bool in = (setup.bmRequestType & kDirectionIn) != 0;
    const bool ack = result.handshake == Handshake::Ack;
    const std::size_t stage = std::min<std::size_t>(setup.wLength, data.size());

    UsbmonEvent event;
    event.id = m_urb != nullptr ? UrbId(m_urb) : ++m_state.captureSerial;
    event.transferType = UsbmonTransferType::Control;
    event.endpoint = in ? kDirectionIn : 0;
    event.device = m_device.address;
    event.bus = kBusNumber;
    event.time = CaptureTime(*m_state.kernel);
    event.transferFlags = in ? kUrbDirIn : 0;

    event.type = UsbmonEventType::Submission;
    event.status = -EINPROGRESS;
    event.length = setup.wLength;
    event.setup = setup;
    if (!in) {
        event.data = data.first(stage);
    }
    m_state.capture->Record(event);

    event.type = UsbmonEventType::Completion;
    event.status = LinuxStatus(UsbdStatusFromHandshake(result.handshake));
    event.setup.reset();
    event.data = {};
    if (!ack) {
        event.length = 0;
    } else if (in) {
        event.length = static_cast<std::uint32_t>(std::min(result.length, stage));
        event.data = data.first(event.length);
    } else {
        event.length = static_cast<std::uint32_t>(stage);
    }
    m_state.capture->Record(event);
    return result;
}

}  // namespace platform::usb
