// UsbCommon against the simulated device: identity and configuration, the
// circulating IN requests and delivery by cable, the output queue and pump,
// and stops, power changes and unplugging with requests in flight.
#include "midi_test_support.h"

#include <memory>

namespace miditest {
namespace {

POWER_STATE Power(DEVICE_POWER_STATE state)
{
    POWER_STATE power;
    power.DeviceState = state;
    return power;
}

class UsbTransportTest : public UsbMidiTest {
protected:
    explicit UsbTransportTest(const sim::LumoDeviceConfig& config = InstantMidi()) : UsbMidiTest(config) {}

    void RegisterAll()
    {
        for (ULONG i = 0; i < 3; ++i) {
            ULONG cable = 99;
            ASSERT_EQ(Common()->RegisterPort(&ports[i], &cable), STATUS_SUCCESS);
            EXPECT_EQ(cable, i);
        }
    }
    void UnregisterAll()
    {
        for (auto& p : ports) {
            Common()->UnregisterPort(&p);
        }
    }

    RecordingPort ports[3];
};

TEST_F(UsbTransportTest, InitFindsTheTableRowAndTheBulkPipes)
{
    ASSERT_NE(Common(), nullptr);
    EXPECT_EQ(Adapter()->InitStatus, STATUS_SUCCESS);
    EXPECT_EQ(Common()->PortCount(), 3u);
    EXPECT_EQ(Common()->ModelClass(), 0u);
    EXPECT_EQ(std::u16string(Common()->DeviceName()), u"Lumo i2");
    EXPECT_EQ(Common()->InstanceString(), nullptr);
    EXPECT_EQ(Common()->InTransferSize(), sim::kBulkMaxPacket);
    // A 512-byte OUT pipe still sends at most 16 event packets a request.
    EXPECT_EQ(Common()->OutTransferSize(), 64u);
    EXPECT_EQ(device.Configuration(), 1);
}

struct RowCase {
    const char* name;
    USHORT productId;
    ULONG ports;
    ULONG modelClass;
    const char16_t* deviceName;
    const char16_t* instance;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class UsbTableTest : public UsbMidiTest, public ::testing::WithParamInterface<RowCase> {
protected:
    static sim::LumoDeviceConfig Config()
    {
        sim::LumoDeviceConfig config = InstantMidi();
        config.productId = GetParam().productId;
        return config;
    }
    UsbTableTest() : UsbMidiTest(Config()) {}
};

TEST_P(UsbTableTest, RowGivesPortsClassNameAndInstance)
{
    const RowCase& c = GetParam();
    ASSERT_NE(Common(), nullptr);
    ASSERT_EQ(Adapter()->InitStatus, STATUS_SUCCESS);
    EXPECT_EQ(Common()->PortCount(), c.ports);
    EXPECT_EQ(Common()->ModelClass(), c.modelClass);
    EXPECT_EQ(std::u16string(Common()->DeviceName()), c.deviceName);
    if (c.instance == nullptr) {
        EXPECT_EQ(Common()->InstanceString(), nullptr);
    } else {
        ASSERT_NE(Common()->InstanceString(), nullptr);
        EXPECT_EQ(std::u16string(Common()->InstanceString()), c.instance);
        Common()->FreeInstanceString();
        EXPECT_EQ(Common()->InstanceString(), nullptr);
    }
}

const RowCase kRows[] = {
    {"EightPorts", 0x0080, 8, 0, u"Zov MIDI 8x8", nullptr},
    {"SecondProductId", 0x0211, 1, 2, u"Zov Keys 49", u"NO_SERIAL_NUMBER"},
    {"ModelClassTwo", 0x0220, 2, 2, u"Zov Keys 61", u"NO_SERIAL_NUMBER"},
};
INSTANTIATE_TEST_SUITE_P(Midi, UsbTableTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

class UsbUnknownDeviceTest : public UsbMidiTest {
protected:
    static sim::LumoDeviceConfig Config()
    {
        sim::LumoDeviceConfig config = InstantMidi();
        config.productId = 0x7777;
        return config;
    }
    UsbUnknownDeviceTest() : UsbMidiTest(Config()) {}
};

TEST_F(UsbUnknownDeviceTest, DeviceNoRowListsIsRefusedAndKeepsNothing)
{
    ASSERT_NE(Adapter(), nullptr);
    EXPECT_EQ(Adapter()->InitStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device.Configuration(), 0);
    Adapter()->Usb->Release();
    Adapter()->Usb = nullptr;
    EXPECT_EQ(DriverAllocations(), 0u);
}

TEST_F(UsbTransportTest, DescriptorReadsAreRetriedTwice)
{
    // Plug a second device whose descriptor answers are short twice, then three times.
    for (const auto& [failures, expected] : {std::pair{2u, STATUS_SUCCESS}, std::pair{3u, STATUS_DEVICE_DATA_ERROR}}) {
        UsbCommon* usb = nullptr;
        ASSERT_EQ(UsbCommon::Create(&usb), STATUS_SUCCESS);
        device.AddControlFault({sim::SetupPattern::GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0), failures,
                                sim::ControlFaultAction::ShortAnswer});
        EXPECT_EQ(usb->Init(Adapter()->Self, MidiPdo()), expected) << failures;
        device.ClearFaults();
        // A second configuration of the same function is not what this is about: undo it.
        usb->Release();
    }
}

TEST_F(UsbTransportTest, FirstPortStartsInputAndPacketsReachThePortOfTheirCable)
{
    EXPECT_EQ(Common()->InRequestsInFlight(), 0);
    RegisterAll();
    EXPECT_EQ(Common()->InRequestsInFlight(), USB_MIDI_IN_REQUESTS);

    device.ReceiveOnDin(sim::kDinCable1, std::vector<std::uint8_t>{0x90, 0x3C, 0x64});
    device.ReceiveOnDin(sim::kDinCable2, std::vector<std::uint8_t>{0xC5, 0x07});
    device.SendFromFirmware(SysEx(5, 1));
    RunMs(2);
    EXPECT_EQ(ports[0].Packets(), (std::vector<Packet>{{0x09, 0x90, 0x3C, 0x64}}));
    EXPECT_EQ(ports[1].Packets(), (std::vector<Packet>{{0x1C, 0xC5, 0x07, 0x00}}));
    EXPECT_EQ(MidiBytesOf(ports[2].Packets()), SysEx(5, 1));
    EXPECT_EQ(Common()->InRequestsInFlight(), USB_MIDI_IN_REQUESTS);

    UnregisterAll();
    EXPECT_EQ(Common()->InRequestsInFlight(), 0);
}

TEST_F(UsbTransportTest, DispatchTakesWholePacketsAndDropsEmptyOnesAndUnknownCables)
{
    RegisterAll();
    const UCHAR transfer[] = {
        0x09, 0x90, 0x3C, 0x64,  // cable 0 note on
        0x00, 0x00, 0x00, 0x00,  // CIN 0: nothing
        0x5F, 0xF8, 0x00, 0x00,  // cable 5: none on this device
        0x1F, 0xF8, 0x00, 0x00,  // cable 1 clock
        0x2F, 0xFA,              // the start of a packet: ignored
    };
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    Common()->DispatchInput(transfer, sizeof(transfer));
    KeLowerIrql(irql);
    EXPECT_EQ(ports[0].Packets(), (std::vector<Packet>{{0x09, 0x90, 0x3C, 0x64}}));
    EXPECT_EQ(ports[1].Packets(), (std::vector<Packet>{{0x1F, 0xF8, 0x00, 0x00}}));
    EXPECT_TRUE(ports[2].Packets().empty());
    UnregisterAll();
}

// A port that is gone after it unregistered: any later delivery would be a
// use after free, which the address sanitizer reports.
TEST_F(UsbTransportTest, UnregisteredPortIsNeverCalledAgainAndItsCableIsReused)
{
    RegisterAll();
    auto leaving = std::make_unique<RecordingPort>();
    Common()->UnregisterPort(&ports[0]);
    ULONG cable = 99;
    ASSERT_EQ(Common()->RegisterPort(leaving.get(), &cable), STATUS_SUCCESS);
    EXPECT_EQ(cable, 0u);
    Common()->UnregisterPort(leaving.get());
    leaving.reset();

    device.ReceiveOnDin(sim::kDinCable1, std::vector<std::uint8_t>{0x90, 0x3C, 0x64});
    device.ReceiveOnDin(sim::kDinCable2, std::vector<std::uint8_t>{0x90, 0x3D, 0x64});
    RunMs(2);
    EXPECT_TRUE(ports[0].Packets().empty());
    EXPECT_EQ(ports[1].Packets().size(), 1u);

    // Every cable taken: a fourth port has none.
    RecordingPort extra[2];
    ASSERT_EQ(Common()->RegisterPort(&extra[0], &cable), STATUS_SUCCESS);
    EXPECT_EQ(cable, 0u);
    EXPECT_EQ(Common()->RegisterPort(&extra[1], &cable), STATUS_INSUFFICIENT_RESOURCES);
    Common()->UnregisterPort(&extra[0]);
    UnregisterAll();
}

TEST_F(UsbTransportTest, PowerDownStopsInputWithNothingInFlightAndRepeatedD0SubmitsOnce)
{
    RegisterAll();
    Common()->PowerChangeState(Power(PowerDeviceD0));
    EXPECT_EQ(Common()->InRequestsInFlight(), USB_MIDI_IN_REQUESTS);

    Common()->PowerChangeState(Power(PowerDeviceD3));
    EXPECT_EQ(Common()->InRequestsInFlight(), 0);
    Common()->PowerChangeState(Power(PowerDeviceD0));
    Common()->PowerChangeState(Power(PowerDeviceD0));
    EXPECT_EQ(Common()->InRequestsInFlight(), USB_MIDI_IN_REQUESTS);

    device.ReceiveOnDin(sim::kDinCable1, std::vector<std::uint8_t>{0xF8});
    RunMs(2);
    EXPECT_EQ(ports[0].Packets().size(), 1u);
    EXPECT_EQ(Common()->QueryPowerChangeState(Power(PowerDeviceD3)), STATUS_SUCCESS);
    EXPECT_EQ(Common()->QueryPowerChangeState(Power(PowerDeviceMaximum)), STATUS_NOT_IMPLEMENTED);
    UnregisterAll();
}

// Input stopped while the device keeps sending: each completion either goes
// out again before the stop and is cancelled, or sees the stop and stays.
TEST_F(UsbTransportTest, StopInputWhileDataFlowsReturnsWithEveryRequestHome)
{
    RegisterAll();
    for (int round = 0; round < 20; ++round) {
        device.ReceiveOnDin(sim::kDinCable1, SysEx(300, round));
        Clock().Advance(platform::Clock::kMicrosecond * 125 * (round % 4));
        Common()->PowerChangeState(Power(PowerDeviceD3));
        ASSERT_EQ(Common()->InRequestsInFlight(), 0) << round;
        Common()->PowerChangeState(Power(PowerDeviceD0));
        ASSERT_EQ(Common()->InRequestsInFlight(), USB_MIDI_IN_REQUESTS) << round;
    }
    UnregisterAll();
}

TEST_F(UsbTransportTest, PumpSendsQueuedPacketsInBatchesOfOneTransferSize)
{
    Common()->RenderStreamOpened();
    for (UCHAR note = 0; note < 32; ++note) {
        const UCHAR packet[4] = {0x09, 0x90, note, 0x40};
        ASSERT_TRUE(Common()->QueuePacket(packet));
    }
    const auto before = Usb().Counters(port, sim::kMidiOutEndpoint).transactions;
    RunMs(2);
    EXPECT_EQ(Common()->QueuedPackets(), 0u);
    EXPECT_EQ(Usb().Counters(port, sim::kMidiOutEndpoint).transactions - before, 2u);
    const auto wire = device.DinOutput(sim::kDinCable1);
    ASSERT_EQ(wire.size(), 32u * 3);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(wire[3 * i + 1].value, i);
    }
    Common()->RenderStreamClosed();
}

TEST_F(UsbTransportTest, QueueRefusesThe257thPacketUntilThePumpHasSentSome)
{
    const UCHAR packet[4] = {0x0F, 0xF8, 0x00, 0x00};
    for (int i = 0; i < USB_MIDI_QUEUE_LIMIT; ++i) {
        ASSERT_TRUE(Common()->QueuePacket(packet));
    }
    EXPECT_FALSE(Common()->QueueHasRoom());
    EXPECT_FALSE(Common()->QueuePacket(packet));

    // Queued packets wait for a render stream; it drains them.
    Common()->RenderStreamOpened();
    RunMs(2);
    EXPECT_TRUE(Common()->QueueHasRoom());
    EXPECT_TRUE(Common()->QueuePacket(packet));
    RunMs(1);
    EXPECT_EQ(device.DinOutput(sim::kDinCable1).size(), USB_MIDI_QUEUE_LIMIT + 1u);
    Common()->RenderStreamClosed();
}

// The queue keeps the nodes of the most packets it held at once for reuse
// until the device goes; the driver's count of them is what the pool holds
// beyond the requests, so a leak check can tell the two apart.
TEST_F(UsbTransportTest, NodesKeptForReuseAreCountedAsThePoolHoldsThem)
{
    const UCHAR packet[4] = {0x0F, 0xF8, 0x00, 0x00};
    const size_t atStart = Pool().OutstandingCount(TAG_REQUEST);
    ASSERT_EQ(PacketQueueCachedNodes(), 0u);
    const auto kept = [&] { return Pool().OutstandingCount(TAG_REQUEST) - atStart; };

    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(Common()->QueuePacket(packet));
    }
    EXPECT_EQ(kept(), 10u);
    EXPECT_EQ(PacketQueueCachedNodes(), 0u);
    Common()->RenderStreamOpened();
    RunMs(2);
    ASSERT_EQ(Common()->QueuedPackets(), 0u);
    EXPECT_EQ(PacketQueueCachedNodes(), 10u);
    EXPECT_EQ(kept(), 10u);

    // Fewer packets reuse kept nodes; more add to them.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Common()->QueuePacket(packet));
    }
    EXPECT_EQ(PacketQueueCachedNodes(), 6u);
    EXPECT_EQ(kept(), 10u);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(Common()->QueuePacket(packet));
    }
    EXPECT_EQ(PacketQueueCachedNodes(), 0u);
    EXPECT_EQ(kept(), 12u);
    RunMs(2);
    EXPECT_EQ(PacketQueueCachedNodes(), 12u);
    Common()->RenderStreamClosed();

    Usb().Unplug(port);
    EXPECT_EQ(PacketQueueCachedNodes(), 0u);
    EXPECT_EQ(DriverAllocations(), 0u);
}

TEST_F(UsbTransportTest, SecondRenderStreamDoesNotResetTheOutPipeAgain)
{
    Common()->RenderStreamOpened();
    device.ClearSetupLog();
    Common()->RenderStreamOpened();
    EXPECT_TRUE(device.SetupLog().empty());
    Common()->RenderStreamClosed();
    Common()->RenderStreamClosed();
    // One close too many changes nothing.
    Common()->RenderStreamClosed();
}

// The last render stream closes while the device NAKs: the close cancels the
// requests out and returns only when they are home, so the next open can
// re-initialise them.
TEST_F(UsbTransportTest, LastRenderCloseWaitsForTheOutRequestsAndReopenWorks)
{
    Common()->RenderStreamOpened();
    device.NakBulkFor(sim::kMidiOutEndpoint, 1000);
    for (int i = 0; i < 100; ++i) {
        const UCHAR packet[4] = {0x0F, 0xF8, 0x00, 0x00};
        ASSERT_TRUE(Common()->QueuePacket(packet));
    }
    RunMs(3);
    EXPECT_EQ(Common()->OutRequestsInFlight(), USB_MIDI_OUT_REQUESTS);
    Common()->RenderStreamClosed();
    EXPECT_EQ(Common()->OutRequestsInFlight(), 0);

    device.ClearFaults();
    Common()->RenderStreamOpened();
    RunMs(3);
    EXPECT_EQ(Common()->OutRequestsInFlight(), 0);
    EXPECT_EQ(Common()->QueuedPackets(), 0u);
    Common()->RenderStreamClosed();
}

TEST_F(UsbTransportTest, SysExOfEveryLengthGoesOutAndComesBackThroughEachCable)
{
    RegisterAll();
    device.SetDinLoopback(sim::kDinCable1, true);
    device.SetDinLoopback(sim::kDinCable2, true);
    device.SetFirmwareHook([this](std::span<const std::uint8_t> message) { device.SendFromFirmware(message); });
    Common()->RenderStreamOpened();
    for (size_t length : {size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{300}, size_t{65536}}) {
        for (UCHAR cable = 0; cable < 3; ++cable) {
            ports[cable].Clear();
            const std::vector<UCHAR> message = SysEx(length, cable + length);
            Send(cable, message);
            RunMs(5);
            EXPECT_EQ(MidiBytesOf(ports[cable].Packets()), message) << "cable " << int(cable) << " length " << length;
        }
    }
    Common()->RenderStreamClosed();
    UnregisterAll();
}

TEST_F(UsbTransportTest, UnplugWithInputAndOutputRunningLeavesNothingBehind)
{
    RegisterAll();
    Common()->RenderStreamOpened();
    device.NakBulkFor(sim::kMidiOutEndpoint, 100000);
    for (int i = 0; i < 200; ++i) {
        const UCHAR packet[4] = {0x0F, 0xF8, 0x00, 0x00};
        Common()->QueuePacket(packet);
    }
    RunMs(2);
    EXPECT_EQ(Common()->OutRequestsInFlight(), USB_MIDI_OUT_REQUESTS);

    Usb().Unplug(port);
    EXPECT_EQ(Adapter(), nullptr);
    EXPECT_EQ(DriverAllocations(), 0u);
}

}  // namespace
}  // namespace miditest
