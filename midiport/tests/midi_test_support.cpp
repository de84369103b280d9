#include "midi_test_support.h"

#include <ksmedia.h>

#include <cstdio>
#include <cstring>

namespace miditest {

std::vector<UCHAR> SysEx(size_t length, unsigned seed)
{
    std::vector<UCHAR> message(length < 2 ? 2 : length);
    message.front() = 0xF0;
    for (size_t i = 1; i + 1 < message.size(); ++i) {
        message[i] = static_cast<UCHAR>((seed * 31 + i * 7) & 0x7F);
    }
    message.back() = 0xF7;
    return message;
}

std::vector<UCHAR> MidiBytesOf(const std::vector<Packet>& packets)
{
    std::vector<UCHAR> bytes;
    for (const Packet& packet : packets) {
        const ULONG count = MidiBytesOfCin(packet[0] & 0x0F);
        bytes.insert(bytes.end(), packet.begin() + 1, packet.begin() + 1 + count);
    }
    return bytes;
}

std::vector<Packet> Encode(UCHAR cable, const std::vector<UCHAR>& bytes)
{
    MIDI_ENCODER encoder;
    MidiEncoderReset(&encoder, cable);
    std::vector<Packet> packets;
    auto sink = [](PVOID context, const UCHAR* packet) -> BOOLEAN {
        auto& out = *static_cast<std::vector<Packet>*>(context);
        out.push_back({packet[0], packet[1], packet[2], packet[3]});
        return TRUE;
    };
    const ULONG consumed = MidiEncode(&encoder, bytes.data(), static_cast<ULONG>(bytes.size()), sink, &packets);
    EXPECT_EQ(consumed, bytes.size());
    return packets;
}

VOID RecordingPort::ReceivePacket(const UCHAR* packet)
{
    std::lock_guard guard(m_lock);
    m_packets.push_back({packet[0], packet[1], packet[2], packet[3]});
}

std::vector<Packet> RecordingPort::Packets() const
{
    std::lock_guard guard(m_lock);
    return m_packets;
}

void RecordingPort::Clear()
{
    std::lock_guard guard(m_lock);
    m_packets.clear();
}

sim::LumoDeviceConfig InstantMidi()
{
    sim::LumoDeviceConfig config;
    config.midi.pacing = sim::MidiPacing::Instant;
    config.midi.maxSysExBytes = 70000;
    config.midi.inQueuePackets = 65536;
    return config;
}

std::u16string MidiHardwareId(const sim::LumoDeviceConfig& config)
{
    char text[48];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X&MI_03", config.vendorId, config.productId);
    return std::u16string(text, text + std::strlen(text));
}

namespace {

platform::MachineOptions MachineWithAdapter(const sim::LumoDeviceConfig& config)
{
    platform::MachineOptions options;
    options.drivers = {{MidiHardwareId(config), u"ZovMidiTest", UsbTestAdapterDriverEntry}};
    return options;
}

}  // namespace

UsbMidiTest::UsbMidiTest(const sim::LumoDeviceConfig& config) : device(config), machine(MachineWithAdapter(config))
{
    port = Usb().Plug(device);
    EXPECT_NE(port, 0u);
}

PDEVICE_OBJECT UsbMidiTest::MidiPdo()
{
    for (PDEVICE_OBJECT pdo : Usb().FunctionPdos(port)) {
        if (TestAdapterOf(pdo) != nullptr) {
            return pdo;
        }
    }
    return nullptr;
}

size_t UsbMidiTest::DriverAllocations()
{
    size_t count = 0;
    for (ULONG tag : kDriverTags) {
        count += Pool().OutstandingCount(tag);
    }
    return count;
}

void UsbMidiTest::Send(UCHAR cable, const std::vector<UCHAR>& bytes)
{
    const std::vector<Packet> packets = Encode(cable, bytes);
    for (size_t i = 0; i < packets.size();) {
        if (Common()->QueuePacket(packets[i].data())) {
            ++i;
        } else {
            RunMs(1);
        }
    }
}

KSDATAFORMAT MidiPinFormat()
{
    KSDATAFORMAT format{};
    format.FormatSize = sizeof(format);
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return format;
}

}  // namespace miditest
