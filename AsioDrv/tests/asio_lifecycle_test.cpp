// Lumoi2Asio's life with a host: buffers and starts over and over, a stop
// from inside a buffer switch, rates the device refuses, changes made from
// outside, the device pulled out and plugged in again, and more than one
// driver object in the process.
#include "asio_stream_fixture.h"

#include "asio_host_load.h"
#include "asio_latency.h"
#include "audio_format.h"
#include "device_handle_set.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace asiotest {
namespace {

// ASIO's start restarts the streams; the first capture URB ends this much later.
constexpr int kStreamStartMsForLifecycle = 60;
constexpr uint32_t kLoopbackDelay = 64;  // the simulated device's DAC-to-ADC delay

class AsioLifecycleTest : public AsioStreamTest {
protected:
    // What the host process holds: handles and mapped views.
    struct Holdings {
        size_t handles;
        size_t views;
        bool operator==(const Holdings&) const = default;
    };
    Holdings Held() { return {Processes().Handles(host.Get()).Count(), Processes().ViewCount(host.Get())}; }

    // Of the double buffers the driver handed, those still in the host's heap.
    size_t BuffersStillHeld(const std::vector<void*>& buffers)
    {
        size_t held = 0;
        for (void* buffer : buffers) {
            held += Processes().IsUserMemory(host.Get(), buffer, sizeof(int32_t), platform::UserAccess::ReadWrite);
        }
        return held;
    }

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

    // The host starts on a thread of its own while the starting thread is
    // held up at the playback stream's first send, as a thread preempted
    // there would be, and the device's time moves on `heldMs` meanwhile.
    // This thread, the clock's, takes the engine's playback lock once the
    // start has stopped the streams, set the ASIO channels and selected the
    // streaming interfaces (work that runs at PASSIVE_LEVEL, which a clock
    // moved under a spin lock does not run), moves time until the new
    // streams are made, and then the held time. A start that
    // needed no time to reach its sends got through unheld: `heldUp` says.
    ASIOError StartHeldUp(int heldMs, bool* heldUp)
    {
        CUsbCommon* engine = Engine();
        PKSPIN_LOCK lock = engine->Router.DirectionLock(CLIENT_DIRECTION_OUTPUT);
        std::atomic<bool> started{false};
        ASIOError result = ASE_NotPresent;
        std::thread starter([&] {
            platform::ProcessScope inStarter(host.Get());
            result = session->Start();
            started = true;
        });
        KIRQL irql = PASSIVE_LEVEL;
        bool held = false;
        *heldUp = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!started.load() && std::chrono::steady_clock::now() < deadline) {
            if (!held && engine->Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT) != 0 &&
                engine->PlaybackStream == nullptr && engine->InterfacesSelected) {
                KeAcquireSpinLock(lock, &irql);
                held = true;
            }
            if (held && engine->PlaybackStream != nullptr && engine->CaptureStream != nullptr) {
                // The sends take no time: the start is at the lock soon after.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                Clock().AdvanceMs(heldMs);
                *heldUp = true;
                break;
            }
            Clock().AdvanceMs(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (held) {
            KeReleaseSpinLock(lock, irql);
        }
        // What the start still waits for (streams stopped and sent again) needs the clock.
        const auto finish = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!started.load() && std::chrono::steady_clock::now() < finish) {
            Clock().AdvanceMs(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        starter.join();
        workerRuns = result == ASE_OK;
        Settle();
        return result;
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
        const std::vector<void*> buffers = session->HostBuffers();
        ASSERT_EQ(BuffersStillHeld(buffers), 12u);
        ASSERT_EQ(session->Close(), ASE_OK) << i;
        ASSERT_EQ(BuffersStillHeld(buffers), 0u) << "double buffers of cycle " << i << " never freed";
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
    const std::vector<void*> buffers = session->HostBuffers();
    ASSERT_EQ(Stop(), ASE_OK);
    ASSERT_EQ(session->Close(), ASE_OK);
    EXPECT_EQ(BuffersStillHeld(buffers), 0u);
}

// The panel's buffer size reaches a host whose buffers are made but that
// does not stream yet; the host starts before it reopens (a legal order).
// Its buffers keep the size they were made with: the worker runs no switch
// into them, and only asks the host again to reset.
TEST_F(AsioLifecycleTest, AStartAfterThePanelsBufferSizeRunsNoSwitchIntoTheOldBuffers)
{
    ASSERT_EQ(session->Open(64, 6, 6), ASE_OK);
    AsioDirectSound::Current()->OnPipeBufferSize(2048);
    EXPECT_EQ(session->BufferSizeChanges(), 1);
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 2048);
    const int resets = session->ResetRequests();
    ASSERT_EQ(Start(), ASE_OK);
    for (int ms = 0; ms < 2 * kStreamStartMsForLifecycle && session->ResetRequests() == resets; ++ms) {
        Pump(1);
    }
    EXPECT_GT(session->ResetRequests(), resets);
    EXPECT_EQ(session->Switches(), 0u);
    // The host's answer: it reopens with the size offered, and streams.
    Reopen(6);
    EXPECT_EQ(session->BufferSize(), 2048);
    Pump(kStreamStartMsForLifecycle + 100);
    EXPECT_GT(session->Switches(), 0u);
    ASSERT_EQ(Stop(), ASE_OK);
}

// The device belongs to the host from its createBuffers to its
// disposeBuffers: another process that asks for the shared memory meanwhile
// is refused, even while this host does not stream yet, and nothing of this
// host's is touched. (The other host speaks the driver's protocol itself:
// the simulated processes of one program share the DLL's globals.)
TEST_F(AsioLifecycleTest, AnotherProcessCannotTakeTheMemoryOfAHostWithBuffers)
{
    ASSERT_EQ(session->Open(64, 6, 6), ASE_OK);
    platform::ProcessReference other(Processes().Create("daw2.exe"));
    inHost.reset();
    {
        platform::ProcessScope inOther(other.Get());
        cntrltest::AsioHostLoad load(Processes(), other.Get());
        EXPECT_EQ(load.Start(), "allocate memory");
        load.Close();
    }
    Processes().End(other.Get(), STATUS_SUCCESS);
    inHost.emplace(host.Get());
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMsForLifecycle + 20);
    EXPECT_GT(session->Switches(), 5u);
    ASSERT_EQ(Stop(), ASE_OK);
    ASSERT_EQ(session->Close(), ASE_OK);

    // Once this host let go, another gets the device.
    platform::ProcessReference third(Processes().Create("daw3.exe"));
    inHost.reset();
    {
        platform::ProcessScope inThird(third.Get());
        cntrltest::AsioHostLoad load(Processes(), third.Get());
        EXPECT_EQ(load.Start(), "");
        load.Release();
    }
    Processes().End(third.Get(), STATUS_SUCCESS);
    inHost.emplace(host.Get());
}

// Pulled out while the host streams: the window's removal clears the open
// flag, and the host's stop, dispose and release still give back everything
// the object holds (double buffers, handles, the page's view).
TEST_F(AsioLifecycleTest, AfterARemovalDisposeAndReleaseGiveEverythingBack)
{
    for (const bool disposeFirst : {true, false}) {
        SCOPED_TRACE(disposeFirst ? "dispose, then release" : "release without a dispose");
        session.reset();
        asioHost->Unload();
        asioHost.reset();
        const Holdings before = Held();
        LoadDriver();
        ASSERT_EQ(session->Open(64, 6, 6), ASE_OK);
        ASSERT_EQ(Start(), ASE_OK);
        Pump(kStreamStartMsForLifecycle);
        const std::vector<void*> buffers = session->HostBuffers();
        Usb().Unplug(port);
        machine.Pnp().RunQueuedWork();
        AsioDirectSound::Current()->OnControlInterfaceRemoved();
        workerRuns = false;
        Pump(10);
        EXPECT_EQ(Stop(), ASE_OK);
        if (disposeFirst) {
            session->Close();
            EXPECT_EQ(BuffersStillHeld(buffers), 0u) << "the host's double buffers leaked";
        } else {
            session->ForgetBuffers();
        }
        session.reset();
        asioHost->Unload();
        asioHost.reset();
        EXPECT_EQ(BuffersStillHeld(buffers), 0u) << "the host's double buffers leaked";
        EXPECT_EQ(Held(), before);
        port = Usb().Plug(device);
        ASSERT_NE(Engine(), nullptr);
        LoadDriver();
    }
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

// A host's start during which the starting thread is held up while the
// device's time moves on (a thread preempted, or a host that polls on the
// wall clock while another thread moves time): the loop is still what the
// driver reports from the first buffer on, and no buffer of the host's goes
// missing. At every rate and every buffer size the driver offers.
TEST_F(AsioLifecycleTest, AStartHeldUpWhileTimeMovesKeepsTheReportedLoop)
{
    device.SetCaptureSource(sim::CaptureSource::Loopback);
    device.SetLoopbackDelay(kLoopbackDelay);
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        ASSERT_EQ(driver->setSampleRate(rate), ASE_OK);
        for (long size : {32L, 64L, 128L, 256L, 512L, 1024L, 2048L}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << size << " frames");
            const AsioTiming timing = ComputeAsioTiming(rate, size, AsioStatusPlaybackUrbCount());
            const uint64_t expected = static_cast<uint64_t>(timing.inputLatency + timing.outputLatency);
            // Impulses further apart than the loop (and a buffer or two).
            uint64_t spacing = 4096;
            while (spacing < expected + kLoopbackDelay + 2 * static_cast<uint64_t>(size)) {
                spacing *= 2;
            }
            ASSERT_EQ(session->Open(size, 1, 1, [spacing](int channel, uint64_t frame) {
                return channel == 0 && frame % spacing == 7 ? asiohost::kImpulseSample : 0;
            }), ASE_OK);
            long input = 0;
            long output = 0;
            ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
            const uint64_t loop = static_cast<uint64_t>(input + output) + kLoopbackDelay;
            // Held past the first frame the engine plans for its streams:
            // the start goes again.
            const ULONGLONG retries = Engine()->Counters.StartRetries;
            uint64_t base = 0;
            for (int tries = 0;; ++tries) {
                ASSERT_LT(tries, 20) << "no start was held up";
                session->ClearRecordings();
                base = session->FramesPlayed();
                bool heldUp = false;
                ASSERT_EQ(StartHeldUp(40, &heldUp), ASE_OK);
                if (heldUp) {
                    break;
                }
                ASSERT_EQ(Stop(), ASE_OK);
            }
            EXPECT_GT(Engine()->Counters.StartRetries, retries);
            Pump(static_cast<int>((loop + 3 * spacing) * 1000 / rate) + kStreamStartMsForLifecycle);
            ASSERT_EQ(Stop(), ASE_OK);
            // Every impulse this start played is in its recording the loop
            // later: the recording starts with the first input, the output
            // stream with the first switch.
            const std::vector<int32_t>& recording = session->Recording(0);
            std::set<uint64_t> loops;
            int found = 0;
            for (uint64_t played = (base / spacing + 1) * spacing + 7; played - base + loop < recording.size();
                 played += spacing) {
                const uint64_t from = played - base;
                auto at = asiohost::FindImpulse(recording, from);
                ASSERT_TRUE(at.has_value()) << "impulse " << played;
                EXPECT_NEAR(static_cast<double>(*at - from), static_cast<double>(loop),
                            asiohost::RoundTripTolerance(rate))
                    << "impulse " << played;
                loops.insert(*at - from);
                ++found;
            }
            EXPECT_GE(found, 2);
            EXPECT_EQ(loops.size(), 1u) << "the loop moved";
            ASSERT_EQ(session->Close(), ASE_OK);
        }
    }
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
