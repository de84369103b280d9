// The device's control firmware behind the control cable: the identity
// (serial number, the two firmware versions), the on-board mixer (8 x 6
// cross-points and 6 outputs as 16-bit linear gains with mutes), the inputs,
// phase, loopback source, MIDI lamps, encoder and meters, and the control
// frames (control_frame.h) in both directions.
//
// Frames in are whole SysEx messages of the control target with the product's
// manufacturer id; anything else is not for this firmware and is ignored.
// Replies and reports leave through the sender given at construction (on the
// device: LumoDevice::SendFromFirmware).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct ControlFirmwareIdentity {
    std::string serial = "LI2-0001234";   // up to 13 ASCII characters
    std::string stcVersion = "0201";      // four ASCII digits
    std::string rwaVersion = "0107";
};

// The jack of an input decides which kind of input it is.
enum class InputKind : std::uint8_t { Line, Microphone };

// Switchable misbehaviour of the firmware's answers.
struct ControlFirmwareFaults {
    bool silent = false;                 // answers nothing, applies nothing
    bool pingOnly = false;               // answers pings, ignores everything else
    bool holdReplies = false;            // replies wait until ReleaseHeldReplies (late answers)
    std::uint32_t dropReplies = 0;       // the next n replies are lost
    std::uint32_t garbleReplies = 0;     // the next n replies carry a byte with its top bit set
    std::uint32_t truncateReplies = 0;   // the next n replies lose their last two bytes
};

struct ControlFirmwareCounters {
    std::uint64_t framesApplied = 0;
    std::uint64_t framesIgnored = 0;     // foreign, malformed, or out of range
    std::uint64_t softwareControlClaims = 0;
    std::uint64_t softwareControlLapses = 0;   // claims not renewed before their deadline
    std::uint64_t monitoringResets = 0;
    std::uint64_t factoryResets = 0;
    std::uint64_t repliesSent = 0;
};

class ControlFirmware {
public:
    using Sender = std::function<void(std::span<const std::uint8_t> bytes)>;

    static constexpr int kSources = 8;
    static constexpr int kDestinations = 6;
    static constexpr int kOutputs = 6;
    static constexpr int kMeters = 16;

    ControlFirmware(const ControlFirmwareIdentity& identity, Sender sender);

    // One whole SysEx message from the host.
    void Receive(std::span<const std::uint8_t> sysEx);

    // The mixer as it leaves the factory: source 0 to destinations 0 and 2,
    // source 1 to 1 and 3 at unity, everything else raw 1; no mutes; outputs at unity.
    void SetDefaultMixer();

    // Reports the device makes on its own (the hardware's side).
    void ReportFullState();
    void ReportMeters();

    // The periodic meter reports: all 16 meters every `intervalMs` of the
    // firmware's time while enabled (off at power-on), none while the
    // firmware is silent or answers only pings.
    static constexpr std::uint32_t kMeterIntervalMs = 50;
    void SetMeterReports(bool enabled, std::uint32_t intervalMs = kMeterIntervalMs);
    std::uint64_t MeterReportsSent() const { return m_meterReportsSent; }

    void ReportLamps(std::uint8_t bits);
    void PressInputSwitch(int input, bool hiZOrPhantom);
    // One detent of the mix encoder. While the panel holds software control
    // the device only reports it (CTRL_ENCODER_TARGET, then CTRL_MIX_ENCODER
    // with the position) and the panel moves the mix; otherwise the device
    // moves its own "Out" mix by the same rule and reports the cross-points
    // that changed.
    void TurnEncoder(int side, std::uint8_t position);
    void SetInputKind(int input, InputKind kind);

    // Software control: a CTRL_SOFTWARE_CONTROL claim hands the mixer's
    // front-panel controls to the panel until the deadline; the panel renews
    // it every 2000 ms. A claim not renewed in time lapses and the device's
    // own controls act on its mix again.
    static constexpr std::uint32_t kSoftwareControlTimeoutMs = 5000;

    // The firmware's own time moves on: a claim lapses at its deadline and
    // the meter report falls due.
    void PassTime(std::uint32_t milliseconds);
    bool SoftwareControlled() const { return m_softwareControlled; }

    ControlFirmwareFaults& Faults() { return m_faults; }
    void ReleaseHeldReplies();

    // State, for tests.
    std::uint16_t CrossPointRaw(int source, int destination) const { return m_xpRaw[source][destination]; }
    bool CrossPointMuted(int source, int destination) const { return m_xpMute[source][destination]; }
    std::uint16_t OutputRaw(int output) const { return m_outRaw[output]; }
    bool OutputMuted(int output) const { return m_outMute[output]; }
    bool HiZ(int input) const { return m_hiZ[input]; }
    bool Phantom(int input) const { return m_phantom[input]; }
    std::uint8_t Phase() const { return m_phase; }
    std::uint8_t LoopbackSource() const { return m_loopback; }
    std::uint8_t EncoderLedPosition() const { return m_encoderLed; }
    bool ResetPrepared() const { return m_resetPrepared; }
    void SetMeter(int meter, std::uint8_t level) { m_meters[meter] = level & 0x7F; }
    const ControlFirmwareCounters& Counters() const { return m_counters; }

private:
    void Apply(std::uint8_t command, std::span<const std::uint8_t> payload);
    void Reply(std::uint8_t command, std::initializer_list<std::uint8_t> payload);
    void Reply(std::uint8_t command, std::span<const std::uint8_t> payload);
    void Emit(std::vector<std::uint8_t> frame);
    void ReportCrossPoint(int source, int destination);
    void ReportOutput(int output);
    void ReportInput(int input);
    void StepOwnMix(int side);

    ControlFirmwareIdentity m_identity;
    Sender m_sender;
    ControlFirmwareFaults m_faults;
    ControlFirmwareCounters m_counters;
    std::deque<std::vector<std::uint8_t>> m_held;

    std::uint16_t m_xpRaw[kSources][kDestinations] = {};
    bool m_xpMute[kSources][kDestinations] = {};
    std::uint16_t m_outRaw[kOutputs] = {};
    bool m_outMute[kOutputs] = {};
    std::array<InputKind, 2> m_inputKind = {InputKind::Microphone, InputKind::Line};
    bool m_hiZ[2] = {};
    bool m_phantom[2] = {};
    std::uint8_t m_phase = 0;
    std::uint8_t m_loopback = 0;
    std::uint8_t m_lamps = 0;
    std::uint8_t m_encoderLed = 61;
    std::uint8_t m_meters[kMeters] = {};
    bool m_resetPrepared = false;
    std::uint64_t m_nowMs = 0;
    std::uint64_t m_softwareControlDeadlineMs = 0;
    bool m_softwareControlled = false;
    bool m_meterReports = false;
    std::uint32_t m_meterIntervalMs = kMeterIntervalMs;
    std::uint64_t m_nextMeterMs = 0;
    std::uint64_t m_meterReportsSent = 0;
};

}  // namespace sim
