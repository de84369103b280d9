// The device's audio wire format and the counting test pattern.
//
// Both directions carry 6 channels of 24-bit samples, each sample three bytes,
// lowest byte first, channels interleaved: 18 bytes per frame.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

inline constexpr unsigned kChannels = 6;
inline constexpr unsigned kBytesPerSample = 3;
inline constexpr unsigned kBytesPerFrame = kChannels * kBytesPerSample;
inline constexpr unsigned kMicroframesPerSecond = 8000;

inline constexpr std::array<std::uint32_t, 6> kSampleRates = {44100, 48000, 88200, 96000, 176400, 192000};

constexpr bool IsSupportedRate(std::uint32_t rate)
{
    for (std::uint32_t r : kSampleRates) {
        if (r == rate) {
            return true;
        }
    }
    return false;
}

// `value` is taken modulo 2^24 (two's complement).
inline void PutSample24(std::uint8_t* out, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
}

// The sample as a sign-extended 32-bit value.
inline std::int32_t GetSample24(const std::uint8_t* in)
{
    const std::uint32_t v = in[0] | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16);
    return static_cast<std::int32_t>(v << 8) >> 8;
}

// Counting pattern: the 24 bits hold the low 21 bits of the frame index above
// the channel number (0..5), so a reader can tell a dropped, repeated or
// reordered frame and a swapped channel apart, bit for bit.
inline constexpr std::uint32_t kCountingFrameModulus = 1u << 21;

constexpr std::int32_t CountingSample(std::uint64_t frame, unsigned channel)
{
    const std::uint32_t bits = (static_cast<std::uint32_t>(frame % kCountingFrameModulus) << 3) | (channel & 7u);
    return static_cast<std::int32_t>(bits << 8) >> 8;
}

struct CountingPosition {
    std::uint32_t frame;  // frame index modulo kCountingFrameModulus
    unsigned channel;     // 6 and 7 never occur in the pattern
};

constexpr CountingPosition DecodeCounting(std::int32_t sample)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(sample) & 0xFFFFFFu;
    return {bits >> 3, bits & 7u};
}

}  // namespace sim
