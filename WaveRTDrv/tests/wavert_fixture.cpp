/*
 * Checks audio against the device's counting pattern in both directions and supplies the stream
 * client that produces and records it. PatternClient::Render writes numbered frames, which the
 * playback checks look for in the device's record; Capture gathers what the capture check then
 * reads. The ASSERT macros return only from the helper they fail in, so a caller carries on.
 */
#include "wavert_fixture.h"

#include <cstring>

namespace wavertest {

void WaveRtDriverTest::ExpectRenderPattern(unsigned channel, bool fromStart)
{
    SCOPED_TRACE("output " + std::to_string(channel));
    std::vector<std::int32_t> start = fromStart ? firstDevice.PlaybackFirstFrames(channel) : std::vector<std::int32_t>{};
    // Leading zeros are the silence before the stream. Stream frame 0 carries count 1, as
    // RenderSample adds one, so frame `lead` must decode as 1.
    size_t lead = 0;
    while (lead < start.size() && start[lead] == 0) {
        ++lead;
    }
    ASSERT_TRUE(!fromStart || lead + 1000 < start.size());
    for (size_t f = lead; f < start.size(); ++f) {
        ASSERT_EQ(start[f], sim::CountingSample(1 + f - lead, channel)) << "first frames, frame " << f;
    }
    ExpectCountingPlayback(firstDevice.PlaybackLastFrames(channel), channel);
}

void ExpectCountingPlayback(const std::vector<std::int32_t>& received, unsigned channel)
{
    ASSERT_GT(received.size(), 1000u);
    // Counting starts from whatever frame the record opens with, so this proves continuity and
    // channel, not position.
    const std::uint32_t first = sim::DecodeCounting(received[0]).frame;
    for (size_t f = 0; f < received.size(); ++f) {
        ASSERT_EQ(received[f], sim::CountingSample(first + f, channel)) << "frame " << f;
    }
}

void ExpectCountingCapture(const std::vector<LONG>& captured, ULONG endpoint, size_t atLeast)
{
    SCOPED_TRACE("microphone " + std::to_string(endpoint));
    ASSERT_GT(captured.size(), atLeast);
    const std::uint32_t first = sim::DecodeCounting(captured[0] >> 8).frame;
    for (size_t f = 0; f < captured.size() / 2; ++f) {
        for (unsigned c = 0; c < 2; ++c) {
            // Endpoint 1 maps to device channels 2 and 3. The shift is done unsigned because
            // samples can be negative.
            ASSERT_EQ(captured[2 * f + c],
                      static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(first + f, 2 * endpoint + c)) << 8))
                << "frame " << f << " channel " << c;
        }
    }
}

void PatternClient::Render(ULONGLONG first, UCHAR* data, ULONG frames)
{
    for (ULONG f = 0; f < frames; ++f) {
        const LONG samples[2] = {RenderSample(first + f, 2 * endpoint), RenderSample(first + f, 2 * endpoint + 1)};
        std::memcpy(data + f * sizeof(samples), samples, sizeof(samples));
    }
}

void PatternClient::Capture(ULONGLONG first, const UCHAR* data, ULONG frames)
{
    // With 480 frames held, `first` must be 480 and the size 960.
    EXPECT_EQ(first * 2, captured.size()) << "capture frames come in order, none twice";
    const size_t at = captured.size();
    captured.resize(at + 2 * frames);
    std::memcpy(captured.data() + at, data, frames * 2 * sizeof(LONG));
}

void PatternClient::Opened(const WAVEFORMATEX& format)
{
    rates.push_back(format.nSamplesPerSec);
    // `rates` keeps growing across opens, while the capture restarts so that `first` can count
    // from 0 again.
    captured.clear();
    observations = 0;
}

void PatternClient::Observed(LONGLONG, ULONGLONG, bool)
{
    ++observations;
}

}  // namespace wavertest
