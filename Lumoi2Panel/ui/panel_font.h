/*
    The panel's typefaces, embedded so that the panel looks the same whatever
    fonts the machine has: its monospaced font for the combo boxes, pop-up
    lists and the mini mixer, and a sans-serif pair for everything else.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A font on the panel's monospaced typeface, sized for text that goes in
    the given area: 72 % of its height, never below 8 pixels. */
juce::Font getPanelFont (juce::Rectangle<int> area);

/** The embedded monospaced typeface, made on first use and kept for the
    life of the program. */
juce::Typeface::Ptr getPanelTypeface();

/** The embedded sans-serif typefaces, plain and bold. */
juce::Typeface::Ptr getPanelSansTypeface (bool bold);

/**
    The panel's default look-and-feel. JUCE looks every typeface up through
    the default look-and-feel, so with this one installed as the default every
    font the panel draws with comes from the embedded files: the default
    monospaced name gives the panel typeface, bold text the bold sans-serif,
    anything else the plain sans-serif.
*/
class PanelDefaultLookAndFeel  : public juce::LookAndFeel_V4
{
public:
    PanelDefaultLookAndFeel() = default;

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelDefaultLookAndFeel)
};
