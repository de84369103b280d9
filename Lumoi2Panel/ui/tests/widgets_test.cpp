// The sliders' highlight and channel tag, the image button's scaled bounds and
// the main window's bounds constrainer.

#include "border_bounds_constrainer.h"
#include "lumo_sliders.h"
#include "panel_ui_test_support.h"

using namespace juce;
using namespace panel_ui_test;

TEST (LumoSliders, BuiltWithoutTextBoxAndUntagged)
{
    LumoHSlider pan ("hSlider1-0");
    LumoVSlider fader ("vSlider0");

    EXPECT_EQ (pan.getSliderStyle(), Slider::LinearHorizontal);
    EXPECT_EQ (fader.getSliderStyle(), Slider::LinearVertical);
    EXPECT_EQ (pan.getTextBoxPosition(), Slider::NoTextBox);
    EXPECT_EQ (fader.getTextBoxPosition(), Slider::NoTextBox);
    EXPECT_EQ (pan.getName(), "hSlider1-0");

    EXPECT_EQ (fader.getChannelTag(), -1);
    fader.setChannelTag (3);
    EXPECT_EQ (fader.getChannelTag(), 3);
}

namespace
{
    // A slider on the desktop that counts its paints.
    struct CountingSlider  : public LumoHSlider
    {
        int paints = 0;
        void paint (Graphics& g) override    { ++paints; LumoHSlider::paint (g); }
    };
}

TEST (LumoSliders, HighlightSetsColourAndRepaintsOnlyWhenItChanges)
{
    CountingSlider slider;
    EXPECT_FALSE (isHighlightTrack (slider));
    EXPECT_FALSE (slider.getProperties().contains (highlightTrackProperty()));

    setHighlightTrack (slider, false, Colours::green);
    EXPECT_FALSE (isHighlightTrack (slider));
    EXPECT_EQ (slider.findColour (Slider::trackColourId), Colours::green);
    EXPECT_EQ (highlightTrackProperty().toString(), "zovHighlightTrack");

    if (! hasDisplay())
        GTEST_SKIP() << "the repaints are counted on the desktop (run under Xvfb)";

    slider.setBounds (100, 100, 200, 40);
    slider.addToDesktop (0);
    slider.setVisible (true);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return slider.paints > 0; }));
    runMessageLoopFor (100);

    // Same flag, same colour: nothing to redraw.
    slider.paints = 0;
    setHighlightTrack (slider, false, Colours::green);
    runMessageLoopFor (150);
    EXPECT_EQ (slider.paints, 0);

    // The other flag: the slider is drawn again.
    setHighlightTrack (slider, true, Colours::green);
    EXPECT_TRUE (isHighlightTrack (slider));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return slider.paints > 0; }));

    slider.removeFromDesktop();
}

TEST (ZovImageButton, ScaledBoundsRoundEachEdgeHalvesToEven)
{
    const struct { int x, y, w, h, yOffset; float sx, sy; Rectangle<int> expected; } cases[] = {
        { 176, 60, 56, 38, 0, 1.0f, 1.0f, { 176, 60, 56, 38 } },
        { 176, 60, 56, 38, 7, 1.0f, 1.0f, { 176, 67, 56, 38 } },     // moved down by the offset
        { 1, 1, 3, 3, 0, 0.5f, 0.5f, { 0, 0, 2, 2 } },               // R(0.5) = 0, R(2.0 - 0.5) = 2
        { 3, 5, 2, 2, 0, 0.5f, 0.5f, { 2, 2, 1, 1 } },               // R(1.5) = 2, R(2.5) = 2, R(2.5 - 1.5) = 1
        { 5, 7, 3, 1, 0, 0.5f, 0.5f, { 2, 4, 2, 0 } },               // R(2.5) = 2, R(3.5) = 4, R(4 - 2.5) = 2, R(0.5) = 0
        { 194, 104, 18, 18, 0, 2.0f, 2.0f, { 388, 208, 36, 36 } },
        { 98, 104, 18, 18, 0, 0.9f, 0.9f, { 88, 94, 16, 16 } },      // 88.2, 93.6, 16.2, 16.2
    };

    for (const auto& c : cases)
    {
        ZovImageButton button ("port");
        button.setDesignBounds (c.x, c.y, c.w, c.h);
        button.yOffset = c.yOffset;
        EXPECT_EQ (button.getScaledBounds (c.sx, c.sy), c.expected)
            << c.x << "," << c.y << " " << c.w << "x" << c.h << " at " << c.sx;
    }

    ZovImageButton button ("muteWDM");
    button.yOffset = 12;
    button.setDesignBounds (1, 2, 3, 4);
    EXPECT_EQ (button.yOffset, 0);
    EXPECT_EQ (button.getName(), "muteWDM");
}

//==============================================================================
namespace
{
    // The main window's settings: content 310..620 x 680..1360, aspect 310 / 680.
    void useMainWindowLimits (ComponentBoundsConstrainer& c)
    {
        c.setSizeLimits (310, 680, 620, 1360);
        c.setFixedAspectRatio (310.0 / 680.0);
    }

    Rectangle<int> check (ComponentBoundsConstrainer& c, Rectangle<int> proposed, Rectangle<int> previous,
                          bool top, bool left, bool bottom, bool right)
    {
        c.checkBounds (proposed, previous, { 0, 0, 4000, 4000 }, top, left, bottom, right);
        return proposed;
    }
}

TEST (BorderBoundsConstrainer, WithoutBorderItIsTheBaseConstrainerThatNeverMoves)
{
    BorderBoundsConstrainer ours;
    ComponentBoundsConstrainer base;
    useMainWindowLimits (ours);
    useMainWindowLimits (base);

    const struct { Rectangle<int> proposed; bool top, left, bottom, right; } cases[] = {
        { { 50, 60, 310, 680 }, false, false, true, true },
        { { 50, 60, 400, 700 }, false, false, false, true },
        { { 50, 60, 400, 700 }, false, false, true, false },
        { { 50, 60, 2000, 3000 }, false, false, true, true },
        { { 50, 60, 100, 100 }, false, false, true, true },
        { { 10, 20, 500, 900 }, true, true, false, false },
    };

    for (const auto& c : cases)
    {
        const Rectangle<int> previous (50, 60, 310, 680);
        const auto result = check (ours, c.proposed, previous, c.top, c.left, c.bottom, c.right);
        const auto expected = check (base, c.proposed, previous, c.top, c.left, c.bottom, c.right);
        EXPECT_EQ (result.getPosition(), c.proposed.getPosition()) << c.proposed.toString();
        EXPECT_EQ (result.getWidth(), expected.getWidth()) << c.proposed.toString();
        EXPECT_EQ (result.getHeight(), expected.getHeight()) << c.proposed.toString();
    }
}

TEST (BorderBoundsConstrainer, LimitsAndAspectApplyToTheContentInsideTheFrame)
{
    BorderBoundsConstrainer c;
    useMainWindowLimits (c);
    c.setBorder ({ 31, 8, 8, 8 });   // 16 wide, 39 high

    const struct { Rectangle<int> proposed; bool top, left, bottom, right; Rectangle<int> expected; } cases[] = {
        // Content 310 x 680: accepted as it is.
        { { 50, 60, 326, 719 }, false, false, true, true, { 50, 60, 326, 719 } },
        // Content 620 x 1360, the largest.
        { { 50, 60, 636, 1399 }, false, false, true, true, { 50, 60, 636, 1399 } },
        // Too big and too small: held at the limits.
        { { 50, 60, 3000, 3000 }, false, false, true, true, { 50, 60, 636, 1399 } },
        { { 50, 60, 20, 30 }, false, false, true, true, { 50, 60, 326, 719 } },
        // Right edge dragged: content 400 wide, height follows 400 * 680 / 310 = 877.4.
        { { 50, 60, 416, 719 }, false, false, false, true, { 50, 60, 416, 916 } },
        // Bottom edge dragged: content 1000 high, width follows 1000 * 310 / 680 = 455.9.
        { { 50, 60, 326, 1039 }, false, false, true, false, { 50, 60, 472, 1039 } },
        // Left edge dragged far out: the content stops at 620 wide.
        { { -400, 60, 776, 719 }, false, true, false, false, { -400, 60, 636, 1399 } },
        // Top-left corner dragged: the window's corner stays where the pointer put it.
        { { 10, 5, 466, 1059 }, true, true, false, false, { 10, 5, 481, 1059 } },   // 1020 * 310 / 680 = 465
    };

    for (const auto& t : cases)
        EXPECT_EQ (check (c, t.proposed, { 50, 60, 326, 719 }, t.top, t.left, t.bottom, t.right), t.expected)
            << t.proposed.toString();
}

TEST (BorderBoundsConstrainer, ExtraTopStripIsLeftOutOfTheContent)
{
    BorderBoundsConstrainer c;
    useMainWindowLimits (c);
    c.setBorder ({ 31, 8, 8, 8 });
    c.setExtraTop (40);

    // 326 x 759: content 310 x 680 below a 40-pixel strip.
    EXPECT_EQ (check (c, { 0, 0, 326, 759 }, {}, false, false, true, true), Rectangle<int> (0, 0, 326, 759));
    // Less than the strip left: the whole strip still comes back on top of the minimum.
    EXPECT_EQ (check (c, { 0, 0, 326, 50 }, {}, false, false, true, true), Rectangle<int> (0, 0, 326, 759));
}

TEST (BorderBoundsConstrainer, WindowWithoutPeerUsesTheGivenBorder)
{
    BorderBoundsConstrainer c;
    const BorderSize<int> frame (31, 8, 8, 8);
    c.setBorder (frame);
    EXPECT_EQ (c.getCurrentBorder(), frame);

    Component window;
    c.setWindow (&window);
    EXPECT_EQ (c.getCurrentBorder(), frame);

    if (! hasDisplay())
        GTEST_SKIP() << "needs the desktop (run under Xvfb)";

    // On the desktop the frame is what the window system reports once it
    // knows it; Xvfb has no window manager, so there is no frame to report.
    window.setBounds (100, 100, 310, 680);
    window.addToDesktop (ComponentPeer::windowHasTitleBar);
    window.setVisible (true);
    runMessageLoopFor (100);
    ASSERT_NE (window.getPeer(), nullptr);
    const auto reported = window.getPeer()->getFrameSizeIfPresent();
    EXPECT_EQ (c.getCurrentBorder(), reported ? *reported : frame);
    window.removeFromDesktop();
    EXPECT_EQ (c.getCurrentBorder(), frame);
}
