/*
 * Plays the device end of a SysEx control protocol. Receive checks a frame and passes its command
 * and payload to Apply, which changes the mixer, input and claim state and answers through the
 * Report methods or Reply. Reply builds the frame and Emit applies the configured faults before
 * the sender gets it, so answers go out inside the call that caused them. Panel actions such as
 * TurnEncoder change or report the same state without a host frame. Time moves only through
 * PassTime, which all deadlines depend on.
 */
#include "control_firmware.h"

#include "control_frame.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;

bool IsOurs(std::span<const std::uint8_t> m)
{
    using namespace ControlFrameLayout;
    // The size test has to come first, because front() and back() are undefined on an empty span.
    if (m.size() < static_cast<std::size_t>(headerSize) + 1 || m.front() != kSysExStart || m.back() != kSysExEnd) {
        return false;
    }
    if (!std::equal(std::begin(MANUFACTURER_ID), std::end(MANUFACTURER_ID), m.begin() + 1)) {
        return false;
    }
    // Index 4 is the target only while the manufacturer ID is three bytes long, the layout Reply
    // also builds.
    if (m[4] != TARGET_CONTROL) {
        return false;
    }
    // Every byte between F0 and F7 is 7-bit.
    return std::none_of(m.begin() + 1, m.end() - 1, [](std::uint8_t b) { return (b & 0x80) != 0; });
}

}  // namespace

ControlFirmware::ControlFirmware(const ControlFirmwareIdentity& identity, Sender sender)
    : m_identity(identity), m_sender(std::move(sender))
{
    SetDefaultMixer();
}

// Routes source 0 to destinations 0 and 2, and source 1 to 1 and 3, at unity. Input switches,
// phase, loopback and lamps are not touched, so a factory reset keeps them.
void ControlFirmware::SetDefaultMixer()
{
    for (int s = 0; s < kSources; ++s) {
        for (int d = 0; d < kDestinations; ++d) {
            m_xpRaw[s][d] = 1;
            m_xpMute[s][d] = false;
        }
    }
    m_xpRaw[0][0] = m_xpRaw[0][2] = RawGain16::unity;
    m_xpRaw[1][1] = m_xpRaw[1][3] = RawGain16::unity;
    for (int o = 0; o < kOutputs; ++o) {
        m_outRaw[o] = RawGain16::unity;
        m_outMute[o] = false;
    }
}

void ControlFirmware::Receive(std::span<const std::uint8_t> sysEx)
{
    if (m_faults.silent || !IsOurs(sysEx)) {
        ++m_counters.framesIgnored;
        return;
    }
    const std::uint8_t command = sysEx[ControlFrameLayout::commandOffset];
    // The final - 1 leaves out the closing F7.
    const auto payload = sysEx.subspan(ControlFrameLayout::payloadOffset,
                                       sysEx.size() - ControlFrameLayout::payloadOffset - 1);
    // With this fault only a ping carrying 0x7F gets through; the empty test must precede the read
    // of payload[0].
    if (m_faults.pingOnly && !(command == CTRL_PING && !payload.empty() && payload[0] == 0x7F)) {
        ++m_counters.framesIgnored;
        return;
    }
    Apply(command, payload);
}

void ControlFirmware::Apply(std::uint8_t command, std::span<const std::uint8_t> p)
{
    // Checks a minimum length only: longer payloads are accepted and the extra bytes unused. A
    // short one is counted as ignored here, so callers just return.
    auto need = [&](std::size_t n) {
        if (p.size() >= n) {
            return true;
        }
        ++m_counters.framesIgnored;
        return false;
    };

    if (command <= CTRL_CROSSPOINT_LAST) {
        if (!need(3)) {
            return;
        }
        // The command byte itself carries the address: 0x0A is destination 1 and source 2, or
        // source 10 when the first payload byte has the high-source flag. The range check must
        // stay ahead of the array writes.
        const int destination = command >> 3;
        const int source = (command & 7) + ((p[0] & CROSSPOINT_HIGH_SOURCE) ? 8 : 0);
        if (source >= kSources || destination >= kDestinations) {
            ++m_counters.framesIgnored;
            return;
        }
        m_xpRaw[source][destination] = RawGain16::fromPayload(p[0], p[1], p[2]);
        m_xpMute[source][destination] = (p[0] & CROSSPOINT_MUTED) != 0;
        ++m_counters.framesApplied;
        return;
    }

    switch (command) {
    case CTRL_INPUT_CONFIG:
    case CTRL_INPUT_CONFIG + 1: {
        if (!need(1)) {
            return;
        }
        const int input = command - CTRL_INPUT_CONFIG;
        // The input's kind decides which switch the byte sets. Only the exact value 8 or 4 turns
        // it on and any other turns it off; the report then tells the host the resulting state.
        if (m_inputKind[input] == InputKind::Line) {
            m_hiZ[input] = p[0] == 8;
        } else {
            m_phantom[input] = p[0] == 4;
        }
        ReportInput(input);
        break;
    }
    case CTRL_PHASE_INVERT:
        if (!need(1)) {
            return;
        }
        m_phase = p[0] & 0x0C;
        break;
    case CTRL_LOOPBACK_SOURCE:
        if (!need(1)) {
            return;
        }
        m_loopback = p[0] & 0x04;
        break;
    case CTRL_OUTPUT_LEVEL: {
        if (!need(3)) {
            return;
        }
        // The output number sits in bits 3 to 6 of the first byte, so 0x18 selects output 3.
        // ReportOutput packs it the same way.
        const int output = (p[0] >> 3) & 0x0F;
        if (output >= kOutputs) {
            ++m_counters.framesIgnored;
            return;
        }
        m_outRaw[output] = RawGain16::fromPayload(p[0], p[1], p[2]);
        m_outMute[output] = (p[0] & OUTPUT_MUTED) != 0;
        break;
    }
    case CTRL_RESYNC:
        // A short payload counts as ignored, but one with a different value returns without
        // changing either frame counter.
        if (!need(1) || p[0] != 0x7F) {
            return;
        }
        ReportFullState();
        break;
    case CTRL_SOFTWARE_CONTROL:
        if (!need(1) || p[0] != 0x01) {
            return;
        }
        ++m_counters.softwareControlClaims;
        m_softwareControlled = true;
        // Each claim restarts the timeout from the firmware's own clock, so the host keeps control
        // by repeating the command before PassTime reaches the deadline.
        m_softwareControlDeadlineMs = m_nowMs + kSoftwareControlTimeoutMs;
        break;
    case CTRL_SERIAL_NUMBER: {
        // Sent whatever the payload holds, since this command checks no length.
        std::vector<std::uint8_t> text(m_identity.serial.begin(), m_identity.serial.end());
        if (text.size() > static_cast<std::size_t>(ControlFrameLayout::maxSerialChars)) {
            text.resize(ControlFrameLayout::maxSerialChars);
        }
        for (auto& c : text) {
            c &= 0x7F;
        }
        // A full-length serial has no room left for its terminating 0.
        if (text.size() < static_cast<std::size_t>(ControlFrameLayout::maxSerialChars)) {
            text.push_back(0);
        }
        Reply(CTRL_SERIAL_NUMBER, std::span<const std::uint8_t>(text));
        break;
    }
    case CTRL_STC_VERSION:
    case CTRL_RWA_VERSION: {
        if (!need(1) || p[0] != 0) {
            return;
        }
        const std::string& v = command == CTRL_STC_VERSION ? m_identity.stcVersion : m_identity.rwaVersion;
        // The reply is four digits in every case: a version of "12" goes out as "1200", and a
        // longer string is cut after four characters.
        std::uint8_t digits[4] = {'0', '0', '0', '0'};
        for (std::size_t i = 0; i < 4 && i < v.size(); ++i) {
            digits[i] = static_cast<std::uint8_t>(v[i] & 0x7F);
        }
        Reply(command, std::span<const std::uint8_t>(digits));
        break;
    }
    case CTRL_MIX_ENCODER:
        if (!need(3)) {
            return;
        }
        m_encoderLed = p[2];
        break;
    case CTRL_RESET_PREPARE:
        if (!need(1) || p[0] != 0) {
            return;
        }
        m_resetPrepared = true;
        break;
    case CTRL_FACTORY_RESET:
        if (!need(1) || p[0] != 0) {
            return;
        }
        // The reset works only after CTRL_RESET_PREPARE and uses up that preparation, so each
        // reset needs a new one. The defaults are set before the report so that the host receives
        // the new values.
        if (m_resetPrepared) {
            SetDefaultMixer();
            ++m_counters.factoryResets;
            ReportFullState();
        }
        m_resetPrepared = false;
        break;
    case CTRL_PING:
        if (!need(1)) {
            return;
        }
        // 0x7F is echoed as proof of life, 0x01 is only counted, and other values get no answer
        // though the frame still counts as applied.
        if (p[0] == 0x7F) {
            Reply(CTRL_PING, {0x7F});
        } else if (p[0] == 0x01) {
            ++m_counters.monitoringResets;
        }
        break;
    default:
        ++m_counters.framesIgnored;
        return;
    }
    ++m_counters.framesApplied;
}

// --- Reports --------------------------------------------------------------------

void ControlFirmware::ReportCrossPoint(int source, int destination)
{
    std::uint8_t b6, b7, b8;
    RawGain16::toPayload(m_xpRaw[source][destination], b6, b7, b8);
    if (m_xpMute[source][destination]) {
        b6 |= CROSSPOINT_MUTED;
    }
    // The source has just the low three bits here, so it must be below 8 or it would spill into
    // the destination.
    Reply(static_cast<std::uint8_t>((destination << 3) | source), {b6, b7, b8});
}

void ControlFirmware::ReportOutput(int output)
{
    std::uint8_t b6, b7, b8;
    RawGain16::toPayload(m_outRaw[output], b6, b7, b8);
    b6 |= static_cast<std::uint8_t>(output << 3);
    if (m_outMute[output]) {
        b6 |= OUTPUT_MUTED;
    }
    Reply(CTRL_OUTPUT_LEVEL, {b6, b7, b8});
}

void ControlFirmware::ReportInput(int input)
{
    // A line input reports 3, or 11 with m_hiZ set; the other kind reports 0 or 4.
    const std::uint8_t value = m_inputKind[input] == InputKind::Line
                                   ? static_cast<std::uint8_t>(3 | (m_hiZ[input] ? 8 : 0))
                                   : static_cast<std::uint8_t>(m_phantom[input] ? 4 : 0);
    Reply(static_cast<std::uint8_t>(CTRL_INPUT_CONFIG + input), {value});
}

void ControlFirmware::ReportFullState()
{
    // Sends one reply per cross-point and per output, then four more, and each of them uses up a
    // pending reply fault in Emit.
    for (int s = 0; s < kSources; ++s) {
        for (int d = 0; d < kDestinations; ++d) {
            ReportCrossPoint(s, d);
        }
    }
    for (int o = 0; o < kOutputs; ++o) {
        ReportOutput(o);
    }
    ReportInput(0);
    ReportInput(1);
    Reply(CTRL_MIDI_SETTINGS, {static_cast<std::uint8_t>(m_lamps & 0x03)});
    Reply(CTRL_LOOPBACK_SOURCE, {m_loopback});
}

void ControlFirmware::ReportMeters()
{
    for (int m = 0; m < kMeters; ++m) {
        Reply(CTRL_LEVEL_METER, {static_cast<std::uint8_t>(m), m_meters[m]});
    }
}

void ControlFirmware::SetMeterReports(bool enabled, std::uint32_t intervalMs)
{
    m_meterReports = enabled;
    // An interval of 0 becomes 1 so that the due time moves forward after each report. The first
    // report is due at once and leaves on the next PassTime.
    m_meterIntervalMs = std::max<std::uint32_t>(intervalMs, 1);
    m_nextMeterMs = m_nowMs;
}

// The firmware's clock moves on: a software-control claim not renewed in
// time lapses, and the meter report falls due.
void ControlFirmware::PassTime(std::uint32_t milliseconds)
{
    m_nowMs += milliseconds;
    if (m_softwareControlled && m_nowMs >= m_softwareControlDeadlineMs) {
        m_softwareControlled = false;
        ++m_counters.softwareControlLapses;
    }
    if (!m_meterReports || m_nowMs < m_nextMeterMs) {
        return;
    }
    // The next report is timed from now, so a long step sends one report and does not make up for
    // missed ones: 200 ms at a 50 ms interval gives one. Setting it before the fault test keeps
    // the schedule running while reports are suppressed.
    m_nextMeterMs = m_nowMs + m_meterIntervalMs;
    if (m_faults.silent || m_faults.pingOnly) {
        return;
    }
    ReportMeters();
    ++m_meterReportsSent;
}

void ControlFirmware::ReportLamps(std::uint8_t bits)
{
    // Two bits are stored for ReportFullState, while the immediate reply carries six.
    m_lamps = bits & 0x03;
    Reply(CTRL_MIDI_SETTINGS, {static_cast<std::uint8_t>(bits & 0x3F)});
}

void ControlFirmware::PressInputSwitch(int input, bool hiZOrPhantom)
{
    if (m_inputKind[input] == InputKind::Line) {
        m_hiZ[input] = hiZOrPhantom;
    } else {
        m_phantom[input] = hiZOrPhantom;
    }
    ReportInput(input);
}

void ControlFirmware::TurnEncoder(int side, std::uint8_t position)
{
    // Without a valid claim the device adjusts its own mix; with one it leaves the mix alone and
    // only tells the host which side was turned, then the position.
    if (!m_softwareControlled) {
        StepOwnMix(side);
        return;
    }
    Reply(CTRL_ENCODER_TARGET, {0x01, static_cast<std::uint8_t>(side & 0x7F)});
    Reply(CTRL_MIX_ENCODER, {0x00, 0x00, static_cast<std::uint8_t>(position & 0x7F)});
}

// The encoder on the device's own "Out" mix (destinations 2 and 3): side 1
// raises the computer side (DAW and virtual channels) by 1 dB until its
// loudest cross-point is at 0 dB, then lowers the inputs; side 0 mirrors it.
// Cross-points below -86 dB count as off and stay where they are.
void ControlFirmware::StepOwnMix(int side)
{
    if (side != 0 && side != 1) {
        return;
    }
    static constexpr int kComputerRows[] = {0, 1, 4, 5, 6, 7};
    static constexpr int kInputRows[] = {2, 3};
    static constexpr int kColumns[] = {2, 3};

    auto level = [this](int s, int d) { return RawGain16::toDecibels(m_xpRaw[s][d]); };
    auto extremes = [&](std::span<const int> rows, double& max, double& min) {
        max = -90.0;
        min = 0.0;
        for (const int s : rows) {
            for (const int d : kColumns) {
                // The cast cuts toward zero, so -86.9 dB still counts as -86 and stays in use. If
                // the whole group is off, max remains -90.
                const int whole = static_cast<int>(level(s, d));
                if (whole >= -86) {
                    max = std::max(max, static_cast<double>(whole));
                    min = std::min(min, static_cast<double>(whole));
                }
            }
        }
    };
    auto step = [&](std::span<const int> rows, double dB) {
        for (const int s : rows) {
            for (const int d : kColumns) {
                const double before = level(s, d);
                const int whole = static_cast<int>(before);
                // When raising, a cross-point already at 0 after truncation, such as -0.4 dB, is
                // skipped; lowering would still take it to -1.4.
                if (whole < -86 || (dB > 0 && whole > -dB)) {
                    continue;
                }
                double after = before + dB;
                if (static_cast<int>(after) > 0) {
                    after = 0.0;
                } else if (static_cast<int>(after) < -86) {
                    after = -86.0;
                }
                m_xpRaw[s][d] = RawGain16::fromDecibels(after);
                ReportCrossPoint(s, d);
            }
        }
    };
    // Maps 0 dB to 61 and -86 dB to 122. Callers mirror it with 122 - p, so 61 is the centre where
    // both sides are at full level.
    auto position = [](double max) { return (static_cast<int>(-max) + 86) * 61 / 86; };

    double computerMax, computerMin, inputMax, inputMin;
    extremes(kComputerRows, computerMax, computerMin);
    extremes(kInputRows, inputMax, inputMin);

    std::span<const int> raise = side == 1 ? std::span<const int>(kComputerRows) : std::span<const int>(kInputRows);
    std::span<const int> lower = side == 1 ? std::span<const int>(kInputRows) : std::span<const int>(kComputerRows);
    const double raisedMax = side == 1 ? computerMax : inputMax;
    const double loweredMin = side == 1 ? inputMin : computerMin;
    const double loweredMax = side == 1 ? inputMax : computerMax;

    // A raised side that is entirely off has a maximum of -90 and matches neither branch, so
    // nothing moves. Raising ends when the loudest cross-point reaches 0 and lowering when the
    // quietest reaches -86, which keeps the level differences within a side.
    if (raisedMax >= -86.0 && raisedMax < 0.0) {
        step(raise, 1.0);
        // The maximum was read before the step, so the change is added here. Side 1 going from -10
        // to -9 dB gives p = 95 * 61 / 86 = 67 and an LED value of 55.
        const int p = position(std::min(raisedMax + 1.0, 0.0));
        m_encoderLed = static_cast<std::uint8_t>(side == 1 ? 122 - p : p);
    } else if (raisedMax >= 0.0 && loweredMin > -86.0) {
        step(lower, -1.0);
        const int p = position(std::max(loweredMax - 1.0, -86.0));
        m_encoderLed = static_cast<std::uint8_t>(side == 1 ? p : 122 - p);
    }
}

void ControlFirmware::SetInputKind(int input, InputKind kind)
{
    // Sends no report. The two switch states are stored separately, so changing the kind back
    // brings the earlier setting back.
    m_inputKind[input] = kind;
}

// --- Sending ----------------------------------------------------------------------

void ControlFirmware::Reply(std::uint8_t command, std::initializer_list<std::uint8_t> payload)
{
    // The span refers to the caller's temporary list, which lives until this call returns; it must
    // not be stored.
    Reply(command, std::span<const std::uint8_t>(payload.begin(), payload.size()));
}

void ControlFirmware::Reply(std::uint8_t command, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> frame{kSysExStart};
    frame.insert(frame.end(), std::begin(ControlFrameLayout::MANUFACTURER_ID), std::end(ControlFrameLayout::MANUFACTURER_ID));
    frame.push_back(ControlFrameLayout::TARGET_CONTROL);
    // Masking to 7 bits keeps command and data bytes from being taken for a SysEx start or end.
    frame.push_back(command & 0x7F);
    for (const std::uint8_t b : payload) {
        frame.push_back(b & 0x7F);
    }
    frame.push_back(kSysExEnd);
    Emit(std::move(frame));
}

void ControlFirmware::Emit(std::vector<std::uint8_t> frame)
{
    // The order of the faults matters: a dropped reply uses up no garble or truncate count, one
    // frame can be both garbled and truncated, and a held frame already carries its damage.
    if (m_faults.dropReplies > 0) {
        --m_faults.dropReplies;
        return;
    }
    if (m_faults.garbleReplies > 0) {
        --m_faults.garbleReplies;
        frame[ControlFrameLayout::commandOffset] |= 0x80;
    }
    if (m_faults.truncateReplies > 0 && frame.size() > 2) {
        // Cuts off F7 and the byte before it, so the receiver sees a frame without an end.
        --m_faults.truncateReplies;
        frame.resize(frame.size() - 2);
    }
    if (m_faults.holdReplies) {
        m_held.push_back(std::move(frame));
        return;
    }
    ++m_counters.repliesSent;
    if (m_sender) {
        m_sender(frame);
    }
}

void ControlFirmware::ReleaseHeldReplies()
{
    while (!m_held.empty()) {
        // The frame leaves the queue before the sender runs, so replies held during that call are
        // added behind it and sent by this same loop. Going straight to the sender avoids applying
        // the faults twice.
        std::vector<std::uint8_t> frame = std::move(m_held.front());
        m_held.pop_front();
        ++m_counters.repliesSent;
        if (m_sender) {
            m_sender(frame);
        }
    }
}

}  // namespace sim
