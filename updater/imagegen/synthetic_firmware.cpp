#include "synthetic_firmware.h"

#include <cstring>

namespace synthfw
{
namespace
{
    void fillNoise (std::vector<std::uint8_t>& bytes, std::size_t from, std::uint32_t seed)
    {
        std::uint32_t x = seed | 1;

        for (std::size_t i = from; i < bytes.size(); ++i)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[i] = static_cast<std::uint8_t> (x >> 11);
        }
    }

    void putLe32 (std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v)
    {
        for (int k = 0; k < 4; ++k)
            bytes[at + (size_t) k] = static_cast<std::uint8_t> (v >> (8 * k));
    }

    void writeHeader (std::vector<std::uint8_t>& part, const char* magic, const std::string& version)
    {
        std::memset (part.data(), 0, 32);
        std::memcpy (part.data(), magic, 8);

        for (size_t i = 0; i < 4; ++i)
            part[8 + i] = static_cast<std::uint8_t> (i < version.size() ? version[i] : '0');

        putLe32 (part, 12, static_cast<std::uint32_t> (part.size()));
        putLe32 (part, 16, crc32 (part.data() + 32, part.size() - 32));
    }

    void stamp (std::vector<std::uint8_t>& part, std::size_t unit)
    {
        for (std::size_t k = 1; k * unit < part.size(); ++k)
        {
            part[k * unit] = static_cast<std::uint8_t> (k);
            part[k * unit + 1] = static_cast<std::uint8_t> (k >> 8);
        }
    }
}

std::uint32_t crc32 (const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;

    for (std::size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];

        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }

    return ~crc;
}

std::vector<std::uint8_t> makeStcPart (std::uint32_t size, const std::string& version, std::uint32_t seed)
{
    std::vector<std::uint8_t> part (size < 64 ? 64 : size);

    // Header bytes 20 and 21 (outside the CRC) set the byte sum's top bits in
    // both halves; a seed whose sum they cannot reach is passed over.
    for (std::uint32_t s = seed;; ++s)
    {
        fillNoise (part, 32, s);
        stamp (part, 32);
        writeHeader (part, "STCSYNTH", version);

        std::uint32_t sum = 0;
        for (auto b : part)
            sum += b;

        for (std::uint32_t f = 0; f <= 510; ++f)
        {
            if ((((sum + f) & 0x80) != 0) && (((sum + f) & 0x8000) != 0))
            {
                part[20] = static_cast<std::uint8_t> (f > 255 ? 255 : f);
                part[21] = static_cast<std::uint8_t> (f > 255 ? f - 255 : 0);
                return part;
            }
        }
    }
}

std::vector<std::uint8_t> makeRwaPart (std::uint32_t size, const std::string& version, std::uint32_t seed)
{
    std::vector<std::uint8_t> part (size < 64 ? 64 : size);
    fillNoise (part, 32, seed);
    stamp (part, 4096);
    writeHeader (part, "RWASYNTH", version);
    return part;
}

std::vector<std::uint8_t> makeCombinedImage (const std::string& version)
{
    std::vector<std::uint8_t> image = makeStcPart (stcPartSize, version, 0x5743C0DE);
    const std::vector<std::uint8_t> rwa = makeRwaPart (rwaPartSize, version, 0x12A0F1A5);
    image.insert (image.end(), rwa.begin(), rwa.end());
    return image;
}

std::vector<std::uint8_t> makeFlashDriverImage (std::uint32_t flashId,
                                                const std::vector<std::pair<std::uint16_t, std::uint16_t>>& table)
{
    std::vector<std::uint8_t> image (4096);
    fillNoise (image, 0, 0xD71FE12B);
    std::memset (image.data(), 0, 16);
    std::memcpy (image.data(), "LUMOFLDR", 8);
    putLe32 (image, 8, flashId);

    std::size_t at = 16;

    for (const auto& [sizeKb, count] : table)
    {
        if (at + 4 > image.size())
            break;

        image[at] = static_cast<std::uint8_t> (sizeKb);
        image[at + 1] = static_cast<std::uint8_t> (sizeKb >> 8);
        image[at + 2] = static_cast<std::uint8_t> (count);
        image[at + 3] = static_cast<std::uint8_t> (count >> 8);
        at += 4;
    }

    return image;
}
}
