/*
 * Moves 24-bit frames between host packets and a simulated DAC and ADC, one microframe per Tick.
 * ReceivePlayback unpacks packets into a ring FIFO and a recording; Tick takes frames from that
 * FIFO into m_dacHistory and, while capturing, builds one packet from the selected source. The
 * loopback source reads the same history, so each DAC frame is stored before the capture frame
 * beside it. A capture packet has to be collected before the next Tick, which discards it. Nothing
 * locks the shared members, so calls must not overlap.
 */
#include "audio_streams.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::int32_t kMaxSample = 0x7FFFFF;
constexpr std::int32_t kMinSample = -0x800000;
// More than the clock can make in one microframe at any supported rate and offset.
constexpr std::uint32_t kLoopbackSlack = 64;

void CheckChannel(unsigned channel)
{
    if (channel >= kChannels) {
        throw std::out_of_range("channel out of range");
    }
}

}  // namespace

AudioStreams::AudioStreams(const AudioSettings& settings, std::uint32_t rate) : m_settings(settings), m_rate(rate)
{
    // Both values are divisors later, in the FIFO ring index and in the impulse test, so zero must
    // be refused here.
    if (settings.playbackFifoFrames == 0 || settings.impulsePeriodFrames == 0) {
        throw std::invalid_argument("playback FIFO and impulse period need at least one frame");
    }
    // The sine swings both ways, so its amplitude is a magnitude and cannot be negative; an
    // impulse has one sign and may reach -0x800000.
    if (settings.sineAmplitude < 0 || settings.sineAmplitude > kMaxSample ||
        settings.impulseAmplitude < kMinSample || settings.impulseAmplitude > kMaxSample) {
        throw std::invalid_argument("amplitude outside 24 bits");
    }
    m_fifo.resize(settings.playbackFifoFrames);
    m_recordLast.resize(settings.playbackRecordFrames);
    SetLoopbackDelay(settings.loopbackDelayFrames);
}

void AudioStreams::SetRate(std::uint32_t rate)
{
    m_rate = rate;
}

void AudioStreams::SetCaptureSource(CaptureSource source)
{
    m_settings.captureSource = source;
}

void AudioStreams::SetLoopbackDelay(std::uint32_t frames)
{
    if (frames > kMaxLoopbackDelay) {
        throw std::invalid_argument("loopback delay too long");
    }
    m_settings.loopbackDelayFrames = frames;
    // The ring must be longer than the delay, or the frame being written would replace the one
    // about to be read. A power of two lets Tick index with a mask: delay 64 gives 128 slots,
    // delay 65 gives 256.
    m_dacHistory.assign(std::bit_ceil(frames + kLoopbackSlack), Frame{});
}

void AudioStreams::StartCapture()
{
    DropCapture();
    m_capturing = true;
    m_captureIndex = 0;
}

void AudioStreams::StopCapture()
{
    DropCapture();
    m_capturing = false;
}

void AudioStreams::StartPlayback()
{
    m_playback = PlaybackState::Priming;
    m_underrunning = false;
    m_fifoRead = 0;
    m_fifoCount = 0;
    m_recordFirst.clear();
    m_recordFirst.reserve(m_settings.playbackRecordFrames);
    // m_recordLast keeps its old frames, because PlaybackLastFrames reads only slots written since
    // this count was reset.
    m_recordTotal = 0;
}

void AudioStreams::StopPlayback()
{
    m_playback = PlaybackState::Stopped;
    m_fifoCount = 0;
}

std::uint32_t AudioStreams::PrimeFrames() const
{
    // Rounds up: 44100 Hz and 8 microframes come to 44.1 frames, and the result is 45.
    const std::uint64_t frames =
        (std::uint64_t{m_rate} * m_settings.playbackPrimeMicroframes + kMicroframesPerSecond - 1) / kMicroframesPerSecond;
    return static_cast<std::uint32_t>(frames);
}

void AudioStreams::Tick(std::uint32_t frames)
{
    DropCapture();
    // Checked once per microframe, so a FIFO that refills in between waits for the next Tick. The
    // prime amount must fit in the FIFO, since m_fifoCount cannot exceed its size.
    if (m_playback == PlaybackState::Priming && m_fifoCount >= PrimeFrames()) {
        m_playback = PlaybackState::Running;
        m_underrunning = false;
    }

    const std::size_t mask = m_dacHistory.size() - 1;
    const std::uint32_t delay = m_settings.loopbackDelayFrames;
    static const Frame kSilence{};
    for (std::uint32_t i = 0; i < frames; ++i) {
        PlayFrame(m_dacHistory[m_clockFrame & mask]);
        if (m_capturing) {
            // Before `delay` frames have passed the subtraction would wrap below zero, so silence
            // is used. A delay of 0 reads the frame PlayFrame has just stored.
            MakeCaptureFrame(m_clockFrame >= delay ? m_dacHistory[(m_clockFrame - delay) & mask] : kSilence);
        }
        ++m_clockFrame;
    }
}

void AudioStreams::PlayFrame(Frame& dac)
{
    if (m_playback == PlaybackState::Running) {
        if (m_fifoCount > 0) {
            dac = m_fifo[m_fifoRead];
            m_fifoRead = (m_fifoRead + 1) % m_fifo.size();
            --m_fifoCount;
            ++m_counters.playbackFramesPlayed;
            return;
        }
        // One dry spell counts as one underrun, while each silent frame in it, this one included,
        // adds to playbackUnderrunFrames.
        ++m_counters.playbackUnderruns;
        m_playback = PlaybackState::Priming;
        m_underrunning = true;
    }
    dac.fill(0);
    if (m_underrunning) {
        ++m_counters.playbackUnderrunFrames;
    }
}

void AudioStreams::MakeCaptureFrame(const Frame& dacDelayed)
{
    ++m_counters.captureFramesMade;
    // The index advances even when the frame is dropped below, so the counting pattern shows the
    // gap.
    const std::uint64_t index = m_captureIndex++;
    if (m_captureBytes + kBytesPerFrame > m_capturePacket.size()) {
        ++m_counters.captureFramesDropped;  // more than a packet holds; no supported rate gets here
        return;
    }

    Frame frame{};
    switch (m_settings.captureSource) {
    case CaptureSource::Counting:
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            frame[ch] = CountingSample(index, ch);
        }
        break;
    case CaptureSource::Sine: {
        // The position within the cycle is exact in integers; only the value is floating point.
        const std::uint64_t cycle = (index * m_settings.sineFrequencyHz) % m_rate;
        // At 48000 Hz a 1000 Hz sine reaches cycle 12000 at index 12, a quarter turn, so the
        // sample equals the full amplitude.
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(cycle) / static_cast<double>(m_rate);
        frame.fill(static_cast<std::int32_t>(std::lround(m_settings.sineAmplitude * std::sin(angle))));
        break;
    }
    case CaptureSource::Silence:
        break;
    case CaptureSource::Impulse:
        if (index % m_settings.impulsePeriodFrames == 0) {
            frame.fill(m_settings.impulseAmplitude);
        }
        break;
    case CaptureSource::Loopback:
        frame = dacDelayed;
        break;
    }

    std::uint8_t* out = &m_capturePacket[m_captureBytes];
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        PutSample24(out + ch * kBytesPerSample, frame[ch]);
    }
    m_captureBytes += kBytesPerFrame;
}

std::span<const std::uint8_t> AudioStreams::CapturePacket() const
{
    return std::span<const std::uint8_t>(m_capturePacket).first(m_captureBytes);
}

void AudioStreams::CaptureCollected()
{
    m_counters.captureFramesSent += m_captureBytes / kBytesPerFrame;
    ++m_counters.capturePackets;
    m_captureBytes = 0;
}

void AudioStreams::CaptureLost()
{
    DropCapture();
}

void AudioStreams::DropCapture()
{
    m_counters.captureFramesDropped += m_captureBytes / kBytesPerFrame;
    m_captureBytes = 0;
}

bool AudioStreams::ReceivePlayback(std::span<const std::uint8_t> packet)
{
    if (packet.size() % kBytesPerFrame != 0) {
        ++m_counters.playbackMalformedPackets;
        return false;
    }
    ++m_counters.playbackPackets;

    std::uint64_t overflow = 0;
    for (std::size_t offset = 0; offset < packet.size(); offset += kBytesPerFrame) {
        Frame frame;
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            frame[ch] = GetSample24(&packet[offset + ch * kBytesPerSample]);
        }
        // Recorded before the FIFO check, so the recording also holds frames the FIFO has no room
        // for.
        Record(frame);
        if (m_fifoCount < m_fifo.size()) {
            m_fifo[(m_fifoRead + m_fifoCount) % m_fifo.size()] = frame;
            ++m_fifoCount;
        } else {
            ++overflow;
        }
    }
    m_counters.playbackFramesReceived += packet.size() / kBytesPerFrame;
    if (overflow != 0) {
        ++m_counters.playbackOverruns;
        m_counters.playbackOverrunFrames += overflow;
    }
    return true;
}

void AudioStreams::Record(const Frame& frame)
{
    const std::size_t keep = m_settings.playbackRecordFrames;
    if (keep == 0) {
        return;
    }
    if (m_recordFirst.size() < keep) {
        m_recordFirst.push_back(frame);
    }
    m_recordLast[m_recordTotal % keep] = frame;
    ++m_recordTotal;
}

std::vector<std::int32_t> AudioStreams::PlaybackFirstFrames(unsigned channel) const
{
    CheckChannel(channel);
    std::vector<std::int32_t> samples;
    samples.reserve(m_recordFirst.size());
    for (const Frame& frame : m_recordFirst) {
        samples.push_back(frame[channel]);
    }
    return samples;
}

std::vector<std::int32_t> AudioStreams::PlaybackLastFrames(unsigned channel) const
{
    CheckChannel(channel);
    const std::size_t keep = m_settings.playbackRecordFrames;
    const std::uint64_t count = std::min<std::uint64_t>(m_recordTotal, keep);
    std::vector<std::int32_t> samples;
    samples.reserve(count);
    // With 4 kept and 6 received, k runs from 2 to 5 and reads slots 2, 3, 0, 1, oldest first.
    for (std::uint64_t k = m_recordTotal - count; k < m_recordTotal; ++k) {
        samples.push_back(m_recordLast[k % keep][channel]);
    }
    return samples;
}

}  // namespace sim
