// Endpoint 0: the standard requests of enumeration and streaming set-up, the
// class requests exactly as the audio driver sends them, and the setup log.
#include "test_host.h"

#include <gtest/gtest.h>

#include <tuple>

namespace sim::test {
namespace {

// Gives each test its own device, already configured, since class requests stall before that. The
// device is declared first because the host is built on it.
class ConfiguredDevice : public ::testing::Test {
protected:
    void SetUp() override { host.Configure(); }

    LumoDevice device;
    TestHost host{device};
};

TEST(LumoControl, EnumerationSetsAddressConfigurationAndAlternateSettings)
{
    LumoDevice device;
    TestHost host(device);

    // Request 0x08 reads the configuration, where 0 means not configured. Below, 0x05 sets the
    // address, 0x09 the configuration, and 0x0A reads an alternate setting.
    EXPECT_EQ(host.In(0x80, 0x08, 0, 0, 1).data, std::vector<std::uint8_t>{0});
    EXPECT_EQ(host.SelectAlternate(1, 1), Handshake::Stall) << "not configured yet";

    EXPECT_EQ(host.Out(0x00, 0x05, 5, 0), Handshake::Ack);
    EXPECT_EQ(device.Address(), 5);
    EXPECT_EQ(host.Out(0x00, 0x09, 2, 0), Handshake::Stall) << "one configuration only";
    EXPECT_EQ(host.Out(0x00, 0x09, 1, 0), Handshake::Ack);
    EXPECT_EQ(device.Configuration(), 1);
    EXPECT_EQ(host.In(0x80, 0x08, 0, 0, 1).data, std::vector<std::uint8_t>{1});
    EXPECT_EQ(host.Out(0x00, 0x05, 6, 0), Handshake::Stall) << "no new address while configured";

    struct Case {
        std::uint8_t interfaceNumber, alternate;
        Handshake expected;
    };
    // Of the interfaces tried here only 1 and 2 accept alternate setting 1. Interface 4 exists, as
    // its setting 0 shows, and interface 5 does not.
    for (const Case& c : {Case{1, 1, Handshake::Ack}, Case{2, 1, Handshake::Ack}, Case{1, 2, Handshake::Stall},
                          Case{0, 1, Handshake::Stall}, Case{3, 1, Handshake::Stall}, Case{4, 1, Handshake::Stall},
                          Case{4, 0, Handshake::Ack}, Case{5, 0, Handshake::Stall}}) {
        EXPECT_EQ(host.SelectAlternate(c.interfaceNumber, c.alternate), c.expected)
            << "interface " << int(c.interfaceNumber) << " alt " << int(c.alternate);
    }
    // Still 1: the refused setting 2 has changed nothing.
    EXPECT_EQ(host.In(0x81, 0x0A, 0, 1, 1).data, std::vector<std::uint8_t>{1});
    EXPECT_EQ(device.AlternateSetting(2), 1);

    EXPECT_EQ(host.Out(0x00, 0x09, 0, 0), Handshake::Ack);
    EXPECT_EQ(device.Configuration(), 0);
    EXPECT_EQ(device.AlternateSetting(1), 0) << "leaving the configuration ends streaming";
    EXPECT_EQ(device.AlternateSetting(2), 0);
}

TEST_F(ConfiguredDevice, AcceptsTheSixRatesAndStallsEveryOther)
{
    for (std::uint32_t rate : kSampleRates) {
        EXPECT_EQ(host.SetRate(rate), Handshake::Ack) << rate;
        EXPECT_EQ(device.SampleRate(), rate);
        // The feedback value follows the new rate at once, with no microframe in between. The
        // division truncates, so 44100 gives 361267 from 361267.2.
        EXPECT_EQ(device.FeedbackValue(), std::uint64_t{rate} * 65536 / 8000) << rate;
    }
    for (std::uint32_t rate : {0u, 8000u, 32000u, 44099u, 48001u, 384000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(host.SetRate(rate), Handshake::Stall) << rate;
        // 192000 is what the loop above set last.
        EXPECT_EQ(device.SampleRate(), 192000u) << "a refused rate leaves the clock alone";
    }
}

TEST_F(ConfiguredDevice, FeatureUnitsKeepMuteAndChannelVolumes)
{
    // The index holds the entity in its high byte and the interface in its low byte: 0x0A01 is
    // unit 10 through interface 1, and 0x0E01 is unit 14.
    EXPECT_EQ(host.SetMute(0x0A01, true), Handshake::Ack);
    EXPECT_EQ(host.SetMute(0x0E01, true), Handshake::Ack);
    EXPECT_EQ(host.SetMute(0x0E01, false), Handshake::Ack);
    // Includes both ends of the 16-bit range, which must be stored without clamping.
    const std::array<std::int16_t, 6> volumes = {0, -256, -0x7FFF, 0x0100, -0x8000, 0x7FFF};
    for (unsigned ch = 0; ch < 6; ++ch) {
        EXPECT_EQ(host.SetVolume(0x0A01, ch, volumes[ch]), Handshake::Ack);
        // Unit 14 gets different values in reverse order, so a volume stored under the wrong unit
        // or channel would show. The negation is done in int: -0x8000 becomes 32768 and then
        // 16384, which fits in 16 bits again.
        EXPECT_EQ(host.SetVolume(0x0E01, ch, static_cast<std::int16_t>(-volumes[5 - ch] / 2)), Handshake::Ack);
    }

    EXPECT_EQ(device.FeatureUnit(10), (FeatureUnitState{true, volumes}));
    FeatureUnitState capture{false, {}};
    for (unsigned ch = 0; ch < 6; ++ch) {
        capture.volume[ch] = static_cast<std::int16_t>(-volumes[5 - ch] / 2);
    }
    EXPECT_EQ(device.FeatureUnit(14), capture);

    // Entities are found by id: the unit answers on the AudioControl interface too.
    EXPECT_EQ(host.SetMute(0x0A00, false), Handshake::Ack);
    EXPECT_FALSE(device.FeatureUnit(10).mute);
}

TEST_F(ConfiguredDevice, MalformedClassRequestsStallAndChangeNothing)
{
    // 96000 is 0x00017700, sent low byte first. It differs from the default of 48000, so a request
    // applied by mistake would show in the checks after the loop.
    const std::vector<std::uint8_t> rate96k = {0x00, 0x77, 0x01, 0x00};
    struct Case {
        const char* what;
        std::uint8_t bmRequestType, bRequest;
        std::uint16_t wValue, wIndex;
        std::vector<std::uint8_t> data;
    };
    // In wValue the high byte selects the control and the low byte the channel. Volume takes
    // channels 1 to 6, so 0 and 7 are refused, while mute is accepted on channel 0 and refused on
    // channel 1.
    const Case cases[] = {
        {"GET CUR of the rate", 0xA1, 0x01, 0x0100, 0x0100, {0, 0, 0, 0}},
        {"SET RANGE", 0x21, 0x02, 0x0100, 0x0100, rate96k},
        {"rate in 3 bytes", 0x21, 0x01, 0x0100, 0x0100, {0x00, 0x77, 0x01}},
        {"rate in 5 bytes", 0x21, 0x01, 0x0100, 0x0100, {0x00, 0x77, 0x01, 0x00, 0x00}},
        {"rate on channel 1", 0x21, 0x01, 0x0101, 0x0100, rate96k},
        {"clock validity", 0x21, 0x01, 0x0200, 0x0100, rate96k},
        {"mute of channel 1", 0x21, 0x01, 0x0101, 0x0A01, {1}},
        {"mute value 2", 0x21, 0x01, 0x0100, 0x0A01, {2}},
        {"volume of the master channel", 0x21, 0x01, 0x0200, 0x0A01, {0x00, 0x01}},
        {"volume of channel 7", 0x21, 0x01, 0x0207, 0x0E01, {0x00, 0x01}},
        {"volume in 1 byte", 0x21, 0x01, 0x0201, 0x0E01, {0x01}},
        {"unknown entity", 0x21, 0x01, 0x0100, 0x0B01, {1}},
        {"MIDI control interface", 0x21, 0x01, 0x0100, 0x0A03, {1}},
        {"endpoint recipient", 0x22, 0x01, 0x0100, 0x0001, rate96k},
        {"vendor request", 0x41, 0x01, 0x0100, 0x0100, rate96k},
    };
    for (const Case& c : cases) {
        // The top bit of the request type marks a read. A read uses only the size of data, as its
        // wLength; any other request sends the bytes themselves.
        const Handshake result =
            (c.bmRequestType & 0x80)
                ? host.In(c.bmRequestType, c.bRequest, c.wValue, c.wIndex, static_cast<std::uint16_t>(c.data.size()))
                      .handshake
                : host.Out(c.bmRequestType, c.bRequest, c.wValue, c.wIndex, c.data);
        EXPECT_EQ(result, Handshake::Stall) << c.what;
    }
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(device.FeatureUnit(10), FeatureUnitState{});
    EXPECT_EQ(device.FeatureUnit(14), FeatureUnitState{});
}

TEST(LumoControl, ClassRequestsNeedTheConfiguredState)
{
    LumoDevice device;
    TestHost host(device);
    // The same request is made before and after Configure, so only the state of the device can
    // explain the different answers.
    EXPECT_EQ(host.SetRate(96000), Handshake::Stall);
    host.Configure();
    EXPECT_EQ(host.SetRate(96000), Handshake::Ack);
}

TEST(LumoControl, DataBufferShorterThanWLengthIsATransactionError)
{
    LumoDevice device;
    std::uint8_t buffer[8];
    // The request asks for 18 bytes and the buffer holds 8. The result is Error, a failed
    // transaction, and not the Stall with which the device refuses a request.
    EXPECT_EQ(device.Control({0x80, 0x06, 0x0100, 0, 18}, buffer).handshake, Handshake::Error);
}

TEST_F(ConfiguredDevice, SetupLogKeepsEveryRequestInOrderWithItsData)
{
    // Drops the requests that SetUp made, so the log holds just the four that follow.
    device.ClearSetupLog();
    host.RunMicroframes(3);
    host.SetRate(44100);
    host.SetVolume(0x0E01, 2, -512);
    // For a read the log holds the bytes that the device returned, so they are kept here for the
    // comparison.
    const std::vector<std::uint8_t> descriptor = host.Descriptor(1, 0, 18).data;
    host.NextMicroframe();
    // This rate is refused, but the request must still be logged with its data and the Stall.
    host.SetRate(1234);

    const std::vector<SetupRecord> log = device.SetupLog();
    ASSERT_EQ(log.size(), 4u);
    struct Expected {
        std::uint64_t microframe;
        SetupPacket setup;
        std::vector<std::uint8_t> data;
        Handshake handshake;
    };
    // Values travel low byte first: 44100 is 0xAC44, -512 is 0xFE00 and 1234 is 0x04D2. SetVolume
    // counts channels from 0, so its channel 2 appears as 3 in 0x0203, because channel 0 of the
    // request is the master.
    const Expected expected[] = {
        {3, {0x21, 0x01, 0x0100, 0x0100, 4}, {0x44, 0xAC, 0x00, 0x00}, Handshake::Ack},
        {3, {0x21, 0x01, 0x0203, 0x0E01, 2}, {0x00, 0xFE}, Handshake::Ack},
        {3, {0x80, 0x06, 0x0100, 0x0000, 18}, descriptor, Handshake::Ack},
        {4, {0x21, 0x01, 0x0100, 0x0100, 4}, {0xD2, 0x04, 0x00, 0x00}, Handshake::Stall},
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        const SetupPacket& s = log[i].setup;
        const SetupPacket& e = expected[i].setup;
        EXPECT_EQ(log[i].microframe, expected[i].microframe) << i;
        EXPECT_EQ(std::tie(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength),
                  std::tie(e.bmRequestType, e.bRequest, e.wValue, e.wIndex, e.wLength))
            << i;
        EXPECT_EQ(log[i].data, expected[i].data) << i;
        EXPECT_EQ(log[i].handshake, expected[i].handshake) << i;
    }
    EXPECT_EQ(device.Counters().controlStalls, 1u);
}

TEST_F(ConfiguredDevice, BusResetReturnsToThePowerOnState)
{
    host.SelectAlternate(1, 1);
    host.SetRate(96000);
    host.SetMute(0x0A01, true);
    host.SetVolume(0x0E01, 0, -100);

    // Alternate setting, rate, mute and volume were all moved from their defaults first, so the
    // checks below show that the reset restored them.
    device.BusReset();

    EXPECT_EQ(device.Address(), 0);
    EXPECT_EQ(device.Configuration(), 0);
    EXPECT_EQ(device.AlternateSetting(1), 0);
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(device.FeatureUnit(10), FeatureUnitState{});
    EXPECT_EQ(device.FeatureUnit(14), FeatureUnitState{});
    // The counter outlives the reset that it counts.
    EXPECT_EQ(device.Counters().busResets, 1u);
    // The reset has also ended the configuration, so a rate that was accepted before is refused
    // until the host configures the device again.
    EXPECT_EQ(host.SetRate(96000), Handshake::Stall);
}

}  // namespace
}  // namespace sim::test
