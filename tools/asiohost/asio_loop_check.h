// A signal that checks a loop bit for bit and measures its delay: each output
// channel plays a sequence of 24-bit samples (left-justified in 32 bits) from
// which the frame it was played at can be read back, and each input channel
// is held against the sequence of the output with its own number.
//
// Sample of channel c at frame f: (((f + c * kChannelOffset) * kStep) mod 2^24) << 8.
// kStep is odd, so the frame (mod 2^24) follows from any one sample, and
// every bit of the 24 changes over a few frames. Another channel's sample
// decodes to a frame at least kMaxDelay away, which no loop is, so
// crossed channels never pass for a loop.
#pragma once

#include <algorithm>
#include <cstdint>

namespace asiohost {

class LoopCheck {
public:
    static constexpr uint32_t kStep = 0x9E3779;
    static constexpr uint32_t kChannelOffset = 0x2AAAAA;  // a sixth of the counter's range
    static constexpr uint32_t kMask = 0xFFFFFF;
    // The longest loop taken for one (about 22 s at 48 kHz).
    static constexpr uint32_t kMaxDelay = 1u << 20;
    // Frames in a row that must follow each other before the check locks on.
    static constexpr int kLockRun = 16;

    static constexpr int32_t Sample(int channel, uint64_t frame)
    {
        const uint32_t value =
            ((static_cast<uint32_t>(frame) + static_cast<uint32_t>(channel) * kChannelOffset) * kStep) & kMask;
        return static_cast<int32_t>(value << 8);
    }

    // The output frame (mod 2^24) that played `sample` on `channel`.
    static constexpr uint32_t FrameOf(int channel, int32_t sample)
    {
        const uint32_t value = (static_cast<uint32_t>(sample) >> 8) * Inverse();
        return (value - static_cast<uint32_t>(channel) * kChannelOffset) & kMask;
    }

    // Input frames `first`.. of one channel, in the host's frame count (the
    // output frame played in the same buffer has the same number). Before
    // the lock, looks for kLockRun frames that decode to consecutive output
    // frames; from then on every frame must be exactly the output's sample
    // `Delay()` frames back. A wrong frame counts, and when kLockRun frames
    // in a row then follow the signal at another delay, the check takes
    // that one and counts a slip.
    void Take(int channel, uint64_t first, const int32_t* samples, long frames)
    {
        for (long k = 0; k < frames; ++k) {
            const uint64_t frame = first + static_cast<uint64_t>(k);
            if (m_locked) {
                ++m_checked;
                if (frame >= m_delay && samples[k] == Sample(channel, frame - m_delay)) {
                    m_run = 0;
                    m_longest = std::max(m_longest, ++m_right);
                    continue;
                }
                ++m_wrong;
                m_right = 0;
            }
            // Looking for the signal, or for where it went after a wrong frame.
            const uint32_t played = FrameOf(channel, samples[k]);
            const uint32_t delay = (static_cast<uint32_t>(frame) - played) & kMask;
            // A longer one is no loop: silence, noise, another channel.
            const bool plausible = samples[k] != 0 && delay < kMaxDelay;
            m_run = plausible ? (m_run > 0 && delay == m_candidate ? m_run + 1 : 1) : 0;
            m_candidate = delay;
            if (m_run >= kLockRun) {
                if (m_locked) {
                    ++m_slips;
                    m_lastSlip = static_cast<int64_t>(delay) - static_cast<int64_t>(m_delay);
                }
                if (!m_locked) {
                    m_firstDelay = delay;
                }
                m_locked = true;
                m_delay = delay;
                m_run = 0;
            }
        }
    }

    // Times the loop's delay moved while locked, and by how much the last time.
    uint64_t Slips() const { return m_slips; }
    int64_t LastSlip() const { return m_lastSlip; }
    bool Locked() const { return m_locked; }
    // The delay now, and the one the check first locked on.
    uint64_t Delay() const { return m_delay; }
    uint64_t FirstDelay() const { return m_firstDelay; }
    // The most frames in a row that were right.
    uint64_t LongestRun() const { return m_longest; }
    uint64_t Checked() const { return m_checked; }
    uint64_t Wrong() const { return m_wrong; }

private:
    // kStep's inverse mod 2^32 (Newton's iteration; each step doubles the bits that hold).
    static constexpr uint32_t Inverse()
    {
        uint32_t x = kStep;
        for (int i = 0; i < 5; ++i) {
            x *= 2 - kStep * x;
        }
        return x;
    }

    bool m_locked = false;
    uint64_t m_delay = 0;
    uint64_t m_firstDelay = 0;
    uint64_t m_right = 0;
    uint64_t m_longest = 0;
    uint32_t m_candidate = 0;
    int m_run = 0;
    uint64_t m_checked = 0;
    uint64_t m_wrong = 0;
    uint64_t m_slips = 0;
    int64_t m_lastSlip = 0;
};

static_assert(LoopCheck::FrameOf(3, LoopCheck::Sample(3, 123457)) == 123457);

}  // namespace asiohost
