/*
    The panel's mirror of the device's on-board mixer: 8 sources by 6
    destinations with a gain and a mute at each cross-point, six output levels
    with mutes, mute-all, the gain and pan laws, and the group operations of
    the mix encoder.

    The model holds what the device was told: sendCrossPoint stores the level
    read back from the frame's payload, so -90 dB is kept as about -90.309 dB.
    Compare levels with RawGain16::wireEqual or nearlyEqual, never with ==.
*/
#pragma once

#include "control_protocol.h"

#include <array>

//==============================================================================
/** Where the control frames go: the MIDI link in the program, a recorder in tests. */
class ControlFrameSink
{
public:
    virtual ~ControlFrameSink() = default;
    virtual void sendMessage (const juce::MidiMessage& message) = 0;
};

//==============================================================================
/** The gain and pan laws. The floor of every level control is -90 dB. */
namespace MixerLaw
{
    constexpr double floorDb = -90.0;

    struct StereoLevels
    {
        double left, right;
    };

    struct LevelAndPan
    {
        double level, pan;
    };

    /** A positive pan attenuates the left side by 90 dB per unit, a negative
        one the right side.
    */
    StereoLevels panToLevels (double level, double pan) noexcept;

    /** The inverse, on the floor of the panel's level controls. */
    LevelAndPan levelsToChannel (double left, double right) noexcept;

    /** The pan rule on another floor: (left - right) / floor in [-1, 1], 0
        when both sides are at or below the floor.
    */
    double balanceFromLevels (double left, double right, double floor) noexcept;

    /** What a level control and a balance control show for two levels: the
        level is the louder side (not below floor); the balance follows the
        pan rule, except that when exactly one side is at or below the floor
        the present balance stays if it reproduces both sides within 1e-6 dB.
    */
    LevelAndPan levelAndBalanceFor (double left, double right, double floor,
                                    double presentBalance, double minBalance, double maxBalance) noexcept;

    /** The mix encoder's position for a side maximum x: 61 at 0 dB, 122 at -86 dB. */
    int encoderPosition (double x) noexcept;

    /** The whole-dB part of a level, truncated toward zero (-86.7 is -86). */
    inline int wholeDb (double dB) noexcept { return (int) dB; }
}

//==============================================================================
class MixerModel
{
public:
    static constexpr int numSources = ControlFrameLayout::numSources;
    static constexpr int numDestinations = ControlFrameLayout::numDestinations;
    static constexpr int numOutputs = ControlFrameLayout::numOutputs;

    /** The stereo mixes the panel's strips edit: target 0 feeds "Out 1" and
        "Out 2", target 1 "HP1 L" and "HP1 R"; the first column is the left.
    */
    struct Target
    {
        int left, right;
    };

    static constexpr std::array<Target, 2> targets { { { 2, 3 }, { 0, 1 } } };

    /** The computer side of a mix (DAW and the virtual channels) and its input side. */
    static constexpr std::array<int, 6> computerRows { 0, 1, 4, 5, 6, 7 };
    static constexpr std::array<int, 2> inputRows { 2, 3 };

    explicit MixerModel (ControlFrameSink& sinkToUse);

    /** Source 0 to destinations 0 and 2 and source 1 to 1 and 3 at 0 dB, the
        rest at -90 dB; no mutes; outputs at 0 dB, unmuted.
    */
    void setDefaultMatrix() noexcept;

    //==============================================================================
    void sendCrossPoint (int source, int destination, double dB, bool mute, bool forceUnmuted);
    void sendOutputVolume (int output, double dB, bool mute);
    /** Every cross-point, source by source, with what the model holds (48 frames). */
    void sendMixMatrix();
    /** Outputs 0-3 from the two output sections (section A drives outputs 0
        and 1, section B outputs 2 and 3), then all six outputs.
    */
    void sendOutputVolumes (double levelA, double balanceA, double levelB, double balanceB);

    //==============================================================================
    void setMatrixGain (int source, int destination, double dB) noexcept;
    void setOutputLevel (int output, double dB, bool muted) noexcept;
    void setMuteAll (bool shouldBeOn) noexcept;
    bool isMuteAllEngaged() const noexcept { return muteAllEngaged; }

    /** The mute that releasing mute-all would leave (the one before it was
        engaged, unless released since); the present mute while it is not
        engaged. This is what a save of the panel's state keeps.
    */
    bool mutePastMuteAll (int source, int destination) const noexcept;
    bool outputMutePastMuteAll (int output) const noexcept;

    /** The cross-points of the two hardware inputs when the "m_stereo12"
        switch links them in a target (input 1 only on the left at the mean of
        the two gains, input 2 only on the right) or unlinks them (both inputs
        on both sides at the louder gain); each keeps its present mute. Returns
        the level the strip's input channels take.
    */
    double linkInputs (int target, bool linked);

    /** Gains and mutes of every source at the two destinations of one target
        onto the two destinations of another.
    */
    void copyTargetMix (int fromTarget, int toTarget) noexcept;

    //==============================================================================
    template <size_t N>
    void groupMaxLevel (const std::array<int, N>& rows, int left, int right, double& result) const noexcept;
    template <size_t N>
    void groupMinLevel (const std::array<int, N>& rows, int left, int right, double& result) const noexcept;
    template <size_t N>
    void groupRaise (const std::array<int, N>& rows, int left, int right, double& master, double d) noexcept;
    template <size_t N>
    void groupLower (const std::array<int, N>& rows, int left, int right, double& master, double d) noexcept;

    //==============================================================================
    double m_sourceVolumeArray[numSources][numDestinations] {};
    bool m_sourceMuteArray[numSources][numDestinations] {};
    double m_outputVolumeArray[numOutputs] {};
    bool m_outputMuteArray[numOutputs] {};

private:
    ControlFrameSink& sink;

    bool muteAllEngaged = false;
    bool sourceMuteBackup[numSources][numDestinations] {};
    bool outputMuteBackup[numOutputs] {};

    JUCE_DECLARE_NON_COPYABLE (MixerModel)
};

//==============================================================================
// The group operations consider only the cross-points whose whole-dB part is
// at least -86: anything quieter counts as off and stays where it is.
template <size_t N>
void MixerModel::groupMaxLevel (const std::array<int, N>& rows, int left, int right, double& result) const noexcept
{
    for (auto row : rows)
        for (auto column : { left, right })
        {
            const auto whole = MixerLaw::wholeDb (m_sourceVolumeArray[row][column]);
            if (whole >= -86 && whole > result)
                result = whole;
        }
}

template <size_t N>
void MixerModel::groupMinLevel (const std::array<int, N>& rows, int left, int right, double& result) const noexcept
{
    for (auto row : rows)
        for (auto column : { left, right })
        {
            const auto whole = MixerLaw::wholeDb (m_sourceVolumeArray[row][column]);
            if (whole >= -86 && whole < result)
                result = whole;
        }
}

template <size_t N>
void MixerModel::groupRaise (const std::array<int, N>& rows, int left, int right, double& master, double d) noexcept
{
    for (auto row : rows)
        for (auto column : { left, right })
        {
            auto& gain = m_sourceVolumeArray[row][column];
            const auto whole = MixerLaw::wholeDb (gain);

            if (whole >= -86 && whole <= -d)
            {
                gain += d;
                if (MixerLaw::wholeDb (gain) > 0)
                    gain = 0.0;
            }
        }

    master += d;
    if (master > 0.0)
        master = 0.0;
}

template <size_t N>
void MixerModel::groupLower (const std::array<int, N>& rows, int left, int right, double& master, double d) noexcept
{
    for (auto row : rows)
        for (auto column : { left, right })
        {
            auto& gain = m_sourceVolumeArray[row][column];

            if (MixerLaw::wholeDb (gain) >= -86)
            {
                gain -= d;
                if (MixerLaw::wholeDb (gain) < -86)
                    gain = -86.0;
            }
        }

    master -= d;
    if (master < -86.0)
        master = -86.0;
}
