#include "meters.h"

#include "PanelPictures.h"

using namespace juce;

//==============================================================================
Lumoi4VUMeter::Lumoi4VUMeter()
{
    // Only the height of the strip's lower half is used: level 100 fills
    // 380 pixels of a 620-pixel-wide panel.
    const auto strip = ImageCache::getFromMemory (PanelPictures::Zov_DMC_Meterbar_png,
                                                  PanelPictures::Zov_DMC_Meterbar_pngSize);
    meterImage = strip.getClippedImage ({ 0, 380, 8, 380 });
    scale = getParentScale();
    setBufferedToImage (true);

    // paint covers every pixel, so nothing behind the meter is drawn again
    // when its level changes (the panel's background is a full-window image).
    setOpaque (true);
}

float Lumoi4VUMeter::getParentScale() const
{
    const auto* parent = getParentComponent();
    return (float) (parent != nullptr ? parent->getWidth() : getScreenBounds().getWidth()) / 620.0f;
}

void Lumoi4VUMeter::resized()
{
    scale = getParentScale();
    fullScaleLength = (int) ((float) meterImage.getHeight() * scale);

    gradient = ColourGradient (Colour (0xff008000), 0.0f, (float) getHeight(),
                               Colour (0xffff0000), 0.0f, 0.0f, false);
    gradient.addColour (0.8, Colour (0xffffff00));
}

void Lumoi4VUMeter::paint (Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.fillAll (Colour (0xff184141));
    g.setGradientFill (gradient);

    if (levelSource != nullptr)
    {
        const int v = *levelSource;

        if (displayLevel < v)
            displayLevel = v;
        else if (v > 4)
            displayLevel = (int) ((float) (v - displayLevel) * decay + (float) displayLevel);
        else
            displayLevel = 0;
    }

    barLength = (float) fullScaleLength * (float) displayLevel / 100.0f;
    const auto bar = jmin (h, barLength);

    if (bar > 0.0f)
        g.fillRect (Rectangle<float> (0.0f, h - bar, w, bar));

    g.setColour (Colour (0xff000000));
    g.drawRect (getLocalBounds(), (int) (2.0f * scale));
}

//==============================================================================
MIDISignalLED::MIDISignalLED()
{
    setInterceptsMouseClicks (false, false);
}

Colour MIDISignalLED::getLampColour (int forMode)
{
    return Colour (forMode == 1 ? 0xffff3b30 : 0xff32d74b);
}

Colour MIDISignalLED::getBodyColour (Colour c)
{
    const auto largest = jmax (c.getRed(), c.getGreen(), c.getBlue());
    return Colour (c.getHue(), c.getSaturation(), jmin (1.0f, 0.22f * (float) largest / 255.0f), c.getFloatAlpha());
}

void MIDISignalLED::trigger()
{
    const auto wasDark = ! lit;
    lit = true;
    lastTriggerMs = Time::getMillisecondCounter();
    startTimer (holdMs);

    if (wasDark)
        repaint();
}

void MIDISignalLED::setMode (int newMode)
{
    mode = newMode;
    repaint();
}

void MIDISignalLED::timerCallback()
{
    // JUCE's timer thread counts down in steps of up to 100 ms, so a timer
    // restarted by a later trigger can fire that much early: the lamp stays
    // lit until the hold time after the last trigger has really passed.
    const auto sinceTrigger = (int) (Time::getMillisecondCounter() - lastTriggerMs);

    if (sinceTrigger < holdMs)
    {
        startTimer (holdMs - sinceTrigger);
        return;
    }

    stopTimer();
    lit = false;
    repaint();
}

void MIDISignalLED::paint (Graphics& g)
{
    const auto side = (float) jmin (getWidth(), getHeight());

    if (side <= 0.0f)
        return;

    const auto c = getLampColour (mode);
    const auto r = side / 2.0f;
    const auto lamp = Rectangle<float> (side, side).withCentre (getLocalBounds().toFloat().getCentre());
    const auto centre = lamp.getCentre();

    g.setColour (getBodyColour (c));
    g.fillEllipse (lamp);

    if (lit)
    {
        ColourGradient glow (c, centre, c.withAlpha (0.0f), centre.translated (0.0f, -r), true);
        glow.addColour (0.35, c);
        glow.addColour (0.75, c.withAlpha (0.35f));
        g.setGradientFill (glow);
        g.fillEllipse (lamp);

        g.setColour (Colours::white.withAlpha (0.7f));
        g.fillEllipse (lamp.reduced (0.62f * r));
    }

    g.setColour (Colours::black.withAlpha ((uint8) 89));
    g.drawEllipse (lamp.getX() + 0.5f, lamp.getY() + 0.5f, side - 1.0f, side - 1.0f, 1.0f);
}
