// The link's tests on the machine: ZovMidiport on the simulated device with
// its control firmware, a second device and a foreign four-port interface on
// request, and the test's thread as the panel's message thread moving the
// machine's virtual time.
#pragma once

#include "midi_link_fixture.h"

#include "control_frame.h"
#include "driver_fixture.h"
#include "juce_midi_service.h"
#include "zovmidiport.h"

#include <chrono>
#include <optional>
#include <thread>

namespace midilinktest {

inline sim::LumoDeviceConfig Foreign4x4()
{
    sim::LumoDeviceConfig config = miditest::InstantMidi();
    config.productId = 0x0040;  // a four-port interface of the same maker: its third port is "zov_midi3" too
    config.serialNumber = u"ZM4-000001";
    return config;
}

class MidiLinkTest : public miditest::MidiDriverTest {
protected:
    MidiLinkTest()
    {
        for (const sim::LumoDeviceConfig& config : {secondConfig, foreignConfig}) {
            platform::DriverBinding binding;
            binding.id = miditest::MidiHardwareId(config);
            binding.service = u"ZovMidiport";
            binding.driverEntry = ZovMidiDriverEntry;
            machine.AddDriverBinding(binding);
        }
        juce::MessageManager::getInstance();  // the test's thread is the message thread
        inProgram.emplace(program);
        link.setListener(&recorder);
    }

    ~MidiLinkTest() override
    {
        link.stopLink();
        jucemidi::DeleteMidiService();  // with the ports JUCE still holds, before the machine goes
        for (unsigned p : {secondPort, foreignPort}) {
            if (p != 0 && machine.Usb().IsPlugged(p)) {
                machine.Usb().Unplug(p);
            }
        }
        inProgram.reset();
    }

    // The message thread's loop in virtual time, a step at a time, with a
    // moment of real time after each step for the MIDI threads, and until the
    // output's pacing thread has sent what is due (a loaded machine may be
    // slow to run it). JUCE's MIDI service lets go of closed inputs on this
    // loop too. While the link backs off with its ports closed, nothing but
    // its timer runs.
    void Pump(int ms)
    {
        for (int i = 0; i < ms;) {
            const int step = link.getState() == LinkState::BackingOff ? 20 : 2;
            Clock().AdvanceMs(step);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            WaitForSenders();
            jucemidi::DispatchDueMidiServiceTimer();
            link.dispatchDueCallbacks();
            i += step;
        }
    }

    // Lets the outputs' pacing threads send what is due before time moves on
    // (a quarter of a second of real time at most, for a thread that is stuck).
    static void WaitForSenders()
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (!PacedMidiOutput::allCaughtUp() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    bool PumpUntil(const std::function<bool()>& done, int maxMs)
    {
        const LONGLONG end = Clock().Now() + maxMs * platform::Clock::kMillisecond;
        while (!done() && Clock().Now() < end) {
            Pump(2);
        }
        return done();
    }

    bool Connect()
    {
        link.start();
        return PumpUntil([&] { return link.getState() == LinkState::Connected; }, 1500);
    }

    void PlugSecond() { secondPort = machine.Usb().Plug(second); }
    void PlugForeign() { foreignPort = machine.Usb().Plug(foreign); }

    sim::LumoDeviceConfig secondConfig = [] {
        sim::LumoDeviceConfig config = miditest::InstantMidi();
        config.serialNumber = u"LI2-000002";
        return config;
    }();
    sim::LumoDeviceConfig foreignConfig = Foreign4x4();
    sim::LumoDevice second{secondConfig};
    sim::LumoDevice foreign{foreignConfig};
    unsigned secondPort = 0;
    unsigned foreignPort = 0;

    std::optional<platform::ProcessScope> inProgram;
    ControlPort controlPort{device, Clock()};
    ControlPort secondControlPort{second, Clock(), {.serial = "LI2-0000002"}};
    ControlPort foreignControlPort{foreign, Clock()};
    LinkRecorder recorder;
    LumoMidiConnection link;
};

}  // namespace midilinktest
