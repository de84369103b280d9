// Streaming on the wall clock: the bus ticker runs the completions on its
// own thread while the test, as a WaveRT-slot client, feeds and drains its
// FIFOs. Two seconds; its own label, since it depends on the machine keeping
// up in real time.
#include "driver_test_support.h"

#include "client_buffers.h"

#include "audio_format.h"

#include <chrono>
#include <thread>

namespace cntrltest {
namespace {

// A machine on the wall clock with the device plugged in and the driver
// streaming; the clients' FIFOs live before the machine, since the engine may
// touch them until the device is gone.
class StreamRealTimeTest : public ::testing::Test {
protected:
    StreamRealTimeTest() : device(sim::LumoDeviceConfig{.clockOffsetPpm = 200}), machine(RealTime()) {}

    static platform::MachineOptions RealTime()
    {
        platform::MachineOptions options;
        options.timeMode = platform::TimeMode::Real;
        // No underrun is the point here, which the device on the wall clock
        // cannot promise on a loaded machine: the bus waits for the host.
        options.usbDeviceKeepsWallClock = false;
        return options;
    }

    void SetUp() override
    {
        machine.AddDriverBinding(AudioDriverBinding());
        port = machine.Usb().Plug(device);
        ASSERT_NE(port, 0u);
        std::vector<PDEVICE_OBJECT> stack = machine.Pnp().NodeOf(machine.Usb().FunctionPdos(port)[0])->Stack();
        ASSERT_EQ(stack.size(), 2u);
        engine = FdoExtension(stack[1])->DeviceState->Engine;
        ASSERT_TRUE(engine->Streaming);
    }

    sim::LumoDevice device;
    // Room for whole seconds each way: the test's own thread may be held up
    // on a loaded machine, and a client FIFO that overflowed or ran dry
    // would be the test's fault, not the engine's.
    ClientFifo playbackClient{1 << 15};
    ClientFifo captureClient{1 << 17};
    platform::Machine machine;
    unsigned port = 0;
    CUsbCommon* engine = nullptr;
};

TEST_F(StreamRealTimeTest, TwoSecondsOnTheWallClockWithoutUnderrunOrDrop)
{
    RegisterFifo(engine, CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3F, &playbackClient.fifo);
    RegisterFifo(engine, CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3F, &captureClient.fifo);
    SetChannels(engine, CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3F, TRUE);
    SetChannels(engine, CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3F, TRUE);

    const int32_t periodFrames = static_cast<int32_t>(engine->StreamBufferSize);
    std::vector<LONG> period(engine->StreamBufferSize * STREAM_CHANNELS);
    std::vector<LONG> frames(captureClient.storage.size());
    std::vector<LONG> captured;
    std::uint64_t frame = 0;
    ULONGLONG underrunsAtFirstFill = 0;
    bool fed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        while (FifoWriteAvailable(&playbackClient.fifo) >= periodFrames) {
            for (ULONG f = 0; f < engine->StreamBufferSize; ++f, ++frame) {
                for (unsigned ch = 0; ch < STREAM_CHANNELS; ++ch) {
                    period[f * STREAM_CHANNELS + ch] =
                        static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(frame, ch)) << 8);
                }
            }
            FifoWrite(&playbackClient.fifo, period.data(), periodFrames);
            if (!fed) {
                fed = true;
                KIRQL irql;
                KeAcquireSpinLock(engine->Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), &irql);
                underrunsAtFirstFill = engine->Counters.PlaybackUnderruns;
                KeReleaseSpinLock(engine->Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), irql);
            }
        }
        const int32_t count = FifoRead(&captureClient.fifo, frames.data(), captureClient.fifo.Capacity);
        captured.insert(captured.end(), frames.begin(), frames.begin() + count * STREAM_CHANNELS);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    EXPECT_EQ(device.Counters().audio.playbackUnderruns, 0u);
    // The engine's counters belong to the completion routines: read them once
    // the streams are back.
    engine->StopStreaming();
    EXPECT_EQ(engine->Counters.PlaybackUnderruns, underrunsAtFirstFill);
    EXPECT_EQ(engine->Counters.CaptureFramesDropped, 0u);
    EXPECT_GE(engine->Counters.FeedbackAccepted, 1u);
    ASSERT_GT(captured.size(), 48000u * STREAM_CHANNELS);
    const std::uint32_t first = sim::DecodeCounting(captured[0] >> 8).frame;
    for (size_t f = 0; f < captured.size() / STREAM_CHANNELS; ++f) {
        ASSERT_EQ(sim::DecodeCounting(captured[f * STREAM_CHANNELS + 5] >> 8).frame,
                  (first + f) % sim::kCountingFrameModulus)
            << "capture frame " << f;
    }

    machine.Usb().Unplug(port);
    EXPECT_TRUE(machine.Usb().FunctionPdos(port).empty());
}

}  // namespace
}  // namespace cntrltest

namespace cntrltest {
namespace {

// Blocks with different routes applied again and again while the completions
// follow them on the bus thread: each period reads one table whole, old or
// new (the ThreadSanitizer build runs this too).
TEST_F(StreamRealTimeTest, RoutesAppliedWhileStreamingAreNeverReadHalfWritten)
{
    RegisterFifo(engine, CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3F, &captureClient.fifo);
    SetChannels(engine, CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, 0x3F, TRUE);
    SetChannels(engine, CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, 0x3F, TRUE);
    CNTRL_SETTINGS_BLOCK blocks[2];
    engine->GetSettings(&blocks[0]);
    blocks[1] = blocks[0];
    for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
        // Hardware input k to WaveRT input 5 - k, and WaveRT output k to the spare slot.
        blocks[1].Routes[18 + k] = VIREO_ROUTE_ENTRY{1, 0, CLIENT_SLOT_WAVERT, 0, static_cast<int32_t>(5 - k), 0, 0};
        blocks[1].Routes[k] = VIREO_ROUTE_ENTRY{1, 0, CLIENT_SLOT_SPARE, 0, static_cast<int32_t>(k), 1, 0};
    }
    blocks[1].MixVirtual12 = 1;

    std::vector<LONG> frames(captureClient.storage.size());
    size_t applies = 0;
    ULONGLONG captured = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        engine->ApplySettings(&blocks[applies++ % 2]);
        captured += static_cast<ULONGLONG>(FifoRead(&captureClient.fifo, frames.data(), captureClient.fifo.Capacity));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine->StopStreaming();

    EXPECT_GT(applies, 100u);
    EXPECT_GT(captured, 48000u);
    machine.Usb().Unplug(port);
}

}  // namespace
}  // namespace cntrltest
