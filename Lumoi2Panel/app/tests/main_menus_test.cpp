// The main component's menus and actions on a machine with Lumoi2DRV and
// ZovMidiport on the simulated Lumo i2: the menus with and without a
// driver, the rate, USB-buffer and latency items reaching the driver and
// the ASIO driver's pipe, routing presets through the dialog into the
// driver, the factory defaults, and the updater's start.
#include "main_component.h"
#include "routing_presets.h"
#include "updater_start.h"

#include "panel_window_fixture.h"
#include "midi_link_fixture.h"
#include "panel_ui_test_support.h"

#include "device_access.h"
#include "gateway_pipes.h"
#include "pipe_client.h"
#include "zovmidiport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace juce;
using namespace panel_ui_test;

namespace devicelinktest {
namespace {

// What JUCE's logger is given while the test runs.
class RecordingLogger : public Logger {
public:
    RecordingLogger() { setCurrentLogger(this); }
    ~RecordingLogger() override { setCurrentLogger(nullptr); }
    void logMessage(const String& message) override { lines.add(message); }
    StringArray lines;
};

class MainMenusTest : public PanelWindowTest {
protected:
    MainMenusTest() : PanelWindowTest("panelmenus")
    {
        folder.createDirectory();
    }

    void TearDown() override
    {
        // The stand-in updaters have returned; their threads are joined here.
        platform::gateway::WaitForPrograms();
        ModalComponentManager::getInstance()->cancelAllModalComponents();
        runMessageLoopFor(50);
        PanelWindowTest::TearDown();
        folder.deleteRecursively();
    }

    void Build()
    {
        panel = std::make_unique<MainComponent>(folder.getChildFile("settings"));
        panel->setSize(372, 816);
    }

    bool Connected() { return panel->getLink().getState() == LinkState::Connected && panel->areControlsEnabled(); }

    void BuildConnected()
    {
        Build();
        ASSERT_TRUE(PumpUntil([&] { return Connected(); }, 3000));
    }

    // A menu as "id text [enabled] [ticked]" lines, sub-menus as their title
    // followed by their items indented.
    static StringArray Describe(const PopupMenu& menu, const String& indent = {})
    {
        StringArray lines;
        for (PopupMenu::MenuItemIterator it(menu); it.next();) {
            const auto& item = it.getItem();
            if (item.subMenu != nullptr) {
                lines.add(indent + "> " + item.text);
                lines.addArray(Describe(*item.subMenu, indent + "  "));
                continue;
            }
            lines.add(indent + String(item.itemID) + " " + item.text + (item.isEnabled ? "" : " (off)") +
                      (item.isTicked ? " (ticked)" : ""));
        }
        return lines;
    }

    StringArray Menu(int index) { return Describe(panel->getMenuForIndex(index, {})); }

    // Instances of the ASIO driver's pipe, as its server makes them.
    static std::vector<HANDLE> Listen(int instances)
    {
        std::vector<HANDLE> servers;
        for (int i = 0; i < instances; ++i) {
            servers.push_back(CreateNamedPipeW(kAsioPipeClientName, PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, instances, 20, 20, 120000,
                                               nullptr));
        }
        return servers;
    }

    // The text one connection carried (up to its first zero).
    static std::string Received(HANDLE server)
    {
        std::string bytes(64, '\0');
        DWORD read = 0;
        if (!ReadFile(server, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
            return "<nothing>";
        }
        CloseHandle(server);
        return std::string(bytes.c_str());
    }

    // No message came over this instance before: a probe sent now is the first it reads.
    static bool NothingSentTo(HANDLE server)
    {
        sendPipeMessage("probe");
        return Received(server) == "probe";
    }

    // Whether `lines` holds `expected` in this order (other lines may come between).
    static bool InOrder(const StringArray& lines, std::initializer_list<String> expected)
    {
        int at = 0;
        for (const auto& line : expected) {
            while (at < lines.size() && lines[at] != line) {
                ++at;
            }
            if (at++ >= lines.size()) {
                return false;
            }
        }
        return true;
    }

    size_t ProcessHandles() { return Processes().Handles(panelProcess.Get()).Count(); }

    static CNTRL_SETTINGS_BLOCK DriverBlock()
    {
        CNTRL_SETTINGS_BLOCK block{};
        EXPECT_TRUE(copySettingsBlock(&block));
        return block;
    }

    static bool SameRouting(const CNTRL_SETTINGS_BLOCK& a, const CNTRL_SETTINGS_BLOCK& b)
    {
        const auto x = RoutingPresets::routingPartOf(a), y = RoutingPresets::routingPartOf(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }

    // Two routes the dialog can draw, and one mix toggle.
    static CNTRL_SETTINGS_BLOCK PresetRouting()
    {
        CNTRL_SETTINGS_BLOCK block{};
        block.MixVirtual12 = 1;
        block.Routes[CLIENT_SLOT_WAVERT * 6 + 0] = {1, 0, CLIENT_SLOT_ASIO, 0, 1, 0, 0};  // WDM out 1 -> ASIO in 2
        block.Routes[CLIENT_SLOT_ASIO * 6 + 1].InAct = 1;
        block.Routes[CLIENT_SLOT_PHYSICAL * 6 + 2] = {1, 0, CLIENT_SLOT_WAVERT, 0, 4, 0, 0};  // input 3 -> WDM in 5
        block.Routes[CLIENT_SLOT_WAVERT * 6 + 4].InAct = 1;
        return block;
    }

    File WriteFile(const String& name, const void* data, size_t size)
    {
        auto file = folder.getChildFile(name);
        EXPECT_TRUE(size == 0 ? file.replaceWithText({}) : file.replaceWithData(data, size));
        return file;
    }

    File folder = File::getSpecialLocation(File::tempDirectory).getNonexistentChildFile("panelmenus", {});
    midilinktest::ControlPort controlPort{device, Clock()};
};

//==============================================================================
TEST_F(MainMenusTest, MenusWithoutADriverShowNoValuesAndNoTicks)
{
    ASSERT_TRUE(hasDisplay());
    Unplug();
    Build();
    EXPECT_EQ(panel->getMenuBarNames(), StringArray("File", "Config", "Vireo", "Help"));
    EXPECT_EQ(Menu(0), StringArray("8192 Always on top", "8193 Windows Audio Settings"));
    EXPECT_EQ(Menu(1), StringArray({"8195 Factory Defaults", "> Sample rate: ", "  8448 44100  Hz", "  8449 48000  Hz",
                                    "  8450 88200  Hz", "  8451 96000  Hz", "  8452 176400 Hz", "  8453 192000 Hz",
                                    "> USB Buffer: ", "  8704 2", "  8705 3", "  8706 4", "  8707 5", "  8708 6",
                                    "  8709 7", "> Latency: ", "  8960 32   samples", "  8961 64   samples",
                                    "  8962 128  samples", "  8963 256  samples", "  8964 512  samples",
                                    "  8965 1024 samples", "  8966 2048 samples"}));
    EXPECT_EQ(Menu(2), StringArray("8197 Routing", "9216 Load", "9217 Save", "9218 Reset"));
    EXPECT_EQ(Menu(3), StringArray("8200 Check for FW Update", "8201 Allow hardware control", "8199 About"));
    EXPECT_TRUE(Menu(4).isEmpty());
    EXPECT_TRUE(Menu(-1).isEmpty());

    // The Vireo items follow the component's enabled state; the hardware
    // control item its switch.
    panel->setEnabled(false);
    EXPECT_EQ(Menu(2), StringArray("8197 Routing (off)", "9216 Load (off)", "9217 Save (off)", "9218 Reset (off)"));
    panel->setEnabled(true);
    const bool allowed = Menu(3)[1].endsWith("(ticked)");
    panel->menuItemSelected(MainComponent::MENU_ALLOW_HARDWARE_CONTROL, 3);
    EXPECT_EQ(Menu(3)[1], allowed ? "8201 Allow hardware control" : "8201 Allow hardware control (ticked)");
    panel->menuItemSelected(MainComponent::MENU_ALLOW_HARDWARE_CONTROL, 3);
    EXPECT_EQ(Menu(3)[1], allowed ? "8201 Allow hardware control (ticked)" : "8201 Allow hardware control");

    // Items that need the driver do nothing without one, and no "sr" is sent.
    std::vector<HANDLE> servers = Listen(1);
    panel->menuItemSelected(MainComponent::MENU_SAMPLE_RATE_FIRST + 3, 1);
    panel->menuItemSelected(MainComponent::MENU_USB_BUFFER_FIRST + 1, 1);
    panel->menuItemSelected(MainComponent::MENU_PRESET_RESET, 2);
    EXPECT_TRUE(NothingSentTo(servers[0]));
}

TEST_F(MainMenusTest, MenusWithADriverShowItsValuesTicksAndTheRoutingState)
{
    ASSERT_TRUE(hasDisplay());
    BuildConnected();
    ASSERT_TRUE(setDeviceSampleRate(96000.0));
    ASSERT_TRUE(setUsbBuffer(5));
    ASSERT_TRUE(getDeviceHandleSet(false)->setBufferSize(128, 0));

    const auto config = Menu(1);
    EXPECT_EQ(config[1], "> Sample rate: 96000");
    EXPECT_EQ(config[8], "> USB Buffer: 5");
    EXPECT_EQ(config[15], "> Latency: 128");
    StringArray ticked;
    for (const auto& line : config) {
        if (line.endsWith("(ticked)")) {
            ticked.add(line.trim());
        }
    }
    EXPECT_EQ(ticked, StringArray("8451 96000  Hz (ticked)", "8707 5 (ticked)", "8962 128  samples (ticked)"));

    // Routing is ticked while the mapped status page says routing is active.
    CNTRL_STATUS_PAGE page{};
    panel->statusPageAddress = &page;
    EXPECT_EQ(Menu(2)[0], "8197 Routing");
    page.RoutingActive = 1;
    EXPECT_EQ(Menu(2)[0], "8197 Routing (ticked)");
    panel->statusPageAddress = nullptr;
    EXPECT_EQ(Menu(2)[0], "8197 Routing");

    // The burger menu shows the same model, with the values in its rows.
    panel->refreshMenus();
    runMessageLoopFor(50);
    StringArray rows;
    for (const auto& row : panel->getBurgerMenu().getRows()) {
        rows.add(row.item.text);
    }
    EXPECT_TRUE(rows.contains("Sample rate: 96000")) << rows.joinIntoString("|");
    EXPECT_TRUE(rows.contains("Check for FW Update")) << rows.joinIntoString("|");

    // As a user sees it: the side panel open on the menus.
    panel->addToDesktop(0);
    panel->setVisible(true);
    panel->getBurgerButton().triggerClick();
    ASSERT_TRUE(runMessageLoopUntil([&] { return panel->getSidePanel().isPanelShowing(); }, 2000));
    runMessageLoopFor(400);
    writeScreenshot(snapshot(*panel), "_side_panel_menus");
    panel->removeFromDesktop();
}

// Each item reaches the driver, and the ASIO driver's pipe hears the rate
// the driver runs afterwards and the buffer size twice.
TEST_F(MainMenusTest, RateUsbBufferAndLatencyItemsReachTheDriverAndThePipe)
{
    ASSERT_TRUE(hasDisplay());
    BuildConnected();

    struct Case {
        int id;
        std::vector<std::string> pipe;
        std::function<bool()> driverHasIt;
    };
    const std::vector<Case> cases = {
        {8449, {"sr48000"}, [] { return getDeviceSampleRate() == 48000.0; }},
        {8453, {"sr192000"}, [] { return getDeviceSampleRate() == 192000.0; }},
        {8448, {"sr44100"}, [] { return getDeviceSampleRate() == 44100.0; }},
        {8963, {"lc256", "lc256"}, [] { return getDeviceHandleSet(false)->getBufferSize() == 256u; }},
        {8960, {"lc32", "lc32"}, [] { return getDeviceHandleSet(false)->getBufferSize() == 32u; }},
        {8704, {}, [] { return getUsbBuffer() == 2; }},
        {8709, {}, [] { return getUsbBuffer() == 7; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<HANDLE> servers = Listen(2);
        panel->menuItemSelected(c.id, 1);
        EXPECT_TRUE(c.driverHasIt());
        for (size_t i = 0; i < 2; ++i) {
            if (i < c.pipe.size()) {
                EXPECT_EQ(Received(servers[i]), c.pipe[i]);
            } else {
                EXPECT_TRUE(NothingSentTo(servers[i]));
            }
        }
    }
    // The device's clock refuses 96 kHz: the pipe hears the rate the driver kept.
    device.AddControlFault({sim::SetupPattern{0x21, 0x01, 0x0100, 0x0100}, 20, sim::ControlFaultAction::Stall});
    std::vector<HANDLE> servers = Listen(1);
    panel->menuItemSelected(MainComponent::MENU_SAMPLE_RATE_FIRST + 3, 1);
    EXPECT_EQ(getDeviceSampleRate(), 44100.0);
    EXPECT_EQ(Received(servers[0]), "sr44100");

    // The menus show what the driver now has.
    EXPECT_EQ(Menu(1)[1], "> Sample rate: 44100");
    EXPECT_EQ(Menu(1)[8], "> USB Buffer: 7");
    EXPECT_EQ(Menu(1)[15], "> Latency: 32");
}

//==============================================================================
// A preset saved from the dialog loads back into the dialog and the driver;
// a damaged one loads corrected with a message; an empty one applies nothing.
TEST_F(MainMenusTest, PresetsRoundTripThroughTheDialogAndTheDriver)
{
    ASSERT_TRUE(hasDisplay());
    BuildConnected();
    auto& dialog = panel->getRoutingDialog();

    // The driver holds a routing; Routing shows it in the dialog.
    const auto routing = PresetRouting();
    ASSERT_TRUE(writeRoutingBlock(routing));
    panel->menuItemSelected(MainComponent::MENU_ROUTING, 2);
    EXPECT_TRUE(panel->getVireoWindow().isVisible());
    EXPECT_EQ(dialog.getConnections().size(), 2);
    EXPECT_TRUE(SameRouting(dialog.routingBlock(), routing));

    // Save what the dialog shows, then reset: dialog and driver are empty.
    const auto file = folder.getChildFile("studio.Lumoi2Vireo");
    ASSERT_TRUE(panel->saveRoutingPreset(file));
    EXPECT_EQ(file.getSize(), 860);
    EXPECT_EQ(panel->getSettings().getProperties().getValue("LastVRSettingsFilePath"), file.getFullPathName());
    panel->menuItemSelected(MainComponent::MENU_PRESET_RESET, 2);
    EXPECT_EQ(dialog.getConnections().size(), 0);
    EXPECT_TRUE(SameRouting(DriverBlock(), {}));

    // Load it: the same routing in the dialog and in the driver, the rest of
    // the driver's block untouched.
    const auto rateBefore = DriverBlock().SampleRate;
    panel->getVireoWindow().setVisible(false);
    panel->loadRoutingPreset(file);
    EXPECT_TRUE(panel->getVireoWindow().isVisible());
    EXPECT_EQ(dialog.getConnections().size(), 2);
    EXPECT_TRUE(SameRouting(DriverBlock(), routing));
    EXPECT_EQ(DriverBlock().SampleRate, rateBefore);
    EXPECT_TRUE(panel->lastPresetMessage.isEmpty());
    runMessageLoopFor(100);
    writeScreenshot(snapshot(panel->getVireoWindow()), "_preset_loaded");

    // A port of 6 in one route: loaded with that route off, and the user told.
    auto damaged = routing;
    damaged.Routes[CLIENT_SLOT_PHYSICAL * 6 + 2].Port = 6;
    damaged.SampleRate = 12345;
    const auto bad = WriteFile("bad.Lumoi2Vireo", &damaged, sizeof damaged);
    panel->loadRoutingPreset(bad);
    EXPECT_TRUE(panel->lastPresetMessage.startsWith("Sorry ! Unfortunately"));
    EXPECT_EQ(DriverBlock().Routes[CLIENT_SLOT_PHYSICAL * 6 + 2].OutAct, 0);
    EXPECT_EQ(DriverBlock().Routes[CLIENT_SLOT_PHYSICAL * 6 + 2].Port, 0);
    EXPECT_EQ(DriverBlock().Routes[0].OutAct, 1);
    EXPECT_EQ(DriverBlock().SampleRate, rateBefore);
    EXPECT_EQ(dialog.getConnections().size(), 1);
    runMessageLoopFor(100);
    ModalComponentManager::getInstance()->cancelAllModalComponents();

    // An empty file and a missing one apply nothing; the path is kept.
    const auto before = DriverBlock();
    for (const auto& nothing : {WriteFile("empty.Lumoi2Vireo", nullptr, 0), folder.getChildFile("missing.Lumoi2Vireo")}) {
        panel->lastPresetMessage.clear();
        panel->loadRoutingPreset(nothing);
        EXPECT_TRUE(SameRouting(DriverBlock(), before));
        EXPECT_EQ(dialog.getConnections().size(), 1);
        EXPECT_TRUE(panel->lastPresetMessage.isEmpty());
        EXPECT_EQ(panel->getSettings().getProperties().getValue("LastVRSettingsFilePath"), nothing.getFullPathName());
    }

    // A save that cannot be written says so and leaves no file.
    const auto nowhere = folder.getChildFile("no/such/folder.Lumoi2Vireo");
    EXPECT_FALSE(panel->saveRoutingPreset(nowhere));
    EXPECT_TRUE(panel->lastPresetMessage.contains(nowhere.getFullPathName()));
    EXPECT_FALSE(nowhere.exists());
}

TEST_F(MainMenusTest, TheRoutingDialogOpensOnTheSideWithMoreRoom)
{
    ASSERT_TRUE(hasDisplay());
    Unplug();
    Build();
    panel->addToDesktop(0);
    const auto screen = panel->getParentMonitorArea();
    auto& window = panel->getVireoWindow();
    for (const bool nearRightEdge : {false, true}) {
        SCOPED_TRACE(nearRightEdge);
        panel->setTopLeftPosition(nearRightEdge ? screen.getRight() - panel->getWidth() - 10 : screen.getX() + 10,
                                  screen.getY() + 20);
        panel->menuItemSelected(MainComponent::MENU_ROUTING, 2);
        runMessageLoopFor(50);
        const auto at = panel->getScreenPosition();
        EXPECT_EQ(window.getY(), at.y);
        EXPECT_EQ(window.getX(), nearRightEdge ? at.x - window.getWidth() : at.x + panel->getWidth());
        EXPECT_FALSE(window.isAlwaysOnTop());
    }
    panel->removeFromDesktop();
}

//==============================================================================
TEST_F(MainMenusTest, ActionMessagesMatchExactly)
{
    ASSERT_TRUE(hasDisplay());
    Unplug();
    Build();
    DocumentWindow window("Lumo i2 Control", Colours::black, 0);
    window.setContentNonOwned(panel.get(), true);
    for (const char* ignored : {"Try_icon_clicked", "try_icon_clicked ", "try_icon", ""}) {
        panel->actionListenerCallback(ignored);
        EXPECT_FALSE(window.isVisible()) << ignored;
    }
    panel->actionListenerCallback("try_icon_clicked");
    EXPECT_TRUE(window.isVisible());
    panel->actionListenerCallback("try_icon_clicked");
    EXPECT_TRUE(window.isVisible());
    window.clearContentComponent();
}

// The factory defaults put the driver back (48 kHz, 4 USB buffers, 256
// frames, no routing, loopback setting 0), reset the device's mix and ask
// it for its serial number and versions.
TEST_F(MainMenusTest, FactoryDefaultsResetTheDriverAndTheDevice)
{
    ASSERT_TRUE(hasDisplay());
    BuildConnected();
    ASSERT_TRUE(setDeviceSampleRate(96000.0));
    ASSERT_TRUE(setUsbBuffer(6));
    auto block = PresetRouting();
    ASSERT_TRUE(writeRoutingBlock(block));
    CNTRL_SETTINGS_BLOCK whole{};
    ASSERT_TRUE(getDeviceHandleSet(false)->readSettings(&whole));
    whole.LoopbackSetting = 1;
    ASSERT_TRUE(getDeviceHandleSet(false)->writeSettings(whole));
    const auto framesBefore = controlPort.FramesReceived().size();

    panel->menuItemSelected(MainComponent::MENU_FACTORY_DEFAULTS, 1);
    ASSERT_TRUE(PumpUntil([&] { return controlPort.FramesReceived().size() >= framesBefore + 6; }, 500));
    PumpUntil([] { return false; }, 20);

    const auto driver = DriverBlock();
    EXPECT_EQ(driver.SampleRate, 48000);
    EXPECT_EQ(driver.PlaybackUrbCount, 4);
    EXPECT_EQ(getDeviceHandleSet(false)->getBufferSize(), 256u);
    EXPECT_TRUE(SameRouting(driver, {}));
    EXPECT_EQ(driver.LoopbackSetting, 0);
    EXPECT_EQ(panel->getCore().deviceInfo.sampleRate, 48000.0);
    EXPECT_EQ(panel->getCore().deviceInfo.usbBuffer, 4u);
    EXPECT_EQ(panel->getCore().deviceInfo.bufferSize, 256u);

    // 7D 00 then 7C 00 reach the device in that order, before the questions.
    std::vector<std::uint8_t> commands;
    const auto frames = controlPort.FramesReceived();
    for (size_t i = framesBefore; i < frames.size(); ++i) {
        if (frames[i].size() > 5) {
            commands.push_back(frames[i][5]);
        }
    }
    const auto prepare = std::find(commands.begin(), commands.end(), 0x7d);
    ASSERT_NE(prepare, commands.end());
    ASSERT_NE(prepare + 1, commands.end());
    EXPECT_EQ(prepare[1], 0x7c);
}

//==============================================================================
// The updater starts with no arguments once the panel has let go of the
// device's ports; the panel keeps nothing of it and finds the device again.
TEST_F(MainMenusTest, TheUpdaterStartsWithoutArgumentsAfterThePortsAreReleased)
{
    ASSERT_TRUE(hasDisplay());
    BuildConnected();
    const auto path = UpdaterStart::toSystemPath(panel->updaterProgram.getFullPathName());
    EXPECT_TRUE(panel->updaterProgram.getFullPathName().endsWith("/Lumoi2FWUpdater.exe"));

    struct Seen {
        std::atomic<int> starts{0};
        std::u16string commandLine;
        std::atomic<int> linkState{-1};
    };
    static Seen seen;
    seen.starts = 0;
    static MainComponent* current = nullptr;
    current = panel.get();
    platform::gateway::RegisterProgram(path, [](const std::u16string& commandLine) -> ULONG {
        seen.commandLine = commandLine;
        seen.linkState = (int) current->getLink().getState();
        seen.starts.fetch_add(1);
        return 0;
    });
    RecordingLogger log;
    panel->menuItemSelected(MainComponent::MENU_CHECK_FW_UPDATE, 3);
    EXPECT_NE(panel->getLink().getState(), LinkState::Connected);
    ASSERT_TRUE(WaitUntil([] { return seen.starts.load() == 1; }));
    platform::gateway::UnregisterProgram(path);

    EXPECT_EQ(seen.commandLine, u"\"" + path + u"\"");
    EXPECT_TRUE(seen.linkState == (int) LinkState::Idle || seen.linkState == (int) LinkState::Scanning) << seen.linkState;
    EXPECT_TRUE(InOrder(log.lines, {"openUpadter", "launchExternalExe: " + panel->updaterProgram.getFullPathName(),
                                    "Exe gefunden... mach weiter...", "start exe..", "EXE wurde gestartet!"}))
        << log.lines.joinIntoString("|");
    EXPECT_FALSE(log.lines.contains("EXE konnte nicht gestartet werden!"));

    // Started again while the link waits: no handle of the updater stays with the panel.
    ASSERT_EQ(panel->getLink().getState(), LinkState::Scanning);
    platform::gateway::RegisterProgram(path, [](const std::u16string&) -> ULONG {
        seen.starts.fetch_add(1);
        return 0;
    });
    const auto handlesBefore = ProcessHandles();
    EXPECT_TRUE(launchExternalExe(panel->updaterProgram, {}));
    ASSERT_TRUE(WaitUntil([] { return seen.starts.load() == 2; }));
    platform::gateway::UnregisterProgram(path);
    EXPECT_TRUE(WaitUntil([&] { return ProcessHandles() == handlesBefore; })) << ProcessHandles() << " " << handlesBefore;
}

TEST_F(MainMenusTest, AMissingUpdaterIsLoggedAndTheDeviceIsBackWithinASecond)
{
    ASSERT_TRUE(hasDisplay());
    BuildConnected();
    panel->updaterProgram = folder.getChildFile("Lumoi2FWUpdater.exe");

    RecordingLogger log;
    panel->openUpadter();
    EXPECT_TRUE(InOrder(log.lines, {"openUpadter", "launchExternalExe: " + panel->updaterProgram.getFullPathName(),
                                    "Exe nicht gefunden...", "start exe..", "EXE konnte nicht gestartet werden!"}))
        << log.lines.joinIntoString("|");
    EXPECT_FALSE(log.lines.contains("EXE wurde gestartet!"));
    EXPECT_EQ(panel->getLink().getState(), LinkState::Scanning);

    // No port is looked for during the first half second; the link is up again within about a second.
    EXPECT_FALSE(PumpUntil([&] { return panel->getLink().getState() != LinkState::Scanning; }, 450));
    EXPECT_TRUE(PumpUntil([&] { return Connected(); }, 1200 - 450));
}

}  // namespace
}  // namespace devicelinktest
