// A bus thread runs the device while a test thread watches it and the firmware
// talks back: the device's lock keeps every view consistent.
#include "test_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sim::test {
namespace {

TEST(LumoThreads, TestThreadMayWatchWhileTheBusRuns)
{
    LumoDevice device({.midi = {.pacing = MidiPacing::Instant, .inQueuePackets = 100000}});
    device.SetFirmwareHook([&](std::span<const std::uint8_t> message) { device.SendFromFirmware(message); });
    std::atomic<bool> done = false;

    std::thread bus([&] {
        TestHost host(device);
        host.StartStreaming();
        const std::vector<std::uint8_t> echo = {0x24, 0xF0, 0x01, 0x02, 0x26, 0x03, 0xF7, 0x00};
        for (int i = 0; i < 4000; ++i) {
            host.NextMicroframe();
            host.ReadCapture();
            if (i % 8 == 0) {
                host.SendMidi(echo);
            }
        }
        done = true;
    });

    std::uint64_t lastMade = 0;
    int reports = 0;
    while (!done) {
        const DeviceCounters counters = device.Counters();
        EXPECT_GE(counters.audio.captureFramesMade, lastMade);
        lastMade = counters.audio.captureFramesMade;
        device.SendFromFirmware(std::vector<std::uint8_t>{0xFE});
        ++reports;
        std::this_thread::yield();
    }
    bus.join();

    const DeviceCounters counters = device.Counters();
    EXPECT_EQ(counters.audio.captureFramesMade, 4000u * 6u);
    EXPECT_EQ(counters.midi.sysExReceived, 500u);
    // Each echo is two IN packets; each report one.
    EXPECT_EQ(TestHost(device).ReadAllMidi().size(), 4u * (2u * 500u + static_cast<unsigned>(reports)));
}

}  // namespace
}  // namespace sim::test
