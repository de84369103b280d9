// The device's sample clock, measured against the bus's 8000 microframes per second.
//
// The clock runs at rate x (1 + offset), the offset in parts per billion (a fixed
// part plus an optional slow random walk). All arithmetic is integer and carries
// its remainders, so the frames made over any span of microframes are the exact
// product truncated once, never a sum of rounding errors.
#pragma once

#include <cstdint>
#include <random>

namespace sim {

// A random walk of the clock offset: every `intervalMicroframes` the offset moves
// by a step drawn from [-stepPpb, +stepPpb], held within +-limitPpb of the fixed
// offset. intervalMicroframes 0 switches wander off.
struct ClockWander {
    std::uint32_t intervalMicroframes = 0;
    std::uint32_t stepPpb = 0;
    std::uint32_t limitPpb = 0;
};

class DeviceClock {
public:
    // Offsets beyond +-10 % are clamped there.
    static constexpr std::int64_t kMaxOffsetPpb = 100'000'000;

    DeviceClock(std::uint32_t rate, std::int64_t offsetPpb, const ClockWander& wander, std::uint32_t seed);

    // Restarts the frame phase and the feedback value at the new rate.
    void SetRate(std::uint32_t rate);
    void SetOffsetPpb(std::int64_t offsetPpb);
    void SetWander(const ClockWander& wander);

    // Advances one microframe and answers the frames the clock made in it.
    // Every 8th step (1 ms) a new feedback value is taken.
    std::uint32_t Step();

    // Frames per microframe as unsigned 16.16. Successive values carry their
    // remainder, so their mean is the clock's exact rate.
    std::uint32_t FeedbackValue() const { return m_feedbackValue; }

    std::uint32_t Rate() const { return m_rate; }
    std::int64_t OffsetPpb() const;

private:
    void TakeFeedbackValue();

    std::uint32_t m_rate;
    std::int64_t m_basePpb;
    std::int64_t m_wanderPpb = 0;
    ClockWander m_wander;
    std::mt19937 m_rng;

    std::uint64_t m_frameRemainder = 0;     // in 1 / (8000 * 1e9) frames
    std::uint64_t m_feedbackRemainder = 0;  // in 1 / 1e12 of a 16.16 unit
    std::uint32_t m_feedbackValue = 0;
    std::uint32_t m_stepsInFrame = 0;       // microframes since the last feedback value
    std::uint32_t m_stepsInWander = 0;
};

}  // namespace sim
