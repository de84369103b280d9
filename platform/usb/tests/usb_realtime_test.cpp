// Streaming on the wall clock: with the bus paced by the kernel's ticker
// (which runs the bus and completes the URBs), and with the device on the
// wall clock (the host controller's bus thread and completion thread). Bounds
// are loose; only what does not depend on the host machine's timing is exact.
#include "usb_test_support.h"

#include "audio_format.h"
#include "lumo_descriptors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace usbtest {
namespace {

// Counts on a stream without underruns, which the device on the wall clock
// cannot promise on a loaded machine whose scheduler may hold the host's
// threads back for milliseconds: the bus waits for the host here.
class UsbRealTimeTest : public UsbBusTest {
protected:
    UsbRealTimeTest() : UsbBusTest({}, platform::TimeMode::Real, {}, false) {}
};

class UsbWallClockRealTimeTest : public UsbBusTest {
protected:
    UsbWallClockRealTimeTest() : UsbBusTest({}, platform::TimeMode::Real, {}, true) {}
};

TEST_F(UsbRealTimeTest, CaptureFeedbackAndPlaybackStreamForTwoAndAHalfSeconds)
{
    ASSERT_EQ(SetSampleRate(44100), STATUS_SUCCESS);
    const std::vector<USBD_PIPE_INFORMATION> playbackPipes = SelectAlternate(Audio(), 1, 1);
    const std::vector<USBD_PIPE_INFORMATION> capturePipes = SelectAlternate(Audio(), 2, 1);
    ASSERT_EQ(playbackPipes.size(), 2u);
    ASSERT_EQ(capturePipes.size(), 1u);

    // 44.1 kHz: 5 frames per microframe and one more whenever the remainder makes up a frame.
    ULONG remainder = 0;
    IsoStream playback(Audio()->LowerDevice, playbackPipes[0], 4, 8, [&remainder](PUCHAR data) {
        remainder += 44100 % sim::kMicroframesPerSecond;
        ULONG frames = 44100 / sim::kMicroframesPerSecond;
        if (remainder >= sim::kMicroframesPerSecond) {
            remainder -= sim::kMicroframesPerSecond;
            ++frames;
        }
        std::fill_n(data, frames * sim::kBytesPerFrame, 0);
        return frames * sim::kBytesPerFrame;
    });
    IsoStream feedback(Audio()->LowerDevice, playbackPipes[1], 4, 1);
    IsoStream capture(Audio()->LowerDevice, capturePipes[0], 10, 8);

    const ULONG firstFrame = hc->CurrentFrameNumber();
    const auto started = std::chrono::steady_clock::now();
    playback.Start();
    feedback.Start();
    capture.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const ULONG frames = hc->CurrentFrameNumber() - firstFrame;
    const ULONGLONG underruns = device.Counters().audio.playbackUnderruns;
    capture.Stop(Clock());
    feedback.Stop(Clock());
    playback.Stop(Clock());

    // The bus kept pace with the wall clock, one frame a millisecond.
    EXPECT_NEAR(frames, wallMs, wallMs * 0.1);

    // Capture: 5 and 6 frame packets, every one of them, and the device's count.
    ULONGLONG packets = 0;
    for (size_t i = 0; i < capture.statuses.size(); ++i) {
        if (capture.statuses[i] == USBD_STATUS_SUCCESS) {
            ++packets;
            EXPECT_TRUE(capture.lengths[i] == 90 || capture.lengths[i] == 108) << capture.lengths[i];
        }
    }
    EXPECT_NEAR(packets, frames * 8.0, frames * 8.0 * 0.1);
    const ULONGLONG captured = capture.received.size() / sim::kBytesPerFrame;
    EXPECT_EQ(captured, device.Counters().audio.captureFramesSent);
    EXPECT_NEAR(static_cast<double>(captured), packets * 44100.0 / sim::kMicroframesPerSecond, 1.0);

    // Feedback: the nominal 44.1 kHz value, 5.5125 frames per microframe in 16.16.
    ASSERT_GE(feedback.received.size(), 4u * 100);
    const UCHAR* last = &feedback.received[feedback.received.size() - 4];
    const ULONG value = last[0] | (last[1] << 8) | (last[2] << 16) | (static_cast<ULONG>(last[3]) << 24);
    EXPECT_NEAR(value, 361267.2, 1.0);

    // Playback: what was sent kept the device fed while the streams ran.
    EXPECT_EQ(underruns, 0u);
    EXPECT_GT(device.Counters().audio.playbackFramesPlayed, 44100u * 2);
}

// The bus keeps the wall clock's time even when the host's completions
// stall: 30 ms taken in one completion routine leave the playback pipe
// without a URB for the microframes that pass meanwhile, so those packets are
// missed and the device runs dry, as on hardware. The record of the host's
// lateness shows the stall; the bus thread's own record does not, since the
// bus never waited for the host.
TEST_F(UsbWallClockRealTimeTest, AHostThatStallsMissesThePacketsWhoseTimePassed)
{
    ASSERT_EQ(SetSampleRate(48000), STATUS_SUCCESS);
    const std::vector<USBD_PIPE_INFORMATION> playbackPipes = SelectAlternate(Audio(), 1, 1);
    ASSERT_EQ(playbackPipes.size(), 2u);

    // The packet source runs in the completion routine that resubmits.
    const auto stallAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::atomic<bool> stalled{false};
    IsoStream playback(Audio()->LowerDevice, playbackPipes[0], 8, 8, [&](PUCHAR data) {
        if (!stalled && std::chrono::steady_clock::now() >= stallAt) {
            stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        const ULONG frames = 48000 / sim::kMicroframesPerSecond;
        std::fill_n(data, frames * sim::kBytesPerFrame, 0);
        return frames * sim::kBytesPerFrame;
    });
    hc->ResetLateness();
    const ULONG firstFrame = hc->CurrentFrameNumber();
    playback.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    playback.Stop(Clock());

    ASSERT_TRUE(stalled);
    const platform::usb::LatenessFigures late = hc->Lateness();
    EXPECT_GE(late.maxUs, 20000.0);
    EXPECT_GT(late.count, 50u);
    // The 8 ms the eight URBs covered ran out long before the stall ended: the
    // URB sent after it found its microframes gone, every packet of it.
    EXPECT_GE(hc->Counters(port, sim::kPlaybackEndpoint).latePackets, 8u);
    EXPECT_NE(std::count(playback.statuses.begin(), playback.statuses.end(), USBD_STATUS_ISO_NOT_ACCESSED_LATE), 0);
    EXPECT_GE(device.Counters().audio.playbackUnderruns, 1u);

    // The bus ran every microframe meanwhile, and the host's stall did not hold it up.
    const platform::usb::LatenessFigures bus = hc->BusLateness();
    const double microframes = (hc->CurrentFrameNumber() - firstFrame) * 8.0;
    EXPECT_NEAR(static_cast<double>(bus.count), microframes, microframes * 0.1);
    EXPECT_LT(bus.maxUs, late.maxUs);
}

// The other way round: the bus thread is held up 12 ms (the operating system
// woke it late) while the host keeps four 1 ms URBs queued. The bus then
// runs the microframes it owes at once, and the completions it finishes
// reach the host long after their time, through no fault of the host's: the
// URBs the host sends in answer as soon as it hears of them are judged
// against when it heard, and the bus waits for them that long. No packet is
// missed and the device plays on; the bus's record shows the hold-up. (Were
// the hold-up charged to the host, the 8 ms the queue could not cover would
// be missed.)
TEST_F(UsbWallClockRealTimeTest, ALateBusWakeUpAloneIsNotChargedToTheHost)
{
    ASSERT_EQ(SetSampleRate(48000), STATUS_SUCCESS);
    const std::vector<USBD_PIPE_INFORMATION> playbackPipes = SelectAlternate(Audio(), 1, 1);
    ASSERT_EQ(playbackPipes.size(), 2u);

    IsoStream playback(Audio()->LowerDevice, playbackPipes[0], 4, 8, [](PUCHAR data) {
        const ULONG frames = 48000 / sim::kMicroframesPerSecond;
        std::fill_n(data, frames * sim::kBytesPerFrame, 0);
        return frames * sim::kBytesPerFrame;
    });
    playback.Start();
    // The stream settles (the device starts its converter) before anything is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hc->ResetLateness();
    const ULONGLONG lateBefore = hc->Counters(port, sim::kPlaybackEndpoint).latePackets;
    const ULONGLONG underrunsBefore = device.Counters().audio.playbackUnderruns;
    hc->StallBus(12 * platform::Clock::kMillisecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ULONGLONG late = hc->Counters(port, sim::kPlaybackEndpoint).latePackets - lateBefore;
    const ULONGLONG underruns = device.Counters().audio.playbackUnderruns - underrunsBefore;
    const platform::usb::LatenessFigures bus = hc->BusLateness();
    playback.Stop(Clock());

    EXPECT_GE(bus.maxUs, 11000.0);
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(underruns, 0u);
    EXPECT_EQ(std::count(playback.statuses.begin(), playback.statuses.end(), USBD_STATUS_ISO_NOT_ACCESSED_LATE), 0);
}

}  // namespace
}  // namespace usbtest
