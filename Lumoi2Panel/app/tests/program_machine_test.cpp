// The program Lumo_i2_Control against the machine host lumo_machine, each a
// Linux process of its own, as a user runs them under Xvfb: the panel finds
// the simulated Lumo i2 through the host and links to it over MIDI, a second
// start shows its window, so does "/default" (centred, its size from the
// display), and "/shutdown" ends it with nothing of it left in the drivers. Every wait has a time-out
// and every process is killed when the test gives up on it.
#include "lumo_application.h"
#include "main_layout.h"

#include "panel_ui_test_support.h"
#include "program_process.h"
#include "x_windows.h"

#include <gtest/gtest.h>

#include <signal.h>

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

struct Counts {
    unsigned processes = 0;
    unsigned long long handles = 0, pool = 0, views = 0;
    bool operator==(const Counts&) const = default;
};

class PanelProgramRealTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(panel_ui_test::hasDisplay()) << "the program's tests run under Xvfb (see test.sh)";
        folder = File::getSpecialLocation(File::tempDirectory).getNonexistentChildFile("panelmachine", {});
        ASSERT_TRUE(folder.createDirectory());
        for (const char* name : {"HOME", "LUMO_MACHINE"}) {
            saved.emplace_back(name, std::getenv(name) != nullptr ? std::optional<std::string>(std::getenv(name))
                                                                  : std::nullopt);
        }
        socket = folder.getChildFile("run/machine.sock").getFullPathName();
        setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
        unsetenv("LUMO_MACHINE");
        host = std::make_unique<Process>(std::vector<std::string>{LUMO_MACHINE_PROGRAM, "--dir",
                                                                  folder.getChildFile("run").getFullPathName().toStdString()},
                                         Log("machine"));
        ASSERT_TRUE(host->Started());
        ASSERT_TRUE(WaitFor([&] { return String(host->Output()).contains("listening on " + socket); }, 60000))
            << host->Output();
        setenv("LUMO_MACHINE", socket.toRawUTF8(), 1);
    }

    void TearDown() override
    {
        host.reset();
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        // Whatever a process killed on a failure left (the host's socket among it).
        std::error_code error;
        std::filesystem::remove_all(folder.getFullPathName().toStdString(), error);
    }

    std::string Log(const String& name)
    {
        return folder.getChildFile(name + String(++logs) + ".log").getFullPathName().toStdString();
    }

    std::unique_ptr<Process> StartPanel(const String& arguments)
    {
        std::vector<std::string> command{LUMO_PANEL_PROGRAM};
        if (arguments.isNotEmpty()) {
            command.push_back(arguments.toStdString());
        }
        auto panel = std::make_unique<Process>(command, Log("panel"));
        EXPECT_TRUE(panel->Started());
        return panel;
    }

    // What the host has of its client processes, through a probe (which is one of them).
    std::optional<Counts> HostCounts()
    {
        Process probe({LUMO_HOST_PROBE_PROGRAM, "counts"}, Log("probe"));
        if (probe.Wait(60000) != 0) {
            return std::nullopt;
        }
        Counts counts;
        if (std::sscanf(probe.Output().c_str(), "processes %u handles %llu pool %llu views %llu", &counts.processes,
                        &counts.handles, &counts.pool, &counts.views) != 4) {
            return std::nullopt;
        }
        return counts;
    }

    static std::optional<unsigned long> PanelWindow()
    {
        const auto windows = xwindows::FindWindows("Lumo i2 Control v2.1");
        if (windows.size() != 1) {
            return std::nullopt;
        }
        return windows.front();
    }

    File folder;
    String socket;
    std::unique_ptr<Process> host;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    int logs = 0;
};

TEST_F(PanelProgramRealTimeTest, LinksThroughTheHostShowsItsWindowAndEndsWithNothingLeft)
{
    const std::optional<Counts> baseline = HostCounts();
    ASSERT_TRUE(baseline);

    // A plain start: hidden, it finds the device and links to its control firmware.
    auto panel = StartPanel({});
    ASSERT_TRUE(WaitFor([&] { return String(panel->Output()).contains("linked, RWA: v"); }, 90000))
        << panel->Output() << host->Output();
    const auto line = String(panel->Output())
                          .fromFirstOccurrenceOf("Lumo i2 Control: device ", true, false)
                          .upToFirstOccurrenceOf("\n", false, false);
    // The simulated device's serial number and firmware, as the panel read them from it.
    EXPECT_TRUE(line.matchesWildcard("Lumo i2 Control: device * linked, RWA: v?.??, STC: v?.??", false)) << line;
    EXPECT_FALSE(line.contains("not available")) << line;
    {
        const std::optional<Counts> linked = HostCounts();
        ASSERT_TRUE(linked);
        EXPECT_EQ(linked->processes, baseline->processes + 1);
        EXPECT_GT(linked->handles, baseline->handles);
    }

    // A second start shows the running panel's window and ends: one panel, one window.
    EXPECT_EQ(StartPanel({})->Wait(60000), 0);
    std::optional<unsigned long> window;
    ASSERT_TRUE(WaitFor([&] { return (window = PanelWindow()) && xwindows::GetGeometry(*window).viewable; }, 30000));
    EXPECT_TRUE(panel->Running());

    const auto [screenWidth, screenHeight] = xwindows::ScreenSize();
    const auto size = MainLayout::windowSizeForDisplayHeight(screenHeight);
    const auto centred = [&](const xwindows::Geometry& g) {
        return g.viewable && g.width == size.x && g.height == size.y &&
               std::abs(g.x - (screenWidth - size.x) / 2) <= 1 && std::abs(g.y - (screenHeight - size.y) / 2) <= 1;
    };
    // Each show makes the window anew twice (JUCE's way on X to put it on top
    // for 200 ms, then back): the window is the one left after that.
    Thread::sleep(1000);
    EXPECT_TRUE(WaitFor([&] { return (window = PanelWindow()) && centred(xwindows::GetGeometry(*window)); }, 10000));

    // The window as it is on the screen, linked: the "Looking for Device"
    // band is gone and the controls are up (looked at in the PNG). It is
    // painted once it shows many colours (a window not yet painted has one).
    const auto where = xwindows::GetGeometry(*window);
    std::vector<uint32_t> pixels;
    const auto painted = [&] {
        pixels = xwindows::Capture(where);
        return std::set<uint32_t>(pixels.begin(), pixels.end()).size() > 200;
    };
    EXPECT_TRUE(WaitFor(painted, 20000)) << "the window looks empty";
    ASSERT_EQ(pixels.size(), size_t(where.width) * size_t(where.height));
    Image shot(Image::ARGB, where.width, where.height, false);
    for (int y = 0; y < where.height; ++y) {
        for (int x = 0; x < where.width; ++x) {
            shot.setPixelAt(x, y, Colour(pixels[size_t(y) * size_t(where.width) + size_t(x)]));
        }
    }
    panel_ui_test::writeScreenshot(shot, "_linked");

    // "/default" from another start (it also sends the hardware defaults to
    // the driver, not checked here): the window shows at its size from the
    // display, centred; still one panel with one window.
    EXPECT_EQ(StartPanel("/default")->Wait(60000), 0);
    Thread::sleep(1000);
    EXPECT_TRUE(WaitFor([&] { return (window = PanelWindow()) && centred(xwindows::GetGeometry(*window)); }, 30000));
    EXPECT_EQ(xwindows::FindWindows("Lumo i2 Control v2.1").size(), 1u);
    EXPECT_TRUE(panel->Running());

    // "/shutdown" from another process ends the panel; its process, handles,
    // views and MIDI pins are gone from the host.
    EXPECT_EQ(StartPanel("/shutdown")->Wait(60000), 0);
    EXPECT_EQ(panel->Wait(60000), 0) << panel->Output();
    std::optional<Counts> after;
    WaitFor([&] { return (after = HostCounts()) && after->processes == baseline->processes &&
                         after->handles == baseline->handles && after->views == baseline->views; },
            10000);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->processes, baseline->processes);
    EXPECT_EQ(after->handles, baseline->handles);
    EXPECT_EQ(after->views, baseline->views);

    // The host's end: every allocation of the drivers went back to the pool.
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(60000), 0) << host->Output();
    EXPECT_TRUE(String(host->Output()).contains("drivers unloaded; pool ledger clean, verifier reports 0")) << host->Output();
}

}  // namespace
