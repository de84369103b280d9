#include "loopback_checker.h"

#include <cmath>

namespace juceasiotest {

namespace {

constexpr double kFullScale = 8388608.0;  // 2^23: a 24-bit value as a float sample
// Distinct values per channel and frame before the pattern repeats.
constexpr uint64_t kPeriod = (1u << 22) - 8;

// The 24-bit value a float sample carries exactly, if it carries one.
std::optional<int32_t> ValueOf(float sample)
{
    const double scaled = static_cast<double>(sample) * kFullScale;
    const double whole = std::nearbyint(scaled);
    if (whole != scaled) {
        return std::nullopt;
    }
    return static_cast<int32_t>(whole);
}

}  // namespace

int32_t LoopbackChecker::PatternValue(uint64_t frame, int channel)
{
    const auto magnitude =
        static_cast<int32_t>((frame * 8 + static_cast<uint64_t>(channel)) % kPeriod) + 1;
    return (magnitude & 1) != 0 ? -magnitude : magnitude;
}

void LoopbackChecker::audioDeviceAboutToStart(juce::AudioIODevice*)
{
    m_framesPlayed.store(0);
    m_inputFrame = 0;
    for (int channel = 0; channel < kChannels; ++channel) {
        m_inputs[channel] = {};
        m_expected[channel] = 0;
    }
    m_wrongChannelCounts = 0;
    m_starts.fetch_add(1);
}

void LoopbackChecker::audioDeviceStopped()
{
    m_stops.fetch_add(1);
}

void LoopbackChecker::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                                       float* const* outputs, int numOutputs, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    m_lastBlockSize.store(numSamples);
    if (numInputs != kChannels || numOutputs != kChannels) {
        ++m_wrongChannelCounts;
    }
    const uint64_t first = m_framesPlayed.load();
    for (int channel = 0; channel < numOutputs; ++channel) {
        for (int i = 0; i < numSamples; ++i) {
            outputs[channel][i] = static_cast<float>(PatternValue(first + static_cast<uint64_t>(i), channel) / kFullScale);
        }
    }
    for (int channel = 0; channel < numInputs && channel < kChannels; ++channel) {
        Check(channel, inputs[channel], numSamples);
    }
    m_inputFrame += static_cast<uint64_t>(numSamples);
    m_framesPlayed.store(first + static_cast<uint64_t>(numSamples));
}

void LoopbackChecker::Check(int channel, const float* samples, int count)
{
    Input& input = m_inputs[channel];
    uint64_t& expected = m_expected[channel];
    for (int i = 0; i < count; ++i) {
        const uint64_t frame = m_inputFrame + static_cast<uint64_t>(i);
        const std::optional<int32_t> value = ValueOf(samples[i]);
        if (value && input.roundTrip && *value == PatternValue(expected, channel)) {
            ++input.framesChecked;
            ++expected;
            continue;
        }
        if (value && *value == 0) {
            // Silence: before the first played frame comes back, or in
            // place of played frames (the next one still to come).
            if (input.roundTrip) {
                if (input.breaks.empty() || input.breaks.back().frames >= 0 ||
                    input.breaks.back().frame + static_cast<uint64_t>(-input.breaks.back().frames) != frame) {
                    input.breaks.push_back({frame, 0});
                }
                --input.breaks.back().frames;
                ++input.lastRoundTrip;
            }
            continue;
        }
        const uint64_t magnitude = value ? static_cast<uint64_t>(std::abs(*value)) : 0;
        if (magnitude == 0 || (magnitude - 1) % 8 != static_cast<uint64_t>(channel)) {
            ++input.corrupt;
            if (!input.firstCorrupt) {
                input.firstCorrupt = frame;
                input.corruptValue = value.value_or(INT32_MIN);
            }
            continue;
        }
        // A frame of this output, not the next one: the stream starts or
        // jumps here (the pattern repeats every kPeriod / 8 frames, far more
        // than any jump).
        uint64_t played = (magnitude - 1) / 8;
        if (input.roundTrip) {
            // The played frame nearest the expected one with this value.
            constexpr auto cycle = static_cast<int64_t>(kPeriod / 8);
            int64_t jump = (static_cast<int64_t>(played) - static_cast<int64_t>(expected % (kPeriod / 8))) % cycle;
            if (jump > cycle / 2) {
                jump -= cycle;
            } else if (jump <= -cycle / 2) {
                jump += cycle;
            }
            played = static_cast<uint64_t>(static_cast<int64_t>(expected) + jump);
        }
        const auto roundTrip = static_cast<int64_t>(frame) - static_cast<int64_t>(played);
        if (!input.roundTrip) {
            input.roundTrip = roundTrip;
        } else {
            input.breaks.push_back({frame, static_cast<int64_t>(played) - static_cast<int64_t>(expected)});
        }
        input.lastRoundTrip = roundTrip;
        expected = played + 1;
        ++input.framesChecked;
    }
}

}  // namespace juceasiotest
