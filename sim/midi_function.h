// The device's MIDI function behind its two bulk endpoints.
//
//   cable 0, 1  DIN ports: OUT bytes leave on the port's wire, the wire's bytes
//               come back as IN packets (a test feeds the wire, or loops OUT to IN)
//   cable 2     control port: whole SysEx messages go to the firmware; what the
//               firmware sends comes back as IN packets (when the IN queue is
//               full the firmware waits for the host to take packets; DIN input
//               arriving then is lost and counted)
//
// A DIN wire carries 31250 baud, ten bits a byte: 320 us per byte. With wire
// pacing a port's OUT bytes wait in a bounded queue and the endpoint NAKs a
// packet whose bytes do not fit; instant pacing passes every byte at once.
#pragma once

#include "usb_midi.h"

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace sim {

inline constexpr std::uint8_t kDinCable1 = 0;
inline constexpr std::uint8_t kDinCable2 = 1;
inline constexpr std::uint8_t kControlCable = 2;
inline constexpr std::uint8_t kCableCount = 3;

enum class MidiPacing : std::uint8_t { WireSpeed, Instant };

struct MidiSettings {
    MidiPacing pacing = MidiPacing::WireSpeed;
    std::uint32_t dinQueueBytes = 256;     // per DIN port, OUT side; an empty queue takes any packet
    std::uint32_t inQueuePackets = 1024;   // event packets waiting for the host
    std::uint32_t maxSysExBytes = 16384;   // longest control-port message, F0 and F7 included
    std::uint32_t dinLogBytes = 65536;     // per DIN port; later bytes are counted only
};

struct MidiCounters {
    std::uint64_t outPackets = 0;          // event packets taken from the host and routed
    std::uint64_t outPacketsIgnored = 0;   // reserved CIN or a cable the device does not have
    std::uint64_t outTrailingBytes = 0;    // bytes after the last whole event packet of a transfer
    std::uint64_t outNaks = 0;             // OUT packets refused because a DIN queue was full
    std::uint64_t inPackets = 0;           // event packets handed to the host
    std::uint64_t inPacketsDropped = 0;    // DIN input made while the IN queue was full
    std::uint64_t firmwarePacketsHeld = 0; // firmware sends that waited for room in the IN queue
    std::uint64_t sysExReceived = 0;       // whole messages on the control port
    std::uint64_t sysExDropped = 0;        // cut short or too long
    std::uint64_t controlBytesIgnored = 0; // control-port bytes outside SysEx
    std::uint64_t dinLogOverflow = 0;      // DIN bytes sent but not logged
};

// One byte that left a DIN port, with the microframe in which it finished.
struct DinByte {
    std::uint64_t microframe;
    std::uint8_t value;

    bool operator==(const DinByte&) const = default;
};

class MidiFunction {
public:
    explicit MidiFunction(const MidiSettings& settings);

    // Queues, parsers and wire state back to power-on; loopback switches stay.
    void Reset();

    // One microframe of wire time.
    void Tick(std::uint64_t microframe);

    // One bulk OUT packet. False: the packet is refused (NAK) and nothing was taken.
    // Completed control-port messages are appended to `sysEx`.
    bool ReceiveOut(std::span<const std::uint8_t> packet, std::uint64_t microframe,
                    std::vector<std::vector<std::uint8_t>>& sysEx);

    // Size of the next bulk IN packet, at most `maxPacket` bytes (whole event packets).
    std::size_t PendingInBytes(std::size_t maxPacket) const;
    // Moves out.size() bytes (a value PendingInBytes answered) of IN packets.
    void TakeIn(std::span<std::uint8_t> out);

    void SendFromFirmware(std::span<const std::uint8_t> bytes);
    void ReceiveOnDin(std::uint8_t cable, std::span<const std::uint8_t> bytes);
    void SetLoopback(std::uint8_t cable, bool on);

    std::vector<DinByte> DinOutput(std::uint8_t cable) const;
    const MidiCounters& Counters() const { return m_counters; }

private:
    static constexpr unsigned kDinPorts = 2;

    struct DinPort {
        std::deque<std::uint8_t> out;      // waiting for the wire
        std::deque<std::uint8_t> in;       // arriving on the wire (test input)
        std::uint32_t outCredit = 0;       // wire time banked, in 5 us units
        std::uint32_t inCredit = 0;
        bool loopback = false;
        std::vector<DinByte> log;
    };

    void PaceWire(std::deque<std::uint8_t>& queue, std::uint32_t& credit, std::uint8_t cable, bool outgoing,
                  std::uint64_t microframe);
    void SendOnDin(std::uint8_t cable, std::uint8_t byte, std::uint64_t microframe);
    void ArriveOnDin(std::uint8_t cable, std::uint8_t byte);
    void QueueIn(const EventPacket& packet);
    void QueueFromFirmware(const EventPacket& packet);
    void MoveHeldFirmwarePackets();

    MidiSettings m_settings;
    std::array<DinPort, kDinPorts> m_din;
    std::array<MidiPacketEncoder, kCableCount> m_encoders;
    SysExAssembler m_sysEx;
    std::deque<EventPacket> m_in;
    // What the firmware sends while the IN queue is full waits here: its send
    // call blocks until the host has taken packets, where a DIN wire cannot wait.
    std::deque<EventPacket> m_firmwareHeld;
    MidiCounters m_counters;
};

}  // namespace sim
