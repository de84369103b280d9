/*
    The main window's size constrainer. The window keeps its native frame, but
    its limits and aspect ratio are meant for the content: the frame (and an
    optional strip at the top) is taken off before the standard constraints
    apply and put back after. The window is never moved.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class BorderBoundsConstrainer  : public juce::ComponentBoundsConstrainer
{
public:
    BorderBoundsConstrainer() = default;

    void setBorder (const juce::BorderSize<int>& newBorder) noexcept     { border = newBorder; }
    void setExtraTop (int pixels) noexcept                              { extraTop = pixels; }

    /** The window whose native frame is read while it is on the desktop
        (on Linux the frame is known only once the window shows); without it,
        or before the frame is known, the border given is used. */
    void setWindow (juce::Component* window) noexcept                   { frameWindow = window; }

    /** The border checkBounds takes off: the window's frame when known. */
    juce::BorderSize<int> getCurrentBorder() const;

    void checkBounds (juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                      const juce::Rectangle<int>& limits,
                      bool isStretchingTop, bool isStretchingLeft,
                      bool isStretchingBottom, bool isStretchingRight) override;
    void resizeStart() override {}

private:
    juce::BorderSize<int> border;
    int extraTop = 0;
    juce::Component::SafePointer<juce::Component> frameWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BorderBoundsConstrainer)
};
