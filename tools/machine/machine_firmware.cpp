/*
 * Keeps a simulated firmware in step with the machine's clock and passes messages between it and
 * the device. Two paths drive it: a tick that re-arms itself each millisecond, and the hook the
 * device calls with incoming bytes. Both take the state's lock, check for the stop and advance the
 * firmware to the present before anything else. Power switching and the two readouts take the same
 * lock from the command side. The state is shared with the tick and the hook, so one of them under
 * way keeps it alive.
 */
#include "machine_firmware.h"

#include "control_frame.h"
#include "device_firmware.h"
#include "firmware_storage.h"
#include "lumo_device.h"
#include "synthetic_firmware.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace machinehost {

struct DeviceFirmwareOnClock::State {
    explicit State(platform::Clock& c) : clock(c) {}

    // Rounds down to whole microseconds, the unit AdvanceTo is given.
    std::uint64_t NowUs() const { return static_cast<std::uint64_t>(clock.Now() / platform::Clock::kMicrosecond); }

    // After every power-on the application's control side reports its meters.
    void ReportMeters()
    {
        // Control() gives null while no application runs, so the pointer is fetched at each use
        // and not kept.
        if (sim::ControlFirmware* control = firmware->Control()) {
            control->SetMeterReports(true);
        }
    }

    platform::Clock& clock;
    std::unique_ptr<sim::DeviceFirmware> firmware;
    // The firmware sends from inside Receive and AdvanceTo, and the device
    // may hand it the next message from the same thread.
    std::recursive_mutex lock;
    // Set under the lock at the stop; a tick or hook call that was waiting for the lock then does
    // nothing.
    bool stopped = false;
    platform::Clock::EventId event = 0;
    std::uint64_t lastMs = 0;
};

namespace {

using State = DeviceFirmwareOnClock::State;

// Arms one tick; the tick arms the next as its last step, so two never overlap. The delay counts
// from the present, so late ticks are not made up by extra ones.
void Schedule(const std::shared_ptr<State>& state)
{
    state->event = state->clock.Schedule(state->clock.Now() + platform::Clock::kMillisecond, [state] {
        std::lock_guard guard(state->lock);
        if (state->stopped) {
            return;
        }
        const std::uint64_t nowUs = state->NowUs();
        state->firmware->AdvanceTo(nowUs);
        const std::uint64_t ms = nowUs / 1000;
        if (sim::ControlFirmware* control = state->firmware->Control()) {
            for (int m = 0; m < sim::ControlFirmware::kMeters; ++m) {
                // A triangle wave that moves one step each 100 ms, with each meter 8 steps ahead
                // of the one before. At 12000 ms meter 2 has phase 120 + 16 = 136 and shows 253 -
                // 136 = 117. Values run from 0 to 126 and back in 254 steps, 25.4 s.
                const int phase = static_cast<int>((ms / 100 + static_cast<std::uint64_t>(m) * 8) % 254);
                control->SetMeter(m, static_cast<std::uint8_t>(phase < 127 ? phase : 253 - phase));
            }
            // A late tick passes all the time that went by.
            control->PassTime(static_cast<std::uint32_t>(ms - std::min(state->lastMs, ms)));
        }
        // Moves on even when no application runs, so a freshly booted one is not handed the time
        // before its boot. The min above gives 0 instead of a wrapped difference should the clock
        // read earlier than the last tick.
        state->lastMs = ms;
        Schedule(state);
    });
}

}  // namespace

DeviceFirmwareOnClock::DeviceFirmwareOnClock(platform::Clock& clock, sim::LumoDevice& device)
    : m_device(device), m_state(std::make_shared<State>(clock))
{
    // The send callback holds the device by reference, so the device must outlive the firmware.
    m_state->firmware = std::make_unique<sim::DeviceFirmware>(
        sim::DeviceFirmwareSettings{}, [&device](std::span<const std::uint8_t> bytes) { device.SendFromFirmware(bytes); });
    m_state->firmware->AdvanceTo(m_state->NowUs());
    m_state->firmware->Provision(synthfw::makeStcPart(synthfw::stcPartSize, "0105", 7),
                                 synthfw::makeRwaPart(synthfw::rwaPartSize, "0105", 9));
    m_state->ReportMeters();
    m_state->lastMs = m_state->NowUs() / 1000;
    // Installed after the parts are in place, so no message reaches a firmware without them.
    device.SetFirmwareHook([state = m_state](std::span<const std::uint8_t> sysEx) {
        std::lock_guard guard(state->lock);
        if (!state->stopped) {
            state->firmware->AdvanceTo(state->NowUs());
            state->firmware->Receive(sysEx);
        }
    });
    Schedule(m_state);
}

DeviceFirmwareOnClock::~DeviceFirmwareOnClock()
{
    Stop();
}

void DeviceFirmwareOnClock::PowerOff()
{
    std::lock_guard guard(m_state->lock);
    m_state->firmware->PowerOff();
}

void DeviceFirmwareOnClock::PowerOn()
{
    std::lock_guard guard(m_state->lock);
    // Brings the firmware to the present before it boots, so the boot does not start at the time
    // of the last tick.
    m_state->firmware->AdvanceTo(m_state->NowUs());
    m_state->firmware->PowerOn();
    m_state->ReportMeters();
}

std::string DeviceFirmwareOnClock::Memory(size_t stcBytes, size_t rwaBytes)
{
    // Held across both checksums, so a tick or a message cannot change the flash halfway.
    std::lock_guard guard(m_state->lock);
    const sim::DeviceFirmware& firmware = *m_state->firmware;
    const auto application = firmware.ProgramFlash().Application();
    const auto flash = firmware.Flash().Bytes();
    // Taking the first n bytes of a span with n beyond its size is undefined, so longer lengths
    // get the real sizes as the answer. Equal lengths and 0 pass.
    if (stcBytes > application.size() || rwaBytes > flash.size()) {
        return "memory: the device holds " + std::to_string(application.size()) + " bytes of application and " +
               std::to_string(flash.size()) + " bytes of wave flash";
    }
    char line[200];
    std::snprintf(line, sizeof(line),
                  "memory: STC %zu bytes crc32 %08x, RWA %zu bytes crc32 %08x; running STC %s, RWA %s; "
                  "%llu protocol violations",
                  stcBytes, static_cast<unsigned>(sim::Crc32(application.first(stcBytes))), rwaBytes,
                  static_cast<unsigned>(sim::Crc32(flash.first(rwaBytes))), firmware.StcVersion().c_str(),
                  firmware.RwaVersion().c_str(),
                  static_cast<unsigned long long>(firmware.Counters().protocolViolations));
    return line;
}

std::string DeviceFirmwareOnClock::Mixer(int destination)
{
    // Indexed by source number and sized by the firmware's own constant: were that to grow, the
    // new entries would be null and could not be printed with %s.
    static const char* const kSources[sim::ControlFirmware::kSources] = {"DAW 1",    "DAW 2",    "In 1",
                                                                         "In 2",     "VC out 1", "VC out 2",
                                                                         "VC out 3", "VC out 4"};
    std::lock_guard guard(m_state->lock);
    const sim::ControlFirmware* control = m_state->firmware->Control();
    if (control == nullptr || destination < 0 || destination >= sim::ControlFirmware::kDestinations) {
        return {};
    }
    const auto gain = [](const char* name, std::uint16_t raw, bool muted) {
        char text[64];
        std::snprintf(text, sizeof(text), "%s %04x (%.2f dB)%s", name, static_cast<unsigned>(raw),
                      RawGain16::toDecibels(raw), muted ? " muted" : "");
        return std::string(text);
    };
    std::string column;
    for (int s = 0; s < sim::ControlFirmware::kSources; ++s) {
        // Each source ends in a comma and a blank, since the output's own level always follows as
        // the last entry.
        column += gain(kSources[s], control->CrossPointRaw(s, destination), control->CrossPointMuted(s, destination));
        column += ", ";
    }
    return column + gain("output", control->OutputRaw(destination), control->OutputMuted(destination));
}

void DeviceFirmwareOnClock::Stop()
{
    // Done before the lock is taken, so the device is not called with it held. The destructor
    // calls Stop as well, so this can run twice.
    m_device.SetFirmwareHook({});
    std::lock_guard guard(m_state->lock);
    m_state->stopped = true;
    m_state->clock.Cancel(m_state->event);
}

}  // namespace machinehost
