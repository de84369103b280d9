#include "asio_timing.h"

#include <algorithm>

namespace {

constexpr ULONG kMicroframesPerSecond = 8000;
// Frames by which the playback stream may run ahead of its nominal place
// against the capture stream: the engine's packet sizes follow the device
// clock's feedback, so the two streams differ by a frame or two at times.
constexpr long kPacketJitter = 2;

}  // namespace

long AsioSwitchDeadlineMs(ULONG rate, long bufferSize)
{
    // Notifications come once a millisecond, so the deadline is counted in
    // them: a buffer's duration in whole milliseconds (at every offered size
    // and rate at least two thirds of it), and never less than one.
    const long perBuffer = static_cast<long>(static_cast<ULONGLONG>(bufferSize) * 1000 / rate);
    return std::max(1L, perBuffer);
}

long DeviceStartFrames(ULONG rate)
{
    const ULONG nominal = rate / kMicroframesPerSecond;
    const ULONG remainder = rate % kMicroframesPerSecond;
    const ULONG prime = (rate + 999) / 1000;
    ULONG accumulator = 0;
    ULONG held = 0;
    ULONG microframes = 0;
    while (held < prime) {
        ULONG step = 0;
        if (accumulator >= kMicroframesPerSecond) {
            accumulator = accumulator + remainder - kMicroframesPerSecond;
            step = 1;
        } else {
            accumulator += remainder;
        }
        held += nominal + step;
        ++microframes;
    }
    return static_cast<long>((static_cast<ULONGLONG>(microframes) * rate + kMicroframesPerSecond / 2) /
                             kMicroframesPerSecond);
}

AsioTiming ComputeAsioTiming(ULONG rate, long bufferSize, ULONG playbackUrbs, int devices)
{
    AsioTiming timing;
    if (rate == 0 || bufferSize <= 0) {
        return timing;
    }
    const long b = bufferSize;
    const long perMs = static_cast<long>(rate / 1000);
    const long urbs = static_cast<long>(playbackUrbs);
    // When the engine completes playback URB j it fills URB j + N, while the
    // output the host made from the input of capture URB j - d may only now
    // be arriving: the engine may be that many URBs of frames ahead.
    const long aheadMs = urbs + AsioSwitchDeadlineMs(rate, b) + (devices > 1 ? 1 : 0);
    const long ahead =
        static_cast<long>((static_cast<ULONGLONG>(aheadMs) * rate + 999) / 1000) + kPacketJitter;
    // Both sides move in whole periods: with the capture stream up to b - 1
    // frames into a period, covering `ahead` frames takes this many.
    const long periods = (ahead + b - 1 + b - 1) / b;
    timing.primeFrames = periods * b;
    timing.inputLatency = b + perMs;
    timing.outputLatency = timing.primeFrames + DeviceStartFrames(rate) - timing.inputLatency;
    // When the worker writes, the engine has mixed at least N - 1 URBs beyond
    // the input it turned into switches so far.
    timing.targetFill = timing.primeFrames - b - (urbs - 1) * perMs + kPacketJitter;
    return timing;
}

AsioWorkerPlan ComputeAsioWorkerPlan(ULONG rate, long bufferSize, ULONG playbackUrbs, int devices)
{
    AsioWorkerPlan plan;
    if (rate == 0 || bufferSize <= 0) {
        return plan;
    }
    const long b = bufferSize;
    long l = 1;
    while (static_cast<ULONGLONG>(l) * static_cast<ULONGLONG>(b) * 1000 < rate) {
        ++l;
    }
    plan.buffersPerMs = l;
    plan.maxSwitches = l + 1;
    plan.timing = ComputeAsioTiming(rate, b, playbackUrbs, devices);
    plan.maxFill = plan.timing.targetFill + (l + 2) * b;
    plan.window = std::max(32L, static_cast<long>(static_cast<double>(rate) * 0.25 / static_cast<double>(b)));
    return plan;
}

AsioSwitchDecision DecideInputSwitches(long inputFill, long bufferSize, long maxSwitches)
{
    AsioSwitchDecision decision;
    const long whole = std::max(0L, inputFill) / bufferSize;
    if (whole > 2 * maxSwitches) {
        decision.droppedFrames = (whole - 2 * maxSwitches) * bufferSize;
        decision.switches = 2 * maxSwitches;
    } else {
        decision.switches = whole;
    }
    return decision;
}

AsioSwitchDecision DecideOutputSwitches(long pendingFrames, long bufferSize, long maxSwitches)
{
    AsioSwitchDecision decision;
    const long behind = pendingFrames > 0 ? pendingFrames / bufferSize : 0;
    decision.switches = std::min(behind, maxSwitches);
    if (behind > 10) {
        decision.pendingReset = maxSwitches * bufferSize;
    }
    return decision;
}
