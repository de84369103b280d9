// The host's latency probe: one impulse on the first output at a known frame
// of the output stream, found again in the first input's recording. With the
// device's outputs looped back to its inputs, the difference is the round
// trip a host sees, to compare with the driver's reported latencies.
#pragma once

#include "asio_session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace asiohost {

inline constexpr int32_t kImpulseSample = 0x7FFFFF00;

// The output frame for the impulse: past the streams' start (the engine
// starts them `streamStartMs` after the ASIO start) and 100 ms more, a few
// frames into a buffer.
inline uint64_t ImpulseFrame(uint32_t rate, long bufferSize, int streamStartMs)
{
    const uint64_t steady = static_cast<uint64_t>(streamStartMs + 100) * rate / 1000;
    return (steady / static_cast<uint64_t>(bufferSize) + 4) * static_cast<uint64_t>(bufferSize) + 7;
}

// How far the measured round trip may lie from the reported one. Exact where
// the rate is whole frames per microframe; at the others (44.1 kHz and its
// multiples) the device starts playing at a frame that depends on where its
// clock stood in its 5/6-frame pattern, one frame either way.
inline long RoundTripTolerance(uint32_t rate)
{
    return rate % 8000 == 0 ? 0 : 1;
}

// What the outputs play: silence, and the impulse at `frame` on output 0.
inline Session::Source ImpulseAt(uint64_t frame)
{
    return [frame](int channel, uint64_t played) {
        return channel == 0 && played == frame ? kImpulseSample : 0;
    };
}

// The first frame of the recording at or past `from` that holds the impulse
// (half its height or more), if any.
inline std::optional<uint64_t> FindImpulse(const std::vector<int32_t>& recording, uint64_t from)
{
    for (uint64_t k = from; k < recording.size(); ++k) {
        if (recording[k] >= kImpulseSample / 2) {
            return k;
        }
    }
    return std::nullopt;
}

// One measurement: the driver's reported latencies at `bufferSize` and the
// round trip of one impulse, less the device's own `loopbackDelay`.
struct LoopFigures {
    long input = -1;
    long output = -1;
    long measured = -1;  // -1: the impulse did not come back within 2 s
};

// With the device looping its outputs back, at the driver's current rate:
// opens a session on one input and one output, starts it, plays the impulse
// once the streams are steady and calls `advance(ms)` until it has come back
// (in virtual time it moves the clock and lets the worker catch up; on the
// wall clock it waits); stops and closes. `wav`, when not empty, gets the
// recording. Fails (nullopt) when the driver refuses a step.
std::optional<LoopFigures> MeasureLoop(IASIO* driver, uint32_t rate, long bufferSize, uint32_t loopbackDelay,
                                       int streamStartMs, const std::function<void(int)>& advance,
                                       const std::string& wav = {});

}  // namespace asiohost
