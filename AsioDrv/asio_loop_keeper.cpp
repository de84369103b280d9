#include "asio_loop_keeper.h"

#include <algorithm>

void AsioLoopKeeper::Reset(long bufferSize, long spanNotifications)
{
    *this = AsioLoopKeeper{};
    m_bufferSize = bufferSize;
    m_spanLength = std::max(1L, spanNotifications);
}

void AsioLoopKeeper::Rebase()
{
    Reset(m_bufferSize, m_spanLength);
}

void AsioLoopKeeper::ClearFloors()
{
    m_floorCount = 0;
    m_nextFloor = 0;
    m_spanCount = 0;
    m_spanMinimum = INT64_MAX;
}

void AsioLoopKeeper::Observe(int64_t inputWritten, int64_t outputRead)
{
    if (m_bufferSize <= 0) {
        return;
    }
    // The frames by which the output stream is behind the input stream, less
    // what the worker itself dropped, left out or added.
    const int64_t progress = inputWritten - outputRead;
    const int64_t behind = progress - m_inputDropped - m_outputAdjusted;
    m_spanMinimum = std::min(m_spanMinimum, behind);
    if (!m_haveReference) {
        m_startMinimum = std::min(m_startMinimum, progress);
    }
    if (++m_spanCount >= m_spanLength) {
        EndSpan();
    }
}

void AsioLoopKeeper::EndSpan()
{
    const int64_t floor = m_spanMinimum;
    m_spanMinimum = INT64_MAX;
    m_spanCount = 0;
    if (m_spansToSkip > 0) {
        // The streams' first URBs are still settling into their phase.
        --m_spansToSkip;
        return;
    }
    m_floors[m_nextFloor] = floor;
    m_nextFloor = (m_nextFloor + 1) % kSpans;
    m_floorCount = std::min(m_floorCount + 1, kSpans);
    // The reference follows the lowest floor kept; a correction needs the
    // last few floors all a buffer away from it.
    int64_t lowest = INT64_MAX;
    int64_t level = INT64_MAX;
    for (int i = 0; i < m_floorCount; ++i) {
        lowest = std::min(lowest, m_floors[i]);
    }
    for (int i = 1; i <= kSpansJudged; ++i) {
        level = std::min(level, m_floors[(m_nextFloor + kSpans - i) % kSpans]);
    }
    if (m_floorCount < kSpansJudged) {
        // Too few floors yet to be clear of the clock's short lifts.
        return;
    }
    if (!m_haveReference) {
        // The engine's own progress, silence aside, is the clean loop's
        // floor: silence only lifts it, and what the worker dropped or left
        // out does not move it. So the lowest since the start is the
        // reference, however late the first switches came, as long as one
        // notification before the first silent period saw the floor.
        m_reference = m_startMinimum;
        m_haveReference = true;
        return;
    }
    const int64_t b = m_bufferSize;
    const int64_t excess = level - m_reference;
    if (m_shortSpans > 0 && excess >= b) {
        // Silence the engine mixed: as many of the host's buffers go.
        const long buffers = static_cast<long>(excess / b);
        m_correction += buffers;
        m_outputAdjusted += buffers * b;
        ClearFloors();
    } else if (m_dropSpans > 0 && excess <= -b) {
        // Input dropped without as much silence: the loop is short by it.
        const long buffers = static_cast<long>(-excess / b);
        m_correction -= buffers;
        m_outputAdjusted -= buffers * b;
        ClearFloors();
    } else if (m_shortSpans == 0 && m_dropSpans == 0) {
        // Nothing moved the loop: the band itself moved (the device clock).
        m_reference = lowest;
    }
    m_shortSpans = std::max(0, m_shortSpans - 1);
    m_dropSpans = std::max(0, m_dropSpans - 1);
}

void AsioLoopKeeper::NoteShortOutput()
{
    // Its silence shows in the floor once every kept span is past it.
    m_shortSpans = kSpans + 1;
}

void AsioLoopKeeper::NoteInputDropped(long frames)
{
    m_inputDropped += frames;
    m_dropSpans = kSpans + 1;
}

void AsioLoopKeeper::NoteOutputDropped(long frames)
{
    m_outputAdjusted += frames;
}

long AsioLoopKeeper::TakeCorrection()
{
    const long correction = m_correction;
    m_correction = 0;
    return correction;
}
