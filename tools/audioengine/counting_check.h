// The audio engine's check of a capture stream that carries the simulated
// device's counting pattern (its inputs, unless its outputs are looped back
// to them): each 24-bit sample holds the device's frame count (mod
// sim::kCountingFrameModulus) and its channel.
#pragma once

#include "audio_format.h"

#include <cstdint>

namespace audioengine {

// One channel of the pattern. Once kLockRun frames in a row followed each
// other, every frame is held against the one before: a frame that does not
// follow (a count that jumps, a repeat, silence) starts a gap, which ends
// when kLockRun frames follow each other again.
class CountingCheck {
public:
    static constexpr int kLockRun = 16;

    // A 32-bit sample with 24 valid bits, left-justified.
    void Take(int32_t sample)
    {
        const uint32_t bits = (static_cast<uint32_t>(sample) >> 8) & 0xFFFFFF;
        const uint32_t frame = bits >> 3;
        const uint32_t channel = bits & 7;
        const bool follows = m_seen && frame == (m_frame + 1) % sim::kCountingFrameModulus && channel == m_channel;
        m_seen = true;
        m_frame = frame;
        m_channel = channel;
        if (m_locked && follows) {
            return;
        }
        if (m_locked) {
            // The pattern broke: a gap begins.
            m_locked = false;
            m_inGap = true;
            ++m_gaps;
        }
        m_run = follows ? m_run + 1 : 1;
        if (m_run >= kLockRun) {
            m_locked = true;
            m_inGap = false;
            m_followed = true;
        } else if (m_inGap) {
            ++m_offPattern;
        }
    }

    // Whether the pattern was found at all.
    bool Followed() const { return m_followed; }
    uint64_t Gaps() const { return m_gaps; }
    // Frames seen in gaps before the pattern was followed again.
    uint64_t OffPattern() const { return m_offPattern; }

private:
    bool m_seen = false;
    bool m_locked = false;
    bool m_inGap = false;
    bool m_followed = false;
    int m_run = 0;
    uint32_t m_frame = 0;
    uint32_t m_channel = 0;
    uint64_t m_gaps = 0;
    uint64_t m_offPattern = 0;
};

}  // namespace audioengine
