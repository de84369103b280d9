/*
    The control panel's own state between sessions: a JUCE properties file
    ("Lumoi2Panel.settings" in the folder "Lumoi2Panel" of the user's
    application-data folder, XML, 3000 ms before a change is written) with the
    mixer-state keys, the snapshot buttons' names, the switches and the paths.

    What comes from the file is checked where it is read: a missing key, or a
    value that is not a finite number, gives the key's default; a level or a
    pan outside its range is clamped; the rest of the file is kept. A file
    that exists but cannot be read (truncated, not XML) is copied aside
    before anything can write over it, and the defaults are used.
*/
#pragma once

#include "mixer_model.h"

#include <juce_data_structures/juce_data_structures.h>

//==============================================================================
/** Everything the settings file holds for the panel, with its defaults. */
struct PanelState
{
    static constexpr int numSnapshots = 8;
    static constexpr int numTargets = 2;
    static constexpr int numStripChannels = 5;
    static constexpr int numComputerPairs = 3;

    /** The default matrix of the mixer model, and every other key's default. */
    PanelState();

    double vol[MixerModel::numSources][MixerModel::numDestinations] {};
    bool mute[MixerModel::numSources][MixerModel::numDestinations] {};
    double volOut[MixerModel::numOutputs] {};
    bool muteOut[MixerModel::numOutputs] {};

    juce::String snapshotNames[numSnapshots];
    bool enableControlWhileUIOpen = false;
    bool phase[2] {};
    bool phantomPower[2] {};
    int inputType[2] {};
    bool target[numTargets] {};
    int loopbackSource = 4;
    int targetStereoMon[numTargets] {};
    int targetPbvcMono[numComputerPairs][numTargets] {};
    double outPan[2] {};
    bool outPanValid = false;
    double stripMaster[numTargets][numStripChannels] {};
    double stripPan[numTargets][numStripChannels] {};
    double stripStereoPan[numTargets] {};
    bool stripValid[numTargets] {};

    /** The mixer's gains and mutes as a save keeps them: while mute-all is
        engaged, each mute as releasing it would leave it, so that a file
        written meanwhile holds the mutes the panel will come back to.
    */
    void takeMixerFrom (const MixerModel& model) noexcept;

    /** The default name of snapshot button n: "Snapshot " + (n + 1). */
    static juce::String defaultSnapshotName (int n);
};

//==============================================================================
class PanelSettings
{
public:
    /** The range every level key is kept in, in dB: what the panel's faders can set. */
    static constexpr double minLevelDb = MixerLaw::floorDb;
    static constexpr double maxLevelDb = 0.0;

    /** Sets the file up (MainComponent::initSettingsFile). `folder` replaces
        the application-data folder + "Lumoi2Panel" (for tests).
    */
    explicit PanelSettings (const juce::File& folder = {});

    /** Writes the keys in the panel's order. Mixer gains and mutes only with
        `withMixer` (the panel's mixer state is valid: it was restored from
        the file or from the device in this run). False, doing nothing, while
        a save runs.
        Nothing is written before restoreState has read the file in this run:
        the file still holds what the last run saved, and the panel's state
        is only its defaults yet.
    */
    bool saveState (const PanelState& state, bool withMixer);

    /** Reads the file again and fills `state` from it, defaults where a key
        is missing or bad. Does nothing while a save runs.
    */
    void restoreState (PanelState& state);

    bool hasRestored() const noexcept { return restored; }
    juce::File getFile() const;
    juce::PropertiesFile& getProperties();
    /** Where an unreadable file was copied before use, if one was. */
    juce::File getKeptBadFile() const { return keptBadFile; }

    static juce::String volKey (int source, int destination);
    static juce::String muteKey (int source, int destination);

private:
    void keepUnreadableFile();

    juce::ApplicationProperties properties;
    juce::CriticalSection stateLock;
    bool saving = false;
    bool restored = false;
    juce::File keptBadFile;

    JUCE_DECLARE_NON_COPYABLE (PanelSettings)
};
