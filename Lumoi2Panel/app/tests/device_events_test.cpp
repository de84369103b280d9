// The main window following the device on the machine with Lumoi2DRV and
// ZovMidiport on the simulated Lumo i2: the saved state restored into the
// device when the link comes up and kept across a restart of the panel, the
// device's arrival, removal, resume and a lost link, and the window's timers
// driven in the machine's time.
#include "main_component.h"

#include "panel_window_fixture.h"
#include "midi_link_fixture.h"
#include "panel_ui_test_support.h"

#include "control_frame.h"  // CTRL_* command bytes
#include "device_access.h"
#include "device_listener.h"
#include "zovmidiport.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

using namespace juce;
using namespace panel_ui_test;

namespace devicelinktest {
namespace {


// A tray icon factory that counts what it made (no icon on the test's desktop).
struct CountingTrayIcons : TrayIconFactory {
    std::unique_ptr<ZovSystemTrayIconComponent> createTrayIcon(ActionListener& listener) override
    {
        ++made;
        auto icon = std::make_unique<ZovSystemTrayIconComponent>();
        icon->addActionListener(&listener);
        return icon;
    }
    int made = 0;
};

class DeviceEventsTest : public PanelWindowTest {
protected:
    DeviceEventsTest() : PanelWindowTest("panelevents")
    {
        controlPort.emplace(device, Clock());
    }

    void TearDown() override
    {
        panel.reset();
        controlPort.reset();
        PanelWindowTest::TearDown();
    }

    // The firmware answering with another identity.
    void UseFirmware(const sim::ControlFirmwareIdentity& identity)
    {
        controlPort.reset();
        controlPort.emplace(device, Clock(), identity);
    }

    sim::ControlFirmware& Firmware() { return controlPort->Firmware(); }

    void Build()
    {
        panel = std::make_unique<MainComponent>(settingsFolder);
        auto icons = std::make_unique<CountingTrayIcons>();
        trayIcons = icons.get();
        panel->trayIconFactory = std::move(icons);
        panel->showMessageBox = [this](const String& title, const String& text) {
            boxes.add(title + "|" + text);
        };
        panel->setSize(372, 816);
        panel->addToDesktop(0);
        panel->setVisible(true);
        // The start-up scan ran in the constructor, before the counting
        // factory was in: the icon it made is counted as the first.
        if (panel->getTrayIcon() != nullptr) {
            trayIcons->made = 1;
        }
    }

    // Up, restored, and the controls on (130 ms after the restore).
    bool Connect()
    {
        return PumpUntil([&] { return panel->getLink().getState() == LinkState::Connected && panel->areControlsEnabled(); },
                         5000);
    }

    std::unique_ptr<PropertiesFile> SettingsFile()
    {
        PropertiesFile::Options options;
        options.applicationName = "Lumoi2Panel";
        options.filenameSuffix = ".settings";
        options.storageFormat = PropertiesFile::storeAsXML;
        return std::make_unique<PropertiesFile>(settingsFolder.getChildFile("Lumoi2Panel.settings"), options);
    }

    // The settings file as `write` leaves it, saved before the panel is built.
    bool SaveSettings(const std::function<void(PropertiesFile&)>& write)
    {
        if (!settingsFolder.createDirectory()) {
            return false;
        }
        auto file = SettingsFile();
        write(*file);
        return file->save();
    }

    Button& ButtonNamed(const String& name)
    {
        auto* b = dynamic_cast<Button*>(Child(name));
        EXPECT_NE(b, nullptr) << name;
        return *b;
    }

    // A click as the user makes it, through the window's peer.
    void Click(const String& name)
    {
        auto& b = ButtonNamed(name);
        ASSERT_TRUE(b.isShowing()) << name;
        mouse.click(b, b.getLocalBounds().getCentre());
    }

    std::string DeviceDiffersFromModel()
    {
        const auto& m = panel->getCore().model;
        return DeviceMixDiffers(Firmware(), m.m_sourceVolumeArray, m.m_sourceMuteArray, m.m_outputVolumeArray,
                                m.m_outputMuteArray);
    }

    size_t FramesWithCommand(std::uint8_t command)
    {
        size_t n = 0;
        for (const auto& frame : controlPort->FramesReceived()) {
            if (frame.size() > 5 && frame[5] == command) {
                ++n;
            }
        }
        return n;
    }

    std::optional<midilinktest::ControlPort> controlPort;
    CountingTrayIcons* trayIcons = nullptr;
    PeerMouse mouse;
    StringArray boxes;
};

// A mix unlike the defaults, as a saved file holds it.
struct SavedMix {
    double gain[8][6];
    bool mute[8][6];
    double out[6];
    bool outMute[6];

    SavedMix()
    {
        for (int s = 0; s < 8; ++s) {
            for (int d = 0; d < 6; ++d) {
                gain[s][d] = -(double) ((s * 6 + d) % 40) - 1.5;
                mute[s][d] = (s + d) % 5 == 0;
            }
        }
        // Outputs go in pairs of one level and a balance (the headphone
        // pair's level is its balance alone): equal pairs, headphones at 0 dB.
        const double outs[6] = {0.0, 0.0, -12.0, -12.0, -3.0, -15.0};
        for (int o = 0; o < 6; ++o) {
            out[o] = outs[o];
            outMute[o] = o == 4;
        }
    }

    void WriteTo(PropertiesFile& file) const
    {
        for (int s = 0; s < 8; ++s) {
            for (int d = 0; d < 6; ++d) {
                file.setValue(PanelSettings::volKey(s, d), gain[s][d]);
                file.setValue(PanelSettings::muteKey(s, d), mute[s][d]);
            }
        }
        for (int o = 0; o < 6; ++o) {
            file.setValue("volOut" + String(o), out[o]);
            file.setValue("muteOut" + String(o), outMute[o]);
        }
    }
};

//==============================================================================
// A panel started with a saved mix sends it to the device when the link is
// up, over whatever the device held; what the file says of the rest comes
// back on the panel, and levels beyond the faders' range are clamped.
TEST_F(DeviceEventsTest, TheSavedStateGoesIntoTheDeviceAndThePanelOnConnect)
{
    ASSERT_TRUE(hasDisplay());
    const SavedMix saved;
    ASSERT_TRUE(SaveSettings([&](PropertiesFile& file) {
        saved.WriteTo(file);
        file.setValue("vol75", 12.0);  // above what a fader sets
        file.setValue("Target1", true);
        file.setValue("Phase0", true);
        file.setValue("LoopbackSource", 5);
        file.setValue("Snapshot 1", "Keys");
    }));
    SavedMix expected = saved;
    expected.gain[7][5] = 0.0;

    Build();
    EXPECT_FALSE(panel->isMixerStateValid());
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(panel->isMixerStateValid());
    ASSERT_TRUE(PumpUntil(
        [&] { return DeviceMixDiffers(Firmware(), expected.gain, expected.mute, expected.out, expected.outMute).empty(); },
        500))
        << DeviceMixDiffers(Firmware(), expected.gain, expected.mute, expected.out, expected.outMute);
    EXPECT_EQ(DeviceDiffersFromModel(), "");

    EXPECT_EQ(panel->getCore().getSelection(), std::vector<int>{1});
    EXPECT_TRUE(ButtonNamed("trg1").getToggleState());
    EXPECT_FALSE(ButtonNamed("trg0").getToggleState());
    EXPECT_TRUE(ButtonNamed("m_phase1").getToggleState());
    EXPECT_EQ(Firmware().Phase(), 0);  // the buttons only: the device keeps its own
    EXPECT_EQ(dynamic_cast<ComboBox*>(Child("CBVirtualIn"))->getSelectedId(), 5);
    EXPECT_EQ(Firmware().LoopbackSource(), 4);  // "HP"
    EXPECT_EQ(ButtonNamed("ss1").getButtonText(), "Keys");
}

// What is changed on the panel while it runs is what the next start sends.
TEST_F(DeviceEventsTest, AStateChangedInTheWindowSurvivesARestart)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    ASSERT_TRUE(Connect());
    auto& core = panel->getCore();
    core.model.sendCrossPoint(2, 0, -17.5, false, false);
    core.model.sendCrossPoint(3, 5, -40.0, true, false);
    Click("trg1");
    Click("m_phase2");
    Pump(50);
    ASSERT_EQ(DeviceDiffersFromModel(), "");

    SavedMix changed;
    std::copy(&core.model.m_sourceVolumeArray[0][0], &core.model.m_sourceVolumeArray[0][0] + 48, &changed.gain[0][0]);
    std::copy(&core.model.m_sourceMuteArray[0][0], &core.model.m_sourceMuteArray[0][0] + 48, &changed.mute[0][0]);
    std::copy(core.model.m_outputVolumeArray, core.model.m_outputVolumeArray + 6, changed.out);
    std::copy(core.model.m_outputMuteArray, core.model.m_outputMuteArray + 6, changed.outMute);
    panel.reset();

    // The device forgets meanwhile (a power cycle): the next start puts it back.
    Firmware().SetDefaultMixer();
    Build();
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(PumpUntil(
        [&] { return DeviceMixDiffers(Firmware(), changed.gain, changed.mute, changed.out, changed.outMute).empty(); },
        500))
        << DeviceMixDiffers(Firmware(), changed.gain, changed.mute, changed.out, changed.outMute);
    EXPECT_EQ(panel->getCore().getSelection(), std::vector<int>{1});
    EXPECT_TRUE(ButtonNamed("m_phase2").getToggleState());
    EXPECT_EQ(Firmware().Phase(), 8);
}

//==============================================================================
// Arrival, a second arrival, removal while connected and a replug: the tray
// icon, the status page, the link, the controls and the settings file at
// each step.
TEST_F(DeviceEventsTest, ArrivalAndRemovalLeaveIconPageLinkControlsAndFileAsTheyShould)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    // The start-up scan is an arrival: icon, page mapped with metering off, link scanning.
    ASSERT_NE(panel->getTrayIcon(), nullptr);
    ASSERT_NE(panel->getStatusPage(), nullptr);
    EXPECT_EQ(panel->getStatusPage()->MeteringEnabled, 0u);
    EXPECT_FALSE(panel->areControlsEnabled());
    EXPECT_EQ(panel->getCore().deviceInfo.sampleRate, getDeviceSampleRate());
    EXPECT_GT(panel->getCore().deviceInfo.bufferSize, 0u);

    // Controls come on only 130 ms after the restore, 1500 ms after the handshake.
    ASSERT_TRUE(PumpUntil([&] { return panel->getLink().getState() == LinkState::Connected; }, 3000));
    Pump(1400);
    EXPECT_FALSE(panel->areControlsEnabled());
    ASSERT_TRUE(PumpUntil([&] { return panel->areControlsEnabled(); }, 400));

    // A second arrival keeps the icon, maps the page again and leaves the running link alone.
    panel->handleDeviceEvent(getDeviceHandleSet(false), DEVICE_EVENT_ARRIVAL);
    Pump(20);
    EXPECT_EQ(trayIcons->made, 1);
    EXPECT_NE(panel->getStatusPage(), nullptr);
    EXPECT_EQ(panel->getLink().getState(), LinkState::Connected);

    panel->getCore().model.sendCrossPoint(4, 1, -33.0, false, false);
    Unplug();
    Pump(20);
    EXPECT_EQ(panel->getTrayIcon(), nullptr);
    EXPECT_EQ(panel->getStatusPage(), nullptr);
    EXPECT_EQ(panel->getLink().getState(), LinkState::Idle);  // not Scanning
    EXPECT_FALSE(panel->areControlsEnabled());
    EXPECT_FALSE(panel->isMixerStateValid());
    EXPECT_FALSE(panel->isUpdateButtonShown());
    {
        auto file = SettingsFile();
        EXPECT_TRUE(RawGain16::nearlyEqual(file->getDoubleValue(PanelSettings::volKey(4, 1)), -33.0));
    }

    // Replugged: a new icon, the page mapped, the link up again.
    Replug();
    ASSERT_TRUE(Connect());
    EXPECT_EQ(trayIcons->made, 2);
    EXPECT_NE(panel->getStatusPage(), nullptr);
    EXPECT_TRUE(RawGain16::nearlyEqual(panel->getCore().model.m_sourceVolumeArray[4][1], -33.0));
}

// The routing the driver kept comes up in the routing dialog at the arrival,
// and the driver gets the same routing back.
TEST_F(DeviceEventsTest, ArrivalShowsTheDriversRoutingInTheDialogAndWritesItBackUnchanged)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    EXPECT_EQ(panel->getRoutingDialog().getConnections().size(), 0);

    // The driver holds routes (set by another panel, or kept from the last
    // run) when the device arrives again.
    CNTRL_SETTINGS_BLOCK kept{};
    ASSERT_TRUE(copySettingsBlock(&kept));
    // ASIO out 1 to physical out 3, and the WDM input 3 taking its route.
    kept.Routes[18] = {1, 0, 0, 0, 2, 0, 0};
    kept.Routes[2] = {0, 1, 0, 0, 0, 0, 0};
    kept.MixVirtual12 = 1;
    ASSERT_TRUE(getDeviceHandleSet(false)->writeSettings(kept));
    panel->handleDeviceEvent(getDeviceHandleSet(false), DEVICE_EVENT_ARRIVAL);

    const auto& shown = panel->getRoutingDialog().routingBlock();
    EXPECT_EQ(panel->getRoutingDialog().getConnections().size(), 1);
    EXPECT_EQ(std::memcmp(shown.Routes, kept.Routes, sizeof(kept.Routes)), 0);
    EXPECT_EQ(shown.MixVirtual12, 1);

    CNTRL_SETTINGS_BLOCK after{};
    ASSERT_TRUE(copySettingsBlock(&after));
    EXPECT_EQ(std::memcmp(after.Routes, kept.Routes, sizeof(kept.Routes)), 0);
    EXPECT_EQ(after.MixVirtual12, 1);
    EXPECT_EQ(after.MixVirtual34, kept.MixVirtual34);
    EXPECT_EQ(std::memcmp(&settingsCache(), &after, sizeof(after)), 0);
}

// A device that goes before its link ever came up leaves the saved mix as it was.
TEST_F(DeviceEventsTest, ARemovalBeforeTheLinkCameUpKeepsTheSavedMixer)
{
    ASSERT_TRUE(hasDisplay());
    const SavedMix saved;
    ASSERT_TRUE(SaveSettings([&](PropertiesFile& file) { saved.WriteTo(file); }));
    struct Case {
        const char* what;
        bool silent;  // the firmware never answers: the link never comes up
        int pumpMs;   // before the removal
    };
    for (const Case& c : {Case{"handshaking", true, 300}, Case{"connected, before the restore", false, 0}}) {
        SCOPED_TRACE(c.what);
        Firmware().Faults().silent = c.silent;
        Build();
        if (c.pumpMs > 0) {
            Pump(c.pumpMs);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return panel->getLink().getState() == LinkState::Connected; }, 3000));
        }
        EXPECT_FALSE(panel->isMixerStateValid());
        Unplug();
        Pump(2000, 50);
        EXPECT_FALSE(panel->areControlsEnabled());
        EXPECT_FALSE(panel->isMixerStateValid());
        panel.reset();

        auto file = SettingsFile();
        for (int s = 0; s < 8; ++s) {
            for (int d = 0; d < 6; ++d) {
                EXPECT_TRUE(RawGain16::nearlyEqual(file->getDoubleValue(PanelSettings::volKey(s, d)), saved.gain[s][d]))
                << s << d;
            }
        }
        EXPECT_EQ(file->getDoubleValue("volOut5"), saved.out[5]);
        Firmware().Faults().silent = false;
        Replug();
    }
}

// Replugged and up again, but removed before the restore: what the device
// reported meanwhile (its own factory mix here) is not the panel's mix, and
// the file keeps the one saved at the first removal.
TEST_F(DeviceEventsTest, ARemovalBeforeTheRestoreKeepsTheMixSavedAtTheLastRemoval)
{
    ASSERT_TRUE(hasDisplay());
    const SavedMix saved;
    ASSERT_TRUE(SaveSettings([&](PropertiesFile& file) { saved.WriteTo(file); }));
    Build();
    ASSERT_TRUE(Connect());
    Unplug();
    Pump(20);
    EXPECT_TRUE(RawGain16::nearlyEqual(SettingsFile()->getDoubleValue(PanelSettings::volKey(0, 0)), saved.gain[0][0]));

    Replug();
    ASSERT_TRUE(PumpUntil([&] { return panel->getLink().getState() == LinkState::Connected; }, 3000));
    Firmware().SetDefaultMixer();
    Firmware().ReportFullState();
    ASSERT_TRUE(PumpUntil([&] { return panel->getCore().model.m_sourceVolumeArray[0][0] == 0.0; }, 500));
    Unplug();
    Pump(2000, 50);
    EXPECT_FALSE(panel->isMixerStateValid());
    panel.reset();

    auto file = SettingsFile();
    for (int s = 0; s < 8; ++s) {
        for (int d = 0; d < 6; ++d) {
            EXPECT_TRUE(RawGain16::nearlyEqual(file->getDoubleValue(PanelSettings::volKey(s, d)), saved.gain[s][d]))
                << s << d;
            EXPECT_EQ(file->getBoolValue(PanelSettings::muteKey(s, d)), saved.mute[s][d]) << s << d;
        }
    }
    Replug();
}

// Resume from a suspend starts the link again; while the updater holds the
// ports (the link shutting down) the link stays idle.
TEST_F(DeviceEventsTest, PowerResumeRestartsTheLinkUnlessItIsShuttingDown)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    ASSERT_TRUE(Connect());
    panel->handleDeviceEvent(getDeviceHandleSet(false), DEVICE_EVENT_POWER_RESUME);
    EXPECT_EQ(panel->getLink().getState(), LinkState::Connected);  // posted, not run in the event
    Pump(2);
    EXPECT_NE(panel->getLink().getState(), LinkState::Connected);
    EXPECT_NE(panel->getLink().getState(), LinkState::Idle);
    ASSERT_TRUE(PumpUntil([&] { return panel->getLink().getState() == LinkState::Connected; }, 3000));

    panel->getLink().setShuttingDown(true);
    panel->handleDeviceEvent(getDeviceHandleSet(false), DEVICE_EVENT_POWER_RESUME);
    Pump(600);
    EXPECT_EQ(panel->getLink().getState(), LinkState::Idle);
    panel->getLink().setShuttingDown(false);
}

// A device that stops answering: the link is lost, the state saved with its
// mix, the controls go off and the update button is hidden; the first failed
// handshake cycle shows its box once.
TEST_F(DeviceEventsTest, ALostLinkSavesSwitchesOffAndTheFirstFailedCycleTellsTheUser)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    ASSERT_TRUE(Connect());
    panel->getCore().model.sendCrossPoint(6, 2, -21.0, false, false);
    Pump(20);
    // Lost at the first keep-alive check more than 6.5 s after the last answer.
    Firmware().Faults().silent = true;
    ASSERT_TRUE(PumpUntil([&] { return !panel->areControlsEnabled(); }, 10000, 50));
    const size_t claimsBefore = FramesWithCommand(CTRL_SOFTWARE_CONTROL);
    EXPECT_TRUE(panel->isMixerStateValid());
    EXPECT_TRUE(PumpUntil([&] { return !panel->isUpdateButtonShown(); }, 150));
    EXPECT_TRUE(RawGain16::nearlyEqual(SettingsFile()->getDoubleValue(PanelSettings::volKey(6, 2)), -21.0));

    // Two failed cycles: one box, its title and text as the user sees them.
    ASSERT_TRUE(PumpUntil([&] { return panel->getLink().getCycleCount() >= 2; }, 12000, 50));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Lumo i2|Device found, but not responding.\nPlease check the USB cable.\n"
                        "The connection will be retried automatically - no action needed...");
    // The poll stopped with the link: no claim went out while it was down.
    EXPECT_EQ(FramesWithCommand(CTRL_SOFTWARE_CONTROL), claimsBefore);
    Firmware().Faults().silent = false;

    // Answering again: restored from what was saved, controls on.
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(RawGain16::nearlyEqual(panel->getCore().model.m_sourceVolumeArray[6][2], -21.0));
}

//==============================================================================
// The version check, 10 s after the arrival and then every second until both
// versions are known.
TEST_F(DeviceEventsTest, VersionCheckShowsTheUpdateButtonOnlyForOlderFirmware)
{
    ASSERT_TRUE(hasDisplay());
    struct Case {
        const char* stc;
        const char* rwa;
        bool answers;
        bool buttonShown;
    };
    for (const Case& c : {Case{"0201", "0201", true, false}, Case{"0201", "0200", true, true},
                          Case{"0201", "0201", false, false}}) {
        SCOPED_TRACE(std::string(c.stc) + " " + c.rwa + (c.answers ? "" : " unanswered"));
        UseFirmware({.stcVersion = c.stc, .rwaVersion = c.rwa});
        Firmware().Faults().pingOnly = !c.answers;  // the link comes up, nothing else is answered
        Build();
        ASSERT_TRUE(Connect());
        // The initial queries went out with the controls: answered, the versions are known by now.
        Pump(100);
        EXPECT_EQ(panel->getCore().deviceInfo.rwaVersion != 0, c.answers);
        const size_t queriesBefore = FramesWithCommand(CTRL_STC_VERSION);
        Pump(7000, 50);  // about 9 s after the arrival
        EXPECT_FALSE(panel->isUpdateButtonShown());
        EXPECT_EQ(FramesWithCommand(CTRL_STC_VERSION), queriesBefore);
        Pump(4000, 50);  // the check at 10 s, then a second's repeats
        EXPECT_EQ(panel->isUpdateButtonShown(), c.buttonShown);
        if (c.answers) {
            EXPECT_EQ(FramesWithCommand(CTRL_STC_VERSION), queriesBefore);
        } else {
            // STC, RWA and serial number every second: 10 s, 11 s, 12 s.
            EXPECT_GE(FramesWithCommand(CTRL_STC_VERSION), queriesBefore + 2);
            EXPECT_LE(FramesWithCommand(CTRL_STC_VERSION), queriesBefore + 3);
            EXPECT_EQ(FramesWithCommand(CTRL_RWA_VERSION) - FramesWithCommand(CTRL_STC_VERSION), 0u);
        }
        panel.reset();
    }
}

// The status poll every 2 s: the claim unless hardware control is allowed,
// and with the side panel open the driver's figures copied from the status page.
TEST_F(DeviceEventsTest, StatusPollClaimsTheDeviceAndFollowsTheDriverWhileTheSidePanelShows)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    ASSERT_TRUE(Connect());
    auto& info = panel->getCore().deviceInfo;
    const auto claims = [&] { return Firmware().Counters().softwareControlClaims; };

    auto before = claims();
    Pump(4100, 50);
    EXPECT_EQ(claims() - before, 2u);

    // Side panel closed: the driver's new rate is not looked at.
    const double oldRate = info.sampleRate;
    const double newRate = oldRate == 44100.0 ? 48000.0 : 44100.0;
    ASSERT_TRUE(setDeviceSampleRate(newRate));
    Pump(2100, 50);
    EXPECT_EQ(info.sampleRate, oldRate);

    panel->getSidePanel().showOrHide(true);
    ASSERT_TRUE(PumpUntil([&] { return info.sampleRate == newRate; }, 2100, 50));
    EXPECT_EQ(info.bufferSize, panel->getStatusPage()->BufferSize);
    EXPECT_EQ(info.usbBuffer, panel->getStatusPage()->PlaybackUrbCount);
    panel->getSidePanel().showOrHide(false);

    panel->getLink().stopLink();
    Pump(20);
}

TEST_F(DeviceEventsTest, StatusPollSendsNoClaimWhileHardwareControlIsAllowed)
{
    ASSERT_TRUE(hasDisplay());
    ASSERT_TRUE(SaveSettings([&](PropertiesFile& file) { file.setValue("EnableContrlWhileUIopen", true); }));
    Build();
    ASSERT_TRUE(Connect());
    const auto before = Firmware().Counters().softwareControlClaims;
    Pump(4100, 50);
    EXPECT_EQ(Firmware().Counters().softwareControlClaims, before);
}

// Mute-all: the outputs go out 1 ms after the click, the whole matrix 100 ms after.
TEST_F(DeviceEventsTest, MuteAllSendsTheOutputsFirstAndTheMatrixLater)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    ASSERT_TRUE(Connect());
    Pump(50);
    Click("muteAll");
    Pump(40);
    for (int o = 0; o < 6; ++o) {
        EXPECT_TRUE(Firmware().OutputMuted(o)) << o;
    }
    EXPECT_FALSE(Firmware().CrossPointMuted(0, 0));
    Pump(100);
    EXPECT_TRUE(Firmware().CrossPointMuted(0, 0));
    EXPECT_EQ(DeviceDiffersFromModel(), "");
}

// Factory defaults: the device resets its mix, and 300 ms later the panel
// follows: the default table, strip 0 alone, solos, phases and mute-all off,
// the file saved. The device's own reset gives the same table.
TEST_F(DeviceEventsTest, FactoryFollowUpLeavesThePanelOnTheDevicesDefaultTable)
{
    ASSERT_TRUE(hasDisplay());
    Build();
    ASSERT_TRUE(Connect());
    auto& core = panel->getCore();
    core.model.sendCrossPoint(5, 3, -12.0, true, false);
    core.model.sendCrossPoint(0, 0, -30.0, false, false);
    Click("trg1");
    Click("m_phase1");
    Click("muteAll");
    Pump(200);

    core.sendResetSequence();
    panel->startTimer(MainComponent::TIMER_FACTORY_RESET_FOLLOWUP, MainComponent::factoryResetFollowUpDelayMs);
    Pump(250);
    EXPECT_EQ(core.getSelection(), std::vector<int>{1});  // not yet
    Pump(100);

    EXPECT_EQ(Firmware().Counters().factoryResets, 1u);
    for (int s = 0; s < 8; ++s) {
        for (int d = 0; d < 6; ++d) {
            const bool on = (s == 0 && (d == 0 || d == 2)) || (s == 1 && (d == 1 || d == 3));
            EXPECT_TRUE(RawGain16::nearlyEqual(core.model.m_sourceVolumeArray[s][d], on ? 0.0 : -90.0)) << s << d;
            EXPECT_FALSE(core.model.m_sourceMuteArray[s][d]) << s << d;
        }
    }
    EXPECT_EQ(DeviceDiffersFromModel(), "");
    EXPECT_EQ(core.getSelection(), std::vector<int>{0});
    EXPECT_FALSE(ButtonNamed("m_phase1").getToggleState());
    EXPECT_EQ(Firmware().Phase(), 0);
    EXPECT_FALSE(ButtonNamed("muteAll").getToggleState());
    EXPECT_FALSE(core.model.isMuteAllEngaged());
    EXPECT_FALSE(ButtonNamed("soloOut0").getToggleState());
    auto file = SettingsFile();
    EXPECT_EQ(file->getDoubleValue(PanelSettings::volKey(0, 0), 1.0), 0.0);
    EXPECT_FALSE(file->getBoolValue("Target1", true));
}

// "ResetNextBoot" in the file: the device is reset when the link comes up,
// once; the key is emptied.
TEST_F(DeviceEventsTest, ResetNextBootResetsTheDeviceOnceWhenTheLinkComesUp)
{
    ASSERT_TRUE(hasDisplay());
    ASSERT_TRUE(SaveSettings([&](PropertiesFile& file) { file.setValue("ResetNextBoot", true); }));
    Build();
    ASSERT_TRUE(Connect());
    EXPECT_EQ(Firmware().Counters().factoryResets, 1u);
    panel.reset();
    EXPECT_FALSE(SettingsFile()->getBoolValue("ResetNextBoot", false));

    Build();
    ASSERT_TRUE(Connect());
    EXPECT_EQ(Firmware().Counters().factoryResets, 1u);
}

}  // namespace
}  // namespace devicelinktest
