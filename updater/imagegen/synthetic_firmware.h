/*
    The synthetic firmware this project ships in place of the device's own:
    deterministic, made at build time, with the layout of the real parts.

    A part begins with a 32-byte header the device reads at power-on:
        0..7    magic "STCSYNTH" / "RWASYNTH"
        8..11   version digits, "0201"
        12..15  the part's length (LE)
        16..19  CRC-32 of bytes 32 .. length (LE)
    The rest is seeded noise (every byte value, top bits in every position of
    every group), each 32-byte chunk of the STC part and each 4096-byte block
    of the RWA part stamped with its index in its first two bytes (LE), so a
    chunk in the wrong place shows even where a byte sum would not. Header
    bytes 20 and 21 of the STC part are chosen so that both bytes of its
    16-bit byte sum have their top bit set.

    The flash driver image: "LUMOFLDR", the flash id it drives (LE32) at 8,
    and from 16 its sector table (LE16 size in KB, LE16 count), ended by a
    count of 0; noise after it.
*/
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace synthfw
{
    inline constexpr std::uint32_t stcPartSize = 0xDC00;
    inline constexpr std::uint32_t rwaPartSize = 0x20000;
    inline constexpr std::uint32_t defaultFlashId = 0x00C22016;

    std::vector<std::uint8_t> makeStcPart (std::uint32_t size, const std::string& version, std::uint32_t seed);
    std::vector<std::uint8_t> makeRwaPart (std::uint32_t size, const std::string& version, std::uint32_t seed);
    std::vector<std::uint8_t> makeCombinedImage (const std::string& version);
    std::vector<std::uint8_t> makeFlashDriverImage (std::uint32_t flashId,
                                                    const std::vector<std::pair<std::uint16_t, std::uint16_t>>& table);

    std::uint32_t crc32 (const std::uint8_t* data, std::size_t size);
}
