// JUCE's MIDI port classes over WinMM, on ZovMidiport and the simulated
// device, in a simulated process: the lists and their identifiers, input
// callbacks and stop(), and the output's timed background sending.
#include "midi_devices.h"

#include "driver_fixture.h"

#include <mmsystem.h>

#include <mutex>
#include <vector>

namespace miditest {
namespace {

using platform::midi::MidiDeviceInfo;
using platform::midi::MidiInput;
using platform::midi::MidiInputCallback;
using platform::midi::MidiOutput;

using Bytes = std::vector<juce::uint8>;

// Copies the bytes out, so a test can compare them long after the message, which is only lent by
// reference, is gone.
Bytes BytesOf(const juce::MidiMessage& message)
{
    return Bytes(message.getRawData(), message.getRawData() + message.getRawDataSize());
}

// What an input delivered, with the machine's time of each delivery.
class Collector : public MidiInputCallback {
public:
    void handleIncomingMidiMessage(MidiInput* source, const juce::MidiMessage& message) override
    {
        // One lock covers the three appends, so whoever holds it sees a delivery with its source,
        // bytes and time, or not at all.
        std::lock_guard guard(lock);
        sources.push_back(source);
        messages.push_back(BytesOf(message));
        // Read from the same counter the timing test takes its start from, not from the message's
        // own time stamp, so the two can be subtracted.
        times.push_back(platform::midi::getMillisecondCounter());
    }

    void handlePartialSysexMessage(MidiInput*, const juce::uint8*, int numBytesSoFar, double) override
    {
        std::lock_guard guard(lock);
        // Only the size so far is kept; the finished message is checked through `messages`, and
        // partial deliveries never add to Count().
        partials.push_back(numBytesSoFar);
    }

    // Takes the lock itself, and std::mutex is not recursive, so a test must not call this while
    // it holds `lock`. The tests therefore wait with RunUntil first and lock afterwards to look at
    // the contents.
    size_t Count()
    {
        std::lock_guard guard(lock);
        return messages.size();
    }

    std::mutex lock;
    // `sources`, `messages` and `times` run in parallel: index i is the same delivery in each.
    // `partials` has its own count.
    std::vector<MidiInput*> sources;
    std::vector<Bytes> messages;
    std::vector<juce::uint32> times;
    std::vector<int> partials;
};

class MidiDevicesTest : public MidiDriverTest {
protected:
    // With the loopback on, what goes out of the first DIN output comes back at the first DIN
    // input, which is how the collector gets anything to compare.
    MidiDevicesTest() { device.SetDinLoopback(sim::kDinCable1, true); }

    // The first DIN port's input and output, the input started.
    void OpenDinPort()
    {
        // This scope ends with the helper, so a test that goes on to use the ports enters
        // `program` again itself.
        platform::ProcessScope scope(program);
        const auto inputs = MidiInput::getAvailableDevices();
        const auto outputs = MidiOutput::getAvailableDevices();
        ASSERT_EQ(inputs.size(), 3);
        ASSERT_EQ(outputs.size(), 3);
        input = MidiInput::openDevice(inputs[0].identifier, &collector);
        output = MidiOutput::openDevice(outputs[0].identifier);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        // Started only after both ports are known to be open; tests that call this helper can send
        // at once.
        input->start();
    }

    // Also runs after a failed ASSERT. The ports are closed here because the fixture's members are
    // destroyed later, outside this process scope. For a test that has closed its ports already,
    // the resets do nothing.
    void TearDown() override
    {
        platform::ProcessScope scope(program);
        input.reset();
        output.reset();
    }

    // Declared before the ports, hence destroyed after them: an open input holds a pointer to the
    // collector.
    Collector collector;
    std::unique_ptr<MidiInput> input;
    std::unique_ptr<MidiOutput> output;
};

TEST_F(MidiDevicesTest, ListsEachPortWithItsNameAndInterfacePathAsIdentifier)
{
    platform::ProcessScope scope(program);
    for (const auto& devices : {MidiInput::getAvailableDevices(), MidiOutput::getAvailableDevices()}) {
        ASSERT_EQ(devices.size(), 3);
        for (int i = 0; i < 3; ++i) {
            // Indexes count from 0 and port names from 1: index 0 is "Lumo i2 1", with an
            // identifier ending in "\zov_midi1". The part of the path between the checked start
            // and end is left open.
            EXPECT_EQ(devices[i].name, "Lumo i2 " + juce::String(i + 1));
            EXPECT_TRUE(devices[i].identifier.startsWith("\\\\?\\usb#vid_2f3a&pid_0102&mi_03#")) << devices[i].identifier;
            EXPECT_TRUE(devices[i].identifier.endsWith("\\zov_midi" + juce::String(i + 1))) << devices[i].identifier;
        }
    }
    // Start and end are those of a real port, and only the middle differs, so a match on either
    // end alone would wrongly open one.
    EXPECT_EQ(MidiInput::openDevice("\\\\?\\usb#vid_2f3a&pid_0102&mi_03#nothing\\zov_midi3", &collector), nullptr);
    EXPECT_EQ(MidiOutput::openDevice(""), nullptr);
}

TEST_F(MidiDevicesTest, ShortMessagesAndSysExComeBackWholeThroughTheLoopback)
{
    OpenDinPort();
    EXPECT_EQ(input->getName(), "Lumo i2 1");
    Bytes big(10000);
    for (size_t i = 0; i < big.size(); ++i) {
        // Masking with 0x7F keeps the filling below 0x80, since a byte with the top bit set would
        // be a status byte and break the SysEx. Index 127 gives 127, index 128 gives 0, and index
        // 9999 is the closing 0xF7.
        big[i] = i == 0 ? 0xF0 : i + 1 == big.size() ? 0xF7 : static_cast<juce::uint8>(i & 0x7F);
    }
    {
        platform::ProcessScope scope(program);
        output->sendMessageNow(juce::MidiMessage::noteOn(1, 60, (juce::uint8)100));
        // createSysExMessage adds the 0xF0 and 0xF7 itself, so three data bytes come back as five.
        output->sendMessageNow(juce::MidiMessage::createSysExMessage(Bytes{1, 2, 3}.data(), 3));
        output->sendMessageNow(juce::MidiMessage(big.data(), static_cast<int>(big.size())));
        output->sendMessageNow(juce::MidiMessage::programChange(2, 5));
    }
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 4; }));
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.messages[0], (Bytes{0x90, 60, 100}));
    EXPECT_EQ(collector.messages[1], (Bytes{0xF0, 1, 2, 3, 0xF7}));
    EXPECT_EQ(collector.messages[2], big);
    // JUCE counts channels from 1 and the status byte from 0, so program change on channel 2 is
    // 0xC0 + 1.
    EXPECT_EQ(collector.messages[3], (Bytes{0xC1, 5}));
    EXPECT_EQ(collector.sources[0], input.get());
    // The long message came in buffer by buffer.
    EXPECT_FALSE(collector.partials.empty());
}

TEST_F(MidiDevicesTest, NothingIsDeliveredAfterStopUntilTheNextStart)
{
    OpenDinPort();
    platform::ProcessScope scope(program);
    input->stop();
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 61, (juce::uint8)1));
    // Time has to pass before the count means anything: without it, zero could just be a note
    // still on its way.
    RunFor(50);
    EXPECT_EQ(collector.Count(), 0u);
    input->start();
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 62, (juce::uint8)1));
    output->sendMessageNow(juce::MidiMessage::createSysExMessage(Bytes{9}.data(), 1));
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 2; }));
    std::lock_guard guard(collector.lock);
    // Note 62 in first place also shows that note 61, sent while stopped, was not held back and
    // delivered on the restart.
    EXPECT_EQ(collector.messages[0], (Bytes{0x90, 62, 1}));
}

// A SysEx message cut short by the start of the next one is not delivered,
// and the next one arrives on its own.
TEST_F(MidiDevicesTest, AnUnfinishedSysExEndsAtTheNextStart)
{
    OpenDinPort();
    const Bytes unfinished{0xF0, 0x01, 0x02};
    const Bytes whole{0xF0, 0x03, 0xF7};
    {
        platform::ProcessScope scope(program);
        output->sendMessageNow(juce::MidiMessage(unfinished.data(), 3));
        output->sendMessageNow(juce::MidiMessage(whole.data(), 3));
        output->sendMessageNow(juce::MidiMessage::noteOn(1, 60, (juce::uint8)1));
    }
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 2; }));
    // Leaves time for a stray third message to turn up before the exact count is checked.
    RunFor(20);
    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.messages.size(), 2u);
    EXPECT_EQ(collector.messages[0], whole);
}

// Frames leave at their time in the machine's clock, equal times in the order
// they were queued; one found more than 200 ms late is dropped.
TEST_F(MidiDevicesTest, TheBackgroundThreadSendsEachFrameAtItsTimeInOrder)
{
    OpenDinPort();
    platform::ProcessScope scope(program);
    output->startBackgroundThread();
    EXPECT_TRUE(output->isBackgroundThreadRunning());
    const juce::uint32 start = platform::midi::getMillisecondCounter();
    juce::MidiBuffer later;
    // At the 1000.0 samples per second given below, a sample position is a millisecond, so
    // position 30 is due 30 ms after the block's start.
    later.addEvent(juce::MidiMessage::noteOn(1, 70, (juce::uint8)1), 30);
    juce::MidiBuffer first;
    first.addEvent(juce::MidiMessage::noteOn(1, 71, (juce::uint8)1), 0);
    first.addEvent(juce::MidiMessage::noteOn(1, 72, (juce::uint8)1), 0);
    juce::MidiBuffer stale;
    stale.addEvent(juce::MidiMessage::noteOn(1, 73, (juce::uint8)1), 0);
    // Queued first but due last: the expected order 71, 72, 70 can only come from sorting by time,
    // not from the order of the calls.
    output->sendBlockOfMessages(later, start, 1000.0);          // at +30
    output->sendBlockOfMessages(first, start + 5.0, 1000.0);    // both at +5
    // The counter is unsigned, but subtracting a double makes this floating-point arithmetic, so
    // it cannot wrap even when `start` is below 300.
    output->sendBlockOfMessages(stale, start - 300.0, 1000.0);  // far too late
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 3; }));
    RunFor(20);
    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.messages.size(), 3u);
    EXPECT_EQ(collector.messages[0][1], 71);
    EXPECT_EQ(collector.messages[1][1], 72);
    EXPECT_EQ(collector.messages[2][1], 70);
    // Lower bounds only: a frame may leave late, but not early. The unsigned difference stays
    // right if the counter wraps in between.
    EXPECT_GE(collector.times[0] - start, 5u);
    EXPECT_GE(collector.times[2] - start, 30u);
}

TEST_F(MidiDevicesTest, StoppingTheBackgroundThreadDropsWhatItStillHeld)
{
    OpenDinPort();
    platform::ProcessScope scope(program);
    output->startBackgroundThread();
    juce::MidiBuffer buffer;
    buffer.addEvent(juce::MidiMessage::noteOn(1, 70, (juce::uint8)1), 0);
    // Due 50 ms ahead, so the frame is still waiting when the pending state is asked for and when
    // the thread is stopped.
    output->sendBlockOfMessages(buffer, platform::midi::getMillisecondCounter() + 50.0, 1000.0);
    EXPECT_TRUE(output->hasPendingMessages());
    output->stopBackgroundThread();
    EXPECT_FALSE(output->isBackgroundThreadRunning());
    EXPECT_FALSE(output->hasPendingMessages());
    // Runs well past the 50 ms mark, so an empty collector means the frame was dropped and not
    // merely early.
    RunFor(100);
    EXPECT_EQ(collector.Count(), 0u);
    // It starts again, and clearAllPendingMessages empties its queue too.
    output->startBackgroundThread();
    output->sendBlockOfMessages(buffer, platform::midi::getMillisecondCounter() + 50.0, 1000.0);
    output->clearAllPendingMessages();
    // Without this the buffer would still hold note 70, which would go out along with note 75.
    buffer.clear();
    buffer.addEvent(juce::MidiMessage::noteOn(1, 75, (juce::uint8)1), 0);
    output->sendBlockOfMessages(buffer, platform::midi::getMillisecondCounter() + 5.0, 1000.0);
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 1; }));
    // Note 75 is due at about 5 ms, so 60 ms more passes the 50 ms at which the cleared note 70
    // would have left.
    RunFor(60);
    EXPECT_FALSE(output->hasPendingMessages());
    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.messages.size(), 1u);
    EXPECT_EQ(collector.messages[0][1], 75);
}

TEST_F(MidiDevicesTest, AnUnpluggedDeviceLeavesNoPortsAndOpenPortsCloseCleanly)
{
    OpenDinPort();
    {
        platform::ProcessScope scope(program);
        // Leaves the sending thread running across the unplug, so that closing the output later
        // has to cope with it too.
        output->startBackgroundThread();
    }
    machine.Usb().Unplug(port);
    RunFor(20);
    platform::ProcessScope scope(program);
    EXPECT_EQ(MidiInput::getAvailableDevices().size(), 0);
    EXPECT_EQ(MidiOutput::getAvailableDevices().size(), 0);
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 70, (juce::uint8)1));
    input->stop();
    // Closed inside the test, with the device still gone, so the closing itself is what is
    // exercised.
    input.reset();
    output.reset();
}

// The process's lists follow the device away and back: the ports it kept
// from before the unplug give way to the new ones, which carry messages.
TEST_F(MidiDevicesTest, APortListedBeforeAReplugOpensAndCarriesMessagesAfterIt)
{
    juce::String identifier;
    {
        platform::ProcessScope scope(program);
        const auto inputs = MidiInput::getAvailableDevices();
        ASSERT_EQ(inputs.size(), 3);
        // Only the string outlives this block; no port is opened before the unplug.
        identifier = inputs[0].identifier;
    }
    machine.Usb().Unplug(port);
    RunFor(20);
    {
        platform::ProcessScope scope(program);
        EXPECT_EQ(MidiInput::getAvailableDevices().size(), 0);
        EXPECT_EQ(MidiInput::openDevice(identifier, &collector), nullptr);
    }
    port = machine.Usb().Plug(device);
    // The ports take time to return after the plug, so the list is polled. The condition enters
    // the process itself, as no scope is open around RunUntil.
    ASSERT_TRUE(RunUntil([&] {
        platform::ProcessScope scope(program);
        return MidiOutput::getAvailableDevices().size() == 3;
    }));
    OpenDinPort();
    // The identifier is the same after the replug, so one stored earlier still finds its port.
    EXPECT_EQ(input->getIdentifier(), identifier);
    {
        platform::ProcessScope scope(program);
        output->sendMessageNow(juce::MidiMessage::noteOn(1, 64, (juce::uint8)90));
    }
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 1; }));
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.messages[0], (Bytes{0x90, 64, 90}));
}


// Windows' WinMM gives a MIDI input to one client at a time: a second open of
// it fails, from the program that holds it or from another, until the first
// closes; outputs and the device's other inputs stay free.
TEST_F(MidiDevicesTest, AnInputOpensForOneClientAtATime)
{
    PEPROCESS other = machine.GetKernel().Processes().Create("second.exe");
    HMIDIIN held = nullptr;
    HMIDIIN second = nullptr;
    HMIDIOUT outputs[2] = {};
    {
        platform::ProcessScope scope(program);
        ASSERT_EQ(midiInOpen(&held, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
        EXPECT_EQ(second, nullptr);
        // A JUCE input of this program is refused too.
        EXPECT_EQ(MidiInput::openDevice(MidiInput::getAvailableDevices()[0].identifier, &collector), nullptr);
        // Both opens name output 0, unlike the input, which is refused the second time.
        EXPECT_EQ(midiOutOpen(&outputs[0], 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        EXPECT_EQ(midiOutOpen(&outputs[1], 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        HMIDIIN neighbour = nullptr;
        ASSERT_EQ(midiInOpen(&neighbour, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInClose(neighbour), MMSYSERR_NOERROR);
    }
    {
        platform::ProcessScope scope(other);
        EXPECT_EQ(midiInOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    }
    {
        platform::ProcessScope scope(program);
        // Closed in the process that opened it; the same call from `other` that was refused above
        // then succeeds below.
        EXPECT_EQ(midiInClose(held), MMSYSERR_NOERROR);
        for (HMIDIOUT output : outputs) {
            EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
        }
    }
    {
        platform::ProcessScope scope(other);
        ASSERT_EQ(midiInOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInClose(second), MMSYSERR_NOERROR);
    }
    // Ended while the pointer is still referenced; the reference is given up last, and `other`
    // must not be used after that.
    machine.GetKernel().Processes().End(other, STATUS_SUCCESS);
    ObDereferenceObject(other);
}

}  // namespace
}  // namespace miditest
