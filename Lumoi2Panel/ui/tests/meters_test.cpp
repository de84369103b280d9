// The level meter's steps and drawing, the MIDI lamp's modes and flash.

#include "meters.h"
#include "panel_ui_test_support.h"

using namespace juce;
using namespace panel_ui_test;

namespace
{
    const Colour meterBackground (0xff184141);

    // A meter 10 x 400 in a 620-wide parent (scale 1: level 100 is 380 pixels).
    struct MeterFixture  : public ::testing::Test
    {
        Component parent;
        Lumoi4VUMeter meter;
        int8 level = 0;

        MeterFixture()
        {
            parent.setSize (620, 500);
            parent.addAndMakeVisible (meter);
            meter.setBounds (0, 0, 10, 400);
            meter.setLevelSource (&level);
        }

        /** One level frame: the byte changes and the meter is repainted. */
        Image show (int8 newLevel)
        {
            level = newLevel;
            meter.repaint();
            return snapshot (meter);
        }

        /** The height of the bar drawn (rows of gradient, not background, in the middle column). */
        static int barHeight (const Image& image)
        {
            int rows = 0;

            for (int y = 2; y < image.getHeight() - 2; ++y)
                if (channelDistance (image.getPixelAt (5, y), meterBackground) > 8)
                    ++rows;

            return rows;
        }
    };
}

TEST_F (MeterFixture, RisesAtOnceAndFallsEightPercentOfTheGapPerRepaint)
{
    show (100);
    EXPECT_EQ (meter.getDisplayLevel(), 100);

    // 100 -> 50: 96, 92, 88, ... each step at least one level, ending exactly at 50.
    const int expectedFirst[] = { 96, 92, 88, 84, 81, 78, 75, 73 };
    int previous = 100;
    int steps = 0;

    for (auto expected : expectedFirst)
    {
        show (50);
        EXPECT_EQ (meter.getDisplayLevel(), expected) << "step " << steps;
        previous = meter.getDisplayLevel();
        ++steps;
    }

    while (meter.getDisplayLevel() > 50 && steps < 100)
    {
        show (50);
        EXPECT_LE (meter.getDisplayLevel(), previous - 1);
        previous = meter.getDisplayLevel();
        ++steps;
    }

    EXPECT_EQ (meter.getDisplayLevel(), 50);
    EXPECT_EQ (steps, 25);
    show (50);
    EXPECT_EQ (meter.getDisplayLevel(), 50);

    // A level of 4 or below empties the bar at the next repaint.
    const struct { int8 from, to; int result; } cases[] = {
        { 50, 4, 0 }, { 50, 0, 0 }, { 50, 5, 46 }, { 50, 60, 60 }, { 60, -1, 0 }, { 10, (int8) 0x80, 0 },
    };

    for (const auto& c : cases)
    {
        show (c.from);
        while (meter.getDisplayLevel() != c.from)
            show (c.from);

        show (c.to);
        EXPECT_EQ (meter.getDisplayLevel(), c.result) << (int) c.from << " -> " << (int) c.to;
    }
}

TEST_F (MeterFixture, BarIsDrawnFromTheBottomAndLimitedByTheHeight)
{
    // Rows of bar seen between the 2-pixel outlines (rows 2 to 397): a bar of
    // 190 pixels for level 50 covers rows 210 to 399.
    const struct { int8 level; int rows; } cases[] = {
        { 0, 0 }, { 50, 188 }, { 100, 378 }, { 105, 396 }, { 127, 396 },
    };

    for (const auto& c : cases)
    {
        meter.setLevelSource (nullptr);
        show (0);
        meter.setLevelSource (&level);
        level = 0;
        show (0);

        const auto image = show (c.level);
        EXPECT_NEAR (barHeight (image), c.rows, 1) << (int) c.level;
    }

    // Green at the bottom, red at the top, yellow at 80 % of the height.
    const auto full = show (127);
    EXPECT_COLOUR_NEAR (full.getPixelAt (5, 397), Colour (0xff008000), 6);
    EXPECT_COLOUR_NEAR (full.getPixelAt (5, 2), Colour (0xffff0000), 10);
    EXPECT_COLOUR_NEAR (full.getPixelAt (5, 80), Colour (0xffffff00), 6);

    // Outline: 2 pixels of black at scale 1.
    EXPECT_EQ (full.getPixelAt (0, 200), Colour (0xff000000));
    EXPECT_EQ (full.getPixelAt (1, 200), Colour (0xff000000));
    EXPECT_NE (full.getPixelAt (2, 200), Colour (0xff000000));
    writeScreenshot (full);
}

TEST_F (MeterFixture, FollowsTheParentsScale)
{
    // In a 310-wide parent level 100 is 190 pixels (rows 210 to 399, 188 of
    // them inside rows 2 to 397) and the outline 1 pixel.
    parent.setSize (310, 500);
    meter.setBounds (0, 0, 10, 400);
    meter.resized();
    const auto image = show (100);
    EXPECT_NEAR (barHeight (image), 188, 1);
    EXPECT_EQ (image.getPixelAt (0, 200), Colour (0xff000000));
    EXPECT_NE (image.getPixelAt (1, 200), Colour (0xff000000));
}

// A level frame repaints the meter alone: the window behind it (a full-size
// background image) is not drawn again, and the meter leaves no pixel of its
// own unpainted, at any level or scale.
TEST_F (MeterFixture, ARepaintCoversTheMeterAndLeavesTheWindowBehindUnpainted)
{
    struct Window  : public Component
    {
        int paintsWithPixels = 0;
        void paint (Graphics& g) override
        {
            if (! g.isClipEmpty())
                ++paintsWithPixels;
        }
    } window;

    const struct { int parentWidth; int8 level; } cases[] = {
        { 620, 0 }, { 620, 50 }, { 620, 127 }, { 310, 73 }, { 465, 100 },
    };

    for (const auto& c : cases)
    {
        window.setSize (c.parentWidth, 500);
        window.addAndMakeVisible (meter);
        meter.setBounds (3, 7, 10, 400);
        level = c.level;

        // What the window's peer does for the meter's repaint: the whole
        // window painted, clipped to the meter's bounds.
        Image frame (Image::ARGB, window.getWidth(), window.getHeight(), true);
        {
            Graphics g (frame);
            g.reduceClipRegion (meter.getBounds());
            window.paintEntireComponent (g, false);
        }
        EXPECT_EQ (window.paintsWithPixels, 0) << c.parentWidth << " wide, level " << (int) c.level;

        for (int y = meter.getY(); y < meter.getBottom(); ++y)
            for (int x = meter.getX(); x < meter.getRight(); ++x)
                ASSERT_EQ (frame.getPixelAt (x, y).getAlpha(), 255)
                    << "pixel " << x << "," << y << " at " << c.parentWidth << " wide, level " << (int) c.level;
    }
}

TEST (Lumoi4VUMeterAlone, WithoutSourceShowsBackgroundAndOutlineOnly)
{
    Component parent;
    parent.setSize (620, 100);
    Lumoi4VUMeter meter;
    parent.addAndMakeVisible (meter);
    meter.setBounds (0, 0, 10, 60);

    const auto image = snapshot (meter);
    EXPECT_EQ (meter.getDisplayLevel(), 0);
    EXPECT_EQ (image.getPixelAt (5, 30), meterBackground);
    EXPECT_EQ (image.getPixelAt (5, 57), meterBackground);
    EXPECT_EQ (image.getPixelAt (5, 59), Colour (0xff000000));
}

//==============================================================================
TEST (MIDISignalLED, SteadyModesPickTheColourOfADimBody)
{
    MIDISignalLED led;
    led.setSize (20, 20);
    EXPECT_FALSE (led.isLit());
    bool clicks = true, childClicks = true;
    led.getInterceptsMouseClicks (clicks, childClicks);
    EXPECT_FALSE (clicks);
    EXPECT_FALSE (childClicks);

    const struct { int mode; uint32 lamp; } cases[] = { { 0, 0xff32d74b }, { 1, 0xffff3b30 }, { 2, 0xff32d74b }, { -1, 0xff32d74b } };

    for (const auto& c : cases)
    {
        led.setMode (c.mode);
        const Colour lamp (c.lamp);
        EXPECT_EQ (MIDISignalLED::getLampColour (c.mode), lamp);

        // Brightness 0.22 x the largest channel: 0.22 x 215 / 255 for green.
        const auto body = MIDISignalLED::getBodyColour (lamp);
        EXPECT_NEAR (body.getBrightness(), 0.22f * (float) jmax (lamp.getRed(), lamp.getGreen(), lamp.getBlue()) / 255.0f, 0.01f);
        EXPECT_NEAR (body.getHue(), lamp.getHue(), 0.01f);

        const auto image = snapshot (led);
        EXPECT_COLOUR_NEAR (image.getPixelAt (10, 10), body, 2) << "mode " << c.mode;
        // Outside the circle: nothing.
        EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);
    }
}

TEST (MIDISignalLED, LitLampGlowsWithAWhiteCentre)
{
    MIDISignalLED led;
    led.setSize (40, 20);   // a circle of 20 in the middle
    led.setMode (1);
    led.trigger();
    EXPECT_TRUE (led.isLit());

    const auto image = snapshot (led);
    const Colour red (0xffff3b30);
    // Centre: white at 70 % over the lamp colour.
    EXPECT_COLOUR_NEAR (image.getPixelAt (20, 10), red.interpolatedWith (Colours::white, 0.7f), 3);
    // Outside the white centre (radius 3.8) the glow fades: at 0.45 r (the
    // pixel centre 4.5 pixels out) the lamp colour at about 83 % over the dim
    // body, at 0.85 r about 21 %.
    const auto body = MIDISignalLED::getBodyColour (red);
    EXPECT_COLOUR_NEAR (image.getPixelAt (20 - 5, 10), body.overlaidWith (red.withAlpha (0.83f)), 12);
    EXPECT_COLOUR_NEAR (image.getPixelAt (20 - 9, 10), body.overlaidWith (red.withAlpha (0.21f)), 24);
    // Circle only: the corners of the square stay empty.
    EXPECT_EQ (image.getPixelAt (10, 0).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (0, 10).getAlpha(), 0);
    EXPECT_GT (image.getPixelAt (11, 10).getAlpha(), 0);

    writeScreenshot (image);
}

TEST (MIDISignalLED, ZeroSizedLampDrawsNothing)
{
    for (auto size : { Rectangle<int> (0, 0), Rectangle<int> (10, 0), Rectangle<int> (0, 10) })
    {
        MIDISignalLED led;
        led.setSize (size.getWidth(), size.getHeight());
        led.trigger();
        Image image (Image::ARGB, 10, 10, true);
        Graphics g (image);
        led.paint (g);
        EXPECT_TRUE (opaqueBounds (image, 0).isEmpty());
    }
}

TEST (MIDISignalLED, TriggersWithinTheHoldTimeKeepItLit)
{
    MIDISignalLED led;
    led.setSize (20, 20);

    // A timer call before the hold time is over leaves the lamp lit.
    led.trigger();
    led.trigger();
    EXPECT_TRUE (led.isLit());
    led.timerCallback();
    EXPECT_TRUE (led.isLit());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! led.isLit(); }, 5000));

    // On the clock: three triggers 100 ms apart, then dark some 250 ms after
    // the last (checked generously: a loaded machine may run late, never early).
    const auto start = Time::getMillisecondCounterHiRes();
    led.trigger();
    runMessageLoopFor (100);
    led.trigger();
    runMessageLoopFor (100);
    // Read before the trigger: a thread held up between the two must not make
    // the lamp look early.
    const auto lastTrigger = Time::getMillisecondCounterHiRes();
    led.trigger();
    const auto stillLit = led.isLit();

    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! led.isLit(); }, 5000));
    const auto darkAfter = Time::getMillisecondCounterHiRes() - lastTrigger;

    // Only checked when the loop kept up: the triggers really came within the hold time.
    if (lastTrigger - start < MIDISignalLED::holdMs)
    {
        EXPECT_TRUE (stillLit);
        EXPECT_GE (darkAfter, MIDISignalLED::holdMs - 5);
    }
}
