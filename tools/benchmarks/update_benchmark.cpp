// A whole firmware update (STC and RWA part) through the real stack on the
// wall clock: the updater's engines on their serial executor in a process of
// their own, the JUCE-shaped MIDI ports, WinMM, ZovMidiport, the USB stack and
// the simulated device with its update and flash sides.
//
// Printed beside it, the floor of the same update computed in this run: the
// protocol's fixed waits, the bytes on the wire at the link's rate (the
// driver's OUT pump: 4 requests of 16 event packets every 0.5 ms, 3 SysEx
// bytes a packet) and the simulated flash's erase and program times. The
// figures are real time on this machine; the target is at most 1.2 times
// the floor.
//
//   lumo_update_benchmark [--runs N]
//
// LUMO_UPDATE_LOG=1 prints the updater's log; LUMO_UPDATE_CAPTURE=file.pcap
// writes the USB traffic (usbmon format) of the run.
#include "firmware_image.h"
#include "juce_midi_service.h"
#include "platform_midi_ports.h"
#include "serial_executor.h"
#include "update_protocol.h"
#include "wave_module_frame.h"

#include "zovmidiport.h"

#include "clock.h"
#include "device_firmware.h"
#include "lumo_device.h"
#include "machine.h"
#include "process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace juce {
// JUCE's own dispatch step, as MessageManager::runDispatchLoop uses it.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kPumpBytesPerSecond = 4 * 16 * 3 / 0.0005;

// What the window would show, with the time each step began.
class PhaseView : public UpdaterView {
public:
    explicit PhaseView(Steady::time_point start) : m_start(start) {}
    void setMessage(const std::string& text) override
    {
        const std::string step = text.rfind("erase", 0) == 0 ? "erase" : text.rfind("write", 0) == 0 ? "write" : text;
        if (m_marks.empty() || m_marks.back().second != step) {
            m_marks.emplace_back(Seconds(), step);
        }
        m_last = text;
    }
    void setProgress(double, bool) override {}
    void showStep(int) override {}
    void setUpdateButton(bool, bool enabled) override { updateEnabled = enabled; }
    void setDoneButton(bool visible, bool) override { doneVisible = visible; }
    void setVersionLabels(const std::string&, const std::string&) override {}
    void showAlert(const std::string& text) override { m_marks.emplace_back(Seconds(), "alert: " + text); }
    void diagnostic(const std::string&) override {}

    double Seconds() const { return std::chrono::duration<double>(Steady::now() - m_start).count(); }
    const std::vector<std::pair<double, std::string>>& Marks() const { return m_marks; }
    std::atomic<bool> updateEnabled{false};
    std::atomic<bool> doneVisible{false};
    std::string m_last;

private:
    Steady::time_point m_start;
    std::vector<std::pair<double, std::string>> m_marks;
};

// Where one STC data exchange's time goes, on the machine's clock: from the
// engine's send to the firmware taking the frame (WinMM, the driver's queue
// and OUT pump, the bus), the firmware's answer, from the answer to the
// engine's input callback (the bus, the driver's IN side, WinMM's reader) and
// from the callback to the next send (the executor and the engine).
class ExchangeTimes {
public:
    explicit ExchangeTimes(platform::Clock& clock) : m_clock(clock) {}

    void Mark(int point)
    {
        const LONGLONG now = m_clock.Now();
        std::lock_guard guard(m_lock);
        if (point == 0 && m_last[3] != 0) {
            m_spans[3].push_back(now - m_last[3]);
        } else if (point > 0 && m_last[point - 1] != 0) {
            m_spans[point - 1].push_back(now - m_last[point - 1]);
        }
        m_last[point] = now;
    }

    void Print()
    {
        static const char* names[] = {"send -> firmware has the frame", "firmware -> answer sent",
                                      "answer -> engine's input callback", "callback -> next send"};
        std::lock_guard guard(m_lock);
        double total = 0;
        std::printf("  STC data exchanges, median and mean of each span:\n");
        for (int i = 0; i < 4; ++i) {
            auto& v = m_spans[i];
            if (v.empty()) {
                continue;
            }
            std::sort(v.begin(), v.end());
            double sum = 0;
            for (LONGLONG x : v) {
                sum += static_cast<double>(x);
            }
            const double mean = sum / static_cast<double>(v.size()) / platform::Clock::kMillisecond;
            total += mean;
            std::printf("    %-36s %6.3f ms  %6.3f ms  (%zu)\n", names[i],
                        static_cast<double>(v[v.size() / 2]) / platform::Clock::kMillisecond, mean, v.size());
        }
        std::printf("    %-36s %6s     %6.3f ms\n", "exchange", "", total);
    }

private:
    platform::Clock& m_clock;
    std::mutex m_lock;
    LONGLONG m_last[4] = {};
    std::vector<LONGLONG> m_spans[4];
};

bool IsStcData(std::span<const std::uint8_t> m)
{
    return m.size() > 5 && m[0] == 0xF0 && m[4] == 0x35 && m[5] == 0x04;
}

// The platform's ports with the exchange's points marked on the way.
class TimedMidiSystem : public UpdaterMidiSystem {
public:
    TimedMidiSystem(UpdaterMidiSystem& inner, ExchangeTimes& times) : m_inner(inner), m_times(times) {}
    std::vector<PortDescription> inputs() override { return m_inner.inputs(); }
    std::vector<PortDescription> outputs() override { return m_inner.outputs(); }
    std::unique_ptr<UpdaterMidiInput> openInput(const PortDescription& port, InputHandler handler) override
    {
        return m_inner.openInput(port, [this, handler = std::move(handler)](const PortDescription& source,
                                                                            std::span<const std::uint8_t> message) {
            if (IsStcData(message)) {
                m_times.Mark(3);
            }
            handler(source, message);
        });
    }
    std::unique_ptr<UpdaterMidiOutput> openOutput(const PortDescription& port) override
    {
        class Output : public UpdaterMidiOutput {
        public:
            Output(std::unique_ptr<UpdaterMidiOutput> inner, ExchangeTimes& times) : m_inner(std::move(inner)), m_times(times) {}
            void send(std::span<const std::uint8_t> message) override
            {
                if (IsStcData(message)) {
                    m_times.Mark(0);
                }
                m_inner->send(message);
            }

        private:
            std::unique_ptr<UpdaterMidiOutput> m_inner;
            ExchangeTimes& m_times;
        };
        auto inner = m_inner.openOutput(port);
        return inner != nullptr ? std::make_unique<Output>(std::move(inner), m_times) : nullptr;
    }

private:
    UpdaterMidiSystem& m_inner;
    ExchangeTimes& m_times;
};

struct Floor {
    double fixedWaits;
    double wire;
    double flash;
    double Total() const { return fixedWaits + wire + flash; }
};

Floor ComputeFloor(const sim::DeviceFirmwareSettings& device)
{
    const auto image = CombinedFirmwareImage::embedded();
    const double messages = static_cast<double>(image.stcSize / 32 + 1);
    const double blocks = static_cast<double>(image.rwaSize / 4096 + 1);   // the part and the driver
    const double sectors = static_cast<double>(image.rwaSize / 0x10000);
    Floor f;
    // First probe tick, the lock, the start wait, the RWA start, the flash
    // tool's first search tick.
    f.fixedWaits = 1.5 + 0.5 + 2.0 + 0.3 + 1.0;
    // Every byte each way; a SysEx byte travels in a 4-byte event packet of 3 bytes.
    const double stcBytes = messages * (51 + 10) + 2 * (9 + 11) + 10 + 14 + 12;
    // The write, then its read-back: each block of the part comes back and
    // all but the last are acknowledged.
    const double rwaBytes = blocks * (4689 + 8) + 7 + 9 + 8 + 2 * (11 + 8) + 12 + 8 + 8 + 12 + (blocks - 1) * 4689 +
                            (blocks - 2) * 8;
    f.wire = (stcBytes + rwaBytes) / kPumpBytesPerSecond;
    f.flash = sectors * device.flash.eraseSectorMs / 1000.0 + (blocks - 1) * device.flash.programBlockMs / 1000.0;
    return f;
}

bool RunOnce(int run)
{
    sim::LumoDeviceConfig config;
    config.midi.pacing = sim::MidiPacing::Instant;
    config.midi.maxSysExBytes = 1 << 16;
    sim::LumoDevice device(config);

    platform::MachineOptions options;
    options.timeMode = platform::TimeMode::Real;
    if (const char* capture = std::getenv("LUMO_UPDATE_CAPTURE"); capture != nullptr) {
        options.usbCapture = capture;   // the bus's traffic as usbmon pcap, for where an exchange's time goes
    }
    char id[64];
    std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X&MI_03", config.vendorId, config.productId);
    platform::DriverBinding binding;
    binding.id = std::u16string(id, id + std::strlen(id));
    binding.service = u"ZovMidiport";
    binding.driverEntry = ZovMidiDriverEntry;
    options.drivers = {binding};
    platform::Machine machine(options);
    platform::Clock& clock = machine.GetKernel().GetClock();

    // The device's firmware on the machine's clock, fed by the control cable.
    sim::DeviceFirmwareSettings firmwareSettings;
    std::recursive_mutex firmwareLock;
    ExchangeTimes times(clock);
    sim::DeviceFirmware firmware(firmwareSettings, [&device, &times](std::span<const std::uint8_t> bytes) {
        if (IsStcData(bytes)) {
            times.Mark(2);
        }
        device.SendFromFirmware(bytes);
    });
    {
        const auto image = CombinedFirmwareImage::embedded();
        std::vector<std::uint8_t> old(image.stcPart().begin(), image.stcPart().end());
        old[11] = '0';   // version 02.00 in the header (outside the CRC): the application runs
        firmware.Provision(old, image.rwaPart());
    }
    device.SetFirmwareHook([&](std::span<const std::uint8_t> sysEx) {
        std::lock_guard guard(firmwareLock);
        firmware.AdvanceTo(static_cast<std::uint64_t>(clock.Now() / platform::Clock::kMicrosecond));
        if (IsStcData(sysEx)) {
            times.Mark(1);
        }
        firmware.Receive(sysEx);
    });
    std::atomic<bool> ticking{true};
    std::function<void()> tick = [&] {
        {
            std::lock_guard guard(firmwareLock);
            firmware.AdvanceTo(static_cast<std::uint64_t>(clock.Now() / platform::Clock::kMicrosecond));
        }
        if (ticking) {
            clock.Schedule(clock.Now() + 200 * platform::Clock::kMicrosecond, tick);
        }
    };
    clock.Schedule(clock.Now() + platform::Clock::kMillisecond, tick);
    machine.Usb().Plug(device);

    PEPROCESS process = machine.GetKernel().Processes().Create("Lumoi2FWUpdater.exe");
    const auto start = Steady::now();
    PhaseView view(start);
    SerialExecutor executor;
    bool done = false, failed = false;
    std::atomic<double> confirmedAt{0.0};
    std::atomic<bool> finished{false};
    std::thread loop([&] {
        platform::ProcessScope scope(process);
        // This thread is the program's message thread too: JUCE's MIDI service
        // gives a closed input's port back from a timer there.
        juce::MessageManager::getInstance();
        const auto messages = executor.createTimer([] {
            while (juce::dispatchNextMessageOnSystemQueue(true)) {
            }
        });
        executor.startTimer(messages, 5);
        PlatformMidiSystem platformMidi;
        TimedMidiSystem midi(platformMidi, times);
        UpdaterSettings settings;
        char ids[32];
        std::snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x", config.vendorId, config.productId);
        settings.deviceIdText = ids;
        if (std::getenv("LUMO_UPDATE_LOG") != nullptr) {
            settings.log = [&view](const std::string& line) { std::printf("%8.3f %s\n", view.Seconds(), line.c_str()); };
        }
        const auto image = CombinedFirmwareImage::embedded();
        std::unique_ptr<FirmwareUpdateProtocol> protocol;
        executor.post([&] {
            protocol = std::make_unique<FirmwareUpdateProtocol>(executor, midi, settings, ManufacturerId::product(), view,
                                                                FirmwareParts{image.stcPart(), image.rwaPart()}, nullptr);
            protocol->deviceArrived(false);
        });
        std::thread watcher([&] {
            // Confirm as soon as Update is offered; stop at the end.
            while (!view.updateEnabled && view.Seconds() < 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            executor.post([&] {
                std::lock_guard guard(firmwareLock);
                confirmedAt = view.Seconds();
                protocol->updateConfirmed();
            });
            while (view.Seconds() < 120) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                bool over = false;
                std::mutex m;
                std::condition_variable cv;
                bool answered = false;
                executor.post([&] {
                    std::lock_guard g(m);
                    done = protocol->getPhase() == FirmwareUpdateProtocol::Phase::Done;
                    failed = protocol->getPhase() == FirmwareUpdateProtocol::Phase::Failed;
                    over = done || failed;
                    answered = true;
                    cv.notify_all();
                });
                std::unique_lock g(m);
                cv.wait(g, [&] { return answered; });
                if (over) {
                    break;
                }
            }
            executor.post([&] {
                protocol.reset();
                executor.destroyTimer(messages);
                executor.stop();
            });
        });
        executor.runOnWallClock();
        watcher.join();
        jucemidi::DeleteMidiService();
        finished = true;
    });
    loop.join();
    const double end = view.Seconds();
    const double total = end - confirmedAt.load();   // from the user's confirmation
    ticking = false;
    machine.GetKernel().Processes().End(process, STATUS_SUCCESS);
    ObDereferenceObject(process);

    std::lock_guard guard(firmwareLock);
    const auto image = CombinedFirmwareImage::embedded();
    const bool exact = std::equal(image.stcPart().begin(), image.stcPart().end(), firmware.ProgramFlash().Application().begin()) &&
                       std::equal(image.rwaPart().begin(), image.rwaPart().end(), firmware.Flash().Bytes().begin());
    const Floor floor = ComputeFloor(firmwareSettings);
    std::printf("run %d: %s %.2f s after the confirmation; floor %.2f s (fixed waits %.2f, wire %.3f, flash %.2f); ratio %.2f; "
                "image %s, %llu protocol violations\n",
                run, done ? "update done" : failed ? "update FAILED" : "update unfinished", total, floor.Total(),
                floor.fixedWaits, floor.wire, floor.flash, total / floor.Total(), exact ? "exact" : "WRONG",
                static_cast<unsigned long long>(firmware.Counters().protocolViolations));
    const auto& marks = view.Marks();
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const double until = i + 1 < marks.size() ? marks[i + 1].first : end;
        std::string text = marks[i].second;
        for (auto& c : text) {
            c = c == '\n' ? ' ' : c;
        }
        std::printf("  %7.3f s  %6.3f s  %s\n", marks[i].first, until - marks[i].first, text.c_str());
    }
    times.Print();
    device.SetFirmwareHook({});
    return done && exact && firmware.Counters().protocolViolations == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::atoi(argv[i + 1]);
        }
    }
    bool good = true;
    for (int r = 1; r <= runs; ++r) {
        good = RunOnce(r) && good;
    }
    return good ? 0 : 1;
}
