/*
    UpdateFrame: the STC update protocol's SysEx frames (target 0x35).

        offset 0      F0
        offset 1..3   MANUFACTURER_ID
        offset 4      TARGET_STC
        offset 5      command (UPD_*)
        offset 6..    payload, 7-bit
        6 + n         sysExChecksum over bytes 0 .. 5 + n
        7 + n         F7

    Values and data travel in SevenBitGroups: four bytes as five, a byte of
    their top bits (bit k for byte k) first, then each byte's low seven bits.
*/
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using FrameBytes = std::vector<std::uint8_t>;

/** The maker id every frame carries (the product's, unless a test says otherwise). */
struct ManufacturerId
{
    std::array<std::uint8_t, 3> bytes;

    static ManufacturerId product() noexcept;
};

inline constexpr std::uint8_t TARGET_STC = 0x35;
inline constexpr int UPDATE_CHUNK_SIZE = 32;
inline constexpr std::uint32_t STC_LOAD_ADDRESS = 0x2C00;
/** The longest reply taken in: the receive buffer of the protocol. */
inline constexpr std::size_t MAX_UPDATE_REPLY = 100;
/** The message number travels as two 7-bit bytes. */
inline constexpr int MAX_MESSAGE_NUMBER = 0x3FFF;

enum UpdateCommand : std::uint8_t
{
    UPD_CONNECT = 0x01,
    UPD_RWA_STEP = 0x02,
    UPD_DATA = 0x04,
    UPD_END = 0x05,
    UPD_READ = 0x06,
    UPD_SET_ADDRESS = 0x07,
    UPD_BUSY = 0x0A,
    UPD_RWA_STEP_REPLY = 0x3C,
    UPD_START = 0x3F
};

/** (Sum of the bytes, F0 included) & 0x7F; 0 for a length of 0 or less. */
std::uint8_t sysExChecksum (const std::uint8_t* data, int length) noexcept;

struct SevenBitGroup
{
    static void encode (const std::uint8_t (&in)[4], std::uint8_t (&out)[5]) noexcept;
    /** False when the first byte has bits above bit 3 or a byte its top bit. */
    static bool decode (std::span<const std::uint8_t> five, std::uint8_t (&out)[4]) noexcept;
    static void encodeValue (std::uint32_t value, std::uint8_t (&out)[5]) noexcept;
};

namespace UpdateFrame
{
    FrameBytes connect (const ManufacturerId& maker);
    FrameBytes start (const ManufacturerId& maker);
    /** n in 0 .. MAX_MESSAGE_NUMBER, the chunk exactly UPDATE_CHUNK_SIZE bytes. */
    FrameBytes data (const ManufacturerId& maker, int n, std::span<const std::uint8_t, UPDATE_CHUNK_SIZE> chunk);
    FrameBytes end (const ManufacturerId& maker, std::uint32_t length);
    FrameBytes setAddress (const ManufacturerId& maker, std::uint32_t address);
    FrameBytes read (const ManufacturerId& maker);

    /** A reply taken apart: only frames F0 maker target ... F7 of at most
        MAX_UPDATE_REPLY bytes whose interior is 7-bit are replies.
    */
    struct Reply
    {
        std::uint8_t command = 0;
        std::span<const std::uint8_t> frame;   // the whole frame

        /** Byte at a frame offset, when it lies before the checksum. */
        std::optional<std::uint8_t> at (std::size_t offset) const noexcept;
    };

    std::optional<Reply> parseReply (std::span<const std::uint8_t> frame, const ManufacturerId& maker) noexcept;

    /** UPD_END's 16-bit checksum from b7..b9. */
    std::optional<std::uint16_t> endChecksum (const Reply& reply) noexcept;
    /** UPD_READ's 32 bytes from b7. */
    std::optional<std::array<std::uint8_t, UPDATE_CHUNK_SIZE>> readData (const Reply& reply) noexcept;
}
