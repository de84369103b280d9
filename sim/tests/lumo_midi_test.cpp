// The MIDI function: event packets both ways, the DIN ports with and without
// wire pacing, and the control port's SysEx link to the firmware.
#include "test_host.h"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<EventPacket> Encode(std::uint8_t cable, const Bytes& bytes)
{
    MidiPacketEncoder encoder(cable);
    std::vector<EventPacket> packets;
    for (std::uint8_t b : bytes) {
        if (const auto p = encoder.Put(b)) {
            packets.push_back(*p);
        }
    }
    return packets;
}

Bytes Flatten(const std::vector<EventPacket>& packets)
{
    Bytes bytes;
    for (const EventPacket& p : packets) {
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    return bytes;
}

Bytes Values(const std::vector<DinByte>& wire)
{
    Bytes bytes;
    for (const DinByte& b : wire) {
        bytes.push_back(b.value);
    }
    return bytes;
}

// A configured device whose DIN ports pass bytes at once.
struct InstantMidi {
    explicit InstantMidi(MidiSettings midi = {.pacing = MidiPacing::Instant}) : device({.midi = midi}), host(device)
    {
        host.Configure();
    }

    LumoDevice device;
    TestHost host;
};

TEST(LumoMidiEncoder, MidiBytesBecomeEventPackets)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<EventPacket> packets;
    };
    const Case cases[] = {
        {"note on, then running status", {0x90, 0x3C, 0x64, 0x3C, 0x00},
         {{0x19, 0x90, 0x3C, 0x64}, {0x19, 0x90, 0x3C, 0x00}}},
        {"program change", {0xC5, 0x07}, {{0x1C, 0xC5, 0x07, 0x00}}},
        {"SysEx ending on the third byte", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
         {{0x14, 0xF0, 0x7E, 0x7F}, {0x17, 0x09, 0x01, 0xF7}}},
        {"SysEx ending on the first byte", {0xF0, 0x01, 0x02, 0xF7}, {{0x14, 0xF0, 0x01, 0x02}, {0x15, 0xF7, 0, 0}}},
        {"SysEx ending on the second byte", {0xF0, 0xF7}, {{0x16, 0xF0, 0xF7, 0}}},
        {"real time inside SysEx", {0xF0, 0x01, 0xF8, 0x02, 0xF7},
         {{0x1F, 0xF8, 0, 0}, {0x14, 0xF0, 0x01, 0x02}, {0x15, 0xF7, 0, 0}}},
        {"system common", {0xF1, 0x10, 0xF2, 0x01, 0x02, 0xF3, 0x05, 0xF6},
         {{0x12, 0xF1, 0x10, 0}, {0x13, 0xF2, 0x01, 0x02}, {0x12, 0xF3, 0x05, 0}, {0x15, 0xF6, 0, 0}}},
        {"a status byte cuts a message short", {0x90, 0x3C, 0x80, 0x3C, 0x40}, {{0x18, 0x80, 0x3C, 0x40}}},
        {"bytes that carry nothing", {0xF4, 0x40, 0xF7, 0xF5}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(1, c.bytes), c.packets) << c.what;
    }
}

TEST(LumoMidi, OutPacketsAreSplitByCableAndDecoded)
{
    InstantMidi m;
    const Bytes transfer = {
        0x09, 0x90, 0x3C, 0x64,  // cable 0: note on
        0x1C, 0xC5, 0x07, 0x00,  // cable 1: program change
        0x0F, 0xF8, 0x00, 0x00,  // cable 0: clock
        0x5F, 0xF8, 0x00, 0x00,  // cable 5: no such cable
        0x00, 0x11, 0x22, 0x33,  // reserved CIN 0
        0x11, 0x11, 0x22, 0x33,  // reserved CIN 1
        0x09, 0x80,              // not a whole event packet
    };
    EXPECT_EQ(m.host.SendMidi(transfer).handshake, Handshake::Ack);

    EXPECT_EQ(Values(m.device.DinOutput(kDinCable1)), (Bytes{0x90, 0x3C, 0x64, 0xF8}));
    EXPECT_EQ(Values(m.device.DinOutput(kDinCable2)), (Bytes{0xC5, 0x07}));
    const MidiCounters counters = m.device.Counters().midi;
    EXPECT_EQ(counters.outPackets, 3u);
    EXPECT_EQ(counters.outPacketsIgnored, 3u);
    EXPECT_EQ(counters.outTrailingBytes, 2u);
}

TEST(LumoMidi, DinLoopbackAndDinInputComeBackAsInPackets)
{
    InstantMidi m;
    m.device.SetDinLoopback(kDinCable2, true);

    m.host.SendMidi(Bytes{0x19, 0x90, 0x3C, 0x64, 0x09, 0x90, 0x40, 0x7F});
    EXPECT_EQ(m.host.ReadAllMidi(), (Bytes{0x19, 0x90, 0x3C, 0x64})) << "only the looped cable comes back";

    const Bytes keyboard = {0x91, 0x40, 0x7F, 0x40, 0x00};
    m.device.ReceiveOnDin(kDinCable1, keyboard);
    EXPECT_EQ(m.host.ReadAllMidi(), Flatten({{0x09, 0x91, 0x40, 0x7F}, {0x09, 0x91, 0x40, 0x00}}));
}

TEST(LumoMidi, ControlCableHandsWholeSysExToTheFirmwareAndSendsItsAnswer)
{
    InstantMidi m;
    std::vector<Bytes> received;
    m.device.SetFirmwareHook([&](std::span<const std::uint8_t> message) {
        received.emplace_back(message.begin(), message.end());
        const Bytes answer = {0xF0, 0x00, 0x20, 0x35, 0x01, 0xF7};
        m.device.SendFromFirmware(answer);
    });

    // F0 7E 7F 09 01 F7 split over two transfers, a DIN note in between.
    EXPECT_EQ(m.host.SendMidi(Bytes{0x24, 0xF0, 0x7E, 0x7F, 0x09, 0x90, 0x3C, 0x64}).handshake, Handshake::Ack);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(m.host.SendMidi(Bytes{0x2F, 0xFE, 0x00, 0x00, 0x27, 0x09, 0x01, 0xF7}).handshake, Handshake::Ack);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (Bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    EXPECT_EQ(m.host.ReadAllMidi(), Flatten({{0x24, 0xF0, 0x00, 0x20}, {0x27, 0x35, 0x01, 0xF7}}));

    // Unsolicited firmware output (a meter report) goes out the same way.
    m.device.SendFromFirmware(Bytes{0xF0, 0x01, 0xF7});
    EXPECT_EQ(m.host.ReadAllMidi(), Flatten({{0x27, 0xF0, 0x01, 0xF7}}));
    EXPECT_EQ(m.device.Counters().midi.sysExReceived, 1u);
}

TEST(LumoMidi, ControlCableDropsWhatIsNotAWholeSysExMessage)
{
    InstantMidi m({.pacing = MidiPacing::Instant, .maxSysExBytes = 8});
    int messages = 0;
    m.device.SetFirmwareHook([&](std::span<const std::uint8_t>) { ++messages; });

    m.host.SendMidi(Bytes{0x29, 0x90, 0x3C, 0x64});                      // a note: 3 bytes ignored
    m.host.SendMidi(Bytes{0x24, 0xF0, 0x01, 0x02, 0x29, 0x90, 0x3C, 0x64});  // cut by a status byte
    m.host.SendMidi(Bytes{0x24, 0xF0, 0x01, 0x02, 0x24, 0x03, 0x04, 0x05, 0x24, 0x06, 0x07, 0x08,
                          0x25, 0xF7, 0x00, 0x00});  // 10 bytes with F7: too long
    m.host.SendMidi(Bytes{0x24, 0xF0, 0x01, 0x02, 0x24, 0x03, 0x04, 0x05, 0x26, 0x06, 0xF7, 0x00});  // 8: fits

    EXPECT_EQ(messages, 1);
    const MidiCounters counters = m.device.Counters().midi;
    EXPECT_EQ(counters.sysExReceived, 1u);
    EXPECT_EQ(counters.sysExDropped, 2u);
    EXPECT_EQ(counters.controlBytesIgnored, 3u + 2u + 2u);  // the note, the cut tail, the long tail
}

TEST(LumoMidi, BulkInPacketsHoldAtMost128EventsAndWaitForRoom)
{
    InstantMidi m;
    std::uint8_t buffer[512];
    EXPECT_EQ(m.device.BulkIn(kMidiInEndpoint, buffer).handshake, Handshake::Nak) << "nothing to send";

    Bytes sysEx = {0xF0};
    sysEx.insert(sysEx.end(), 3 * 199 - 1, 0x11);
    sysEx.push_back(0xF7);  // 598 bytes: 199 packets of three, then F7 alone
    m.device.SendFromFirmware(sysEx);

    EXPECT_EQ(m.device.BulkIn(kMidiInEndpoint, std::span(buffer, 64)).handshake, Handshake::Error)
        << "babble: the device sends a full packet";
    EXPECT_EQ(m.device.BulkIn(kMidiInEndpoint, buffer).length, 512u);
    EXPECT_EQ(m.device.BulkIn(kMidiInEndpoint, buffer).length, 72u * 4u);
    EXPECT_EQ(m.device.Counters().midi.inPackets, 200u);
}

TEST(LumoMidi, AFullInQueueLosesDinInputButTheFirmwareWaits)
{
    InstantMidi m({.pacing = MidiPacing::Instant, .inQueuePackets = 4});
    m.device.ReceiveOnDin(kDinCable1, Bytes{0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8});
    EXPECT_EQ(m.host.ReadAllMidi().size(), 16u);
    EXPECT_EQ(m.device.Counters().midi.inPacketsDropped, 2u);

    // The firmware's eight packets leave in order, four at a time, none lost.
    Bytes sysEx = {0xF0};
    for (std::uint8_t i = 0; i < 22; ++i) {
        sysEx.push_back(i);
    }
    sysEx.push_back(0xF7);
    m.device.SendFromFirmware(sysEx);
    const Bytes packets = m.host.ReadAllMidi();
    ASSERT_EQ(packets.size(), 32u);
    Bytes payload;
    for (std::size_t i = 0; i < packets.size(); i += 4) {
        ASSERT_EQ(packets[i] >> 4, kControlCable);
        const int cin = packets[i] & 0x0F;
        const std::size_t length = cin == 0x4 || cin == 0x7 ? 3 : cin == 0x6 ? 2 : 1;
        payload.insert(payload.end(), packets.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       packets.begin() + static_cast<std::ptrdiff_t>(i + 1 + length));
    }
    EXPECT_EQ(payload, sysEx);
    EXPECT_EQ(m.device.Counters().midi.inPacketsDropped, 2u);
    EXPECT_EQ(m.device.Counters().midi.firmwarePacketsHeld, 4u);
}

TEST(LumoMidi, DinPortsSendAtWireSpeed)
{
    LumoDevice device;  // wire pacing by default
    TestHost host(device);
    host.Configure();
    host.RunMicroframes(10);
    const std::uint64_t start = host.CurrentMicroframe();

    Bytes transfer;
    for (int i = 0; i < 4; ++i) {
        transfer.insert(transfer.end(), {0x09, 0x90, static_cast<std::uint8_t>(0x30 + i), 0x40});
    }
    ASSERT_EQ(host.SendMidi(transfer).handshake, Handshake::Ack);
    host.RunMicroframes(40);

    // 320 us a byte on 125 us microframes: byte i is out ceil(2.56 (i + 1)) microframes later.
    const std::vector<DinByte> wire = device.DinOutput(kDinCable1);
    ASSERT_EQ(wire.size(), 12u);
    for (std::uint64_t i = 0; i < wire.size(); ++i) {
        EXPECT_EQ(wire[i].microframe, start + (64 * (i + 1) + 24) / 25) << "byte " << i;
    }
    EXPECT_EQ(wire[2].value, 0x40);
}

TEST(LumoMidi, AFullDinQueueNaksUntilTheWireHasMadeRoom)
{
    LumoDevice device({.midi = {.dinQueueBytes = 12}});
    TestHost host(device);
    host.Configure();
    host.NextMicroframe();

    Bytes fourNotes;
    for (int i = 0; i < 4; ++i) {
        fourNotes.insert(fourNotes.end(), {0x09, 0x90, 0x3C, 0x64});
    }
    const Bytes oneMore = {0x09, 0x80, 0x3C, 0x00};
    const Bytes otherCable = {0x19, 0x80, 0x3C, 0x00};
    EXPECT_EQ(host.SendMidi(fourNotes).handshake, Handshake::Ack);
    EXPECT_EQ(host.SendMidi(oneMore).handshake, Handshake::Nak);
    EXPECT_EQ(host.SendMidi(otherCable).handshake, Handshake::Ack) << "the other port has room";

    int naks = 1;
    host.NextMicroframe();
    while (host.SendMidi(oneMore).handshake == Handshake::Nak) {
        ++naks;
        host.NextMicroframe();
    }
    EXPECT_EQ(device.Counters().midi.outNaks, static_cast<std::uint64_t>(naks));
    EXPECT_EQ(naks, 8) << "three bytes must leave first: 7.68 microframes";
    host.RunMicroframes(60);
    EXPECT_EQ(Values(device.DinOutput(kDinCable1)).size(), 15u);
}

}  // namespace
}  // namespace sim::test
