// The loop keeper on made-up engine progress: 192 frames a notification in
// both directions (192 kHz, one capture URB per notification), buffers of 32.
#include "asio_loop_keeper.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr long kBuffer = 32;
constexpr long kSpan = 16;
constexpr int64_t kBase = -800;  // the output stream's lead in a clean loop

// One step of a script: notifications with the output `behind` frames behind
// its clean place (silence mixed, or the clock's lift), after the events.
struct Step {
    int notifications;
    int64_t behind;
    bool shortOutput = false;
    long inputDropped = 0;
    long ceilingDropped = 0;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    long correction;  // buffers left out (above 0) or added (below 0)
};

long Play(const std::vector<Step>& steps)
{
    AsioLoopKeeper keeper;
    keeper.Reset(kBuffer, kSpan);
    int64_t written = 0;
    long total = 0;
    for (const Step& step : steps) {
        if (step.shortOutput) {
            keeper.NoteShortOutput();
        }
        if (step.inputDropped != 0) {
            keeper.NoteInputDropped(step.inputDropped);
        }
        if (step.ceilingDropped != 0) {
            keeper.NoteOutputDropped(step.ceilingDropped);
        }
        for (int i = 0; i < step.notifications; ++i) {
            written += 192;
            keeper.Observe(written, written - kBase - step.behind);
            total += keeper.TakeCorrection();
        }
    }
    return total;
}

TEST(AsioLoopKeeperTest, TakesBackWhatTheEngineMixedSilentAndNothingElse)
{
    const int64_t b = kBuffer;
    const std::vector<Case> cases = {
        {"a clean loop", {{400, 0}}, 0},
        {"silence after a short ring", {{100, 0}, {300, 3 * b, true}}, 3},
        {"silence twice", {{100, 0}, {150, 2 * b, true}, {150, 5 * b, true}}, 5},
        {"the clock lifts the floor for a while", {{100, 0}, {30, b}, {100, 0}}, 0},
        {"the clock lifts the floor for long", {{100, 0}, {300, b}, {100, 0}}, 0},
        {"a short ring, no silence", {{100, 0}, {300, 0, true}}, 0},
        {"input dropped, as much silence", {{100, 0}, {300, 2 * b, true, 2 * kBuffer}}, 0},
        {"input dropped, more silence", {{100, 0}, {300, 5 * b, true, 2 * kBuffer}}, 3},
        {"input dropped, no silence", {{100, 0}, {300, 0, false, 2 * kBuffer}}, -2},
        {"silence the ceiling took part of", {{100, 0}, {300, 3 * b, true, 0, kBuffer}}, 2},
        // Before the first floors are judged: the lowest progress since the
        // start is the reference.
        {"silence right after the start", {{2, 0}, {300, 4 * b, true}}, 4},
        {"input dropped right after the start", {{2, 0}, {300, 4 * b, true, 2 * kBuffer}}, 2},
        // A start in the clock's lift, which then ends: the reference
        // follows it down, and later silence is measured from there.
        {"a start in a lift", {{40, b}, {200, 0}, {300, 2 * b, true}}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Play(c.steps), c.correction) << c.name;
    }
}

// Ring indices run modulo twice the capacity; a reset shows as a step larger
// than the ring (a reset to an index within a ring's length ahead passes for
// progress, which the floor then shows as a jump).
TEST(AsioLoopKeeperTest, RingProgressCountsAcrossTheWrapAndTellsAReset)
{
    AsioRingProgress progress;
    progress.Start(16380);
    EXPECT_TRUE(progress.Advance(4, 16383, 8192));
    EXPECT_EQ(progress.total, 8);
    EXPECT_TRUE(progress.Advance(8196, 16383, 8192));
    EXPECT_EQ(progress.total, 8200);
    EXPECT_FALSE(progress.Advance(100, 16383, 8192));
}

}  // namespace
