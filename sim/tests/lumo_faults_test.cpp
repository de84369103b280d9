// The faults a test can switch on in the device, each seen from the bus.
#include "test_host.h"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LumoFaults, ControlStallHitsOnlyTheNextMatchingRequests)
{
    LumoDevice device;
    TestHost host(device);
    host.Configure();
    device.AddControlFault({.pattern = {.bmRequestType = 0x21, .bRequest = 0x01, .wIndex = 0x0100}, .count = 2});

    EXPECT_EQ(host.SetRate(96000), Handshake::Stall);
    EXPECT_EQ(host.SetMute(0x0A01, true), Handshake::Ack) << "another request does not match";
    EXPECT_EQ(host.SetRate(96000), Handshake::Stall);
    EXPECT_EQ(device.SampleRate(), 48000u) << "a stalled request is not carried out";
    EXPECT_EQ(host.SetRate(96000), Handshake::Ack);
    EXPECT_EQ(device.SampleRate(), 96000u);
    EXPECT_EQ(device.Counters().controlFaults, 2u);
}

TEST(LumoFaults, DescriptorAnswersSpoiltForTheFirstAttempts)
{
    struct Case {
        ControlFaultAction action;
        Handshake handshake;
        std::size_t length;
        std::uint8_t typeByte;
    };
    for (const Case c : {Case{ControlFaultAction::Stall, Handshake::Stall, 0, 0},
                         Case{ControlFaultAction::TransactionError, Handshake::Error, 0, 0},
                         Case{ControlFaultAction::NoResponse, Handshake::Timeout, 0, 0},
                         Case{ControlFaultAction::ShortAnswer, Handshake::Ack, 17, 0x01},
                         Case{ControlFaultAction::WrongDescriptorType, Handshake::Ack, 18, 0x02}}) {
        LumoDevice device;
        TestHost host(device);
        device.AddControlFault({SetupPattern::GetDescriptor(1, 0), 2, c.action});

        for (int attempt = 1; attempt <= 2; ++attempt) {
            const ControlAnswer answer = host.Descriptor(1, 0, 18);
            EXPECT_EQ(answer.handshake, c.handshake) << int(c.action) << " attempt " << attempt;
            EXPECT_EQ(answer.data.size(), c.length) << int(c.action);
            if (!answer.data.empty()) {
                EXPECT_EQ(answer.data[1], c.typeByte) << int(c.action);
            }
        }
        EXPECT_EQ(host.Descriptor(2, 0, 9).data.size(), 9u) << "other descriptors are untouched";
        const ControlAnswer third = host.Descriptor(1, 0, 18);
        EXPECT_EQ(third.handshake, Handshake::Ack);
        EXPECT_EQ(third.data.size(), 18u);
        EXPECT_EQ(third.data[1], 0x01);
    }
}

TEST(LumoFaults, InjectedCapturePacketErrorsLoseTheirFrames)
{
    LumoDevice device;
    TestHost host(device);
    host.StartStreaming();
    host.RunMicroframes(1);
    host.ReadCapture();

    device.InjectPacketErrors(kCaptureEndpoint, 2);
    TransferResult result;
    host.NextMicroframe();
    host.ReadCapture(&result);
    EXPECT_EQ(result.handshake, Handshake::Error);
    device.InjectPacketErrors(kCaptureEndpoint, 1, PacketFault::NoResponse);
    host.NextMicroframe();
    host.ReadCapture(&result);
    EXPECT_EQ(result.handshake, Handshake::Timeout) << "a new injection replaces the old";
    host.NextMicroframe();
    const std::vector<std::uint8_t> packet = host.ReadCapture(&result);
    EXPECT_EQ(result.handshake, Handshake::Ack);

    EXPECT_EQ(DecodeCounting(GetSample24(packet.data())).frame, 18u) << "frames 6 to 17 were lost";
    const DeviceCounters counters = device.Counters();
    EXPECT_EQ(counters.packetFaults, 2u);
    EXPECT_EQ(counters.audio.captureFramesDropped, 12u);
}

TEST(LumoFaults, RandomPacketErrorsFollowTheSeed)
{
    auto errors = [](std::uint32_t seed) {
        LumoDevice device({.seed = seed});
        TestHost host(device);
        host.StartStreaming();
        device.SetPacketErrorRate(kCaptureEndpoint, 100'000);
        std::vector<int> failed;
        for (int i = 0; i < 2000; ++i) {
            host.NextMicroframe();
            TransferResult result;
            host.ReadCapture(&result);
            if (result.handshake != Handshake::Ack) {
                failed.push_back(i);
            }
        }
        return failed;
    };
    const std::vector<int> first = errors(11);
    EXPECT_EQ(errors(11), first);
    EXPECT_NE(errors(12), first);
    EXPECT_GT(first.size(), 150u);
    EXPECT_LT(first.size(), 250u);
}

TEST(LumoFaults, PacketErrorsOnPlaybackAndMidiLoseOrKeepDataAsUsbDoes)
{
    LumoDevice device({.midi = {.pacing = MidiPacing::Instant}});
    TestHost host(device);
    host.StartStreaming();
    host.NextMicroframe();

    // Isochronous OUT: the corrupted packet is gone.
    device.InjectPacketErrors(kPlaybackEndpoint, 1);
    const Bytes frames(6 * kBytesPerFrame);
    EXPECT_EQ(host.SendPlayback(frames).handshake, Handshake::Error);
    EXPECT_EQ(host.SendPlayback(frames).handshake, Handshake::Ack);
    EXPECT_EQ(device.Counters().audio.playbackFramesReceived, 6u);

    // Bulk OUT: not acknowledged, so not taken; the host's retry delivers it once.
    const Bytes note = {0x09, 0x90, 0x3C, 0x64};
    device.InjectPacketErrors(kMidiOutEndpoint, 1);
    EXPECT_EQ(host.SendMidi(note).handshake, Handshake::Error);
    EXPECT_EQ(host.SendMidi(note).handshake, Handshake::Ack);
    EXPECT_EQ(device.DinOutput(kDinCable1).size(), 3u);

    // Bulk IN: the device keeps the data for the retry.
    device.SendFromFirmware(Bytes{0xF8});
    device.InjectPacketErrors(kMidiInEndpoint, 1, PacketFault::NoResponse);
    std::uint8_t buffer[512];
    EXPECT_EQ(device.BulkIn(kMidiInEndpoint, buffer).handshake, Handshake::Timeout);
    EXPECT_EQ(host.ReadAllMidi(), (Bytes{0x2F, 0xF8, 0x00, 0x00}));
}

TEST(LumoFaults, FeedbackFaultsReplaceTheReportedValue)
{
    struct Case {
        FeedbackFault fault;
        std::uint64_t (*expected)(std::uint64_t trueValue);
    };
    const Case cases[] = {
        {FeedbackFault::None, [](std::uint64_t v) { return v; }},
        {FeedbackFault::AboveWindow, [](std::uint64_t v) { return v * 106 / 100; }},
        {FeedbackFault::BelowWindow, [](std::uint64_t v) { return v * 94 / 100; }},
        {FeedbackFault::PerMillisecond, [](std::uint64_t v) { return v * 8; }},
        {FeedbackFault::Zero, [](std::uint64_t) { return std::uint64_t{0}; }},
        {FeedbackFault::Stuck, [](std::uint64_t) { return std::uint64_t{0x60000}; }},
    };
    for (const Case& c : cases) {
        LumoDevice device;
        TestHost host(device);
        host.StartStreaming();
        device.SetFeedbackFault(c.fault);
        device.SetClockOffsetPpm(1000);  // the clock moves after the fault is on
        host.RunMicroframes(16);

        const std::uint64_t trueValue = device.FeedbackValue();
        ASSERT_EQ(trueValue, 393609u);
        EXPECT_EQ(host.ReadFeedback(), c.expected(trueValue)) << int(c.fault);

        device.ClearFaults();
        EXPECT_EQ(host.ReadFeedback(), trueValue) << int(c.fault);
    }
    // The window faults land outside the +-5 % a host accepts.
    EXPECT_GT(0x60000u * 106 / 100, 0x60000u * 105 / 100);
    EXPECT_LT(0x60000u * 94 / 100, 0x60000u * 95 / 100);
}

TEST(LumoFaults, BulkNakForAGivenTime)
{
    LumoDevice device({.midi = {.pacing = MidiPacing::Instant}});
    TestHost host(device);
    host.Configure();
    host.NextMicroframe();
    device.SendFromFirmware(Bytes{0xF8});
    device.NakBulkFor(kMidiOutEndpoint, 3);
    device.NakBulkFor(kMidiInEndpoint, 1);

    const Bytes note = {0x09, 0x90, 0x3C, 0x64};
    std::uint8_t buffer[512];
    EXPECT_EQ(device.BulkIn(kMidiInEndpoint, buffer).handshake, Handshake::Nak);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.SendMidi(note).handshake, Handshake::Nak) << i;
        EXPECT_EQ(host.SendMidi(note).handshake, Handshake::Nak) << i;
        host.NextMicroframe();
    }
    EXPECT_EQ(host.SendMidi(note).handshake, Handshake::Ack);
    EXPECT_EQ(device.BulkIn(kMidiInEndpoint, buffer).length, 4u);
    EXPECT_EQ(device.Counters().injectedNaks, 7u);
    EXPECT_EQ(device.DinOutput(kDinCable1).size(), 3u);
}

TEST(LumoFaults, HaltedBulkEndpointStallsUntilClearFeature)
{
    LumoDevice device;
    TestHost host(device);
    host.Configure();
    device.HaltEndpoint(kMidiInEndpoint);

    std::uint8_t buffer[512];
    EXPECT_EQ(device.BulkIn(kMidiInEndpoint, buffer).handshake, Handshake::Stall);
    EXPECT_TRUE(device.EndpointHalted(kMidiInEndpoint));
    EXPECT_EQ(host.Out(0x02, 0x01, 0x0000, kMidiOutEndpoint), Handshake::Ack) << "clearing another endpoint";
    EXPECT_EQ(device.BulkIn(kMidiInEndpoint, buffer).handshake, Handshake::Stall);

    EXPECT_EQ(host.Out(0x02, 0x01, 0x0000, kMidiInEndpoint), Handshake::Ack);
    EXPECT_FALSE(device.EndpointHalted(kMidiInEndpoint));
    EXPECT_EQ(device.BulkIn(kMidiInEndpoint, buffer).handshake, Handshake::Nak);

    EXPECT_EQ(host.Out(0x02, 0x01, 0x0000, 0x05), Handshake::Stall) << "no such endpoint";
    EXPECT_EQ(host.Out(0x02, 0x01, 0x0000, kCaptureEndpoint), Handshake::Stall) << "not in the current setting";
    host.SelectAlternate(2, 1);
    EXPECT_EQ(host.Out(0x02, 0x01, 0x0000, kCaptureEndpoint), Handshake::Ack);
    EXPECT_THROW(device.HaltEndpoint(kCaptureEndpoint), std::invalid_argument);
}

TEST(LumoFaults, ClearFaultsSwitchesEverythingOff)
{
    LumoDevice device({.midi = {.pacing = MidiPacing::Instant}});
    TestHost host(device);
    host.StartStreaming();
    host.NextMicroframe();
    device.AddControlFault({.pattern = {}, .count = 100});
    device.InjectPacketErrors(kCaptureEndpoint, 100);
    device.SetPacketErrorRate(kMidiOutEndpoint, 1'000'000);
    device.NakBulkFor(kMidiInEndpoint, 100);
    device.HaltEndpoint(kMidiOutEndpoint);
    device.SetFeedbackFault(FeedbackFault::Zero);

    device.ClearFaults();

    EXPECT_EQ(host.SetRate(44100), Handshake::Ack);
    TransferResult result;
    host.ReadCapture(&result);
    EXPECT_EQ(result.handshake, Handshake::Ack);
    EXPECT_EQ(host.SendMidi(Bytes{0x2F, 0xF8, 0x00, 0x00}).handshake, Handshake::Ack);
    device.SendFromFirmware(Bytes{0xF8});
    EXPECT_EQ(host.ReadAllMidi().size(), 4u);
    EXPECT_EQ(host.ReadFeedback(), device.FeedbackValue());
}

}  // namespace
}  // namespace sim::test
