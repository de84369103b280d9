// The choice of the control port over given lists, and the monitored link
// to the device on ZovMidiport and the simulated device with its control
// firmware: the handshake, reply faults, unplug and replug, frame order and
// the pacing of frames. The test thread is the panel's message thread and
// moves the machine's virtual time.
#include "midi_link_machine.h"

#include "device_listener.h"

#include <span>

namespace midilinktest {
namespace {

//==============================================================================
// The port choice over given lists.

struct ChoiceCase {
    const char* name;
    std::vector<const char*> identifiers;
    int chosen;  // index, -1 for none
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ControlPortChoice : public ::testing::TestWithParam<ChoiceCase> {};

INSTANTIATE_TEST_SUITE_P(Lists, ControlPortChoice, ::testing::Values(
    ChoiceCase{"ThirdZovPort", {"\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\zov_midi1", "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\zov_midi2",
                                "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\zov_midi3"}, 2},
    ChoiceCase{"AnotherDevicesZovMidi3IsPassedOver", {"\\\\?\\usb#vid_2f3a&pid_0040&mi_00#b\\zov_midi3",
                                                      "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\zov_midi3"}, 1},
    ChoiceCase{"AnotherVendorIsPassedOver", {"\\\\?\\usb#vid_2f3b&pid_0102&mi_03#a\\zov_midi3"}, -1},
    ChoiceCase{"UpperCaseVidDoesNotMatch", {"\\\\?\\USB#VID_2F3A&PID_0102&MI_03#A\\ZOV_MIDI3",
                                            "\\\\?\\USB#VID_2F3A&PID_0102&MI_03#a\\zov_midi3"}, -1},
    ChoiceCase{"TheFirstOfTwoDriversWins", {"\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\global-3",
                                            "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\zov_midi3"}, 0},
    ChoiceCase{"SharedPathThirdPort", {"\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\global",
                                       "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\global-2",
                                       "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\global-3"}, 2},
    ChoiceCase{"UsbMidi2ThirdPort", {"\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\usbmidi2",
                                     "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\usbmidi2-3"}, 1},
    ChoiceCase{"NamesWithoutPathsNeverMatch", {"Lumo i2 3", "zov_midi3"}, -1},
    ChoiceCase{"NoPorts", {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ControlPortChoice, PicksTheDevicesThirdPort)
{
    juce::Array<MidiDeviceInfo> devices;
    for (const char* identifier : GetParam().identifiers) {
        devices.add({"port", identifier});
    }
    const MidiDeviceInfo chosen = findControlPort(devices, getDeviceUsbTag());
    if (GetParam().chosen < 0) {
        EXPECT_TRUE(chosen.identifier.isEmpty()) << chosen.identifier;
    } else {
        EXPECT_EQ(chosen, devices[GetParam().chosen]);
    }
}

TEST(DeviceUsbTag, IsLowerCaseHexOfTheIds)
{
    EXPECT_EQ(getDeviceUsbTag(), "usb#vid_2f3a&pid_0102");
    EXPECT_EQ(makeDeviceUsbTag(0x0A, 0xBEEF), "usb#vid_000a&pid_beef");
}

//==============================================================================
// On the machine.

// Ping, reply through the asynchronous update well before the next tick.
TEST_F(MidiLinkTest, HandshakeConnectsOnTheFirstReply)
{
    link.start();
    EXPECT_EQ(link.getState(), LinkState::Scanning);
    Pump(1);
    EXPECT_EQ(link.getState(), LinkState::Handshaking);
    EXPECT_EQ(link.getAttemptCount(), 1);
    EXPECT_EQ(link.getTimerInterval(), link.handshakeIntervalMs);
    // Before the tick that would send the second ping.
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Connected; }, link.handshakeIntervalMs - 10));
    EXPECT_EQ(link.getAttemptCount(), 1);
    EXPECT_EQ(recorder.Connected(), 1);
    EXPECT_TRUE(recorder.Attempts().empty());
    EXPECT_EQ(link.getTimerInterval(), link.keepAliveIntervalMs);
    EXPECT_EQ(link.getInputInfo().name, "Lumo i2 3");
    EXPECT_EQ(controlPort.PingsReceived(), 1u);
    // start() again while running is refused.
    link.start();
    EXPECT_EQ(link.getState(), LinkState::Connected);
}

// The firmware's reply faults: which ping of the cycle connects, if any.
struct ReplyFaultCase {
    const char* name;
    void (*inject)(sim::ControlFirmwareFaults&);
    int connectsOnAttempt;  // 0: the cycle fails
};

void PrintTo(const ReplyFaultCase& c, std::ostream* os) { *os << c.name; }

class MidiLinkReplyFaults : public MidiLinkTest, public ::testing::WithParamInterface<ReplyFaultCase> {};

INSTANTIATE_TEST_SUITE_P(Faults, MidiLinkReplyFaults, ::testing::Values(
    ReplyFaultCase{"FirstReplyDropped", [](sim::ControlFirmwareFaults& f) { f.dropReplies = 1; }, 2},
    ReplyFaultCase{"TwoRepliesGarbled", [](sim::ControlFirmwareFaults& f) { f.garbleReplies = 2; }, 3},
    ReplyFaultCase{"FirstReplyTruncated", [](sim::ControlFirmwareFaults& f) { f.truncateReplies = 1; }, 2},
    ReplyFaultCase{"EveryReplyGarbled", [](sim::ControlFirmwareFaults& f) { f.garbleReplies = 3; }, 0},
    ReplyFaultCase{"PingsOnly", [](sim::ControlFirmwareFaults& f) { f.pingOnly = true; }, 1},
    ReplyFaultCase{"Silent", [](sim::ControlFirmwareFaults& f) { f.silent = true; }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(MidiLinkReplyFaults, ConnectOnTheFirstGoodReply)
{
    GetParam().inject(controlPort.Firmware().Faults());
    link.start();
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Connected || !recorder.Failures().empty(); },
                          4000));
    if (GetParam().connectsOnAttempt == 0) {
        EXPECT_EQ(recorder.Failures(), (std::vector<LinkRecorder::Failure>{{1, 1000}}));
        EXPECT_EQ(recorder.Connected(), 0);
    } else {
        EXPECT_EQ(link.getState(), LinkState::Connected);
        EXPECT_EQ(link.getAttemptCount(), GetParam().connectsOnAttempt);
    }
}

// A reply held back past the tick: the flag is seen at the tick instead.
TEST_F(MidiLinkTest, ALateReplyStillConnects)
{
    controlPort.Firmware().Faults().holdReplies = true;
    link.start();
    Pump(1100);  // the first tick after the ping has passed without a reply
    EXPECT_EQ(link.getState(), LinkState::Handshaking);
    EXPECT_EQ(recorder.Attempts(), std::vector<int>{1});
    controlPort.Firmware().ReleaseHeldReplies();
    controlPort.Firmware().Faults().holdReplies = false;
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Connected; }, 1000));
    EXPECT_EQ(link.getAttemptCount(), 2);
}

TEST_F(MidiLinkTest, NoticesAnUnplugAndComesBackAfterReplug)
{
    ASSERT_TRUE(Connect());
    machine.Usb().Unplug(port);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Disconnected() == 1; }, 2500));
    EXPECT_EQ(link.getState(), LinkState::Scanning);
    EXPECT_FALSE(link.sendMessage(juce::MidiMessage(Frame({CTRL_RESYNC, 0x7F}).data(), 8)));
    Pump(2000);
    EXPECT_EQ(link.getState(), LinkState::Scanning);

    port = machine.Usb().Plug(device);
    ASSERT_NE(port, 0u);
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Connected; }, 2000));
    EXPECT_EQ(recorder.Connected(), 2);
    EXPECT_TRUE(link.sendMessage(juce::MidiMessage(Frame({CTRL_SERIAL_NUMBER}).data(), 7)));
    EXPECT_TRUE(PumpUntil([&] { return !recorder.Messages().empty(); }, 100));
}

// JUCE keeps the port of an input the link closed until its message loop has
// run a moment, and hands it to the next open of the same identifier until
// then; the device's removal waits for that port to close. The removal and
// the arrival close the link and start it again at once: the input opened
// after the replug is the new port's, which hears the first reply.
TEST_F(MidiLinkTest, AReplugSoonAfterAnUnplugReopensAWorkingInput)
{
    ASSERT_TRUE(Connect());
    machine.Usb().Unplug(port);
    link.handleDeviceEvent(DEVICE_EVENT_REMOVAL);
    EXPECT_EQ(recorder.Disconnected(), 1);
    Pump(20);
    machine.Pnp().RunQueuedWork();
    port = machine.Usb().Plug(device);
    machine.Pnp().RunQueuedWork();
    link.handleDeviceEvent(DEVICE_EVENT_ARRIVAL);
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Connected; }, 900));
    EXPECT_EQ(link.getAttemptCount(), 1);
    EXPECT_EQ(recorder.Connected(), 2);
}

// Frames go out 5 ms ahead, in the order sent; a frame sent just before the
// link closes still reaches the device.
TEST_F(MidiLinkTest, FramesKeepTheirOrderAndTheLastOneSurvivesTheClose)
{
    ASSERT_TRUE(Connect());
    const size_t before = controlPort.FramesReceived().size();
    std::vector<Bytes> sent;
    for (int i = 0; i < 24; ++i) {
        sent.push_back(Frame({static_cast<std::uint8_t>(i), 0x00, 0x00, static_cast<std::uint8_t>(i)}));
        ASSERT_TRUE(link.sendMessage(juce::MidiMessage(sent.back().data(), static_cast<int>(sent.back().size()))));
    }
    ASSERT_TRUE(PumpUntil([&] { return controlPort.FramesReceived().size() >= before + sent.size(); }, 1000));
    sent.push_back(Frame({CTRL_RESYNC, 0x7F}));
    ASSERT_TRUE(link.sendMessage(juce::MidiMessage(sent.back().data(), 8)));
    link.stopLink();
    EXPECT_EQ(link.getState(), LinkState::Idle);
    Pump(50);
    std::vector<Bytes> received = controlPort.FramesReceived();
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(before));
    std::erase(received, Frame({CTRL_PING, 0x7F}));
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(link.sendMessage(juce::MidiMessage(sent.back().data(), 8)));
}

//==============================================================================
// The link's paced output on its own, on the control port, with the machine's
// time at which each frame reached the device.

class PacedOutputTest : public MidiLinkTest {
protected:
    PacedOutputTest()
    {
        // In the control firmware's place: the device hands each whole SysEx
        // message over on the clock's thread.
        device.SetFirmwareHook([this](std::span<const std::uint8_t> sysEx) {
            std::lock_guard guard(lock);
            arrived.emplace_back(sysEx.size() > 2 ? sysEx[2] : -1,
                                 static_cast<juce::uint32>(Clock().Now() / platform::Clock::kMillisecond));
        });
        output = PacedMidiOutput::open(findControlPortOutput().identifier);
    }

    ~PacedOutputTest() override { output.reset(); }

    static juce::MidiMessage Numbered(std::uint8_t number)
    {
        const std::uint8_t body[] = {0x7D, number};
        return juce::MidiMessage::createSysExMessage(body, 2);
    }

    // The frames' numbers as they reached the device, each with its time.
    std::vector<std::pair<int, juce::uint32>> Arrived()
    {
        std::lock_guard guard(lock);
        return arrived;
    }

    std::unique_ptr<PacedMidiOutput> output;

private:
    std::mutex lock;
    std::vector<std::pair<int, juce::uint32>> arrived;
};

// Each frame leaves at its time on the machine's clock, not before and not
// long after; equal times in the order scheduled, and a frame already late
// at once rather than never.
TEST_F(PacedOutputTest, FramesLeaveAtTheirTimeOnTheMachinesClockInDueOrder)
{
    ASSERT_NE(output, nullptr);
    const juce::uint32 start = PacedMidiOutput::now();
    output->schedule(Numbered(70), start + 30);
    output->schedule(Numbered(71), start + 5);
    output->schedule(Numbered(72), start + 5);
    output->schedule(Numbered(73), start - 300);
    EXPECT_TRUE(output->hasPendingFrames());
    ASSERT_TRUE(PumpUntil([&] { return Arrived().size() == 4; }, 200));
    Pump(20);
    const auto arrived = Arrived();
    ASSERT_EQ(arrived.size(), 4u);
    const int order[] = {73, 71, 72, 70};
    const juce::uint32 due[] = {0, 5, 5, 30};
    for (size_t i = 0; i < arrived.size(); ++i) {
        EXPECT_EQ(arrived[i].first, order[i]);
        EXPECT_GE(arrived[i].second - start, due[i]) << "frame " << order[i];
        EXPECT_LE(arrived[i].second - start, due[i] + 10) << "frame " << order[i];
    }
    EXPECT_FALSE(output->hasPendingFrames());
}

TEST_F(PacedOutputTest, ClosingDropsWhatItStillHeld)
{
    ASSERT_NE(output, nullptr);
    output->schedule(Numbered(70), PacedMidiOutput::now() + 50);
    output->schedule(Numbered(71), PacedMidiOutput::now() + 2);
    ASSERT_TRUE(PumpUntil([&] { return Arrived().size() == 1; }, 100));
    EXPECT_TRUE(output->hasPendingFrames());
    output.reset();
    Pump(100);
    const auto arrived = Arrived();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].first, 71);
}

TEST_F(MidiLinkTest, ShuttingDownBlocksStartAndSending)
{
    ASSERT_TRUE(Connect());
    link.setShuttingDown(true);
    EXPECT_FALSE(link.sendMessage(juce::MidiMessage(Frame({CTRL_RESYNC, 0x7F}).data(), 8)));
    link.stopLink();
    link.start();
    EXPECT_EQ(link.getState(), LinkState::Idle);
    link.setShuttingDown(false);
    ASSERT_TRUE(Connect());
}

}  // namespace
}  // namespace midilinktest
