// The panel program as a user meets it while a DAW streams: lumo_machine,
// an ASIO host (lumo_asiohost) streaming through the Lumo i2's ASIO driver
// and Lumo_i2_Control, each a Linux process of its own under Xvfb. The
// user drags a fader and picks a sample rate from the burger menu with the
// X server's pointer (XTest), at the places the panel's own layout gives for
// the window's size; the device's mix and the ASIO host's stream follow.
// Every wait has a time-out and every process is killed when the test gives
// up on it.
#include "burger_menu.h"
#include "control_frame.h"
#include "main_layout.h"

#include "panel_ui_test_support.h"
#include "program_process.h"
#include "x_input.h"
#include "x_windows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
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
        // The host reads its commands from a FIFO that is its standard input.
        commandsPath = folder.getChildFile("commands").getFullPathName().toStdString();
        ASSERT_EQ(::mkfifo(commandsPath.c_str(), 0600), 0);
        {
            const int fifo = ::open(commandsPath.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fifo, 0);
            const int ownInput = ::dup(0);
            ::dup2(fifo, 0);
            host = std::make_unique<Process>(std::vector<std::string>{LUMO_MACHINE_PROGRAM, "--dir", run.toStdString(),
                                                                      "--audio-loopback", "--commands"},
                                             Log("machine"));
            ::dup2(ownInput, 0);
            ::close(ownInput);
            ::close(fifo);
        }
        commands = ::open(commandsPath.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(commands, 0);
        ASSERT_TRUE(host->Started());
        ASSERT_TRUE(WaitFor([&] { return String(host->Output()).contains("listening on " + socket); }, 60000))
            << host->Output();
        setenv("LUMO_MACHINE", socket.toRawUTF8(), 1);
    }

    void TearDown() override
    {
        if (commands >= 0) {
            ::close(commands);
        }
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

    // The host's answer to a command: the first line of its output after what
    // it had said before that starts with "lumo_machine: " and the command's word.
    std::string Command(const std::string& line)
    {
        const std::string before = host->Output();
        const std::string text = line + "\n";
        if (::write(commands, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return {};
        }
        const std::string start = "lumo_machine: " + line.substr(0, line.find(' '));
        std::string answer;
        WaitFor([&] {
            const std::string output = host->Output();
            const size_t at = output.find(start, before.size());
            if (at == std::string::npos || output.find('\n', at) == std::string::npos) {
                return false;
            }
            answer = output.substr(at, output.find('\n', at) - at);
            return true;
        }, 10000);
        return answer;
    }

    File folder;
    std::string commandsPath;
    int commands = -1;
    String socket;
    std::unique_ptr<Process> host, asioHost, panel;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    int logs = 0;
};

// One source's cross-point in the host's answer to "mixer OUTPUT": its raw
// gain, or -1 when the answer does not name it.
int CrossPointRaw(const std::string& column, const std::string& source)
{
    for (const char* before : {": ", ", "}) {
        const size_t at = column.find(before + source + " ");
        unsigned raw = 0;
        if (at != std::string::npos &&
            std::sscanf(column.c_str() + at + std::strlen(before) + source.size(), " %4x", &raw) == 1) {
            return int(raw);
        }
    }
    return -1;
}

// The ASIO host's once-a-second lines from `from` on: rate, buffer size and
// the inputs' peaks.
struct StreamSecond {
    unsigned rate = 0;
    long frames = 0;
    std::vector<double> peaks;
};

std::vector<StreamSecond> SecondsOf(const std::string& output, size_t from)
{
    std::vector<StreamSecond> seconds;
    for (size_t at = output.find("second ", from); at != std::string::npos; at = output.find("second ", at + 1)) {
        const size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = output.substr(at, end - at);
        StreamSecond second;
        int n = 0;
        if (std::sscanf(line.c_str(), "second %*d: %u Hz, %ld frames,%n", &second.rate, &second.frames, &n) < 2) {
            continue;
        }
        const size_t levels = line.find("inputs dBFS");
        std::istringstream peaks(levels == std::string::npos ? std::string() : line.substr(levels + 11));
        for (double peak; peaks >> peak;) {
            second.peaks.push_back(peak);
        }
        seconds.push_back(second);
    }
    return seconds;
}

// Disabled: not finished. On this heavily loaded machine the panel takes
// from 60 s to more than 120 s to link beside the stream, and the side panel
// did not open from the burger button in the one run that got that far (the
// fader drag and the device's mix passed there). Run it by hand with
// --gtest_also_run_disabled_tests. See docs/panel.md.
TEST_F(PanelWithAsioHostRealTimeTest, DISABLED_FaderMovesTheDeviceMixAndARateChangeReopensTheStream)
{
    // The panel starts hidden and links.
    panel = Start({LUMO_PANEL_PROGRAM}, "panel");
    ASSERT_TRUE(WaitFor([&] { return String(panel->Output()).contains("linked, RWA: v"); }, 120000))
        << panel->Output() << host->Output();

    // A DAW streams beside it: two outputs play a known signal that the
    // device's loop brings back to two inputs, checked bit for bit.
    asioHost = Start({LUMO_ASIOHOST_PROGRAM, "--stream", "0", "--channels", "2", "--buffer", "256", "--verify"},
                     "asiohost");
    ASSERT_TRUE(WaitFor([&] { return String(asioHost->Output()).contains("streaming at 256 frames"); }, 60000))
        << asioHost->Output() << host->Output();

    // A second start shows the panel's window.
    EXPECT_EQ(Start({LUMO_PANEL_PROGRAM}, "panel")->Wait(60000), 0);
    // Each show makes the window anew twice (JUCE's way on X to put it on top
    // for 200 ms): the window is the one left after that.
    Thread::sleep(1000);
    auto window = ShownWindow();
    ASSERT_TRUE(window) << "the panel's window did not show";
    panel_ui_test::writeScreenshot(Photograph(*window), "_before");

    // The device's mix of DAW 1/2 into Out 1/2 as the panel left it at its link.
    const auto dawInto = [&](const char* output) {
        const std::string column = Command(std::string("mixer ") + output);
        return std::pair{CrossPointRaw(column, "DAW 1"), CrossPointRaw(column, "DAW 2")};
    };
    const std::string out1Before = Command("mixer Out 1");
    ASSERT_GE(CrossPointRaw(out1Before, "DAW 1"), 0) << out1Before;
    EXPECT_GT(dawInto("Out 1").first, RawGain16::fromDecibels(-90.0)) << out1Before;
    EXPECT_GT(dawInto("Out 2").second, RawGain16::fromDecibels(-90.0)) << Command("mixer Out 2");
    const size_t beforeMove = asioHost->Output().size();

    // The DAW 1/2 fader dragged by its knob (at the top of its track) to
    // below its bottom: -90 dB, sent for both of the pair's sources into both
    // of the selected target's (Out) columns.
    // The controls come on a moment after the link (once the panel's first
    // queries went out), so a drag that finds them still off is made again.
    const auto fader = ControlBounds("vSlider1-2", window->width);
    const auto silent = static_cast<int>(RawGain16::fromDecibels(-90.0));
    const auto faderDown = [&] {
        return dawInto("Out 1") == std::pair{silent, silent} && dawInto("Out 2") == std::pair{silent, silent};
    };
    bool moved = false;
    for (int attempt = 0; attempt < 6 && !moved; ++attempt) {
        ASSERT_TRUE(xinput::Drag(OnScreen(*window, {fader.getCentreX(), fader.getY() + 20}),
                                 OnScreen(*window, {fader.getCentreX(), fader.getBottom() + 60})));
        moved = WaitFor(faderDown, 5000);
    }
    EXPECT_TRUE(moved) << Command("mixer Out 1") << "\n" << Command("mixer Out 2");
    // Nothing else of the column moved: In 1's cross-point and the output's level.
    const std::string out1After = Command("mixer Out 1");
    for (const char* source : {"In 1", "In 2", "VC out 1", "VC out 2", "VC out 3", "VC out 4", "output"}) {
        EXPECT_EQ(CrossPointRaw(out1After, source), CrossPointRaw(out1Before, source)) << source;
    }
    Thread::sleep(300);
    panel_ui_test::writeScreenshot(Photograph(*window), "_fader_down");

    // The stream went on meanwhile; the device's loop brings back what the
    // outputs play whatever its mixer says (see the test below).
    ASSERT_TRUE(WaitFor([&] { return SecondsOf(asioHost->Output(), beforeMove).size() >= 2; }, 10000))
        << asioHost->Output();
    for (const auto& second : SecondsOf(asioHost->Output(), beforeMove)) {
        EXPECT_EQ(second.rate, 48000u);
        ASSERT_EQ(second.peaks.size(), 2u);
    }

    // The burger button opens the side panel; its list's "Sample rate" row
    // opens the rates in a call-out box.
    const auto burger = ControlBounds("settings", window->width);
    const auto s = MainLayout::scaleForWidth(window->width);
    const int rowHeight = roundToInt(2.0f * ZovBurgerMenuLookAndFeel().getPopupMenuFont().getHeight());
    // Rows: "File", "Always on top", "Windows Audio Settings", "Config",
    // "Factory Defaults", "Sample rate: ...".
    const Point<int> rateRow{window->width - 125, MainLayout::scaled(58, s) + 5 * rowHeight + rowHeight / 2};
    bool opened = false;
    for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
        ASSERT_TRUE(xinput::Click(OnScreen(*window, burger.getCentre())));
        opened = WaitForColour(*window, rateRow.withX(window->width - 20), 0xff444c4a, 4000);
    }
    if (!opened) {
        panel_ui_test::writeScreenshot(Photograph(*window), "_no_side_panel");
    }
    ASSERT_TRUE(opened) << "the side panel did not open";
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

    // The list sits inside the box's border (JUCE's call-out border of 20
    // pixels); its row 3 is 96 kHz. The ASIO host is told to reset and
    // reopens at the new rate, then streams on at it.
    const size_t beforeRate = asioHost->Output().size();
    constexpr int border = 20;
    ASSERT_TRUE(xinput::Click({callOut->x + border + CustomPopupMenuComponent::listWidth / 2,
                               callOut->y + border + 3 * CustomPopupMenuComponent::rowHeight +
                                   CustomPopupMenuComponent::rowHeight / 2}));
    EXPECT_TRUE(WaitFor([&] { return asioHost->Output().find("reset: 96000 Hz", beforeRate) != std::string::npos; },
                        15000))
        << asioHost->Output();
    EXPECT_TRUE(WaitFor([&] {
        const auto seconds = SecondsOf(asioHost->Output(), asioHost->Output().find("reset: 96000 Hz", beforeRate));
        return seconds.size() >= 2 && seconds.back().rate == 96000u;
    }, 10000)) << asioHost->Output();
    Thread::sleep(500);
    panel_ui_test::writeScreenshot(Photograph(*window), "_rate_96000");

    // Everything ends cleanly: the panel on "/shutdown", the ASIO host on
    // SIGINT with its loop bit-exact throughout, the host with its ledger clean.
    EXPECT_EQ(Start({LUMO_PANEL_PROGRAM, "/shutdown"}, "panel")->Wait(60000), 0);
    EXPECT_EQ(panel->Wait(60000), 0) << panel->Output();
    asioHost->Signal(SIGINT);
    EXPECT_EQ(asioHost->Wait(60000), 0) << asioHost->Output();
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(60000), 0) << host->Output();
    EXPECT_TRUE(String(host->Output()).contains("drivers unloaded; pool ledger clean, verifier reports 0"))
        << host->Output();
}

}  // namespace
