// One running instance of a program per user (and per machine host): the
// first start listens on a local socket named after the program; a later
// start hands its command line to it there and ends. JUCE does this with
// window messages on Windows and not at all on Linux.
//
// The socket lives in the folder of the machine host's socket when
// LUMO_MACHINE names one (one instance per simulated machine), else in
// $XDG_RUNTIME_DIR, else in /tmp/lumo-instance-<uid> (made with mode 0700).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::instance {

// Where the channel of the program `name` is.
std::string ChannelPath(const std::string& name);

// Hands `commandLine` to the running instance. False when none listens.
bool SendToRunningInstance(const std::string& name, const std::string& commandLine);

// The running instance's end: `received` runs on the channel's own thread
// with each later start's command line. Stops at destruction.
class InstanceListener {
public:
    static std::unique_ptr<InstanceListener> Start(const std::string& name,
                                                   std::function<void(const std::string&)> received,
                                                   std::string* error = nullptr);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

private:
    struct State;
    explicit InstanceListener(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace platform::instance
