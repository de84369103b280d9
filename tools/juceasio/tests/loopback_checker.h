// An application's AudioIODeviceCallback for a device whose outputs come
// back on its inputs: every output channel plays a pattern of its own, and
// every input must bring its output's pattern back, sample for sample, after
// one fixed round trip.
//
// The pattern is 24-bit values below half scale (so that JUCE's float to
// Int32 conversion, which scales by 2^31 - 1, rounds each back to the same
// 24 bits), never 0, both signs, and names its channel and frame.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace juceasiotest {

class LoopbackChecker : public juce::AudioIODeviceCallback {
public:
    static constexpr int kChannels = 6;

    // The 24-bit value output `channel` plays at frame `frame` of its stream.
    static int32_t PatternValue(uint64_t frame, int channel);

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;

    // Read while streaming.
    uint64_t FramesPlayed() const { return m_framesPlayed.load(); }
    int Starts() const { return m_starts.load(); }
    int Stops() const { return m_stops.load(); }
    int LastBlockSize() const { return m_lastBlockSize.load(); }

    // Read once the device is stopped.
    // Where the stream broke: the input frame, and how many played frames
    // it skipped (> 0) or how many silent frames came in their place (< 0).
    struct Break {
        uint64_t frame;
        int64_t frames;
    };
    struct Input {
        std::optional<int64_t> roundTrip;  // output frame to input frame, when the pattern came back
        int64_t lastRoundTrip = 0;         // after the last break
        uint64_t framesChecked = 0;        // came back in order
        std::vector<Break> breaks;         // the stream continues after each
        uint64_t corrupt = 0;              // frames that are no frame of this output
        std::optional<uint64_t> firstCorrupt;
        int32_t corruptValue = 0;
    };
    const Input& InputState(int channel) const { return m_inputs[channel]; }
    int WrongChannelCounts() const { return m_wrongChannelCounts; }

private:
    void Check(int channel, const float* samples, int count);

    std::atomic<uint64_t> m_framesPlayed{0};
    std::atomic<int> m_starts{0};
    std::atomic<int> m_stops{0};
    std::atomic<int> m_lastBlockSize{0};
    uint64_t m_inputFrame = 0;
    uint64_t m_expected[kChannels] = {};
    Input m_inputs[kChannels];
    int m_wrongChannelCounts = 0;
};

}  // namespace juceasiotest
