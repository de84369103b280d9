/*
    CombinedFirmwareImage: the firmware the updater carries, one embedded
    resource ("Lumo_i2_STC_v201_RWA_v201_Combined.bin", 0x2DC00 bytes):

        0x0000 .. 0xDBFF     STC part (56320 bytes)
        0xDC00 .. 0x2DBFF    RWA part (131072 bytes)

    Both parts are whole multiples of the update chunk (32) and the flash
    block (4096). The bytes are opaque here; the version they install is
    "v02.01". FLASH_DRIVER_IMAGE is the 4096-byte flash driver the flash side
    runs; from byte 16 it holds the flash's sector table.
*/
#pragma once

#include <cstdint>
#include <span>

extern const unsigned char Lumo_i2_STC_v201_RWA_v201_Combined_bin[0x2DC00];
extern const unsigned char FLASH_DRIVER_IMAGE_bin[4096];

struct CombinedFirmwareImage
{
    static constexpr const char* resourceName = "Lumo_i2_STC_v201_RWA_v201_Combined.bin";
    static constexpr const char* targetVersion = "v02.01";
    static constexpr std::size_t size = 0x2DC00;
    static constexpr std::size_t stcSize = 0xDC00;
    static constexpr std::size_t rwaSize = 0x20000;

    std::span<const std::uint8_t> bytes;

    static CombinedFirmwareImage embedded() noexcept
    {
        return { std::span<const std::uint8_t> (Lumo_i2_STC_v201_RWA_v201_Combined_bin, size) };
    }

    std::span<const std::uint8_t> stcPart() const noexcept { return bytes.first (stcSize); }
    std::span<const std::uint8_t> rwaPart() const noexcept { return bytes.subspan (stcSize, rwaSize); }
};

inline std::span<const std::uint8_t, 4096> FLASH_DRIVER_IMAGE() noexcept
{
    return std::span<const std::uint8_t, 4096> (FLASH_DRIVER_IMAGE_bin, 4096);
}
