// lumo_panel_measure: the control panel's start and CPU use against the
// machine host, as a user meets them, each figure beside a baseline measured
// in the same run:
//   - from the start of Lumo_i2_Control (with "/default", so that its window
//     shows at once) to its window shown on the X display, to its link to the
//     device's control port up, and to the linked device's identity and
//     versions told (its lines on standard output), beside a minimal client
//     program's start to the driver's answer through the same host
//     (lumo_host_probe version) and an X client's connection to the display;
//   - the panel's CPU use while linked, with the meters and timers running,
//     its window shown, beside the same panel with its window hidden.
// Needs an X display (xvfb-run) and a build of the three programs; see
// docs/panel.md.
#include "program_process.h"
#include "x_windows.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using programprocess::Process;
using Clock = std::chrono::steady_clock;

constexpr char kTitle[] = "Lumo i2 Control v2.1";
constexpr char kLinkUp[] = "Lumo i2 Control: link up";
constexpr char kLinked[] = "linked, RWA: v";

struct Options {
    int starts = 5;
    int seconds = 30;
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values)
{
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

bool WindowShown()
{
    for (unsigned long window : xwindows::FindWindows(kTitle)) {
        if (xwindows::GetGeometry(window).viewable) {
            return true;
        }
    }
    return false;
}

class Run {
public:
    explicit Run(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    std::string Log(const std::string& name) { return (m_folder / (name + std::to_string(++m_logs) + ".log")).string(); }

    std::vector<std::string> Panel(const char* argument = nullptr)
    {
        std::vector<std::string> command{LUMO_PANEL_PROGRAM};
        if (argument != nullptr) {
            command.emplace_back(argument);
        }
        return command;
    }

    // A later start (with a switch or none) handed to the running panel; true when it ended well.
    bool Hand(const char* argument)
    {
        Process start(Panel(argument), Log("switch"));
        return start.Wait(60000) == 0;
    }

private:
    std::filesystem::path m_folder;
    int m_logs = 0;
};

int Fail(const char* what, const std::string& output = {})
{
    std::fprintf(stderr, "lumo_panel_measure: %s\n%s", what, output.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--starts") == 0 && i + 1 < argc) {
            options.starts = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            options.seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: lumo_panel_measure [--starts N] [--seconds S]\n");
            return 2;
        }
    }
    if (xwindows::ScreenSize().first == 0) {
        return Fail("no X display (run it under xvfb-run)");
    }
    // The server stays up between the programs' connections and this one's looks.
    const xwindows::HeldConnection held;

    char pattern[] = "/tmp/lumo-panel-measure-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return Fail("cannot make a folder");
    }
    const std::filesystem::path folder(pattern);
    const std::string socket = (folder / "run" / "machine.sock").string();
    Run run(folder);
    // The panel's settings and its instance channel stay in the run's folder.
    ::setenv("HOME", folder.c_str(), 1);
    ::unsetenv("LUMO_MACHINE");

    int result = 0;
    {
        Process host({LUMO_MACHINE_PROGRAM, "--dir", (folder / "run").string()}, run.Log("machine"));
        if (!programprocess::WaitUntil([&] { return host.Output().find("listening on " + socket) != std::string::npos; },
                                       60000)) {
            return Fail("the machine host did not start", host.Output());
        }
        ::setenv("LUMO_MACHINE", socket.c_str(), 1);

        // The floor: a small client process started, reaching the driver through the host, ended.
        std::vector<double> floor;
        for (int i = 0; i < options.starts; ++i) {
            const auto start = Clock::now();
            Process probe({LUMO_HOST_PROBE_PROGRAM, "version"}, run.Log("probe"));
            if (probe.Wait(60000) != 0) {
                return Fail("the probe failed", probe.Output());
            }
            floor.push_back(Ms(Clock::now() - start));
        }
        std::vector<double> xFloor;
        for (int i = 0; i < options.starts; ++i) {
            const auto start = Clock::now();
            xwindows::ScreenSize();
            xFloor.push_back(Ms(Clock::now() - start));
        }

        // The panel's starts, each ended by "/shutdown" before the next.
        std::vector<double> shown, linkUp, linked;
        for (int i = 0; i < options.starts; ++i) {
            const auto start = Clock::now();
            Process panel(run.Panel("/default"), run.Log("panel"));
            Clock::time_point shownAt{}, linkUpAt{}, linkedAt{};
            programprocess::WaitUntil(
                [&] {
                    if (shownAt == Clock::time_point{} && WindowShown()) {
                        shownAt = Clock::now();
                    }
                    if (linkUpAt == Clock::time_point{} && panel.Output().find(kLinkUp) != std::string::npos) {
                        linkUpAt = Clock::now();
                    }
                    if (linkedAt == Clock::time_point{} && panel.Output().find(kLinked) != std::string::npos) {
                        linkedAt = Clock::now();
                    }
                    return (shownAt != Clock::time_point{} && linkedAt != Clock::time_point{}) || !panel.Running();
                },
                60000, 5);
            if (shownAt == Clock::time_point{} || linkUpAt == Clock::time_point{} || linkedAt == Clock::time_point{}) {
                return Fail("the panel did not show its window or link to the device", panel.Output());
            }
            shown.push_back(Ms(shownAt - start));
            linkUp.push_back(Ms(linkUpAt - start));
            linked.push_back(Ms(linkedAt - start));
            if (!run.Hand("/shutdown") || panel.Wait(60000) != 0) {
                return Fail("the panel did not end on \"/shutdown\"", panel.Output());
            }
        }

        // CPU while linked: a plain start keeps its window hidden; a second
        // start shows it.
        Process panel(run.Panel(), run.Log("panel"));
        if (!programprocess::WaitUntil([&] { return panel.Output().find(kLinked) != std::string::npos; }, 60000)) {
            return Fail("the panel did not link", panel.Output());
        }
        const auto cpu = [&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));  // settled
            const double before = panel.CpuSeconds();
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
            return 100.0 * (panel.CpuSeconds() - before) / (Ms(Clock::now() - start) / 1000.0);
        };
        const double hiddenCpu = cpu();
        if (!run.Hand(nullptr) || !programprocess::WaitUntil(WindowShown, 10000)) {
            return Fail("the panel's window did not show", panel.Output());
        }
        const double shownCpu = cpu();
        const bool stillLinked = panel.Running();
        if (!run.Hand("/shutdown") || panel.Wait(60000) != 0) {
            return Fail("the panel did not end on \"/shutdown\"", panel.Output());
        }
        host.Signal(SIGTERM);
        host.Wait(60000);

        const Spread window = SpreadOf(shown), up = SpreadOf(linkUp), identity = SpreadOf(linked),
                     probe = SpreadOf(floor), x = SpreadOf(xFloor);
        std::printf("Lumo_i2_Control against lumo_machine, %d starts (median, min-max, ms):\n", options.starts);
        std::printf("  start to window shown            %7.0f  %5.0f-%-5.0f\n", window.median, window.low, window.high);
        std::printf("  start to link up (handshake)     %7.0f  %5.0f-%-5.0f   target: 1000\n", up.median, up.low,
                    up.high);
        std::printf("  start to device identity shown   %7.0f  %5.0f-%-5.0f   (link up + 1500 + 130 ms of timers)\n",
                    identity.median, identity.low, identity.high);
        std::printf("  baseline, lumo_host_probe start to the driver's answer and end\n");
        std::printf("                                   %7.0f  %5.0f-%-5.0f\n", probe.median, probe.low, probe.high);
        std::printf("  baseline, an X client's connection to the display\n");
        std::printf("                                   %7.0f  %5.0f-%-5.0f\n", x.median, x.low, x.high);
        std::printf("CPU of the panel, linked, meters and timers running, over %d s (%% of one core):\n",
                    options.seconds);
        std::printf("  window shown                     %7.2f   target: 2\n", shownCpu);
        std::printf("  baseline, window hidden          %7.2f\n", hiddenCpu);
        if (!stillLinked) {
            result = Fail("the panel ended while measured", panel.Output());
        }
    }
    std::filesystem::remove_all(folder);
    return result;
}
