// The choice of the control port, the panel's port lists and the monitored
// link to the device, on ZovMidiport and the simulated device with its
// control firmware. The test thread is the panel's message thread and moves
// the machine's virtual time.
#include "midi_link_fixture.h"

#include "control_frame.h"
#include "driver_fixture.h"
#include "zovmidiport.h"

#include <chrono>
#include <optional>
#include <thread>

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

constexpr const char* kZov = "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#7&1a2b&0&0003#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\zov_midi";
constexpr const char* kGlobal = "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#6&99&0&0003#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";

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
    EXPECT_TRUE(juce::String(kZov).contains(getDeviceUsbTag()));
    EXPECT_TRUE(juce::String(kGlobal).contains(getDeviceUsbTag()));
}

//==============================================================================
// On the machine.

sim::LumoDeviceConfig Foreign4x4()
{
    sim::LumoDeviceConfig config = miditest::InstantMidi();
    config.productId = 0x0040;  // a four-port interface of the same maker: its third port is "zov_midi3" too
    config.serialNumber = u"ZM4-000001";
    return config;
}

class MidiLinkTest : public miditest::MidiDriverTest {
protected:
    MidiLinkTest()
    {
        for (const sim::LumoDeviceConfig& config : {secondConfig, foreignConfig}) {
            platform::DriverBinding binding;
            binding.id = miditest::MidiHardwareId(config);
            binding.service = u"ZovMidiport";
            binding.driverEntry = ZovMidiDriverEntry;
            machine.AddDriverBinding(binding);
        }
        juce::MessageManager::getInstance();  // the test's thread is the message thread
        inProgram.emplace(program);
        link.setListener(&recorder);
    }

    ~MidiLinkTest() override
    {
        link.stopLink();
        for (unsigned p : {secondPort, foreignPort}) {
            if (p != 0 && machine.Usb().IsPlugged(p)) {
                machine.Usb().Unplug(p);
            }
        }
        inProgram.reset();
    }

    // The message thread's loop in virtual time, kStepMs at a time, with a
    // moment for the MIDI threads after each step.
    static constexpr int kStepMs = 2;

    void Pump(int ms)
    {
        for (int i = 0; i < ms; i += kStepMs) {
            Clock().AdvanceMs(kStepMs);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            link.dispatchDueCallbacks();
        }
    }

    bool PumpUntil(const std::function<bool()>& done, int maxMs)
    {
        for (int i = 0; i < maxMs && !done(); i += kStepMs) {
            Pump(kStepMs);
        }
        return done();
    }

    bool Connect()
    {
        link.start();
        return PumpUntil([&] { return link.getState() == LinkState::Connected; }, 1500);
    }

    void PlugSecond() { secondPort = machine.Usb().Plug(second); }
    void PlugForeign() { foreignPort = machine.Usb().Plug(foreign); }

    sim::LumoDeviceConfig secondConfig = [] {
        sim::LumoDeviceConfig config = miditest::InstantMidi();
        config.serialNumber = u"LI2-000002";
        return config;
    }();
    sim::LumoDeviceConfig foreignConfig = Foreign4x4();
    sim::LumoDevice second{secondConfig};
    sim::LumoDevice foreign{foreignConfig};
    unsigned secondPort = 0;
    unsigned foreignPort = 0;

    std::optional<platform::ProcessScope> inProgram;
    ControlPort controlPort{device, Clock()};
    ControlPort secondControlPort{second, Clock(), {.serial = "LI2-0000002"}};
    ControlPort foreignControlPort{foreign, Clock()};
    LinkRecorder recorder;
    LumoMidiConnection link;
};

TEST_F(MidiLinkTest, FindsTheControlPortAmongTwoDevicesAndForeignPorts)
{
    PlugForeign();
    PlugSecond();
    const auto inputs = MidiInput::getAvailableDevices();
    ASSERT_EQ(inputs.size(), 3 + 3 + 4);
    // The foreign interface's "zov_midi3" sorts first; the choice passes over it.
    EXPECT_TRUE(inputs[2].identifier.contains("pid_0040")) << inputs[2].identifier;
    const MidiDeviceInfo in = findControlPortInput();
    const MidiDeviceInfo out = findControlPortOutput();
    EXPECT_TRUE(in.identifier.contains("usb#vid_2f3a&pid_0102&mi_03#")) << in.identifier;
    EXPECT_TRUE(in.identifier.endsWith("\\zov_midi3")) << in.identifier;
    EXPECT_EQ(in.identifier, out.identifier);
    EXPECT_EQ(in.name, "Lumo i2 3");

    ASSERT_TRUE(Connect());
    EXPECT_EQ(recorder.LastInput(), in);
    EXPECT_EQ(foreignControlPort.PingsReceived(), 0u);
    EXPECT_EQ(controlPort.PingsReceived() + secondControlPort.PingsReceived(), 1u);
}

// Ping, reply through the asynchronous update well before the next tick.
TEST_F(MidiLinkTest, HandshakeConnectsOnTheFirstReply)
{
    link.start();
    EXPECT_EQ(link.getState(), LinkState::Scanning);
    Pump(1);
    EXPECT_EQ(link.getState(), LinkState::Handshaking);
    EXPECT_EQ(link.getAttemptCount(), 1);
    EXPECT_EQ(link.getTimerInterval(), link.handshakeIntervalMs);
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Connected; }, 100));
    EXPECT_EQ(recorder.Connected(), 1);
    EXPECT_TRUE(recorder.Attempts().empty());
    EXPECT_EQ(link.getTimerInterval(), link.keepAliveIntervalMs);
    EXPECT_EQ(link.getInputInfo().name, "Lumo i2 3");
    EXPECT_EQ(controlPort.PingsReceived(), 1u);
    // start() again while running is refused.
    link.start();
    EXPECT_EQ(link.getState(), LinkState::Connected);
}

TEST_F(MidiLinkTest, KeepsItselfAliveAndPassesOnWhatTheDeviceReports)
{
    ASSERT_TRUE(Connect());
    controlPort.Firmware().Faults().pingOnly = true;  // nothing but ping replies
    Pump(9000);
    EXPECT_EQ(link.getState(), LinkState::Connected);
    EXPECT_EQ(recorder.Disconnected(), 0);
    EXPECT_GE(controlPort.PingsReceived(), 5u);  // one every 2 s

    controlPort.Firmware().Faults().pingOnly = false;
    ASSERT_TRUE(link.sendMessage(juce::MidiMessage(Frame({CTRL_SERIAL_NUMBER}).data(), 7)));
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Messages().empty(); }, 100));
    const Bytes reply = recorder.Messages().front();
    EXPECT_EQ(reply[5], CTRL_SERIAL_NUMBER);
    // Ping replies are the link's own and are not passed on.
    for (const Bytes& message : recorder.Messages()) {
        EXPECT_NE(message[5], CTRL_PING);
    }
}

// Without pings, the meters alone keep the link; a device that goes quiet
// is let go after 6.5 s and looked for again.
TEST_F(MidiLinkTest, NoticesADeviceThatFallsSilent)
{
    link.keepAliveEnabled = false;
    ASSERT_TRUE(Connect());
    controlPort.Firmware().SetMeterReports(true);
    Pump(7000);
    EXPECT_EQ(link.getState(), LinkState::Connected);
    EXPECT_GE(controlPort.Firmware().MeterReportsSent(), 130u);

    controlPort.Firmware().Faults().silent = true;
    const juce::uint32 silentSince = platform::midi::getMillisecondCounter();
    ASSERT_TRUE(PumpUntil([&] { return recorder.Disconnected() == 1; }, 9000));
    const juce::uint32 noticed = platform::midi::getMillisecondCounter() - silentSince;
    EXPECT_GT(noticed, 6500u);
    EXPECT_LE(noticed, 6500u + 2000u + 100u);
    EXPECT_NE(link.getState(), LinkState::Connected);
}

// No answer: three pings a cycle, then back-offs of 1, 2, 4 and 8 s, ports
// closed meanwhile; the device that answers again is taken at the next cycle.
TEST_F(MidiLinkTest, GivesUpCleanlyOnADeviceThatDoesNotAnswer)
{
    controlPort.Firmware().Faults().silent = true;
    link.start();
    ASSERT_TRUE(PumpUntil([&] { return recorder.Failures().size() == 5; }, 40000));
    const std::vector<LinkRecorder::Failure> expected = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 8000}};
    EXPECT_EQ(recorder.Failures(), expected);
    EXPECT_EQ(link.getState(), LinkState::BackingOff);
    EXPECT_EQ(recorder.Attempts(), (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(controlPort.PingsReceived(), 15u);
    EXPECT_TRUE(link.getInputInfo().identifier.isEmpty());  // closed while backing off
    EXPECT_FALSE(link.sendMessage(juce::MidiMessage(Frame({CTRL_RESYNC, 0x7F}).data(), 8)));
    EXPECT_EQ(recorder.Connected(), 0);

    controlPort.Firmware().Faults().silent = false;
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Connected; }, 9000));
    EXPECT_EQ(link.getCycleCount(), 0);
    EXPECT_EQ(link.getCurrentBackoffMs(), 0);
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

// Unplugged during a handshake cycle: the counts start again, so the next
// failure is cycle 1 once more (the panel shows its message again).
TEST_F(MidiLinkTest, AnUnplugDuringTheHandshakeClearsTheCycleCount)
{
    controlPort.Firmware().Faults().silent = true;
    link.start();
    ASSERT_TRUE(PumpUntil([&] { return recorder.Failures().size() == 2; }, 10000));
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Handshaking; }, 3000));
    machine.Usb().Unplug(port);
    ASSERT_TRUE(PumpUntil([&] { return link.getState() == LinkState::Scanning; }, 1500));
    EXPECT_EQ(link.getCycleCount(), 0);
    EXPECT_EQ(link.getCurrentBackoffMs(), 0);
    port = machine.Usb().Plug(device);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Failures().size() == 3; }, 5000));
    EXPECT_EQ(recorder.Failures().back(), (LinkRecorder::Failure{1, 1000}));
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

//==============================================================================
// The panel's lists of ports.

TEST_F(MidiLinkTest, PortListsFollowTheSystemAndCloseOnlyWhatWasUnplugged)
{
    PlugSecond();
    MidiPortLists lists;
    int changes = 0;
    lists.onListChanged = [&] { ++changes; };
    EXPECT_TRUE(lists.updateDeviceList(true));
    EXPECT_TRUE(lists.updateDeviceList(false));
    EXPECT_EQ(changes, 2);
    ASSERT_EQ(lists.getList(true).size(), 6);

    // Open the third port of each device in both directions.
    struct Silent : MidiInputCallback {
        void handleIncomingMidiMessage(MidiInput*, const juce::MidiMessage&) override {}
    } callback;
    for (int i : {2, 5}) {
        auto in = lists.getList(true)[i];
        auto out = lists.getList(false)[i];
        in->inDevice = MidiInput::openDevice(in->deviceInfo.identifier, &callback);
        out->outDevice = MidiOutput::openDevice(out->deviceInfo.identifier);
        ASSERT_NE(in->inDevice, nullptr);
        ASSERT_NE(out->outDevice, nullptr);
        in->inDevice->start();
    }

    // Unchanged: nothing happens.
    EXPECT_FALSE(lists.updateDeviceList(true));
    EXPECT_EQ(changes, 2);

    // The second device goes: only its entries close; the other device's
    // entry is kept, the same object with its devices open.
    const MidiDeviceListEntry::Ptr thirdPorts[] = {lists.getList(true)[2], lists.getList(true)[5]};
    machine.Usb().Unplug(secondPort);
    Pump(10);
    EXPECT_TRUE(lists.updateDeviceList(true));
    EXPECT_TRUE(lists.updateDeviceList(false));
    EXPECT_EQ(changes, 4);
    ASSERT_EQ(lists.getList(true).size(), 3);
    ASSERT_EQ(lists.getList(false).size(), 3);
    const auto remaining = lists.getList(true)[2];
    ASSERT_TRUE(remaining == thirdPorts[0] || remaining == thirdPorts[1]);
    const auto unplugged = remaining == thirdPorts[0] ? thirdPorts[1] : thirdPorts[0];
    EXPECT_NE(remaining->inDevice, nullptr);
    EXPECT_NE(lists.getList(false)[2]->outDevice, nullptr);
    EXPECT_EQ(unplugged->inDevice, nullptr);
    EXPECT_EQ(lists.findDevice(unplugged->deviceInfo, true), nullptr);

    lists.closeAllDevices(true);
    lists.closeAllDevices(false);
    EXPECT_EQ(lists.getList(true).size(), 0);
    EXPECT_EQ(remaining->inDevice, nullptr);
}

}  // namespace
}  // namespace midilinktest
