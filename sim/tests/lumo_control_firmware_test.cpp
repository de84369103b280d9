// The control firmware: replies to queries, frames applied to the mixer as the
// device applies them, frames that are not its own, and injected faults.
#include "control_firmware.h"
#include "control_frame.h"
#include "test_host.h"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a whole frame: 0xF0, three bytes of manufacturer ID, the target, the command with its
// payload, and 0xF7. The target is therefore at index 4 and the command at index 5, which the
// tests rely on when they alter or inspect single bytes.
Bytes Frame(std::initializer_list<std::uint8_t> commandAndPayload)
{
    Bytes b{0xF0};
    b.insert(b.end(), std::begin(ControlFrameLayout::MANUFACTURER_ID), std::end(ControlFrameLayout::MANUFACTURER_ID));
    b.push_back(ControlFrameLayout::TARGET_CONTROL);
    b.insert(b.end(), commandAndPayload);
    b.push_back(0xF7);
    return b;
}

class ControlFirmwareTest : public ::testing::Test {
protected:
    ControlFirmwareIdentity identity;
    std::vector<Bytes> sent;
    // Declared last because it is built from identity and its callback fills sent. The callback
    // copies the bytes, since a span is only a view of them.
    ControlFirmware firmware{identity, [this](std::span<const std::uint8_t> b) { sent.emplace_back(b.begin(), b.end()); }};

    void Send(const Bytes& frame) { firmware.Receive(frame); }
};

struct QueryCase {
    const char* name;
    Bytes query;
    // In the order sent. An empty list means that the query must get no answer.
    std::vector<Bytes> replies;
};

class ControlFirmwareQueries : public ::testing::TestWithParam<QueryCase> {};

// Both queries with command 0x41 come back with the two low bits set, 0x08 as 0x0B and 0x00 as
// 0x03, while 0x40 returns its 0x04 unchanged. The unanswered frames break a rule of the format: a
// wrong target or manufacturer byte, no closing 0xF7, a payload byte above 0x7F, or a payload that
// is too short.
INSTANTIATE_TEST_SUITE_P(Queries, ControlFirmwareQueries, ::testing::Values(
    QueryCase{"Ping", Frame({0x7F, 0x7F}), {Frame({0x7F, 0x7F})}},
    QueryCase{"ResetMonitoringIsNoPing", Frame({0x7F, 0x01}), {}},
    QueryCase{"Serial", Frame({0x78}), {Frame({0x78, 'L', 'I', '2', '-', '0', '0', '0', '1', '2', '3', '4', 0})}},
    QueryCase{"StcVersion", Frame({0x79, 0x00}), {Frame({0x79, '0', '2', '0', '1'})}},
    QueryCase{"RwaVersion", Frame({0x7A, 0x00}), {Frame({0x7A, '0', '1', '0', '7'})}},
    QueryCase{"InputOneMicPhantom", Frame({0x40, 0x04}), {Frame({0x40, 0x04})}},
    QueryCase{"InputTwoLineHiZ", Frame({0x41, 0x08}), {Frame({0x41, 0x0B})}},
    QueryCase{"InputTwoLine", Frame({0x41, 0x00}), {Frame({0x41, 0x03})}},
    QueryCase{"ForeignTarget", [] { Bytes b = Frame({0x7F, 0x7F}); b[4] = 0x35; return b; }(), {}},
    QueryCase{"ForeignManufacturer", [] { Bytes b = Frame({0x7F, 0x7F}); b[2] ^= 1; return b; }(), {}},
    QueryCase{"Unterminated", [] { Bytes b = Frame({0x7F, 0x7F}); b.pop_back(); return b; }(), {}},
    QueryCase{"TopBitInPayload", Frame({0x79, 0x80}), {}},
    QueryCase{"ShortVersionQuery", Frame({0x79}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ControlFirmwareQueries, AnswersExactlyThese)
{
    std::vector<Bytes> sent;
    ControlFirmware firmware({}, [&](std::span<const std::uint8_t> b) { sent.emplace_back(b.begin(), b.end()); });
    firmware.Receive(GetParam().query);
    // Comparing the whole list makes an extra reply fail as well as a missing one.
    EXPECT_EQ(sent, GetParam().replies);
}

TEST_F(ControlFirmwareTest, ThirteenCharacterSerialGoesWithoutItsZero)
{
    std::vector<Bytes> replies;
    // The serial reply holds at most 13 characters: this serial of 16 is cut after M, and no zero
    // follows. The default serial has 11 characters and is sent with its zero.
    ControlFirmware longSerial({"ABCDEFGHIJKLMNOP", "0201", "0107"},
                               [&](std::span<const std::uint8_t> b) { replies.emplace_back(b.begin(), b.end()); });
    longSerial.Receive(Frame({0x78}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Frame({0x78, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'}));
}

TEST_F(ControlFirmwareTest, CrossPointsAndOutputsApplyRawGainAndMute)
{
    // The command is destination x 8 + source, so 0x1A is 3 x 8 + 2. In the next byte 0x40 mutes,
    // 0x20 adds 8 to the source and 0x01 is the top bit of the raw gain. The last two bytes hold
    // its lower 14 bits, so 0x01, 0x7F, 0x7F gives 0x7FFF.
    Send(Frame({0x1A, 0x41, 0x7F, 0x7F}));   // source 2 to destination 3, muted, unity
    Send(Frame({0x29, 0x00, 0x00, 0x26}));   // source 1 to destination 5, raw 38
    Send(Frame({0x09, 0x20, 0x7F, 0x7F}));   // source 9: not a source of this mixer
    // The output number sits above the low three bits: 0x0D is output 1 (0x08), mute (0x04) and
    // the top bit of the gain (0x01).
    Send(Frame({0x67, 0x0D, 0x7F, 0x7F}));   // output 1 muted, unity
    Send(Frame({0x67, 0x31, 0x00, 0x01}));   // output 6: no such output
    Send(Frame({0x67, 0x2B, 0x7F}));         // short

    EXPECT_EQ(firmware.CrossPointRaw(2, 3), 0x7FFF);
    EXPECT_TRUE(firmware.CrossPointMuted(2, 3));
    EXPECT_EQ(firmware.CrossPointRaw(1, 5), 38);
    EXPECT_FALSE(firmware.CrossPointMuted(1, 5));
    EXPECT_EQ(firmware.CrossPointRaw(1, 1), 0x7FFF);   // the default, untouched by source 9
    EXPECT_EQ(firmware.OutputRaw(1), 0x7FFF);
    EXPECT_TRUE(firmware.OutputMuted(1));
    EXPECT_EQ(firmware.OutputRaw(5), 0x7FFF);
    // Source 9, output 6 and the short frame. Neither these nor the frames that were applied get
    // an answer.
    EXPECT_EQ(firmware.Counters().framesIgnored, 3u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(ControlFirmwareTest, ResyncReportsTheWholeState)
{
    Send(Frame({0x00, 0x40, 0x00, 0x05}));
    Send(Frame({0x65, 0x04}));
    Send(Frame({0x68, 0x7F}));

    // 8 sources x 6 destinations make 48 cross points; then come 6 outputs and 4 frames of other
    // settings. The cross points are sent in command order, so up to 47 the index in sent is also
    // the command byte.
    ASSERT_EQ(sent.size(), 48u + 6u + 2u + 2u);
    EXPECT_EQ(sent[0], Frame({0x00, 0x40, 0x00, 0x05}));
    EXPECT_EQ(sent[1], Frame({0x08, 0x00, 0x00, 0x01}));      // source 0, destination 1
    EXPECT_EQ(sent[47], Frame({0x2F, 0x00, 0x00, 0x01}));
    EXPECT_EQ(sent[48], Frame({0x67, 0x01, 0x7F, 0x7F}));
    EXPECT_EQ(sent[53], Frame({0x67, 0x29, 0x7F, 0x7F}));
    EXPECT_EQ(sent.back(), Frame({0x65, 0x04}));
}

TEST_F(ControlFirmwareTest, FactoryResetNeedsThePreparingFrameFirst)
{
    Send(Frame({0x00, 0x00, 0x00, 0x05}));
    Send(Frame({0x7C, 0x00}));
    // Without the preparing 0x7D the reset frame does nothing, so the raw gain of 5 stays.
    EXPECT_EQ(firmware.CrossPointRaw(0, 0), 5);

    Send(Frame({0x7D, 0x00}));
    EXPECT_TRUE(firmware.ResetPrepared());
    Send(Frame({0x7C, 0x00}));
    EXPECT_EQ(firmware.CrossPointRaw(0, 0), 0x7FFF);
    // The reset uses up the preparation, so another reset needs a new 0x7D first.
    EXPECT_FALSE(firmware.ResetPrepared());
    EXPECT_EQ(firmware.Counters().factoryResets, 1u);
    EXPECT_EQ(sent.size(), 58u);   // the reset mixer, reported
}

TEST_F(ControlFirmwareTest, SettingsFramesChangeWhatTheyName)
{
    Send(Frame({0x62, 0x0C}));
    Send(Frame({0x7B, 0x00, 0x00, 0x50}));
    Send(Frame({0x6A, 0x01}));
    EXPECT_EQ(firmware.Phase(), 0x0C);
    EXPECT_EQ(firmware.EncoderLedPosition(), 0x50);
    EXPECT_EQ(firmware.Counters().softwareControlClaims, 1u);
}

TEST_F(ControlFirmwareTest, InjectedFaultsSpoilTheReplies)
{
    // The counted faults wear off by themselves: a value of 1 spoils one reply, and the next goes
    // out as usual.
    firmware.Faults().dropReplies = 1;
    Send(Frame({0x7F, 0x7F}));
    EXPECT_TRUE(sent.empty());

    firmware.Faults().garbleReplies = 1;
    Send(Frame({0x7F, 0x7F}));
    ASSERT_EQ(sent.size(), 1u);
    // Index 5 is the command byte. 0xFF has its top bit set, so it cannot be a data byte of a
    // proper frame.
    EXPECT_EQ(sent[0][5], 0xFF);

    firmware.Faults().truncateReplies = 1;
    Send(Frame({0x7F, 0x7F}));
    ASSERT_EQ(sent.size(), 2u);
    // A ping reply has 8 bytes. Cut to 6 it ends after the command, without the closing 0xF7.
    EXPECT_EQ(sent[1].size(), 6u);

    firmware.Faults().holdReplies = true;
    Send(Frame({0x79, 0x00}));
    EXPECT_EQ(sent.size(), 2u);
    firmware.Faults().holdReplies = false;
    // Held replies are kept, not lost: this call sends them unchanged.
    firmware.ReleaseHeldReplies();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], Frame({0x79, '0', '2', '0', '1'}));

    firmware.Faults().pingOnly = true;
    // Of the next three frames only the ping is answered. The cross-point frame is not even
    // applied, as the default gain below shows.
    Send(Frame({0x78}));
    Send(Frame({0x00, 0x00, 0x00, 0x09}));
    Send(Frame({0x7F, 0x7F}));
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(firmware.CrossPointRaw(0, 0), 0x7FFF);

    firmware.Faults().silent = true;
    Send(Frame({0x7F, 0x7F}));
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(ControlFirmwareTest, HardwareReportsMetersLampsSwitchesAndEncoder)
{
    firmware.SetMeter(3, 0x55);
    // Sends one frame for each of the 16 meters in order, so sent[3] belongs to meter 3.
    firmware.ReportMeters();
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent[3], Frame({0x70, 0x03, 0x55}));

    firmware.ReportLamps(0x3F);
    firmware.PressInputSwitch(0, true);
    Send(Frame({0x6A, 0x01}));   // the panel holds software control: the encoder is its
    firmware.TurnEncoder(1, 70);
    // 16 meter frames, one for the lamps, one for the switch and two for the encoder: 0x6C with
    // the side and 0x7B with the position. The claim itself gets no reply.
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(sent[16], Frame({0x60, 0x3F}));
    EXPECT_EQ(sent[17], Frame({0x40, 0x04}));
    EXPECT_EQ(sent[18], Frame({0x6C, 0x01, 0x01}));
    EXPECT_EQ(sent[19], Frame({0x7B, 0x00, 0x00, 70}));
}

TEST_F(ControlFirmwareTest, SoftwareControlLapsesWhenNotRenewedInTime)
{
    EXPECT_FALSE(firmware.SoftwareControlled());
    Send(Frame({0x6A, 0x01}));
    EXPECT_TRUE(firmware.SoftwareControlled());

    // The panel renews every 2000 ms; each claim moves the deadline.
    for (int i = 0; i < 5; ++i) {
        firmware.PassTime(2000);
        Send(Frame({0x6A, 0x01}));
    }
    // The last claim was made just now, so the full timeout runs from here. One millisecond less
    // still holds control, and the next one ends it.
    firmware.PassTime(ControlFirmware::kSoftwareControlTimeoutMs - 1);
    EXPECT_TRUE(firmware.SoftwareControlled());
    EXPECT_EQ(firmware.Counters().softwareControlLapses, 0u);

    firmware.PassTime(1);
    EXPECT_FALSE(firmware.SoftwareControlled());
    EXPECT_EQ(firmware.Counters().softwareControlLapses, 1u);
    firmware.PassTime(60000);
    // The counter records the loss of control, not the time spent without it.
    EXPECT_EQ(firmware.Counters().softwareControlLapses, 1u);

    // A claim with another payload claims nothing.
    Send(Frame({0x6A, 0x00}));
    EXPECT_FALSE(firmware.SoftwareControlled());
    Send(Frame({0x6A, 0x01}));
    EXPECT_TRUE(firmware.SoftwareControlled());
}

TEST_F(ControlFirmwareTest, WithoutSoftwareControlTheEncoderMovesTheDevicesOwnOutMix)
{
    // "In 1" into "Out 1" at -10 dB (raw 0x2879); "DAW 1" and "DAW 2" are at 0 dB.
    Send(Frame({0x12, 0x00, 0x50, 0x79}));
    Send(Frame({0x01, 0x00, 0x50, 0x79}));   // "DAW 2" into "HP1 L": not the "Out" mix
    sent.clear();

    // Side 1 with the computer side full: the inputs go down by 1 dB.
    firmware.TurnEncoder(1, 0);
    // Only the cross point that changed is reported. Command 0x12 is 2 x 8 + 2: source 2 to
    // destination 2.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][5], 0x12);
    // The new gain is near raw 9234, where one raw step is about 0.0009 dB, so the tolerance
    // leaves room for rounding to a whole raw value.
    EXPECT_NEAR(RawGain16::toDecibels(firmware.CrossPointRaw(2, 2)), RawGain16::toDecibels(0x2879) - 1.0, 0.001);
    EXPECT_EQ(firmware.CrossPointRaw(1, 0), 0x2879);
    // 11 is the distance in dB from the computer side at 0 dB to the input, now at -11 dB.
    // Whole-number division gives 5917 / 86 = 68.
    EXPECT_EQ(firmware.EncoderLedPosition(), (11 + 86) * 61 / 86);

    // Side 0 raises the inputs again.
    sent.clear();
    firmware.TurnEncoder(0, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NEAR(RawGain16::toDecibels(firmware.CrossPointRaw(2, 2)), RawGain16::toDecibels(0x2879), 0.001);
    EXPECT_EQ(firmware.EncoderLedPosition(), (10 + 86) * 61 / 86);

    // Under software control the same detent is only reported.
    Send(Frame({0x6A, 0x01}));
    sent.clear();
    firmware.TurnEncoder(0, 33);
    EXPECT_EQ(sent, (std::vector<Bytes>{Frame({0x6C, 0x01, 0x00}), Frame({0x7B, 0x00, 0x00, 33})}));
    EXPECT_NEAR(RawGain16::toDecibels(firmware.CrossPointRaw(2, 2)), RawGain16::toDecibels(0x2879), 0.001);
}

// Every 50 ms of the firmware's time while enabled; nothing while it is off,
// silent or answering only pings.
TEST_F(ControlFirmwareTest, ReportsItsMetersPeriodicallyWhileEnabled)
{
    // Passes time in steps of one millisecond, so each report falls due in a step of its own.
    auto run = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            firmware.PassTime(1);
        }
    };
    firmware.SetMeter(15, 0x21);
    run(200);
    EXPECT_TRUE(sent.empty());

    firmware.SetMeterReports(true);
    // A fifth report would be due after 201 ms, so this run ends just before it.
    run(199);
    ASSERT_EQ(sent.size(), 4u * 16u);  // 1, 51, 101 and 151 ms after
    EXPECT_EQ(firmware.MeterReportsSent(), 4u);
    EXPECT_EQ(sent[15], Frame({0x70, 0x0F, 0x21}));

    // Pointers to members let one body test both faults, each cleared before the next is set.
    for (const auto fault : {&ControlFirmwareFaults::silent, &ControlFirmwareFaults::pingOnly}) {
        sent.clear();
        firmware.Faults().*fault = true;
        run(200);
        EXPECT_TRUE(sent.empty());
        firmware.Faults().*fault = false;
        // Exactly one report is expected: those missed during the 200 ms are not sent afterwards.
        run(50);
        EXPECT_EQ(sent.size(), 16u);  // back within one interval
    }
    sent.clear();
    firmware.SetMeterReports(false);
    run(1000);
    EXPECT_TRUE(sent.empty());
}

TEST(ControlFirmwareOnDevice, AnswersOverTheControlCable)
{
    // With instant pacing the reply can be read at once; the test runs no microframes.
    LumoDevice device({.midi = {.pacing = MidiPacing::Instant}});
    TestHost host(device);
    host.Configure();
    // Firmware and device are joined in both directions: replies enter the device through
    // SendFromFirmware, and the hook below hands each received message to the firmware.
    ControlFirmware firmware({}, [&](std::span<const std::uint8_t> b) { device.SendFromFirmware(b); });
    device.SetFirmwareHook([&](std::span<const std::uint8_t> m) { firmware.Receive(m); });

    // F0 00 21 5C 34 7F 7F F7 as USB-MIDI event packets on cable 2.
    const Bytes ping = {0x24, 0xF0, 0x00, 0x21, 0x24, 0x5C, 0x34, 0x7F, 0x26, 0x7F, 0xF7, 0x00};
    // 0x24 is cable 2 with code 4, three bytes of a message that goes on; 0x26 ends it with two
    // bytes and 0x25 with one. The 8-byte ping is split 3 + 3 + 2 and the 10-byte cross-point
    // frame 3 + 3 + 3 + 1, with zeros as padding.
    ASSERT_EQ(host.SendMidi(ping).handshake, platform::usb::Handshake::Ack);
    EXPECT_EQ(host.ReadAllMidi(), ping);

    const Bytes crossPoint = {0x24, 0xF0, 0x00, 0x21, 0x24, 0x5C, 0x34, 0x1A, 0x24, 0x41, 0x00, 0x26, 0x25, 0xF7, 0x00, 0x00};
    ASSERT_EQ(host.SendMidi(crossPoint).handshake, platform::usb::Handshake::Ack);
    // 0x41 is mute (0x40) plus the top bit of the gain, so the raw value is 0x4000 + 0x26.
    EXPECT_EQ(firmware.CrossPointRaw(2, 3), 0x4026);
    EXPECT_TRUE(firmware.CrossPointMuted(2, 3));
}

}  // namespace
}  // namespace sim::test
