/*
    The content of the About dialog: the product picture, with an invisible
    close button and an invisible web link laid over the ones drawn in it,
    and one line of text with the program's and the firmware's versions.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The firmware version word as text: its bytes 3, 2, ".", 1, 0 as
    characters, zero bytes left out, upper case; 0 gives " is not available". */
juce::String firmwareVersionToString (juce::uint32 version);

class AboutWindow  : public juce::Component,
                     private juce::Button::Listener
{
public:
    /** The modal result of the close button. */
    static constexpr int resultOk = 0;
    static constexpr int pictureWidth = 570;
    static constexpr int pictureHeight = 212;

    AboutWindow (const juce::String& baseText, int textX, int textY);
    ~AboutWindow() override;

    /** Loads the picture and takes its size. */
    void loadAboutImage();
    /** The invisible close button over the one drawn in the picture. */
    void setupCloseButton (const juce::Image& normal, const juce::Image& over);
    /** The invisible link over the web address drawn in the picture. */
    void setupHyperlink (const juce::URL& supportPage);

    /** The line becomes the base text followed by these. */
    void setLines (const juce::StringArray& extraLines);
    const juce::StringArray& getLines() const noexcept      { return lines; }

    /** The base text and the firmware lines, "RWA: v..." then "STC: v...",
        each "... not available" while its version word is 0. */
    static juce::StringArray firmwareLines (juce::uint32 rwaVersion, juce::uint32 stcVersion);

    /** The text box of the line in the current font (empty without lines). */
    juce::Rectangle<int> getTextBounds (const juce::Font&) const;

    juce::ImageButton& getCloseButton() noexcept            { return closeButton; }
    juce::HyperlinkButton& getHyperlink() noexcept          { return *hyperlink; }

    void paint (juce::Graphics&) override;
    void resized() override {}

private:
    void buttonClicked (juce::Button*) override;
    juce::String getJoinedText() const;

    juce::String baseText;
    int textX, textY;
    juce::StringArray lines;
    juce::Image picture;
    juce::ImageButton closeButton;
    std::unique_ptr<juce::HyperlinkButton> hyperlink = std::make_unique<juce::HyperlinkButton>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutWindow)
};
