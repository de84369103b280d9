/*
    The channel faders and pan sliders of the main window, the highlighted
    track that marks linked or routed channels, and the routing dialog's image
    button that keeps its place in design coordinates.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A pan or balance slider: horizontal, no text box. */
class LumoHSlider  : public juce::Slider
{
public:
    explicit LumoHSlider (const juce::String& name = {});

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoHSlider)
};

/** A channel fader: vertical, no text box, and the channel it acts on. */
class LumoVSlider  : public juce::Slider
{
public:
    explicit LumoVSlider (const juce::String& name = {});

    /** A channel >= 0 the fader acts on, or -1: it acts on the selected channels. */
    void setChannelTag (int tag) noexcept      { channelTag = tag; }
    int getChannelTag() const noexcept         { return channelTag; }

private:
    int channelTag = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoVSlider)
};

/** The slider property "zovHighlightTrack" that the slider look-and-feel reads. */
const juce::Identifier& highlightTrackProperty();

/** Whether a slider's track is drawn highlighted (false when never set). */
bool isHighlightTrack (const juce::Slider&);

/** Sets the track's colour and whether it is highlighted; repaints only when
    the highlight changes. */
void setHighlightTrack (juce::Slider&, bool highlighted, juce::Colour colour);

/** An image button placed by its rectangle in its owner's design coordinates. */
class ZovImageButton  : public juce::ImageButton
{
public:
    explicit ZovImageButton (const juce::String& name);

    void setDesignBounds (int x, int y, int width, int height) noexcept;

    /** The design rectangle at the given scale, each edge rounded on its own
        (halves to even), moved down by the y offset. */
    juce::Rectangle<int> getScaledBounds (float scaleX, float scaleY) const noexcept;

    int yOffset = 0;

private:
    int designX = 0, designY = 0, designWidth = 0, designHeight = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovImageButton)
};
