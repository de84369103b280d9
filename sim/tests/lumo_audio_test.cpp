// The audio function on the bus: capture packets sized by the device clock,
// the feedback value, playback against the clock, the capture sources and loopback.
#include "test_host.h"

#include <gtest/gtest.h>

#include <set>

namespace sim::test {
namespace {

using Frame = std::array<std::int32_t, kChannels>;

// A device configured with both streaming interfaces at alternate setting 1.
struct Streaming {
    // The streaming set-up runs in the constructor, so a test can begin with its first microframe.
    // The default configuration runs at 48 kHz, which gives 6 frames in each microframe.
    explicit Streaming(const LumoDeviceConfig& config = {}) : device(config), host(device) { host.StartStreaming(); }

    // The device must stay declared before the host: members are constructed in this order, and
    // the host is built on the device.
    LumoDevice device;
    TestHost host;
};

// Each sample carries its frame index and its channel, so a received frame shows which one it was
// and whether its channels were swapped. DecodeCounting reads both back.
Frame CountingFrame(std::uint64_t index)
{
    Frame frame;
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        frame[ch] = CountingSample(index, ch);
    }
    return frame;
}

// Advances the caller's counter by the number of frames packed, so successive packets continue one
// unbroken pattern. With next at 12 and 6 frames it packs frames 12 to 17 and leaves next at 18.
std::vector<std::uint8_t> CountingPacket(std::uint64_t& next, unsigned frames)
{
    std::vector<Frame> out;
    for (unsigned i = 0; i < frames; ++i) {
        out.push_back(CountingFrame(next++));
    }
    return PackFrames(out);
}

TEST(LumoAudio, CapturePacketsAt44100AlternateFiveAndSixFrames)
{
    // 44100 / 8000 is 5.5125 frames a microframe. The 8000 microframes make one second; with 5
    // frames in each they would carry 40000, so the other 4100 frames must come from packets of 6.
    Streaming s({.sampleRate = 44100});
    std::uint64_t total = 0;
    std::uint64_t sixes = 0;
    for (int i = 0; i < 8000; ++i) {
        s.host.NextMicroframe();
        const std::size_t bytes = s.host.ReadCapture().size();
        ASSERT_EQ(bytes % kBytesPerFrame, 0u);
        const std::size_t frames = bytes / kBytesPerFrame;
        ASSERT_TRUE(frames == 5 || frames == 6) << "microframe " << i << ": " << frames;
        total += frames;
        sixes += frames == 6;
    }
    EXPECT_EQ(total, 44100u);
    EXPECT_EQ(sixes, 4100u);
}

TEST(LumoAudio, CaptureTotalTracksTheOffsetClockExactly)
{
    struct Case {
        std::uint32_t rate;
        std::int32_t ppm;
    };
    for (const Case c : {Case{48000, 0}, Case{44100, 100}, Case{88200, 37}, Case{96000, 500}, Case{176400, -1},
                         Case{192000, -250}}) {
        Streaming s({.sampleRate = c.rate, .clockOffsetPpm = c.ppm});
        std::uint64_t total = 0;
        // 24000 microframes are 3 seconds. The running total is checked in each one, so a failure
        // names the first microframe where the rounding goes astray.
        for (std::uint64_t k = 1; k <= 24000; ++k) {
            s.host.NextMicroframe();
            total += s.host.ReadCapture().size() / kBytesPerFrame;
            // Frames made after k microframes: rate x (1 + ppm / 1e6) x k / 8000, truncated once.
            const std::uint64_t exact = k * c.rate * static_cast<std::uint64_t>(1'000'000 + c.ppm) / 8'000'000'000ull;
            // At 44100 Hz and +100 ppm the clock runs at 44104.41 Hz, so after 24000 microframes
            // the exact count is 132313.23 and the total must be 132313. Multiplying everything
            // before the one division keeps the fraction, and the largest product, about 4.6e15,
            // fits in 64 bits.
            ASSERT_EQ(total, exact) << c.rate << " Hz " << c.ppm << " ppm, microframe " << k;
        }
    }
}

TEST(LumoAudio, CountingPatternShowsEveryDroppedFrame)
{
    Streaming s;
    std::vector<Frame> received;
    std::set<std::uint64_t> skipped = {40, 41, 90};
    for (std::uint64_t i = 1; i <= 120; ++i) {
        s.host.NextMicroframe();
        // The skip comes after NextMicroframe, so device time has passed and the 6 frames were
        // made. They count as dropped and are not delivered late.
        if (skipped.count(i)) {
            continue;  // no IN token this microframe
        }
        const std::vector<Frame> frames = UnpackFrames(s.host.ReadCapture());
        received.insert(received.end(), frames.begin(), frames.end());
    }
    // One packet on a buffer too small for it: babble, and its frames are gone.
    s.host.NextMicroframe();
    // Room for 2 frames where 6 are due. The whole packet is lost, not just the part that does not
    // fit. Nothing is read after it, so this loss shows in the counters but not in the gaps.
    std::uint8_t tooSmall[2 * kBytesPerFrame];
    EXPECT_EQ(s.device.IsoIn(kCaptureEndpoint, tooSmall).handshake, Handshake::Error);

    std::vector<std::uint32_t> gaps;
    std::uint32_t expected = 0;
    for (const Frame& frame : received) {
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            ASSERT_EQ(DecodeCounting(frame[ch]).channel, ch);
            ASSERT_EQ(DecodeCounting(frame[ch]).frame, DecodeCounting(frame[0]).frame);
        }
        const std::uint32_t index = DecodeCounting(frame[0]).frame;
        ASSERT_GE(index, expected) << "repeated or reordered frame";
        // The jump in the index is the number of lost frames. After microframe 39 the index due is
        // 234, but the packet of microframe 42 starts at 246, a gap of 12.
        if (index != expected) {
            gaps.push_back(index - expected);
        }
        expected = index + 1;
    }
    EXPECT_EQ(gaps, (std::vector<std::uint32_t>{12, 6}));

    const AudioCounters counters = s.device.Counters().audio;
    // Each frame made is either sent or dropped: 121 microframes make 726 frames, of which 117
    // packets deliver 702 and 24 are dropped.
    EXPECT_EQ(counters.captureFramesSent, received.size());
    EXPECT_EQ(counters.captureFramesDropped, 12u + 6u + 6u);
    EXPECT_EQ(counters.captureFramesMade, 121u * 6u);
}

TEST(LumoAudio, FeedbackReportsFramesPerMicroframeAsSixteenDotSixteen)
{
    struct Case {
        std::uint32_t rate;
        std::int32_t ppm;
        std::uint32_t nominal;  // floor of the exact 16.16 value
    };
    for (const Case c : {Case{44100, 0, 0x58333}, Case{48000, 0, 0x60000}, Case{88200, 0, 0xB0666},
                         Case{96000, 0, 0xC0000}, Case{176400, 0, 0x160CCC}, Case{192000, 0, 0x180000},
                         Case{48000, 100, 393255}, Case{192000, -400, 1572234}}) {
        Streaming s({.sampleRate = c.rate, .clockOffsetPpm = c.ppm});
        // exact 16.16 value = rate x (1e6 + ppm) x 8192 / 1e9
        const std::uint64_t numerator = std::uint64_t{c.rate} * static_cast<std::uint64_t>(1'000'000 + c.ppm) * 8192;
        // 65536 / 8000 / 1e6 reduces to 8192 / 1e9, which keeps numerator and denominator whole
        // numbers.
        const std::uint64_t denominator = 1'000'000'000;
        std::uint64_t sum = 0;
        for (std::uint64_t ms = 1; ms <= 40; ++ms) {
            s.host.RunMicroframes(8);
            Handshake handshake;
            const std::uint32_t value = s.host.ReadFeedback(&handshake);
            ASSERT_EQ(handshake, Handshake::Ack);
            // The fraction cut from one value is carried into the next, so a reading may be one
            // above the floor. At 44100 Hz the exact value is 361267.2, and one reading in five is
            // 361268.
            ASSERT_TRUE(value == c.nominal || value == c.nominal + 1) << c.rate << " Hz: " << value;
            // The sum proves the carry. At 44100 Hz the 40 readings must add up to 14811955 -
            // 361267 = 14450688, which is 8 more than 40 x 361267.
            sum += value;
        }
        // Values 2 to 41 since the clock started; their remainders carry, so the sum is exact.
        EXPECT_EQ(sum, 41 * numerator / denominator - numerator / denominator) << c.rate << " Hz " << c.ppm << " ppm";
    }
}

TEST(LumoAudio, ClockWanderFollowsTheSeed)
{
    // The wander interval equals the 8 microframes between two readings below, so the offset can
    // move from one reading to the next.
    const ClockWander wander{.intervalMicroframes = 8, .stepPpb = 2000, .limitPpb = 50'000};
    auto run = [&](std::uint32_t seed) {
        Streaming s({.seed = seed, .sampleRate = 96000, .clockWander = wander});
        EXPECT_EQ(s.device.Seed(), seed);
        std::vector<std::uint32_t> values;
        for (int ms = 0; ms < 400; ++ms) {
            s.host.RunMicroframes(8);
            values.push_back(s.host.ReadFeedback());
            EXPECT_LE(std::abs(s.device.ClockOffsetPpb()), 50'000);
        }
        return values;
    };

    const std::vector<std::uint32_t> first = run(7);
    // A new device with the same seed must repeat all 400 values, so a run can be reproduced from
    // its seed alone.
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
    // A steady 96 kHz clock would report 0xC0000 each time, so several distinct values show that
    // the wander reaches the feedback. A change of 2000 ppb is about 1.6 units of the value, and
    // the limit of 50 ppm about 39.
    EXPECT_GT(std::set<std::uint32_t>(first.begin(), first.end()).size(), 5u) << "the clock moves";
}

TEST(LumoAudio, SkippedMicroframesStillPassForTheDeviceClock)
{
    LumoDevice device;
    // A temporary host is enough: the streaming state lives in the device, and the test passes the
    // microframe numbers to the device itself.
    TestHost(device).StartStreaming();
    // The first number counts as one microframe, wherever it starts. The jump to 1100 adds 100
    // more, with frames made for the skipped ones too. The step back to 1050 adds no time and is
    // only counted as out of order, which leaves 101 microframes and 606 frames.
    device.Microframe(1000);
    device.Microframe(1100);
    device.Microframe(1050);

    const DeviceCounters counters = device.Counters();
    EXPECT_EQ(counters.microframes, 101u);
    EXPECT_EQ(counters.microframesOutOfOrder, 1u);
    EXPECT_EQ(counters.audio.captureFramesMade, 101u * 6u);
}

TEST(LumoAudio, PlaybackRecordsWhatArrivedAndNeverUnderrunsWhenFedByTheClock)
{
    // Limits the record to 1000 frames at each end of the stream, so the last part begins at frame
    // 48000 - 1000 = 47000.
    Streaming s({.audio = {.playbackRecordFrames = 1000}});
    std::uint64_t next = 0;
    for (int i = 0; i < 8000; ++i) {
        s.host.NextMicroframe();
        const std::vector<std::uint8_t> packet = CountingPacket(next, 6);
        ASSERT_EQ(s.host.SendPlayback(packet).length, packet.size());
    }

    const AudioCounters counters = s.device.Counters().audio;
    EXPECT_EQ(counters.playbackFramesReceived, 48000u);
    // Playback starts once the FIFO holds 48 frames. From then on each microframe plays 6 before
    // the host sends 6, so 48 remain at the end and 47952 have played.
    EXPECT_EQ(counters.playbackFramesPlayed, 48000u - 48u) << "8 microframes of prime stay in the FIFO";
    EXPECT_EQ(counters.playbackUnderruns, 0u);
    EXPECT_EQ(counters.playbackOverruns, 0u);
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        const std::vector<std::int32_t> first = s.device.PlaybackFirstFrames(ch);
        const std::vector<std::int32_t> last = s.device.PlaybackLastFrames(ch);
        ASSERT_EQ(first.size(), 1000u);
        ASSERT_EQ(last.size(), 1000u);
        for (std::uint32_t k = 0; k < 1000; ++k) {
            ASSERT_EQ(first[k], CountingSample(k, ch));
            ASSERT_EQ(last[k], CountingSample(47000 + k, ch));
        }
    }
}

TEST(LumoAudio, HostFollowingFeedbackKeepsUpWithAFastClockAndANominalHostDoesNot)
{
    auto underruns = [](bool followFeedback) {
        // The device clock runs at 44122.05 Hz, so a host that stays at 44100 falls about 220
        // frames behind in the 10 seconds of the loop.
        Streaming s({.sampleRate = 44100, .clockOffsetPpm = 500});
        // Frames per microframe in 16.16, the format of the feedback value. The product 2890137600
        // fits in 32 bits only because it is unsigned; divided by 8000 it gives 361267, about
        // 5.5125 frames.
        std::uint32_t perMicroframe = 44100u * 65536u / 8000u;
        std::uint64_t accumulator = 0;
        std::uint64_t next = 0;
        for (int i = 1; i <= 80000; ++i) {
            s.host.NextMicroframe();
            if (followFeedback && i % 8 == 0) {
                perMicroframe = s.host.ReadFeedback();
            }
            // The accumulator carries the fraction of a frame to the next packet. At 361267 the
            // first packet has 5 frames and leaves 33587, the second has 6 and leaves 1638.
            // Without the carry the packets would all have 5.
            accumulator += perMicroframe;
            const auto frames = static_cast<unsigned>(accumulator >> 16);
            accumulator &= 0xFFFF;
            s.host.SendPlayback(CountingPacket(next, frames));
        }
        const AudioCounters counters = s.device.Counters().audio;
        // Checked in both runs, so the host that follows the feedback cannot avoid underruns by
        // simply sending too much.
        EXPECT_EQ(counters.playbackOverruns, 0u);
        return counters.playbackUnderruns;
    };
    EXPECT_EQ(underruns(true), 0u);
    EXPECT_GT(underruns(false), 0u) << "22 frames a second short of the device clock";
}

TEST(LumoAudio, UnderrunCountsEveryFrameTheClockWantedUntilTheFifoRefills)
{
    Streaming s;
    std::uint64_t next = 0;
    auto send = [&](int microframes) {
        for (int i = 0; i < microframes; ++i) {
            s.host.NextMicroframe();
            s.host.SendPlayback(CountingPacket(next, 6));
        }
    };
    send(100);
    s.host.RunMicroframes(10);  // the host misses 10 microframes
    send(100);

    // The FIFO held 48 frames: it ran dry 8 microframes into the gap, and refilled
    // to the prime amount 8 microframes after sending resumed.
    const AudioCounters counters = s.device.Counters().audio;
    EXPECT_EQ(counters.playbackUnderruns, 1u);
    // Two dry microframes at the end of the gap and 8 during the refill make 10, at 6 frames each.
    // The first filling, before playback has begun, is not counted.
    EXPECT_EQ(counters.playbackUnderrunFrames, 10u * 6u);
}

TEST(LumoAudio, OverrunDropsWhatDoesNotFitTheFifo)
{
    // The host sends 10 frames for each 6 that play, so once playback runs the FIFO gains 4 a
    // microframe until its 64 frames are full.
    Streaming s({.audio = {.playbackFifoFrames = 64}});
    std::uint64_t next = 0;
    for (int i = 0; i < 100; ++i) {
        s.host.NextMicroframe();
        s.host.SendPlayback(CountingPacket(next, 10));
    }
    const AudioCounters counters = s.device.Counters().audio;
    EXPECT_GT(counters.playbackOverruns, 0u);
    // The received count includes frames that were then dropped, so both the played and the
    // dropped ones are taken off to find what is left.
    const std::uint64_t inFifo =
        counters.playbackFramesReceived - counters.playbackFramesPlayed - counters.playbackOverrunFrames;
    EXPECT_LE(inFifo, 64u);
    EXPECT_GE(inFifo, 64u - 6u);
}

TEST(LumoAudio, PlaybackPacketsMustHoldWholeFramesWithinTheMaximumSize)
{
    Streaming s;
    s.host.NextMicroframe();
    // One byte short of a frame: the packet is acknowledged but nothing is stored, as the length
    // of 0 shows. The packet of 57 frames exceeds the endpoint's maximum and fails as a
    // transaction, so it is not counted as malformed.
    const std::vector<std::uint8_t> partial(kBytesPerFrame - 1);
    const TransferResult dropped = s.host.SendPlayback(partial);
    EXPECT_EQ(dropped.handshake, Handshake::Ack);
    EXPECT_EQ(dropped.length, 0u);
    const std::vector<std::uint8_t> tooLong(57 * kBytesPerFrame);
    EXPECT_EQ(s.host.SendPlayback(tooLong).handshake, Handshake::Error);

    const AudioCounters counters = s.device.Counters().audio;
    EXPECT_EQ(counters.playbackMalformedPackets, 1u);
    EXPECT_EQ(counters.playbackFramesReceived, 0u);
}

TEST(LumoAudio, StreamingEndpointsAnswerOnlyInAlternateSettingOne)
{
    LumoDevice device;
    TestHost host(device);
    // Configure alone leaves both streaming interfaces at alternate setting 0, where their
    // endpoints stay silent.
    host.Configure();
    host.NextMicroframe();
    std::uint8_t buffer[1024] = {};
    EXPECT_EQ(device.IsoIn(kCaptureEndpoint, buffer).handshake, Handshake::Timeout);
    EXPECT_EQ(device.IsoIn(kFeedbackEndpoint, buffer).handshake, Handshake::Timeout);
    EXPECT_EQ(device.IsoOut(kPlaybackEndpoint, std::span<const std::uint8_t>(buffer, 18)).handshake,
              Handshake::Timeout);

    // Interface 1 holds playback and its feedback endpoint. Capture is on interface 2, which is
    // still at setting 0, so it must go on timing out: each interface is opened by itself.
    host.SelectAlternate(1, 1);
    EXPECT_EQ(device.IsoIn(kFeedbackEndpoint, buffer).handshake, Handshake::Ack);
    EXPECT_EQ(device.IsoIn(kCaptureEndpoint, buffer).handshake, Handshake::Timeout);
    EXPECT_EQ(device.IsoIn(kPlaybackEndpoint, buffer).handshake, Handshake::Timeout) << "wrong direction";
    EXPECT_EQ(device.IsoIn(kMidiInEndpoint, buffer).handshake, Handshake::Timeout) << "not isochronous";
}

TEST(LumoAudio, LoopbackReturnsPlaybackBitExactAfterPrimeAndDelay)
{
    for (std::uint32_t delay : {0u, 1u, 64u, 1000u}) {
        Streaming s({.audio = {.captureSource = CaptureSource::Loopback, .loopbackDelayFrames = delay}});
        std::vector<Frame> captured;
        std::uint64_t next = 1;  // frame 0 of the pattern is all zeros, like silence
        for (int i = 0; i < 400; ++i) {
            s.host.NextMicroframe();
            const std::vector<Frame> frames = UnpackFrames(s.host.ReadCapture());
            captured.insert(captured.end(), frames.begin(), frames.end());
            s.host.SendPlayback(CountingPacket(next, 6));
        }

        // Host frame k reaches the DAC after the 48-frame prime and the ADC `delay` frames later.
        const std::uint64_t latency = 48 + delay;
        // 400 microframes of 6 frames. With a delay of 1000 the latency is 1048, which still
        // leaves 1352 frames of pattern to compare.
        ASSERT_EQ(captured.size(), 2400u);
        for (std::uint64_t c = 0; c < captured.size(); ++c) {
            // With a delay of 64 the latency is 112: capture frames 0 to 111 are silence, and
            // frame 112 must be pattern frame 1, the first one sent.
            const Frame expected = c < latency ? Frame{} : CountingFrame(c - latency + 1);
            ASSERT_EQ(captured[c], expected) << "delay " << delay << ", capture frame " << c;
        }
    }
}

TEST(LumoAudio, SineImpulseAndSilenceSources)
{
    // Each source below gets a new device, so the first frame captured is frame 0 of that source.
    // The positions checked depend on this.
    auto capture = [](Streaming& s, int microframes) {
        std::vector<Frame> frames;
        for (int i = 0; i < microframes; ++i) {
            s.host.NextMicroframe();
            const std::vector<Frame> got = UnpackFrames(s.host.ReadCapture());
            frames.insert(frames.end(), got.begin(), got.end());
        }
        return frames;
    };
    auto allChannels = [](std::int32_t v) {
        Frame f;
        f.fill(v);
        return f;
    };

    Streaming sine({.audio = {.captureSource = CaptureSource::Sine, .sineFrequencyHz = 1000, .sineAmplitude = 0x400000}});
    // 20 microframes give 120 frames. A quarter of the 48-frame period is 12 frames, which puts
    // the peak at 12, the zero crossing at 24 and the trough at 36.
    const std::vector<Frame> wave = capture(sine, 20);
    EXPECT_EQ(wave[0], allChannels(0));
    EXPECT_EQ(wave[12], allChannels(0x400000));
    EXPECT_EQ(wave[24], allChannels(0));
    EXPECT_EQ(wave[36], allChannels(-0x400000));
    for (std::size_t n = 0; n + 48 < wave.size(); ++n) {
        ASSERT_EQ(wave[n + 48], wave[n]) << "one period is 48 frames at 48 kHz";
    }

    Streaming impulse(
        {.audio = {.captureSource = CaptureSource::Impulse, .impulsePeriodFrames = 100, .impulseAmplitude = -0x800000}});
    // 300 frames with a period of 100 put the impulses at frames 0, 100 and 200. The amplitude is
    // the lowest value of a 24-bit sample.
    const std::vector<Frame> clicks = capture(impulse, 50);
    for (std::size_t n = 0; n < clicks.size(); ++n) {
        ASSERT_EQ(clicks[n], allChannels(n % 100 == 0 ? -0x800000 : 0)) << n;
    }

    Streaming quiet;
    // Changes the source of a device that is already streaming, before its first microframe, so no
    // frame of the default pattern may appear.
    quiet.device.SetCaptureSource(CaptureSource::Silence);
    for (const Frame& frame : capture(quiet, 10)) {
        ASSERT_EQ(frame, Frame{});
    }
}

}  // namespace
}  // namespace sim::test
