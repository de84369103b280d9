// The control panel's link as the runner drives it: a process of its own
// ("Lumo_i2_Control.exe") opens the device's control port through JUCE's
// own MIDI ports, WinMM and ZovMidiport, shakes hands with the control
// firmware, asks for the serial number and the two firmware versions, and
// shows the meters the firmware reports every 50 ms. The runner's thread is
// the panel's message thread: it runs the link's timer and asynchronous
// update in the machine's time, lets JUCE's MIDI service let go of closed
// inputs, and parses the incoming queue, as the panel does on JUCE's message
// thread.
//
// The simulator does not measure audio: the firmware's meters follow a test
// pattern that moves with the device's clock.
#include "control_link.h"

#include "control_protocol.h"
#include "juce_midi_service.h"
#include "lumo_midi_connection.h"

#include "control_firmware.h"
#include "clock.h"
#include "process.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the panel keeps of the device's reports.
class DeviceReports : public ControlReportListener {
public:
    void crossPointReported(int, int, double) override {}
    void outputLevelReported(int, double, bool) override {}
    void inputConfigReported(int, int) override {}
    void meterReported(int meter, int level) override
    {
        meters[static_cast<size_t>(meter)] = level;
        ++meterReports;
    }
    void midiLampsReported(int, int) override {}
    void refreshRequested() override {}
    void encoderTargetReported(int) override {}
    void serialNumberReported(const juce::String& text) override { serial = text; }
    void stcVersionReported(juce::uint32 word) override { stc = word; }
    void rwaVersionReported(juce::uint32 word) override { rwa = word; }
    void mixEncoderReported(int) override {}

    juce::String serial;
    juce::uint32 stc = 0;
    juce::uint32 rwa = 0;
    std::array<int, 16> meters{};
    std::uint64_t meterReports = 0;
};

// The link's listener: messages queued by the MIDI input thread, parsed on
// the message thread.
class LinkListener : public LumoMidiConnection::Listener {
public:
    explicit LinkListener(DeviceReports& reportsToFill) : parser(reportsToFill) {}

    void deviceConnected(const MidiDeviceInfo& in, const MidiDeviceInfo&) override
    {
        connected = true;
        input = in;
    }
    void deviceDisconnected() override { connected = false; }
    void handshakeAttempt(int, int) override {}
    void handshakeFailed(int cycle, int nextDelayMs) override
    {
        std::printf("Control link: no answer to the handshake (cycle %d), next try in %d ms\n", cycle, nextDelayMs);
    }
    void deviceMessageReceived(const juce::MidiMessage& message) override
    {
        std::lock_guard guard(lock);
        incoming.push_back(message);
    }

    void ParseIncoming()
    {
        std::vector<juce::MidiMessage> messages;
        {
            std::lock_guard guard(lock);
            messages.swap(incoming);
        }
        for (const juce::MidiMessage& message : messages) {
            parser.handleDeviceMessage(message);
        }
    }

    bool connected = false;
    MidiDeviceInfo input;

private:
    ControlFrameParser parser;
    std::mutex lock;
    std::vector<juce::MidiMessage> incoming;
};

std::string VersionText(juce::uint32 word)
{
    std::string text;
    for (int shift = 16; shift >= 0; shift -= 8) {
        text.push_back(static_cast<char>((word >> shift) & 0x7F));
    }
    return text;
}

// The firmware's own time: its meter reports, on the machine's clock. In
// real time the events run on the clock's ticker thread; once stopped, an
// event that was already on its way touches nothing.
class FirmwareClock {
public:
    FirmwareClock(platform::Clock& clock, sim::ControlFirmware& firmware)
        : m_state(std::make_shared<State>(clock, firmware))
    {
        m_state->lastMs = static_cast<std::uint64_t>(clock.Now() / platform::Clock::kMillisecond);
        Schedule(m_state);
    }
    ~FirmwareClock()
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopped = true;
        m_state->clock.Cancel(m_state->event);
    }
    FirmwareClock(const FirmwareClock&) = delete;
    FirmwareClock& operator=(const FirmwareClock&) = delete;

private:
    struct State {
        State(platform::Clock& c, sim::ControlFirmware& f) : clock(c), firmware(f) {}
        platform::Clock& clock;
        sim::ControlFirmware& firmware;
        std::mutex lock;
        bool stopped = false;
        platform::Clock::EventId event = 0;
        std::uint64_t lastMs = 0;
    };

    static void Schedule(const std::shared_ptr<State>& state)
    {
        state->event = state->clock.Schedule(state->clock.Now() + platform::Clock::kMillisecond, [state] {
            std::lock_guard guard(state->lock);
            if (state->stopped) {
                return;
            }
            const auto ms = static_cast<std::uint64_t>(state->clock.Now() / platform::Clock::kMillisecond);
            for (int m = 0; m < sim::ControlFirmware::kMeters; ++m) {
                const int phase = static_cast<int>((ms / 100 + static_cast<std::uint64_t>(m) * 8) % 254);
                state->firmware.SetMeter(m, static_cast<std::uint8_t>(phase < 127 ? phase : 253 - phase));
            }
            // In real time an event may come late: the firmware passes the time that did.
            state->firmware.PassTime(static_cast<std::uint32_t>(ms - std::min(state->lastMs, ms)));
            state->lastMs = ms;
            Schedule(state);
        });
    }

    std::shared_ptr<State> m_state;
};

}  // namespace

bool RunControlLink(platform::Machine& machine, sim::LumoDevice& device, bool virtualTime, unsigned seconds)
{
    platform::Clock& clock = machine.GetKernel().GetClock();
    sim::ControlFirmware firmware({}, [&device](std::span<const std::uint8_t> bytes) { device.SendFromFirmware(bytes); });
    device.SetFirmwareHook([&firmware](std::span<const std::uint8_t> sysEx) { firmware.Receive(sysEx); });
    firmware.SetMeterReports(true);
    bool good = false;
    {
        FirmwareClock firmwareClock(clock, firmware);
        juce::MessageManager::getInstance();
        PEPROCESS process = machine.GetKernel().Processes().Create("Lumo_i2_Control.exe");
        {
            platform::ProcessScope scope(process);
            DeviceReports reports;
            LinkListener listener(reports);
            LumoMidiConnection link;
            link.setListener(&listener);

            // One turn of the message thread's loop, a millisecond of the machine's time.
            auto turn = [&] {
                if (virtualTime) {
                    clock.AdvanceMs(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                jucemidi::DispatchDueMidiServiceTimer();
                link.dispatchDueCallbacks();
                listener.ParseIncoming();
            };
            auto runUntil = [&](const std::function<bool()>& done, LONGLONG ms) {
                const LONGLONG end = clock.Now() + ms * platform::Clock::kMillisecond;
                while (!done() && clock.Now() < end) {
                    turn();
                }
                return done();
            };

            link.start();
            const LONGLONG started = clock.Now();
            if (!runUntil([&] { return listener.connected; }, 5000)) {
                std::printf("Control link: did not connect\n");
            } else {
                const double connectMs = static_cast<double>(clock.Now() - started) / platform::Clock::kMillisecond;
                link.sendMessage(ControlFrame::serialNumberRequest());
                link.sendMessage(ControlFrame::stcVersionRequest());
                link.sendMessage(ControlFrame::rwaVersionRequest());
                const bool identity =
                    runUntil([&] { return reports.serial.isNotEmpty() && reports.stc != 0 && reports.rwa != 0; }, 1000);
                std::printf("Control link: connected to %s (%s) in %.1f ms, %d ping(s); serial %s, STC %s, RWA %s%s\n",
                            listener.input.name.toRawUTF8(), listener.input.identifier.toRawUTF8(),
                            connectMs, link.getAttemptCount(),
                            reports.serial.toRawUTF8(), VersionText(reports.stc).c_str(),
                            VersionText(reports.rwa).c_str(), identity ? "" : " (incomplete)");
                bool meteredEverySecond = true;
                for (unsigned second = 1; second <= seconds; ++second) {
                    const std::uint64_t before = reports.meterReports;
                    const LONGLONG end = clock.Now() + platform::Clock::kSecond;
                    runUntil([] { return false; }, (end - clock.Now()) / platform::Clock::kMillisecond);
                    const std::uint64_t frames = reports.meterReports - before;
                    meteredEverySecond = meteredEverySecond && frames != 0;
                    std::printf("%3us  link %-9s meter frames %4llu  meters", second,
                                listener.connected ? "connected" : "lost", static_cast<unsigned long long>(frames));
                    for (int level : reports.meters) {
                        std::printf(" %3d", level);
                    }
                    std::printf("\n");
                    std::fflush(stdout);
                }
                good = identity && meteredEverySecond && listener.connected;
            }
            link.stopLink();
            jucemidi::DeleteMidiService();  // the input JUCE still holds goes while the process is there
        }
        machine.GetKernel().Processes().End(process, STATUS_SUCCESS);
        ObDereferenceObject(process);
    }
    device.SetFirmwareHook({});
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
    return good;
}
