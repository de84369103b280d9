// WinMM in a client process of the machine host (a program in a process of
// its own reaches the machine over a RemoteLink): the host going away under
// an open, started input.
#include "driver_fixture.h"

#include "gateway_remote.h"
#include "machine_host.h"

#include <mmsystem.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace miditest {
namespace {

using namespace std::chrono_literals;
using platform::gateway::RemoteLink;
using platform::gateway::RemoteScope;

// What an input's callback saw, and whether anything came after MIM_CLOSE.
struct Calls {
    static void CALLBACK Callback(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR)
    {
        auto* self = reinterpret_cast<Calls*>(instance);
        if (self->closed.load()) {
            self->afterClose.fetch_add(1);
        }
        if (message == MIM_DATA) {
            self->data.fetch_add(1);
        } else if (message == MIM_CLOSE) {
            self->closed.store(true);
        }
    }

    std::atomic<int> data{0};
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
};

// ZovMidiport on the simulated device in a real-time machine served by a host.
class WinmmClientTest : public ::testing::Test {
protected:
    WinmmClientTest() : machine(Options())
    {
        device.SetDinLoopback(sim::kDinCable1, true);
        EXPECT_NE(machine.Usb().Plug(device), 0u);
        char pattern[] = "/tmp/lumo-winmm-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        directory = std::filesystem::path(made != nullptr ? made : "/tmp") / "run";
        std::string error;
        host = platform::host::MachineHost::Start(machine.GetKernel(), directory, &error);
        EXPECT_TRUE(host) << error;
    }

    ~WinmmClientTest() override
    {
        host.reset();
        std::filesystem::remove_all(directory.parent_path());
    }

    static platform::MachineOptions Options()
    {
        platform::MachineOptions options;
        options.timeMode = platform::TimeMode::Real;
        platform::DriverBinding binding;
        binding.id = MidiHardwareId(InstantMidi());
        binding.service = u"ZovMidiport";
        binding.driverEntry = ZovMidiDriverEntry;
        binding.classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        options.drivers = {binding};
        return options;
    }

    sim::LumoDevice device{InstantMidi()};
    platform::Machine machine;
    std::filesystem::path directory;
    std::unique_ptr<platform::host::MachineHost> host;
};

// The host goes while the input's reader runs: the calls on the input fail,
// and its close returns only once the reader is done with it, so that
// nothing is called back after MIM_CLOSE (nor reads the freed input).
TEST_F(WinmmClientTest, AnInputWhoseHostGoesFailsItsCallsAndClosesWithItsReaderEnded)
{
    ASSERT_TRUE(host);
    std::string error;
    // The client's link lasts as long as this process, as a program's does:
    // WinMM keeps its process's port lists, and their watch for device
    // changes over the link, until the process ends.
    static RemoteLink* link = nullptr;
    link = RemoteLink::Connect(host->SocketPath(), "midiclient", &error).release();
    ASSERT_NE(link, nullptr) << error;
    struct Going {
        RemoteLink& link;
        ~Going() { link.Disconnect(); }
    } going{*link};
    RemoteScope remote(link);

    ASSERT_EQ(midiInGetNumDevs(), 3u);
    Calls calls;
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiInOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&Calls::Callback), reinterpret_cast<DWORD_PTR>(&calls),
                         CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    // The reader runs: a note through the loopback comes back.
    ASSERT_EQ(midiOutShortMsg(out, 0x643C90), MMSYSERR_NOERROR);
    // Generous: a real-time machine on two busy cores is slow to answer.
    for (int i = 0; i < 6000 && calls.data.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(calls.data.load(), 1);

    // Stopped, the reader waits to be started again; it still runs when
    // the host goes, and goes on running until the input closes.
    ASSERT_EQ(midiInStop(in), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(100ms);  // a read in progress ends within 10 ms
    host->Stop();
    // The driver is out of reach.
    EXPECT_EQ(midiOutShortMsg(out, 0x643C90), MMSYSERR_NODRIVER);
    EXPECT_EQ(midiInStart(in), MMSYSERR_NODRIVER);
    EXPECT_EQ(midiInStop(in), MMSYSERR_NODRIVER);
    // The handles are given up all the same.
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_TRUE(calls.closed.load());
    EXPECT_EQ(midiInClose(in), MMSYSERR_INVALHANDLE);
    // A reader left running would go on past the close.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.afterClose.load(), 0);
}

}  // namespace
}  // namespace miditest
