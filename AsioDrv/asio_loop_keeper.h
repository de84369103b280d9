// Keeps the ASIO loop (input ring -> host -> output ring) at the length the
// start laid out, which is what getLatencies reports.
//
// A buffer switch that comes too late leaves the output rings short of a
// period when the engine mixes one: the engine plays that period silent and
// the output stream falls behind the input stream by it, for good. The output
// rings' fill cannot tell this apart from an early or late host (it swings by
// up to a URB of periods either way), but the engine's own progress can: it
// writes the input rings and reads the output rings on the same device clock,
// so (input frames written) - (output frames read) stays in a narrow band
// while every output period is read, and moves up by a period for each one
// mixed silent. The band's floor, over a few dozen notifications, is one
// level (the playback side mixes a URB's worth of periods at a time, and the
// capture and playback completions come in either order; a drifting device
// clock lifts the floor by a period now and then for a few milliseconds).
//
// The keeper follows that floor. Once the worker has found the output rings
// short of a buffer when it came to write (the only way a silent period can
// be mixed), a floor a whole number of buffers above the reference is silence
// the engine inserted, and as many of the host's buffers are left out. Input
// the worker dropped to catch up moves the floor down by what it dropped;
// unless the engine mixed as much silence meanwhile, the loop got shorter and
// as many silent buffers go into the output rings. Without such a cause the
// reference follows the floor.
//
// Everything here is integers and runs on the worker thread only.
#pragma once

#include <cstdint>

class AsioLoopKeeper {
public:
    // Floors kept: the reference is the lowest of them.
    static constexpr int kSpans = 6;
    // Floors needed before the reference is judged against (after the start
    // and after every correction).
    static constexpr int kSpansJudged = 3;

    // `spanNotifications`: notifications per floor.
    void Reset(long bufferSize, long spanNotifications);
    // A ring's indices moved by more than they can between notifications
    // (reset elsewhere): the progress starts over, and so does the reference.
    void Rebase();

    // Each notification: the frames the engine wrote into the input rings and
    // read out of the output rings since the start.
    void Observe(int64_t inputWritten, int64_t outputRead);
    // The output rings held less than a buffer when a switch came to write.
    void NoteShortOutput();
    // The worker dropped input frames to catch up.
    void NoteInputDropped(long frames);
    // The worker left out a buffer of the host's output of its own accord
    // (the output rings were at their ceiling).
    void NoteOutputDropped(long frames);

    // Buffers of the host's output to leave out (above 0) or silent buffers to
    // add (below 0) now; the caller does it, and they count as done.
    long TakeCorrection();

private:
    void EndSpan();
    void ClearFloors();

    long m_bufferSize = 0;
    long m_spanLength = 32;
    long m_spanCount = 0;
    int64_t m_spanMinimum = INT64_MAX;
    int64_t m_floors[kSpans] = {};
    int m_floorCount = 0;
    int m_nextFloor = 0;
    int m_spansToSkip = 1;
    bool m_haveReference = false;
    // The lowest of the engine's progress alone until the reference is set.
    int64_t m_startMinimum = INT64_MAX;
    int64_t m_reference = 0;
    // Frames the output lost (left out) less the silence added, and the
    // input dropped: both move the floor without any silence mixed.
    int64_t m_outputAdjusted = 0;
    int64_t m_inputDropped = 0;
    // Spans during which a short output ring (a dropped input) may still
    // explain a floor above (below) the reference.
    int m_shortSpans = 0;
    int m_dropSpans = 0;
    long m_correction = 0;
};

// The progress of one ring index (modulo 2n) as a count since a start.
struct AsioRingProgress {
    uint32_t last = 0;
    int64_t total = 0;

    void Start(uint32_t index)
    {
        last = index;
        total = 0;
    }
    // False when the index moved by more than the ring holds (it was reset).
    bool Advance(uint32_t index, uint32_t indexMask, uint32_t capacity)
    {
        const uint32_t step = (index - last) & indexMask;
        last = index;
        if (step > capacity) {
            return false;
        }
        total += step;
        return true;
    }
};
