#include "about_window.h"

#include "PanelPictures.h"

using namespace juce;

String firmwareVersionToString (uint32 version)
{
    if (version == 0)
        return " is not available";

    String text;
    const auto add = [&] (uint32 byte)
    {
        if (byte != 0)
            text << String::charToString ((juce_wchar) byte);
    };

    add ((version >> 24) & 0xff);
    add ((version >> 16) & 0xff);
    text << ".";
    add ((version >> 8) & 0xff);
    add (version & 0xff);
    return text.toUpperCase();
}

//==============================================================================
AboutWindow::AboutWindow (const String& text, int x, int y)
    : baseText (text), textX (x), textY (y), lines (text)
{
    setSize (0, 0);
}

AboutWindow::~AboutWindow()
{
    closeButton.removeListener (this);
}

void AboutWindow::loadAboutImage()
{
    picture = ImageCache::getFromMemory (PanelPictures::Zov_DMC_About_png, PanelPictures::Zov_DMC_About_pngSize);
    setSize (picture.getWidth(), picture.getHeight());
}

void AboutWindow::setupCloseButton (const Image& normal, const Image& over)
{
    closeButton.setImages (false, true, true, normal, 1.0f, {}, over, 1.0f, {}, over, 1.0f, {});
    closeButton.setBounds (109, 166, normal.getWidth(), normal.getHeight());
    closeButton.addListener (this);
    addAndMakeVisible (closeButton);
}

void AboutWindow::setupHyperlink (const URL& supportPage)
{
    // Made anew rather than given the address: JUCE's URL assignment copies
    // its empty post data with a null pointer.
    removeChildComponent (hyperlink.get());
    hyperlink = std::make_unique<HyperlinkButton> (String(), supportPage);
    hyperlink->setBounds (59, 140, 138, 20);
    addAndMakeVisible (*hyperlink);
}

void AboutWindow::setLines (const StringArray& extraLines)
{
    lines = StringArray (baseText);
    lines.addArray (extraLines);
    repaint();
}

StringArray AboutWindow::firmwareLines (uint32 rwaVersion, uint32 stcVersion)
{
    const auto line = [] (const char* part, uint32 version)
    {
        return String (part) + ": v" + (version == 0 ? String (" not available") : firmwareVersionToString (version));
    };

    return { line ("RWA", rwaVersion), line ("STC", stcVersion) };
}

String AboutWindow::getJoinedText() const
{
    return lines.joinIntoString ("  -  ");
}

Rectangle<int> AboutWindow::getTextBounds (const Font& font) const
{
    if (lines.isEmpty())
        return {};

    const auto w = (int) std::ceil (font.getStringWidthFloat (getJoinedText())) + 25;
    // A line too long for the space right of its x ends at the right edge.
    const auto x = w < getWidth() - textX ? textX : getWidth() - w;
    return { x, textY, w, 20 };
}

void AboutWindow::paint (Graphics& g)
{
    g.setColour (Colour (0xff808080));
    g.drawRect (getLocalBounds(), 1);
    g.drawImageAt (picture, 0, 0);

    if (lines.isEmpty())
        return;

    g.setColour (Colour (0xff808080));
    g.drawText (getJoinedText(), getTextBounds (g.getCurrentFont()), Justification::centredLeft, true);
}

void AboutWindow::buttonClicked (Button* button)
{
    if (button != &closeButton)
        return;

    // Hosted anywhere but in a dialog window, the button has nothing to close.
    if (auto* dialog = findParentComponentOfClass<DialogWindow>())
        dialog->exitModalState (resultOk);
}
