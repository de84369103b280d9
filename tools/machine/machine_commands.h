// lumo_machine's command channel: with --commands the host reads lines on its
// standard input and answers each with one line on its standard output that
// starts with "lumo_machine: ":
//
//   unplug   the simulated Lumo i2 leaves the bus and loses its power
//   plug     it is powered again and comes back on the bus (with unplug: a
//            power cycle, as a user does it with the device's switch)
//   sleep    the machine sleeps (S3) as the in-process machine does: the
//            drivers' power IRPs, then the programs' power broadcasts
//   resume   the machine wakes again, broadcasts included
//   memory STC_BYTES RWA_BYTES
//            the device's memory as a test compares it with an image's
//            parts: a CRC-32 of the first STC_BYTES of the program flash's
//            application area and of the first RWA_BYTES of the wave
//            module's flash, with the versions the device reports
//   mixer OUTPUT
//            the on-board mixer's column for one output ("HP1 L", "HP1 R",
//            "Out 1", "Out 2", "VC Out 1", "VC Out 2"): each source's
//            cross-point and the output's own level as the device holds
//            them, raw 16-bit gain and dB, with their mutes
//
// A command that cannot be done says why; an unknown word is named in an
// error line. Blank lines are passed over.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class Machine;
}
namespace sim {
class LumoDevice;
}

namespace machinehost {

// What the device's firmware does around a power cycle, and what it shows of its memory.
struct DevicePower {
    std::function<void()> off;   // after the device left the bus
    std::function<void()> on;    // before it comes back
    // The answer to "memory" for the two lengths, or empty when no firmware holds the parts.
    std::function<std::string(size_t stcBytes, size_t rwaBytes)> memory;
    // The answer to "mixer" for a destination 0..5, or empty when the device's application does not run.
    std::function<std::string(int destination)> mixer;
};

class MachineCommands {
public:
    MachineCommands(platform::Machine& machine, sim::LumoDevice& device, unsigned port, DevicePower power);

    // Does one command line; its answer, "lumo_machine: " included, or
    // empty for a blank line.
    std::string Run(const std::string& line);

    // The port the device is on, 0 while it is unplugged.
    unsigned Port() const;

    // The host's stop: the machine awake again and the device off the bus.
    void AtStop();

private:
    std::string Unplug();
    std::string Plug();
    std::string Sleep();
    std::string Resume();
    std::string Memory(const std::vector<std::string>& words);
    std::string Mixer(const std::vector<std::string>& words);

    platform::Machine& m_machine;
    sim::LumoDevice& m_device;
    DevicePower m_power;
    mutable std::mutex m_lock;   // one command at a time
    unsigned m_port = 0;
    bool m_asleep = false;
};

// Reads lines from a descriptor on a thread of its own, hands each to `run`
// and writes its answer to standard output, until Stop or the end of the input.
class CommandReader {
public:
    CommandReader(int descriptor, std::function<std::string(const std::string&)> run);
    ~CommandReader();
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

    // Waits for the command in hand to finish; no command runs after it.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace machinehost
