/*
 * Turns one line of text into one action on the running machine and one line of answer. A reader
 * thread gathers bytes into lines and passes each to a callback; Run splits the line into words,
 * picks a handler by the first word and puts the prefix before its answer. The handlers share the
 * device's port and the sleep state under one mutex, so a command sees the state its predecessor
 * left. The firmware is reached through the DevicePower callbacks alone. The reader has to be
 * stopped before the object its callback uses goes away.
 */
#include "machine_commands.h"

#include "lumo_device.h"
#include "machine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

namespace machinehost {

namespace {

constexpr char kPrefix[] = "lumo_machine: ";
// A command is a word or three; anything longer is not one of ours.
constexpr size_t kLongestLine = 256;

// Splits at any white space, so repeated blanks, tabs and a carriage return before the newline
// vanish: "memory  16 32\r" gives three words.
std::vector<std::string> Words(const std::string& line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// A length as a decimal number with nothing after it.
bool ParseLength(const std::string& text, size_t* value)
{
    // Checking for digits first refuses signs, which strtoull would accept ("-1" would become a
    // huge number). Twelve digits at most keep the value below 10^12, far from overflow in 64
    // bits.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = static_cast<size_t>(std::strtoull(text.c_str(), nullptr, 10));
    return true;
}

}  // namespace

// The port is the one the caller has already plugged the device into; 0 means it starts unplugged.
// Machine and device are kept by reference and must outlive this object.
MachineCommands::MachineCommands(platform::Machine& machine, sim::LumoDevice& device, unsigned port,
                                 DevicePower power)
    : m_machine(machine), m_device(device), m_power(std::move(power)), m_port(port)
{
}

unsigned MachineCommands::Port() const
{
    std::lock_guard guard(m_lock);
    return m_port;
}

// Leaves the power callbacks alone, so it can run after the firmware has stopped. Both flags are
// cleared as it goes, and a second call does nothing.
void MachineCommands::AtStop()
{
    std::lock_guard guard(m_lock);
    // Wakes the machine before the unplug, so that the device is not taken off a suspended bus.
    if (m_asleep) {
        m_machine.Resume();
        m_asleep = false;
    }
    if (m_port != 0) {
        m_machine.Usb().Unplug(m_port);
        m_port = 0;
    }
}

std::string MachineCommands::Run(const std::string& line)
{
    const std::vector<std::string> words = Words(line);
    if (words.empty()) {
        return {};
    }
    // Held for the whole command, the machine's work included. The handlers below count on it and
    // do not lock themselves; since the mutex is not recursive, they must not call Run, Port or
    // AtStop.
    std::lock_guard guard(m_lock);
    const std::string& command = words[0];
    std::string answer;
    if (command == "memory") {
        answer = Memory(words);
    } else if (command == "mixer") {
        answer = Mixer(words);
    } else if (words.size() > 1 &&
               (command == "unplug" || command == "plug" || command == "sleep" || command == "resume")) {
        answer = "error: \"" + command + "\" takes no arguments";
    } else if (command == "unplug") {
        answer = Unplug();
    } else if (command == "plug") {
        answer = Plug();
    } else if (command == "sleep") {
        answer = Sleep();
    } else if (command == "resume") {
        answer = Resume();
    } else {
        answer = "error: unknown command \"" + command + "\" (commands: unplug, plug, sleep, resume, memory, mixer)";
    }
    return kPrefix + answer;
}

std::string MachineCommands::Unplug()
{
    if (m_port == 0) {
        return "unplug: the Lumo i2 is not plugged in";
    }
    const unsigned port = m_port;
    // Off the bus first (its requests fail, its interfaces go), then its power.
    m_machine.Usb().Unplug(port);
    m_port = 0;
    // Each callback may be empty, and calling an empty std::function would throw.
    if (m_power.off) {
        m_power.off();
    }
    return "unplugged the Lumo i2 from port " + std::to_string(port) + ", its power off";
}

std::string MachineCommands::Plug()
{
    if (m_port != 0) {
        return "plug: the Lumo i2 is already on port " + std::to_string(m_port);
    }
    if (m_asleep) {
        // The bus is suspended: the device would be found only at the resume.
        return "plug: the machine sleeps; resume it first";
    }
    // The firmware is powered before the device appears on the bus, so it can answer whatever is
    // sent to it from the first moment.
    if (m_power.on) {
        m_power.on();
    }
    const unsigned port = m_machine.Usb().Plug(m_device);
    // Port 0 is the failure value. The power goes off again here, so that an unplugged device
    // stays an unpowered one and the next "plug" starts from the same state.
    if (port == 0) {
        if (m_power.off) {
            m_power.off();
        }
        return "plug: the host controller has no free port";
    }
    m_port = port;
    return "plugged the Lumo i2 into port " + std::to_string(port) + ", its power on";
}

std::string MachineCommands::Sleep()
{
    if (m_asleep) {
        return "sleep: the machine already sleeps";
    }
    // The flag changes only after success: a vetoed sleep leaves m_asleep false, and "plug" stays
    // allowed.
    const NTSTATUS status = m_machine.Sleep();
    if (!NT_SUCCESS(status)) {
        char hex[16];
        // The cast to unsigned prints the status as the usual eight digits, such as 0xC0000001;
        // with "0x" and the final zero that takes 11 of the 16 bytes.
        std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(status));
        return std::string("sleep: a driver vetoed it (") + hex + "); the machine stays awake";
    }
    m_asleep = true;
    return "the machine sleeps (S3); the power broadcasts went out";
}

std::string MachineCommands::Resume()
{
    if (!m_asleep) {
        return "resume: the machine is not asleep";
    }
    m_machine.Resume();
    m_asleep = false;
    return "the machine resumed (S0); the power broadcasts went out";
}

std::string MachineCommands::Memory(const std::vector<std::string>& words)
{
    size_t stcBytes = 0;
    size_t rwaBytes = 0;
    // Both lengths are parsed before the callback is looked at, so a malformed line gets the usage
    // error even where there is no memory to read.
    if (words.size() != 3 || !ParseLength(words[1], &stcBytes) || !ParseLength(words[2], &rwaBytes)) {
        return "error: \"memory\" takes two lengths in bytes: memory STC_BYTES RWA_BYTES";
    }
    if (!m_power.memory) {
        return "memory: the device has no firmware memory here";
    }
    return m_power.memory(stcBytes, rwaBytes);
}

std::string MachineCommands::Mixer(const std::vector<std::string>& words)
{
    // The position in this table is the destination number given to the callback: "HP1 L" is 0,
    // "VC Out 2" is 5. Reordering it would show another output's column.
    static const char* const kOutputs[] = {"HP1 L", "HP1 R", "Out 1", "Out 2", "VC Out 1", "VC Out 2"};
    std::string name;
    // Output names hold blanks, so the words after the command are joined again with single ones:
    // "mixer", "VC", "Out", "1" becomes "VC Out 1", destination 4. Without a name the string stays
    // empty and matches no output.
    for (size_t i = 1; i < words.size(); ++i) {
        name += (i > 1 ? " " : "") + words[i];
    }
    int destination = -1;
    for (int d = 0; d < 6; ++d) {
        if (name == kOutputs[d]) {
            destination = d;
        }
    }
    if (destination < 0) {
        return "error: \"mixer\" takes an output: HP1 L, HP1 R, Out 1, Out 2, VC Out 1 or VC Out 2";
    }
    const std::string column = m_power.mixer ? m_power.mixer(destination) : std::string();
    if (column.empty()) {
        return "mixer: the device's mixer does not answer (no application running)";
    }
    return "mixer " + name + ": " + column;
}

struct CommandReader::State {
    int descriptor = -1;
    // An eventfd that Stop makes readable, to wake the thread out of its endless poll.
    int stop = -1;
    std::function<std::string(const std::string&)> run;
    std::thread thread;

    void Answer(const std::string& line)
    {
        const std::string answer = run(line);
        if (!answer.empty()) {
            std::fprintf(stdout, "%s\n", answer.c_str());
            // A pipe is fully buffered, so without the flush a waiting program would not see its
            // answer.
            std::fflush(stdout);
        }
    }

    // The thread's body. A read may bring part of a line or several lines, so the unfinished part
    // stays in `pending` across reads.
    void Read()
    {
        std::string pending;
        bool overlong = false;   // the rest of a line that was too long is dropped
        for (;;) {
            pollfd fds[2] = {{descriptor, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            // Looked at before the input, so a stop wins over bytes still waiting. Lines already
            // in the buffer are answered before control gets back here.
            if (fds[1].revents != 0) {
                return;
            }
            char buffer[512];
            const ssize_t got = ::read(descriptor, buffer, sizeof(buffer));
            if (got <= 0) {
                return;   // the end of the input: the host runs on until its stop signal
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    if (overlong) {
                        std::fprintf(stdout, "%serror: a line longer than %zu bytes\n", kPrefix, kLongestLine);
                        std::fflush(stdout);
                    } else {
                        Answer(pending);
                    }
                    pending.clear();
                    // The 256th byte of a line still fits; the 257th sets `overlong`, and the line
                    // is answered with one error at its newline instead of being run cut short.
                    overlong = false;
                } else if (pending.size() < kLongestLine) {
                    pending.push_back(buffer[i]);
                } else {
                    overlong = true;
                }
            }
        }
    }
};

CommandReader::CommandReader(int descriptor, std::function<std::string(const std::string&)> run)
    : m_state(std::make_unique<State>())
{
    m_state->descriptor = descriptor;
    m_state->stop = ::eventfd(0, EFD_CLOEXEC);
    m_state->run = std::move(run);
    // Started last, because the thread reads the fields set above. It holds a plain pointer to the
    // state, which stays valid because the destructor joins the thread first.
    m_state->thread = std::thread([state = m_state.get()] { state->Read(); });
}

CommandReader::~CommandReader()
{
    Stop();
    ::close(m_state->stop);
}

void CommandReader::Stop()
{
    // After a join the thread is no longer joinable, which lets the destructor call Stop again
    // after an explicit one. Must not be called from `run`, as the thread would then join itself.
    if (!m_state->thread.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    // Nobody reads the counter back, so the descriptor stays readable and the stop cannot be
    // missed, even when it comes while a command runs.
    [[maybe_unused]] const ssize_t written = ::write(m_state->stop, &one, sizeof(one));
    m_state->thread.join();
}

}  // namespace machinehost
