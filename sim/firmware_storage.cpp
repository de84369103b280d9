#include "firmware_storage.h"

#include <algorithm>
#include <cstring>

namespace sim {

McuProgramFlash::McuProgramFlash() : m_bytes(Size(), 0xFF)
{
    const std::vector<std::uint8_t> boot = FactoryBootLoader();
    std::copy(boot.begin(), boot.end(), m_bytes.begin());
}

std::vector<std::uint8_t> McuProgramFlash::FactoryBootLoader()
{
    // Stands for the boot loader's code: a fixed, recognisable pattern.
    std::vector<std::uint8_t> boot(kBootRegionBytes);
    std::uint32_t x = 0x2C00B007;
    for (auto& b : boot) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return boot;
}

bool McuProgramFlash::Program(std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    if (address < kBootRegionBytes) {
        ++m_bootWriteAttempts;
        return false;
    }
    if (address > Size() || bytes.size() > Size() - address) {
        return false;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        m_bytes[address + i] &= bytes[i];
    }
    return true;
}

void McuProgramFlash::EraseApplication()
{
    std::fill(m_bytes.begin() + kBootRegionBytes, m_bytes.end(), 0xFF);
    ++m_erases;
}

void McuProgramFlash::FlipBit(std::uint32_t address, unsigned bit)
{
    if (address < Size()) {
        m_bytes[address] ^= static_cast<std::uint8_t>(1u << (bit & 7));
    }
}

NorFlash::NorFlash(const NorGeometry& geometry)
{
    std::uint32_t start = 0;
    for (const auto& [size, count] : geometry.regions) {
        for (std::uint32_t i = 0; i < count; ++i) {
            m_sectors.emplace_back(start, size);
            start += size;
        }
    }
    m_bytes.assign(start, 0xFF);
    m_eraseCounts.assign(m_sectors.size(), 0);
}

int NorFlash::SectorStartingAt(std::uint32_t address) const
{
    for (std::size_t i = 0; i < m_sectors.size(); ++i) {
        if (m_sectors[i].first == address) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void NorFlash::EraseSector(std::size_t sector)
{
    const auto [start, size] = m_sectors.at(sector);
    std::fill_n(m_bytes.begin() + start, size, 0xFF);
    ++m_eraseCounts[sector];
    ApplyStuckBits(start, start + size);
}

bool NorFlash::Program(std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    if (address > Size() || bytes.size() > Size() - address) {
        return false;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        m_bytes[address + i] &= bytes[i];
    }
    ApplyStuckBits(address, address + static_cast<std::uint32_t>(bytes.size()));
    return true;
}

void NorFlash::SetStuckBit(std::uint32_t address, unsigned bit, bool value)
{
    m_stuck.push_back({address, static_cast<std::uint8_t>(1u << (bit & 7)), value});
    ApplyStuckBits(address, address + 1);
}

void NorFlash::FlipBit(std::uint32_t address, unsigned bit)
{
    if (address < Size()) {
        m_bytes[address] ^= static_cast<std::uint8_t>(1u << (bit & 7));
    }
}

void NorFlash::Fill(std::span<const std::uint8_t> bytes, std::uint32_t address)
{
    const std::size_t n = std::min<std::size_t>(bytes.size(), address < Size() ? Size() - address : 0);
    std::copy_n(bytes.begin(), n, m_bytes.begin() + address);
    ApplyStuckBits(address, static_cast<std::uint32_t>(address + n));
}

void NorFlash::ApplyStuckBits(std::uint32_t begin, std::uint32_t end)
{
    for (const StuckBit& s : m_stuck) {
        if (s.address >= begin && s.address < end) {
            m_bytes[s.address] = s.value ? (m_bytes[s.address] | s.mask) : (m_bytes[s.address] & ~s.mask);
        }
    }
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

PartHeader ReadPartHeader(std::span<const std::uint8_t> area, const char (&magic)[9])
{
    PartHeader header;
    if (area.size() < 32 || std::memcmp(area.data(), magic, 8) != 0) {
        return header;
    }
    auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(area[at]) | static_cast<std::uint32_t>(area[at + 1]) << 8 |
               static_cast<std::uint32_t>(area[at + 2]) << 16 | static_cast<std::uint32_t>(area[at + 3]) << 24;
    };
    const std::uint32_t length = le32(12);
    if (length < 32 || length > area.size()) {
        return header;
    }
    if (Crc32(area.subspan(32, length - 32)) != le32(16)) {
        return header;
    }
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(area[8 + i]);
        if (c < '0' || c > '9') {
            return header;
        }
        header.version[i] = c;
    }
    header.valid = true;
    return header;
}

}  // namespace sim
