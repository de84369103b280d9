#include "mini_mixer.h"

#include <cmath>

using namespace juce;

LumoMiniMixerComponenti2::LumoMiniMixerComponenti2()
{
    levels.fill (floorDb);
}

LumoMiniMixerComponenti2::~LumoMiniMixerComponenti2()
{
    // The faders may outlive the mini mixer; they must not keep its look-and-feel.
    for (auto& fader : faders)
        if (fader != nullptr && &fader->getLookAndFeel() == &lookAndFeel)
            fader->setLookAndFeel (nullptr);
}

void LumoMiniMixerComponenti2::setSliders (const Array<Slider*>& sliders)
{
    faders.clearQuick();

    for (auto* slider : sliders)
    {
        if (slider == nullptr)
            continue;

        if (&slider->getLookAndFeel() != &lookAndFeel)
            slider->setLookAndFeel (&lookAndFeel);

        slider->setSliderStyle (Slider::LinearVertical);
        slider->setTextBoxStyle (Slider::NoTextBox, true, 0, 0);
        addAndMakeVisible (slider);
        slider->setRange (floorDb, 0.0, 0.5);
        faders.add (slider);
    }

    resized();
}

void LumoMiniMixerComponenti2::setLevels (std::span<const double, numSources * numDestinations> matrix,
                                          int leftColumn, int rightColumn)
{
    if (! isPositiveAndBelow (leftColumn, numDestinations) || ! isPositiveAndBelow (rightColumn, numDestinations))
    {
        jassertfalse;
        return;
    }

    const auto gain = [&] (int row, int column)
    {
        const auto value = matrix[(size_t) (row * numDestinations + column)];
        return std::isfinite (value) ? value : floorDb;
    };

    // Each group: (row at the left column, row at the right column).
    static constexpr int groups[numFaders][2] = { { 2, 2 }, { 3, 3 }, { 0, 1 }, { 4, 5 }, { 6, 7 } };

    for (int i = 0; i < numFaders; ++i)
    {
        levels[(size_t) i] = jmax (floorDb, gain (groups[i][1], rightColumn), gain (groups[i][0], leftColumn));

        if (i < faders.size() && faders[i] != nullptr)
            faders[i]->setValue (levels[(size_t) i], dontSendNotification);
    }
}

void LumoMiniMixerComponenti2::setHighlights (const std::array<bool, 4>& flags)
{
    for (int i = 0; i < jmin (numFaders, faders.size()); ++i)
    {
        auto* fader = faders[i].getComponent();

        if (fader == nullptr)
            continue;

        if (flags[(size_t) jmax (0, i - 1)])
            fader->setColour (Slider::trackColourId, Colour (highlightColour));
        else
            fader->removeColour (Slider::trackColourId);

        fader->repaint();
    }
}

double LumoMiniMixerComponenti2::getLevel (int fader) const noexcept
{
    return isPositiveAndBelow (fader, numFaders) ? levels[(size_t) fader] : floorDb;
}

void LumoMiniMixerComponenti2::resized()
{
    if (faders.isEmpty())
        return;

    const auto column = getWidth() / faders.size();

    for (int i = 0; i < faders.size(); ++i)
        if (faders[i] != nullptr)
            faders[i]->setBounds (i * column, 0, column, getHeight());
}
