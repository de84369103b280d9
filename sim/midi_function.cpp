/*
 * Carries MIDI bytes between the host's bulk packets, two DIN ports and the firmware. OUT packets
 * are split into bytes that go either to a port's wire or into the SysEx assembler, and bytes
 * travelling the other way pass through one encoder per cable into a single IN queue shared by all
 * cables. With wire pacing, Tick must run once per microframe or the DIN queues never move. The
 * host side asks PendingInBytes for a size and then calls TakeIn, which is also what lets held
 * firmware packets into the IN queue.
 */
#include "midi_function.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Wire time in 5 us units: a microframe is 125 us, a byte 320 us.
constexpr std::uint32_t kCreditPerMicroframe = 25;
// A byte lasts 64 / 25 = 2.56 microframes, so a steady stream leaves on ticks 3, 6, 8 and so on.
constexpr std::uint32_t kCreditPerByte = 64;

// Guards the public calls that index m_din, which has no entry for the control cable.
void CheckDinCable(std::uint8_t cable)
{
    if (cable != kDinCable1 && cable != kDinCable2) {
        throw std::invalid_argument("not a DIN cable");
    }
}

}  // namespace

// Encoders are looked up by cable number, so their order here must follow the cable constants.
MidiFunction::MidiFunction(const MidiSettings& settings)
    : m_settings(settings),
      m_encoders{MidiPacketEncoder{0}, MidiPacketEncoder{1}, MidiPacketEncoder{2}},
      m_sysEx(settings.maxSysExBytes)
{
}

// The DIN logs and the counters survive as well, so a test can still read them after a bus reset.
void MidiFunction::Reset()
{
    for (DinPort& port : m_din) {
        port.out.clear();
        port.in.clear();
        port.outCredit = 0;
        port.inCredit = 0;
    }
    for (MidiPacketEncoder& encoder : m_encoders) {
        encoder.Reset();
    }
    m_sysEx.Reset();
    m_in.clear();
    m_firmwareHeld.clear();
}

void MidiFunction::Tick(std::uint64_t microframe)
{
    if (m_settings.pacing != MidiPacing::WireSpeed) {
        return;
    }
    for (std::uint8_t cable = 0; cable < kDinPorts; ++cable) {
        DinPort& port = m_din[cable];
        PaceWire(port.out, port.outCredit, cable, true, microframe);
        PaceWire(port.in, port.inCredit, cable, false, microframe);
    }
}

void MidiFunction::PaceWire(std::deque<std::uint8_t>& queue, std::uint32_t& credit, std::uint8_t cable,
                            bool outgoing, std::uint64_t microframe)
{
    if (queue.empty()) {
        credit = 0;  // an idle wire banks no time
        return;
    }
    credit += kCreditPerMicroframe;
    while (credit >= kCreditPerByte && !queue.empty()) {
        // Subtracting the cost instead of clearing the credit keeps the remainder: 75 becomes 11,
        // and the next byte needs only 53 more. Credit is below 64 after each call, so one call
        // moves at most one byte.
        credit -= kCreditPerByte;
        const std::uint8_t byte = queue.front();
        queue.pop_front();
        if (outgoing) {
            SendOnDin(cable, byte, microframe);
        } else {
            ArriveOnDin(cable, byte);
        }
    }
}

bool MidiFunction::ReceiveOut(std::span<const std::uint8_t> packet, std::uint64_t microframe,
                              std::vector<std::vector<std::uint8_t>>& sysEx)
{
    const std::size_t events = packet.size() / 4;

    if (m_settings.pacing == MidiPacing::WireSpeed) {
        // A USB packet is taken whole or not at all; an empty queue takes any
        // packet, so even a full 512-byte packet for one port gets through.
        std::array<std::size_t, kDinPorts> need{};
        for (std::size_t i = 0; i < events; ++i) {
            const std::uint8_t cable = packet[4 * i] >> 4;
            if (cable < kDinPorts) {
                need[cable] += MidiBytesOfCin(packet[4 * i]);
            }
        }
        // Both ports are checked before any byte is routed, so a refused packet leaves queues and
        // assembler untouched and the host can resend it whole. With a limit of 256 and 200 bytes
        // queued, 56 more fit and 57 are refused.
        for (std::uint8_t cable = 0; cable < kDinPorts; ++cable) {
            const std::size_t queued = m_din[cable].out.size();
            if (queued != 0 && queued + need[cable] > m_settings.dinQueueBytes) {
                ++m_counters.outNaks;
                return false;
            }
        }
    }

    for (std::size_t i = 0; i < events; ++i) {
        const std::uint8_t* event = &packet[4 * i];
        const std::uint8_t cable = event[0] >> 4;
        const unsigned length = MidiBytesOfCin(event[0]);
        if (length == 0 || cable >= kCableCount) {
            ++m_counters.outPacketsIgnored;
            continue;
        }
        ++m_counters.outPackets;
        for (unsigned k = 0; k < length; ++k) {
            const std::uint8_t byte = event[1 + k];
            if (cable == kControlCable) {
                switch (m_sysEx.Put(byte)) {
                case SysExAssembler::Result::Complete:
                    ++m_counters.sysExReceived;
                    // Copied before the next byte enters the assembler, since one packet can
                    // complete several messages.
                    sysEx.emplace_back(m_sysEx.Message().begin(), m_sysEx.Message().end());
                    break;
                case SysExAssembler::Result::Dropped:
                    ++m_counters.sysExDropped;
                    break;
                case SysExAssembler::Result::Ignored:
                    ++m_counters.controlBytesIgnored;
                    break;
                case SysExAssembler::Result::Pending:
                    break;
                }
            } else if (m_settings.pacing == MidiPacing::WireSpeed) {
                m_din[cable].out.push_back(byte);
            } else {
                SendOnDin(cable, byte, microframe);
            }
        }
    }
    // Counted only once the packet is accepted, so a refused and repeated packet does not count
    // twice.
    m_counters.outTrailingBytes += packet.size() % 4;
    return true;
}

// A full log stops only the recording; the byte still loops back.
void MidiFunction::SendOnDin(std::uint8_t cable, std::uint8_t byte, std::uint64_t microframe)
{
    DinPort& port = m_din[cable];
    if (port.log.size() < m_settings.dinLogBytes) {
        port.log.push_back({microframe, byte});
    } else {
        ++m_counters.dinLogOverflow;
    }
    if (port.loopback) {
        ArriveOnDin(cable, byte);  // the looped wire delivers as fast as it sends
    }
}

void MidiFunction::ArriveOnDin(std::uint8_t cable, std::uint8_t byte)
{
    if (const auto packet = m_encoders[cable].Put(byte)) {
        QueueIn(*packet);
    }
}

// When the queue is full the newest packet is lost and those already waiting keep their order.
void MidiFunction::QueueIn(const EventPacket& packet)
{
    if (m_in.size() >= m_settings.inQueuePackets) {
        ++m_counters.inPacketsDropped;
        return;
    }
    m_in.push_back(packet);
}

void MidiFunction::QueueFromFirmware(const EventPacket& packet)
{
    // A packet also waits behind any already held, so firmware data, such as a SysEx spanning many
    // packets, stays in order.
    if (!m_firmwareHeld.empty() || m_in.size() >= m_settings.inQueuePackets) {
        ++m_counters.firmwarePacketsHeld;
        m_firmwareHeld.push_back(packet);
        return;
    }
    m_in.push_back(packet);
}

void MidiFunction::MoveHeldFirmwarePackets()
{
    while (!m_firmwareHeld.empty() && m_in.size() < m_settings.inQueuePackets) {
        m_in.push_back(m_firmwareHeld.front());
        m_firmwareHeld.pop_front();
    }
}

std::size_t MidiFunction::PendingInBytes(std::size_t maxPacket) const
{
    // With 200 packets waiting and a maxPacket of 512, this gives min(200, 128) * 4 = 512 bytes;
    // an empty queue gives 0.
    return std::min(m_in.size(), maxPacket / 4) * 4;
}

void MidiFunction::TakeIn(std::span<std::uint8_t> out)
{
    const std::size_t events = std::min(out.size() / 4, m_in.size());
    for (std::size_t i = 0; i < events; ++i) {
        std::copy(m_in.front().begin(), m_in.front().end(), out.begin() + static_cast<std::ptrdiff_t>(4 * i));
        m_in.pop_front();
    }
    m_counters.inPackets += events;
    // Refilling right after the host takes packets gives held firmware data the freed room ahead
    // of later DIN input.
    MoveHeldFirmwarePackets();
}

void MidiFunction::SendFromFirmware(std::span<const std::uint8_t> bytes)
{
    for (std::uint8_t byte : bytes) {
        if (const auto packet = m_encoders[kControlCable].Put(byte)) {
            QueueFromFirmware(*packet);
        }
    }
}

// With wire pacing the bytes only queue here, and Tick feeds them to the encoder at wire speed.
void MidiFunction::ReceiveOnDin(std::uint8_t cable, std::span<const std::uint8_t> bytes)
{
    CheckDinCable(cable);
    for (std::uint8_t byte : bytes) {
        if (m_settings.pacing == MidiPacing::WireSpeed) {
            m_din[cable].in.push_back(byte);
        } else {
            ArriveOnDin(cable, byte);
        }
    }
}

void MidiFunction::SetLoopback(std::uint8_t cable, bool on)
{
    CheckDinCable(cable);
    m_din[cable].loopback = on;
}

std::vector<DinByte> MidiFunction::DinOutput(std::uint8_t cable) const
{
    CheckDinCable(cable);
    return m_din[cable].log;
}

}  // namespace sim
