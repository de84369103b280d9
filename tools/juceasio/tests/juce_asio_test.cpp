// Lumoi2Asio under JUCE's own ASIO host, driven as a JUCE application drives
// an audio device: the "ASIO" AudioIODeviceType lists it, creates it, opens
// it and streams through an AudioIODeviceCallback. The simulated Lumo i2
// loops its outputs back to its inputs.
#include "juce_asio_host.h"
#include "asio_latency.h"
#include "loopback_checker.h"
#include "virtual_time_pump.h"

#include "asio_direct_sound.h"
#include "asio_test_support.h"
#include "client_router_access.h"
#include "device_handle_set.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace juce {
// JUCE's message loop runs one pending message (juce_events' own entry point).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace juceasiotest {
namespace {

constexpr char kDriverName[] = "Lumo i2";
constexpr int kOfferedSizes[] = {32, 64, 128, 256, 512, 1024, 2048};
constexpr double kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr uint32_t kLoopbackDelay = 64;

// Device time each case streams: LUMO_JUCE_ASIO_SECONDS, or a short run.
double StreamSeconds()
{
    const char* text = std::getenv("LUMO_JUCE_ASIO_SECONDS");
    return text != nullptr ? std::atof(text) : 0.25;
}

// Close and open cycles (and a tenth as many device deletions and
// creations): LUMO_JUCE_ASIO_CYCLES, or a short run.
int ReopenCycles()
{
    const char* text = std::getenv("LUMO_JUCE_ASIO_CYCLES");
    return text != nullptr ? std::atoi(text) : 30;
}

juce::BigInteger AllChannels()
{
    juce::BigInteger bits;
    bits.setRange(0, LoopbackChecker::kChannels, true);
    return bits;
}

class JuceAsioTest : public asiotest::AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        ASSERT_EQ(RunRegsvr32("DllRegisterServer"), S_OK);
        device.SetCaptureSource(sim::CaptureSource::Loopback);
        device.SetLoopbackDelay(kLoopbackDelay);
        // This thread is the application's message thread.
        juce::MessageManager::getInstance();
        pump = std::make_unique<VirtualTimePump>(Clock(), host.Get());
        type = juceasio::CreateAsioDeviceType();
        type->addListener(&listChanges);
        type->scanForDevices();
    }

    void TearDown() override
    {
        if (juceDevice) {
            juceDevice->close();
        }
        DeleteDevice();
        if (type) {
            type->removeListener(&listChanges);
        }
        type.reset();
        Dispatch(std::chrono::milliseconds(0));
        pump.reset();
        AsioDriverTest::TearDown();
    }

    void CreateDevice()
    {
        juceDevice.reset(type->createDevice(kDriverName, kDriverName));
        ASSERT_NE(juceDevice, nullptr);
        ASSERT_TRUE(juceDevice->getLastError().isEmpty()) << juceDevice->getLastError();
        // JUCE started and stopped the driver once: its worker's port is there.
        pump->Follow(Driver().WorkerCompletionPort(), false);
    }

    void DeleteDevice()
    {
        pump->Unfollow();
        juceDevice.reset();
    }

    // The driver object of this process; only between calls into JUCE, on
    // this thread, which is the one that releases it.
    static AsioDirectSound& Driver()
    {
        AsioDirectSound* driver = AsioDirectSound::Current();
        EXPECT_NE(driver, nullptr);
        return *driver;
    }

    // Runs the message loop until `done` or the wall-clock limit.
    bool DispatchUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (!juce::dispatchNextMessageOnSystemQueue(true)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }
    // Until `done` or the wall-clock limit, with no message handled.
    static bool WaitWithoutMessages(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void Dispatch(std::chrono::milliseconds duration)
    {
        DispatchUntil([] { return false; }, duration);
    }

    // The ASIO client's channels in the USB driver, both ways (read while
    // the driver may change them).
    ULONG AsioChannelMasks()
    {
        auto& masks = ClientRouterTestAccess::ChannelMasks(Engine())[CLIENT_SLOT_ASIO];
        return std::atomic_ref(masks[CLIENT_DIRECTION_INPUT]).load() |
               std::atomic_ref(masks[CLIENT_DIRECTION_OUTPUT]).load();
    }

    // Until `ms` more milliseconds of device time have passed.
    bool RunDeviceTime(uint64_t ms)
    {
        const uint64_t until = pump->DeviceMs() + ms;
        return DispatchUntil([&] { return pump->DeviceMs() >= until; }, std::chrono::minutes(5));
    }

    // Opens all six channels each way; the error JUCE reports.
    juce::String Open(double rate, int size)
    {
        juce::String error = juceDevice->open(AllChannels(), AllChannels(), rate, size);
        if (error.isEmpty()) {
            pump->Follow(Driver().WorkerCompletionPort(), false);
        }
        return error;
    }

    void StartStreaming(LoopbackChecker& checker)
    {
        pump->Follow(Driver().WorkerCompletionPort(), true);
        juceDevice->start(&checker);
    }

    void Close()
    {
        pump->Follow(Driver().WorkerCompletionPort(), false);
        juceDevice->close();
    }

    // Every input brought its output back bit for bit, in order, from one
    // round trip on, the same on all six, and at least `atLeastFrames` of it
    // beside what breaks skipped or silenced; a break (played frames
    // skipped, or silence in their place) is a fault anywhere, the start
    // included, and is printed and counted.
    size_t ExpectLoopedBack(const LoopbackChecker& checker, uint64_t atLeastFrames, const std::string& what)
    {
        const auto& first = checker.InputState(0);
        uint64_t broken = 0;
        for (const auto& streamBreak : first.breaks) {
            broken += static_cast<uint64_t>(std::abs(streamBreak.frames));
        }
        atLeastFrames = atLeastFrames > broken ? atLeastFrames - broken : 0;
        EXPECT_EQ(checker.WrongChannelCounts(), 0);
        for (int channel = 0; channel < LoopbackChecker::kChannels; ++channel) {
            const auto& input = checker.InputState(channel);
            SCOPED_TRACE(testing::Message() << "input " << channel);
            EXPECT_TRUE(input.roundTrip.has_value()) << "the outputs never came back";
            EXPECT_EQ(input.roundTrip, first.roundTrip);
            EXPECT_EQ(input.lastRoundTrip, first.lastRoundTrip);
            EXPECT_EQ(input.breaks.size(), first.breaks.size());
            EXPECT_EQ(input.corrupt, 0u) << "first at frame " << input.firstCorrupt.value_or(0) << ": "
                                         << input.corruptValue;
            EXPECT_GE(input.framesChecked, atLeastFrames);
        }
        EXPECT_TRUE(first.breaks.empty()) << what;
        for (const auto& streamBreak : first.breaks) {
            std::printf("%s: break at input frame %llu: %lld frames %s\n", what.c_str(),
                        static_cast<unsigned long long>(streamBreak.frame),
                        static_cast<long long>(std::abs(streamBreak.frames)),
                        streamBreak.frames > 0 ? "skipped" : "of silence");
        }
        return first.breaks.size();
    }

    // Takes the device's callback away before a checker made after it goes:
    // a failed assertion leaves the test with the device still calling it.
    struct CallbackScope {
        explicit CallbackScope(const std::unique_ptr<juce::AudioIODevice>& device) : device(device) {}
        ~CallbackScope()
        {
            if (device) {
                device->stop();
            }
        }
        const std::unique_ptr<juce::AudioIODevice>& device;
    };

    // What JUCE tells the type's listeners after it reset a device.
    struct ListChanges : juce::AudioIODeviceType::Listener {
        void audioDeviceListChanged() override { ++count; }
        std::atomic<int> count{0};
    } listChanges;
    std::unique_ptr<VirtualTimePump> pump;
    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> juceDevice;
};

// JUCE finds the driver where ASIO hosts look and shows it by its name, and
// the device it makes offers what the driver offers.
TEST_F(JuceAsioTest, ListsTheDriverByItsRegisteredNameWithWhatItOffers)
{
    const juce::StringArray names = type->getDeviceNames(false);
    EXPECT_TRUE(names.contains(kDriverName)) << names.joinIntoString(", ");
    EXPECT_FALSE(type->hasSeparateInputsAndOutputs());
    CreateDevice();
    EXPECT_EQ(juceDevice->getName(), kDriverName);
    EXPECT_EQ(juceDevice->getTypeName(), "ASIO");

    juce::Array<int> sizes;
    for (int size : kOfferedSizes) {
        sizes.add(size);
    }
    EXPECT_EQ(juceDevice->getAvailableBufferSizes(), sizes);
    juce::Array<double> rates;
    for (double rate : kRates) {
        rates.add(rate);
    }
    EXPECT_EQ(juceDevice->getAvailableSampleRates(), rates);
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(Driver().getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(juceDevice->getDefaultBufferSize(), preferred);

    const juce::StringArray inputs = juceDevice->getInputChannelNames();
    const juce::StringArray outputs = juceDevice->getOutputChannelNames();
    ASSERT_EQ(inputs.size(), 6);
    ASSERT_EQ(outputs.size(), 6);
    for (int channel = 0; channel < 6; ++channel) {
        for (bool isInput : {true, false}) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = isInput ? ASIOTrue : ASIOFalse;
            ASSERT_EQ(Driver().getChannelInfo(&info), ASE_OK);
            EXPECT_EQ((isInput ? inputs : outputs)[channel], juce::String(info.name).trim());
        }
    }
}

// Six outputs out and six inputs back, bit for bit, through JUCE's
// conversions, at every rate and every buffer size the device offers; JUCE
// reports the driver's latencies, measures that round trip through the
// loop, and the device runs the rate and size asked.
// The driver answers a rate change with sampleRateDidChange and a reset
// request even when the host asked for it, as long as it holds the host's
// callbacks: JUCE's first open of a new device changes the rate while its
// probing buffers are still in place, so JUCE closes and reopens the device
// half a second later, once. Its later opens change the rate with no
// buffers, and no reset comes.
TEST_F(JuceAsioTest, StreamsSixChannelsEachWayBitExactAtEveryRateAndBufferSize)
{
    const double seconds = StreamSeconds();
    size_t breaks = 0;
    CreateDevice();
    double previousRate = juceDevice->getCurrentSampleRate();
    bool firstOpen = true;
    for (double rate : kRates) {
        for (int size : kOfferedSizes) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << size << " frames");
            const int resetsBefore = listChanges.count.load();
            const bool resets = firstOpen && rate != previousRate;
            firstOpen = false;
            previousRate = rate;
            ASSERT_EQ(Open(rate, size), "");
            if (resets) {
                ASSERT_TRUE(DispatchUntil([&] { return listChanges.count.load() > resetsBefore; },
                                          std::chrono::seconds(20)));
                EXPECT_TRUE(juceDevice->isOpen());
                // JUCE made a new driver object.
                pump->Follow(Driver().WorkerCompletionPort(), false);
            }
            EXPECT_EQ(listChanges.count.load(), resetsBefore + (resets ? 1 : 0));
            EXPECT_EQ(juceDevice->getCurrentSampleRate(), rate);
            EXPECT_EQ(juceDevice->getCurrentBufferSizeSamples(), size);
            EXPECT_EQ(juceDevice->getCurrentBitDepth(), 32);
            ASIOSampleRate driverRate = 0;
            ASSERT_EQ(Driver().getSampleRate(&driverRate), ASE_OK);
            EXPECT_EQ(driverRate, rate);
            long input = 0;
            long output = 0;
            ASSERT_EQ(Driver().getLatencies(&input, &output), ASE_OK);
            EXPECT_EQ(juceDevice->getInputLatencyInSamples(), input);
            EXPECT_EQ(juceDevice->getOutputLatencyInSamples(), output);

            LoopbackChecker checker;
            const CallbackScope scope(juceDevice);
            const uint64_t lateBefore = pump->LateSteps();
            StartStreaming(checker);
            const auto ms = static_cast<uint64_t>(seconds * 1000.0);
            ASSERT_TRUE(RunDeviceTime(ms));
            EXPECT_EQ(pump->LateSteps(), lateBefore);
            Close();
            EXPECT_EQ(checker.Starts(), 1);
            EXPECT_EQ(checker.Stops(), 1);
            EXPECT_EQ(checker.LastBlockSize(), size);
            // All of the device time but the round trip and what the start
            // and the rings take (a few buffers and milliseconds).
            const auto frames = static_cast<uint64_t>(seconds * rate);
            const uint64_t slack = 8 * static_cast<uint64_t>(size) + static_cast<uint64_t>(rate / 1000 * 100);
            breaks += ExpectLoopedBack(checker, frames > slack ? frames - slack : 0,
                                       std::to_string(static_cast<int>(rate)) + " Hz, " + std::to_string(size) +
                                           " frames");
            // What JUCE measures through the loop is what the driver reported
            // (less the device's own analogue path).
            const auto& looped = checker.InputState(0);
            if (looped.roundTrip.has_value()) {
                EXPECT_NEAR(*looped.roundTrip - static_cast<int64_t>(kLoopbackDelay),
                            juceDevice->getInputLatencyInSamples() + juceDevice->getOutputLatencyInSamples(),
                            asiohost::RoundTripTolerance(static_cast<uint32_t>(rate)))
                    << "JUCE's round trip against the reported latencies";
            }
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    std::printf("%zu breaks in %zu cases\n", breaks, std::size(kRates) * std::size(kOfferedSizes));
}

// A checker that tells the test when JUCE stops and starts it on its own.
struct ReopenWatchingChecker : LoopbackChecker {
    void audioDeviceStopped() override
    {
        LoopbackChecker::audioDeviceStopped();
        if (stopped) {
            stopped();
        }
    }
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        LoopbackChecker::audioDeviceAboutToStart(device);
        if (aboutToStart) {
            aboutToStart();
        }
    }
    std::function<void()> stopped;
    std::function<void()> aboutToStart;
};

// The control panel changes the buffer size while JUCE streams: the driver
// asks for a reset, JUCE closes and reopens at the new size on its own, tells
// the type's listeners, and the stream comes back bit-exact.
//
// The worker keeps up with virtual time throughout: JUCE's reset runs from
// its timer on this thread, stopping the checker, releasing the driver
// object and starting a new one before it returns, so at that stop the pump
// is told to take the next worker port the host opens, and once JUCE starts
// the checker again the test names that port itself.
TEST_F(JuceAsioTest, ABufferSizeChangeFromOutsideMakesJuceReopenAtTheNewSize)
{
    CreateDevice();
    ASSERT_EQ(Open(48000, 256), "");
    ReopenWatchingChecker checker;
    const CallbackScope scope(juceDevice);
    checker.stopped = [&] { pump->FollowNextPort(); };
    uint64_t lateAtStart = 0;
    checker.aboutToStart = [&] {
        pump->Follow(Driver().WorkerCompletionPort(), true);
        lateAtStart = pump->LateSteps();
    };
    StartStreaming(checker);
    ASSERT_TRUE(RunDeviceTime(100));
    ASSERT_GT(checker.FramesPlayed(), 0u);
    EXPECT_EQ(pump->LateSteps(), lateAtStart) << "before the reset";

    FromPanel([](DeviceHandleSet& set) { ASSERT_TRUE(set.setBufferSize(128, 0)); });
    // From here the worker finds the size changed at every notification: it
    // runs no switch, asks for a reset each time and, after its mismatches,
    // stops itself. JUCE's messages wait until it has: each request starts
    // JUCE's timer again, and one that came while JUCE closes (between its
    // timer's stop and the driver's) would make a second reset after the
    // first. On a real machine the stop comes long before JUCE's half
    // second; here virtual time can move slower than the wall clock.
    pump->Follow(Driver().WorkerCompletionPort(), false);
    ASSERT_TRUE(WaitWithoutMessages([&] { return AsioChannelMasks() == 0; }, std::chrono::seconds(20)))
        << "the driver never stopped itself";
    // JUCE waits half a second of its own before it reopens.
    ASSERT_TRUE(DispatchUntil([&] { return checker.Starts() == 2 && listChanges.count.load() > 0; },
                              std::chrono::seconds(20)))
        << checker.Starts() << " starts, " << listChanges.count.load() << " list changes";
    EXPECT_EQ(checker.Stops(), 1);
    EXPECT_TRUE(juceDevice->isOpen());
    EXPECT_EQ(juceDevice->getCurrentBufferSizeSamples(), 128);
    EXPECT_EQ(juceDevice->getCurrentSampleRate(), 48000.0);
    // The new worker was waited for from its start on.
    EXPECT_EQ(pump->AdoptedPorts(), 1u);
    ASSERT_TRUE(RunDeviceTime(200));
    // Late steps count where the checker runs: inside JUCE's reopen, before
    // the first switch, a loaded machine has kept the new worker from its
    // port for several steps of the pump's longest wait.
    EXPECT_EQ(pump->LateSteps(), lateAtStart) << "after the reset";
    checker.stopped = nullptr;
    checker.aboutToStart = nullptr;
    Close();
    EXPECT_EQ(checker.LastBlockSize(), 128);
    EXPECT_EQ(listChanges.count.load(), 1);
    ExpectLoopedBack(checker, 48000 / 10, "after the reset");
}

// Opening and closing over and over, and making and deleting the device,
// leaves no handle, mapped view, ring or driver allocation behind.
TEST_F(JuceAsioTest, ClosingAndReopeningManyTimesLeavesNothingBehind)
{
    struct Holdings {
        size_t handles;
        size_t views;
        size_t driverAllocations;
        bool rings;
        bool operator==(const Holdings&) const = default;
    };
    auto held = [&] {
        bool rings = false;
        for (auto& direction : ClientRouterTestAccess::RingSlots(Engine())[CLIENT_SLOT_ASIO]) {
            for (auto* ring : direction) {
                rings = rings || ring != nullptr;
            }
        }
        return Holdings{Processes().Handles(host.Get()).Count(), Processes().ViewCount(host.Get()),
                        DriverAllocations(), rings};
    };
    // The driver's pipe server starts with the first init and stays as long
    // as the driver's module is loaded in the process, so what a device
    // leaves behind is counted from after the first one.
    CreateDevice();
    DeleteDevice();
    const Holdings before = held();
    CreateDevice();
    ASSERT_EQ(Open(48000, 64), "");
    Close();
    const Holdings open = held();
    const int cycles = ReopenCycles();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        ASSERT_EQ(Open(48000, kOfferedSizes[cycle % 7]), "");
        Close();
    }
    EXPECT_EQ(held(), open);
    for (int cycle = 0; cycle < cycles / 10; ++cycle) {
        DeleteDevice();
        EXPECT_EQ(held(), before);
        CreateDevice();
    }
    DeleteDevice();
    EXPECT_EQ(held(), before);
}

}  // namespace
}  // namespace juceasiotest
