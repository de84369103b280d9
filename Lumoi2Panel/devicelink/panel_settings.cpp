#include "panel_settings.h"

#include "property_numbers.h"

#include <cmath>

namespace
{
    double readDouble (const juce::PropertySet& set, const juce::String& key, double defaultValue,
                       double minimum, double maximum)
    {
        return lumo::readPropertyDouble (set, key, defaultValue, minimum, maximum);
    }

    int readInt (const juce::PropertySet& set, const juce::String& key, int defaultValue, int minimum, int maximum)
    {
        return lumo::readPropertyInt (set, key, defaultValue, minimum, maximum);
    }

    bool readBool (const juce::PropertySet& set, const juce::String& key)
    {
        return set.getBoolValue (key, false);
    }

    juce::String indexed (const char* prefix, int a) { return prefix + juce::String (a); }
    juce::String indexed (const char* prefix, int a, int b) { return prefix + juce::String (a) + "_" + juce::String (b); }

    constexpr double minPan = -1.0;
    constexpr double maxPan = 1.0;
    // Bounds for the ids of the input-type lists; the lists pick only ids they hold.
    constexpr int maxListId = 1000;
}

//==============================================================================
PanelState::PanelState()
{
    for (auto& row : vol)
        for (auto& gain : row)
            gain = MixerLaw::floorDb;

    vol[0][0] = vol[0][2] = 0.0;
    vol[1][1] = vol[1][3] = 0.0;

    for (int n = 0; n < numSnapshots; ++n)
        snapshotNames[n] = defaultSnapshotName (n);
}

void PanelState::takeMixerFrom (const MixerModel& model) noexcept
{
    for (int s = 0; s < MixerModel::numSources; ++s)
    {
        for (int d = 0; d < MixerModel::numDestinations; ++d)
        {
            vol[s][d] = model.m_sourceVolumeArray[s][d];
            mute[s][d] = model.mutePastMuteAll (s, d);
        }
    }

    for (int o = 0; o < MixerModel::numOutputs; ++o)
    {
        volOut[o] = model.m_outputVolumeArray[o];
        muteOut[o] = model.outputMutePastMuteAll (o);
    }
}

juce::String PanelState::defaultSnapshotName (int n)
{
    return "Snapshot " + juce::String (n + 1);
}

//==============================================================================
PanelSettings::PanelSettings (const juce::File& folder)
{
    const auto where = folder != juce::File()
                           ? folder
                           : juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                 .getChildFile ("Lumoi2Panel");

    juce::PropertiesFile::Options options;
    options.applicationName = "Lumoi2Panel";
    options.filenameSuffix = ".settings";
    // An absolute folder: JUCE puts a relative one below the home folder on Linux.
    options.folderName = where.getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    properties.setStorageParameters (options);

    keepUnreadableFile();
}

juce::PropertiesFile& PanelSettings::getProperties()
{
    return *properties.getUserSettings();
}

juce::File PanelSettings::getFile() const
{
    return const_cast<juce::ApplicationProperties&> (properties).getUserSettings()->getFile();
}

juce::String PanelSettings::volKey (int source, int destination)
{
    return "vol" + juce::String (source) + juce::String (destination);
}

juce::String PanelSettings::muteKey (int source, int destination)
{
    return "mute" + juce::String (source) + juce::String (destination);
}

void PanelSettings::keepUnreadableFile()
{
    auto& file = getProperties();

    if (file.isValidFile() || ! file.getFile().existsAsFile())
        return;

    // The user's settings may still be in there: a copy goes beside it
    // before the first save writes the defaults over it.
    keptBadFile = file.getFile().getSiblingFile (file.getFile().getFileName() + ".unreadable")
                      .getNonexistentSibling();

    if (file.getFile().copyFileTo (keptBadFile))
        juce::Logger::writeToLog ("Lumoi2Panel: the settings file could not be read; kept as "
                                  + keptBadFile.getFullPathName());
    else
        keptBadFile = juce::File();
}

//==============================================================================
bool PanelSettings::saveState (const PanelState& state, bool withMixer)
{
    const juce::ScopedLock sl (stateLock);

    if (saving)
        return false;

    if (! restored)
        return true;

    saving = true;
    auto& file = getProperties();

    for (int n = 0; n < PanelState::numSnapshots; ++n)
        file.setValue ("Snapshot " + juce::String (n), state.snapshotNames[n]);

    file.setValue ("EnableContrlWhileUIopen", state.enableControlWhileUIOpen);

    if (withMixer)
    {
        for (int i = 0; i < MixerModel::numSources; ++i)
        {
            for (int o = 0; o < MixerModel::numDestinations; ++o)
            {
                file.setValue (volKey (i, o), state.vol[i][o]);
                file.setValue (muteKey (i, o), state.mute[i][o]);
            }
        }

        for (int o = 0; o < MixerModel::numOutputs; ++o)
        {
            file.setValue (indexed ("volOut", o), state.volOut[o]);
            file.setValue (indexed ("muteOut", o), state.muteOut[o]);
        }

        file.save();
    }

    for (int b = 0; b < 2; ++b)
        file.setValue (indexed ("Phase", b), state.phase[b]);

    for (int n = 0; n < 2; ++n)
        file.setValue (indexed ("48V", n + 1), state.phantomPower[n]);

    for (int n = 0; n < 2; ++n)
        file.setValue (indexed ("InputType", n + 1), state.inputType[n]);

    for (int s = 0; s < PanelState::numTargets; ++s)
        file.setValue (indexed ("Target", s), state.target[s]);

    if (state.loopbackSource > 0)
        file.setValue ("LoopbackSource", state.loopbackSource);

    for (int s = 0; s < PanelState::numTargets; ++s)
        file.setValue (indexed ("TargetSTEREOMon12", s), state.targetStereoMon[s]);

    for (int c = 0; c < PanelState::numComputerPairs; ++c)
        for (int s = 0; s < PanelState::numTargets; ++s)
            file.setValue (indexed ("TargetPBVCMono", c, s), state.targetPbvcMono[c][s]);

    for (int k = 0; k < 2; ++k)
        file.setValue (indexed ("OutPan", k), state.outPan[k]);

    file.setValue ("OutPanValid", state.outPanValid);

    for (int s = 0; s < PanelState::numTargets; ++s)
    {
        for (int w = 0; w < PanelState::numStripChannels; ++w)
        {
            file.setValue (indexed ("StripMaster", s, w), state.stripMaster[s][w]);
            file.setValue (indexed ("StripPan", s, w), state.stripPan[s][w]);
        }

        file.setValue (indexed ("StripSPan12", s), state.stripStereoPan[s]);
        file.setValue (indexed ("StripValid", s), state.stripValid[s]);
    }

    file.saveIfNeeded();
    saving = false;
    return true;
}

void PanelSettings::restoreState (PanelState& state)
{
    const juce::ScopedLock sl (stateLock);

    if (saving)
        return;

    restored = true;
    auto& file = getProperties();

    if (! file.reload())
    {
        // Read again and still unreadable: keep a copy before a save can replace it.
        keepUnreadableFile();
        file.clear();
    }

    const PanelState defaults;

    for (int n = 0; n < PanelState::numSnapshots; ++n)
    {
        const auto name = file.getValue ("Snapshot " + juce::String (n));
        state.snapshotNames[n] = name.isNotEmpty() ? name : PanelState::defaultSnapshotName (n);
    }

    state.enableControlWhileUIOpen = readBool (file, "EnableContrlWhileUIopen");

    for (int i = 0; i < MixerModel::numSources; ++i)
    {
        for (int o = 0; o < MixerModel::numDestinations; ++o)
        {
            state.mute[i][o] = readBool (file, muteKey (i, o));
            state.vol[i][o] = readDouble (file, volKey (i, o), defaults.vol[i][o], minLevelDb, maxLevelDb);
        }
    }

    for (int o = 0; o < MixerModel::numOutputs; ++o)
    {
        state.volOut[o] = readDouble (file, indexed ("volOut", o), 0.0, minLevelDb, maxLevelDb);
        state.muteOut[o] = readBool (file, indexed ("muteOut", o));
    }

    for (int b = 0; b < 2; ++b)
        state.phase[b] = readBool (file, indexed ("Phase", b));

    for (int n = 0; n < 2; ++n)
        state.phantomPower[n] = readBool (file, indexed ("48V", n + 1));

    for (int s = 0; s < PanelState::numTargets; ++s)
        state.target[s] = readBool (file, indexed ("Target", s));

    for (int n = 0; n < 2; ++n)
        state.inputType[n] = readInt (file, indexed ("InputType", n + 1), 0, 0, maxListId);

    state.outPanValid = readBool (file, "OutPanValid");

    for (int k = 0; k < 2; ++k)
        state.outPan[k] = readDouble (file, indexed ("OutPan", k), 0.0, minPan, maxPan);

    for (int s = 0; s < PanelState::numTargets; ++s)
        state.targetStereoMon[s] = readInt (file, indexed ("TargetSTEREOMon12", s), 0, 0, 1);

    for (int c = 0; c < PanelState::numComputerPairs; ++c)
        for (int s = 0; s < PanelState::numTargets; ++s)
            state.targetPbvcMono[c][s] = readInt (file, indexed ("TargetPBVCMono", c, s), 0, 0, 1);

    for (int s = 0; s < PanelState::numTargets; ++s)
    {
        state.stripValid[s] = readBool (file, indexed ("StripValid", s));

        for (int w = 0; w < PanelState::numStripChannels; ++w)
        {
            state.stripMaster[s][w] = state.stripValid[s]
                                          ? readDouble (file, indexed ("StripMaster", s, w), 0.0, minLevelDb, maxLevelDb)
                                          : 0.0;
            state.stripPan[s][w] = state.stripValid[s]
                                       ? readDouble (file, indexed ("StripPan", s, w), 0.0, minPan, maxPan)
                                       : 0.0;
        }

        state.stripStereoPan[s] = state.stripValid[s]
                                      ? readDouble (file, indexed ("StripSPan12", s), 0.0, minPan, maxPan)
                                      : 0.0;
    }

    // The list offers "Line" (4) and "HP" (5) and selects 4 for anything else.
    const auto loopback = readInt (file, "LoopbackSource", 4, 0, maxListId);
    state.loopbackSource = (loopback == 4 || loopback == 5) ? loopback : 4;
}
