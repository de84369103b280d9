// USB-MIDI 1.0 event packets: byte 0 is the cable number (high nibble) and the
// code index number, CIN (low nibble); bytes 1-3 carry up to three MIDI bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

using EventPacket = std::array<std::uint8_t, 4>;

// MIDI bytes carried by a packet with this CIN. CIN 0 and 1 are reserved and carry none.
constexpr unsigned MidiBytesOfCin(std::uint8_t cin)
{
    constexpr std::uint8_t kLength[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    return kLength[cin & 0x0F];
}

// Turns the MIDI byte stream of one cable into event packets (running status
// expanded, SysEx cut into three-byte pieces, real-time bytes passed at once,
// even in the middle of another message).
class MidiPacketEncoder {
public:
    explicit MidiPacketEncoder(std::uint8_t cable) : m_cable(cable) {}

    // Takes one byte; answers the packet that byte completed, if any.
    std::optional<EventPacket> Put(std::uint8_t byte);
    void Reset();

private:
    EventPacket Packet(std::uint8_t cin, unsigned count) const;

    std::uint8_t m_cable;
    std::uint8_t m_bytes[3] = {};
    unsigned m_count = 0;          // bytes of the message in progress
    unsigned m_expected = 0;       // bytes of a complete message (not SysEx)
    std::uint8_t m_cin = 0;
    std::uint8_t m_runningStatus = 0;
    bool m_inSysEx = false;
};

// Collects SysEx messages, F0 to F7, from one cable's byte stream.
class SysExAssembler {
public:
    enum class Result : std::uint8_t {
        Pending,   // byte kept, message not complete yet
        Complete,  // Message() holds a whole message
        Dropped,   // a message in progress was abandoned (cut by a status byte, or too long)
        Ignored,   // byte outside any SysEx message
    };

    explicit SysExAssembler(std::size_t maxBytes) : m_maxBytes(maxBytes) {}

    Result Put(std::uint8_t byte);
    // The completed message; valid until the next Put.
    std::span<const std::uint8_t> Message() const { return m_buffer; }
    void Reset();

private:
    std::size_t m_maxBytes;
    std::vector<std::uint8_t> m_buffer;
    bool m_active = false;
};

}  // namespace sim
