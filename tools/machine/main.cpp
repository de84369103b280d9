// lumo_machine: the machine host. Boots a machine in real time, plugs a
// simulated Lumo i2 (its firmware answering on the control cable: the control
// side, and the update and flash sides the firmware updater writes through)
// into its USB host controller, lets the drivers bind
// (Lumoi2DRV, PeltoDuoWdmRt, ZovMidiport) and serves the machine's gateway to
// client programs on a Unix socket, until SIGINT or SIGTERM.
//
// A program reaches it with LUMO_MACHINE set to the socket's path (printed at
// start); each such program is a Windows process of this machine for as long
// as it runs.
//
// At the stop: the clients' processes end, the device is unplugged (its
// streams stop), the drivers unload, and the pool ledger is printed: what was
// still allocated, and what each driver left behind at its unload. Exit
// status 0 when the stop was clean.
#include "cntrldrv.h"
#include "lumoi2drv.h"
#include "peltoduo_driver.h"
#include "zovmidiport.h"

#include "clock.h"
#include "control_firmware.h"
#include "gateway_remote.h"
#include "lumo_device.h"
#include "machine.h"
#include "machine_commands.h"
#include "machine_firmware.h"
#include "machine_host.h"
#include "pool.h"
#include "verifier.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// Two interfaces of the same USB device: vendor and product match, and only the interface number
// after MI_ tells the audio function from the MIDI one.
constexpr char16_t kAudioHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_00";
constexpr char16_t kMidiHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_03";
// DAC to ADC through the loopback wiring, as the runner's loop has it.
constexpr std::uint32_t kAudioLoopbackDelay = 64;

void Usage()
{
    std::fprintf(stderr,
                 "usage: lumo_machine [--dir DIRECTORY] [--din-loopback] [--audio-loopback] [--program NAME=PATH]...\n"
                 "                    [--commands]\n"
                 "  --dir DIRECTORY     where the socket goes (made with mode 0700 if missing; default\n"
                 "                      $XDG_RUNTIME_DIR/lumo-machine, else /tmp/lumo-machine-<uid>)\n"
                 "  --din-loopback      a cable from the device's first DIN MIDI output to its input\n"
                 "  --audio-loopback    each analogue output of the device wired to the input of its number\n"
                 "                      (64 frames from DAC to ADC), so what a client plays comes back\n"
                 "  --program NAME=PATH a client's CreateProcess or ShellExecute of the executable NAME\n"
                 "                      (\"Lumo_i2_Control.exe\", in any folder) runs the Linux program PATH\n"
                 "  --commands          reads commands on standard input (unplug, plug, sleep, resume,\n"
                 "                      memory STC_BYTES RWA_BYTES), one answer line each on standard output\n"
                 "Runs until SIGINT (Ctrl+C) or SIGTERM.\n");
}

std::filesystem::path DefaultDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path counts; unset, empty or relative falls through to /tmp, where the user
    // id keeps the directories of several users apart, as in /tmp/lumo-machine-1000.
    if (runtime != nullptr && *runtime == '/') {
        return std::filesystem::path(runtime) / "lumo-machine";
    }
    return "/tmp/lumo-machine-" + std::to_string(::getuid());
}

// Finds the audio driver's state by walking from the port to its first function and up that
// function's device stack. It relies on the first function being the audio one and on the driver's
// own device object being second from the bottom. Null when nothing was enumerated, the function
// has no node, or no driver sits on it.
PDEVICE_STATE AudioState(platform::Machine& machine, unsigned port)
{
    std::vector<PDEVICE_OBJECT> pdos = machine.Usb().FunctionPdos(port);
    if (pdos.empty()) {
        return nullptr;
    }
    platform::DeviceNode* node = machine.Pnp().NodeOf(pdos[0]);
    std::vector<PDEVICE_OBJECT> stack = node != nullptr ? node->Stack() : std::vector<PDEVICE_OBJECT>{};
    return stack.size() < 2 ? nullptr : FdoExtension(stack[1])->DeviceState;
}

}  // namespace

// Sets the machine up, waits for a signal and takes it down again. The order of the locals matters
// as much as that of the calls, since the destructors finish the work: the inner block's end
// destroys the machine, while the violation capture and the device outside it live on. Returns 2
// for a bad command line and 1 for a failed start or an unclean stop.
int main(int argc, char** argv)
{
    std::filesystem::path directory = DefaultDirectory();
    bool dinLoopback = false;
    bool audioLoopback = false;
    bool commands = false;
    std::vector<std::pair<std::string, std::filesystem::path>> programs;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value matches only when one follows, so a trailing "--dir" ends
        // in the usage text. A repeated "--dir" replaces the earlier one, while "--program"
        // entries add up.
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            directory = argv[++i];
        } else if (std::strcmp(argv[i], "--din-loopback") == 0) {
            dinLoopback = true;
        } else if (std::strcmp(argv[i], "--audio-loopback") == 0) {
            audioLoopback = true;
        } else if (std::strcmp(argv[i], "--commands") == 0) {
            commands = true;
        } else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc &&
                   std::strchr(argv[i + 1], '=') != nullptr && argv[i + 1][0] != '=' &&
                   std::strchr(argv[i + 1], '=')[1] != '\0') {
            const std::string entry = argv[++i];
            // The first equals sign splits the entry, so the path may hold more of them:
            // "A.exe=/opt/x=y" maps A.exe to /opt/x=y. The path is made absolute against the
            // directory the host was started in.
            const size_t equals = entry.find('=');
            programs.emplace_back(entry.substr(0, equals), std::filesystem::absolute(entry.substr(equals + 1)));
        } else {
            Usage();
            return 2;
        }
    }

    // The host's own calls stay in its machine, whatever LUMO_MACHINE says.
    platform::gateway::DisableProcessLink();
    // The stop signals are taken by sigwait below; every thread of the
    // machine inherits them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the machine starts its threads: one started earlier would keep the signals
    // unblocked, and Ctrl+C could end the process without the orderly stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Outside the inner block, so that it still listens while the machine's destructor unloads the
    // drivers.
    platform::ViolationCapture violations;
    sim::LumoDevice device;
    device.SetDinLoopback(sim::kDinCable1, dinLoopback);
    if (audioLoopback) {
        device.SetCaptureSource(sim::CaptureSource::Loopback);
        device.SetLoopbackDelay(kAudioLoopbackDelay);
    }
    // Gathers the verdict from two places, the clients' leftovers before the unplug and the
    // verifier's reports after the unload.
    bool clean = true;
    {
        platform::MachineOptions options;
        options.timeMode = platform::TimeMode::Real;
        platform::Machine machine(options);
        // All three bindings are added before the device is plugged in, because the check right
        // after the plug already expects the audio driver to be streaming.
        platform::DriverBinding binding;
        binding.id = kAudioHardwareId;
        binding.service = u"Lumoi2DRV";
        binding.driverEntry = CntrlDriverEntry;
        binding.classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        machine.AddDriverBinding(binding);
        machine.AddDriverBinding({CNTRL_CHILD_HARDWARE_ID, u"PeltoDuoWdmRt", PeltoDuoDriverEntry});
        platform::DriverBinding midiBinding;
        midiBinding.id = kMidiHardwareId;
        midiBinding.service = u"ZovMidiport";
        midiBinding.driverEntry = ZovMidiDriverEntry;
        // The MIDI driver shares the audio driver's setup class; the binding between them names
        // none and keeps the default.
        midiBinding.classGuid = binding.classGuid;
        machine.AddDriverBinding(midiBinding);

        // Made before the plug, so the firmware's hook is in place for the first message. It runs
        // on the machine's clock and, being declared later, is destroyed before the machine.
        machinehost::DeviceFirmwareOnClock firmware(machine.GetKernel().GetClock(), device);
        const unsigned port = machine.Usb().Plug(device);
        PDEVICE_STATE state = port != 0 ? AudioState(machine, port) : nullptr;
        // The order of the tests guards the pointers: no state, then no engine, then an engine
        // that is not streaming. Port 0, a failed plug, ends here too. The early return still
        // unwinds the firmware and then the machine.
        if (state == nullptr || state->Engine == nullptr || !state->Engine->Streaming) {
            std::fprintf(stderr, "lumo_machine: the driver did not start streaming on the simulated Lumo i2\n");
            return 1;
        }
        std::string error;
        auto host = platform::host::MachineHost::Start(machine.GetKernel(), directory, &error);
        if (!host) {
            std::fprintf(stderr, "lumo_machine: %s\n", error.c_str());
            return 1;
        }
        // Registered before the "listening" line is printed, so a client that waits for that line
        // finds its programs known.
        for (const auto& [name, program] : programs) {
            host->Programs().Add(name, program);
            std::printf("lumo_machine: %s runs %s\n", name.c_str(), program.c_str());
        }
        std::printf("lumo_machine: Lumo i2 on port %u, Lumoi2DRV streaming at %lu Hz, period %lu frames\n", port,
                    static_cast<unsigned long>(state->Engine->StreamRate),
                    static_cast<unsigned long>(state->Engine->StreamBufferSize));
        if (audioLoopback) {
            std::printf("lumo_machine: audio outputs looped back to the inputs, %u frames from DAC to ADC\n",
                        kAudioLoopbackDelay);
        }
        std::printf("lumo_machine: listening on %s\n", host->SocketPath().c_str());
        std::printf("lumo_machine: run a program against it with LUMO_MACHINE=%s; stop with Ctrl+C\n",
                    host->SocketPath().c_str());
        // When the output goes to a pipe it is fully buffered; a script waiting for the socket's
        // path would see nothing until the host ends.
        std::fflush(stdout);
        // The four callbacks fill DevicePower in the order of its members: off, on, memory, mixer.
        // The first two have the same type, so swapping them would compile and turn the power the
        // wrong way round.
        machinehost::MachineCommands commandSet(
            machine, device, port,
            {[&firmware] { firmware.PowerOff(); }, [&firmware] { firmware.PowerOn(); },
             [&firmware](size_t stcBytes, size_t rwaBytes) { return firmware.Memory(stcBytes, rwaBytes); },
             [&firmware](int destination) { return firmware.Mixer(destination); }});
        // Declared after the command set, whose Run its thread calls, so it is also destroyed
        // first on any way out. It stays empty without --commands.
        std::optional<machinehost::CommandReader> commandReader;
        if (commands) {
            commandReader.emplace(STDIN_FILENO, [&commandSet](const std::string& line) { return commandSet.Run(line); });
        }

        int signal = 0;
        // The main thread sleeps here for the whole run; the clock, the clients and the commands
        // are served elsewhere.
        sigwait(&stopSignals, &signal);
        // Comes first in the stop: it joins the reader's thread, so no late "plug" or "sleep" can
        // work against the steps below. An empty optional makes it a no-op.
        commandReader.reset();
        // Counted before the host stops, for the number of clients still running; the second count
        // shows what was left after their end.
        const platform::host::HostCounts running = platform::host::CountsOf(machine.GetKernel());
        std::printf("lumo_machine: %s: stopping with %u client process%s\n", strsignal(signal), running.processes,
                    running.processes == 1 ? "" : "es");
        host->Stop();
        const platform::host::HostCounts ended = platform::host::CountsOf(machine.GetKernel());
        std::printf("lumo_machine: client processes ended; %llu handles and %llu mapped views left in processes\n",
                    static_cast<unsigned long long>(ended.handles),
                    static_cast<unsigned long long>(ended.mappedViews));
        // A handle or a mapped view left over makes the exit status 1. The underruns and dropped
        // frames printed next are for information and do not change it.
        clean = clean && ended.handles == 0 && ended.mappedViews == 0;
        const sim::AudioCounters audio = device.Counters().audio;
        std::printf("lumo_machine: the device played %llu frames with %llu underruns (%llu frames short), "
                    "%llu capture frames dropped\n",
                    static_cast<unsigned long long>(audio.playbackFramesPlayed),
                    static_cast<unsigned long long>(audio.playbackUnderruns),
                    static_cast<unsigned long long>(audio.playbackUnderrunFrames),
                    static_cast<unsigned long long>(audio.captureFramesDropped));
        // The firmware falls silent before the device leaves the bus. AtStop then copes with
        // whatever the commands left: it wakes a sleeping machine and skips the unplug when the
        // port is already 0.
        firmware.Stop();
        commandSet.AtStop();
        // The drivers are still loaded here and may rightly hold memory, so this number is only
        // printed; what counts is what they leave at their unload.
        std::printf("lumo_machine: device unplugged, streams stopped; pool ledger before the drivers unload: %zu "
                    "allocations outstanding\n",
                    machine.GetKernel().GetPool().Outstanding().size());
    }
    // The machine's end unloaded every driver, each checked for pool it left.
    const auto reports = violations.Violations();
    // The ledger looks at one rule and the number at all of them, so the line may say "clean"
    // beside 1 report when another rule was broken.
    std::printf("lumo_machine: drivers unloaded; pool ledger %s, verifier reports %zu\n",
                violations.Count("DRIVER_UNLOADED_WITHOUT_FREEING_POOL") == 0 ? "clean" : "NOT clean", reports.size());
    for (const auto& violation : reports) {
        std::printf("  VERIFIER: %s: %s [caller: %s]\n", violation.rule.c_str(), violation.message.c_str(),
                    violation.caller.c_str());
    }
    // Any report makes the stop unclean, whichever rule it names.
    clean = clean && reports.empty();
    std::fflush(stdout);
    return clean ? 0 : 1;
}
