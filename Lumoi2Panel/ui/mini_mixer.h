/*
    The mini mixer: five small faders that show, for one stereo destination
    pair of the 8 x 6 mixer matrix, how loud each source group reaches it
    (input 1, input 2, playback, virtual channels 1/2 and 3/4). The faders
    belong to the owner, which wires what moving them does; the mini mixer
    styles them, lays them out and sets their values without notification.
*/
#pragma once

#include "look_and_feels.h"

#include <array>
#include <span>

class LumoMiniMixerComponenti2  : public juce::Component
{
public:
    static constexpr int numFaders = 5;
    static constexpr int numSources = 8;
    static constexpr int numDestinations = 6;
    static constexpr double floorDb = -90.0;
    static constexpr juce::uint32 highlightColour = 0xffadd8e6;

    LumoMiniMixerComponenti2();
    ~LumoMiniMixerComponenti2() override;

    /** Takes the faders as children: the mini mixer's look-and-feel, vertical,
        no text box, -90 .. 0 dB in steps of 0.5. Replaces any earlier list.
    */
    void setSliders (const juce::Array<juce::Slider*>& sliders);

    /** Sets the faders from the gain matrix (row x 6 + column, dB) for the
        destination pair (leftColumn, rightColumn); each fader shows the
        louder of its two cross-points, never below the floor. Sends nothing.
    */
    void setLevels (std::span<const double, numSources * numDestinations> matrix, int leftColumn, int rightColumn);

    /** The first flag lights faders 0 and 1, the others faders 2, 3 and 4. */
    void setHighlights (const std::array<bool, 4>& flags);

    double getLevel (int fader) const noexcept;

    void resized() override;

private:
    CustomLookAndFeel lookAndFeel;
    std::array<double, numFaders> levels;
    juce::Array<juce::Component::SafePointer<juce::Slider>> faders;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoMiniMixerComponenti2)
};
