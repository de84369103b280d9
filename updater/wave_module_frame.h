/*
    WaveModuleFrame: the flash protocol's SysEx frames (target 0x7D, no checksum).

        offset 0      F0
        offset 1..3   MANUFACTURER_ID
        offset 4      TARGET_WAVE_MODULE
        offset 5      command (WAVE_*)
        offset 6..    payload, 7-bit
        last          F7

    Addresses are flash word addresses (bytes / 2) as four 7-bit bytes, most
    significant first. Blocks travel as SevenPlusOneGroups: up to seven bytes'
    low bits, then one byte of their top bits with the first byte's bit
    highest, so 4096 bytes make 585 groups of 7 and one of 1 (4682 bytes).
*/
#pragma once

#include "update_frame.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

inline constexpr std::uint8_t TARGET_WAVE_MODULE = 0x7D;
inline constexpr std::size_t WAVE_BLOCK_SIZE = 4096;
inline constexpr std::size_t WAVE_BLOCK_FRAME_SIZE = 7 + 585 * 8 + 2;

enum WaveCommand : std::uint8_t
{
    WAVE_STATUS = 0x00,
    WAVE_BLOCK_DATA = 0x01,
    WAVE_BLOCK_START = 0x02,
    WAVE_LOAD_START = 0x03,
    WAVE_ERASE_SECTOR = 0x04,
    WAVE_FLASH_CHECK = 0x05,
    WAVE_IDENTIFY = 0x08,
    WAVE_IDENTIFY_REPLY = 0x09
};

struct SevenPlusOneGroup
{
    static void encode (std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
    /** False on a group with no data byte or a byte with its top bit set. */
    static bool decode (std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& out);
};

namespace WaveModuleFrame
{
    void encodeWordAddress (std::uint32_t wordAddress, std::uint8_t (&out)[4]) noexcept;

    FrameBytes identify (const ManufacturerId& maker, int outputPosition);
    FrameBytes loadStart (const ManufacturerId& maker);
    FrameBytes flashCheck (const ManufacturerId& maker, int value14);
    FrameBytes eraseSector (const ManufacturerId& maker, std::uint32_t wordAddress);
    FrameBytes blockStart (const ManufacturerId& maker, std::uint32_t wordAddress, bool read);
    /** Exactly WAVE_BLOCK_SIZE bytes. */
    FrameBytes blockData (const ManufacturerId& maker, std::span<const std::uint8_t, WAVE_BLOCK_SIZE> block);
    /** The host's acknowledgement of a block read from the flash (STATUS 00). */
    FrameBytes readAcknowledge (const ManufacturerId& maker);

    /** A frame from the flash side: F0 maker 7D, a command this host knows,
        7-bit interior and the length that command has. Anything else is not one.
    */
    struct Reply
    {
        std::uint8_t command = 0;
        std::uint8_t value = 0;          // status, or the echoed position
        bool longReads = false;          // identify reply with 01
    };

    /** A block read from the flash: a WAVE_BLOCK_DATA frame of exactly one
        block, decoded; nothing when the frame is anything else.
    */
    std::optional<std::vector<std::uint8_t>> parseReadBlock (std::span<const std::uint8_t> frame, const ManufacturerId& maker);

    std::optional<Reply> parseReply (std::span<const std::uint8_t> frame, const ManufacturerId& maker) noexcept;
}

/** The flash's sectors as the flash driver image describes them. */
struct FlashSector
{
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

/** From byte 16 of the driver image: LE16 pairs (size in KB, count) up to a
    count of 0, read only within the image and up to MAX_SECTORS sectors.
*/
std::vector<FlashSector> parseSectorTable (std::span<const std::uint8_t> driverImage);

/** What job 4 does with a file on the flash: which sectors to erase and how
    many bytes to write from the flash start, with the tool's codes.
*/
struct ProgramPlan
{
    int failureCode = 0;                // 13 start not at a sector, 14 empty range; 0 fine
    bool cutToFile = false;             // code 17
    bool cutToFlashEnd = false;         // code 18
    std::uint32_t start = 0;
    std::uint32_t length = 0;           // bytes to write (code 16)
    int firstSector = 0;
    int endSector = 0;                  // one past the last sector to erase
};

ProgramPlan planProgram (const std::vector<FlashSector>& sectors, std::uint32_t flashStart,
                         std::uint64_t fileRemaining, std::uint64_t maximumLength);
