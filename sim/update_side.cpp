#include "update_side.h"

#include "control_frame.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kTarget = 0x35;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kData = 0x04;
constexpr std::uint8_t kEnd = 0x05;
constexpr std::uint8_t kRead = 0x06;
constexpr std::uint8_t kSetAddress = 0x07;
constexpr std::uint8_t kBusy = 0x0A;
constexpr std::uint8_t kStart = 0x3F;
constexpr std::size_t kDataFrameBytes = 51;
constexpr std::size_t kValueFrameBytes = 14;
constexpr std::uint32_t kChunk = 32;

}  // namespace

UpdateSide::UpdateSide(McuProgramFlash& flash, FirmwareServices services, const UpdateSideSettings& settings)
    : m_flash(flash), m_services(std::move(services)), m_settings(settings)
{
}

std::uint8_t UpdateSide::Checksum(std::span<const std::uint8_t> bytes)
{
    unsigned sum = 0;
    for (std::uint8_t b : bytes) {
        sum += b;
    }
    return static_cast<std::uint8_t>(sum & 0x7F);
}

std::vector<std::uint8_t> UpdateSide::Frame(std::uint8_t command, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> f{0xF0};
    f.insert(f.end(), std::begin(ControlFrameLayout::MANUFACTURER_ID), std::end(ControlFrameLayout::MANUFACTURER_ID));
    f.push_back(kTarget);
    f.push_back(command);
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(Checksum(f));
    f.push_back(0xF7);
    return f;
}

bool UpdateSide::DecodeGroup(std::span<const std::uint8_t> five, std::uint8_t (&out)[4])
{
    if (five.size() < 5 || (five[0] & 0xF0) != 0) {
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        out[k] = static_cast<std::uint8_t>(five[k + 1] | ((five[0] >> k) & 1) << 7);
    }
    return true;
}

void UpdateSide::EncodeGroup(const std::uint8_t (&in)[4], std::vector<std::uint8_t>& out)
{
    std::uint8_t high = 0;
    for (int k = 0; k < 4; ++k) {
        high |= static_cast<std::uint8_t>((in[k] >> 7) << k);
    }
    out.push_back(high);
    for (int k = 0; k < 4; ++k) {
        out.push_back(in[k] & 0x7F);
    }
}

void UpdateSide::Reset()
{
    m_state = State::Idle;
    m_expected = 0;
    m_readPointer = kBootRegionBytes;
    ++m_session;
}

void UpdateSide::Receive(std::span<const std::uint8_t> frame)
{
    FirmwareCounters& c = *m_services.counters;
    if (frame.size() < 8 || Checksum(frame.first(frame.size() - 2)) != frame[frame.size() - 2]) {
        // A data frame damaged on its way is asked for again; anything else goes unanswered.
        if (frame.size() >= 8 && frame[5] == kData && m_state == State::Receiving) {
            ++c.badDataFrames;
            Ack(frame.size() > 7 ? (frame[6] | frame[7] << 7) : 0, 1);
        } else {
            m_services.violation("update frame with a bad checksum");
        }
        return;
    }
    switch (frame[5]) {
    case kConnect: {
        ++c.connects;
        Reset();
        m_state = State::Connected;
        const std::uint8_t payload[] = {0x00, m_settings.bootLoaderMajor, m_settings.bootLoaderMinor};
        m_services.reply(FirmwareSide::Update, kConnect, -1, Frame(kConnect, payload));
        break;
    }
    case kStart:
        if (frame.size() != 10 || frame[6] != 1 || frame[7] != 1) {
            m_services.violation("malformed UPD_START");
            return;
        }
        if (m_state == State::Idle) {
            return;  // the boot loader only starts after a CONNECT
        }
        ++c.starts;
        m_flash.EraseApplication();
        m_state = State::Erasing;
        ++m_session;
        {
            const std::uint64_t session = m_session;
            const std::uint64_t done = m_services.nowUs() + std::uint64_t{m_settings.eraseMs} * 1000;
            m_services.at(done, [this, session] {
                if (m_session == session && m_state == State::Erasing) {
                    m_state = State::Receiving;
                    m_expected = 0;
                }
            });
            if (m_settings.busyIntervalMs > 0) {
                Busy(session);
            }
        }
        break;
    case kData:
        OnData(frame);
        break;
    case kEnd:
        OnEnd(frame);
        break;
    case kSetAddress:
        OnSetAddress(frame);
        break;
    case kRead:
        OnRead();
        break;
    default:
        break;  // the RWA step commands and anything newer: not the boot loader's
    }
}

void UpdateSide::Busy(std::uint64_t session)
{
    const std::uint64_t next = m_services.nowUs() + std::uint64_t{m_settings.busyIntervalMs} * 1000;
    m_services.at(next, [this, session] {
        if (m_session == session && m_state == State::Erasing) {
            const std::uint8_t payload[] = {0x00};
            m_services.reply(FirmwareSide::Update, kBusy, -1, Frame(kBusy, payload));
            Busy(session);
        }
    });
}

void UpdateSide::Ack(std::uint32_t n, std::uint8_t value)
{
    const std::uint8_t payload[] = {0x00, value};
    m_services.reply(FirmwareSide::Update, kData, static_cast<std::int32_t>(n), Frame(kData, payload));
}

void UpdateSide::OnData(std::span<const std::uint8_t> frame)
{
    FirmwareCounters& c = *m_services.counters;
    if (m_state == State::Idle || m_state == State::Connected || m_state == State::Erasing) {
        ++c.dataBeforeStart;
        return;
    }
    if (frame.size() != kDataFrameBytes || frame[8] != kChunk) {
        ++c.badDataFrames;
        Ack(frame.size() > 7 ? (frame[6] | frame[7] << 7) : 0, 1);
        return;
    }
    const std::uint32_t n = frame[6] | static_cast<std::uint32_t>(frame[7]) << 7;
    if (m_state == State::Ended) {
        ++c.lateData;
        Ack(n, 0);
        return;
    }
    std::uint8_t chunk[kChunk];
    for (std::uint32_t g = 0; g < kChunk / 4; ++g) {
        std::uint8_t four[4];
        if (!DecodeGroup(frame.subspan(9 + g * 5, 5), four)) {
            ++c.badDataFrames;
            Ack(n, 1);
            return;
        }
        std::copy(std::begin(four), std::end(four), chunk + g * 4);
    }
    if (n == m_expected) {
        const std::uint64_t offset = std::uint64_t{n} * kChunk;
        if (offset + kChunk <= kApplicationBytes) {
            const std::uint32_t address = kBootRegionBytes + static_cast<std::uint32_t>(offset);
            m_flash.Program(address, chunk);
            ++c.chunksWritten;
            if (m_services.corruptStorage(FirmwareSide::Update, kData, static_cast<std::int32_t>(n))) {
                m_flash.FlipBit(address + 5, 3);
            }
        }
        ++m_expected;
        Ack(n, 0);
    } else if (n < m_expected) {
        ++c.chunksRepeated;
        Ack(n, 0);
    } else {
        ++c.chunksAhead;
        Ack(n, static_cast<std::uint8_t>(std::min<std::uint32_t>(n + 1 - m_expected, 127)));
    }
}

bool UpdateSide::ReadValue(std::span<const std::uint8_t> frame, std::uint32_t& value)
{
    std::uint8_t four[4];
    if (frame.size() != kValueFrameBytes || frame[6] != 0x05 || !DecodeGroup(frame.subspan(7, 5), four)) {
        m_services.violation("malformed value frame");
        return false;
    }
    value = four[0] | four[1] << 8 | four[2] << 16 | static_cast<std::uint32_t>(four[3]) << 24;
    return true;
}

void UpdateSide::OnEnd(std::span<const std::uint8_t> frame)
{
    std::uint32_t length = 0;
    if (!ReadValue(frame, length) || (m_state != State::Receiving && m_state != State::Ended)) {
        return;
    }
    ++m_services.counters->ends;
    length = std::min(length, kApplicationBytes);
    std::uint32_t sum = 0;
    for (std::uint8_t b : m_flash.Application().first(length)) {
        sum += b;
    }
    const std::uint8_t lo = sum & 0xFF;
    const std::uint8_t hi = (sum >> 8) & 0xFF;
    const std::uint8_t payload[] = {0x00, static_cast<std::uint8_t>((lo >> 7) | (hi >> 7) << 1),
                                    static_cast<std::uint8_t>(lo & 0x7F), static_cast<std::uint8_t>(hi & 0x7F)};
    m_services.reply(FirmwareSide::Update, kEnd, -1, Frame(kEnd, payload));
    const bool first = m_state != State::Ended;
    m_state = State::Ended;
    if (first && m_settings.readBackAfterEnd) {
        m_readPointer = kBootRegionBytes;
        const std::uint8_t ask[] = {0x00};
        m_services.reply(FirmwareSide::Update, kSetAddress, -1, Frame(kSetAddress, ask));
    }
}

void UpdateSide::OnSetAddress(std::span<const std::uint8_t> frame)
{
    std::uint32_t address = 0;
    if (!ReadValue(frame, address) || m_state == State::Idle) {
        return;
    }
    m_readPointer = address;
    const std::uint8_t payload[] = {0x00};
    m_services.reply(FirmwareSide::Update, kSetAddress, -1, Frame(kSetAddress, payload));
}

void UpdateSide::OnRead()
{
    if (m_state == State::Idle) {
        return;
    }
    ++m_services.counters->reads;
    std::vector<std::uint8_t> payload{0x00};
    for (std::uint32_t g = 0; g < kChunk / 4; ++g) {
        std::uint8_t four[4];
        for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint64_t at = std::uint64_t{m_readPointer} + g * 4 + k;
            four[k] = at < McuProgramFlash::Size() ? m_flash.Bytes()[at] : 0xFF;
        }
        EncodeGroup(four, payload);
    }
    m_services.reply(FirmwareSide::Update, kRead, -1, Frame(kRead, payload));
}

}  // namespace sim
