// The panel's look-and-feels: the font sizes, the combo boxes' triangle and
// corners, the pop-up items, the toggle's tick, the fader caps and where the
// value bubbles go.

#include "look_and_feels.h"
#include "lumo_sliders.h"
#include "panel_font.h"
#include "panel_ui_test_support.h"

using namespace juce;
using namespace panel_ui_test;

TEST (PanelFont, HeightIsSeventyTwoPercentOfTheAreaAndNeverBelowEight)
{
    const struct { int areaHeight; float fontHeight; } cases[] = {
        { 0, 8.0f }, { 5, 8.0f }, { 11, 8.0f }, { 12, 8.64f }, { 25, 18.0f }, { 100, 72.0f }, { 20000, 10000.0f },
    };

    for (const auto& c : cases)
    {
        const auto font = getPanelFont ({ 0, 0, 50, c.areaHeight });
        EXPECT_NEAR (font.getHeight(), c.fontHeight, 0.001f) << "area height " << c.areaHeight;
        EXPECT_EQ (font.getTypefacePtr(), getPanelTypeface());
    }
}

TEST (PanelFont, EveryFontComesFromTheEmbeddedTypefaces)
{
    // The default look-and-feel maps whatever the panel asks for onto the
    // embedded files, whatever fonts the machine has.
    EXPECT_EQ (Font (Font::getDefaultMonospacedFontName(), 12.0f, Font::plain).getTypefacePtr(), getPanelTypeface());
    EXPECT_EQ (Font (Font::getDefaultSansSerifFontName(), 12.0f, Font::plain).getTypefacePtr(), getPanelSansTypeface (false));
    EXPECT_EQ (Font (Font::getDefaultSansSerifFontName(), 12.0f, Font::bold).getTypefacePtr(), getPanelSansTypeface (true));
    EXPECT_EQ (getPanelTypeface()->getName(), "DejaVu Sans Mono");
    EXPECT_GT (Font (getPanelTypeface()).withHeight (20.0f).getStringWidthFloat ("Lumo"), 20.0f);
}

//==============================================================================
namespace
{
    const Colour turquoise (0xff40e0d0);

    /** Pixels of the combo box's colour (opaque or not) right of its text. */
    int countTrianglePixels (const Image& image)
    {
        int count = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = image.getWidth() - 24; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() > 0)
                    ++count;

        return count;
    }

    std::unique_ptr<ComboBox> makeCombo (LookAndFeel& laf, int items)
    {
        auto box = std::make_unique<ComboBox>();
        box->setLookAndFeel (&laf);
        box->setSize (140, 30);

        for (int i = 1; i <= items; ++i)
            box->addItem ("Item " + String (i), i);

        return box;
    }
}

TEST (LumoComboBoxLookAndFeel, OnlyATwoWayChoiceShowsItsTriangle)
{
    LumoComboBoxLookAndFeel laf;

    for (int items : { 0, 1, 2, 3 })
    {
        auto box = makeCombo (laf, items);
        const auto image = snapshot (*box);
        const auto count = countTrianglePixels (image);

        if (items != 2)
        {
            EXPECT_EQ (count, 0) << items << " items";
            box->setLookAndFeel (nullptr);
            continue;
        }

        // Corners (w - 18, cy), (w - 6, cy), (w - 12, cy + 6) with
        // cy = (15 - 4) * 4 / 12 + 6 = 9.67, in the arrow colour at 60 %.
        EXPECT_GT (count, 20);
        EXPECT_COLOUR_NEAR (image.getPixelAt (128, 12), turquoise.withAlpha (0.6f), 3);
        EXPECT_EQ (image.getPixelAt (128, 8).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (128, 17).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (120, 12).getAlpha(), 0);

        // Disabled: 10 % (stored premultiplied, so the colour is coarse).
        box->setEnabled (false);
        EXPECT_COLOUR_NEAR (snapshot (*box).getPixelAt (128, 12), turquoise.withAlpha (0.1f), 8);
        box->setLookAndFeel (nullptr);
    }
}

TEST (LumoComboBoxLookAndFeel, TriangleFollowsTheScale)
{
    LumoComboBoxLookAndFeel laf;
    laf.setScale (2.0f);
    auto box = makeCombo (laf, 2);
    box->setSize (200, 60);

    // cx = 200 - 24 = 176, cy = (60 - 4) * 4 / 12 + 6 = 24.67; the triangle
    // runs from 164 to 188 and 12 down.
    const auto image = snapshot (*box);
    const auto triangle = opaqueBounds (image.getClippedImage ({ 140, 0, 60, 60 }), 100);
    EXPECT_NEAR (triangle.getX() + 140, 164, 1);
    EXPECT_NEAR (triangle.getRight() + 140, 188, 1);
    EXPECT_NEAR (triangle.getY(), 25, 1);
    EXPECT_NEAR (triangle.getBottom(), 36, 1);
    box->setLookAndFeel (nullptr);
}

TEST (LumoComboBoxLookAndFeel, BoxInAPropertyComponentHasSquareCorners)
{
    LumoComboBoxLookAndFeel laf;
    laf.setColour (ComboBox::backgroundColourId, Colours::white);

    ChoicePropertyComponent property (Value (var (1)), "Rate", { "44.1 kHz", "48 kHz" }, { 1, 2 });
    property.setSize (300, 30);
    auto* inProperty = dynamic_cast<ComboBox*> (property.getChildComponent (0));
    ASSERT_NE (inProperty, nullptr);
    inProperty->setLookAndFeel (&laf);
    inProperty->setSize (140, 30);

    auto alone = makeCombo (laf, 1);

    EXPECT_EQ (snapshot (*inProperty).getPixelAt (0, 0).getAlpha(), 255);
    EXPECT_LT (snapshot (*alone).getPixelAt (0, 0).getAlpha(), 128);
    EXPECT_EQ (snapshot (*alone).getPixelAt (3, 3).getAlpha(), 255);

    inProperty->setLookAndFeel (nullptr);
    alone->setLookAndFeel (nullptr);
}

TEST (LumoComboBoxLookAndFeel, TextFillsTheBoxCentredInThePanelFont)
{
    LumoComboBoxLookAndFeel laf;
    ComboBox box;
    box.setLookAndFeel (&laf);
    box.setBounds (0, 0, 160, 40);
    box.addItem ("48 kHz", 1);
    box.setSelectedId (1);

    auto* label = dynamic_cast<Label*> (box.getChildComponent (0));
    ASSERT_NE (label, nullptr);
    laf.positionComboBoxText (box, *label);
    EXPECT_EQ (label->getBounds(), box.getLocalBounds());
    EXPECT_EQ (label->getJustificationType(), Justification::centred);
    EXPECT_EQ (label->getFont().getTypefacePtr(), getPanelTypeface());
    EXPECT_FLOAT_EQ (label->getFont().getHeight(), 40.0f * 0.72f);

    const auto options = laf.getOptionsForComboBoxPopupMenu (box, *label);
    EXPECT_EQ (options.getTargetComponent(), &box);
    EXPECT_EQ (options.getItemThatMustBeVisible(), 1);
    EXPECT_EQ (options.getMinimumWidth(), 160);
    EXPECT_EQ (options.getMaximumNumColumns(), 1);
    EXPECT_EQ (options.getStandardItemHeight(), 40);

    // The text, measured with the same font, sits in the middle of the box.
    const auto text = opaqueBounds (snapshot (box), 100);
    const auto width = label->getFont().getStringWidth ("48 kHz");
    EXPECT_NEAR (text.getCentreX(), 80, 3);
    EXPECT_NEAR (text.getWidth(), width, 4);
    EXPECT_NEAR (text.getCentreY(), 20, 4);
    box.setLookAndFeel (nullptr);
}

TEST (LumoComboBoxLookAndFeel, PopupItemsAreInsetAndTickedOnesCarryADot)
{
    LumoComboBoxLookAndFeel laf;
    laf.setScale (2.0f);
    const Rectangle<int> area (0, 0, 240, 40);

    const auto drawItem = [&] (const String& text, bool ticked)
    {
        Image image (Image::ARGB, area.getWidth(), area.getHeight(), true);
        Graphics g (image);
        laf.drawPopupMenuItem (g, area, false, true, true, ticked, false, text, "Ctrl+X", nullptr, nullptr);
        return image;
    };

    // At scale 2 the text keeps 30 pixels from either side; too long a text
    // ends in an ellipsis inside that.
    const auto shortText = opaqueBounds (drawItem ("48 kHz", false), 60);
    EXPECT_GE (shortText.getX(), 30);
    EXPECT_LE (shortText.getX(), 33);
    EXPECT_NEAR (shortText.getWidth(), getPanelFont (area).getStringWidth ("48 kHz"), 4);

    const auto longText = opaqueBounds (drawItem (String::repeatedString ("W", 40), false), 60);
    EXPECT_GE (longText.getX(), 30);
    EXPECT_LE (longText.getRight(), 210);
    EXPECT_GT (longText.getRight(), 190);

    // Unticked text at 50 %, ticked at 90 %; the dot is 8 x 8 at (10, 20).
    const auto plain = drawItem ("x", false);
    const auto ticked = drawItem ("x", true);
    EXPECT_EQ (opaqueBounds (plain.getClippedImage ({ 0, 0, 28, 40 }), 0), Rectangle<int>());
    EXPECT_EQ (opaqueBounds (ticked.getClippedImage ({ 0, 0, 28, 40 }), 100), Rectangle<int> (10, 20, 8, 8));
    EXPECT_COLOUR_NEAR (ticked.getPixelAt (14, 24), turquoise.withAlpha (0.9f), 3);
    EXPECT_NEAR (opaqueBounds (plain, 0).getY(), opaqueBounds (ticked.getClippedImage ({ 28, 0, 212, 40 }), 0).getY(), 0);

    laf.accentColour = Colours::orange;
    EXPECT_COLOUR_NEAR (drawItem ("x", true).getPixelAt (14, 24), Colours::orange.withAlpha (0.9f), 3);
    EXPECT_EQ (laf.findColour (ComboBox::textColourId), turquoise);
}

TEST (LumoComboBoxLookAndFeel, ImageButtonStretchesItsPictureAndWritesItsText)
{
    LumoComboBoxLookAndFeel laf;
    ImageButton button ("ss0");
    button.setLookAndFeel (&laf);
    button.setButtonText ("A");
    button.setSize (60, 30);

    Image picture (Image::ARGB, 10, 10, true);
    picture.clear (picture.getBounds(), Colours::darkred);
    button.setImages (false, true, false, picture, 0.5f, {}, {}, 0.5f, {}, {}, 0.5f, {});

    const auto image = snapshot (button);
    EXPECT_COLOUR_NEAR (image.getPixelAt (1, 1), Colours::darkred, 2);
    EXPECT_COLOUR_NEAR (image.getPixelAt (58, 28), Colours::darkred, 2);

    // The caption is centred, in turquoise.
    int captionPixels = 0;

    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 60; ++x)
            if (channelDistance (image.getPixelAt (x, y), turquoise) < 10)
            {
                ++captionPixels;
                EXPECT_NEAR (x, 30, 8);
            }

    EXPECT_GT (captionPixels, 5);
    button.setLookAndFeel (nullptr);
}

TEST (LumoComboBoxLookAndFeel, ToggleShowsATickOnlyWhenOn)
{
    LumoComboBoxLookAndFeel laf;
    laf.setColour (ToggleButton::tickColourId, Colours::red);
    laf.setColour (ToggleButton::tickDisabledColourId, Colours::blue);
    ToggleButton toggle ("phantom");
    toggle.setLookAndFeel (&laf);
    toggle.setSize (60, 40);

    // Box of side 36 centred: (12, 2) to (48, 38); no text.
    const auto countRed = [] (const Image& image)
    {
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                n += channelDistance (image.getPixelAt (x, y), Colours::red) < 60 ? 1 : 0;
        return n;
    };

    toggle.setButtonText ("never drawn");
    const auto off = snapshot (toggle);
    EXPECT_EQ (countRed (off), 0);
    EXPECT_EQ (opaqueBounds (off, 100), Rectangle<int> (11, 1, 38, 38));   // a 1-pixel line on the edges

    toggle.setToggleState (true, dontSendNotification);
    const auto on = snapshot (toggle);
    const auto tick = opaqueBounds (on.getClippedImage ({ 14, 4, 32, 32 }), 0).translated (14, 4);
    EXPECT_GT (countRed (on), 50);
    // Scaled into the box less 7.2 pixels on every side, keeping its shape.
    EXPECT_TRUE (Rectangle<int> (18, 8, 24, 24).contains (tick)) << tick.toString();
    EXPECT_GE (jmax (tick.getWidth(), tick.getHeight()), 21);
    toggle.setLookAndFeel (nullptr);
}

//==============================================================================
namespace
{
    Image solidCap (int w, int h)
    {
        Image cap (Image::ARGB, w, h, true);
        cap.clear (cap.getBounds(), Colours::red);
        return cap;
    }

    /** Draws the slider through the look-and-feel into a picture whose row
        `margin` is the slider's y = 0, so caps above it show. */
    Image drawSlider (LookAndFeel& laf, Slider& slider, float sliderPos, int width, int height, int margin)
    {
        Image image (Image::ARGB, width, height + 2 * margin, true);
        Graphics g (image);
        g.setOrigin ({ 0, margin });
        laf.drawLinearSlider (g, 0, 0, width, height, sliderPos, 0.0f, 0.0f, slider.getSliderStyle(), slider);
        return image;
    }
}

TEST (LumoSliderLookAndFeel, VerticalCapStaysBetweenMinusElevenAndThreeHundredTwentyTwo)
{
    LumoSliderLookAndFeel laf;
    laf.setThumbImage (solidCap (44, 80));

    const struct { int parentWidth; float sliderPos; int top; int capWidth, capHeight; } cases[] = {
        { 620, 200.0f, 160, 44, 80 },
        { 620, 0.0f, -11, 44, 80 },       // dragged to the top: -40 held at -11 t
        { 620, 29.0f, -11, 44, 80 },
        { 620, 30.0f, -10, 44, 80 },
        { 620, 500.0f, 322, 44, 80 },     // held at 322 t
        { 310, 0.0f, -5, 22, 40 },        // -5.5 in whole pixels
        { 465, 0.0f, -8, 33, 60 },        // -8.25
        { 1240, 0.0f, -22, 88, 160 },
        { 1240, 900.0f, 644, 88, 160 },
    };

    for (const auto& c : cases)
    {
        Component parent;
        parent.setSize (c.parentWidth, 100);
        LumoVSlider fader ("vSlider0");
        parent.addAndMakeVisible (fader);
        fader.setBounds (0, 0, 100, 800);

        const int margin = 100;
        const auto image = drawSlider (laf, fader, c.sliderPos, 100, 800, margin);
        const auto capBounds = opaqueBounds (image);
        EXPECT_EQ (capBounds, Rectangle<int> (0, c.top + margin, c.capWidth, c.capHeight))
            << "parent " << c.parentWidth << ", position " << c.sliderPos;
    }
}

TEST (LumoSliderLookAndFeel, CapBelowOnePixelOrMissingIsNotDrawn)
{
    Component parent;
    parent.setSize (10, 10);   // t = 10 / 620: a 32 x 32 cap would be 0 x 0
    LumoHSlider knob;
    parent.addAndMakeVisible (knob);
    knob.setBounds (0, 0, 10, 10);

    LumoSliderLookAndFeel small;
    small.setThumbImage (solidCap (32, 32));
    EXPECT_TRUE (opaqueBounds (drawSlider (small, knob, 5.0f, 10, 10, 0)).isEmpty());

    LumoSliderLookAndFeel none;
    EXPECT_TRUE (opaqueBounds (drawSlider (none, knob, 5.0f, 10, 10, 0)).isEmpty());
}

TEST (LumoSliderLookAndFeel, HorizontalCapIsCentredOnTheValueOverAnOptionalTrack)
{
    LumoSliderLookAndFeel laf;
    laf.setThumbImage (solidCap (32, 32));

    Component parent;
    parent.setSize (620, 100);
    LumoHSlider pan ("hSlider0-0");
    parent.addAndMakeVisible (pan);
    pan.setBounds (20, 0, 200, 32);

    // Plain: only the cap, its left edge at the value less half its width.
    const auto plain = drawSlider (laf, pan, 100.0f, 240, 32, 0);
    EXPECT_EQ (opaqueBounds (plain), Rectangle<int> (84, 0, 32, 32));

    // Highlighted: a line 3 pixels thick through the cap's middle, from
    // x * 0.975 to x + width * 1.05, in the given colour.
    setHighlightTrack (pan, true, Colour (0xffadd8e6));
    Image image (Image::ARGB, 260, 32, true);
    {
        Graphics g (image);
        laf.drawLinearSlider (g, 20, 0, 200, 32, 100.0f, 0.0f, 0.0f, Slider::LinearHorizontal, pan);
    }
    const auto line = opaqueBounds (image.getClippedImage ({ 0, 0, 84, 32 }), 100);
    EXPECT_EQ (line.getX(), 19);   // 19.5
    EXPECT_NEAR (line.getCentreY(), 16, 1);
    EXPECT_NEAR (line.getHeight(), 3, 1);
    EXPECT_COLOUR_NEAR (image.getPixelAt (40, 16), Colour (0xffadd8e6), 2);
    EXPECT_NEAR (opaqueBounds (image, 100).getRight(), 230, 1);   // 20 + 210
}

TEST (LumoSliderLookAndFeel, ValueBubblePlacementByExactName)
{
    LumoSliderLookAndFeel laf;
    const auto all = BubbleComponent::above | BubbleComponent::below | BubbleComponent::left | BubbleComponent::right;

    const struct { const char* name; int placement; } cases[] = {
        { "hSlider1-0", BubbleComponent::right },
        { "hSliderSTEREOBalace12", BubbleComponent::right },
        { "hSlider1-7", BubbleComponent::left },
        { "hSlider2-3", BubbleComponent::left },
        { "hslider1-0", all },
        { "hSliderSTEREOBalace12b", all },
        { "hSlider1-0 ", all },
        { "", all },
    };

    for (const auto& c : cases)
    {
        Slider slider (c.name);
        EXPECT_EQ (laf.getSliderPopupPlacement (slider), c.placement) << "'" << c.name << "'";
    }

    Slider any;
    const auto font = laf.getSliderPopupFont (any);
    EXPECT_FLOAT_EQ (font.getHeight(), 15.0f);
    EXPECT_TRUE (font.isBold());
    EXPECT_EQ (font.getTypefacePtr(), getPanelSansTypeface (true));
}

TEST (CustomLookAndFeel, FlatThumbSitsOnTheValueAndTrackRunsToIt)
{
    CustomLookAndFeel laf;
    Slider fader (Slider::LinearVertical, Slider::NoTextBox);
    fader.setLookAndFeel (&laf);
    fader.setSize (40, 200);
    fader.setColour (Slider::backgroundColourId, Colours::blue);

    Image image (Image::ARGB, 40, 200, true);
    {
        Graphics g (image);
        laf.drawLinearSlider (g, 0, 0, 40, 200, 80.0f, 0.0f, 0.0f, Slider::LinearVertical, fader);
    }

    // Thumb: min(12, 20) = 12 wide, 3 high, its top on the value.
    EXPECT_COLOUR_NEAR (image.getPixelAt (20, 81), Colour (0xffffa500), 2);
    EXPECT_COLOUR_NEAR (image.getPixelAt (14, 81), Colour (0xffffa500), 2);
    EXPECT_NE (image.getPixelAt (12, 81), Colour (0xffffa500));
    // Track (6 wide) below the value, background above.
    EXPECT_COLOUR_NEAR (image.getPixelAt (20, 150), Colour (0xff555555), 2);
    EXPECT_COLOUR_NEAR (image.getPixelAt (20, 40), Colours::blue, 2);
    EXPECT_EQ (image.getPixelAt (16, 150).getAlpha(), 0);

    // A horizontal bar fills from the left edge to the value.
    Slider bar (Slider::LinearBar, Slider::NoTextBox);
    Image barImage (Image::ARGB, 100, 20, true);
    {
        Graphics g (barImage);
        laf.drawLinearSlider (g, 0, 0, 100, 20, 60.0f, 0.0f, 0.0f, Slider::LinearBar, bar);
    }
    EXPECT_EQ (opaqueBounds (barImage, 200), Rectangle<int> (0, 1, 60, 18));
    fader.setLookAndFeel (nullptr);
}
