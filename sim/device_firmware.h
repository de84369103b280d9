// The device's firmware as a whole, behind its control cable: the boot model,
// the control side (target 0x34), the update side (0x35) and the flash side
// (0x7D), on the device's own time.
//
// At power-on the MCU runs the application when the STC part in its program
// flash carries a valid header; the application answers the control protocol
// with the versions of the two parts' headers. Otherwise the boot loader runs:
// it answers only the update protocol, and the control side stays silent. An
// UPD_CONNECT hands the MCU to the boot loader until the next power-on.
//
// Every whole SysEx message from the host is checked before it goes to a
// side: a wrong maker id, a byte with its top bit set, an unknown target or a
// write into the boot region counts as a protocol violation, which no correct
// host ever causes (tests assert the count stays 0).
//
// A partner device carries only the flash side.
//
// Time: the firmware moves only when AdvanceTo is called. Frames from the
// host cross the link at its rate; replies leave after the reply latency and
// the link time. Nothing is sent from inside Receive when the link is instant
// and the latency is 0 — the sender is called synchronously then, so a host
// must queue what it receives rather than act inside its sender.
#pragma once

#include "control_firmware.h"
#include "firmware_faults.h"
#include "firmware_storage.h"
#include "flash_side.h"
#include "update_side.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace sim {

struct DeviceFirmwareSettings {
    bool partner = false;
    std::uint32_t linkBytesPerSecond = 0;   // 0: frames cross at once
    std::uint32_t replyLatencyUs = 0;
    bool logFrames = false;
    UpdateSideSettings update{};
    FlashSideSettings flash{};
    NorGeometry geometry{};
};

class DeviceFirmware {
public:
    using Sender = std::function<void(std::span<const std::uint8_t> bytes)>;

    DeviceFirmware(const DeviceFirmwareSettings& settings, Sender sender);

    // The factory's state: a valid STC part in the application area and an
    // RWA part at the flash's start (either may be empty: nothing programmed).
    void Provision(std::span<const std::uint8_t> stcPart, std::span<const std::uint8_t> rwaPart);

    void Receive(std::span<const std::uint8_t> sysEx);
    void AdvanceTo(std::uint64_t nowUs);
    std::uint64_t NowUs() const { return m_nowUs; }
    // The time of the next thing the firmware will do by itself, or UINT64_MAX.
    std::uint64_t NextEventUs() const;

    void PowerOff();
    void PowerOn();
    bool Powered() const { return m_powered; }
    bool RunningApplication() const { return m_application; }

    void AddFault(const FirmwareFaultRule& rule) { m_rules.push_back(rule); }
    void ClearFaults() { m_rules.clear(); }

    DeviceFirmwareSettings& Settings() { return m_settings; }
    const FirmwareCounters& Counters() const { return m_counters; }
    const std::vector<FirmwareFrameRecord>& FrameLog() const { return m_log; }
    const McuProgramFlash& ProgramFlash() const { return m_mcu; }
    const NorFlash& Flash() const { return m_nor; }
    NorFlash& Flash() { return m_nor; }
    McuProgramFlash& ProgramFlash() { return m_mcu; }
    UpdateSide& Update() { return m_update; }
    FlashSide& FlashProgrammer() { return m_flash; }
    ControlFirmware* Control() { return m_control.get(); }

    // The versions the running application reports ("0000" from the boot loader).
    std::string StcVersion() const;
    std::string RwaVersion() const;

private:
    FirmwareServices Services();
    void Dispatch(std::vector<std::uint8_t> frame);
    void SendReply(FirmwareSide side, std::uint8_t command, std::int32_t index, std::vector<std::uint8_t> frame);
    void Emit(std::vector<std::uint8_t> frame, std::uint64_t delayUs);
    void At(std::uint64_t dueUs, std::function<void()> action);
    FirmwareFaultRule* TakeRule(FirmwareSide side, std::uint8_t command, std::int32_t index,
                                std::initializer_list<FirmwareFault> kinds);
    std::uint64_t WireUs(std::size_t bytes) const;
    void Violation(const char* what);

    DeviceFirmwareSettings m_settings;
    Sender m_sender;
    McuProgramFlash m_mcu;
    NorFlash m_nor;
    FirmwareCounters m_counters;
    UpdateSide m_update;
    FlashSide m_flash;
    std::unique_ptr<ControlFirmware> m_control;
    std::vector<FirmwareFaultRule> m_rules;
    std::vector<FirmwareFrameRecord> m_log;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> m_events;  // (due, order)
    std::uint64_t m_order = 0;
    std::uint64_t m_nowUs = 0;
    std::uint64_t m_linkInFreeUs = 0;
    std::uint64_t m_linkOutFreeUs = 0;
    std::uint64_t m_power = 0;   // power-on count: work of an earlier power-on is dropped
    std::uint64_t m_bootWritesSeen = 0;
    bool m_powered = true;
    bool m_application = false;
    std::map<std::pair<int, int>, std::int32_t> m_ordinals;  // (side, command) -> frames since power-on
};

}  // namespace sim
