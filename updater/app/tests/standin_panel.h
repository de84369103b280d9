// A control panel played by a stand-in program on the machine: it records
// every command line it is started with; a start with "/shutdown" ends the
// running one, as the panel's single-instance hand-over does.
#pragma once

#include "gateway_pipes.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updatertest {

inline constexpr char16_t kPanelFolder[] = u"C:\\Program Files\\Lumo i2";
inline constexpr char16_t kPanelPath[] = u"C:\\Program Files\\Lumo i2\\Lumo_i2_Control.exe";
inline constexpr char kUpdaterPath[] = "C:\\Program Files\\Lumo i2\\Lumoi2FWUpdater.exe";

class StandInPanel {
public:
    explicit StandInPanel(std::u16string path = kPanelPath) : at(std::move(path))
    {
        platform::gateway::RegisterProgram(at, [this](const std::u16string& line) -> ULONG {
            {
                std::lock_guard guard(lock);
                lines.push_back(line);
            }
            if (line.find(u"/shutdown") != std::u16string::npos) {
                quit = true;
                return 0;
            }
            while (!quit.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 0;
        });
    }

    ~StandInPanel()
    {
        quit = true;
        platform::gateway::WaitForPrograms();
        platform::gateway::UnregisterProgram(at);
    }

    // Every command line so far, without the program's quoted path.
    std::vector<std::u16string> Arguments()
    {
        std::lock_guard guard(lock);
        std::vector<std::u16string> result;
        for (const auto& line : lines) {
            const size_t close = line.starts_with(u"\"") ? line.find(u'"', 1) : std::u16string::npos;
            std::u16string rest = close != std::u16string::npos ? line.substr(close + 1) : line;
            if (rest.starts_with(u" ")) {
                rest.erase(0, 1);
            }
            result.push_back(rest);
        }
        return result;
    }

    // Waits (on the wall clock, up to 30 s) until `count` starts have reached the program.
    bool WaitForStarts(size_t count)
    {
        for (int i = 0; i < 30'000 && Arguments().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Arguments().size() >= count;
    }

    void Release() { quit = true; }
    void Rearm() { quit = false; }

    std::u16string at;

private:
    std::mutex lock;
    std::vector<std::u16string> lines;
    std::atomic<bool> quit{false};
};

}  // namespace updatertest
