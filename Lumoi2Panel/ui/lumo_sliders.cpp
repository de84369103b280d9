#include "lumo_sliders.h"

using namespace juce;

LumoHSlider::LumoHSlider (const String& name)
    : Slider (name)
{
    setSliderStyle (LinearHorizontal);
    setTextBoxStyle (NoTextBox, false, 0, 0);
}

LumoVSlider::LumoVSlider (const String& name)
    : Slider (name)
{
    setSliderStyle (LinearVertical);
    setTextBoxStyle (NoTextBox, false, 0, 0);
}

const Identifier& highlightTrackProperty()
{
    static const Identifier id ("zovHighlightTrack");
    return id;
}

bool isHighlightTrack (const Slider& slider)
{
    return (bool) slider.getProperties().getWithDefault (highlightTrackProperty(), false);
}

void setHighlightTrack (Slider& slider, bool highlighted, Colour colour)
{
    const auto wasHighlighted = isHighlightTrack (slider);

    slider.setColour (Slider::trackColourId, colour);
    slider.getProperties().set (highlightTrackProperty(), highlighted);

    if (wasHighlighted != highlighted)
        slider.repaint();
}

ZovImageButton::ZovImageButton (const String& name)
    : ImageButton (name)
{
}

void ZovImageButton::setDesignBounds (int x, int y, int width, int height) noexcept
{
    designX = x;
    designY = y;
    designWidth = width;
    designHeight = height;
    yOffset = 0;
}

Rectangle<int> ZovImageButton::getScaledBounds (float scaleX, float scaleY) const noexcept
{
    const auto left   = (float) designX * scaleX;
    const auto top    = (float) designY * scaleY;
    const auto right  = (float) (designX + designWidth) * scaleX;
    const auto bottom = (float) (designY + designHeight) * scaleY;

    return { roundToInt (left), yOffset + roundToInt (top), roundToInt (right - left), roundToInt (bottom - top) };
}
