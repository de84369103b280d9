#include "device_clock.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::int64_t kBillion = 1'000'000'000;
// A microframe is 1/8000 s: frames = rate x (1e9 + ppb) / (8000 x 1e9).
constexpr std::uint64_t kFrameDenominator = 8000ull * kBillion;
// 16.16 frames per microframe = rate x (1e9 + ppb) x 65536 / (8000 x 1e9)
//                             = rate x (1e9 + ppb) x 8192 / 1e12.
constexpr std::uint64_t kFeedbackDenominator = 1'000'000'000'000ull;
constexpr std::uint32_t kMicroframesPerFeedback = 8;

std::int64_t ClampOffset(std::int64_t ppb)
{
    return std::clamp(ppb, -DeviceClock::kMaxOffsetPpb, DeviceClock::kMaxOffsetPpb);
}

}  // namespace

DeviceClock::DeviceClock(std::uint32_t rate, std::int64_t offsetPpb, const ClockWander& wander, std::uint32_t seed)
    : m_rate(rate), m_basePpb(ClampOffset(offsetPpb)), m_wander(wander), m_rng(seed)
{
    SetRate(rate);
}

void DeviceClock::SetRate(std::uint32_t rate)
{
    m_rate = rate;
    m_frameRemainder = 0;
    m_feedbackRemainder = 0;
    m_stepsInFrame = 0;
    TakeFeedbackValue();
}

void DeviceClock::SetOffsetPpb(std::int64_t offsetPpb)
{
    m_basePpb = ClampOffset(offsetPpb);
}

void DeviceClock::SetWander(const ClockWander& wander)
{
    m_wander = wander;
    m_wanderPpb = 0;
    m_stepsInWander = 0;
}

std::int64_t DeviceClock::OffsetPpb() const
{
    return ClampOffset(m_basePpb + m_wanderPpb);
}

std::uint32_t DeviceClock::Step()
{
    if (m_wander.intervalMicroframes != 0 && ++m_stepsInWander >= m_wander.intervalMicroframes) {
        m_stepsInWander = 0;
        // Drawn straight from the engine's output: the sequence is fixed by the
        // seed on every standard library, unlike the distributions.
        const std::uint64_t span = 2ull * m_wander.stepPpb + 1;
        const auto step = static_cast<std::int64_t>(m_rng() % span) - static_cast<std::int64_t>(m_wander.stepPpb);
        const auto limit = static_cast<std::int64_t>(m_wander.limitPpb);
        m_wanderPpb = std::clamp(m_wanderPpb + step, -limit, limit);
    }

    m_frameRemainder += std::uint64_t{m_rate} * static_cast<std::uint64_t>(kBillion + OffsetPpb());
    const auto frames = static_cast<std::uint32_t>(m_frameRemainder / kFrameDenominator);
    m_frameRemainder %= kFrameDenominator;

    if (++m_stepsInFrame == kMicroframesPerFeedback) {
        m_stepsInFrame = 0;
        TakeFeedbackValue();
    }
    return frames;
}

void DeviceClock::TakeFeedbackValue()
{
    m_feedbackRemainder += std::uint64_t{m_rate} * static_cast<std::uint64_t>(kBillion + OffsetPpb()) * 8192u;
    m_feedbackValue = static_cast<std::uint32_t>(m_feedbackRemainder / kFeedbackDenominator);
    m_feedbackRemainder %= kFeedbackDenominator;
}

}  // namespace sim
