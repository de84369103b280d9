// JUCE's own MIDI classes over WinMM, on ZovMidiport and the simulated
// device, in a simulated process and in virtual time: the lists and their
// identifiers, input callbacks and stop(), the ports across an unplug, and
// WinMM's one client per input.
#include "juce_midi_service.h"

#include "driver_fixture.h"

#include <mmsystem.h>

#include <mutex>
#include <vector>

namespace miditest {
namespace {

using juce::MidiInput;
using juce::MidiInputCallback;
using juce::MidiOutput;

using Bytes = std::vector<juce::uint8>;

Bytes BytesOf(const juce::MidiMessage& message)
{
    return Bytes(message.getRawData(), message.getRawData() + message.getRawDataSize());
}

// What an input delivered.
class Collector : public MidiInputCallback {
public:
    void handleIncomingMidiMessage(MidiInput* source, const juce::MidiMessage& message) override
    {
        std::lock_guard guard(lock);
        sources.push_back(source);
        messages.push_back(BytesOf(message));
    }

    void handlePartialSysexMessage(MidiInput*, const juce::uint8*, int numBytesSoFar, double) override
    {
        std::lock_guard guard(lock);
        partials.push_back(numBytesSoFar);
    }

    size_t Count()
    {
        std::lock_guard guard(lock);
        return messages.size();
    }

    std::mutex lock;
    std::vector<MidiInput*> sources;
    std::vector<Bytes> messages;
    std::vector<int> partials;
};

class JuceMidiPortsTest : public MidiDriverTest {
protected:
    JuceMidiPortsTest()
    {
        device.SetDinLoopback(sim::kDinCable1, true);
        juce::MessageManager::getInstance();
    }

    // The first DIN port's input and output, the input started.
    void OpenDinPort()
    {
        platform::ProcessScope scope(program);
        const auto inputs = MidiInput::getAvailableDevices();
        const auto outputs = MidiOutput::getAvailableDevices();
        ASSERT_EQ(inputs.size(), 3);
        ASSERT_EQ(outputs.size(), 3);
        input = MidiInput::openDevice(inputs[0].identifier, &collector);
        output = MidiOutput::openDevice(outputs[0].identifier);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        input->start();
    }

    void TearDown() override
    {
        platform::ProcessScope scope(program);
        input.reset();
        output.reset();
        jucemidi::DeleteMidiService();  // with the ports it still holds, before the machine goes
    }

    Collector collector;
    std::unique_ptr<MidiInput> input;
    std::unique_ptr<MidiOutput> output;
};

TEST_F(JuceMidiPortsTest, ListsEachPortWithItsNameAndInterfacePathAsIdentifier)
{
    platform::ProcessScope scope(program);
    for (const auto& devices : {MidiInput::getAvailableDevices(), MidiOutput::getAvailableDevices()}) {
        ASSERT_EQ(devices.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(devices[i].name, "Lumo i2 " + juce::String(i + 1));
            EXPECT_TRUE(devices[i].identifier.startsWith("\\\\?\\usb#vid_2f3a&pid_0102&mi_03#")) << devices[i].identifier;
            EXPECT_TRUE(devices[i].identifier.endsWith("\\zov_midi" + juce::String(i + 1))) << devices[i].identifier;
        }
    }
    EXPECT_EQ(MidiInput::openDevice("\\\\?\\usb#vid_2f3a&pid_0102&mi_03#nothing\\zov_midi3", &collector), nullptr);
    EXPECT_EQ(MidiOutput::openDevice(""), nullptr);
}

TEST_F(JuceMidiPortsTest, ShortMessagesAndSysExComeBackWholeThroughTheLoopback)
{
    OpenDinPort();
    EXPECT_EQ(input->getName(), "Lumo i2 1");
    Bytes big(10000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = i == 0 ? 0xF0 : i + 1 == big.size() ? 0xF7 : static_cast<juce::uint8>(i & 0x7F);
    }
    {
        platform::ProcessScope scope(program);
        output->sendMessageNow(juce::MidiMessage::noteOn(1, 60, (juce::uint8)100));
        output->sendMessageNow(juce::MidiMessage::createSysExMessage(Bytes{1, 2, 3}.data(), 3));
        output->sendMessageNow(juce::MidiMessage(big.data(), static_cast<int>(big.size())));
        output->sendMessageNow(juce::MidiMessage::programChange(2, 5));
    }
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 4; }));
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.messages[0], (Bytes{0x90, 60, 100}));
    EXPECT_EQ(collector.messages[1], (Bytes{0xF0, 1, 2, 3, 0xF7}));
    EXPECT_EQ(collector.messages[2], big);
    EXPECT_EQ(collector.messages[3], (Bytes{0xC1, 5}));
    EXPECT_EQ(collector.sources[0], input.get());
    // The long message came in buffer by buffer.
    EXPECT_FALSE(collector.partials.empty());
}

TEST_F(JuceMidiPortsTest, NothingIsDeliveredAfterStopUntilTheNextStart)
{
    OpenDinPort();
    platform::ProcessScope scope(program);
    input->stop();
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 61, (juce::uint8)1));
    RunFor(50);
    EXPECT_EQ(collector.Count(), 0u);
    input->start();
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 62, (juce::uint8)1));
    output->sendMessageNow(juce::MidiMessage::createSysExMessage(Bytes{9}.data(), 1));
    ASSERT_TRUE(RunUntil([&] { return collector.Count() == 2; }));
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.messages[0], (Bytes{0x90, 62, 1}));
}

// A SysEx message cut short by the start of the next one is not delivered,
// and the next one arrives on its own.
TEST_F(JuceMidiPortsTest, AnUnfinishedSysExEndsAtTheNextStart)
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
    RunFor(20);
    std::lock_guard guard(collector.lock);
    ASSERT_EQ(collector.messages.size(), 2u);
    EXPECT_EQ(collector.messages[0], whole);
}

TEST_F(JuceMidiPortsTest, AnUnpluggedDeviceLeavesNoPortsAndOpenPortsCloseCleanly)
{
    OpenDinPort();
    {
        platform::ProcessScope scope(program);
        output->startBackgroundThread();
    }
    machine.Usb().Unplug(port);
    RunFor(20);
    platform::ProcessScope scope(program);
    EXPECT_EQ(MidiInput::getAvailableDevices().size(), 0);
    EXPECT_EQ(MidiOutput::getAvailableDevices().size(), 0);
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 70, (juce::uint8)1));
    input->stop();
    input.reset();
    output.reset();
}

// The process's lists follow the device away and back: the ports it kept
// from before the unplug give way to the new ones, which carry messages.
TEST_F(JuceMidiPortsTest, APortListedBeforeAReplugOpensAndCarriesMessagesAfterIt)
{
    juce::String identifier;
    {
        platform::ProcessScope scope(program);
        const auto inputs = MidiInput::getAvailableDevices();
        ASSERT_EQ(inputs.size(), 3);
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
    ASSERT_TRUE(RunUntil([&] {
        platform::ProcessScope scope(program);
        return MidiOutput::getAvailableDevices().size() == 3;
    }));
    OpenDinPort();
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
TEST_F(JuceMidiPortsTest, AnInputOpensForOneClientAtATime)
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
    machine.GetKernel().Processes().End(other, STATUS_SUCCESS);
    ObDereferenceObject(other);
}

}  // namespace
}  // namespace miditest
