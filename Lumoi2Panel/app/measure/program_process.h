// A program started as a Linux process of its own, with its standard output
// and error in a file, for the panel's tests and its measurement: waited for
// with a time-out, killed when given up on, its CPU time read from /proc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace programprocess {

class Process {
public:
    // Starts `command` (its first element the program's path) in the
    // caller's environment, its output to `log` (made anew).
    Process(const std::vector<std::string>& command, const std::string& log);
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    std::string Output() const;
    bool Running();
    void Signal(int signal);

    // The exit status once it ended within the time-out (128 + the signal
    // for a killed one); else it is killed and nothing is returned.
    std::optional<int> Wait(int timeoutMs);

    // The CPU time the process used so far (user and system), in seconds.
    double CpuSeconds() const;

private:
    std::string m_log;
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

// Polls done() every few milliseconds up to the time-out; its last answer.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs = 10);

}  // namespace programprocess
