// The main window's controls against the simulated Lumo i2's control
// firmware: each control, operated as a user does, sends exactly the frames
// its action asks for, and after a long seeded run of random control actions
// the device's mixer holds what the panel's model says it holds.
#include "main_component.h"

#include "midi_link_fixture.h"
#include "panel_window_fixture.h"
#include "panel_ui_test_support.h"

#include "zovmidiport.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

using namespace juce;
using namespace panel_ui_test;

namespace devicelinktest {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const MidiMessage& m) { return Bytes(m.getRawData(), m.getRawData() + m.getRawDataSize()); }
Bytes XpFrame(int source, int destination, double dB, bool muted = false)
{
    return bytesOf(ControlFrame::crossPoint(source, destination, dB, muted, false));
}
Bytes OutFrame(int output, double dB, bool muted = false) { return bytesOf(ControlFrame::outputLevel(output, dB, muted)); }

// A frame as a person reads it: "xp 2>3 -45.0 dB muted", "out 1 0.0 dB".
std::string describe(const Bytes& f)
{
    std::ostringstream s;
    const size_t c = ControlFrameLayout::commandOffset, p = ControlFrameLayout::payloadOffset;
    if (f.size() == 10 && f[c] == CTRL_OUTPUT_LEVEL) {
        s << "out " << (f[p] >> 3) << " " << RawGain16::toDecibels(RawGain16::fromPayload(f[p], f[p + 1], f[p + 2]))
          << " dB" << ((f[p] & OUTPUT_MUTED) != 0 ? " muted" : "");
    } else if (f.size() == 10 && f[c] < 0x40) {
        s << "xp " << (f[c] & 7) << ">" << (f[c] >> 3) << " "
          << RawGain16::toDecibels(RawGain16::fromPayload(f[p], f[p + 1], f[p + 2])) << " dB"
          << ((f[p] & CROSSPOINT_MUTED) != 0 ? " muted" : "");
    } else {
        s << std::hex;
        for (auto b : f) {
            s << (int) b << " ";
        }
    }
    return s.str();
}

std::string describe(const std::vector<Bytes>& frames)
{
    std::string text;
    for (const auto& f : frames) {
        text += "\n  " + describe(f);
    }
    return text;
}

class PanelControlsTest : public PanelWindowTest {
protected:
    PanelControlsTest() : PanelWindowTest("panelcontrols") {}

    // Built, shown (the mouse reaches it through its peer), connected, and
    // past the link's first steps (the mix sent again, the identity asked).
    void BuildAndConnect()
    {
        ASSERT_TRUE(hasDisplay());
        panel = std::make_unique<MainComponent>(settingsFolder);
        panel->setSize(620, 1360);
        panel->addToDesktop(0);
        panel->setVisible(true);
        ASSERT_TRUE(PumpUntil(
            [&] { return panel->getLink().getState() == LinkState::Connected && panel->areControlsEnabled(); }, 3000));
        PumpUntil([] { return false; }, 1800);
        Settle();
    }

    // The frames the device got other than the link's own (pings and the
    // panel's claim on the device's controls).
    std::vector<Bytes> MixerFrames()
    {
        std::vector<Bytes> frames;
        for (auto& f : controlPort.FramesReceived()) {
            const size_t c = ControlFrameLayout::commandOffset;
            if (f.size() > c && f[c] != CTRL_PING && f[c] != CTRL_SOFTWARE_CONTROL) {
                frames.push_back(f);
            }
        }
        return frames;
    }

    // Until the device has had nothing new for 30 ms and no timer of the
    // core is due.
    void Settle()
    {
        size_t count = MixerFrames().size();
        int quietMs = 0;
        PumpUntil(
            [&] {
                const size_t now = MixerFrames().size();
                quietMs = now == count && !CoreTimersRunning() ? quietMs + 2 : 0;
                count = now;
                return quietMs >= 30;
            },
            3000);
    }

    bool CoreTimersRunning()
    {
        auto& core = panel->getCore();
        for (int id : {TIMER_REFRESH_STRIPS, TIMER_REFRESH_OUTPUTS, TIMER_RESEND_OUTPUTS, TIMER_RESEND_MATRIX}) {
            if (core.isTimerRunning(id)) {
                return true;
            }
        }
        return false;
    }

    // What `action` made the panel send, once the device has it all.
    std::vector<Bytes> FramesOf(const std::function<void()>& action)
    {
        Settle();
        const size_t before = MixerFrames().size();
        action();
        Settle();
        auto frames = MixerFrames();
        return std::vector<Bytes>(frames.begin() + (std::ptrdiff_t) before, frames.end());
    }

    Component* Child(const String& name)
    {
        auto* c = PanelWindowTest::Child(name);
        if (c == nullptr) {
            ADD_FAILURE() << "no control " << name;
        }
        return c;
    }
    juce::Slider& SliderNamed(const String& name) { return *dynamic_cast<juce::Slider*>(Child(name)); }
    Button& ButtonNamed(const String& name) { return *dynamic_cast<Button*>(Child(name)); }

    // Fader i of "Mixer Out A" (mixer 0) or "Mixer HP" (mixer 1).
    juce::Slider& MiniFader(int mixer, int i)
    {
        auto* mini = Child(mixer == 0 ? "Mixer Out A" : "Mixer HP");
        int n = 0;
        for (auto* c : mini->getChildren()) {
            if (auto* s = dynamic_cast<juce::Slider*>(c); s != nullptr && n++ == i) {
                return *s;
            }
        }
        throw std::runtime_error("no mini fader");
    }

    // Where the device's mixer differs from the panel's model.
    std::string DeviceDiffers()
    {
        const auto& m = panel->getCore().model;
        return DeviceMixDiffers(controlPort.Firmware(), m.m_sourceVolumeArray, m.m_sourceMuteArray,
                                m.m_outputVolumeArray, m.m_outputMuteArray);
    }

    midilinktest::ControlPort controlPort{device, Clock()};
    PeerMouse mouse;
};

// Sets a slider as a drag does: the slider's listeners and action run at once.
void Move(juce::Slider& s, double value) { s.setValue(value, sendNotificationSync); }
// Switches a toggle button as a click does.
void Flip(Button& b) { b.setToggleState(!b.getToggleState(), sendNotificationSync); }

//==============================================================================
// Each row: what is set up first (its frames are not counted), then one
// control operated, and the frames the device must get for it, in order.
TEST_F(PanelControlsTest, EachControlSendsExactlyItsFrames)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    auto& core = panel->getCore();
    const auto selectBoth = [&] {
        core.selectChannel(0, false);
        core.selectChannel(1, true);
    };

    struct Row {
        const char* what;
        std::function<void()> setUp, act;
        std::vector<Bytes> expected;
    };
    const std::vector<Row> rows = {
        {"pan 0.5 on input 1 at 0 dB", [&] { Move(SliderNamed("vSlider1-0"), 0.0); },
         [&] { Move(SliderNamed("hSlider1-0"), 0.5); }, {XpFrame(2, 2, -45.0), XpFrame(2, 3, 0.0)}},
        {"pan -1 on input 1 at 0 dB", [&] { Move(SliderNamed("vSlider1-0"), 0.0); },
         [&] { Move(SliderNamed("hSlider1-0"), -1.0); }, {XpFrame(2, 2, 0.0), XpFrame(2, 3, -90.0)}},
        {"input 2 fader at -90 with a pan",
         [&] {
             Move(SliderNamed("vSlider1-1"), -10.0);
             Move(SliderNamed("hSlider1-1"), 0.7);
         },
         [&] { Move(SliderNamed("vSlider1-1"), -90.0); }, {XpFrame(3, 2, -90.0), XpFrame(3, 3, -90.0)}},
        {"stereo strip, both targets, target 0 first", [&] { selectBoth(); Move(SliderNamed("hSlider1-3"), 0.0); },
         [&] { Move(SliderNamed("vSlider1-3"), -10.0); },
         {XpFrame(4, 2, -10.0), XpFrame(4, 3, -90.0), XpFrame(5, 2, -90.0), XpFrame(5, 3, -10.0), XpFrame(4, 0, -10.0), XpFrame(4, 1, -90.0),
          XpFrame(5, 0, -90.0), XpFrame(5, 1, -10.0)}},
        {"a \"Mixer HP\" fader changes only columns 0 and 1", [&] { core.selectChannel(0, false); },
         [&] { Move(MiniFader(1, 2), -12.0); }, {XpFrame(0, 0, -12.0), XpFrame(0, 1, -90.0), XpFrame(1, 0, -90.0), XpFrame(1, 1, -12.0)}},
        {"mute and solo on: no mute bit",
         [&] {
             Move(SliderNamed("hSlider1-0"), 0.0);
             Move(SliderNamed("vSlider1-0"), -6.0);
             ButtonNamed("soloIn0").setToggleState(true, dontSendNotification);
         },
         [&] { mouse.click(ButtonNamed("muteIn0"), {10, 10}); }, {XpFrame(2, 2, -6.0), XpFrame(2, 3, -6.0)}},
        {"mute on, solo off: muted",
         [&] {
             ButtonNamed("soloIn0").setToggleState(false, dontSendNotification);
             ButtonNamed("muteIn0").setToggleState(false, dontSendNotification);
         },
         [&] { mouse.click(ButtonNamed("muteIn0"), {10, 10}); }, {XpFrame(2, 2, -6.0, true), XpFrame(2, 3, -6.0, true)}},
        {"PB mono on takes the other side's levels",
         [&] {
             core.model.sendCrossPoint(0, 2, -6.0, false, false);
             core.model.sendCrossPoint(1, 3, -3.0, false, false);
         },
         [&] { mouse.click(ButtonNamed("m_monoPB1"), {10, 10}); }, {XpFrame(0, 3, -3.0), XpFrame(1, 2, -6.0)}},
        {"PB mute keeps the mono cross feeds",
         [&] {
             Move(SliderNamed("hSlider1-2"), 0.0);
             Move(SliderNamed("vSlider1-2"), -10.0);
         },
         [&] { mouse.click(ButtonNamed("muteIn2"), {10, 10}); },
         {XpFrame(0, 2, -10.0, true), XpFrame(1, 2, -10.0, true), XpFrame(1, 3, -10.0, true), XpFrame(0, 3, -10.0, true)}},
        {"PB mono off", [&] { Flip(ButtonNamed("muteIn2")); },
         [&] { mouse.click(ButtonNamed("m_monoPB1"), {10, 10}); }, {XpFrame(0, 3, -90.0), XpFrame(1, 2, -90.0)}},
        {"VC 3-4 summed to mono, panned",
         [&] {
             Flip(ButtonNamed("m_monoVC2"));
             Move(SliderNamed("vSlider1-4"), -20.0);
         },
         [&] { Move(SliderNamed("hSlider1-4"), -0.5); },
         {XpFrame(6, 2, -20.0), XpFrame(6, 3, -65.0), XpFrame(7, 2, -20.0), XpFrame(7, 3, -65.0)}},
        {"linked inputs: balance 0.5 at 0 dB",
         [&] {
             // The model's mute comes back on the button with the link.
             Flip(ButtonNamed("muteIn0"));
             ButtonNamed("m_stereo12").setToggleState(true, sendNotificationSync);
             Move(SliderNamed("vSlider1-0"), 0.0);
         },
         [&] { Move(SliderNamed("hSliderSTEREOBalace12b"), 0.5); },
         {XpFrame(2, 2, -45.0), XpFrame(2, 3, -90.0), XpFrame(3, 2, -90.0), XpFrame(3, 3, 0.0)}},
        {"linked inputs: fader 1 moves the pair", [] {}, [&] { Move(SliderNamed("vSlider1-1"), -30.0); },
         {XpFrame(2, 2, -75.0), XpFrame(2, 3, -90.0), XpFrame(3, 2, -90.0), XpFrame(3, 3, -30.0)}},
        {"muteOut1: headphones at 0 dB and the balance", [&] { Move(SliderNamed("hSlider2-1"), 0.5); },
         [&] { mouse.click(ButtonNamed("muteOut1"), {10, 10}); }, {OutFrame(0, -45.0, true), OutFrame(1, 0.0, true)}},
        {"output fader with balance", [&] { Move(SliderNamed("hSlider2-0"), -0.5); },
         [&] { Move(SliderNamed("vSlider2-0"), -10.0); }, {OutFrame(2, -10.0), OutFrame(3, -55.0)}},
        {"solo on Out 1/2", [] {}, [&] { mouse.click(ButtonNamed("soloOut0"), {10, 10}); },
         {OutFrame(2, -10.0), OutFrame(3, -55.0), OutFrame(0, -45.0, true), OutFrame(1, 0.0, true)}},
        {"solo on both pairs", [] {}, [&] { mouse.click(ButtonNamed("soloOut1"), {10, 10}); },
         {OutFrame(2, -10.0), OutFrame(3, -55.0), OutFrame(0, -45.0), OutFrame(1, 0.0)}},
        {"the last solo off: each output once, with its own mute",
         [&] { Flip(ButtonNamed("soloOut1")); }, [&] { mouse.click(ButtonNamed("soloOut0"), {10, 10}); },
         {OutFrame(2, -10.0), OutFrame(3, -55.0), OutFrame(0, -45.0, true), OutFrame(1, 0.0, true)}},
        {"phase of input 1", [] {}, [&] { mouse.click(ButtonNamed("m_phase1"), {10, 10}); },
         {bytesOf(ControlFrame::phaseInvert(true, false))}},
        {"the second source button", [] {}, [&] { mouse.click(*Child("source1"), {5, 5}); },
         {bytesOf(ControlFrame::loopbackSource(true))}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FramesOf(row.setUp);
        const auto frames = FramesOf(row.act);
        EXPECT_EQ(frames, row.expected) << "got:" << describe(frames) << "\nexpected:" << describe(row.expected);
        // A lit output solo is in the device only, never in the model.
        if (!ButtonNamed("soloOut0").getToggleState() && !ButtonNamed("soloOut1").getToggleState()) {
            ASSERT_EQ(DeviceDiffers(), "");
        }
    }
    EXPECT_EQ(dynamic_cast<ComboBox*>(Child("CBVirtualIn"))->getSelectedId(), 5);

    // Linked inputs show the two balance sliders, highlighted, not the pans;
    // the mini mixer lights the linked pair and the summed VC 3-4.
    EXPECT_FALSE(SliderNamed("hSlider1-0").isVisible());
    EXPECT_FALSE(SliderNamed("hSlider1-1").isVisible());
    for (const char* name : {"hSliderSTEREOBalace12", "hSliderSTEREOBalace12b"}) {
        EXPECT_TRUE(SliderNamed(name).isVisible()) << name;
        EXPECT_TRUE(isHighlightTrack(SliderNamed(name))) << name;
    }
    for (int i = 0; i < 5; ++i) {
        const bool lit = i == 0 || i == 1 || i == 4;
        EXPECT_EQ(MiniFader(0, i).isColourSpecified(juce::Slider::trackColourId), lit) << "Out A fader " << i;
        EXPECT_FALSE(MiniFader(1, i).isColourSpecified(juce::Slider::trackColourId)) << "HP fader " << i;
    }
    // The pans' popup texts: a pair summed to mono is panned, a stereo pair balanced.
    EXPECT_EQ(SliderNamed("hSlider1-0").getTextFromValue(0.0), "Pan: Center");
    EXPECT_EQ(SliderNamed("hSlider1-4").getTextFromValue(-0.5), "Pan: 50% Left");
    EXPECT_EQ(SliderNamed("hSlider1-3").getTextFromValue(0.5), "Balance: 50% Right");
    EXPECT_EQ(SliderNamed("hSlider2-1").getTextFromValue(-0.25), "Balance:30% Left");
    writeScreenshot(snapshot(*panel), "_linked_mono");
}

// A fader dragged to the bottom through the window's peer ends at -90 dB on
// both sides, whatever its pan, and a lit snapshot button goes out.
TEST_F(PanelControlsTest, DraggedToTheBottomAFaderSilencesBothSidesAndUnlightsTheSnapshot)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    Move(SliderNamed("hSlider1-3"), 0.4);
    Move(SliderNamed("vSlider1-3"), -6.0);
    Settle();
    ButtonNamed("ss2").setToggleState(true, dontSendNotification);

    auto& fader = SliderNamed("vSlider1-3");
    const auto frames = FramesOf([&] { mouse.drag(fader, {fader.getWidth() / 2, 20}, {fader.getWidth() / 2, fader.getHeight() + 200}); });
    EXPECT_EQ(fader.getValue(), -90.0);
    ASSERT_GE(frames.size(), 4u);
    const std::vector<Bytes> last(frames.end() - 4, frames.end());
    const std::vector<Bytes> expected{XpFrame(4, 2, -90.0), XpFrame(4, 3, -90.0), XpFrame(5, 2, -90.0), XpFrame(5, 3, -90.0)};
    EXPECT_EQ(last, expected) << describe(last);
    EXPECT_EQ(frames.size() % 4, 0u) << "a move sends four frames per target";
    EXPECT_FALSE(ButtonNamed("ss2").getToggleState());
    // The mini fader of the selected target shares the value.
    EXPECT_EQ(MiniFader(0, 3).getValue(), -90.0);
    EXPECT_EQ(DeviceDiffers(), "");
}

// Mute-all: the outputs muted after 1 ms, the whole matrix after 100 ms;
// released, everything comes back as it was.
TEST_F(PanelControlsTest, MuteAllMutesOutputsThenTheMatrixAndReleasesThem)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    const auto frames = FramesOf([&] { mouse.click(ButtonNamed("muteAll"), {10, 10}); });
    ASSERT_EQ(frames.size(), 6u + 48u) << describe(frames);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i][ControlFrameLayout::commandOffset] == CTRL_OUTPUT_LEVEL, i < 6) << describe(frames[i]);
        EXPECT_NE(frames[i][ControlFrameLayout::payloadOffset] & (i < 6 ? OUTPUT_MUTED : CROSSPOINT_MUTED), 0)
            << describe(frames[i]);
    }
    EXPECT_EQ(DeviceDiffers(), "");
    FramesOf([&] { mouse.click(ButtonNamed("muteAll"), {10, 10}); });
    for (int o = 0; o < 6; ++o) {
        EXPECT_FALSE(controlPort.Firmware().OutputMuted(o)) << o;
    }
    EXPECT_EQ(DeviceDiffers(), "");
}

// Resync: the device is asked for its whole state, the panel's state is
// saved and the link finds the device again with a new handshake.
TEST_F(PanelControlsTest, ResyncAsksTheDeviceSavesAndReconnects)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    const size_t pings = controlPort.PingsReceived();
    const File file = settingsFolder.getChildFile("Lumoi2Panel.settings");
    file.deleteFile();
    mouse.click(ButtonNamed("resync"), {10, 10});
    EXPECT_NE(panel->getLink().getState(), LinkState::Connected);
    EXPECT_TRUE(file.existsAsFile());
    ASSERT_TRUE(PumpUntil([&] { return panel->getLink().getState() == LinkState::Connected; }, 3000));
    EXPECT_GT(controlPort.PingsReceived(), pings) << "no new handshake";
    const auto frames = MixerFrames();
    EXPECT_NE(std::find(frames.begin(), frames.end(), bytesOf(ControlFrame::resync())), frames.end());
}

//==============================================================================
int ActionCount()
{
    if (const char* v = std::getenv("LUMO_PANEL_CONTROL_ACTIONS")) {
        return std::atoi(v);
    }
    return 200;
}

std::uint32_t ActionSeed()
{
    if (const char* v = std::getenv("LUMO_SEQUENCE_SEED")) {
        return (std::uint32_t) std::strtoul(v, nullptr, 10);
    }
    return 4711;
}

// Random control actions as a user makes them, the whole window on the
// device: after each, once the device has had the frames, its mixer holds
// what the panel's model holds.
TEST_F(PanelControlsTest, SeededRandomControlActionsLeaveTheDeviceEqualToTheModel)
{
    const std::uint32_t seed = ActionSeed();
    SCOPED_TRACE("LUMO_SEQUENCE_SEED=" + std::to_string(seed));
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(DeviceDiffers(), "");
    std::mt19937 random(seed);
    const auto below = [&](int n) { return (int) (random() % (std::uint32_t) n); };
    const auto level = [&] { return below(5) == 0 ? -90.0 : -0.5 * below(120); };
    const auto pan = [&] { return 0.1 * (below(21) - 10); };
    auto& core = panel->getCore();

    const int count = ActionCount();
    for (int n = 0; n < count; ++n) {
        // Every draw in its own statement, so that one seed means one run.
        const int kind = below(14);
        const int i = below(5);
        const int which = below(3);
        const double newLevel = level();
        const double newPan = pan();
        switch (kind) {
            case 0: Move(SliderNamed("vSlider1-" + String(i)), newLevel); break;
            case 1: Move(SliderNamed("hSlider1-" + String(i)), newPan); break;
            case 2: Move(MiniFader(which % 2, i), newLevel); break;
            case 3: Flip(ButtonNamed("muteIn" + String(i))); break;
            case 4: ButtonNamed("soloIn" + String(i)).setToggleState(which == 0, dontSendNotification); break;
            case 5: Flip(ButtonNamed(StringArray{"m_monoPB1", "m_monoVC1", "m_monoVC2"}[which])); break;
            case 6: Flip(ButtonNamed("m_stereo12")); break;
            case 7: Move(SliderNamed(which == 0 ? "hSliderSTEREOBalace12" : "hSliderSTEREOBalace12b"), newPan); break;
            case 8:
                if (which == 0) {
                    Move(SliderNamed("vSlider2-0"), newLevel);
                } else {
                    Move(SliderNamed("hSlider2-" + String(which - 1)), newPan);
                }
                break;
            case 9: Flip(ButtonNamed("muteOut" + String(which % 2))); break;
            case 10: {
                // A solo is lit and let go again.
                auto& solo = ButtonNamed("soloOut" + String(which % 2));
                Flip(solo);
                Flip(solo);
                break;
            }
            case 11: core.selectChannel(i % 2, which == 0); break;
            case 12: Flip(ButtonNamed("muteAll")); break;
            default: Flip(ButtonNamed(which == 0 ? "m_phase1" : "m_48V2")); break;
        }
        ASSERT_TRUE(PumpUntil([&] { return DeviceDiffers().empty() && !CoreTimersRunning(); }, 1000))
            << "after action " << n << " (kind " << kind << "):" << DeviceDiffers();
    }
    Settle();
    EXPECT_EQ(DeviceDiffers(), "");
}

}  // namespace
}  // namespace devicelinktest
