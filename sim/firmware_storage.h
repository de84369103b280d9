// The device's two firmware memories.
//
// The MCU's program flash holds the boot loader and the STC application:
//
//   0x0000 .. 0x2BFF   boot loader: never written by any protocol; an attempt
//                      is counted and refused (the host tried to brick us)
//   0x2C00 .. 0xE7FF   application area (0xDC00 bytes), erased 0xFF
//
// The NOR flash behind the wave module holds the RWA part: consecutive
// sectors (16 x 64 KB unless configured), erased 0xFF; programming can only
// clear bits (the old and the new byte are ANDed), and a stuck bit keeps its
// value whatever is programmed or erased.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sim {

inline constexpr std::uint32_t kBootRegionBytes = 0x2C00;
inline constexpr std::uint32_t kApplicationBytes = 0xDC00;

class McuProgramFlash {
public:
    McuProgramFlash();

    static constexpr std::uint32_t Size() { return kBootRegionBytes + kApplicationBytes; }

    // Programs bytes at an absolute address. Refused (false) when any byte
    // would land in the boot region or past the end; nothing is written then.
    bool Program(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void EraseApplication();
    void FlipBit(std::uint32_t address, unsigned bit);

    std::span<const std::uint8_t> Bytes() const { return m_bytes; }
    std::span<const std::uint8_t> BootRegion() const { return std::span(m_bytes).first(kBootRegionBytes); }
    std::span<const std::uint8_t> Application() const { return std::span(m_bytes).subspan(kBootRegionBytes); }

    std::uint64_t BootWriteAttempts() const { return m_bootWriteAttempts; }
    std::uint64_t ApplicationErases() const { return m_erases; }

    // The boot loader's bytes as the factory programs them.
    static std::vector<std::uint8_t> FactoryBootLoader();

private:
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_bootWriteAttempts = 0;
    std::uint64_t m_erases = 0;
};

struct NorGeometry {
    // (sector size in bytes, number of sectors of that size), from address 0.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions{{0x10000, 16}};
};

class NorFlash {
public:
    explicit NorFlash(const NorGeometry& geometry = {});

    std::uint32_t Size() const { return static_cast<std::uint32_t>(m_bytes.size()); }
    std::size_t SectorCount() const { return m_sectors.size(); }
    std::uint32_t SectorStart(std::size_t sector) const { return m_sectors[sector].first; }
    std::uint32_t SectorSize(std::size_t sector) const { return m_sectors[sector].second; }
    // The sector that starts at `address`, or -1.
    int SectorStartingAt(std::uint32_t address) const;

    void EraseSector(std::size_t sector);
    // False when the range leaves the chip; nothing is written then.
    bool Program(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void SetStuckBit(std::uint32_t address, unsigned bit, bool value);
    // A bit that reads back wrong once (a programming disturbance); an erase clears it.
    void FlipBit(std::uint32_t address, unsigned bit);
    void Fill(std::span<const std::uint8_t> bytes, std::uint32_t address = 0);

    std::span<const std::uint8_t> Bytes() const { return m_bytes; }
    std::uint64_t EraseCount(std::size_t sector) const { return m_eraseCounts[sector]; }

private:
    void ApplyStuckBits(std::uint32_t begin, std::uint32_t end);

    std::vector<std::uint8_t> m_bytes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_sectors;  // start, size
    std::vector<std::uint64_t> m_eraseCounts;
    struct StuckBit {
        std::uint32_t address;
        std::uint8_t mask;
        bool value;
    };
    std::vector<StuckBit> m_stuck;
};

// What the device reads from the head of a firmware part to decide whether it
// is valid and which version it carries. The first 32 bytes of a part:
//   0..7 magic ("STCSYNTH" or "RWASYNTH"), 8..11 version digits (ASCII),
//   12..15 part length (LE), 16..19 CRC-32 of bytes 32 .. length (LE).
struct PartHeader {
    bool valid = false;
    char version[5] = {'0', '0', '0', '0', 0};
};

PartHeader ReadPartHeader(std::span<const std::uint8_t> area, const char (&magic)[9]);
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

}  // namespace sim
