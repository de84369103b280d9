/*
    The panel's own drawing of combo boxes, pop-up lists, image and toggle
    buttons and faders. Everything not overridden here is drawn as
    LookAndFeel_V4 draws it.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Combo boxes and their pop-up lists, image buttons and toggle buttons. */
class LumoComboBoxLookAndFeel  : public juce::LookAndFeel_V4
{
public:
    LumoComboBoxLookAndFeel();

    /** The panel's layout scale: its width / 620. */
    void setScale (float newScale) noexcept         { scale = newScale; }
    float getScale() const noexcept                 { return scale; }

    /** The colour of the pop-up items' text and tick dots. */
    juce::Colour accentColour { 0xff40e0d0 };

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;
    juce::PopupMenu::Options getOptionsForComboBoxPopupMenu (juce::ComboBox&, juce::Label&) override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;

    void drawImageButton (juce::Graphics&, juce::Image*, int imageX, int imageY, int imageW, int imageH,
                          const juce::Colour& overlayColour, float imageOpacity, juce::ImageButton&) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    float scale = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoComboBoxLookAndFeel)
};

/** The strip faders and pan sliders of the main window, drawn as cap pictures. */
class LumoSliderLookAndFeel  : public juce::LookAndFeel_V4
{
public:
    LumoSliderLookAndFeel() = default;

    void setThumbImage (const juce::Image& image)   { thumbImage = image; }

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;
    juce::Font getSliderPopupFont (juce::Slider&) override;
    int getSliderPopupPlacement (juce::Slider&) override;

private:
    juce::Image thumbImage;
    float trackWidthFactor = 3.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoSliderLookAndFeel)
};

/** The faders of the mini mixer: a thin track and a flat bar for a thumb. */
class CustomLookAndFeel  : public juce::LookAndFeel_V4
{
public:
    CustomLookAndFeel();

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomLookAndFeel)
};
