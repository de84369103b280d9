#include "look_and_feels.h"

#include "panel_font.h"
#include "lumo_sliders.h"

using namespace juce;

//==============================================================================
LumoComboBoxLookAndFeel::LumoComboBoxLookAndFeel()
{
    setColour (ComboBox::arrowColourId, Colour (0xff40e0d0));
    setColour (ComboBox::textColourId, accentColour);
    setColour (ComboBox::backgroundColourId, Colour (0x00000000));
    setColour (ComboBox::outlineColourId, Colour (0x00000000));
    setColour (ComboBox::buttonColourId, Colour (0x00000000));
    setColour (ComboBox::focusedOutlineColourId, Colour (0x00000000));
}

void LumoComboBoxLookAndFeel::drawComboBox (Graphics& g, int width, int height, bool,
                                            int buttonX, int, int, int, ComboBox& box)
{
    const auto cornerSize = box.findParentComponentOfClass<ChoicePropertyComponent>() != nullptr ? 0.0f : 3.0f;

    g.setColour (box.findColour (ComboBox::backgroundColourId));
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, cornerSize);

    g.setColour (box.findColour (ComboBox::outlineColourId));
    g.drawRoundedRectangle (0.5f, 0.5f, (float) jmax (width - 1, 0), (float) jmax (height - 1, 0), cornerSize, 1.0f);

    int realItems = 0;

    for (int i = 0; i < box.getNumItems(); ++i)
        if (box.getItemId (i) != 0)
            ++realItems;

    // Only a two-way choice shows that it is a choice.
    if (realItems != 2)
        return;

    const auto s = scale;
    const auto cx = (float) buttonX - 12.0f * s;
    const auto cy = (((float) height * 0.5f * s) - 4.0f) * 4.0f / 12.0f + 6.0f;

    Path triangle;
    triangle.addTriangle (cx - 6.0f * s, cy, cx + 6.0f * s, cy, cx, cy + 6.0f * s);

    g.setColour (box.findColour (ComboBox::arrowColourId).withMultipliedAlpha (box.isEnabled() ? 0.6f : 0.1f));
    g.fillPath (triangle);
}

Font LumoComboBoxLookAndFeel::getComboBoxFont (ComboBox& box)
{
    return getPanelFont (box.getLocalBounds());
}

void LumoComboBoxLookAndFeel::positionComboBoxText (ComboBox& box, Label& label)
{
    label.setBounds (0, 0, box.getWidth(), box.getHeight());

    if (label.getJustificationType() != Justification::centred)
        label.setJustificationType (Justification::centred);

    label.setFont (getPanelFont (box.getLocalBounds()));
}

PopupMenu::Options LumoComboBoxLookAndFeel::getOptionsForComboBoxPopupMenu (ComboBox& box, Label& label)
{
    return PopupMenu::Options().withTargetComponent (&box)
                               .withItemThatMustBeVisible (box.getSelectedId())
                               .withMinimumWidth (box.getWidth())
                               .withMaximumNumColumns (1)
                               .withStandardItemHeight (label.getHeight());
}

void LumoComboBoxLookAndFeel::drawPopupMenuBackground (Graphics& g, int, int)
{
    g.fillAll (isColourSpecified (PopupMenu::backgroundColourId) ? findColour (PopupMenu::backgroundColourId)
                                                                 : Colours::black);
}

void LumoComboBoxLookAndFeel::drawPopupMenuItem (Graphics& g, const Rectangle<int>& area,
                                                 bool, bool, bool, bool isTicked, bool,
                                                 const String& text, const String&,
                                                 const Drawable*, const Colour*)
{
    const auto colour = accentColour.withAlpha (isTicked ? 0.9f : 0.5f);
    const auto inset = (int) (15.0f * scale);

    g.setFont (getPanelFont (area));
    g.setColour (colour);
    g.drawText (text,
                Rectangle<int> (area.getX() + inset, area.getY(),
                                jmax (area.getWidth() - 2 * inset, 0), jmax (area.getHeight(), 0)),
                Justification::left, true);

    if (isTicked)
        g.fillEllipse (5.0f * scale, (float) (area.getHeight() / 2), 4.0f * scale, 4.0f * scale);
}

void LumoComboBoxLookAndFeel::drawImageButton (Graphics& g, Image* image, int imageX, int imageY, int imageW, int imageH,
                                               const Colour&, float, ImageButton& button)
{
    const Rectangle<int> area (imageX, imageY, imageW, imageH);

    if (image != nullptr && image->isValid())
        g.drawImage (*image, area.toFloat(), RectanglePlacement::stretchToFit);

    g.setColour (Colour (0xff40e0d0));
    g.drawFittedText (button.getButtonText(), area, Justification::centred, 1);
}

void LumoComboBoxLookAndFeel::drawToggleButton (Graphics& g, ToggleButton& button, bool, bool)
{
    const auto side = (float) (jmin (button.getWidth(), button.getHeight()) - 4);

    if (side <= 0.0f)
        return;

    const auto box = Rectangle<float> (side, side).withCentre (button.getLocalBounds().toFloat().getCentre());

    g.setColour (button.findColour (ToggleButton::tickDisabledColourId));
    g.drawRoundedRectangle (box, 4.0f, 1.0f);

    if (button.getToggleState())
    {
        auto tick = getTickShape (0.75f);
        g.setColour (button.findColour (ToggleButton::tickColourId));
        g.fillPath (tick, tick.getTransformToScaleToFit (box.reduced (0.2f * side), true));
    }
}

//==============================================================================
void LumoSliderLookAndFeel::drawLinearSlider (Graphics& g, int x, int y, int width, int height,
                                              float sliderPos, float minSliderPos, float maxSliderPos,
                                              Slider::SliderStyle style, Slider& slider)
{
    if (style != Slider::LinearVertical && style != Slider::LinearHorizontal)
    {
        LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    const auto* parent = slider.getParentComponent();
    const auto t = (float) (parent != nullptr ? parent->getWidth() : slider.getScreenBounds().getWidth()) / 620.0f;

    // The cap is rescaled for every paint; a cap that would be less than a
    // pixel in either direction (or no cap picture at all) is not drawn.
    Image cap;
    const auto capWidth  = (int) ((float) thumbImage.getWidth() * t);
    const auto capHeight = (int) ((float) thumbImage.getHeight() * t);

    if (thumbImage.isValid() && capWidth > 0 && capHeight > 0)
        cap = thumbImage.rescaled (capWidth, capHeight, Graphics::highResamplingQuality);

    if (style == Slider::LinearVertical)
    {
        auto top = (int) (sliderPos - (float) (capHeight / 2));

        if ((float) top < -11.0f * t)
            top = (int) (-11.0f * t);
        else if ((float) top > 322.0f * t)
            top = (int) (322.0f * t);

        if (cap.isValid())
            g.drawImageAt (cap, x, top);

        return;
    }

    const auto left = (int) (sliderPos - (float) capWidth / 2.0f);

    if (isHighlightTrack (slider))
    {
        const auto lineY = (float) y + (float) capHeight * 0.5f;
        auto from = (float) x * 0.975f;
        auto to = (float) x + (float) width * 1.05f;

        if (minSliderPos < maxSliderPos)
        {
            from = minSliderPos;
            to = maxSliderPos;
        }

        g.setColour (slider.findColour (Slider::trackColourId));
        g.drawLine (from, lineY, to, lineY, jmax (t * trackWidthFactor, 1.0f));
    }

    if (cap.isValid())
        g.drawImageAt (cap, left, y);
}

Font LumoSliderLookAndFeel::getSliderPopupFont (Slider&)
{
    return Font (Font::getDefaultSansSerifFontName(), 15.0f, Font::bold);
}

int LumoSliderLookAndFeel::getSliderPopupPlacement (Slider& slider)
{
    const auto& name = slider.getName();

    if (name == "hSlider1-0" || name == "hSliderSTEREOBalace12")
        return BubbleComponent::right;

    if (name == "hSlider1-7" || name == "hSlider2-3")
        return BubbleComponent::left;

    return BubbleComponent::above | BubbleComponent::below | BubbleComponent::left | BubbleComponent::right;
}

//==============================================================================
CustomLookAndFeel::CustomLookAndFeel()
{
    setColour (Slider::thumbColourId, Colour (0xffffa500));
    setColour (Slider::trackColourId, Colour (0xff555555));
}

void CustomLookAndFeel::drawLinearSlider (Graphics& g, int x, int y, int width, int height,
                                          float sliderPos, float, float,
                                          Slider::SliderStyle style, Slider& slider)
{
    if (style == Slider::LinearBar || style == Slider::LinearBarVertical)
    {
        g.setColour (slider.findColour (Slider::trackColourId));

        if (style == Slider::LinearBar)
            g.fillRect (Rectangle<float> ((float) x, (float) y + 0.5f, sliderPos - (float) x, (float) height - 1.0f));
        else
            g.fillRect (Rectangle<float> ((float) x + 0.5f, sliderPos, (float) width - 1.0f, (float) (y + height) - sliderPos));

        return;
    }

    const auto horizontal = style == Slider::LinearHorizontal
                         || style == Slider::TwoValueHorizontal
                         || style == Slider::ThreeValueHorizontal;

    const auto trackWidth = jmin (6.0f, 0.25f * (float) (horizontal ? height : width));

    const Point<float> start = horizontal ? Point<float> ((float) x, (float) y + (float) height * 0.5f)
                                          : Point<float> ((float) x + (float) width * 0.5f, (float) (y + height));
    const Point<float> end = horizontal ? Point<float> ((float) (x + width), (float) y + (float) height * 0.5f)
                                        : Point<float> ((float) x + (float) width * 0.5f, (float) y);
    const Point<float> thumb = horizontal ? Point<float> (sliderPos, (float) y + (float) height * 0.5f)
                                          : Point<float> ((float) x + (float) width * 0.5f, sliderPos);

    const PathStrokeType stroke (trackWidth, PathStrokeType::curved, PathStrokeType::rounded);

    Path background;
    background.startNewSubPath (start);
    background.lineTo (end);
    g.setColour (slider.findColour (Slider::backgroundColourId));
    g.strokePath (background, stroke);

    Path track;
    track.startNewSubPath (start);
    track.lineTo (thumb);
    g.setColour (slider.findColour (Slider::trackColourId));
    g.strokePath (track, stroke);

    const auto thumbWidth = (float) jmin (12, (int) (0.5f * (float) (horizontal ? slider.getHeight() : slider.getWidth())));
    g.setColour (slider.findColour (Slider::thumbColourId));
    g.fillRect (Rectangle<float> (thumb.x - thumbWidth / 2.0f, thumb.y, thumbWidth, thumbWidth / 4.0f));
}
