/*
    Snapshot files: a complete mixer setup stored by one of the panel's eight
    snapshot buttons, as a JUCE properties file in XML ("Snapshot n.Lumoi2"
    in the panel's folder of the user's application-data folder, or a file
    the caller names), and the record that carries it between the panel and
    the snapshot window.

    What comes from a file is checked where it is read: a file missing a
    required key is refused whole and the record is left as it was; levels
    are kept in -90..0 dB, pans in -1..1, switches in 0..1, and a value that
    is not a finite number takes the key's default.
*/
#pragma once

#include <juce_data_structures/juce_data_structures.h>

struct LumoSnapShotParameter
{
    static constexpr int numTargets = 2;
    static constexpr int numStripChannels = 5;
    static constexpr int numSources = 8;
    static constexpr int numDestinations = 6;
    static constexpr int numOutputs = 6;
    static constexpr int numComputerPairs = 3;

    juce::String LastFile;
    bool Phase[2] {};
    int LoopbackSource = -1;
    double StripMaster[numTargets][numStripChannels] {};
    double StripPan[numTargets][numStripChannels] {};
    double StripSPan12[numTargets] {};
    bool StripValid[numTargets] {};
    bool Target[numTargets] {};
    double OutPan[2] {};
    bool OutPanValid = false;
    double vol[numSources][numDestinations] {};
    bool mute[numSources][numDestinations] {};
    double volOut[numOutputs] {};
    bool muteOut[numOutputs] {};
    int TargetSTEREOMon[numTargets] {};
    int TargetPBVCMono[numComputerPairs][numTargets] {};
    juce::String Name;
    juce::String Description;

    bool operator== (const LumoSnapShotParameter&) const = default;
};

namespace SnapshotFiles
{
    constexpr int numSlots = 8;
    constexpr const char* extension = ".Lumoi2";
    constexpr const char* defaultDescription = "Insert an optional detailed description for you.";
    constexpr double minLevelDb = -90.0;
    constexpr double maxLevelDb = 0.0;
    /** Larger files are not snapshot files and are not read. */
    constexpr juce::int64 maxFileSize = 1 << 20;

    /** "Snapshot " + (slot + 1) + ".Lumoi2" in `folder`, by default the
        folder "Lumoi2Panel" of the user's application-data folder. */
    juce::File defaultFile (int slot, const juce::File& folder = {});

    /** The properties file's options for a snapshot file: XML, no names, no lock. */
    juce::PropertiesFile::Options fileOptions();
}

/** Makes a captured record ready for the snapshot window of `slot`: its
    file is the slot's default file, its description the default one, and
    its name the button's text unless the slot's file was read (then the
    name read from it stays). Without a file, a store could save nowhere. */
void prepareSnapshotForStore (LumoSnapShotParameter& record, int slot, const juce::String& buttonText,
                              bool fileWasRead, const juce::File& folder = {});

/** Writes every key of the record in the file's order and saves it at once,
    whole or not at all (a temporary file replaces the old one). False for no
    record, an empty path or a folder, and when the save fails. Sets the
    record's LastFile to the path first. */
bool writeSnapshotFile (const juce::File& file, LumoSnapShotParameter* record);

/** Reads a snapshot file into the record. False, leaving the record as it
    was, for an empty path or a folder, a file that is not a snapshot file,
    or one that lacks "Name", "Description" or any cross-point's "vol" or
    "mute". `slot` is the slot being read (unused by the format). */
bool readSnapshotFile (const juce::File& file, LumoSnapShotParameter& record, int slot);
