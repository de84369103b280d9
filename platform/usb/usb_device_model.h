// What a simulated USB device offers the simulated host controller.
//
// The host controller owns bus time and the schedule. At the start of every
// 125 us microframe it calls Microframe() once, then runs that microframe's
// transactions against the device:
//   - Control() is one whole control transfer (setup, data and status stages).
//   - IsoIn()/IsoOut() move the one isochronous packet of an endpoint in the
//     current microframe.
//   - BulkIn()/BulkOut() move one bulk (or interrupt) packet; the host retries a
//     Nak later and splits transfers into packets of at most wMaxPacketSize.
// The device finds its endpoints and their sizes only in its descriptors, which
// the host reads with GET_DESCRIPTOR like any other host.
//
// Lengths are the device's business to check: everything the host hands over
// is outside input. An IN span is the room the host offers for the packet; a
// device that has more to send than fits answers Error (babble) and the packet
// is lost (isochronous) or kept for the next attempt (bulk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::usb {

enum class Speed : std::uint8_t { Low, Full, High };

// The eight bytes of a SETUP packet, multi-byte fields already in host order.
struct SetupPacket {
    std::uint8_t bmRequestType;
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
};

// How a transaction ended, as the host controller sees it on the wire.
enum class Handshake : std::uint8_t {
    Ack,      // completed; for isochronous: the packet arrived intact
    Nak,      // bulk or interrupt endpoint not ready; try again later
    Stall,    // request not supported or endpoint halted
    Error,    // packet corrupted on the wire (CRC, bit stuffing, babble)
    Timeout,  // no answer at all (endpoint not enabled, device not responding)
};

struct TransferResult {
    Handshake handshake = Handshake::Ack;
    std::size_t length = 0;  // IN: bytes written into the span; OUT: bytes the device took
};

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    virtual Speed GetSpeed() const = 0;

    // USB reset signalling: the device returns to the default state (address 0,
    // not configured, every interface at alternate setting 0).
    virtual void BusReset() = 0;

    // Start of microframe `busMicroframe`; numbers increase by one per 125 us.
    // The device's own clock, its streams and its MIDI pacing advance here.
    virtual void Microframe(std::uint64_t busMicroframe) = 0;

    // IN requests: the device writes at most wLength bytes into `data`.
    // OUT requests: `data` holds the host's wLength bytes.
    // `data` must be at least wLength bytes long.
    virtual TransferResult Control(const SetupPacket& setup, std::span<std::uint8_t> data) = 0;

    virtual TransferResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> packet) = 0;
    virtual TransferResult IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet) = 0;

    // Bulk and interrupt endpoints (the transactions have the same shape).
    virtual TransferResult BulkIn(std::uint8_t endpointAddress, std::span<std::uint8_t> packet) = 0;
    virtual TransferResult BulkOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet) = 0;
};

}  // namespace platform::usb
