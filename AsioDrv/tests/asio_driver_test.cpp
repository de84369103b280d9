// Lumoi2Asio as a host drives it: what it offers, its buffers, the worker's
// buffer switches against the simulated device, and its faults' mends.
#include "asio_stream_fixture.h"

#include "audio_format.h"
#include "win32_scheduling.h"

#include <avrt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace asiotest {
namespace {

constexpr long kOfferedSizes[] = {32, 64, 128, 256, 512, 1024, 2048};
// ASIO's start restarts the streams; the first capture URB ends this much later.
constexpr int kStreamStartMs = 40;
constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// What the host plays: the device's own counting pattern, one frame ahead so
// that no sample of the stream is 0, in the top 24 bits as Int32LSB carries it.
int32_t PlayedSample(int channel, uint64_t frame)
{
    return static_cast<int32_t>(static_cast<uint32_t>(sim::CountingSample(frame + 1, channel)) << 8);
}

// The recording continues the device's counting pattern on its channel,
// frame after frame; the first frame where it does not, or -1.
long FirstBreak(const std::vector<int32_t>& recording, unsigned channel)
{
    if (recording.empty()) {
        return 0;
    }
    const sim::CountingPosition first = sim::DecodeCounting(recording[0] >> 8);
    for (size_t k = 0; k < recording.size(); ++k) {
        const int32_t expected = static_cast<int32_t>(
            static_cast<uint32_t>(sim::CountingSample(first.frame + k, channel)) << 8);
        if (recording[k] != expected) {
            return static_cast<long>(k);
        }
    }
    return -1;
}

// The device's playback holds the host's stream: from its first non-zero
// sample, frame after frame as the host played it, up to what the host
// played. How many frames matched, or -1 at a frame that did not.
long PlayedRun(const std::vector<int32_t>& played, unsigned channel, uint64_t framesPlayed)
{
    size_t start = 0;
    while (start < played.size() && played[start] == 0) {
        ++start;
    }
    if (start == played.size()) {
        return 0;
    }
    const sim::CountingPosition first = sim::DecodeCounting(played[start]);
    if (first.channel != channel || first.frame == 0) {
        return -1;
    }
    long matched = 0;
    for (size_t k = start; k < played.size(); ++k) {
        const uint64_t frame = first.frame - 1 + (k - start);
        if (frame >= framesPlayed) {
            break;
        }
        if (played[k] != sim::CountingSample(frame + 1, channel)) {
            return -1;
        }
        ++matched;
    }
    return matched;
}

using AsioDriverObjectTest = AsioStreamTest;

TEST_F(AsioDriverObjectTest, OffersSixChannelsEachWayAndTheDevicesRates)
{
    long inputs = 0;
    long outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 6);
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minimum, 32);
    EXPECT_EQ(maximum, 2048);
    EXPECT_EQ(granularity, -1);
    for (ULONG rate : kRates) {
        EXPECT_EQ(driver->canSampleRate(rate), ASE_OK) << rate;
    }
    EXPECT_EQ(driver->canSampleRate(32000), ASE_NoClock);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(driver->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
}

TEST_F(AsioDriverObjectTest, NamesEveryChannelAndRefusesOthers)
{
    struct Case {
        ASIOBool isInput;
        long channel;
        const char* name;
    };
    const Case cases[] = {
        {ASIOTrue, 0, "Lumo i2  HW 1"},           {ASIOTrue, 3, "Lumo i2  selecable Loopback 4"},
        {ASIOTrue, 5, "Lumo i2  Loopback 6"},     {ASIOFalse, 1, "Lumo i2  Line 2"},
        {ASIOFalse, 3, "Lumo i2  Headphone 4"},   {ASIOFalse, 4, "Lumo i2  VC out 5"},
    };
    for (const Case& c : cases) {
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.isInput;
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        EXPECT_STREQ(info.name, c.name);
        EXPECT_EQ(info.type, ASIOSTInt32LSB);
        EXPECT_EQ(info.isActive, ASIOTrue);
    }
    for (long channel : {-1L, 6L}) {
        ASIOChannelInfo info{};
        info.channel = channel;
        EXPECT_EQ(driver->getChannelInfo(&info), ASE_InvalidParameter) << channel;
    }
}

// Only what getBufferSize offers is taken: a size the driver would clamp
// leaves the host running another size than the device.
TEST_F(AsioDriverObjectTest, CreateBuffersTakesOnlyTheOfferedSizes)
{
    for (long size : {0L, 1L, 16L, 96L, 4096L}) {
        EXPECT_EQ(session->Open(size, 2, 2), ASE_InvalidMode) << size;
    }
    char text[124] = {};
    driver->getErrorMessage(text);
    EXPECT_NE(std::strstr(text, "ASIO Open Fails: createBuffers fail... bufferSize not allowed"), nullptr);
    EXPECT_EQ(std::strncmp(text, "Lumo i2", 7), 0);
    for (long size : kOfferedSizes) {
        ASSERT_EQ(session->Open(size, 1, 1), ASE_OK) << size;
        EXPECT_EQ(session->Close(), ASE_OK);
    }
}

// A channel out of range fails the set, and nothing of it stays: no ring,
// no shared memory, no page, no handle.
TEST_F(AsioDriverObjectTest, AFailedCreateBuffersLeavesNothingBehind)
{
    const size_t handlesBefore = Processes().Handles(host.Get()).Count();
    ASIOBufferInfo infos[3] = {};
    infos[0] = {ASIOTrue, 0, {}};
    infos[1] = {ASIOFalse, 1, {}};
    infos[2] = {ASIOFalse, 6, {}};
    ASIOCallbacks callbacks{};
    EXPECT_EQ(driver->createBuffers(infos, 3, 256, &callbacks), ASE_InvalidParameter);
    for (int channel = 0; channel < CNTRL_CHANNELS; ++channel) {
        for (int direction = 0; direction < 2; ++direction) {
            EXPECT_EQ(ClientRouterTestAccess::RingSlots(Engine())[CLIENT_SLOT_ASIO][direction][channel], nullptr);
        }
    }
    EXPECT_EQ(Processes().ViewCount(host.Get()), 0u);
    EXPECT_LT(Processes().Handles(host.Get()).Count(), handlesBefore);
    // And the driver opens again for the next try.
    EXPECT_EQ(session->Open(256, 6, 6), ASE_OK);
}

// The free of a previous set must not take the status page with it: a
// second createBuffers, then start, reads and writes the page.
TEST_F(AsioDriverObjectTest, CreateBuffersTwiceKeepsTheStatusPage)
{
    ASSERT_EQ(session->Open(256, 2, 2), ASE_OK);
    ASSERT_EQ(session->Open(128, 6, 6), ASE_OK);
    EXPECT_TRUE(AsioStatusPageMapped());
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMs + 30);
    EXPECT_GT(session->Switches(), 0u);
    EXPECT_EQ(Stop(), ASE_OK);
}

// The worker joins the "Pro Audio" task at critical priority and runs at
// time-critical priority.
TEST_F(AsioDriverObjectTest, TheWorkerRunsInTheProAudioTask)
{
    DWORD worker = 0;
    ASSERT_EQ(session->Open(64, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMs + 5);
    worker = session->SwitchThreadId();
    ASSERT_NE(worker, 0u);
    auto task = platform::user::MmcssTaskOf(worker);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->taskName, u"Pro Audio");
    EXPECT_EQ(task->priority, AVRT_PRIORITY_CRITICAL);
    EXPECT_EQ(Stop(), ASE_OK);
    EXPECT_TRUE(platform::user::MmcssTaskOf(worker)->reverted);
}

// Six channels each way at every rate and every offered size: the inputs
// carry the device's capture pattern bit for bit, the device plays what the
// host wrote bit for bit, and the sample position moves a buffer per switch
// in step with the device's clock.
TEST_F(AsioDriverObjectTest, RecordsAndPlaysSixChannelsBitExactAtEveryRateAndSize)
{
    for (ULONG rate : kRates) {
        ASSERT_EQ(driver->setSampleRate(rate), ASE_OK) << rate;
        for (long size : kOfferedSizes) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << size << " frames");
            ASSERT_EQ(session->Open(size, 6, 6, PlayedSample), ASE_OK);
            ASSERT_EQ(Start(), ASE_OK);
            // Past the stream's start and the first fill of the output rings,
            // then long enough that the device's last recorded frames and a
            // few buffers are all steady state.
            Pump(kStreamStartMs + 20);
            const uint64_t switchesBefore = session->Switches();
            const int ms = std::max<int>(100, static_cast<int>(6 * size * 1000 / rate));
            Pump(ms);
            const uint64_t steadySwitches = session->Switches() - switchesBefore;
            // What the device played last, while the host still plays.
            std::vector<std::vector<int32_t>> played;
            for (unsigned channel = 0; channel < 6; ++channel) {
                played.push_back(device.PlaybackLastFrames(channel));
            }
            ASSERT_EQ(Stop(), ASE_OK);
            const uint64_t switches = session->Switches();
            EXPECT_GE(switches, 3u);
            for (unsigned channel = 0; channel < 6; ++channel) {
                const auto& recording = session->Recording(static_cast<int>(channel));
                ASSERT_EQ(recording.size(), switches * static_cast<uint64_t>(size));
                EXPECT_EQ(FirstBreak(recording, channel), -1) << "input " << channel;
                const long verified = PlayedRun(played[channel], channel, session->FramesPlayed());
                EXPECT_GE(verified, std::min<long>(size, 1024)) << "output " << channel;
            }
            EXPECT_EQ(session->PositionFaults(), 0);
            // The position is that of the first sample of the buffer the
            // host is handed: 0 in the first switch.
            EXPECT_EQ(session->LastSamplePosition(), (switches - 1) * static_cast<uint64_t>(size));
            // In step with the device clock: over the steady part the host
            // got what the clock made, give or take what the rings hold
            // (under 2m + 1 buffers, m = l + 1).
            const auto made = static_cast<long>(static_cast<uint64_t>(ms) * rate / 1000);
            const auto ran = static_cast<long>(steadySwitches * static_cast<uint64_t>(size));
            const long l = (static_cast<long>(rate / 1000) + size - 1) / size;
            EXPECT_LT(std::abs(made - ran), (2 * (l + 1) + 1) * size) << made << " made, " << ran << " ran";
            ASSERT_EQ(session->Close(), ASE_OK);
        }
    }
}

// Two devices: the driver offers 12 channels each way. A host that makes
// buffers on the second device's channels alone streams from that device
// bit for bit both ways (its channels 6..11 are that device's 0..5); one
// that makes all twelve streams all twelve bit for bit both ways: the
// switches wait for the later device's input, so both devices' streams must
// begin on one frame, or the earlier device's outputs come short and it
// plays silent periods.
class AsioTwoDeviceTest : public AsioStreamTest {
protected:
    void SetUp() override
    {
        AsioStreamTest::SetUp();
        config.serialNumber = u"LI2-000002";
        second = std::make_unique<sim::LumoDevice>(config);
        secondPort = Usb().Plug(*second);
        ASSERT_NE(secondPort, 0u);
        // The object counts the devices when it opens them.
        session.reset();
        asioHost->Unload();
        asioHost.reset();
        LoadDriver();
        long inputs = 0, outputs = 0;
        ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        ASSERT_EQ(inputs, 12);
        ASSERT_EQ(outputs, 12);
    }

    void TearDown() override
    {
        AsioStreamTest::TearDown();
        if (secondPort != 0) {
            Usb().Unplug(secondPort);
        }
    }

    // Streams `channels` each way from driver channel `first`; checks the
    // recordings, and the outputs when `outputs`. `beforeStart` runs between
    // the host's createBuffers and its start.
    void Stream(int first, int channels, bool outputs, const std::function<void()>& beforeStart = {})
    {
        constexpr long size = 64;
        session->SetFirstChannel(first);
        ASSERT_EQ(session->Open(size, channels, channels,
                                [](int channel, uint64_t frame) { return PlayedSample(channel % 6, frame); }),
                  ASE_OK);
        if (beforeStart) {
            beforeStart();
        }
        ASSERT_EQ(Start(), ASE_OK);
        Pump(kStreamStartMs + 20);
        Pump(100);
        std::vector<std::vector<int32_t>> played;
        for (int channel = 0; channel < channels; ++channel) {
            const int driverChannel = first + channel;
            sim::LumoDevice& on = driverChannel < 6 ? device : *second;
            played.push_back(on.PlaybackLastFrames(static_cast<unsigned>(driverChannel % 6)));
        }
        ASSERT_EQ(Stop(), ASE_OK);
        const uint64_t switches = session->Switches();
        ASSERT_GE(switches, 10u) << "no buffer switch came";
        for (int channel = 0; channel < channels; ++channel) {
            SCOPED_TRACE(testing::Message() << "channel " << first + channel);
            const auto unit = static_cast<unsigned>((first + channel) % 6);
            const auto& recording = session->Recording(channel);
            ASSERT_EQ(recording.size(), switches * static_cast<uint64_t>(size));
            EXPECT_EQ(FirstBreak(recording, unit), -1);
            if (outputs) {
                EXPECT_GE(PlayedRun(played[channel], unit, session->FramesPlayed()), size);
            }
        }
        ASSERT_EQ(session->Close(), ASE_OK);
        session->SetFirstChannel(0);
    }

    sim::LumoDeviceConfig config;
    std::unique_ptr<sim::LumoDevice> second;
    unsigned secondPort = 0;
};

TEST_F(AsioTwoDeviceTest, TheSecondDevicesChannelsStreamAloneAndAllTwelveRecord)
{
    ASSERT_NO_FATAL_FAILURE(Stream(6, 6, true));
    ASSERT_NO_FATAL_FAILURE(Stream(0, 12, false));
}

TEST_F(AsioTwoDeviceTest, AllTwelveOutputsPlayBitExactOnBothDevices)
{
    ASSERT_NO_FATAL_FAILURE(Stream(0, 12, true));
}

// The second device's start is held up past the frame the first device's
// streams begin on (it stops its old capture requests before it starts, and
// they come back 2 s late): the start goes again on both devices, and all
// twelve outputs still play bit for bit. The hold counts from before the
// host's start, which a loaded machine can make last that long in virtual
// time (the clock runs on while the host's thread waits for the worker):
// then the devices begin together anyway, and the retry is not seen.
TEST_F(AsioTwoDeviceTest, ADeviceThatMissesTheCommonFirstFrameStartsAgainWithTheOther)
{
    constexpr ULONG kHeldMs = 2000;
    ASSERT_NO_FATAL_FAILURE(Stream(0, 12, true, [this] {
        Usb().HoldCompletions(secondPort, sim::kCaptureEndpoint, kHeldMs * 8);  // microframes
        Clock().AdvanceMs(1);
    }));
    if (AsioDirectSound::Current()->StartRetries() == 0) {
        GTEST_SKIP() << "the hold ran out before the second device's start";
    }
}

// The second device goes between the host's look at the channels and its
// createBuffers: the ring of channel 6 cannot be registered, so the buffers
// are refused (not made with a channel that would stay silent) and nothing
// of them stays; the host opens again on the first device.
TEST_F(AsioTwoDeviceTest, ARingTheDeviceRefusesFailsCreateBuffersAndLeavesNothing)
{
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    Usb().Unplug(secondPort);
    secondPort = 0;
    machine.Pnp().RunQueuedWork();
    EXPECT_EQ(session->Open(preferred, 12, 12), ASE_NotPresent);
    char message[124] = {};
    driver->getErrorMessage(message);
    EXPECT_NE(std::string(message).find("ring"), std::string::npos) << message;
    for (int direction = 0; direction < 2; ++direction) {
        for (int channel = 0; channel < CNTRL_CHANNELS; ++channel) {
            EXPECT_EQ(ClientRouterTestAccess::RingSlots(Engine())[CLIENT_SLOT_ASIO][direction][channel], nullptr);
        }
    }
    long inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    ASSERT_EQ(session->Open(preferred, 6, 6), ASE_OK);
    ASSERT_EQ(session->Close(), ASE_OK);
}

}  // namespace
}  // namespace asiotest
