#include "side_panel.h"

#include "panel_font.h"

using namespace juce;

ZovSidePanel::ZovSidePanel (const String& title, int width, bool positionOnLeft)
    : SidePanel (title, width, positionOnLeft)
{
}

void ZovSidePanel::paint (Graphics& g)
{
    g.fillAll (Colour (backgroundArgb));
}

//==============================================================================
SidePanelHeader::SidePanelHeader (SidePanel& ownerPanel)
    : owner (ownerPanel)
{
    homeButton.setShape (PanelShapes::home(), false, true, false);
    settingsButton.setShape (PanelShapes::gear(), false, true, false);
    setOpaque (true);
    homeButton.onClick = [this] { owner.showOrHide (false); };
    addAndMakeVisible (homeButton);
    addChildComponent (label);
    lookAndFeelChanged();
}

void SidePanelHeader::lookAndFeelChanged()
{
    const auto h = owner.getTitleBarHeight();
    const auto font = getPanelFont ({ 0, 0, 1, h });
    if (label.getFont() != font)
        label.setFont (font);

    const auto justification = getLookAndFeel().getSidePanelTitleJustification (owner);
    if (label.getJustificationType() != justification)
        label.setJustificationType (justification);

    label.setColour (Label::textColourId, owner.findColour (SidePanel::titleTextColour));

    for (auto* button : { &homeButton, &settingsButton })
        button->setColours (Colours::white, Colour (0xffc3c3c3), Colour (0xffa2a2a2));
}

void SidePanelHeader::paint (Graphics& g)
{
    g.fillAll (Colour (ZovSidePanel::backgroundArgb));
}

std::pair<Rectangle<int>, Rectangle<int>> SidePanelHeader::buttonSlots (int w, int headerHeight, int titleBarHeight)
{
    Rectangle<int> area (0, 0, jmax (0, w), jmax (0, headerHeight));
    area.removeFromLeft (jmin (area.getWidth(), 10));
    auto home = area.removeFromLeft (jmin (area.getWidth(), titleBarHeight));
    auto settings = area.removeFromLeft (jmin (area.getWidth(), titleBarHeight));
    // Rectangle::reduced keeps a rectangle's centre and never goes below 0.
    return { home.reduced (7), settings.reduced (7) };
}

void SidePanelHeader::resized()
{
    const auto [home, settings] = buttonSlots (getWidth(), getHeight(), owner.getTitleBarHeight());
    homeButton.setBounds (home);
    settingsButton.setBounds (settings);
}

//==============================================================================
namespace PanelShapes
{
    Path burger()
    {
        Path p;
        for (int i = 0; i < 3; ++i)
            p.addRoundedRectangle (2.0f, 4.0f + 7.0f * (float) i, 20.0f, 3.0f, 1.5f);
        return p;
    }

    Path home()
    {
        Path p;
        p.startNewSubPath (12.0f, 2.0f);
        p.lineTo (23.0f, 12.0f);
        p.lineTo (20.0f, 12.0f);
        p.lineTo (20.0f, 22.0f);
        p.lineTo (14.5f, 22.0f);
        p.lineTo (14.5f, 15.0f);
        p.lineTo (9.5f, 15.0f);
        p.lineTo (9.5f, 22.0f);
        p.lineTo (4.0f, 22.0f);
        p.lineTo (4.0f, 12.0f);
        p.lineTo (1.0f, 12.0f);
        p.closeSubPath();
        return p;
    }

    Path gear()
    {
        Path p;
        const Point<float> c (12.0f, 12.0f);
        for (int i = 0; i < 8; ++i)
        {
            const auto a = MathConstants<float>::twoPi * (float) i / 8.0f;
            Path tooth;
            tooth.addRectangle (-2.0f, -11.0f, 4.0f, 5.0f);
            p.addPath (tooth, AffineTransform::rotation (a).translated (c));
        }
        p.addEllipse (4.0f, 4.0f, 16.0f, 16.0f);
        p.addEllipse (8.5f, 8.5f, 7.0f, 7.0f);
        p.setUsingNonZeroWinding (false);
        return p;
    }
}
