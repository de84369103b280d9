// The main component on a machine with Lumoi2DRV and ZovMidiport bound to the
// simulated Lumo i2: what every window test of the panel starts from.
#pragma once

#include "main_component.h"

#include "control_frame.h"
#include "control_firmware.h"
#include "devicelink_fixture.h"
#include "juce_midi_service.h"
#include "paced_midi_output.h"
#include "zovmidiport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace devicelinktest {

inline constexpr char16_t kMidiFunctionWithRevision[] = u"USB\\VID_2F3A&PID_0102&REV_0100&MI_03";

// Where the device's mix differs from these levels and mutes (empty: the same).
inline std::string DeviceMixDiffers(sim::ControlFirmware& device, const double (&gain)[8][6], const bool (&mute)[8][6],
                                    const double (&out)[6], const bool (&outMute)[6])
{
    std::string diff;
    for (int s = 0; s < 8; ++s) {
        for (int d = 0; d < 6; ++d) {
            if (!RawGain16::wireEqual(gain[s][d], RawGain16::toDecibels(device.CrossPointRaw(s, d)))) {
                diff += " gain " + std::to_string(s) + ">" + std::to_string(d);
            }
            if (mute[s][d] != device.CrossPointMuted(s, d)) {
                diff += " mute " + std::to_string(s) + ">" + std::to_string(d);
            }
        }
    }
    for (int o = 0; o < 6; ++o) {
        if (!RawGain16::wireEqual(out[o], RawGain16::toDecibels(device.OutputRaw(o)))) {
            diff += " output " + std::to_string(o);
        }
        if (outMute[o] != device.OutputMuted(o)) {
            diff += " output mute " + std::to_string(o);
        }
    }
    return diff;
}

class PanelWindowTest : public DeviceLinkTest {
protected:
    // `folderName`: the settings folder's name in the temporary folder.
    explicit PanelWindowTest(const char* folderName)
        : settingsFolder(juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile(folderName, {}))
    {
        machine.AddDriverBinding({kMidiFunctionWithRevision, u"ZovMidiport", ZovMidiDriverEntry});
        Unplug();
        Replug();
    }

    void TearDown() override
    {
        if (panel != nullptr && panel->isOnDesktop()) {
            panel->removeFromDesktop();
        }
        panel.reset();
        jucemidi::DeleteMidiService();  // with the ports JUCE still holds, before the machine goes
        DeviceLinkTest::TearDown();
        settingsFolder.deleteRecursively();
    }

    void Unplug()
    {
        Usb().Unplug(port);
        machine.Pnp().RunQueuedWork();
    }

    void Replug()
    {
        port = Usb().Plug(device);
        machine.Pnp().RunQueuedWork();
    }

    // The message thread's loop in the machine's time, `step` ms at a time,
    // with a moment of real time for the MIDI threads after each; JUCE's MIDI
    // service lets go of closed inputs on it too.
    bool PumpUntil(const std::function<bool()>& done, int maxMs, int step = 2)
    {
        for (int ms = 0; ms < maxMs; ms += step) {
            if (done()) {
                return true;
            }
            Clock().AdvanceMs(step);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            while (!PacedMidiOutput::allCaughtUp() && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            jucemidi::DispatchDueMidiServiceTimer();
            panel->dispatchDueCallbacks();
        }
        return done();
    }

    void Pump(int ms, int step = 2)
    {
        PumpUntil([] { return false; }, ms, step);
    }

    // The message loop's moment after the panel has gone: JUCE lets go of the
    // input ports it still holds for closed inputs from a 10 ms timer there.
    void PumpWithoutPanel(int ms)
    {
        for (int t = 0; t < ms; t += 2) {
            Clock().AdvanceMs(2);
            jucemidi::DispatchDueMidiServiceTimer();
        }
    }

    // The panel's child of that name, or null.
    juce::Component* Child(const juce::String& name)
    {
        for (auto* c : panel->getChildren()) {
            if (c->getName() == name) {
                return c;
            }
        }
        return nullptr;
    }

    juce::File settingsFolder;
    std::unique_ptr<MainComponent> panel;
};

}  // namespace devicelinktest
