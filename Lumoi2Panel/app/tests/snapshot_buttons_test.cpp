// The main window's snapshot buttons against the simulated Lumo i2's control
// firmware, operated through the window's peer: a store writes the slot's
// file through the snapshot window, a recall puts the stored mix back into
// the panel and the device with a bounded set of frames, the lit button goes
// out when a slider moves, the stored snapshots outlive the panel, and a
// damaged file recalls nothing.
#include "main_component.h"

#include "midi_link_fixture.h"
#include "panel_window_fixture.h"
#include "panel_ui_test_support.h"

#include "zovmidiport.h"

#include <cmath>
#include <fstream>
#include <optional>

using namespace juce;
using namespace panel_ui_test;

namespace devicelinktest {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const MidiMessage& m) { return Bytes(m.getRawData(), m.getRawData() + m.getRawDataSize()); }

std::uint8_t CommandOf(const Bytes& f) { return f[ControlFrameLayout::commandOffset]; }
bool IsCrossPoint(const Bytes& f) { return f.size() == 10 && CommandOf(f) < 0x40; }
bool IsOutputLevel(const Bytes& f) { return f.size() == 10 && CommandOf(f) == CTRL_OUTPUT_LEVEL; }

// Two levels the device cannot tell apart.
bool SameOnTheWire(double a, double b) { return std::abs(RawGain16::wireValue(a) - RawGain16::wireValue(b)) <= 1.0e-6; }

// Where two mixes differ, as the device would hear them (empty: the same).
std::string MixDiffers(const LumoSnapShotParameter& a, const MixerModel& m)
{
    std::string diff;
    for (int s = 0; s < 8; ++s) {
        for (int d = 0; d < 6; ++d) {
            if (!SameOnTheWire(a.vol[s][d], m.m_sourceVolumeArray[s][d]) || a.mute[s][d] != m.m_sourceMuteArray[s][d]) {
                diff += " " + std::to_string(s) + ">" + std::to_string(d);
            }
        }
    }
    for (int o = 0; o < 6; ++o) {
        if (!SameOnTheWire(a.volOut[o], m.m_outputVolumeArray[o]) || a.muteOut[o] != m.m_outputMuteArray[o]) {
            diff += " out " + std::to_string(o);
        }
    }
    return diff;
}

class SnapshotButtonsTest : public PanelWindowTest {
protected:
    SnapshotButtonsTest() : PanelWindowTest("panelsnapshots") { controlPort.emplace(device, Clock()); }

    void TearDown() override
    {
        if (panel != nullptr && panel->getSnapshotDialog() != nullptr) {
            panel->getSnapshotDialog()->exitModalState(0);
            runMessageLoopUntil([&] { return panel->getSnapshotDialog() == nullptr; }, 1000);
        }
        panel.reset();
        runMessageLoopFor(20);
        controlPort.reset();
        PanelWindowTest::TearDown();
    }

    // Built, shown (the mouse reaches it through its peer), connected and settled.
    void BuildAndConnect()
    {
        ASSERT_TRUE(hasDisplay());
        panel = std::make_unique<MainComponent>(settingsFolder);
        panel->setSize(620, 1360);
        panel->addToDesktop(0);
        panel->setVisible(true);
        ASSERT_TRUE(PumpUntil(
            [&] { return panel->getLink().getState() == LinkState::Connected && panel->areControlsEnabled(); }, 3000));
        Pump(1800);
        Settle();
    }

    sim::ControlFirmware& Firmware() { return controlPort->Firmware(); }

    // The frames the device got other than the link's own.
    std::vector<Bytes> MixerFrames()
    {
        std::vector<Bytes> frames;
        for (auto& f : controlPort->FramesReceived()) {
            if (f.size() > ControlFrameLayout::commandOffset && CommandOf(f) != CTRL_PING && CommandOf(f) != CTRL_SOFTWARE_CONTROL) {
                frames.push_back(f);
            }
        }
        return frames;
    }

    bool CoreTimersRunning()
    {
        for (int id : {TIMER_REFRESH_STRIPS, TIMER_REFRESH_OUTPUTS, TIMER_RESEND_OUTPUTS, TIMER_RESEND_MATRIX}) {
            if (panel->getCore().isTimerRunning(id)) {
                return true;
            }
        }
        return false;
    }

    // Until the device has had nothing new for 30 ms and no timer of the core is due.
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

    std::vector<Bytes> FramesOf(const std::function<void()>& action)
    {
        Settle();
        const size_t before = MixerFrames().size();
        action();
        Settle();
        auto frames = MixerFrames();
        return std::vector<Bytes>(frames.begin() + (std::ptrdiff_t) before, frames.end());
    }

    std::string DeviceDiffers()
    {
        const auto& m = panel->getCore().model;
        return DeviceMixDiffers(Firmware(), m.m_sourceVolumeArray, m.m_sourceMuteArray, m.m_outputVolumeArray,
                                m.m_outputMuteArray);
    }

    Component& Named(const String& name)
    {
        auto* c = Child(name);
        if (c == nullptr) {
            throw std::runtime_error("no control " + name.toStdString());
        }
        return *c;
    }
    Button& ButtonNamed(const String& name) { return dynamic_cast<Button&>(Named(name)); }
    juce::Slider& SliderNamed(const String& name) { return dynamic_cast<juce::Slider&>(Named(name)); }

    juce::Slider& MiniFader(int mixer, int i)
    {
        int n = 0;
        for (auto* c : Named(mixer == 0 ? "Mixer Out A" : "Mixer HP").getChildren()) {
            if (auto* s = dynamic_cast<juce::Slider*>(c); s != nullptr && n++ == i) {
                return *s;
            }
        }
        throw std::runtime_error("no mini fader");
    }

    void Click(Component& c) { mouse.click(c, c.getLocalBounds().getCentre()); }
    void Click(const String& name) { Click(Named(name)); }

    // A drag of a vertical slider's thumb by `dy` pixels, as a user makes it.
    void DragFader(juce::Slider& s, int dy)
    {
        const int x = s.getWidth() / 2;
        const int y = (int) s.getPositionOfValue(s.getValue());
        mouse.drag(s, {x, y}, {x, y + dy});
    }
    void DragHorizontal(juce::Slider& s, int dx)
    {
        const int x = (int) s.getPositionOfValue(s.getValue());
        const int y = s.getHeight() / 2;
        mouse.drag(s, {x, y}, {x + dx, y});
    }

    std::vector<int> LitSnapshots()
    {
        std::vector<int> lit;
        for (int n = 0; n < 8; ++n) {
            if (ButtonNamed("ss" + String(n)).getToggleState()) {
                lit.push_back(n);
            }
        }
        return lit;
    }

    LumoSnapshotWindow& Window()
    {
        return *dynamic_cast<LumoSnapshotWindow*>(panel->getSnapshotDialog()->getContentComponent());
    }

    bool WaitForWindow()
    {
        return runMessageLoopUntil([&] {
            auto* d = panel->getSnapshotDialog();
            return d != nullptr && d->isShowing() && d->getPeer() != nullptr;
        });
    }

    // In the open snapshot window: the name typed (when given), the window
    // photographed (with a suffix), then Save or Cancel clicked; true once
    // the window has closed.
    bool FinishWindow(const String& name, bool save, const String& screenshotSuffix = {})
    {
        if (name.isNotEmpty()) {
            auto& field = Window().getNameField();
            Click(field);
            if (!runMessageLoopUntil([&] { return field.getCurrentTextEditor() != nullptr; })) {
                return false;
            }
            auto* peer = panel->getSnapshotDialog()->getPeer();
            peer->handleKeyPress(KeyPress('a', ModifierKeys::commandModifier, 'a'));
            for (auto c : name) {
                peer->handleKeyPress(KeyPress(c, ModifierKeys(), c));
            }
        }
        if (screenshotSuffix.isNotEmpty()) {
            runMessageLoopFor(30);
            writeScreenshot(snapshot(*panel->getSnapshotDialog()), screenshotSuffix);
        }
        Click(save ? static_cast<Component&>(Window().getSaveButton()) : Window().getCancelButton());
        return runMessageLoopUntil([&] { return panel->getSnapshotDialog() == nullptr; });
    }

    // The store button of `slot` clicked and its window saved under `name`.
    void Store(int slot, const String& name = {}, const String& screenshotSuffix = {})
    {
        Click("ssc" + String(slot));
        ASSERT_TRUE(WaitForWindow());
        EXPECT_EQ(panel->getSnapshotDialog()->getName(), "i2 Snapshot: " + String(slot + 1));
        ASSERT_TRUE(FinishWindow(name, true, screenshotSuffix));
    }

    File SlotFile(int slot) { return SnapshotFiles::defaultFile(slot, settingsFolder); }

    // A mix set through the window's controls, far from the defaults: both
    // targets' strips, a mono group, a mute, phase, the headphone source,
    // the output pair 0 and the headphone balance.
    void SetMixThroughTheControls()
    {
        DragFader(SliderNamed("vSlider1-0"), -40);
        DragHorizontal(SliderNamed("hSlider1-0"), 25);
        DragFader(SliderNamed("vSlider1-2"), 60);
        Click("m_monoVC1");
        DragFader(MiniFader(1, 3), -30);
        Click("muteIn1");
        Click("m_phase2");
        Click("source1");
        DragFader(SliderNamed("vSlider2-0"), 50);
        DragHorizontal(SliderNamed("hSlider2-1"), -20);
        Settle();
    }

    std::optional<midilinktest::ControlPort> controlPort;
    PeerMouse mouse;
};

//==============================================================================
// A store through the window writes the mix the panel shows; after changes,
// a recall puts exactly that mix back into the model and the device with the
// whole matrix and the six outputs, plus the phase and the loopback source
// frames because they changed, and lights its button alone.
TEST_F(SnapshotButtonsTest, StoreChangeRecallPutsTheStoredMixBack)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    SetMixThroughTheControls();
    ASSERT_EQ(DeviceDiffers(), "");
    const std::uint8_t storedPhase = Firmware().Phase();
    const std::uint8_t storedLoopback = Firmware().LoopbackSource();

    Store(2, "Band", "_store_window");
    EXPECT_EQ(ButtonNamed("ss2").getButtonText(), "Band");
    LumoSnapShotParameter stored;
    ASSERT_TRUE(readSnapshotFile(SlotFile(2), stored, 2));
    EXPECT_EQ(stored.Name, "Band");
    EXPECT_EQ(MixDiffers(stored, panel->getCore().model), "");
    EXPECT_TRUE(stored.Phase[1]);
    EXPECT_EQ(stored.LoopbackSource, 5);
    EXPECT_EQ(stored.TargetPBVCMono[1][0], 1);
    EXPECT_EQ(panel->getSettings().getProperties().getValue("PathToSnapshot2"), SlotFile(2).getFullPathName());

    // Changed: other levels, the other target alone, phase and source back,
    // mute-all engaged.
    DragFader(SliderNamed("vSlider1-4"), -80);
    Click("trg1");
    DragFader(SliderNamed("vSlider1-1"), -70);
    Click("m_phase2");
    Click("source0");
    Click("muteAll");
    Settle();
    ASSERT_NE(MixDiffers(stored, panel->getCore().model), "");

    const auto frames = FramesOf([&] { Click("ss2"); });
    ASSERT_EQ(frames.size(), 2u + 48u + 6u);
    EXPECT_EQ(frames[0], bytesOf(ControlFrame::phaseInvert(false, true)));
    EXPECT_EQ(frames[1], bytesOf(ControlFrame::loopbackSource(true)));
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_TRUE(i < 50 ? IsCrossPoint(frames[i]) : IsOutputLevel(frames[i])) << "frame " << i;
    }
    EXPECT_EQ(MixDiffers(stored, panel->getCore().model), "");
    EXPECT_EQ(DeviceDiffers(), "");
    EXPECT_EQ(Firmware().Phase(), storedPhase);
    EXPECT_EQ(Firmware().LoopbackSource(), storedLoopback);
    EXPECT_EQ(panel->getCore().getSelection(), std::vector<int>{0});
    EXPECT_TRUE(ButtonNamed("trg0").getToggleState());
    EXPECT_FALSE(ButtonNamed("trg1").getToggleState());
    EXPECT_FALSE(ButtonNamed("muteAll").getToggleState());
    EXPECT_TRUE(ButtonNamed("m_monoVC1").getToggleState());
    EXPECT_TRUE(ButtonNamed("muteIn1").getToggleState());
    EXPECT_EQ(LitSnapshots(), std::vector<int>{2});
    // The strips show the stored levels again.
    EXPECT_NEAR(SliderNamed("vSlider1-4").getValue(), stored.StripMaster[0][4], 0.5);
    EXPECT_NEAR(SliderNamed("vSlider1-2").getValue(), stored.StripMaster[0][2], 0.5);

    // A second recall sends the matrix and outputs only.
    const auto again = FramesOf([&] { Click("ss2"); });
    EXPECT_EQ(again.size(), 48u + 6u);
    EXPECT_EQ(LitSnapshots(), std::vector<int>{2});
    writeScreenshot(snapshot(*panel), "_recalled");
}

// A recalled snapshot's button stays lit through the recall's own refreshes
// and goes out when a slider moves: a main fader, a mini mixer's fader, a pan
// or an output's balance.
TEST_F(SnapshotButtonsTest, ALitSnapshotGoesOutWhenAnySliderMoves)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    LumoSnapShotParameter record;
    panel->captureSnapshot(record);
    record.Name = "Base";
    ASSERT_TRUE(writeSnapshotFile(SlotFile(5), &record));

    struct Row {
        const char* what;
        std::function<void()> move;
    };
    const std::vector<Row> rows = {
        {"a main fader", [&] { DragFader(SliderNamed("vSlider1-3"), -30); }},
        {"a fader of \"Mixer Out A\"", [&] { DragFader(MiniFader(0, 1), -20); }},
        {"a fader of \"Mixer HP\"", [&] { DragFader(MiniFader(1, 4), -20); }},
        {"a pan", [&] { DragHorizontal(SliderNamed("hSlider1-2"), 15); }},
        {"the output fader", [&] { DragFader(SliderNamed("vSlider2-0"), 25); }},
        {"the headphones' balance", [&] { DragHorizontal(SliderNamed("hSlider2-1"), 15); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FramesOf([&] { Click("ss5"); });
        ASSERT_EQ(LitSnapshots(), std::vector<int>{5});
        ASSERT_EQ(MixDiffers(record, panel->getCore().model), "");
        const auto frames = FramesOf(row.move);
        EXPECT_FALSE(frames.empty()) << "the move changed nothing";
        EXPECT_EQ(LitSnapshots(), std::vector<int>{});
        EXPECT_EQ(DeviceDiffers(), "");
    }
    writeScreenshot(snapshot(*panel), "_unlit");
}

// The stored snapshots outlive the panel: the files and the buttons' names.
// After a restart (with the device's mix forgotten and the panel's saved mix
// another), a recall brings back the stored one, each of the two selected
// targets with its own mix.
TEST_F(SnapshotButtonsTest, StoredSnapshotsSurviveARestartOfThePanel)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    SetMixThroughTheControls();
    // Both targets selected, with mixes of their own: the headphones' DAW
    // level moved on its mini mixer alone.
    panel->getCore().selectChannel(1, true);
    DragFader(MiniFader(1, 2), 40);
    Settle();
    Store(6, "Late show");
    LumoSnapShotParameter stored;
    ASSERT_TRUE(readSnapshotFile(SlotFile(6), stored, 6));
    ASSERT_TRUE(stored.Target[0] && stored.Target[1]);
    ASSERT_FALSE(SameOnTheWire(stored.vol[0][2], stored.vol[0][0])) << "the two targets' mixes are the same";
    DragFader(SliderNamed("vSlider1-2"), -60);
    DragFader(SliderNamed("vSlider1-3"), -40);
    Settle();
    // A store window still open when the panel closes goes with it.
    Click("ssc3");
    ASSERT_TRUE(WaitForWindow());
    Component::SafePointer<DialogWindow> open(panel->getSnapshotDialog());
    panel.reset();
    EXPECT_TRUE(runMessageLoopUntil([&] { return open == nullptr; }, 2000));
    EXPECT_FALSE(SlotFile(3).exists());

    Firmware().SetDefaultMixer();
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(ButtonNamed("ss6").getButtonText(), "Late show");
    ASSERT_NE(MixDiffers(stored, panel->getCore().model), "");
    Click("ss6");
    Settle();
    EXPECT_EQ(MixDiffers(stored, panel->getCore().model), "");
    EXPECT_EQ(panel->getCore().getSelection(), (std::vector<int>{0, 1}));
    writeScreenshot(snapshot(*panel), "_recalled_after_restart");
    EXPECT_EQ(DeviceDiffers(), "");
    EXPECT_EQ(LitSnapshots(), std::vector<int>{6});
}

//==============================================================================
// A slot file as the writer leaves it, then edited as text.
std::string GoodFileText(MainComponent& panel, const File& file)
{
    LumoSnapShotParameter record;
    panel.captureSnapshot(record);
    record.Name = "Good";
    record.Description = "d";
    file.getParentDirectory().createDirectory();
    for (int s = 0; s < 8; ++s) {
        for (int d = 0; d < 6; ++d) {
            record.vol[s][d] = -1.0 - s - d;
        }
    }
    writeSnapshotFile(file, &record);
    return file.loadFileAsString().toStdString();
}

std::string WithoutValue(std::string text, const std::string& key)
{
    const auto at = text.find("<VALUE name=\"" + key + "\"");
    if (at != std::string::npos) {
        text.erase(at, text.find("/>", at) + 2 - at);
    }
    return text;
}

std::string WithValue(std::string text, const std::string& key, const std::string& value)
{
    const auto at = text.find("<VALUE name=\"" + key + "\"");
    if (at == std::string::npos) {
        return text;
    }
    const auto valueAt = text.find("val=\"", at) + 5;
    text.replace(valueAt, text.find('"', valueAt) - valueAt, value);
    return text;
}

// A slot file that is damaged recalls nothing: the device gets no frame, the
// model stays, and the store window opens in its place (cancelled here,
// which leaves the file as it was). One whose values are out of range is
// recalled with every value kept in what the controls can set.
TEST_F(SnapshotButtonsTest, ADamagedSlotFileRecallsNothing)
{
    BuildAndConnect();
    if (HasFatalFailure()) {
        return;
    }
    const File file = SlotFile(0);
    const std::string good = GoodFileText(*panel, file);
    ASSERT_FALSE(good.empty());
    const std::string bigComment = "<!--" + std::string(1 << 20, 'x') + "-->";

    struct Row {
        const char* what;
        std::string text;
    };
    const std::vector<Row> damaged = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"longer than a snapshot file can be", good + bigComment},
        {"not XML", "Name=Good\nDescription=d\n"},
        {"another root element", String(good).replace("PROPERTIES", "SETTINGS").toStdString()},
        {"no Name", WithoutValue(good, "Name")},
        {"no Description", WithoutValue(good, "Description")},
        {"one level missing", WithoutValue(good, "vol75")},
        {"one mute missing", WithoutValue(good, "mute30")},
        {"a folder in its place", ""},
    };
    for (const auto& row : damaged) {
        SCOPED_TRACE(row.what);
        file.deleteRecursively();
        if (std::string(row.what) == "a folder in its place") {
            ASSERT_TRUE(file.createDirectory());
        } else {
            std::ofstream(file.getFullPathName().toStdString(), std::ios::binary) << row.text;
        }
        const double before = panel->getCore().model.m_sourceVolumeArray[7][5];
        const auto frames = FramesOf([&] { Click("ss0"); });
        EXPECT_TRUE(frames.empty()) << frames.size() << " frames";
        EXPECT_EQ(panel->getCore().model.m_sourceVolumeArray[7][5], before);
        ASSERT_TRUE(WaitForWindow());
        ASSERT_TRUE(FinishWindow({}, false, row.text.empty() && file.existsAsFile() ? "_store_window_after_an_empty_file" : ""));
        // Cancelled, the window still names the button and records the path.
        EXPECT_EQ(ButtonNamed("ss0").getButtonText(), "Snapshot 1");
        EXPECT_EQ(panel->getSettings().getProperties().getValue("PathToSnapshot0"), file.getFullPathName());
        if (file.existsAsFile()) {
            EXPECT_EQ(file.loadFileAsString().toStdString(), row.text) << "the file was changed";
        }
    }
    file.deleteRecursively();

    // Out of range: clamped, and what the device gets is the clamped value.
    std::string wild = WithValue(good, "vol75", "12.5");
    wild = WithValue(wild, "vol00", "nan");
    wild = WithValue(wild, "OutPan0", "7");
    wild = WithValue(wild, "TargetSTEREOMon120", "5");
    wild = WithValue(wild, "LoopbackSource", "77");
    for (int o = 0; o < 6; ++o) {
        wild = WithoutValue(wild, "volOut" + std::to_string(o));
    }
    std::ofstream(file.getFullPathName().toStdString(), std::ios::binary) << wild;
    const int loopbackBefore = dynamic_cast<ComboBox&>(Named("CBVirtualIn")).getSelectedId();
    FramesOf([&] { Click("ss0"); });
    EXPECT_EQ(panel->getSnapshotDialog(), nullptr);
    const auto& model = panel->getCore().model;
    EXPECT_TRUE(SameOnTheWire(model.m_sourceVolumeArray[7][5], 0.0));
    EXPECT_TRUE(SameOnTheWire(model.m_sourceVolumeArray[0][0], -90.0));
    for (int o = 0; o < 6; ++o) {
        EXPECT_TRUE(SameOnTheWire(model.m_outputVolumeArray[o], -90.0)) << o;
    }
    EXPECT_EQ(panel->getCore().deviceInfo.linked[0], 1);
    EXPECT_EQ(panel->getCore().outputPans[0], 1.0);
    EXPECT_EQ(dynamic_cast<ComboBox&>(Named("CBVirtualIn")).getSelectedId(), loopbackBefore);
    EXPECT_EQ(DeviceDiffers(), "");
}

}  // namespace
}  // namespace devicelinktest
