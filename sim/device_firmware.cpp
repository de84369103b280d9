#include "device_firmware.h"

#include "control_frame.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kTargetControl = 0x34;
constexpr std::uint8_t kTargetUpdate = 0x35;
constexpr std::uint8_t kTargetFlash = 0x7D;
constexpr std::uint8_t kUpdateData = 0x04;
constexpr std::uint8_t kUpdateConnect = 0x01;
constexpr char kStcMagic[9] = "STCSYNTH";
constexpr char kRwaMagic[9] = "RWASYNTH";

}  // namespace

DeviceFirmware::DeviceFirmware(const DeviceFirmwareSettings& settings, Sender sender)
    : m_settings(settings),
      m_sender(std::move(sender)),
      m_nor(settings.geometry),
      m_update(m_mcu, Services(), settings.update),
      m_flash(m_nor, Services(), settings.flash)
{
    PowerOn();
}

FirmwareServices DeviceFirmware::Services()
{
    FirmwareServices s;
    s.nowUs = [this] { return m_nowUs; };
    s.reply = [this](FirmwareSide side, std::uint8_t command, std::int32_t index, std::vector<std::uint8_t> frame) {
        SendReply(side, command, index, std::move(frame));
    };
    s.at = [this](std::uint64_t due, std::function<void()> action) { At(due, std::move(action)); };
    s.violation = [this](const char* what) { Violation(what); };
    s.corruptStorage = [this](FirmwareSide side, std::uint8_t command, std::int32_t index) {
        return TakeRule(side, command, index, {FirmwareFault::CorruptStorage}) != nullptr;
    };
    s.counters = &m_counters;
    return s;
}

void DeviceFirmware::Provision(std::span<const std::uint8_t> stcPart, std::span<const std::uint8_t> rwaPart)
{
    m_mcu.EraseApplication();
    m_mcu.Program(kBootRegionBytes, stcPart.first(std::min<std::size_t>(stcPart.size(), kApplicationBytes)));
    for (std::size_t s = 0; s < m_nor.SectorCount(); ++s) {
        m_nor.EraseSector(s);
    }
    m_nor.Fill(rwaPart);
    PowerOff();
    PowerOn();
}

std::string DeviceFirmware::StcVersion() const
{
    if (!m_application) {
        return "0000";
    }
    return ReadPartHeader(m_mcu.Application(), kStcMagic).version;
}

std::string DeviceFirmware::RwaVersion() const
{
    if (!m_application) {
        return "0000";
    }
    return ReadPartHeader(m_nor.Bytes(), kRwaMagic).version;
}

void DeviceFirmware::PowerOff()
{
    m_powered = false;
    m_events.clear();
    m_control.reset();
}

void DeviceFirmware::PowerOn()
{
    m_powered = true;
    ++m_power;
    m_events.clear();
    m_ordinals.clear();
    m_linkInFreeUs = m_linkOutFreeUs = m_nowUs;
    m_update.Reset();
    m_flash.Reset();
    m_application = !m_settings.partner && ReadPartHeader(m_mcu.Application(), kStcMagic).valid;
    m_control.reset();
    if (m_application) {
        ControlFirmwareIdentity identity;
        identity.stcVersion = StcVersion();
        identity.rwaVersion = RwaVersion();
        m_control = std::make_unique<ControlFirmware>(identity, [this](std::span<const std::uint8_t> bytes) {
            Emit({bytes.begin(), bytes.end()}, m_settings.replyLatencyUs);
        });
    }
}

std::uint64_t DeviceFirmware::WireUs(std::size_t bytes) const
{
    if (m_settings.linkBytesPerSecond == 0) {
        return 0;
    }
    return (std::uint64_t{bytes} * 1'000'000 + m_settings.linkBytesPerSecond - 1) / m_settings.linkBytesPerSecond;
}

void DeviceFirmware::At(std::uint64_t dueUs, std::function<void()> action)
{
    const std::uint64_t power = m_power;
    m_events.emplace(std::make_pair(std::max(dueUs, m_nowUs), m_order++), [this, power, action = std::move(action)] {
        if (power == m_power && m_powered) {
            action();
        }
    });
}

std::uint64_t DeviceFirmware::NextEventUs() const
{
    return m_events.empty() ? UINT64_MAX : m_events.begin()->first.first;
}

void DeviceFirmware::AdvanceTo(std::uint64_t nowUs)
{
    while (!m_events.empty() && m_events.begin()->first.first <= nowUs) {
        auto node = m_events.extract(m_events.begin());
        m_nowUs = std::max(m_nowUs, node.key().first);
        node.mapped()();
    }
    m_nowUs = std::max(m_nowUs, nowUs);
}

void DeviceFirmware::Violation(const char* what)
{
    static_cast<void>(what);
    ++m_counters.protocolViolations;
}

FirmwareFaultRule* DeviceFirmware::TakeRule(FirmwareSide side, std::uint8_t command, std::int32_t index,
                                            std::initializer_list<FirmwareFault> kinds)
{
    for (FirmwareFaultRule& rule : m_rules) {
        if (rule.count == 0 || rule.side != side || (rule.command >= 0 && rule.command != command) ||
            (rule.index >= 0 && rule.index != index) ||
            std::find(kinds.begin(), kinds.end(), rule.fault) == kinds.end()) {
            continue;
        }
        --rule.count;
        ++m_counters.faultsApplied;
        return &rule;
    }
    return nullptr;
}

void DeviceFirmware::Receive(std::span<const std::uint8_t> sysEx)
{
    if (!m_powered) {
        return;
    }
    std::vector<std::uint8_t> frame(sysEx.begin(), sysEx.end());
    const std::uint64_t arrival = std::max(m_nowUs, m_linkInFreeUs) + WireUs(frame.size());
    if (m_settings.linkBytesPerSecond != 0) {
        m_linkInFreeUs = arrival;
    }
    if (arrival <= m_nowUs) {
        Dispatch(std::move(frame));
    } else {
        At(arrival, [this, frame = std::move(frame)]() mutable { Dispatch(std::move(frame)); });
    }
}

void DeviceFirmware::Dispatch(std::vector<std::uint8_t> frame)
{
    ++m_counters.framesReceived;
    if (m_settings.logFrames) {
        m_log.push_back({m_nowUs, true, frame});
    }
    const std::span<const std::uint8_t> f(frame);
    if (f.size() < 7 || f.front() != 0xF0 || f.back() != 0xF7 ||
        !std::equal(std::begin(ControlFrameLayout::MANUFACTURER_ID), std::end(ControlFrameLayout::MANUFACTURER_ID),
                    f.begin() + 1) ||
        std::any_of(f.begin() + 1, f.end() - 1, [](std::uint8_t b) { return (b & 0x80) != 0; })) {
        Violation("frame with a wrong maker id or a byte with its top bit set");
        return;
    }
    const std::uint8_t target = f[4];
    const std::uint8_t command = f[5];
    if (target == kTargetControl) {
        if (m_control) {
            m_control->Receive(f);
        }
        return;
    }
    if (target != kTargetUpdate && target != kTargetFlash) {
        Violation("unknown target");
        return;
    }
    const FirmwareSide side = target == kTargetUpdate ? FirmwareSide::Update : FirmwareSide::Flash;
    std::int32_t index = m_ordinals[{static_cast<int>(side), command}]++;
    if (side == FirmwareSide::Update) {
        index = command == kUpdateData && f.size() > 8 ? (f[6] | f[7] << 7) : -1;
    }
    if (TakeRule(side, command, index, {FirmwareFault::DropRequest}) != nullptr) {
        ++m_counters.requestsDropped;
        return;
    }
    if (side == FirmwareSide::Update) {
        if (m_settings.partner) {
            return;
        }
        if (command == kUpdateConnect) {
            m_application = false;   // the boot loader takes over
            m_control.reset();
        }
        m_update.Receive(f);
    } else {
        m_flash.Receive(f, index);
    }
    while (m_bootWritesSeen < m_mcu.BootWriteAttempts()) {
        ++m_bootWritesSeen;
        Violation("write into the boot region");
    }
}

void DeviceFirmware::SendReply(FirmwareSide side, std::uint8_t command, std::int32_t index,
                               std::vector<std::uint8_t> frame)
{
    const std::initializer_list<FirmwareFault> replyFaults = {
        FirmwareFault::DropReply, FirmwareFault::DuplicateReply, FirmwareFault::DelayReply,
        FirmwareFault::ReplyValue, FirmwareFault::ShortReply, FirmwareFault::LongReply,
        FirmwareFault::HighBitReply, FirmwareFault::BadChecksum};
    std::uint64_t delay = m_settings.replyLatencyUs;
    int copies = 1;
    if (FirmwareFaultRule* rule = TakeRule(side, command, index, replyFaults)) {
        const std::size_t size = frame.size();
        switch (rule->fault) {
        case FirmwareFault::DropReply:
            ++m_counters.repliesDropped;
            return;
        case FirmwareFault::DuplicateReply:
            copies = 2;
            break;
        case FirmwareFault::DelayReply:
            delay += std::uint64_t(std::max(rule->value, 0)) * 1000;
            break;
        case FirmwareFault::ReplyValue: {
            // Status and position sit at offset 6; ack, major and the END bits at 7.
            const std::size_t at = side == FirmwareSide::Flash ? 6 : 7;
            const std::size_t trailer = side == FirmwareSide::Flash ? 1 : 2;   // F7, or checksum and F7
            if (size > at + trailer) {
                frame[at] = static_cast<std::uint8_t>(rule->value & 0x7F);
                if (side == FirmwareSide::Update) {
                    frame[size - 2] = UpdateSide::Checksum(std::span(frame).first(size - 2));
                }
            }
            break;
        }
        case FirmwareFault::ShortReply: {
            const std::size_t keep = std::min<std::size_t>(std::max(rule->value, 1), size - 1);
            frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(keep), frame.end() - 1);
            break;
        }
        case FirmwareFault::LongReply:
            frame.insert(frame.end() - 1, static_cast<std::size_t>(std::max(rule->value, 0)), 0x55);
            break;
        case FirmwareFault::HighBitReply:
            frame[size / 2] |= 0x80;
            break;
        case FirmwareFault::BadChecksum:
            if (side == FirmwareSide::Update) {
                frame[size - 2] = (frame[size - 2] + 1) & 0x7F;
            }
            break;
        case FirmwareFault::DropRequest:
        case FirmwareFault::CorruptStorage:
            break;
        }
    }
    for (int i = 0; i < copies; ++i) {
        Emit(frame, delay);
    }
}

void DeviceFirmware::Emit(std::vector<std::uint8_t> frame, std::uint64_t delayUs)
{
    ++m_counters.repliesSent;
    std::uint64_t due = m_nowUs + delayUs;
    if (m_settings.linkBytesPerSecond != 0) {
        due = std::max(due, m_linkOutFreeUs) + WireUs(frame.size());
        m_linkOutFreeUs = due;
    }
    auto send = [this, frame = std::move(frame)] {
        if (m_settings.logFrames) {
            m_log.push_back({m_nowUs, false, frame});
        }
        m_sender(frame);
    };
    if (due <= m_nowUs) {
        send();
    } else {
        At(due, std::move(send));
    }
}

}  // namespace sim
