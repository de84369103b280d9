#include "wave_module_frame.h"

#include <algorithm>

namespace
{
    constexpr std::size_t MAX_SECTORS = 4096;

    FrameBytes build (const ManufacturerId& maker, std::uint8_t command, std::span<const std::uint8_t> payload)
    {
        FrameBytes f { 0xF0, maker.bytes[0], maker.bytes[1], maker.bytes[2], TARGET_WAVE_MODULE, command };
        f.reserve (payload.size() + 7);
        f.insert (f.end(), payload.begin(), payload.end());
        f.push_back (0xF7);
        return f;
    }
}

void SevenPlusOneGroup::encode (std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out)
{
    for (std::size_t at = 0; at < bytes.size(); at += 7)
    {
        const std::size_t m = std::min<std::size_t> (7, bytes.size() - at);
        std::uint8_t high = 0;

        for (std::size_t j = 0; j < m; ++j)
        {
            out.push_back (bytes[at + j] & 0x7F);
            high |= static_cast<std::uint8_t> ((bytes[at + j] >> 7) << (m - 1 - j));
        }

        out.push_back (high);
    }
}

bool SevenPlusOneGroup::decode (std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& out)
{
    for (std::size_t at = 0; at < encoded.size();)
    {
        const std::size_t remaining = encoded.size() - at;

        if (remaining < 2)
            return false;

        const std::size_t m = std::min<std::size_t> (7, remaining - 1);
        const std::uint8_t high = encoded[at + m];

        if ((high & 0x80) != 0 || (high >> m) != 0)
            return false;

        for (std::size_t j = 0; j < m; ++j)
        {
            if ((encoded[at + j] & 0x80) != 0)
                return false;

            out.push_back (static_cast<std::uint8_t> (encoded[at + j] | ((high >> (m - 1 - j)) & 1) << 7));
        }

        at += m + 1;
    }

    return true;
}

namespace WaveModuleFrame
{
void encodeWordAddress (std::uint32_t wordAddress, std::uint8_t (&out)[4]) noexcept
{
    out[0] = (wordAddress >> 21) & 0x7F;
    out[1] = (wordAddress >> 14) & 0x7F;
    out[2] = (wordAddress >> 7) & 0x7F;
    out[3] = wordAddress & 0x7F;
}

FrameBytes identify (const ManufacturerId& maker, int outputPosition)
{
    const std::uint8_t payload[] = { static_cast<std::uint8_t> (std::clamp (outputPosition, 0, 127)) };
    return build (maker, WAVE_IDENTIFY, payload);
}

FrameBytes loadStart (const ManufacturerId& maker)
{
    return build (maker, WAVE_LOAD_START, {});
}

FrameBytes flashCheck (const ManufacturerId& maker, int value14)
{
    value14 = std::clamp (value14, 0, 0x3FFF);
    const std::uint8_t payload[] = { static_cast<std::uint8_t> (value14 >> 7), static_cast<std::uint8_t> (value14 & 0x7F) };
    return build (maker, WAVE_FLASH_CHECK, payload);
}

FrameBytes eraseSector (const ManufacturerId& maker, std::uint32_t wordAddress)
{
    std::uint8_t payload[4];
    encodeWordAddress (wordAddress, payload);
    return build (maker, WAVE_ERASE_SECTOR, payload);
}

FrameBytes blockStart (const ManufacturerId& maker, std::uint32_t wordAddress, bool read)
{
    std::uint8_t payload[5];
    std::uint8_t address[4];
    encodeWordAddress (wordAddress, address);
    std::copy (std::begin (address), std::end (address), payload);
    payload[4] = read ? 0x01 : 0x00;
    return build (maker, WAVE_BLOCK_START, payload);
}

FrameBytes blockData (const ManufacturerId& maker, std::span<const std::uint8_t, WAVE_BLOCK_SIZE> block)
{
    std::vector<std::uint8_t> payload;
    payload.reserve (WAVE_BLOCK_FRAME_SIZE - 7);
    SevenPlusOneGroup::encode (block, payload);
    return build (maker, WAVE_BLOCK_DATA, payload);
}

FrameBytes readAcknowledge (const ManufacturerId& maker)
{
    const std::uint8_t payload[] = { 0x00 };
    return build (maker, WAVE_STATUS, payload);
}

std::optional<std::vector<std::uint8_t>> parseReadBlock (std::span<const std::uint8_t> frame, const ManufacturerId& maker)
{
    if (frame.size() != WAVE_BLOCK_FRAME_SIZE || frame.front() != 0xF0 || frame.back() != 0xF7 || frame[5] != WAVE_BLOCK_DATA)
        return std::nullopt;

    if (! std::equal (maker.bytes.begin(), maker.bytes.end(), frame.begin() + 1) || frame[4] != TARGET_WAVE_MODULE)
        return std::nullopt;

    std::vector<std::uint8_t> block;
    block.reserve (WAVE_BLOCK_SIZE);

    if (! SevenPlusOneGroup::decode (frame.subspan (6, frame.size() - 7), block) || block.size() != WAVE_BLOCK_SIZE)
        return std::nullopt;

    return block;
}

std::optional<Reply> parseReply (std::span<const std::uint8_t> frame, const ManufacturerId& maker) noexcept
{
    if (frame.size() < 8 || frame.front() != 0xF0 || frame.back() != 0xF7)
        return std::nullopt;

    if (! std::equal (maker.bytes.begin(), maker.bytes.end(), frame.begin() + 1) || frame[4] != TARGET_WAVE_MODULE)
        return std::nullopt;

    if (std::any_of (frame.begin() + 1, frame.end() - 1, [] (std::uint8_t b) { return (b & 0x80) != 0; }))
        return std::nullopt;

    Reply reply { frame[5], frame[6], false };

    switch (frame[5])
    {
        case WAVE_STATUS:
            return frame.size() == 8 ? std::optional<Reply> (reply) : std::nullopt;

        case WAVE_BLOCK_DATA:
            return frame.size() == WAVE_BLOCK_FRAME_SIZE ? std::optional<Reply> (reply) : std::nullopt;

        case WAVE_IDENTIFY_REPLY:
            if (frame.size() == 8)
                return reply;

            if (frame.size() == 9)
            {
                reply.longReads = frame[7] == 1;
                return reply;
            }

            return std::nullopt;

        default:
            return std::nullopt;
    }
}
}

std::vector<FlashSector> parseSectorTable (std::span<const std::uint8_t> driverImage)
{
    std::vector<FlashSector> sectors;
    std::uint64_t start = 0;

    for (std::size_t at = 16; at + 4 <= driverImage.size(); at += 4)
    {
        const std::uint32_t sizeKb = driverImage[at] | driverImage[at + 1] << 8;
        const std::uint32_t count = driverImage[at + 2] | driverImage[at + 3] << 8;

        if (count == 0)
            break;

        for (std::uint32_t i = 0; i < count && sectors.size() < MAX_SECTORS; ++i)
        {
            const std::uint64_t size = std::uint64_t { sizeKb } * 1024;

            if (size == 0 || start + size > 0xFFFFFFFFull)
                return sectors;

            sectors.push_back ({ static_cast<std::uint32_t> (start), static_cast<std::uint32_t> (size) });
            start += size;
        }
    }

    return sectors;
}

ProgramPlan planProgram (const std::vector<FlashSector>& sectors, std::uint32_t flashStart,
                         std::uint64_t fileRemaining, std::uint64_t maximumLength)
{
    ProgramPlan plan;
    plan.start = flashStart;

    const auto first = std::find_if (sectors.begin(), sectors.end(),
                                     [&] (const FlashSector& s) { return s.start == flashStart; });

    if (first == sectors.end())
    {
        plan.failureCode = 13;
        return plan;
    }

    std::uint64_t length = maximumLength;

    if (fileRemaining < maximumLength)
    {
        length = fileRemaining;
        plan.cutToFile = true;
    }

    const std::uint64_t flashEnd = std::uint64_t { sectors.back().start } + sectors.back().size;
    std::uint64_t end = flashStart + length;
    int endSector = static_cast<int> (first - sectors.begin());

    while (endSector < static_cast<int> (sectors.size()) && sectors[(size_t) endSector].start < end)
        ++endSector;

    if (endSector == static_cast<int> (sectors.size()))
    {
        if (end > flashEnd)
            plan.cutToFlashEnd = true;

        end = flashEnd;
    }
    else
    {
        end = sectors[(size_t) endSector].start;
    }

    length = std::min<std::uint64_t> (end - flashStart, fileRemaining);
    plan.length = static_cast<std::uint32_t> (length);
    plan.firstSector = static_cast<int> (first - sectors.begin());
    plan.endSector = endSector;

    if (plan.endSector <= plan.firstSector || plan.length == 0)
        plan.failureCode = 14;

    return plan;
}
