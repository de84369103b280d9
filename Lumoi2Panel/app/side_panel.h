/*
    The main window's slide-in side panel, which holds the burger menu, and
    its title bar: a "Home" button that hides the panel again, and a
    "Settings" button that is laid out but never shown.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ZovSidePanel  : public juce::SidePanel
{
public:
    ZovSidePanel (const juce::String& title, int width, bool positionOnLeft);

    void paint (juce::Graphics&) override;

    static constexpr juce::uint32 backgroundArgb = 0xff444c4a;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovSidePanel)
};

class SidePanelHeader  : public juce::Component
{
public:
    /** The header of the owner's side panel, which must exist already. */
    explicit SidePanelHeader (juce::SidePanel& ownerPanel);

    void lookAndFeelChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** Where the two buttons go in a header of width w whose panel's title
        bar is h high: 10 pixels (at most w) off the left, then a slot of
        min(rest, h) for each, each slot inset 7 pixels, never below 0. */
    static std::pair<juce::Rectangle<int>, juce::Rectangle<int>> buttonSlots (int w, int headerHeight, int titleBarHeight);

    juce::Label label;
    juce::ShapeButton homeButton { "Home", juce::Colours::white, juce::Colour (0xffc3c3c3), juce::Colour (0xffa2a2a2) };
    juce::ShapeButton settingsButton { "Settings", juce::Colours::white, juce::Colour (0xffc3c3c3), juce::Colour (0xffa2a2a2) };

private:
    juce::SidePanel& owner;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SidePanelHeader)
};

/** The shapes of the panel's icon buttons, in a 24 x 24 box. */
namespace PanelShapes
{
    juce::Path burger();
    juce::Path home();
    juce::Path gear();
}
