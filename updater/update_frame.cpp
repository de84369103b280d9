#include "update_frame.h"

#include "control_frame.h"

#include <algorithm>

ManufacturerId ManufacturerId::product() noexcept
{
    return { { ControlFrameLayout::MANUFACTURER_ID[0], ControlFrameLayout::MANUFACTURER_ID[1],
               ControlFrameLayout::MANUFACTURER_ID[2] } };
}

std::uint8_t sysExChecksum (const std::uint8_t* data, int length) noexcept
{
    if (length <= 0)
        return 0;

    std::uint8_t sum = 0;

    for (int i = 0; i < length; ++i)
        sum = static_cast<std::uint8_t> (sum + data[i]);

    return sum & 0x7F;
}

void SevenBitGroup::encode (const std::uint8_t (&in)[4], std::uint8_t (&out)[5]) noexcept
{
    out[0] = 0;

    for (int k = 0; k < 4; ++k)
    {
        out[0] |= static_cast<std::uint8_t> ((in[k] >> 7) << k);
        out[k + 1] = in[k] & 0x7F;
    }
}

bool SevenBitGroup::decode (std::span<const std::uint8_t> five, std::uint8_t (&out)[4]) noexcept
{
    if (five.size() < 5 || (five[0] & 0xF0) != 0)
        return false;

    for (int k = 0; k < 4; ++k)
    {
        if ((five[k + 1] & 0x80) != 0)
            return false;

        out[k] = static_cast<std::uint8_t> (five[k + 1] | ((five[0] >> k) & 1) << 7);
    }

    return true;
}

void SevenBitGroup::encodeValue (std::uint32_t value, std::uint8_t (&out)[5]) noexcept
{
    const std::uint8_t in[4] = { static_cast<std::uint8_t> (value), static_cast<std::uint8_t> (value >> 8),
                                 static_cast<std::uint8_t> (value >> 16), static_cast<std::uint8_t> (value >> 24) };
    encode (in, out);
}

namespace UpdateFrame
{
namespace
{
    FrameBytes build (const ManufacturerId& maker, std::uint8_t command, std::span<const std::uint8_t> payload)
    {
        FrameBytes f { 0xF0, maker.bytes[0], maker.bytes[1], maker.bytes[2], TARGET_STC, command };
        f.insert (f.end(), payload.begin(), payload.end());
        f.push_back (sysExChecksum (f.data(), static_cast<int> (f.size())));
        f.push_back (0xF7);
        return f;
    }

    FrameBytes value (const ManufacturerId& maker, std::uint8_t command, std::uint32_t v)
    {
        std::uint8_t payload[6] = { 0x05 };
        std::uint8_t group[5];
        SevenBitGroup::encodeValue (v, group);
        std::copy (std::begin (group), std::end (group), payload + 1);
        return build (maker, command, payload);
    }
}

FrameBytes connect (const ManufacturerId& maker)
{
    const std::uint8_t payload[] = { 0x00 };
    return build (maker, UPD_CONNECT, payload);
}

FrameBytes start (const ManufacturerId& maker)
{
    const std::uint8_t payload[] = { 0x01, 0x01 };
    return build (maker, UPD_START, payload);
}

FrameBytes data (const ManufacturerId& maker, int n, std::span<const std::uint8_t, UPDATE_CHUNK_SIZE> chunk)
{
    // A number past 14 bits would put a byte with its top bit into the frame.
    n = std::clamp (n, 0, MAX_MESSAGE_NUMBER);
    std::uint8_t payload[3 + 40] = { static_cast<std::uint8_t> (n & 0x7F), static_cast<std::uint8_t> (n >> 7),
                                     static_cast<std::uint8_t> (UPDATE_CHUNK_SIZE) };

    for (int g = 0; g < UPDATE_CHUNK_SIZE / 4; ++g)
    {
        const std::uint8_t in[4] = { chunk[g * 4], chunk[g * 4 + 1], chunk[g * 4 + 2], chunk[g * 4 + 3] };
        std::uint8_t out[5];
        SevenBitGroup::encode (in, out);
        std::copy (std::begin (out), std::end (out), payload + 3 + g * 5);
    }

    return build (maker, UPD_DATA, payload);
}

FrameBytes end (const ManufacturerId& maker, std::uint32_t length)         { return value (maker, UPD_END, length); }
FrameBytes setAddress (const ManufacturerId& maker, std::uint32_t address) { return value (maker, UPD_SET_ADDRESS, address); }

FrameBytes read (const ManufacturerId& maker)
{
    const std::uint8_t payload[] = { 0x01, 0x20 };
    return build (maker, UPD_READ, payload);
}

std::optional<std::uint8_t> Reply::at (std::size_t offset) const noexcept
{
    // The last two bytes are the checksum and F7.
    if (offset + 2 >= frame.size())
        return std::nullopt;

    return frame[offset];
}

std::optional<Reply> parseReply (std::span<const std::uint8_t> frame, const ManufacturerId& maker) noexcept
{
    if (frame.size() < 8 || frame.size() > MAX_UPDATE_REPLY || frame.front() != 0xF0 || frame.back() != 0xF7)
        return std::nullopt;

    if (! std::equal (maker.bytes.begin(), maker.bytes.end(), frame.begin() + 1) || frame[4] != TARGET_STC)
        return std::nullopt;

    if (std::any_of (frame.begin() + 1, frame.end() - 1, [] (std::uint8_t b) { return (b & 0x80) != 0; }))
        return std::nullopt;

    return Reply { frame[5], frame };
}

std::optional<std::uint16_t> endChecksum (const Reply& reply) noexcept
{
    const auto b7 = reply.at (7), b8 = reply.at (8), b9 = reply.at (9);

    if (! b7 || ! b8 || ! b9)
        return std::nullopt;

    const int low = *b8 | (*b7 & 1) << 7;
    const int high = *b9 | ((*b7 >> 1) & 1) << 7;
    return static_cast<std::uint16_t> (low | high << 8);
}

std::optional<std::array<std::uint8_t, UPDATE_CHUNK_SIZE>> readData (const Reply& reply) noexcept
{
    if (! reply.at (7 + 40 - 1))
        return std::nullopt;

    std::array<std::uint8_t, UPDATE_CHUNK_SIZE> out {};

    for (int g = 0; g < UPDATE_CHUNK_SIZE / 4; ++g)
    {
        std::uint8_t four[4];

        if (! SevenBitGroup::decode (reply.frame.subspan (7 + g * 5, 5), four))
            return std::nullopt;

        std::copy (std::begin (four), std::end (four), out.begin() + g * 4);
    }

    return out;
}
}
