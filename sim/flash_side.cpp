#include "flash_side.h"

#include "control_frame.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint8_t kTarget = 0x7D;
constexpr std::uint8_t kStatus = 0x00;
constexpr std::uint8_t kBlockData = 0x01;
constexpr std::uint8_t kBlockStart = 0x02;
constexpr std::uint8_t kLoadStart = 0x03;
constexpr std::uint8_t kErase = 0x04;
constexpr std::uint8_t kCheck = 0x05;
constexpr std::uint8_t kIdentify = 0x08;
constexpr std::uint8_t kIdentifyReply = 0x09;

}  // namespace

FlashSide::FlashSide(NorFlash& flash, FirmwareServices services, const FlashSideSettings& settings)
    : m_flash(flash), m_services(std::move(services)), m_settings(settings)
{
}

std::vector<std::uint8_t> FlashSide::Frame(std::uint8_t command, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> f{0xF0};
    f.insert(f.end(), std::begin(ControlFrameLayout::MANUFACTURER_ID), std::end(ControlFrameLayout::MANUFACTURER_ID));
    f.push_back(kTarget);
    f.push_back(command);
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0xF7);
    return f;
}

bool FlashSide::DecodeBlock(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out)
{
    out.clear();
    std::size_t at = 0;
    while (at < payload.size()) {
        const std::size_t m = std::min<std::size_t>(7, payload.size() - at - 1);
        if (payload.size() - at < 2) {
            return false;
        }
        const std::uint8_t high = payload[at + m];
        for (std::size_t j = 0; j < m; ++j) {
            out.push_back(static_cast<std::uint8_t>(payload[at + j] | ((high >> (m - 1 - j)) & 1) << 7));
        }
        at += m + 1;
    }
    return true;
}

void FlashSide::EncodeBlock(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out)
{
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
        const std::size_t m = std::min<std::size_t>(7, bytes.size() - at);
        std::uint8_t high = 0;
        for (std::size_t j = 0; j < m; ++j) {
            out.push_back(bytes[at + j] & 0x7F);
            high = static_cast<std::uint8_t>(high | (bytes[at + j] >> 7) << (m - 1 - j));
        }
        out.push_back(high);
    }
}

std::uint32_t FlashSide::DecodeWordAddress(std::span<const std::uint8_t> four)
{
    return static_cast<std::uint32_t>(four[0]) << 21 | static_cast<std::uint32_t>(four[1]) << 14 |
           static_cast<std::uint32_t>(four[2]) << 7 | four[3];
}

void FlashSide::Reset()
{
    m_driver.fill(0);
    m_driverLoaded = false;
    m_flashChecked = false;
    m_session = Session::None;
    m_writePointer = 0;
    m_readPointer = 0;
    m_busy = false;
    m_waiting.clear();
    ++m_generation;
}

void FlashSide::Receive(std::span<const std::uint8_t> frame, std::int32_t index)
{
    if (m_busy) {
        m_waiting.emplace_back(std::vector<std::uint8_t>(frame.begin(), frame.end()), index);
        return;
    }
    Process({frame.begin(), frame.end()}, index);
}

void FlashSide::RunQueued()
{
    while (!m_busy && !m_waiting.empty()) {
        auto [next, index] = std::move(m_waiting.front());
        m_waiting.pop_front();
        Process(std::move(next), index);
    }
}

void FlashSide::Busy(std::uint64_t untilUs, std::function<void()> done)
{
    m_busy = true;
    const std::uint64_t generation = m_generation;
    m_services.at(untilUs, [this, generation, done = std::move(done)] {
        if (generation != m_generation) {
            return;
        }
        m_busy = false;
        done();
        RunQueued();
    });
}

void FlashSide::Status(std::uint8_t command, std::int32_t index, std::uint8_t status)
{
    const std::uint8_t payload[] = {status};
    m_services.reply(FirmwareSide::Flash, command, index, Frame(kStatus, payload));
}

void FlashSide::Process(std::vector<std::uint8_t> frame, std::int32_t index)
{
    if (frame.size() < 7) {
        m_services.violation("short flash frame");
        return;
    }
    const std::span<const std::uint8_t> f(frame);
    FirmwareCounters& c = *m_services.counters;
    switch (f[5]) {
    case kIdentify: {
        if (f.size() != 8) {
            m_services.violation("malformed WAVE_IDENTIFY");
            return;
        }
        ++c.identifies;
        std::vector<std::uint8_t> payload{f[6]};
        if (m_settings.announceLongReads) {
            payload.push_back(0x01);
        }
        m_services.reply(FirmwareSide::Flash, kIdentify, index, Frame(kIdentifyReply, payload));
        break;
    }
    case kLoadStart:
        m_session = Session::LoadDriver;
        m_driverLoaded = false;
        m_flashChecked = false;
        break;
    case kBlockStart:
        if (f.size() != 12 || f[10] > 1) {
            m_services.violation("malformed WAVE_BLOCK_START");
            return;
        }
        if (f[10] == 0) {
            m_session = Session::Write;
            m_writePointer = DecodeWordAddress(f.subspan(6, 4)) * 2;
        } else {
            m_session = Session::Read;
            m_readPointer = DecodeWordAddress(f.subspan(6, 4)) * 2;
            SendReadBlock(kBlockStart, index);
        }
        break;
    case kBlockData:
        OnBlock(f, index);
        break;
    case kCheck:
        if (f.size() != 9) {
            m_services.violation("malformed WAVE_FLASH_CHECK");
            return;
        }
        ++c.flashChecks;
        {
            const std::uint32_t expected = m_driver[8] | m_driver[9] << 8 | m_driver[10] << 16 |
                                           static_cast<std::uint32_t>(m_driver[11]) << 24;
            m_flashChecked = m_driverLoaded && expected == m_settings.chipId;
            Status(kCheck, index, m_flashChecked ? 0 : 1);
        }
        break;
    case kErase:
        OnErase(f, index);
        break;
    case kStatus:
        // The host took the block just read: the next one follows.
        if (f.size() != 8) {
            m_services.violation("malformed WAVE_STATUS");
            return;
        }
        if (m_session == Session::Read) {
            m_readPointer += kBlockBytes;
            SendReadBlock(kStatus, index);
        }
        break;
    default:
        m_services.violation("unknown flash command");
        break;
    }
}

void FlashSide::OnBlock(std::span<const std::uint8_t> f, std::int32_t index)
{
    FirmwareCounters& c = *m_services.counters;
    std::vector<std::uint8_t> block;
    if (!DecodeBlock(f.subspan(6, f.size() - 7), block) || block.size() != kBlockBytes) {
        m_services.violation("malformed WAVE_BLOCK_DATA");
        ++c.blockFailures;
        Status(kBlockData, index, 3);
        return;
    }
    if (m_session == Session::LoadDriver) {
        std::copy(block.begin(), block.end(), m_driver.begin());
        m_driverLoaded = std::memcmp(m_driver.data(), "LUMOFLDR", 8) == 0;
        ++c.driverLoads;
        m_session = Session::None;
        Status(kBlockData, index, m_driverLoaded ? 0 : 3);
        return;
    }
    if (m_session != Session::Write || !m_driverLoaded || !m_flashChecked ||
        m_writePointer > m_flash.Size() || m_flash.Size() - m_writePointer < kBlockBytes) {
        ++c.blockFailures;
        Status(kBlockData, index, 3);
        return;
    }
    const std::uint32_t address = m_writePointer;
    m_writePointer += kBlockBytes;
    Busy(m_services.nowUs() + std::uint64_t{m_settings.programBlockMs} * 1000,
         [this, address, index, block = std::move(block)] {
             FirmwareCounters& counters = *m_services.counters;
             m_flash.Program(address, block);
             if (m_services.corruptStorage(FirmwareSide::Flash, kBlockData, index)) {
                 m_flash.FlipBit(address + 100, 0);
             }
             const bool verified = std::equal(block.begin(), block.end(), m_flash.Bytes().begin() + address);
             if (verified) {
                 ++counters.blocksWritten;
             } else {
                 ++counters.blockFailures;
             }
             Status(kBlockData, index, verified ? 0 : 3);
         });
}

// One block of the flash from the read pointer; STATUS 3 when no driver runs
// or the block is not within the flash.
void FlashSide::SendReadBlock(std::uint8_t command, std::int32_t index)
{
    if (!m_driverLoaded || !m_flashChecked || m_readPointer > m_flash.Size() ||
        m_flash.Size() - m_readPointer < kBlockBytes) {
        m_session = Session::None;
        Status(command, index, 3);
        return;
    }
    ++m_services.counters->blocksRead;
    const auto block = m_flash.Bytes().subspan(m_readPointer, kBlockBytes);
    std::vector<std::uint8_t> payload;
    payload.reserve(kBlockBytes / 7 * 8 + 8);
    EncodeBlock(block, payload);
    m_services.reply(FirmwareSide::Flash, command, index, Frame(kBlockData, payload));
}

void FlashSide::OnErase(std::span<const std::uint8_t> f, std::int32_t index)
{
    if (f.size() != 11) {
        m_services.violation("malformed WAVE_ERASE_SECTOR");
        return;
    }
    const std::uint64_t address = std::uint64_t{DecodeWordAddress(f.subspan(6, 4))} * 2;
    const int sector = address <= 0xFFFFFFFFu ? m_flash.SectorStartingAt(static_cast<std::uint32_t>(address)) : -1;
    if (!m_driverLoaded || sector < 0) {
        Status(kErase, index, 3);
        return;
    }
    Busy(m_services.nowUs() + std::uint64_t{m_settings.eraseSectorMs} * 1000, [this, sector, index] {
        m_flash.EraseSector(static_cast<std::size_t>(sector));
        ++m_services.counters->sectorErases;
        Status(kErase, index, 0);
    });
}

}  // namespace sim
