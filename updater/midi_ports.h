/*
    The MIDI ports as the updater's engines see them: the system's inputs and
    outputs by position (name and identifier, as Windows lists them), inputs
    that deliver whole messages on their MIDI input thread, outputs that send
    at once. The program backs this with the platform's MIDI ports; tests
    with ports wired straight to the simulated device.
*/
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct PortDescription
{
    std::string name;
    std::string identifier;

    bool operator== (const PortDescription&) const = default;
};

class UpdaterMidiInput
{
public:
    /** Closing waits for a running callback and no callback runs after it. */
    virtual ~UpdaterMidiInput() = default;
    virtual void start() = 0;
};

class UpdaterMidiOutput
{
public:
    virtual ~UpdaterMidiOutput() = default;
    virtual void send (std::span<const std::uint8_t> message) = 0;
};

class UpdaterMidiSystem
{
public:
    /** Called on the input's MIDI thread: it must not block and must not call back into the port. */
    using InputHandler = std::function<void (const PortDescription& source, std::span<const std::uint8_t> message)>;

    virtual ~UpdaterMidiSystem() = default;
    virtual std::vector<PortDescription> inputs() = 0;
    virtual std::vector<PortDescription> outputs() = 0;
    /** Null when the port is gone or the system refuses it (held by another program). */
    virtual std::unique_ptr<UpdaterMidiInput> openInput (const PortDescription& port, InputHandler handler) = 0;
    virtual std::unique_ptr<UpdaterMidiOutput> openOutput (const PortDescription& port) = 0;
};

/** What the updater needs to know of the device and its partner, and where it logs. */
struct UpdaterSettings
{
    std::string deviceIdText = "vid_2f3a&pid_0102";    // the device's USB ids as in interface paths
    std::string partnerIdText = "vid_2f3a&pid_0155";
    std::function<void (const std::string&)> log;
};

/** True when the identifier (a device path) contains the text, letter case aside. */
bool identifierContains (const std::string& identifier, const std::string& text);

/** One bool per port: when any port is the device's (name "Lumo i2" or the
    device's ids), exactly those; otherwise the partner's ("VIRAD" or its ids).
*/
std::vector<bool> filterUpdatePorts (const std::vector<PortDescription>& ports, const UpdaterSettings& settings);

/** "PortGuard <label> [<pos>] OK    |skip  <name> [<identifier>]", one line per port. */
void logPortGuard (const UpdaterSettings& settings, const std::string& label,
                   const std::vector<PortDescription>& ports, const std::vector<bool>& accepted);

/** A readable form of a message for the log. */
std::string describeMessage (std::span<const std::uint8_t> message);
