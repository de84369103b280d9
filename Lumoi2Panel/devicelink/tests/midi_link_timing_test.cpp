// The link's slower cases, each many seconds of the machine's time: the
// port choice among three devices, the keep-alive, silence, back-off and
// cycle counts, and the panel's port lists across an unplug.
#include "midi_link_machine.h"

namespace midilinktest {
namespace {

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
    const juce::uint32 silentSince = PacedMidiOutput::now();
    ASSERT_TRUE(PumpUntil([&] { return recorder.Disconnected() == 1; }, 9000));
    const juce::uint32 noticed = PacedMidiOutput::now() - silentSince;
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
    // JUCE lets go of a closed input on its next timer turn, 10 ms on: a
    // device plugged back sooner would meet its old interfaces still open.
    Pump(20);
    port = machine.Usb().Plug(device);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Failures().size() == 3; }, 5000));
    EXPECT_EQ(recorder.Failures().back(), (LinkRecorder::Failure{1, 1000}));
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
