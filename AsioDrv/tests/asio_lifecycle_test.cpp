// Lumoi2Asio's life with a host: buffers and starts over and over, a stop
// from inside a buffer switch, rates the device refuses, changes made from
// outside, the device pulled out and plugged in again, and more than one
// driver object in the process.
#include "asio_stream_fixture.h"

#include "audio_format.h"
#include "device_handle_set.h"

#include <atomic>
#include <set>

namespace asiotest {
namespace {

// ASIO's start restarts the streams; the first capture URB ends this much later.
constexpr int kStreamStartMsForLifecycle = 60;

class AsioLifecycleTest : public AsioStreamTest {
protected:
    // What the host process holds: handles and mapped views.
    struct Holdings {
        size_t handles;
        size_t views;
        bool operator==(const Holdings&) const = default;
    };
    Holdings Held() { return {Processes().Handles(host.Get()).Count(), Processes().ViewCount(host.Get())}; }

    bool AnyAsioRing()
    {
        for (int direction = 0; direction < 2; ++direction) {
            for (int channel = 0; channel < CNTRL_CHANNELS; ++channel) {
                if (ClientRouterTestAccess::RingSlots(Engine())[CLIENT_SLOT_ASIO][direction][channel] != nullptr) {
                    return true;
                }
            }
        }
        return false;
    }

    // A control panel in a process of its own, through the driver-access library.
    template <typename Body>
    void FromPanel(Body body)
    {
        platform::ProcessReference panelProcess(Processes().Create("Lumo_i2_Control.exe"));
        {
            inHost.reset();
            platform::ProcessScope inPanel(panelProcess.Get());
            DeviceHandleSet set;
            ASSERT_GT(set.open(), 0);
            set.selectFromEnd(0);
            body(set);
            set.closeAll();
        }
        Processes().End(panelProcess.Get(), STATUS_SUCCESS);
        inHost.emplace(host.Get());
    }

    // The host's answer to a reset request: close, ask again, open again.
    void Reopen(int channels)
    {
        ASSERT_EQ(Stop(), ASE_OK);
        ASSERT_EQ(session->Close(), ASE_OK);
        long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
        ASSERT_EQ(session->Open(preferred, channels, channels), ASE_OK);
        ASSERT_EQ(Start(), ASE_OK);
    }
};

TEST_F(AsioLifecycleTest, CreateAndDisposeAThousandTimesLeavesNothing)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    ASSERT_EQ(session->Close(), ASE_OK);
    const Holdings before = Held();
    const size_t allocations = DriverAllocations();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(session->Open(256, 6, 6), ASE_OK) << i;
        ASSERT_EQ(session->Close(), ASE_OK) << i;
    }
    EXPECT_EQ(Held(), before);
    EXPECT_EQ(DriverAllocations(), allocations);
    EXPECT_FALSE(AnyAsioRing());
}

TEST_F(AsioLifecycleTest, StartAndStopAThousandTimesLeavesNothing)
{
    ASSERT_EQ(session->Open(64, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    ASSERT_EQ(Stop(), ASE_OK);
    const Holdings before = Held();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Start(), ASE_OK) << i;
        Pump(1);
        ASSERT_EQ(Stop(), ASE_OK) << i;
    }
    EXPECT_EQ(Held(), before);
    // And it still streams.
    ASSERT_EQ(Start(), ASE_OK);
    Pump(60);
    EXPECT_GT(session->Switches(), 0u);
    ASSERT_EQ(Stop(), ASE_OK);
    ASSERT_EQ(session->Close(), ASE_OK);
}

// A host that stops inside its buffer switch and starts again at once: the
// exiting worker is waited for, so only one thread ever runs switches.
TEST_F(AsioLifecycleTest, AStopInsideABufferSwitchAndAStartRunOneWorker)
{
    std::atomic<bool> stopOnce{true};
    IASIO* asio = driver;
    ASSERT_EQ(session->Open(32, 2, 2,
                            [&](int, uint64_t) {
                                if (stopOnce.exchange(false)) {
                                    workerRuns = false;
                                    asio->stop();
                                }
                                return 0;
                            }),
              ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMsForLifecycle);
    ASSERT_FALSE(stopOnce.load());
    const DWORD first = session->SwitchThreadId();
    ASSERT_EQ(Start(), ASE_OK);
    const uint64_t switches = session->Switches();
    Pump(kStreamStartMsForLifecycle);
    EXPECT_GT(session->Switches(), switches);
    EXPECT_NE(session->SwitchThreadId(), first);
    EXPECT_EQ(session->Overlaps(), 0);
    ASSERT_EQ(Stop(), ASE_OK);
}

// A rate the device does not take is not reported as taken.
TEST_F(AsioLifecycleTest, ARateTheDeviceRefusesIsReportedAsRefused)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    // The clock's SET_CUR stalls.
    device.AddControlFault({sim::SetupPattern{0x21, 0x01, std::nullopt, std::nullopt}, 20});
    EXPECT_EQ(driver->setSampleRate(96000), ASE_NoClock);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(session->ResetRequests(), 0);
    device.ClearFaults();
    EXPECT_EQ(driver->setSampleRate(96000), ASE_OK);
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 96000.0);
    EXPECT_EQ(session->ResetRequests(), 1);
}

// The control panel changes the buffer size while the host runs: the host
// hears a buffer-size change and a reset request, reopens with the new
// size and streams again.
TEST_F(AsioLifecycleTest, ABufferSizeChangeFromOutsideResetsTheHost)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMsForLifecycle);
    FromPanel([](DeviceHandleSet& set) { ASSERT_TRUE(set.setBufferSize(128, 0)); });
    // The change restarts the streams: notifications come again after that.
    Pump(kStreamStartMsForLifecycle);
    EXPECT_GT(session->ResetRequests(), 0);
    EXPECT_GT(session->BufferSizeChanges(), 0);
    Reopen(6);
    EXPECT_EQ(session->BufferSize(), 128);
    Pump(kStreamStartMsForLifecycle + 20);
    EXPECT_GT(session->Switches(), 5u);
    ASSERT_EQ(Stop(), ASE_OK);
}

TEST_F(AsioLifecycleTest, ARateChangeFromOutsideResetsTheHost)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMsForLifecycle);
    FromPanel([](DeviceHandleSet& set) {
        CNTRL_SETTINGS_BLOCK block{};
        ASSERT_TRUE(set.readSettings(&block));
        block.SampleRate = 96000;
        ASSERT_TRUE(set.writeSettings(block));
    });
    // The change restarts the streams: notifications come again after that.
    Pump(kStreamStartMsForLifecycle);
    EXPECT_GT(session->ResetRequests(), 0);
    Reopen(6);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 96000.0);
    const uint64_t switches = session->Switches();
    Pump(kStreamStartMsForLifecycle + 20);
    EXPECT_GT(session->Switches(), switches + 5);
    ASSERT_EQ(Stop(), ASE_OK);
}

// Pulled out while running: the host stops and closes without hanging;
// plugged in again, the host opens and streams as before.
TEST_F(AsioLifecycleTest, UnplugWhileRunningStopsCleanlyAndReplugStartsAgain)
{
    ASSERT_EQ(session->Open(64, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMsForLifecycle);
    ASSERT_GT(session->Switches(), 0u);
    Usb().Unplug(port);
    machine.Pnp().RunQueuedWork();
    workerRuns = false;
    Pump(10);
    EXPECT_EQ(Stop(), ASE_OK);
    session->Close();
    long inputs = 0, outputs = 0;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);

    port = Usb().Plug(device);
    ASSERT_NE(Engine(), nullptr);
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    ASSERT_EQ(session->Open(64, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMsForLifecycle + 20);
    EXPECT_GT(session->Switches(), 5u);
    ASSERT_EQ(Stop(), ASE_OK);
}

// A stored playback URB count the engine does not run (10: it runs 2) must
// not make the reported output latency.
TEST_F(AsioLifecycleTest, LatenciesFollowTheUrbCountTheEngineRuns)
{
    FromPanel([](DeviceHandleSet& set) {
        CNTRL_SETTINGS_BLOCK block{};
        ASSERT_TRUE(set.readSettings(&block));
        block.PlaybackUrbCount = 10;
        ASSERT_TRUE(set.writeSettings(block));
    });
    ASSERT_EQ(AsioStatusPlaybackUrbCount(), 2u);
    // The settings block still says 10: a latency made from it would be 8 ms more.
    ASSERT_EQ(AsioDevicePlaybackUrbCount(), 10u);
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    long input = 0;
    long output = 0;
    ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    const AsioTiming runs = ComputeAsioTiming(48000, 256, 2);
    const AsioTiming stored = ComputeAsioTiming(48000, 256, 10);
    ASSERT_NE(runs.outputLatency, stored.outputLatency);
    EXPECT_EQ(input, runs.inputLatency);
    EXPECT_EQ(output, runs.outputLatency);
}

// A second driver object takes the process's place; the first one's end
// leaves the second one's place alone.
TEST_F(AsioLifecycleTest, TheFirstObjectsEndKeepsTheSecondOnesPlace)
{
    AsioDirectSound* first = AsioDirectSound::Current();
    auto entry = asiohost::FindDriver(u"Lumo i2");
    ASSERT_TRUE(entry.has_value());
    asiohost::AsioHost second;
    ASSERT_EQ(second.Load(*entry), S_OK);
    AsioDirectSound* secondObject = AsioDirectSound::Current();
    EXPECT_NE(secondObject, first);
    session.reset();
    asioHost->Unload();
    asioHost.reset();
    EXPECT_EQ(AsioDirectSound::Current(), secondObject);
    second.Unload();
    EXPECT_EQ(AsioDirectSound::Current(), nullptr);
}

}  // namespace
}  // namespace asiotest
