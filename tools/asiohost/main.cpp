// lumo_asiohost: an ASIO host on a simulated computer. The machine gets a
// Lumo i2 with Lumoi2DRV bound, Lumoi2Asio.dll is installed and registered
// as setup would (regsvr32 in a process of its own), then "asiohost.exe"
// lists the ASIO drivers, loads the chosen one through COM and prints what
// it offers.
//
//   lumo_asiohost [--driver NAME] [--list] [--latency] [--wav DIR]
//                 [--soak SECONDS [--rate HZ] [--buffer FRAMES] [--no-hog] [--wall-clock-device]]
//
// --latency loops the device's outputs back to its inputs, plays an impulse
// and finds it in the recording, over rates, buffer sizes and playback URB
// counts: the reported input + output latency against the measured round
// trip less the device's own DAC-to-ADC delay, in frames. --wav writes what
// each run recorded to DIR.
//
// --soak runs one session on the wall clock for SECONDS (192 kHz and 32
// frames unless told otherwise) with a CPU hog on every core, and counts late
// buffer switches, notifications the USB driver missed, device underruns and
// moves of the loop (asio_soak.h). Exit status 0 only when all are 0.
//
// With LUMO_MACHINE naming a running lumo_machine, the program is a client
// of that machine (docs/machine-host.md) and builds none of its own: setup
// registers the driver in the host's registry from this process, and the
// host lists, loads and describes it as above, or with --stream streams
// --channels N inputs and outputs (2 unless told, at most 6) at --buffer
// FRAMES (the driver's preferred size unless told) for SECONDS (0: until it
// is stopped or killed), as asio_stream.h describes: a line a second with
// the switches and the inputs' levels, a line per reset the driver asks for,
// and with --verify a bit-exact check of the device's loop and its delay
// beside the reported latency.
//
// Exit status 0 when the driver was listed and created through COM (and a
// stream ran clean), 1 when it was not, 2 for a bad command line.
#include "asio_host.h"
#include "asio_latency.h"
#include "asio_session.h"
#include "asio_soak.h"
#include "asio_stream.h"

#include "asio_direct_sound.h"
#include "clock.h"
#include "device_handle_set.h"
#include "gateway.h"

#include "cntrldrv.h"
#include "lumoi2asio.h"
#include "module_definition.h"

#include "lumo_device.h"
#include "machine.h"
#include "process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr char16_t kAudioHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_00";
constexpr char16_t kInstallPath[] = u"C:\\Program Files\\ZOV\\Lumo i2\\" LUMOI2ASIO_FILE_NAME;

std::string Narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

std::u16string Widen(const char* text)
{
    return std::u16string(text, text + std::strlen(text));
}

int RunHost(const std::u16string& driverName, bool listOnly)
{
    for (const asiohost::DriverEntry& entry : asiohost::ListDrivers()) {
        WCHAR clsid[39];
        StringFromGUID2(entry.clsid, clsid, 39);
        std::printf("ASIO driver \"%s\" %s\n", Narrow(entry.name).c_str(), Narrow(clsid).c_str());
    }
    if (listOnly) {
        return 0;
    }
    auto entry = asiohost::FindDriver(driverName);
    if (!entry) {
        std::fprintf(stderr, "lumo_asiohost: no ASIO driver \"%s\" is registered\n", Narrow(driverName).c_str());
        return 1;
    }
    asiohost::AsioHost host;
    HRESULT hr = host.Load(*entry);
    if (FAILED(hr)) {
        std::fprintf(stderr, "lumo_asiohost: CoCreateInstance failed with 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%s", asiohost::Describe(host.Report()).c_str());
    host.Unload();
    return 0;
}

constexpr uint32_t kLoopbackDelay = 64;
constexpr int kStreamStartMs = 60;

// One virtual millisecond at a time; after each the driver's worker takes
// what the USB driver completed.
void Pump(platform::Machine& machine, int milliseconds)
{
    for (int i = 0; i < milliseconds; ++i) {
        machine.GetKernel().GetClock().AdvanceMs(1);
        AsioDirectSound* object = AsioDirectSound::Current();
        HANDLE port = object != nullptr ? object->WorkerCompletionPort() : nullptr;
        while (port != nullptr && !platform::gateway::CompletionPortIdle(port)) {
        }
    }
}

bool SetPlaybackUrbCount(int urbs)
{
    DeviceHandleSet set;
    if (set.open() <= 0) {
        return false;
    }
    set.selectFromEnd(0);
    CNTRL_SETTINGS_BLOCK block{};
    bool ok = set.readSettings(&block);
    block.PlaybackUrbCount = urbs;
    ok = ok && set.writeSettings(block);
    set.closeAll();
    return ok;
}

int RunLatency(platform::Machine& machine, const std::u16string& driverName, const std::string& wavDirectory)
{
    auto entry = asiohost::FindDriver(driverName);
    if (!entry) {
        std::fprintf(stderr, "lumo_asiohost: no ASIO driver \"%s\" is registered\n", Narrow(driverName).c_str());
        return 1;
    }
    asiohost::AsioHost host;
    if (FAILED(host.Load(*entry)) || host.Driver()->init(nullptr) != ASIOTrue) {
        std::fprintf(stderr, "lumo_asiohost: the driver did not start\n");
        return 1;
    }
    IASIO* driver = host.Driver();
    int mismatches = 0;
    std::printf("rate    buffer  URBs  in     out    reported  measured  (round trip less the device's %u-frame loop)\n",
                kLoopbackDelay);
    for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (long size : {32L, 64L, 256L, 2048L}) {
            for (int urbs : {2, 4, 9}) {
                if (!SetPlaybackUrbCount(urbs) || driver->setSampleRate(rate) != ASE_OK) {
                    std::fprintf(stderr, "lumo_asiohost: %u Hz with %d URBs refused\n", rate, urbs);
                    return 1;
                }
                std::string wav;
                if (!wavDirectory.empty()) {
                    wav = wavDirectory + "/latency_" + std::to_string(rate) + "_" + std::to_string(size) + "_" +
                          std::to_string(urbs) + ".wav";
                }
                const auto figures = asiohost::MeasureLoop(
                    driver, rate, size, kLoopbackDelay, kStreamStartMs, [&machine](int ms) { Pump(machine, ms); }, wav);
                if (!figures) {
                    std::fprintf(stderr, "lumo_asiohost: %u Hz, %ld frames would not run\n", rate, size);
                    return 1;
                }
                const long input = figures->input;
                const long output = figures->output;
                const long measured = figures->measured;
                const bool match = measured >= 0 && std::labs(measured - (input + output)) <=
                                                        asiohost::RoundTripTolerance(rate);
                mismatches += match ? 0 : 1;
                std::printf("%-7u %-7ld %-5d %-6ld %-6ld %-9ld %ld%s\n", rate, size, urbs, input, output, input + output,
                            measured, match ? "" : "  MISMATCH");
            }
        }
    }
    host.Unload();
    return mismatches == 0 ? 0 : 1;
}

int RunSoakMode(platform::Machine& machine, sim::LumoDevice& device, const std::u16string& driverName,
                const asiohost::SoakOptions& options)
{
    (void)machine;
    auto entry = asiohost::FindDriver(driverName);
    if (!entry) {
        std::fprintf(stderr, "lumo_asiohost: no ASIO driver \"%s\" is registered\n", Narrow(driverName).c_str());
        return 1;
    }
    asiohost::AsioHost host;
    if (FAILED(host.Load(*entry)) || host.Driver()->init(nullptr) != ASIOTrue) {
        std::fprintf(stderr, "lumo_asiohost: the driver did not start\n");
        return 1;
    }
    asiohost::SoakCounters counters;
    counters.captureFramesCollected = [&device] { return device.Counters().audio.captureFramesSent; };
    counters.deviceUnderruns = [&device] { return device.Counters().audio.playbackUnderruns; };
    counters.missedNotifications = [] {
        AsioDirectSound* object = AsioDirectSound::Current();
        return object != nullptr ? static_cast<uint64_t>(object->MissedNotifications()) : 0;
    };
    const asiohost::SoakResult result = asiohost::RunSoak(host.Driver(), options, counters);
    std::printf("%s", asiohost::DescribeSoak(options, result).c_str());
    host.Unload();
    return result.Clean() ? 0 : 1;
}

// A client of a running machine host: setup and the host in this process.
int RunAgainstHost(const std::u16string& driverName, bool listOnly, bool stream,
                   const asiohost::StreamOptions& streamOptions)
{
    platform::com::ModuleInstallation installation(kInstallPath, Lumoi2AsioImage());
    if (!asiohost::RegisterServer(kInstallPath)) {
        std::fprintf(stderr, "lumo_asiohost: DllRegisterServer failed\n");
        return 1;
    }
    return stream ? asiohost::RunStream(driverName, streamOptions) : RunHost(driverName, listOnly);
}

}  // namespace

int main(int argc, char** argv)
{
    std::u16string driverName = LUMOI2ASIO_DRIVER_NAME;
    bool listOnly = false;
    bool latency = false;
    std::string wavDirectory;
    bool soak = false;
    bool wallClockDevice = false;
    bool stream = false;
    bool bufferGiven = false;
    asiohost::StreamOptions streamOptions;
    asiohost::SoakOptions soakOptions;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
            driverName = Widen(argv[++i]);
        } else if (std::strcmp(argv[i], "--list") == 0) {
            listOnly = true;
        } else if (std::strcmp(argv[i], "--latency") == 0) {
            latency = true;
        } else if (std::strcmp(argv[i], "--wav") == 0 && i + 1 < argc) {
            wavDirectory = argv[++i];
        } else if (std::strcmp(argv[i], "--soak") == 0 && i + 1 < argc) {
            soak = true;
            soakOptions.seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            soakOptions.rate = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--buffer") == 0 && i + 1 < argc) {
            soakOptions.bufferSize = std::atol(argv[++i]);
            bufferGiven = true;
        } else if (std::strcmp(argv[i], "--no-hog") == 0) {
            soakOptions.hog = false;
        } else if (std::strcmp(argv[i], "--wall-clock-device") == 0) {
            wallClockDevice = true;
        } else if (std::strcmp(argv[i], "--stream") == 0 && i + 1 < argc) {
            stream = true;
            streamOptions.seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--channels") == 0 && i + 1 < argc) {
            streamOptions.channels = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--verify") == 0) {
            streamOptions.verify = true;
        } else {
            std::fprintf(stderr, "usage: lumo_asiohost [--driver NAME] [--list] [--latency] [--wav DIR]\n"
                                 "                     [--soak SECONDS [--rate HZ] [--buffer FRAMES] [--no-hog]\n"
                                 "                      [--wall-clock-device]]\n"
                                 "       LUMO_MACHINE=SOCKET lumo_asiohost [--list]\n"
                                 "                     [--stream SECONDS [--buffer FRAMES] [--channels N] [--verify]]\n");
            return 2;
        }
    }
    const char* machineHost = std::getenv("LUMO_MACHINE");
    if (machineHost != nullptr && *machineHost != '\0') {
        streamOptions.bufferSize = bufferGiven ? soakOptions.bufferSize : 0;
        if (latency || soak || (stream && (streamOptions.seconds < 0 || (bufferGiven && soakOptions.bufferSize <= 0) ||
                                           streamOptions.channels < 1 || streamOptions.channels > 6))) {
            std::fprintf(stderr, "lumo_asiohost: against a machine host: --list, or --stream SECONDS [--buffer "
                                 "FRAMES] [--channels 1..6] [--verify]\n");
            return 2;
        }
        return RunAgainstHost(driverName, listOnly, stream, streamOptions);
    }
    if (stream || streamOptions.verify) {
        std::fprintf(stderr, "lumo_asiohost: --stream runs against a machine host (LUMO_MACHINE)\n");
        return 2;
    }
    if (soak && (soakOptions.seconds <= 0 || soakOptions.bufferSize <= 0 || soakOptions.rate == 0)) {
        std::fprintf(stderr, "lumo_asiohost: --soak needs a time in seconds, a rate and a buffer size above 0\n");
        return 2;
    }

    // The soak runs on the wall clock with a device clock a little off the
    // bus's, so that the feedback and every phase of the periods come by.
    sim::LumoDeviceConfig deviceConfig;
    platform::MachineOptions machineOptions;
    if (soak) {
        deviceConfig.clockOffsetPpm = 200;
        machineOptions.timeMode = platform::TimeMode::Real;
        machineOptions.usbDeviceKeepsWallClock = wallClockDevice;
        soakOptions.machineRaised = asiohost::RaiseMachineThreads();
    }
    sim::LumoDevice device(deviceConfig);
    platform::Machine machine(machineOptions);
    platform::DriverBinding binding;
    binding.id = kAudioHardwareId;
    binding.service = u"Lumoi2DRV";
    binding.driverEntry = CntrlDriverEntry;
    binding.classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    machine.AddDriverBinding(binding);
    if (machine.Usb().Plug(device) == 0) {
        std::fprintf(stderr, "lumo_asiohost: the simulated Lumo i2 could not be plugged in\n");
        return 1;
    }

    platform::com::ModuleInstallation installation(kInstallPath, Lumoi2AsioImage());
    platform::ProcessManager& processes = machine.GetKernel().Processes();
    {
        platform::ProcessReference setup(processes.Create("regsvr32.exe"));
        platform::ProcessScope inSetup(setup.Get());
        if (!asiohost::RegisterServer(kInstallPath)) {
            std::fprintf(stderr, "lumo_asiohost: DllRegisterServer failed\n");
            return 1;
        }
    }
    platform::ProcessReference hostProcess(processes.Create("asiohost.exe"));
    int status = 0;
    {
        platform::ProcessScope inHost(hostProcess.Get());
        if (latency || soak) {
            device.SetCaptureSource(sim::CaptureSource::Loopback);
            device.SetLoopbackDelay(kLoopbackDelay);
            status = soak ? RunSoakMode(machine, device, driverName, soakOptions)
                          : RunLatency(machine, driverName, wavDirectory);
        } else {
            status = RunHost(driverName, listOnly);
        }
    }
    processes.Shutdown();
    return status;
}
