#include "usb_midi.h"

namespace sim {

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;

constexpr std::uint8_t kCinSystemCommon2 = 0x2;
constexpr std::uint8_t kCinSystemCommon3 = 0x3;
constexpr std::uint8_t kCinSysExContinues = 0x4;
constexpr std::uint8_t kCinSingleByteCommon = 0x5;  // also: SysEx ends with one byte
constexpr std::uint8_t kCinSingleByte = 0xF;

}  // namespace

EventPacket MidiPacketEncoder::Packet(std::uint8_t cin, unsigned count) const
{
    EventPacket p{static_cast<std::uint8_t>((m_cable << 4) | cin), 0, 0, 0};
    for (unsigned i = 0; i < count; ++i) {
        p[1 + i] = m_bytes[i];
    }
    return p;
}

void MidiPacketEncoder::Reset()
{
    m_count = 0;
    m_expected = 0;
    m_runningStatus = 0;
    m_inSysEx = false;
}

std::optional<EventPacket> MidiPacketEncoder::Put(std::uint8_t byte)
{
    if (byte >= kFirstRealTime) {
        return EventPacket{static_cast<std::uint8_t>((m_cable << 4) | kCinSingleByte), byte, 0, 0};
    }

    if (byte == kSysExStart) {
        m_inSysEx = true;
        m_runningStatus = 0;
        m_bytes[0] = byte;
        m_count = 1;
        return std::nullopt;
    }

    if (byte == kSysExEnd) {
        if (!m_inSysEx) {
            m_count = 0;  // an end without a start carries nothing
            return std::nullopt;
        }
        m_bytes[m_count++] = byte;
        // Ends with 1, 2 or 3 bytes: CIN 5, 6 or 7.
        const EventPacket p = Packet(static_cast<std::uint8_t>(kCinSysExContinues + m_count), m_count);
        m_inSysEx = false;
        m_count = 0;
        return p;
    }

    if (byte & 0x80) {
        // Any other status byte ends a SysEx message or a message in progress.
        m_inSysEx = false;
        m_count = 0;
        if (byte < 0xF0) {
            m_runningStatus = byte;
            m_bytes[0] = byte;
            m_count = 1;
            m_expected = (byte & 0xE0) == 0xC0 ? 2 : 3;  // program change, channel pressure: 2
            m_cin = static_cast<std::uint8_t>(byte >> 4);
            return std::nullopt;
        }
        m_runningStatus = 0;
        switch (byte) {
        case 0xF1:  // time code quarter frame
        case 0xF3:  // song select
            m_expected = 2;
            m_cin = kCinSystemCommon2;
            break;
        case 0xF2:  // song position
            m_expected = 3;
            m_cin = kCinSystemCommon3;
            break;
        case 0xF6:  // tune request
            m_bytes[0] = byte;
            return Packet(kCinSingleByteCommon, 1);
        default:  // F4, F5: undefined, carry nothing
            return std::nullopt;
        }
        m_bytes[0] = byte;
        m_count = 1;
        return std::nullopt;
    }

    // Data byte.
    if (m_inSysEx) {
        m_bytes[m_count++] = byte;
        if (m_count == 3) {
            m_count = 0;
            return Packet(kCinSysExContinues, 3);
        }
        return std::nullopt;
    }
    if (m_count == 0) {
        if (m_runningStatus == 0) {
            return std::nullopt;  // data without a status byte
        }
        m_bytes[0] = m_runningStatus;
        m_count = 1;
        m_expected = (m_runningStatus & 0xE0) == 0xC0 ? 2 : 3;
        m_cin = static_cast<std::uint8_t>(m_runningStatus >> 4);
    }
    m_bytes[m_count++] = byte;
    if (m_count < m_expected) {
        return std::nullopt;
    }
    m_count = 0;
    return Packet(m_cin, m_expected);
}

void SysExAssembler::Reset()
{
    m_buffer.clear();
    m_active = false;
}

SysExAssembler::Result SysExAssembler::Put(std::uint8_t byte)
{
    if (byte >= kFirstRealTime) {
        return m_active ? Result::Pending : Result::Ignored;  // real time is no part of the message
    }
    if (byte == kSysExStart) {
        const Result result = m_active ? Result::Dropped : Result::Pending;
        m_buffer.assign(1, byte);
        m_active = true;
        return result;
    }
    if (!m_active) {
        return Result::Ignored;
    }
    if (byte == kSysExEnd) {
        m_buffer.push_back(byte);
        m_active = false;
        return Result::Complete;
    }
    // A status byte cuts the message; so does running out of room for it and its F7.
    if ((byte & 0x80) || m_buffer.size() + 2 > m_maxBytes) {
        m_buffer.clear();
        m_active = false;
        return Result::Dropped;
    }
    m_buffer.push_back(byte);
    return Result::Pending;
}

}  // namespace sim
