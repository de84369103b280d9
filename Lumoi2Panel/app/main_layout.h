/*
    The main window's geometry, apart from its components: the design of
    620 x 1360 units, the scale a width gives, and which of the three picture
    resolutions a width takes. Every coordinate is its design value times
    width / 620 in single precision, truncated.
*/
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace MainLayout
{
    constexpr int designWidth = 620;
    constexpr int designHeight = 1360;

    /** The layout scale s of a component width. */
    inline float scaleForWidth (int width) noexcept        { return (float) width / (float) designWidth; }

    /** A design value k at scale s, truncated. */
    inline int scaled (int k, float s) noexcept            { return (int) ((float) k * s); }

    inline juce::Rectangle<int> scaledRect (int x, int y, int w, int h, float s) noexcept
    {
        return { scaled (x, s), scaled (y, s), scaled (w, s), scaled (h, s) };
    }

    /** The picture set a width takes: 0 the 310 x 680 background and 1x
        sprites, 1 the 465 x 1020 one and 1.5x, 2 the 620 x 1360 one and 2x. */
    inline int resolutionForWidth (int width) noexcept     { return width >= 373 ? 2 : (width >= 268 ? 1 : 0); }

    /** The scale member of a resolution: 0.5, 0.75 or 1.0. */
    inline float pictureScale (int resolution) noexcept    { return 0.5f + 0.25f * (float) resolution; }

    /** One control's place in design units. */
    struct Place
    {
        const char* name;
        int x, y, width, height;
    };

    /** Every control with a fixed design rectangle, by component name (the
        burger button takes the settings button's place, "CBVirtualIn" and
        "update" are computed, see MainComponent::resized). */
    const std::vector<Place>& designTable();

    /** The rectangle of "update": int(444 s) - int(170 s), 12, 150, 32. */
    juce::Rectangle<int> updateButtonBounds (float s) noexcept;

    /** "CBVirtualIn": (1, 806) design units, text width + int(80 s) wide, 40 high. */
    juce::Rectangle<int> loopbackComboBounds (int textWidth, float s) noexcept;

    /** The main window's size on a display whose user area is this high:
        620 x 1360 times 0.95 from 1292 pixels up, else times 0.6. */
    juce::Point<int> windowSizeForDisplayHeight (int userAreaHeight) noexcept;
}
