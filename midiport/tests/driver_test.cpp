// ZovMidiport on the simulated device, reached the way Windows programs
// reach it: WinMM in a simulated process, over the DirectMusic port's KS pins.
#include "driver_fixture.h"

#include "audio_engine.h"

#include <dmusicks.h>
#include <ksmedia.h>

#include <thread>

namespace miditest {
namespace {

using Loop = MidiDriverTest::Loop;

std::u16string OutName(UINT id)
{
    MIDIOUTCAPSW caps{};
    EXPECT_EQ(midiOutGetDevCapsW(id, &caps, sizeof(caps)), MMSYSERR_NOERROR);
    return caps.szPname;
}

std::u16string InName(UINT id)
{
    MIDIINCAPSW caps{};
    EXPECT_EQ(midiInGetDevCapsW(id, &caps, sizeof(caps)), MMSYSERR_NOERROR);
    return caps.szPname;
}

std::string Narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

std::string OutPath(UINT id)
{
    ULONG size = 0;
    HMIDIOUT asId = reinterpret_cast<HMIDIOUT>(static_cast<UINT_PTR>(id));
    EXPECT_EQ(midiOutMessage(asId, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NOERROR);
    std::u16string path(size / sizeof(WCHAR), u'\0');
    EXPECT_EQ(midiOutMessage(asId, DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(path.data()), size),
              MMSYSERR_NOERROR);
    path.resize(path.find(u'\0'));
    return Narrow(path);
}

TEST_F(MidiDriverTest, StartListsOnePortPerCableWithItsNameAndInterfacePath)
{
    EXPECT_EQ(Log().CountContaining("[DriverEntry "), 1u);
    EXPECT_TRUE(Log().Contains("USBAdapter: "));
    EXPECT_TRUE(Log().Contains(" pUsbCommon->Init Status  OK 0"));

    platform::ProcessScope scope(program);
    ASSERT_EQ(midiOutGetNumDevs(), 3u);
    ASSERT_EQ(midiInGetNumDevs(), 3u);
    for (UINT id = 0; id < 3; ++id) {
        const std::u16string name = u"Lumo i2 " + std::u16string(1, static_cast<char16_t>(u'1' + id));
        EXPECT_EQ(OutName(id), name);
        EXPECT_EQ(InName(id), name);
        const std::string path = OutPath(id);
        EXPECT_EQ(path.rfind("\\\\?\\usb#vid_2f3a&pid_0102&mi_03#", 0), 0u) << path;
        EXPECT_TRUE(path.ends_with("\\zov_midi" + std::to_string(id + 1))) << path;
    }
    MIDIOUTCAPSW caps{};
    EXPECT_EQ(midiOutGetDevCapsW(3, &caps, sizeof(caps)), MMSYSERR_BADDEVICEID);
}

TEST_F(MidiDriverTest, ShortMessagesWithAndWithoutRunningStatusComeBackThroughTheLoopback)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    Loop loop;
    OpenLoop(loop, 0);
    {
        platform::ProcessScope scope(program);
        EXPECT_EQ(midiOutShortMsg(loop.out, 0x643C90), MMSYSERR_NOERROR);  // note on
        EXPECT_EQ(midiOutShortMsg(loop.out, 0x00403E), MMSYSERR_NOERROR);  // running status: 3E 40
        EXPECT_EQ(midiOutShortMsg(loop.out, 0x0007C5), MMSYSERR_NOERROR);  // program change
        EXPECT_EQ(midiOutShortMsg(loop.out, 0x000008), MMSYSERR_NOERROR);  // running status: 08
        EXPECT_EQ(midiOutShortMsg(loop.out, 0x0000F8), MMSYSERR_NOERROR);  // clock
    }
    const std::vector<DWORD> expected = {0x643C90, 0x403E90, 0x07C5, 0x08C5, 0xF8};
    EXPECT_TRUE(RunUntil([&] { return loop.recorder.ShortMessages().size() >= expected.size(); }));
    EXPECT_EQ(loop.recorder.ShortMessages(), expected);
    CloseLoop(loop);
}

TEST_F(MidiDriverTest, RealTimeBytesInsideSysExArriveAtOnceAndLeaveTheMessageWhole)
{
    device.SetDinLoopback(sim::kDinCable2, true);
    Loop loop;
    OpenLoop(loop, 1);
    ASSERT_EQ(SendLong(loop.out, {0xF0, 0x01, 0xF8, 0x02, 0x03, 0xFA, 0x04, 0xF7}), MMSYSERR_NOERROR);
    EXPECT_TRUE(RunUntil([&] { return loop.recorder.LongBuffers() == 1; }));
    EXPECT_EQ(loop.recorder.ShortMessages(), (std::vector<DWORD>{0xF8, 0xFA}));
    EXPECT_EQ(loop.recorder.Bytes(), (std::vector<UCHAR>{0xF8, 0xFA, 0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}));
    CloseLoop(loop);
}

// Cables 0 and 1 loop back on the DIN wire; cable 2's firmware answers each
// message with itself.
class MidiSysExTest : public MidiDriverTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MidiSysExTest, SysExComesBackByteExactThroughEachCable)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    device.SetDinLoopback(sim::kDinCable2, true);
    device.SetFirmwareHook([this](std::span<const std::uint8_t> message) { device.SendFromFirmware(message); });
    const size_t length = GetParam();
    for (UINT cable = 0; cable < 3; ++cable) {
        Loop loop;
        OpenLoop(loop, cable, 2, length);
        const std::vector<UCHAR> message = SysEx(length, cable * 7 + 1);
        ASSERT_EQ(SendLong(loop.out, message), MMSYSERR_NOERROR);
        EXPECT_TRUE(RunUntil([&] { return loop.recorder.LongBuffers() == 1; }, 5000)) << cable;
        const std::vector<UCHAR> received = loop.recorder.Bytes();
        EXPECT_EQ(received.size(), message.size()) << "cable " << cable;
        EXPECT_TRUE(received == message) << "cable " << cable << ", " << length << " bytes";
        CloseLoop(loop);
    }
}

INSTANTIATE_TEST_SUITE_P(Midi, MidiSysExTest, ::testing::Values(2, 3, 4, 5, 6, 300, 4096, 65536));

// Two programs' outputs on two cables at once, each sending SysEx with notes
// between: each cable carries its own messages whole and in order.
TEST_F(MidiDriverTest, TwoRenderStreamsOnTwoCablesKeepTheirMessagesWhole)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    device.SetDinLoopback(sim::kDinCable2, true);
    Loop loops[2];
    OpenLoop(loops[0], 0);
    OpenLoop(loops[1], 1);
    std::vector<UCHAR> expected[2];
    for (int round = 0; round < 3; ++round) {
        for (int cable = 0; cable < 2; ++cable) {
            const std::vector<UCHAR> message = SysEx(1000 + 10 * round + cable, round * 2 + cable);
            ASSERT_EQ(SendLong(loops[cable].out, message), MMSYSERR_NOERROR);
            expected[cable].insert(expected[cable].end(), message.begin(), message.end());
            platform::ProcessScope scope(program);
            ASSERT_EQ(midiOutShortMsg(loops[cable].out, 0x403C90 + cable), MMSYSERR_NOERROR);
            const UCHAR note[] = {static_cast<UCHAR>(0x90 + cable), 0x3C, 0x40};
            expected[cable].insert(expected[cable].end(), note, note + 3);
        }
    }
    for (int cable = 0; cable < 2; ++cable) {
        EXPECT_TRUE(RunUntil([&] { return loops[cable].recorder.Bytes().size() >= expected[cable].size(); }));
        EXPECT_EQ(loops[cable].recorder.Bytes(), expected[cable]) << cable;
        CloseLoop(loops[cable]);
    }
}

// A second output on the same cable opens (and runs) while the first one's
// SysEx waits for room in the output queue: the first message goes on whole.
TEST_F(MidiDriverTest, OpeningAnotherOutputDoesNotCutAMessageInProgress)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    Loop loop;
    OpenLoop(loop, 0);
    device.NakBulkFor(sim::kMidiOutEndpoint, 8 * 5000);
    const std::vector<UCHAR> message = SysEx(3000, 5);
    std::thread sender([&] { EXPECT_EQ(SendLong(loop.out, message), MMSYSERR_NOERROR); });
    // The message has begun and waits for the device; meanwhile another program opens the port.
    const bool begun = RunUntil([&] { return device.Counters().injectedNaks > 8; }, 1000);
    HMIDIOUT second = nullptr;
    {
        platform::ProcessScope scope(program);
        EXPECT_EQ(midiOutOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    }
    device.ClearFaults();
    RunUntil([&] { return loop.recorder.LongBuffers() == 1; }, 5000);
    sender.join();
    EXPECT_TRUE(begun);
    EXPECT_EQ(loop.recorder.Bytes(), message);
    {
        platform::ProcessScope scope(program);
        EXPECT_EQ(midiOutClose(second), MMSYSERR_NOERROR);
    }
    CloseLoop(loop);
}

// An input's handle is no output's and the other way round: each direction's
// calls refuse the other's handles and leave both ports open.
TEST_F(MidiDriverTest, EachDirectionRefusesTheOtherDirectionsHandle)
{
    Loop loop;
    OpenLoop(loop, 0);
    {
        platform::ProcessScope scope(program);
        const auto asOut = reinterpret_cast<HMIDIOUT>(loop.in);
        const auto asIn = reinterpret_cast<HMIDIIN>(loop.out);
        MIDIHDR header{};
        CHAR data[4] = {};
        header.lpData = data;
        header.dwBufferLength = sizeof(data);
        ULONG size = 0;
        EXPECT_EQ(midiOutShortMsg(asOut, 0x00403C90), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutPrepareHeader(asOut, &header, sizeof(header)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutReset(asOut), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutMessage(asOut, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
                  MMSYSERR_BADDEVICEID);
        EXPECT_EQ(midiOutClose(asOut), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiInStart(asIn), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiInStop(asIn), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiInAddBuffer(asIn, &header, sizeof(header)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiInMessage(asIn, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
                  MMSYSERR_BADDEVICEID);
        EXPECT_EQ(midiInClose(asIn), MMSYSERR_INVALHANDLE);
    }
    CloseLoop(loop);
}

// The close of an output whose message still waits for room: the stream's
// retry must not run on the closed stream, and its events go back.
TEST_F(MidiDriverTest, ClosingAnOutputWithAMessageWaitingLeavesNothingBehind)
{
    Loop loop;
    OpenLoop(loop, 0);
    device.NakBulkFor(sim::kMidiOutEndpoint, 8 * 50);
    ASSERT_EQ(SendLong(loop.out, SysEx(3000, 9)), MMSYSERR_NOERROR);
    RunFor(3);
    CloseLoop(loop);
    RunFor(100);
    EXPECT_EQ(platform::portcls::DMusAllocatorTotals().outstandingEvents, 0u);
    EXPECT_EQ(platform::portcls::DMusAllocatorTotals().outstandingBuffers, 0u);
}

// Another client captures the same port beside the program (WinMM gives an
// input to one program at a time; a kernel-streaming client opens its own pin
// on the filter): it runs and then stops, and the program goes on receiving.
TEST_F(MidiDriverTest, OneInputStoppingDoesNotSilenceAnother)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    Loop loop;
    OpenLoop(loop, 0);
    {
        platform::audio::AudioEngine engine;
        const KSDATAFORMAT format = MidiPinFormat();
        const std::span<const UCHAR> bytes(reinterpret_cast<const UCHAR*>(&format), sizeof(format));
        std::vector<HANDLE> handles;
        std::vector<HANDLE> pins;
        for (const std::u16string& link : engine.FilterLinks(KSCATEGORY_AUDIO)) {
            HANDLE filter = nullptr;
            ASSERT_EQ(engine.OpenFilter(link, &filter), STATUS_SUCCESS);
            handles.push_back(filter);
            platform::audio::FilterInfo info;
            ASSERT_EQ(engine.ReadFilter(filter, link, &info), STATUS_SUCCESS);
            for (const platform::audio::PinInfo& pin : info.pins) {
                HANDLE handle = nullptr;
                if (pin.dataFlow == KSPIN_DATAFLOW_OUT && pin.communication == KSPIN_COMMUNICATION_SINK &&
                    NT_SUCCESS(engine.CreatePin(filter, pin.id, bytes, &handle))) {
                    pins.push_back(handle);
                }
            }
        }
        ASSERT_GE(pins.size(), 3u) << "a capture pin on every port";
        for (HANDLE pin : pins) {
            EXPECT_EQ(engine.SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        }
        RunFor(5);
        for (HANDLE pin : pins) {
            EXPECT_EQ(engine.SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        }
        for (HANDLE pin : pins) {
            engine.Close(pin);
        }
        for (HANDLE filter : handles) {
            engine.Close(filter);
        }
    }
    {
        platform::ProcessScope scope(program);
        ASSERT_EQ(midiOutShortMsg(loop.out, 0x643C90), MMSYSERR_NOERROR);
    }
    EXPECT_TRUE(RunUntil([&] { return loop.recorder.ShortMessages().size() == 1; }));
    CloseLoop(loop);
}

class MidiSmallAllocatorTest : public MidiDriverTest {
protected:
    MidiSmallAllocatorTest() : MidiDriverTest(InstantMidi(), {16, 4, 240}) {}
};

TEST_F(MidiSmallAllocatorTest, ExhaustedAllocatorLosesNothingAndLeaksNothing)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    Loop loop;
    OpenLoop(loop, 0);
    const std::vector<UCHAR> message = SysEx(4096, 3);
    ASSERT_EQ(SendLong(loop.out, message), MMSYSERR_NOERROR);
    EXPECT_TRUE(RunUntil([&] { return loop.recorder.LongBuffers() == 1; }, 5000));
    EXPECT_EQ(loop.recorder.Bytes(), message);
    const auto totals = platform::portcls::DMusAllocatorTotals();
    EXPECT_GT(totals.refusals, 0u);
    EXPECT_EQ(totals.outstandingEvents, 0u);
    EXPECT_EQ(totals.outstandingBuffers, 0u);
    CloseLoop(loop);
}

TEST_F(MidiDriverTest, UnplugWithInputAndOutputRunningLeavesNothingBehind)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    Loop loop;
    OpenLoop(loop, 0);
    device.NakBulkFor(sim::kMidiOutEndpoint, 100000);
    std::thread sender([&] { SendLong(loop.out, SysEx(2000, 1)); });
    RunFor(20);
    machine.Usb().Unplug(port);
    RunFor(20);
    sender.join();
    CloseLoop(loop);
    RunUntil([&] { return DriverAllocations() == 0; }, 100);
    EXPECT_EQ(DriverAllocations(), 0u);
    EXPECT_EQ(platform::portcls::DMusAllocatorTotals().outstandingEvents, 0u);
    platform::ProcessScope scope(program);
    EXPECT_EQ(midiOutGetNumDevs(), 0u);
}

TEST_F(MidiDriverTest, SleepAndResumeKeepThePortsWorking)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    Loop loop;
    OpenLoop(loop, 0);
    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
    const std::vector<UCHAR> message = SysEx(500, 2);
    ASSERT_EQ(SendLong(loop.out, message), MMSYSERR_NOERROR);
    EXPECT_TRUE(RunUntil([&] { return loop.recorder.LongBuffers() == 1; }));
    EXPECT_EQ(loop.recorder.Bytes(), message);
    CloseLoop(loop);
}

TEST_F(MidiDriverTest, DisableAndEnableLeaveNothingBehindAndBringThePortsBack)
{
    ASSERT_NE(MidiNode(), nullptr);
    ASSERT_EQ(machine.Pnp().DisableDevice(*MidiNode()), STATUS_SUCCESS);
    EXPECT_EQ(DriverAllocations(), 0u);
    {
        platform::ProcessScope scope(program);
        EXPECT_EQ(midiOutGetNumDevs(), 0u);
    }
    ASSERT_EQ(machine.Pnp().EnableDevice(*MidiNode()), STATUS_SUCCESS);
    device.SetDinLoopback(sim::kDinCable1, true);
    Loop loop;
    OpenLoop(loop, 0);
    {
        platform::ProcessScope scope(program);
        EXPECT_EQ(midiOutGetNumDevs(), 3u);
        EXPECT_EQ(OutName(0), u"Lumo i2 1");
        EXPECT_EQ(midiOutShortMsg(loop.out, 0x643C90), MMSYSERR_NOERROR);
    }
    EXPECT_TRUE(RunUntil([&] { return loop.recorder.ShortMessages().size() == 1; }));
    CloseLoop(loop);
}

}  // namespace
}  // namespace miditest
