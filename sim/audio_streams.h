// The device's audio data path, driven by its sample clock.
//
// Every microframe the clock makes some frames. For each frame the DAC takes one
// playback frame from the FIFO (silence when there is none) and the ADC makes one
// capture frame from the selected source; the capture frames of a microframe form
// that microframe's IN packet, and frames the host does not collect are lost.
//
//   host OUT --> FIFO --> DAC ---+--> (line out)
//                                |  loopback: fixed delay in frames
//   host IN  <-- packet <-- ADC <+-- counting / sine / silence / impulse
//
// Playback starts once the FIFO holds the prime amount. When it runs dry the DAC
// plays silence and waits for the prime amount again; every frame the clock wanted
// meanwhile counts as an underrun frame.
#pragma once

#include "audio_format.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// Counting, sine and impulse count their frames from the start of capture streaming
// (alternate setting 1), so the first frame of a stream is frame 0.
enum class CaptureSource : std::uint8_t { Counting, Sine, Silence, Impulse, Loopback };

struct AudioSettings {
    CaptureSource captureSource = CaptureSource::Counting;
    std::uint32_t sineFrequencyHz = 1000;
    std::int32_t sineAmplitude = 0x400000;       // -6 dBFS
    std::uint32_t impulsePeriodFrames = 48000;   // one impulse per period, on every channel
    std::int32_t impulseAmplitude = 0x7FFFFF;
    std::uint32_t loopbackDelayFrames = 64;      // DAC to ADC, at most kMaxLoopbackDelay
    std::uint32_t playbackFifoFrames = 4096;
    std::uint32_t playbackPrimeMicroframes = 8;  // FIFO fill that starts the DAC, in microframes of audio
    std::uint32_t playbackRecordFrames = 4096;   // first and last frames kept per channel
};

inline constexpr std::uint32_t kMaxLoopbackDelay = 1u << 20;

struct AudioCounters {
    std::uint64_t captureFramesMade = 0;       // by the ADC while the capture interface streamed
    std::uint64_t captureFramesSent = 0;       // arrived at the host intact
    std::uint64_t captureFramesDropped = 0;    // not collected, or lost to a bad transaction
    std::uint64_t capturePackets = 0;
    std::uint64_t playbackPackets = 0;
    std::uint64_t playbackFramesReceived = 0;
    std::uint64_t playbackFramesPlayed = 0;    // taken by the DAC from the FIFO
    std::uint64_t playbackUnderruns = 0;       // times the FIFO ran dry while playing
    std::uint64_t playbackUnderrunFrames = 0;  // frames the clock wanted that had not arrived
    std::uint64_t playbackOverruns = 0;        // packets that did not fit into the FIFO
    std::uint64_t playbackOverrunFrames = 0;
    std::uint64_t playbackMalformedPackets = 0;  // not whole frames; discarded
};

class AudioStreams {
public:
    AudioStreams(const AudioSettings& settings, std::uint32_t rate);

    void SetRate(std::uint32_t rate);
    void SetCaptureSource(CaptureSource source);
    void SetLoopbackDelay(std::uint32_t frames);

    void StartCapture();
    void StopCapture();
    void StartPlayback();
    void StopPlayback();

    // One microframe in which the clock made `frames` frames.
    void Tick(std::uint32_t frames);

    // This microframe's capture packet (empty once collected).
    std::span<const std::uint8_t> CapturePacket() const;
    void CaptureCollected();
    void CaptureLost();

    // False: not whole frames, discarded.
    bool ReceivePlayback(std::span<const std::uint8_t> packet);

    // What arrived on one channel since playback last started: the first and the
    // last frames, oldest first, at most playbackRecordFrames each.
    std::vector<std::int32_t> PlaybackFirstFrames(unsigned channel) const;
    std::vector<std::int32_t> PlaybackLastFrames(unsigned channel) const;

    const AudioCounters& Counters() const { return m_counters; }

private:
    enum class PlaybackState : std::uint8_t { Stopped, Priming, Running };
    using Frame = std::array<std::int32_t, kChannels>;

    std::uint32_t PrimeFrames() const;
    void PlayFrame(Frame& dac);
    void MakeCaptureFrame(const Frame& dacDelayed);
    void DropCapture();
    void Record(const Frame& frame);

    AudioSettings m_settings;
    std::uint32_t m_rate;
    AudioCounters m_counters;

    // Capture.
    bool m_capturing = false;
    std::uint64_t m_captureIndex = 0;  // frames made since capture started
    std::array<std::uint8_t, 1024> m_capturePacket{};
    std::size_t m_captureBytes = 0;

    // Playback.
    PlaybackState m_playback = PlaybackState::Stopped;
    bool m_underrunning = false;       // ran dry since the last start and is waiting to refill
    std::vector<Frame> m_fifo;
    std::size_t m_fifoRead = 0;
    std::size_t m_fifoCount = 0;
    std::vector<Frame> m_recordFirst;
    std::vector<Frame> m_recordLast;   // ring
    std::uint64_t m_recordTotal = 0;

    // DAC output by clock frame, for the loopback source.
    std::vector<Frame> m_dacHistory;   // power-of-two ring
    std::uint64_t m_clockFrame = 0;
};

}  // namespace sim
