// ZovMidiport under JUCE's own MIDI classes, built from JUCE's Windows back
// end over the platform's WinMM, as a JUCE application on Windows drives it:
// the port lists, the loopback of every kind of message, unplugging the
// device while its ports are open (and JUCE's own watch hearing it), and
// opening and closing them over and over.
#include "juce_device_change_watch.h"
#include "juce_midi_service.h"

#include "driver_fixture.h"
#include "kernel.h"

#include <mmsystem.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace juce {
// JUCE's own dispatch step, as MessageManager::runDispatchLoop uses it.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace miditest {
namespace {

using Bytes = std::vector<juce::uint8>;

Bytes BytesOf(const juce::MidiMessage& message)
{
    return Bytes(message.getRawData(), message.getRawData() + message.getRawDataSize());
}

// A SysEx message of `payload` data bytes whose content depends on its length.
Bytes SysEx(size_t payload)
{
    Bytes message(payload + 2);
    message.front() = 0xF0;
    for (size_t i = 0; i < payload; ++i) {
        message[i + 1] = static_cast<juce::uint8>((i * 7 + payload) & 0x7F);
    }
    message.back() = 0xF7;
    return message;
}

// The SysEx payloads sent: every length across JUCE's first input buffers
// (256 bytes each) and those around each power of two up to 8 KB, or with
// LUMO_JUCE_MIDI_EVERY_SYSEX set every length up to 8 KB (33 MB, minutes).
std::vector<size_t> SysExLengths()
{
    const bool every = std::getenv("LUMO_JUCE_MIDI_EVERY_SYSEX") != nullptr;
    std::vector<size_t> lengths;
    for (size_t payload = 1; payload <= (every ? 8192 : 600); ++payload) {
        lengths.push_back(payload);
    }
    if (!every) {
        for (size_t power = 1024; power <= 8192; power *= 2) {
            lengths.insert(lengths.end(), {power - 3, power - 2, power - 1, power});
        }
    }
    return lengths;
}

// What an input delivered, with JUCE's time stamps.
class Received : public juce::MidiInputCallback {
public:
    void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override
    {
        std::lock_guard guard(lock);
        sources.push_back(source);
        messages.push_back(BytesOf(message));
        times.push_back(message.getTimeStamp());
    }

    size_t Count()
    {
        std::lock_guard guard(lock);
        return messages.size();
    }

    void Clear()
    {
        std::lock_guard guard(lock);
        sources.clear();
        messages.clear();
        times.clear();
    }

    std::mutex lock;
    std::vector<juce::MidiInput*> sources;
    std::vector<Bytes> messages;
    std::vector<double> times;
};

// JUCE's service closes inputs from a timer on the wall clock, so these tests
// wait on it (and carry the name of the tests that do).
// WinMM's list of inputs (HMIDIIN) or outputs (HMIDIOUT), read straight from
// the platform: each port's name and interface path.
template <typename Handle>
std::vector<juce::MidiDeviceInfo> WinmmPorts()
{
    constexpr bool kInput = std::is_same_v<Handle, HMIDIIN>;
    auto message = [](UINT id, UINT msg, DWORD_PTR a, DWORD_PTR b) {
        if constexpr (kInput) {
            return midiInMessage(reinterpret_cast<HMIDIIN>(static_cast<UINT_PTR>(id)), msg, a, b);
        } else {
            return midiOutMessage(reinterpret_cast<HMIDIOUT>(static_cast<UINT_PTR>(id)), msg, a, b);
        }
    };
    auto text = [](const WCHAR* wide) {
        return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(wide)));
    };
    std::vector<juce::MidiDeviceInfo> ports;
    const UINT count = kInput ? midiInGetNumDevs() : midiOutGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        WCHAR name[MAXPNAMELEN] = {};
        if constexpr (kInput) {
            MIDIINCAPSW caps{};
            EXPECT_EQ(midiInGetDevCapsW(id, &caps, sizeof(caps)), MMSYSERR_NOERROR);
            std::copy(std::begin(caps.szPname), std::end(caps.szPname), name);
        } else {
            MIDIOUTCAPSW caps{};
            EXPECT_EQ(midiOutGetDevCapsW(id, &caps, sizeof(caps)), MMSYSERR_NOERROR);
            std::copy(std::begin(caps.szPname), std::end(caps.szPname), name);
        }
        ULONG bytes = 0;
        EXPECT_EQ(message(id, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0), MMSYSERR_NOERROR);
        std::vector<WCHAR> path(bytes / sizeof(WCHAR) + 1, 0);
        EXPECT_EQ(message(id, DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(path.data()), bytes), MMSYSERR_NOERROR);
        ports.push_back({text(name), text(path.data())});
    }
    return ports;
}

class JuceMidiRealTimeTest : public MidiDriverTest {
protected:
    JuceMidiRealTimeTest() : scope(program)
    {
        device.SetDinLoopback(sim::kDinCable1, true);
        juce::MessageManager::getInstance();
    }

    ~JuceMidiRealTimeTest() override
    {
        ClosePort();
        jucemidi::DeleteMidiService();
    }

    // Moves virtual time a millisecond at a time, running the thread's window
    // messages and JUCE's messages (its timers) in between, until `done`
    // (asked every `checkMs`) or `maxMs` have passed.
    bool Pump(const std::function<bool()>& done, int maxMs = 2000, int checkMs = 1)
    {
        for (int ms = 0; ms < maxMs; ++ms) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&msg);
            }
            while (juce::dispatchNextMessageOnSystemQueue(true)) {
            }
            if (ms % checkMs == 0 && done()) {
                return true;
            }
            Clock().AdvanceMs(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return done();
    }

    void PumpFor(int ms)
    {
        Pump([] { return false; }, ms);
    }

    // The first DIN port's input (started) and output, through JUCE.
    void OpenDinPort()
    {
        const auto inputs = juce::MidiInput::getAvailableDevices();
        const auto outputs = juce::MidiOutput::getAvailableDevices();
        ASSERT_EQ(inputs.size(), 3);
        ASSERT_EQ(outputs.size(), 3);
        input = juce::MidiInput::openDevice(inputs[0].identifier, &received);
        output = juce::MidiOutput::openDevice(outputs[0].identifier);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        input->start();
    }

    // Runs JUCE's messages and moves time for `ms` of wall time at least.
    void PumpWall(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        Pump([&] { return std::chrono::steady_clock::now() > until; }, 1000000);
    }

    // Closes both and lets JUCE's service let go of the input's port, which
    // it does from a timer of 10 ms on the wall clock.
    //
    // JUCE's input callback counts a message in before it hands its buffers
    // back to WinMM; a stop that comes in between sees them returned, and
    // the callback then queues them again, after which the input can no
    // longer close (midiInClose: MIDIERR_STILLPLAYING, as WinMM documents).
    // The test lets the callback finish before it closes.
    void ClosePort()
    {
        PumpWall(50);
        input.reset();
        output.reset();
        // Until JUCE's timer has run: on a loaded machine that can take far
        // longer than its 10 ms, and an input JUCE still holds would be found
        // again by the next open of its identifier.
        AllClosed();
    }

    size_t ProgramHandles() { return machine.GetKernel().Processes().Handles(program).Count(); }

    // Until JUCE's timer has closed what its service held open.
    bool AllClosed()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        return Pump([&] { return ProgramHandles() == 0 || std::chrono::steady_clock::now() > until; }, 1000000) &&
               ProgramHandles() == 0;
    }

    // Sends `message`, and waits for what comes back of it.
    void RoundTrip(const Bytes& message, size_t expectBack = 1)
    {
        const size_t before = received.Count();
        output->sendMessageNow(juce::MidiMessage(message.data(), static_cast<int>(message.size())));
        ASSERT_TRUE(Pump([&] { return received.Count() >= before + expectBack; }))
            << "message of " << message.size() << " bytes, status " << int(message[0]);
    }

    platform::ProcessScope scope;
    Received received;
    std::unique_ptr<juce::MidiInput> input;
    std::unique_ptr<juce::MidiOutput> output;
};

TEST_F(JuceMidiRealTimeTest, ListsThePortsWithTheNamesAndInterfacePathsTheDriverRegisters)
{
    const auto juceInputs = juce::MidiInput::getAvailableDevices();
    const auto juceOutputs = juce::MidiOutput::getAvailableDevices();
    // The platform's own reading of the same WinMM lists.
    const auto ourInputs = WinmmPorts<HMIDIIN>();
    const auto ourOutputs = WinmmPorts<HMIDIOUT>();
    ASSERT_EQ(juceInputs.size(), 3);
    ASSERT_EQ(juceOutputs.size(), 3);
    ASSERT_EQ(ourInputs.size(), 3u);
    ASSERT_EQ(ourOutputs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        for (const auto* devices : {&juceInputs, &juceOutputs}) {
            const juce::MidiDeviceInfo& info = (*devices)[i];
            EXPECT_EQ(info.name, "Lumo i2 " + juce::String(i + 1));
            EXPECT_TRUE(info.identifier.startsWith("\\\\?\\usb#vid_2f3a&pid_0102&mi_03#")) << info.identifier;
            EXPECT_TRUE(info.identifier.endsWith("\\zov_midi" + juce::String(i + 1))) << info.identifier;
        }
        EXPECT_EQ(juceInputs[i], ourInputs[static_cast<size_t>(i)]);
        EXPECT_EQ(juceOutputs[i], ourOutputs[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(juce::MidiInput::getDefaultDevice(), juceInputs[0]);
    EXPECT_EQ(juce::MidiOutput::getDefaultDevice(), juceOutputs[0]);

    // Opened by identifier, a port carries its name; an unknown one opens nothing.
    auto in = juce::MidiInput::openDevice(juceInputs[2].identifier, &received);
    auto out = juce::MidiOutput::openDevice(juceOutputs[1].identifier);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in->getName(), "Lumo i2 3");
    EXPECT_EQ(in->getIdentifier(), juceInputs[2].identifier);
    EXPECT_EQ(out->getName(), "Lumo i2 2");
    EXPECT_EQ(out->getIdentifier(), juceOutputs[1].identifier);
    EXPECT_EQ(juce::MidiInput::openDevice(juceInputs[2].identifier + "x", &received), nullptr);
    in.reset();
    out.reset();
}

TEST_F(JuceMidiRealTimeTest, EveryKindOfMessageComesBackByteExactInOrderWithRisingTimeStamps)
{
    OpenDinPort();
    std::vector<Bytes> expected;
    // Channel messages of every length, and the system common ones.
    for (const Bytes& message : std::vector<Bytes>{{0x90, 60, 100},
                                                   {0x80, 60, 0},
                                                   {0xB3, 7, 127},
                                                   {0xC5, 12},
                                                   {0xD1, 64},
                                                   {0xEF, 0, 0x40},
                                                   {0xF2, 0x10, 0x20},
                                                   {0xF3, 5},
                                                   {0xF1, 0x31},
                                                   {0xF6}}) {
        RoundTrip(message);
        expected.push_back(message);
    }
    // Running status sent as one stream; a clock byte inside it goes ahead
    // of the message it interrupts and leaves the running status standing.
    RoundTrip({0x92, 60, 100, 62, 101, 64, 0}, 3);
    expected.insert(expected.end(), {{0x92, 60, 100}, {0x92, 62, 101}, {0x92, 64, 0}});
    RoundTrip({0xE0, 1, 2, 0xF8, 3, 4}, 3);
    expected.insert(expected.end(), {{0xE0, 1, 2}, {0xF8}, {0xE0, 3, 4}});
    // Real-time bytes on their own (active sensing is the cable's own: the
    // device keeps it to itself).
    for (juce::uint8 status : {0xF8, 0xFA, 0xFB, 0xFC, 0xFF}) {
        RoundTrip({status});
        expected.push_back({status});
    }
    // SysEx of every length up to 8 KB: one buffer of JUCE's input, many, all
    // of them. A thread of the program sends them one after the other (JUCE
    // waits for each to be taken) while this one moves time.
    std::vector<Bytes> sysExes;
    for (size_t payload : SysExLengths()) {
        sysExes.push_back(SysEx(payload));
    }
    expected.insert(expected.end(), sysExes.begin(), sysExes.end());
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        platform::ProcessScope inProgram(program);
        for (const Bytes& message : sysExes) {
            output->sendMessageNow(juce::MidiMessage(message.data(), static_cast<int>(message.size())));
        }
        sent.store(true);
    });
    const bool allBack = Pump([&] { return sent.load() && received.Count() >= expected.size(); }, 600000);
    sender.join();
    ASSERT_TRUE(allBack) << received.Count() << " of " << expected.size() << " messages came back";
    PumpFor(5);

    std::lock_guard guard(received.lock);
    ASSERT_EQ(received.messages.size(), expected.size());
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (received.messages[i] != expected[i] && ++wrong <= 5) {
            ADD_FAILURE() << "message " << i << " of " << expected[i].size() << " bytes came back as "
                          << received.messages[i].size() << " bytes";
        }
    }
    EXPECT_EQ(wrong, 0u);
    for (size_t i = 1; i < received.times.size(); ++i) {
        ASSERT_GE(received.times[i], received.times[i - 1]) << "message " << i;
    }
    EXPECT_GT(received.times.back(), received.times.front());
    for (juce::MidiInput* source : received.sources) {
        ASSERT_EQ(source, input.get());
    }
}

TEST_F(JuceMidiRealTimeTest, PortsUnpluggedWhileOpenWorkAgainAfterTheDeviceIsBackAndReopened)
{
    OpenDinPort();
    const juce::String inputId = input->getIdentifier();
    const juce::String outputId = output->getIdentifier();
    RoundTrip({0x90, 1, 2});

    machine.Usb().Unplug(port);
    PumpFor(20);
    EXPECT_TRUE(juce::MidiInput::getAvailableDevices().isEmpty());
    EXPECT_TRUE(juce::MidiOutput::getAvailableDevices().isEmpty());
    // Sending into the gone port comes back at once and delivers nothing.
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 3, (juce::uint8)4));
    const Bytes sysEx = SysEx(300);
    output->sendMessageNow(juce::MidiMessage(sysEx.data(), static_cast<int>(sysEx.size())));
    ClosePort();
    EXPECT_EQ(juce::MidiInput::openDevice(inputId, &received), nullptr);
    EXPECT_EQ(juce::MidiOutput::openDevice(outputId), nullptr);

    port = machine.Usb().Plug(device);
    ASSERT_NE(port, 0u);
    // Listing the ports takes a while: the lists are looked at every 10 ms.
    ASSERT_TRUE(Pump([] { return juce::MidiInput::getAvailableDevices().size() == 3; }, 2000, 10));
    EXPECT_EQ(juce::MidiInput::getAvailableDevices()[0].identifier, inputId);
    EXPECT_EQ(juce::MidiOutput::getAvailableDevices()[0].identifier, outputId);
    received.Clear();
    OpenDinPort();
    RoundTrip({0x91, 5, 6});
    RoundTrip(sysEx);
    std::lock_guard guard(received.lock);
    EXPECT_EQ(received.messages, (std::vector<Bytes>{{0x91, 5, 6}, sysEx}));
}

// JUCE's own watch (the hidden window its Windows audio device types keep)
// hears the device go and come back, and the lists it would look at then
// are the ones after the change.
TEST_F(JuceMidiRealTimeTest, JucesDeviceChangeWatchHearsTheDeviceGoAndComeBack)
{
    std::atomic<int> changes{0};
    std::atomic<int> inputsSeen{-1};
    jucetest::DeviceChangeWatch watch([&] {
        ++changes;
        inputsSeen = juce::MidiInput::getAvailableDevices().size();
    });
    PumpWall(600);
    EXPECT_EQ(changes.load(), 0);

    machine.Usb().Unplug(port);
    const auto until = [](int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); };
    auto deadline = until(5000);
    ASSERT_TRUE(Pump([&] { return changes.load() > 0 || std::chrono::steady_clock::now() > deadline; }, 1000000) &&
                changes.load() > 0);
    EXPECT_EQ(inputsSeen.load(), 0);

    const int afterUnplug = changes.load();
    port = machine.Usb().Plug(device);
    ASSERT_NE(port, 0u);
    deadline = until(5000);
    ASSERT_TRUE(Pump([&] { return changes.load() > afterUnplug || std::chrono::steady_clock::now() > deadline; },
                     1000000) &&
                changes.load() > afterUnplug);
    // The watch waits 500 ms after the last change it heard: the device's
    // ports are all there by then.
    EXPECT_EQ(inputsSeen.load(), 3);
    OpenDinPort();
    RoundTrip({0x92, 7, 8});
}

TEST_F(JuceMidiRealTimeTest, OpenCloseCyclesLeaveNothingBehind)
{
    // LUMO_JUCE_MIDI_CYCLES sets the count (1,000 take a minute: each close
    // waits for JUCE's timer to let go of the input).
    const char* cyclesSet = std::getenv("LUMO_JUCE_MIDI_CYCLES");
    const int cycles = cyclesSet != nullptr ? std::atoi(cyclesSet) : 10;
    auto cycle = [&](int i) {
        OpenDinPort();
        RoundTrip({0x90, static_cast<juce::uint8>(i & 0x7F), 1});
        ClosePort();
    };
    // One cycle first: JUCE makes its service on first use.
    cycle(0);
    ASSERT_TRUE(AllClosed());
    const size_t allocations = DriverAllocations();
    for (int i = 1; i <= cycles && !HasFatalFailure(); ++i) {
        cycle(i);
    }
    EXPECT_EQ(received.Count(), static_cast<size_t>(cycles + 1));
    EXPECT_TRUE(AllClosed()) << ProgramHandles() << " handles still open";
    EXPECT_EQ(DriverAllocations(), allocations);
}

}  // namespace
}  // namespace miditest
