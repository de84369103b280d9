// The main component on a machine with Lumoi2DRV and ZovMidiport on the
// simulated Lumo i2, whose control firmware answers: built, laid out at the
// panel's widths, connected, photographed, and destroyed.
#include "main_component.h"
#include "main_layout.h"
#include "side_panel.h"

#include "midi_link_fixture.h"
#include "panel_window_fixture.h"
#include "panel_ui_test_support.h"

#include "zovmidiport.h"

#include <chrono>
#include <thread>

using namespace juce;
using namespace panel_ui_test;

namespace devicelinktest {
namespace {

// Runs the real panel against the simulated device and checks it from outside: bounds, visibility,
// handle counts, saved keys. The tests share the fixture's panel, device and settings folder.
// Build creates and sizes a panel, Connect pumps until its link is up, and panel.reset() runs the
// shutdown whose leftovers and settings file are then checked. Tests that need the device absent
// call Unplug before Build. Expected positions come from Design through Scaled, so the layout is
// compared with figures it does not supply itself.
class MainComponentTest : public PanelWindowTest {
protected:
    MainComponentTest() : PanelWindowTest("panelapp") {}

    void Build(int width)
    {
        // make_unique constructs the new panel before the assignment destroys an old one, so a
        // test that builds again calls panel.reset() first. Otherwise two panels would briefly
        // exist together and share the settings folder.
        panel = std::make_unique<MainComponent>(settingsFolder);
        // Keeps the 620 x 1360 proportions and drops the fraction: width 372 gives height 816, and
        // 267 gives 585.
        panel->setSize(width, (int) ((float) width * 1360.0f / 620.0f));
    }

    bool Connect()
    {
        // Both conditions are needed: the link state alone does not show that the controls have
        // been enabled. The result must be asserted, because a timeout is reported only by the
        // returned false.
        return PumpUntil([&] { return panel->getLink().getState() == LinkState::Connected && panel->areControlsEnabled(); },
                         3000);
    }

    // Every handle of the panel's process and every view mapped into it.
    size_t ProcessHandles() { return Processes().Handles(panelProcess.Get()).Count(); }

    // Initialised after the base fixture, so the base's device and Clock() are ready for use here.
    // Tests reach the simulated firmware through it to set meter values.
    midilinktest::ControlPort controlPort{device, Clock()};
};

//==============================================================================
// The design table as the panel's design gives it (x, y, width, height in
// units of the 620 x 1360 design), written out here on its own.
struct DesignRow {
    // names[i] is placed at xs[i], and the whole row shares y, w and h. Both lists must have the
    // same length, since the test indexes xs by the position of the name.
    std::vector<const char*> names;
    std::vector<int> xs;
    int y, w, h;
};

const std::vector<DesignRow>& Design()
{
    static const std::vector<DesignRow> rows = {
        {{"m_48V1", "m_48V2"}, {4, 148}, 184, 48, 48},
        {{"m_stereo12"}, {100}, 184, 48, 48},
        {{"m_monoPB1", "m_monoVC1", "m_monoVC2"}, {287, 411, 535}, 184, 48, 48},
        {{"m_phase1", "m_phase2"}, {52, 196}, 184, 48, 48},
        {{"muteIn0", "muteIn1", "muteIn2", "muteIn3", "muteIn4"}, {4, 128, 252, 376, 500}, 656, 48, 48},
        {{"soloIn0", "soloIn1", "soloIn2", "soloIn3", "soloIn4"}, {72, 196, 320, 444, 568}, 656, 48, 48},
        {{"muteOut0", "muteOut1"}, {376, 500}, 1308, 48, 48},
        {{"soloOut0", "soloOut1"}, {418, 542}, 1308, 48, 48},
        {{"trg0", "trg1"}, {444, 568}, 716, 48, 48},
        {{"ss0", "ss3", "ss7"}, {138, 138, 138}, 0, 180, 36},  // y below
        {{"ssc0", "ssc3", "ssc7"}, {322, 322, 322}, 0, 40, 36},
        {{"settings", "burgerButton"}, {560, 560}, 4, 48, 48},
        {{"CB1", "CB2"}, {8, 132}, 148, 108, 33},
        {{"hSlider1-0", "hSlider1-1", "hSlider1-2", "hSlider1-3", "hSlider1-4"}, {4, 128, 252, 376, 500}, 232, 116, 32},
        {{"hSliderSTEREOBalace12", "hSliderSTEREOBalace12b"}, {4, 128}, 232, 116, 32},
        {{"hSlider2-0", "hSlider2-1"}, {376, 500}, 884, 116, 32},
        {{"vSlider1-0", "vSlider1-1", "vSlider1-2", "vSlider1-3", "vSlider1-4"}, {8, 132, 256, 380, 504}, 264, 40, 392},
        {{"vSlider2-0"}, {380}, 916, 40, 392},
        {{"In1", "In2"}, {72, 196}, 268, 8, 380},
        {{"PB1", "PB2", "VCOut1", "VCOut2", "VCOut3", "VCOut4"}, {308, 320, 430, 442, 554, 566}, 268, 8, 380},
        {{"Out1", "Out2", "HP1", "HP2"}, {432, 444, 556, 568}, 920, 8, 380},
        {{"VCIn1", "VCIn2"}, {16, 28}, 920, 8, 380},
        {{"muteAll"}, {228}, 716, 48, 48},
        {{"Mixer Out A", "Mixer HP"}, {390, 510}, 784, 94, 94},
        {{"resync"}, {297}, 1288, 48, 48},
    };
    return rows;
}

// Forms the scale factor first, then truncates towards zero. Scaled(138, 310) is 69 and Scaled(4,
// 267) is 1, from 1.72. Multiplying before dividing could round differently near a whole number,
// so the order matters to tests that expect exact pixels.
int Scaled(int k, int width) { return (int) ((float) k * ((float) width / 620.0f)); }

TEST_F(MainComponentTest, EveryControlSitsWhereTheDesignPutsItAtEveryWidth)
{
    // Without a display the test fails here; it is not skipped.
    ASSERT_TRUE(hasDisplay());
    // Starts at 620 so that the first size in the loop, 267, is a real change. Each later width
    // also differs from the one before, which matters because JUCE calls resized() only when the
    // size changes.
    Build(620);
    struct Width {
        int width;
        int pictureWidth;
        float pictureScale;
    };
    // 372 and 373 sit on either side of a switch between pictures: the first still uses the 465
    // wide one, the second the 620 one. A width of exactly 310 already takes the 465 picture, not
    // the 310 one.
    for (const Width& c : {Width{267, 310, 0.5f}, Width{310, 465, 0.75f}, Width{372, 465, 0.75f},
                           Width{373, 620, 1.0f}, Width{589, 620, 1.0f}, Width{620, 620, 1.0f}}) {
        SCOPED_TRACE(c.width);
        panel->setSize(c.width, (int) ((float) c.width * 1360.0f / 620.0f));
        EXPECT_EQ(panel->getPictureScale(), c.pictureScale);
        EXPECT_EQ(panel->getBackground().getWidth(), c.width);  // the chosen picture, rescaled to the panel

        for (const DesignRow& row : Design()) {
            for (size_t i = 0; i < row.names.size(); ++i) {
                const String name = row.names[i];
                auto* child = Child(name);
                ASSERT_NE(child, nullptr) << name;
                int y = row.y;
                // The snapshot rows hold 0 as a placeholder for y. The real value is 48 units per
                // row counted from 868, taken from the number in the name: ss3 and ssc3 are at
                // 1012, ss7 and ssc7 at 1204.
                if (name.startsWith("ss")) {
                    y = 868 + 48 * name.getTrailingIntValue();
                }
                // Each of the four values is truncated on its own, so a right edge can differ from
                // the scaled design edge. At width 267, m_48V2 has x 63 and width 20 and ends at
                // 83, while Scaled(196) is 84.
                const Rectangle<int> expected(Scaled(row.xs[i], c.width), Scaled(y, c.width), Scaled(row.w, c.width),
                                              Scaled(row.h, c.width));
                EXPECT_EQ(child->getBounds(), expected) << name;
            }
        }

        auto* update = Child("update");
        ASSERT_NE(update, nullptr);
        // The two offsets are scaled separately and then subtracted. At width 267 that is 191 - 73
        // = 118, whereas scaling the difference of 274 in one step would give 117.
        EXPECT_EQ(update->getBounds(), Rectangle<int>(Scaled(444, c.width) - Scaled(170, c.width), Scaled(12, c.width),
                                                      Scaled(150, c.width), Scaled(32, c.width)));
        // The loopback list is as wide as its text and 80 design units.
        auto* loopback = dynamic_cast<ComboBox*>(Child("CBVirtualIn"));
        ASSERT_NE(loopback, nullptr);
        EXPECT_EQ(loopback->getText(), "Line");
        EXPECT_EQ(loopback->getPosition(), Point<int>(Scaled(1, c.width), Scaled(806, c.width)));
        EXPECT_EQ(loopback->getHeight(), Scaled(40, c.width));
        // The text width depends on the font, so only a range is checked. At width 620 the list
        // must be wider than 80 and narrower than 80 + 4 * 40 = 240.
        EXPECT_GT(loopback->getWidth(), Scaled(80, c.width));
        EXPECT_LT(loopback->getWidth(), Scaled(80, c.width) + loopback->getHeight() * 4);
    }
    // At the smallest window, 310 wide, the first snapshot button.
    panel->setSize(310, 680);
    // Written as plain numbers, so this check does not depend on Scaled: half of 138, 868, 180 and
    // 36.
    EXPECT_EQ(Child("ss0")->getBounds(), Rectangle<int>(69, 434, 90, 18));
}

TEST_F(MainComponentTest, BuiltWithTheControlsOffAndTheLinkNotYetUp)
{
    ASSERT_TRUE(hasDisplay());
    // Nothing is pumped between here and the checks, so they see the panel as its constructor and
    // first layout left it.
    Build(620);
    EXPECT_FALSE(panel->areControlsEnabled());
    // The controls must be both hidden and disabled. The settings button has the same design
    // position as burgerButton, which is expected to be visible below.
    for (const char* name : {"vSlider1-0", "muteIn0", "CB1", "CBVirtualIn", "In1", "ss0", "trg0", "settings", "m_mono12"}) {
        auto* child = Child(name);
        ASSERT_NE(child, nullptr) << name;
        EXPECT_FALSE(child->isVisible()) << name;
        EXPECT_FALSE(child->isEnabled()) << name;
    }
    EXPECT_TRUE(Child("burgerButton")->isVisible());
    EXPECT_FALSE(Child("update")->isVisible());
    EXPECT_NE(panel->getLink().getState(), LinkState::Connected);

    // Initial values of the controls.
    auto* fader = dynamic_cast<Slider*>(Child("vSlider1-3"));
    ASSERT_NE(fader, nullptr);
    EXPECT_EQ(fader->getValue(), -20.0);
    EXPECT_EQ(fader->getRange(), Range<double>(-90.0, 0.0));
    EXPECT_EQ(fader->getInterval(), 0.5);
    auto* cb1 = dynamic_cast<ComboBox*>(Child("CB1"));
    ASSERT_NE(cb1, nullptr);
    EXPECT_EQ(cb1->getSelectedId(), 3);
    EXPECT_EQ(cb1->getText(), "MIC");
    auto* source0 = dynamic_cast<Button*>(Child("source0"));
    ASSERT_NE(source0, nullptr);
    EXPECT_TRUE(source0->getToggleState());
    EXPECT_EQ(panel->getCore().model.m_sourceVolumeArray[0][0], 0.0);
    EXPECT_EQ(panel->getCore().model.m_sourceVolumeArray[0][1], -90.0);
    EXPECT_EQ(panel->getCore().model.m_sourceVolumeArray[1][3], 0.0);
}

// The panel without a device and connected to one, at the window's smallest,
// default and largest widths.
TEST_F(MainComponentTest, ScreenshotsDisconnectedAndConnected)
{
    ASSERT_TRUE(hasDisplay());
    // Must come before Build, so that the panel finds no device when it starts.
    Unplug();
    Build(620);
    for (int width : {310, 372, 620}) {
        panel->setSize(width, (int) ((float) width * 1360.0f / 620.0f));
        writeScreenshot(snapshot(*panel), "_disconnected_" + String(width));
    }
    // The connected pictures come from a fresh panel, so nothing carries over from the
    // disconnected one.
    panel.reset();

    port = Usb().Plug(device);
    // Runs the work queued by plugging in, before the new panel looks for the device.
    machine.Pnp().RunQueuedWork();
    Build(620);
    ASSERT_TRUE(Connect());
    // Gives each of the 16 meters its own level, from 30 up to 30 + 6 * 15 = 120, which still fits
    // in a byte.
    for (int i = 0; i < 16; ++i) {
        controlPort.Firmware().SetMeter(i, static_cast<std::uint8_t>(30 + 6 * i));
    }
    // Switched on after the levels are set, so reporting starts with the final values.
    controlPort.Firmware().SetMeterReports(true);
    // Level 120 on the last meter shows that the new levels have arrived. The nonzero version
    // shows that the device information has too, so the serial number can be checked next.
    ASSERT_TRUE(PumpUntil([&] { return panel->getCore().meterLevels[15] == 120 && panel->getCore().deviceInfo.stcVersion != 0; },
                          3000));
    EXPECT_FALSE(panel->getCore().deviceInfo.serialNumber.isEmpty());
    for (int width : {310, 372, 620}) {
        panel->setSize(width, (int) ((float) width * 1360.0f / 620.0f));
        // Meters fall a step per paint: the second picture shows them settled.
        snapshot(*panel);
        writeScreenshot(snapshot(*panel), "_connected_" + String(width));
    }
}

TEST_F(MainComponentTest, SidePanelOpensFromTheBurgerButtonAndHomeClosesIt)
{
    ASSERT_TRUE(hasDisplay());
    Unplug();
    Build(372);
    panel->addToDesktop(0);
    panel->setVisible(true);
    // triggerClick only posts a message, so the panel opens once the message loop runs; hence the
    // wait that follows.
    panel->getBurgerButton().triggerClick();
    ASSERT_TRUE(runMessageLoopUntil([&] { return panel->getSidePanel().isPanelShowing(); }, 2000));
    // isPanelShowing turns true as the slide starts, so the position is only worth checking after
    // the animation has had time to end.
    runMessageLoopFor(400);  // the slide-in
    EXPECT_EQ(panel->getSidePanel().getRight(), panel->getWidth());
    // Scaled(58, 372) is 34, cut from 34.8.
    EXPECT_EQ(panel->getSidePanel().getTitleBarHeight(), Scaled(58, 372));
    writeScreenshot(snapshot(*panel), "_open");

    auto* header = dynamic_cast<SidePanelHeader*>(panel->getSidePanel().getTitleBarComponent());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(panel->getSidePanel().getContent(), &panel->getBurgerMenu());
    EXPECT_TRUE(header->homeButton.isVisible());
    EXPECT_FALSE(header->settingsButton.isVisible());
    header->homeButton.triggerClick();
    ASSERT_TRUE(runMessageLoopUntil([&] { return !panel->getSidePanel().isPanelShowing(); }, 2000));
    panel->removeFromDesktop();
}

TEST(SidePanelHeaderLayout, ButtonSlotsFollowTheTitleBarHeight)
{
    struct Case {
        int w, titleBar;
        Rectangle<int> home, settings;
    };
    // The expected values fit slots that start at 10, are as wide as the title bar and are inset
    // by 7. With title bar 29, home is at 17 with width 29 - 14 = 15, and settings at 17 + 29 =
    // 46. When the header is too narrow, widths stop at 0 and settings stays at w + 7: 31 for 24,
    // 27 for 20.
    for (const Case& c : {Case{300, 58, {17, 7, 44, 44}, {75, 7, 44, 44}}, Case{100, 29, {17, 7, 15, 44}, {46, 7, 15, 44}},
                          Case{24, 29, {17, 7, 0, 44}, {31, 7, 0, 44}}, Case{20, 58, {17, 7, 0, 44}, {27, 7, 0, 44}}}) {
        const auto [home, settings] = SidePanelHeader::buttonSlots(c.w, 58, c.titleBar);
        EXPECT_EQ(home, c.home) << c.w << " " << c.titleBar;
        EXPECT_EQ(settings, c.settings) << c.w << " " << c.titleBar;
    }
}

//==============================================================================
// Built and destroyed twice in one process, connected: nothing of the
// panel stays open, and the settings file holds the keys of a closing save.
TEST_F(MainComponentTest, DestroyedTwiceLeavesNothingOpen)
{
    ASSERT_TRUE(hasDisplay());
    // Taken before any panel exists. Both rounds are compared with this one count, so a handle
    // left by the first round cannot become part of the baseline.
    const size_t handlesBefore = ProcessHandles();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Build(372);
        ASSERT_TRUE(Connect());
        // Shows that the connected panel really holds handles; without this, the equal count after
        // destruction would prove little.
        EXPECT_GT(ProcessHandles(), handlesBefore);
        EXPECT_GT(AudioNode()->OpenHandleCount(), 0u);
        panel.reset();
        // Lets work still pending after the destructor run before anything is counted.
        PumpWithoutPanel(20);

        EXPECT_EQ(ProcessHandles(), handlesBefore);
        EXPECT_EQ(Processes().ViewCount(panelProcess.Get()), 0u);
        // Neither the driver nor the MIDI function (the link's ports) is open.
        for (PDEVICE_OBJECT pdo : Usb().FunctionPdos(port)) {
            if (platform::DeviceNode* node = machine.Pnp().NodeOf(pdo)) {
                EXPECT_EQ(node->OpenHandleCount(), 0u);
            }
        }
        EXPECT_EQ(deviceListenerWindow(), nullptr);
    }

    // The closing save of a panel whose link came up: every key, the mix too.
    PropertiesFile::Options options;
    options.applicationName = "Lumoi2Panel";
    options.filenameSuffix = ".settings";
    options.storageFormat = PropertiesFile::storeAsXML;
    // Opened only after the last panel is gone, so it reads what the closing save wrote.
    PropertiesFile file(settingsFolder.getChildFile("Lumoi2Panel.settings"), options);
    StringArray expected;
    for (int n = 0; n < 8; ++n) {
        expected.add("Snapshot " + String(n));
    }
    expected.addArray({"EnableContrlWhileUIopen", "Phase0", "Phase1", "48V1", "48V2", "InputType1", "InputType2",
                       "Target0", "Target1", "LoopbackSource", "TargetSTEREOMon120", "TargetSTEREOMon121", "OutPan0",
                       "OutPan1", "OutPanValid", "StripSPan120", "StripSPan121", "StripValid0", "StripValid1"});
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 2; ++s) {
            expected.add("TargetPBVCMono" + String(c) + "_" + String(s));
        }
    }
    for (int s = 0; s < 2; ++s) {
        for (int w = 0; w < 5; ++w) {
            expected.add("StripMaster" + String(s) + "_" + String(w));
            expected.add("StripPan" + String(s) + "_" + String(w));
        }
    }
    for (int i = 0; i < 8; ++i) {
        for (int o = 0; o < 6; ++o) {
            // The two digits are joined without a separator, as in vol75 for i = 7 and o = 5. This
            // stays unambiguous only while both indexes have one digit.
            expected.add("vol" + String(i) + String(o));
            expected.add("mute" + String(i) + String(o));
        }
    }
    for (int o = 0; o < 6; ++o) {
        expected.add("volOut" + String(o));
        expected.add("muteOut" + String(o));
    }
    auto keys = file.getAllProperties().getAllKeys();
    // Both lists are sorted the same way, so the order of keys in the file does not matter.
    // Comparing the joined text catches extra keys as well as missing ones; 161 are expected.
    keys.sort(false);
    expected.sort(false);
    EXPECT_EQ(keys.joinIntoString(" "), expected.joinIntoString(" "));
}

// What the file held comes back on the panel when the link is up, and what
// the panel does not show yet is written back as it was.
TEST_F(MainComponentTest, SettingsReadAtLinkUpSurviveTheClosingSave)
{
    ASSERT_TRUE(hasDisplay());
    PropertiesFile::Options options;
    options.applicationName = "Lumoi2Panel";
    options.filenameSuffix = ".settings";
    options.storageFormat = PropertiesFile::storeAsXML;
    const File path = settingsFolder.getChildFile("Lumoi2Panel.settings");
    // No panel has run yet, so the folder has to exist before the file can be saved into it.
    ASSERT_TRUE(settingsFolder.createDirectory());
    {
        // The inner block ends this object before the panel opens the same path.
        PropertiesFile file(path, options);
        file.setValue("Snapshot 2", "Vocals");
        file.setValue("Target1", true);
        file.setValue("Phase1", true);
        ASSERT_TRUE(file.save());
    }
    Build(372);
    ASSERT_TRUE(Connect());
    auto* snapshot2 = dynamic_cast<Button*>(Child("ss2"));
    ASSERT_NE(snapshot2, nullptr);
    EXPECT_EQ(snapshot2->getButtonText(), "Vocals");
    // The key counts from zero and the control from one, so Phase1 belongs to m_phase2. Snapshot
    // 2, by contrast, belongs to ss2.
    EXPECT_TRUE(dynamic_cast<Button*>(Child("m_phase2"))->getToggleState());
    panel.reset();

    PropertiesFile file(path, options);
    EXPECT_EQ(file.getValue("Snapshot 2"), "Vocals");
    EXPECT_TRUE(file.getBoolValue("Target1"));
    EXPECT_TRUE(file.getBoolValue("Phase1"));
    // This key was not in the prepared file, so the closing save adds the default. The key counts
    // from zero, the default label from one.
    EXPECT_EQ(file.getValue("Snapshot 0"), "Snapshot 1");
}

// Settings are read when the link comes up. A save before that would store values that had never
// been loaded, so closing early must not create the file.
TEST_F(MainComponentTest, DestroyedBeforeTheLinkCameUpWritesNoSettings)
{
    ASSERT_TRUE(hasDisplay());
    Unplug();
    Build(372);
    panel.reset();
    EXPECT_FALSE(settingsFolder.getChildFile("Lumoi2Panel.settings").exists());
}

}  // namespace
}  // namespace devicelinktest
