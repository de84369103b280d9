/*
    The main window's level meters and MIDI activity lamps. Neither reacts to
    the mouse; the owner tells them what to show.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    A vertical bar meter showing one level byte of the device's level report
    (100 is full scale). It has no timer: the bar rises at once and falls a
    step towards the level at every repaint.
*/
class Lumoi4VUMeter  : public juce::Component
{
public:
    Lumoi4VUMeter();

    /** The byte the meter shows; the owner keeps it alive. Does not repaint. */
    void setLevelSource (const juce::int8* source) noexcept    { levelSource = source; }

    int getDisplayLevel() const noexcept                        { return displayLevel; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    float getParentScale() const;

    float scale = 1.0f;
    juce::Image meterImage;
    const juce::int8* levelSource = nullptr;
    int displayLevel = 0;
    float barLength = 0.0f;
    int fullScaleLength = 0;
    const float decay = 1.0f - std::exp (-1.0f / 12.0f);
    juce::ColourGradient gradient;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Lumoi4VUMeter)
};

/**
    A round MIDI activity lamp: a trigger lights it for a moment (each trigger
    within that time extends it); its mode picks its colour, green or red.
*/
class MIDISignalLED  : public juce::Component,
                       private juce::Timer
{
public:
    MIDISignalLED();

    void trigger();
    void setMode (int newMode);

    bool isLit() const noexcept         { return lit; }
    int getMode() const noexcept        { return mode; }

    static constexpr int holdMs = 250;

    void paint (juce::Graphics&) override;
    void resized() override {}

    /** The lamp's colour for a mode, and the colour of its body while dark. */
    static juce::Colour getLampColour (int mode);
    static juce::Colour getBodyColour (juce::Colour lamp);

    void timerCallback() override;

private:
    int mode = 0;
    bool lit = false;
    juce::uint32 lastTriggerMs = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MIDISignalLED)
};
