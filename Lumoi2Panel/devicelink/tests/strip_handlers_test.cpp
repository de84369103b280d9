// The core's strip and output handlers where no window is needed: the popup
// text of the pan controls, what a target the main strip does not show
// takes its pan from, and indices from outside the panel's ranges.
#include "panel_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

using Slider = MixerView::Slider;
using Toggle = MixerView::Toggle;
using panel_test::Bytes;

TEST (PanText, RoundedToOneDecimalHalfAwayFromZero)
{
    struct Case
    {
        const char* prefix;
        double x;
        const char* text;
    };

    for (const auto& c : { Case { "Pan: ", 0.0, "Pan: Center" },
                           Case { "Pan: ", 0.04, "Pan: Center" },
                           Case { "Pan: ", -0.04, "Pan: Center" },
                           Case { "Balance: ", 0.5, "Balance: 50% Right" },
                           Case { "Balance:", -0.25, "Balance:30% Left" },
                           Case { "Balance: ", 0.25, "Balance: 30% Right" },
                           Case { "Pan: ", -0.05, "Pan: 10% Left" },
                           Case { "Pan: ", 1.0, "Pan: 100% Right" },
                           Case { "Pan: ", -1.0, "Pan: 100% Left" },
                           Case { "Pan: ", 0.7, "Pan: 70% Right" } })
        EXPECT_EQ (PanelCore::formatPanText (c.prefix, c.x), juce::String (c.text)) << c.prefix << c.x;
}

class StripHandlers : public ::testing::Test
{
protected:
    panel_test::RecordingSink sink;
    panel_test::RecordingView view;
    PanelCore core { sink, view };

    Bytes xp (int source, int destination, double dB) { return panel_test::bytesOf (ControlFrame::crossPoint (source, destination, dB, false, false)); }
};

// A mini mixer's fader for a target the main strip does not show takes the
// pan that target's strip record keeps, once the record is valid; the moved
// level goes into the record.
TEST_F (StripHandlers, AnUnselectedTargetUsesItsRecordedPan)
{
    struct Case
    {
        bool recordValid;
        std::vector<Bytes> expected;
    };

    for (const auto& c : { Case { true, { xp (4, 0, -10.0), xp (4, 1, -90.0), xp (5, 0, -90.0), xp (5, 1, -55.0) } },
                           Case { false, { xp (4, 0, -90.0), xp (4, 1, -90.0), xp (5, 0, -90.0), xp (5, 1, -10.0) } } })
    {
        SCOPED_TRACE (c.recordValid);
        sink.frames.clear();
        ASSERT_EQ (core.getSelection(), std::vector<int> { 0 });
        core.strips[1].valid = c.recordValid;
        core.strips[1].pan[3] = -0.5;
        core.strips[1].level[3] = -20.0;
        view.setSliderValue (Slider::stripPan, 1, 3, 1.0);
        view.setSliderValue (Slider::stripLevel, 1, 3, -10.0);

        core.stripChanged (3, 1);
        EXPECT_EQ (sink.frames, c.expected);
        EXPECT_EQ (core.strips[1].level[3], -10.0);
    }
}

// Channels, tags, groups and pairs outside the panel's ranges send nothing
// and change nothing.
TEST_F (StripHandlers, IndicesOutsideTheRangesChangeNothing)
{
    const auto matrixBefore = std::vector<double> (&core.model.m_sourceVolumeArray[0][0], &core.model.m_sourceVolumeArray[0][0] + 48);
    const std::vector<std::function<void()>> calls {
        [&] { core.stripChanged (5, -1); },        [&] { core.stripChanged (-1, -1); },
        [&] { core.stripChanged (0, 2); },         [&] { core.stripChanged (3, -2); },
        [&] { core.monoStripChanged (2, -1); },    [&] { core.stereoStripChanged (1, -1); },
        [&] { core.linkedInputBalanceChanged (7); }, [&] { core.monoButtonClicked (3); },
        [&] { core.monoButtonClicked (-1); },      [&] { core.outputPairChanged (2, true); },
        [&] { core.outputPairChanged (-1, false); },
    };

    for (size_t i = 0; i < calls.size(); ++i)
    {
        calls[i]();
        EXPECT_TRUE (sink.frames.empty()) << "call " << i;
        EXPECT_EQ (std::vector<double> (&core.model.m_sourceVolumeArray[0][0], &core.model.m_sourceVolumeArray[0][0] + 48), matrixBefore) << "call " << i;
        EXPECT_FALSE (core.outputPansValid) << "call " << i;
    }
}

} // namespace
