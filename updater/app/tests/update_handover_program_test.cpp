// The firmware update as a user meets it, with each program a Linux process
// of its own around the machine host lumo_machine, under Xvfb on the wall
// clock: the control panel links to the simulated Lumo i2 (old firmware, so
// it offers "Update Firmware"); a click on that button in the panel's window
// lets the device's ports go and starts the updater through the host; the
// updater makes the panel quit, finds the device and, after its question is
// answered with a click on OK, writes both parts; the device is then
// power-cycled through the host's commands; the updater closes with code 2
// and starts the panel, which links and reports the new versions. The
// device's memory ends equal to the image's parts.
//
// The mouse is the X server's (xdotool): the positions come from the panel's
// layout, the updater's component and JUCE's own alert window layout. Every
// wait has a time-out and every process is killed when the test gives up.
// Screenshots in <build>/screenshots/updater.
//
// It runs only when asked (about two minutes under the sanitizers, and the
// panel's window does not take every click of the X server's pointer yet:
// some runs click "Update Firmware" for a minute without effect):
//
//   LUMO_UPDATE_HANDOVER=1 xvfb-run -a -s "-screen 0 1920x1400x24" build/asan/updater/app/updaterapp_tests --gtest_filter='UpdateHandOver*'

#include "main_layout.h"
#include "program_process.h"
#include "x_windows.h"

#include "firmware_image.h"
#include "firmware_storage.h"
#include "updater_component.h"
#include "window_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace juce;

namespace {

using programprocess::Process;

constexpr char kPanelTitle[] = "Lumo i2 Control v2.1";
constexpr char kUpdaterTitle[] = "LumoFWUpdate16   V2.1.0.0";
constexpr char kQuestionTitle[] = "Lumo i2 firmware upload";

bool WaitFor(const std::function<bool()>& done, int ms)
{
    return programprocess::WaitUntil(done, ms, 50);
}

std::optional<unsigned long> OnlyWindow(const std::string& title)
{
    const auto windows = xwindows::FindWindows(title);
    if (windows.size() != 1 || !xwindows::GetGeometry(windows.front()).viewable) {
        return std::nullopt;
    }
    return windows.front();
}

// The window as it is on the screen.
Image Photograph(const xwindows::Geometry& where)
{
    const auto pixels = xwindows::Capture(where);
    Image shot(Image::ARGB, std::max(1, where.width), std::max(1, where.height), false);
    if (pixels.size() != size_t(where.width) * size_t(where.height)) {
        return shot;
    }
    for (int y = 0; y < where.height; ++y) {
        for (int x = 0; x < where.width; ++x) {
            shot.setPixelAt(x, y, Colour(pixels[size_t(y) * size_t(where.width) + size_t(x)]));
        }
    }
    return shot;
}

// Painted: a window not yet drawn shows one colour or a few.
bool Painted(const xwindows::Geometry& where)
{
    const auto pixels = xwindows::Capture(where);
    return std::set<uint32_t>(pixels.begin(), pixels.end()).size() > 50;
}

void Screenshot(const std::string& title, const String& suffix)
{
    if (const auto window = OnlyWindow(title)) {
        updater_window_test::writeScreenshot(Photograph(xwindows::GetGeometry(*window)), suffix);
    } else {
        ADD_FAILURE() << "no window \"" << title << "\" to photograph for " << suffix;
    }
}

// A left click of the X server's pointer at a point of a window.
bool Click(unsigned long window, Point<int> at)
{
    const auto where = xwindows::GetGeometry(window);
    // The pointer rests a moment first: JUCE takes the move before the press.
    const std::string command = "xdotool mousemove " + std::to_string(where.x + at.x) + " " +
                                std::to_string(where.y + at.y) + " sleep 0.2 click 1";
    return std::system(command.c_str()) == 0;
}

// Where JUCE puts the question's OK button: the same alert window, laid out
// by the same look and feel, in this process.
Point<int> QuestionOkCentre()
{
    std::unique_ptr<AlertWindow> alert(LookAndFeel::getDefaultLookAndFeel().createAlertWindow(
        kQuestionTitle, "Do you want to update\nthe firmware?", "OK", "No", {}, MessageBoxIconType::NoIcon, 2, nullptr));
    for (auto* child : alert->getChildren()) {
        if (auto* button = dynamic_cast<TextButton*>(child); button != nullptr && button->getButtonText() == "OK") {
            return button->getBounds().getCentre();
        }
    }
    ADD_FAILURE() << "the alert window has no OK button";
    return {};
}

std::string Crc(std::span<const std::uint8_t> bytes)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(sim::Crc32(bytes)));
    return text;
}

class UpdateHandOverRealTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("LUMO_UPDATE_HANDOVER") == nullptr) {
            GTEST_SKIP() << "runs with LUMO_UPDATE_HANDOVER=1: the panel's window does not take every click of the "
                            "X server's pointer yet";
        }
        ASSERT_GT(xwindows::ScreenSize().first, 0) << "the program's tests run under Xvfb (see test.sh)";
        folder = File::getSpecialLocation(File::tempDirectory).getNonexistentChildFile("updatehandover", {});
        ASSERT_TRUE(folder.createDirectory());
        for (const char* name : {"HOME", "TMPDIR", "LUMO_MACHINE"}) {
            saved.emplace_back(name, std::getenv(name) != nullptr ? std::optional<std::string>(std::getenv(name))
                                                                  : std::nullopt);
        }
        // The programs' settings and the updater's log and firmware files go to the test's folder.
        setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
        setenv("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);
        unsetenv("LUMO_MACHINE");
        socket = folder.getChildFile("run/machine.sock").getFullPathName().toStdString();

        // The host reads its commands from a named pipe this test writes.
        const std::string commands = folder.getChildFile("commands").getFullPathName().toStdString();
        ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
        commandPipe = ::open(commands.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(commandPipe, 0);
        host = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" <\"$0\"", commands, LUMO_MACHINE_PROGRAM, "--dir",
                                     folder.getChildFile("run").getFullPathName().toStdString(), "--commands",
                                     "--program", std::string("Lumo_i2_Control.exe=") + LUMO_PANEL_PROGRAM,
                                     "--program", std::string("Lumoi2FWUpdater.exe=") + LUMO_UPDATER_PROGRAM},
            Log("machine"));
        ASSERT_TRUE(host->Started());
        ASSERT_TRUE(WaitFor([&] { return host->Output().find("listening on " + socket) != std::string::npos; },
                            60000))
            << host->Output();
        setenv("LUMO_MACHINE", socket.c_str(), 1);
    }

    void TearDown() override
    {
        if (!host) {
            return;   // skipped
        }
        host.reset();
        if (commandPipe >= 0) {
            ::close(commandPipe);
        }
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        // The programs' logs stay for a look after a failure.
        if (HasFailure()) {
            std::printf("the programs' logs are in %s\n", folder.getFullPathName().toRawUTF8());
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(folder.getFullPathName().toStdString(), error);
    }

    std::string Log(const String& name)
    {
        return folder.getChildFile(name + String(++logs) + ".log").getFullPathName().toStdString();
    }

    // One command to the host; its answer line.
    std::string Command(const std::string& line)
    {
        const size_t from = host->Output().size();
        const std::string text = line + "\n";
        if (::write(commandPipe, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return {};
        }
        std::string answer;
        WaitFor(
            [&] {
                const std::string output = host->Output();
                const size_t at = output.find("lumo_machine: ", from);
                const size_t end = at == std::string::npos ? at : output.find('\n', at);
                if (end == std::string::npos) {
                    return false;
                }
                answer = output.substr(at, end - at);
                return true;
            },
            30000);
        return answer;
    }

    std::string UpdaterLog() const
    {
        return folder.getChildFile("LumoUpdate.log").loadFileAsString().toStdString();
    }

    File folder;
    std::string socket;
    int commandPipe = -1;
    std::unique_ptr<Process> host;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    int logs = 0;
};

TEST_F(UpdateHandOverRealTimeTest, PanelStartsTheUpdaterWhichWritesTheDeviceAndHandsBackAfterThePowerCycle)
{
    const auto image = CombinedFirmwareImage::embedded();
    const std::string memoryCommand =
        "memory " + std::to_string(image.stcPart().size()) + " " + std::to_string(image.rwaPart().size());
    const std::string imageCrcs = "STC " + std::to_string(image.stcPart().size()) + " bytes crc32 " +
                                  Crc(image.stcPart()) + ", RWA " + std::to_string(image.rwaPart().size()) +
                                  " bytes crc32 " + Crc(image.rwaPart());
    {
        const std::string before = Command(memoryCommand);
        EXPECT_EQ(before.find(imageCrcs), std::string::npos) << before;
        EXPECT_NE(before.find("running STC 0105, RWA 0105"), std::string::npos) << before;
    }

    // The panel, started as the user starts it, links to the device with its old firmware.
    auto panel = std::make_unique<Process>(std::vector<std::string>{LUMO_PANEL_PROGRAM}, Log("panel"));
    ASSERT_TRUE(WaitFor([&] { return panel->Output().find("linked, RWA: v") != std::string::npos; }, 90000))
        << panel->Output() << host->Output();
    EXPECT_NE(panel->Output().find("linked, RWA: v1.05, STC: v1.05"), std::string::npos) << panel->Output();

    // A second start shows its window; it offers the update once its version check has run.
    EXPECT_EQ(Process({LUMO_PANEL_PROGRAM}, Log("panel")).Wait(60000), 0);
    std::optional<unsigned long> panelWindow;
    ASSERT_TRUE(WaitFor([&] { return (panelWindow = OnlyWindow(kPanelTitle)).has_value(); }, 30000));
    // JUCE makes a shown window anew once more on X (to put it on top): the one left after that.
    Thread::sleep(1000);
    ASSERT_TRUE(WaitFor([&] { return (panelWindow = OnlyWindow(kPanelTitle)) && Painted(xwindows::GetGeometry(*panelWindow)); },
                        30000));
    const auto panelSize = xwindows::GetGeometry(*panelWindow);
    const auto update =
        MainLayout::updateButtonBounds(MainLayout::scaleForWidth(panelSize.width)).getCentre();

    // The button shows ten seconds after the link; a click before that meets the background.
    bool updaterStarted = false;
    for (int attempt = 0; attempt < 30 && !updaterStarted; ++attempt) {
        if (attempt == 12) {
            Screenshot(kPanelTitle, "_panel_offers_update");
        }
        if (const auto window = OnlyWindow(kPanelTitle)) {
            // A click on the window's background first makes it the active one.
            ASSERT_TRUE(Click(*window, {MainLayout::scaled(60, MainLayout::scaleForWidth(panelSize.width)), 60}));
            ASSERT_TRUE(Click(*window, update));
        }
        updaterStarted = WaitFor([&] { return OnlyWindow(kUpdaterTitle).has_value(); }, 1000);
    }
    ASSERT_TRUE(updaterStarted) << "windows titled \"Lumo i2\" (the panel's messages): "
                                << xwindows::FindWindows("Lumo i2").size() << "\n"
                                << panel->Output() << host->Output();

    // The updater asks the panel to quit; the panel ends and lets the device go.
    EXPECT_EQ(panel->Wait(60000), 0) << panel->Output();

    // The updater finds the device (Update enabled) and asks before it writes.
    std::optional<unsigned long> updaterWindow;
    ASSERT_TRUE(WaitFor([&] { return (updaterWindow = OnlyWindow(kUpdaterTitle)) && Painted(xwindows::GetGeometry(*updaterWindow)); },
                        30000));
    const Point<int> updaterUpdate(UpdaterMainComponent::contentWidth / 2, 165 + 15);
    std::optional<unsigned long> question;
    Thread::sleep(500);
    Screenshot(kUpdaterTitle, "_updater_start");

    for (int attempt = 0; attempt < 30 && !question; ++attempt) {
        ASSERT_TRUE(Click(*updaterWindow, {20, 150}));
        ASSERT_TRUE(Click(*updaterWindow, updaterUpdate));
        WaitFor([&] { return (question = OnlyWindow(kQuestionTitle)).has_value(); }, 1000);
    }
    ASSERT_TRUE(question) << UpdaterLog();
    // Without a compositor the screen shows the window below until the question is drawn.
    ASSERT_TRUE(WaitFor([&] { return Painted(xwindows::GetGeometry(*question)); }, 10000));
    Thread::sleep(1000);
    Screenshot(kQuestionTitle, "_question");
    // A click the window did not take is given again while the question stays.
    const Point<int> ok = QuestionOkCentre();
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        if (const auto window = OnlyWindow(kQuestionTitle)) {
            ASSERT_TRUE(Click(*window, ok));
        }
        answered = WaitFor([&] { return !OnlyWindow(kQuestionTitle); }, 1500);
    }
    ASSERT_TRUE(answered) << UpdaterLog();

    // Both parts go to the device, the bar moving; the window then asks for
    // the power cycle. The log says where the update is (the STC part's
    // messages are numbered, the flash's steps named).
    bool midStc = false;
    bool midRwa = false;
    const bool done = WaitFor(
        [&] {
            const std::string log = UpdaterLog();
            if (!midStc && log.find("Sent message number 800") != std::string::npos) {
                Screenshot(kUpdaterTitle, "_mid_stc");
                midStc = true;
            }
            if (!midRwa && log.find("RWA part: flash step write") != std::string::npos) {
                Thread::sleep(150);
                Screenshot(kUpdaterTitle, "_mid_rwa");
                midRwa = true;
            }
            return log.find("Done shows") != std::string::npos;
        },
        180000);
    EXPECT_TRUE(midStc && midRwa) << UpdaterLog();
    ASSERT_TRUE(done) << UpdaterLog();
    Thread::sleep(300);
    Screenshot(kUpdaterTitle, "_done");
    {
        const std::string written = Command(memoryCommand);
        EXPECT_NE(written.find(imageCrcs), std::string::npos) << written;
        EXPECT_NE(written.find("0 protocol violations"), std::string::npos) << written;
    }

    // The power cycle: the updater closes on the removal with code 2 and starts the panel.
    EXPECT_EQ(Command("unplug"), "lumo_machine: unplugged the Lumo i2 from port 1, its power off");
    EXPECT_TRUE(WaitFor([&] { return OnlyWindow("App will close").has_value(); }, 10000));
    Screenshot("App will close", "_closing");
    EXPECT_EQ(Command("plug"), "lumo_machine: plugged the Lumo i2 into port 1, its power on");
    EXPECT_TRUE(WaitFor([&] { return UpdaterLog().find("The updater ends with code 2.") != std::string::npos; }, 30000))
        << UpdaterLog();
    EXPECT_TRUE(WaitFor([&] { return !OnlyWindow(kUpdaterTitle); }, 30000));

    // The panel the updater started links and reports the new versions (its
    // output goes to the host's, which started it).
    EXPECT_TRUE(WaitFor([&] { return host->Output().find("linked, RWA: v2.01, STC: v2.01") != std::string::npos; },
                        90000))
        << host->Output();
    {
        const std::string after = Command(memoryCommand);
        EXPECT_NE(after.find(imageCrcs), std::string::npos) << after;
        EXPECT_NE(after.find("running STC 0201, RWA 0201; 0 protocol violations"), std::string::npos) << after;
    }

    // The host's end: the panel it runs ends with it, and nothing is left in the drivers.
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(60000), 0) << host->Output();
    EXPECT_NE(host->Output().find("drivers unloaded; pool ledger clean, verifier reports 0"), std::string::npos)
        << host->Output();
}

}  // namespace
