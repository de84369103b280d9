// What the bus does in one microframe: the isochronous packets due in it,
// bulk and interrupt packets while the endpoints take them, and the queued
// control transfers. Runs under the host controller's lock, at
// DISPATCH_LEVEL, from Tick().
#include "usb_internal.h"

#include <algorithm>

namespace platform::usb {

namespace {

ULONGLONG PacketMicroframe(const Transfer& transfer, ULONG packet)
{
    return transfer.start + static_cast<ULONGLONG>(packet) * transfer.period;
}

// The bytes packet `packet` may use: from its offset to the next packet's
// (the last one to the end of the transfer). Checked at submission.
ULONG PacketRoom(const Transfer& transfer, ULONG packet)
{
    const _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    const ULONG end = packet + 1 < transfer.packets ? iso.IsoPacket[packet + 1].Offset : transfer.length;
    return end - iso.IsoPacket[packet].Offset;
}

void MarkLate(Transfer& transfer, ULONG packet, EndpointState& endpoint)
{
    USBD_ISO_PACKET_DESCRIPTOR& descriptor = transfer.urb->UrbIsochronousTransfer.IsoPacket[packet];
    descriptor.Length = 0;
    descriptor.Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
    ++endpoint.counters.latePackets;
}

// One isochronous packet on the wire. IN packets report what the device
// sent; OUT packets report the host's length.
void RunPacket(Transfer& transfer, ULONG packet, Pipe& pipe, UsbDeviceModel& model, EndpointState& endpoint)
{
    if (endpoint.latePackets > 0) {
        --endpoint.latePackets;
        MarkLate(transfer, packet, endpoint);
        return;
    }
    USBD_ISO_PACKET_DESCRIPTOR& descriptor = transfer.urb->UrbIsochronousTransfer.IsoPacket[packet];
    PUCHAR data = transfer.buffer + descriptor.Offset;
    const ULONG room = PacketRoom(transfer, packet);
    TransferResult result;
    ULONG length;
    if (pipe.IsIn()) {
        const ULONG offered = std::min(room, pipe.maximumPacketSize);
        result = model.IsoIn(pipe.endpoint.address, std::span<UCHAR>(data, offered));
        length = static_cast<ULONG>(std::min<size_t>(result.length, offered));
    } else {
        result = model.IsoOut(pipe.endpoint.address, std::span<const UCHAR>(data, room));
        length = room;
    }
    ++endpoint.counters.transactions;
    if (result.handshake == Handshake::Ack) {
        descriptor.Length = length;
        descriptor.Status = USBD_STATUS_SUCCESS;
    } else {
        ++endpoint.counters.errors;
        descriptor.Length = 0;
        descriptor.Status = UsbdStatusFromHandshake(result.handshake);
    }
}

// The outcome of an isochronous transfer whose every packet has a status.
void CompleteIsochronous(Transfer& transfer)
{
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    ULONG errors = 0;
    ULONG bytes = 0;
    for (ULONG i = 0; i < transfer.packets; ++i) {
        if (USBD_ERROR(iso.IsoPacket[i].Status)) {
            ++errors;
        } else {
            bytes += iso.IsoPacket[i].Length;
        }
    }
    iso.ErrorCount = errors;
    iso.TransferBufferLength = bytes;
    // As Windows' stacks do: a URB none of whose packets succeeded fails as a
    // whole, the request with STATUS_UNSUCCESSFUL and the URB with
    // USBD_STATUS_ISOCH_REQUEST_FAILED; the packets keep their own statuses.
    const bool allFailed = transfer.packets != 0 && errors == transfer.packets;
    transfer.usbdStatus = allFailed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
    transfer.status = allFailed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

}  // namespace

// Ends a transfer before the bus finished it (cancel, abort, device gone):
// isochronous packets not reached get `packetStatus`. The caller sets the
// transfer's own status.
void HostController::State::FinishCancelled(Transfer& transfer, USBD_STATUS packetStatus)
{
    transfer.finished = true;
    if (transfer.kind == TransferKind::Isochronous) {
        for (ULONG i = transfer.nextPacket; i < transfer.packets; ++i) {
            transfer.urb->UrbIsochronousTransfer.IsoPacket[i].Length = 0;
            transfer.urb->UrbIsochronousTransfer.IsoPacket[i].Status = packetStatus;
        }
        transfer.nextPacket = transfer.packets;
        CompleteIsochronous(transfer);
    } else if (transfer.kind == TransferKind::Bulk) {
        transfer.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transfer.done;
    }
}

// Places an isochronous transfer on its pipe's schedule. ASAP follows the
// pipe's last scheduled packet while the pipe has transfers, and starts just
// after the current frame when it has none. An explicit start frame must lie
// within USBD_ISO_START_FRAME_RANGE frames of the current one; packets due
// before the first microframe still open are late and never reach the wire.
// Returns false for a start frame outside that window.
bool HostController::State::ScheduleIsochronous(Transfer& transfer, bool asap, ULONG startFrame)
{
    Pipe& pipe = *transfer.pipe;
    const ULONGLONG currentFrame = (FirstOpenMicroframe() - 1) / kMicroframesPerFrame;
    // With the device on the wall clock, what is late is judged against when
    // the host heard of the completion it answers (see HostCredits).
    const ULONGLONG firstOpen = FirstOpenMicroframe(wallClockDevice ? pipe.credits.Pop() : 0);
    if (awaitingHost) {
        hostAnswered = true;
        busWake.notify_one();
    }
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;

    LONGLONG start;
    if (asap) {
        const bool idle = std::none_of(transfers.begin(), transfers.end(), [&](const auto& entry) {
            return entry.second->pipe.get() == &pipe && entry.second.get() != &transfer;
        });
        start = idle ? static_cast<LONGLONG>((currentFrame + kIdleAsapDelayFrames) * kMicroframesPerFrame)
                     : static_cast<LONGLONG>(pipe.nextAsap);
        iso.StartFrame = static_cast<ULONG>(start / kMicroframesPerFrame);
    } else {
        const auto distance = static_cast<LONG>(startFrame - static_cast<ULONG>(currentFrame));
        if (distance <= -static_cast<LONG>(USBD_ISO_START_FRAME_RANGE) ||
            distance >= static_cast<LONG>(USBD_ISO_START_FRAME_RANGE)) {
            return false;
        }
        start = (static_cast<LONGLONG>(currentFrame) + distance) * kMicroframesPerFrame;
    }

    transfer.period = pipe.period;
    transfer.start = static_cast<ULONGLONG>(std::max<LONGLONG>(start, 0));
    pipe.nextAsap = std::max(pipe.nextAsap, transfer.start + static_cast<ULONGLONG>(transfer.packets) * pipe.period);

    EndpointState& endpoint = pipe.device->Endpoint(pipe.endpoint.address);
    while (transfer.nextPacket < transfer.packets && PacketMicroframe(transfer, transfer.nextPacket) < firstOpen) {
        MarkLate(transfer, transfer.nextPacket++, endpoint);
    }
    if (transfer.nextPacket == transfer.packets) {
        // Entirely in the past: it comes back at the next microframe.
        CompleteIsochronous(transfer);
        transfer.finished = true;
        deferred.push_back(&transfer);
        return true;
    }
    auto position = std::upper_bound(pipe.queue.begin(), pipe.queue.end(), &transfer,
                                     [](const Transfer* a, const Transfer* b) { return a->start < b->start; });
    pipe.queue.insert(position, &transfer);
    return true;
}

void HostController::State::RunIsochronous(Device& device, Pipe& pipe, ULONGLONG microframe,
                                           std::vector<Transfer*>& done)
{
    EndpointState& endpoint = device.Endpoint(pipe.endpoint.address);
    std::vector<Transfer*> complete;
    for (Transfer* transfer : pipe.queue) {
        if (transfer->start > microframe) {
            break;
        }
        if (transfer->cancelRequested) {
            continue;
        }
        while (transfer->nextPacket < transfer->packets) {
            const ULONGLONG due = PacketMicroframe(*transfer, transfer->nextPacket);
            if (due > microframe) {
                break;
            }
            if (due < microframe) {
                MarkLate(*transfer, transfer->nextPacket, endpoint);
            } else {
                RunPacket(*transfer, transfer->nextPacket, pipe, *device.model, endpoint);
            }
            ++transfer->nextPacket;
        }
        if (transfer->nextPacket == transfer->packets) {
            complete.push_back(transfer);
        }
    }
    for (Transfer* transfer : complete) {
        std::erase(pipe.queue, transfer);
        CompleteIsochronous(*transfer);
        if (wallClockDevice) {
            pipe.credits.Push(busLag);
        }
        Finish(*transfer, microframe, done);
    }
}

// Bulk and interrupt: the transfer at the head of the queue moves packets of
// the pipe's maximum size while the endpoint takes them. A NAK ends the
// pipe's turn in this microframe; a short IN packet or a full buffer ends
// the transfer; a STALL, or repeated errors, halt the pipe until it is reset.
void HostController::State::RunBulk(Device& device, Pipe& pipe, ULONGLONG microframe, std::vector<Transfer*>& done)
{
    const bool interrupt = pipe.type == UsbdPipeTypeInterrupt;
    if (interrupt && microframe % pipe.period != 0) {
        return;
    }
    EndpointState& endpoint = device.Endpoint(pipe.endpoint.address);
    ULONG budget = interrupt ? 1 : kBulkPacketsPerMicroframe;
    while (budget > 0 && !pipe.halted && !pipe.queue.empty()) {
        Transfer& transfer = *pipe.queue.front();
        if (transfer.eligible > microframe || transfer.cancelRequested) {
            return;
        }
        --budget;
        const ULONG remaining = transfer.length - transfer.done;
        const ULONG size = std::min(remaining, pipe.maximumPacketSize);
        PUCHAR data = transfer.buffer + transfer.done;
        const TransferResult result =
            pipe.IsIn() ? device.model->BulkIn(pipe.endpoint.address, std::span<UCHAR>(data, size))
                        : device.model->BulkOut(pipe.endpoint.address, std::span<const UCHAR>(data, size));
        ++endpoint.counters.transactions;

        USBD_STATUS failure = USBD_STATUS_SUCCESS;
        switch (result.handshake) {
        case Handshake::Ack: {
            const ULONG moved = pipe.IsIn() ? static_cast<ULONG>(std::min<size_t>(result.length, size)) : size;
            transfer.done += moved;
            transfer.errors = 0;
            const bool shortPacket = pipe.IsIn() && moved < pipe.maximumPacketSize;
            if (!shortPacket && transfer.done < transfer.length) {
                continue;
            }
            transfer.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transfer.done;
            transfer.usbdStatus = USBD_STATUS_SUCCESS;
            transfer.status = STATUS_SUCCESS;
            pipe.queue.pop_front();
            Finish(transfer, microframe, done);
            continue;
        }
        case Handshake::Nak:
            ++endpoint.counters.naks;
            return;
        case Handshake::Stall:
            ++endpoint.counters.errors;
            failure = USBD_STATUS_STALL_PID;
            break;
        case Handshake::Error:
        case Handshake::Timeout:
            ++endpoint.counters.errors;
            if (++transfer.errors < kBulkErrorLimit) {
                continue;
            }
            failure = UsbdStatusFromHandshake(result.handshake);
            break;
        }
        pipe.halted = true;
        transfer.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transfer.done;
        transfer.usbdStatus = failure;
        transfer.status = NtStatusFromUsbd(failure);
        pipe.queue.pop_front();
        Finish(transfer, microframe, done);
        return;
    }
}

// Control transfers run one after another, each whole in this microframe.
// A job that met a NAK stays at the head for the next microframe.
void HostController::State::RunControl(Device& device, ULONGLONG microframe, std::vector<Transfer*>& done)
{
    while (!device.control.empty()) {
        Transfer* transfer = device.control.front();
        if (transfer->eligible > microframe) {
            return;
        }
        device.control.pop_front();
        if (capture) [[unlikely]] {
            CapturedDevice captured(*this, device, *device.model, transfer->urb);
            transfer->job(*transfer, captured);
        } else {
            transfer->job(*transfer, *device.model);
        }
        if (!transfer->finished) {
            device.control.push_front(transfer);
            return;
        }
        transfer->finished = false;  // Finish() sets it again
        Finish(*transfer, microframe, done);
    }
}

}  // namespace platform::usb
