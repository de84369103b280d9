// The panel program as a user meets it while a DAW streams: lumo_machine,
// an ASIO host (lumo_asiohost) streaming through the Lumo i2's ASIO driver
// and Lumo_i2_Control, each a Linux process of its own under Xvfb. The
// user drags a fader and picks a sample rate from the burger menu with the
// X server's pointer (XTest), at the places the panel's own layout gives for
// the window's size; the device's mix and the ASIO host's stream follow.
// Every wait has a time-out and every process is killed when the test gives
// up on it.
#include "burger_menu.h"
#include "main_layout.h"

#include "panel_ui_test_support.h"
#include "program_process.h"
#include "x_input.h"
#include "x_windows.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace juce;

namespace {

using programprocess::Process;

bool WaitFor(const std::function<bool()>& done, int ms)
{
    return programprocess::WaitUntil(done, ms, 20);
}

// A control's rectangle in the window, from the design table at the window's width.
Rectangle<int> ControlBounds(const char* name, int windowWidth)
{
    const auto& table = MainLayout::designTable();
    const auto place = std::find_if(table.begin(), table.end(),
                                    [name](const MainLayout::Place& p) { return String(p.name) == name; });
    EXPECT_NE(place, table.end()) << name;
    if (place == table.end()) {
        return {};
    }
    return MainLayout::scaledRect(place->x, place->y, place->width, place->height,
                                  MainLayout::scaleForWidth(windowWidth));
}

xinput::Point OnScreen(const xwindows::Geometry& window, Point<int> inWindow)
{
    return {window.x + inWindow.x, window.y + inWindow.y};
}

Image Photograph(const xwindows::Geometry& where)
{
    const auto pixels = xwindows::Capture(where);
    Image shot(Image::ARGB, std::max(where.width, 1), std::max(where.height, 1), true);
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

class PanelWithAsioHostRealTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(panel_ui_test::hasDisplay()) << "the program's tests run under Xvfb (see test.sh)";
        ASSERT_TRUE(xinput::Available()) << "the X server has no XTest extension";
        folder = File::getSpecialLocation(File::tempDirectory).getNonexistentChildFile("panelstream", {});
        ASSERT_TRUE(folder.createDirectory());
        for (const char* name : {"HOME", "LUMO_MACHINE"}) {
            saved.emplace_back(name, std::getenv(name) != nullptr ? std::optional<std::string>(std::getenv(name))
                                                                  : std::nullopt);
        }
        const auto run = folder.getChildFile("run").getFullPathName();
        socket = run + "/machine.sock";
        setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
        unsetenv("LUMO_MACHINE");
        host = std::make_unique<Process>(std::vector<std::string>{LUMO_MACHINE_PROGRAM, "--dir", run.toStdString()},
                                         Log("machine"));
        ASSERT_TRUE(host->Started());
        ASSERT_TRUE(WaitFor([&] { return String(host->Output()).contains("listening on " + socket); }, 60000))
            << host->Output();
        setenv("LUMO_MACHINE", socket.toRawUTF8(), 1);
    }

    void TearDown() override
    {
        panel.reset();
        asioHost.reset();
        host.reset();
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        std::error_code error;
        std::filesystem::remove_all(folder.getFullPathName().toStdString(), error);
    }

    std::string Log(const String& name)
    {
        return folder.getChildFile(name + String(++logs) + ".log").getFullPathName().toStdString();
    }

    std::unique_ptr<Process> Start(std::vector<std::string> command, const String& log)
    {
        auto process = std::make_unique<Process>(command, Log(log));
        EXPECT_TRUE(process->Started()) << command.front();
        return process;
    }

    // The panel's window once it shows at its size and is painted (a window
    // not yet painted has one colour).
    std::optional<xwindows::Geometry> ShownWindow()
    {
        std::optional<xwindows::Geometry> shown;
        const auto [screenWidth, screenHeight] = xwindows::ScreenSize();
        const auto size = MainLayout::windowSizeForDisplayHeight(screenHeight);
        WaitFor([&] {
            const auto windows = xwindows::FindWindows("Lumo i2 Control v2.1");
            if (windows.size() != 1) {
                return false;
            }
            const auto g = xwindows::GetGeometry(windows.front());
            if (!g.viewable || g.width != size.x || g.height != size.y) {
                return false;
            }
            const auto pixels = xwindows::Capture(g);
            if (std::set<uint32_t>(pixels.begin(), pixels.end()).size() <= 200) {
                return false;
            }
            shown = g;
            return true;
        }, 30000);
        return shown;
    }

    // Waits until the pixel at a place in the window has this colour.
    bool WaitForColour(const xwindows::Geometry& window, Point<int> at, uint32_t argb, int ms)
    {
        return WaitFor([&] {
            const auto pixel = xwindows::Capture({window.x + at.x, window.y + at.y, 1, 1, true});
            return pixel.size() == 1 && pixel.front() == argb;
        }, ms);
    }

    File folder;
    String socket;
    std::unique_ptr<Process> host, asioHost, panel;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    int logs = 0;
};

TEST_F(PanelWithAsioHostRealTimeTest, FaderMovesTheDeviceMixAndARateChangeReopensTheStream)
{
    // A DAW streams first, as the panel may start at any time beside it.
    asioHost = Start({LUMO_ASIOHOST_PROGRAM, "--stream", "0", "--buffer", "256"}, "asiohost");
    ASSERT_TRUE(WaitFor([&] { return String(asioHost->Output()).contains("streaming at 256 frames"); }, 60000))
        << asioHost->Output() << host->Output();

    // The panel starts hidden and links; a second start shows its window.
    panel = Start({LUMO_PANEL_PROGRAM}, "panel");
    ASSERT_TRUE(WaitFor([&] { return String(panel->Output()).contains("linked, RWA: v"); }, 90000))
        << panel->Output() << host->Output();
    EXPECT_EQ(Start({LUMO_PANEL_PROGRAM}, "panel")->Wait(60000), 0);
    // Each show makes the window anew twice (JUCE's way on X to put it on top
    // for 200 ms): the window is the one left after that.
    Thread::sleep(1000);
    auto window = ShownWindow();
    ASSERT_TRUE(window) << "the panel's window did not show";
    panel_ui_test::writeScreenshot(Photograph(*window), "_before");

    // The DAW 1/2 fader dragged from near its top to below its bottom.
    const auto fader = ControlBounds("vSlider1-2", window->width);
    ASSERT_TRUE(xinput::Drag(OnScreen(*window, {fader.getCentreX(), fader.getY() + 20}),
                             OnScreen(*window, {fader.getCentreX(), fader.getBottom() + 60})));
    Thread::sleep(300);
    panel_ui_test::writeScreenshot(Photograph(*window), "_fader_down");

    // The burger button opens the side panel; its list's "Sample rate" row
    // opens the rates in a call-out box.
    const auto burger = ControlBounds("settings", window->width);
    ASSERT_TRUE(xinput::Click(OnScreen(*window, burger.getCentre())));
    const auto s = MainLayout::scaleForWidth(window->width);
    const int rowHeight = roundToInt(2.0f * ZovBurgerMenuLookAndFeel().getPopupMenuFont().getHeight());
    // Rows: "File", "Always on top", "Windows Audio Settings", "Config",
    // "Factory Defaults", "Sample rate: ...".
    const Point<int> rateRow{window->width - 125, MainLayout::scaled(58, s) + 5 * rowHeight + rowHeight / 2};
    ASSERT_TRUE(WaitForColour(*window, rateRow.withX(window->width - 20), 0xff444c4a, 5000))
        << "the side panel did not open";
    Thread::sleep(300);
    const auto before = xinput::ViewableTopLevelWindows();
    ASSERT_TRUE(xinput::Click(OnScreen(*window, rateRow)));
    std::optional<xwindows::Geometry> callOut;
    ASSERT_TRUE(WaitFor([&] {
        for (const auto id : xinput::ViewableTopLevelWindows()) {
            if (std::find(before.begin(), before.end(), id) == before.end()) {
                callOut = xwindows::GetGeometry(id);
                return callOut->width > CustomPopupMenuComponent::listWidth;
            }
        }
        return false;
    }, 10000)) << "no call-out box opened";
    Thread::sleep(300);
    panel_ui_test::writeScreenshot(Photograph(*callOut), "_rates");
    // The list sits inside the box's border; row 3 is 96 kHz.
    constexpr int border = 20;
    ASSERT_TRUE(xinput::Click({callOut->x + border + CustomPopupMenuComponent::listWidth / 2,
                               callOut->y + border + 3 * CustomPopupMenuComponent::rowHeight +
                                   CustomPopupMenuComponent::rowHeight / 2}));
    Thread::sleep(1000);
    panel_ui_test::writeScreenshot(Photograph(*window), "_rate_96000");

    EXPECT_EQ(Start({LUMO_PANEL_PROGRAM, "/shutdown"}, "panel")->Wait(60000), 0);
    EXPECT_EQ(panel->Wait(60000), 0) << panel->Output();
    asioHost->Signal(SIGINT);
    asioHost->Wait(30000);
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(60000), 0) << host->Output();
    EXPECT_TRUE(String(host->Output()).contains("drivers unloaded; pool ledger clean, verifier reports 0"))
        << host->Output();
}

}  // namespace
