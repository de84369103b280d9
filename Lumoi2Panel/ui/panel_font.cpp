#include "panel_font.h"

#include "PanelFonts.h"

namespace
{
    juce::Typeface::Ptr makeTypeface (const char* data, int size)
    {
        return juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
    }
}

juce::Typeface::Ptr getPanelSansTypeface (bool bold)
{
    static const juce::Typeface::Ptr plain = makeTypeface (PanelFonts::DejaVuSans_ttf,
                                                           PanelFonts::DejaVuSans_ttfSize);
    static const juce::Typeface::Ptr heavy = makeTypeface (PanelFonts::DejaVuSansBold_ttf,
                                                           PanelFonts::DejaVuSansBold_ttfSize);
    return bold ? heavy : plain;
}

juce::Typeface::Ptr getPanelTypeface()
{
    static const juce::Typeface::Ptr typeface = makeTypeface (PanelFonts::DejaVuSansMono_ttf,
                                                              PanelFonts::DejaVuSansMono_ttfSize);
    return typeface;
}

juce::Font getPanelFont (juce::Rectangle<int> area)
{
    return juce::Font (getPanelTypeface()).withHeight (juce::jmax ((float) area.getHeight() * 0.72f, 8.0f));
}

juce::Typeface::Ptr PanelDefaultLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    const auto& name = font.getTypefaceName();

    if (name == juce::Font::getDefaultMonospacedFontName() || name == getPanelTypeface()->getName())
        return getPanelTypeface();

    return getPanelSansTypeface (font.isBold());
}
