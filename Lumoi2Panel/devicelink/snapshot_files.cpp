#include "snapshot_files.h"

#include "property_numbers.h"

#include <cmath>
#include <cstdlib>
#include <optional>

using namespace juce;

namespace
{
    String key (const char* prefix, int a)            { return prefix + String (a); }
    String key (const char* prefix, int a, int b)     { return prefix + String (a) + String (b); }
    String key2 (const char* prefix, int a, int b)    { return prefix + String (a) + "_" + String (b); }

    using lumo::readPropertyNumber;

    double readDouble (const PropertySet& set, const String& name, double defaultValue, double low, double high)
    {
        return lumo::readPropertyDouble (set, name, defaultValue, low, high);
    }

    int readInt (const PropertySet& set, const String& name, int defaultValue, int low, int high)
    {
        return lumo::readPropertyInt (set, name, defaultValue, low, high);
    }

    bool readBool (const PropertySet& set, const String& name)
    {
        const auto text = set.getValue (name).trim();

        if (text.equalsIgnoreCase ("true"))
            return true;

        const auto value = readPropertyNumber (set, name);
        return value && *value != 0.0;
    }

    /** Only XML is a snapshot file: JUCE's binary properties format (which
        its reader tries first) is never written, so it is not read either. */
    bool looksLikeSnapshotFile (const File& file)
    {
        if (! file.existsAsFile() || file.getSize() > SnapshotFiles::maxFileSize)
            return false;

        FileInputStream in (file);

        if (! in.openedOk())
            return false;

        char start[64] {};
        const auto got = in.read (start, (int) sizeof (start) - 1);

        for (int i = 0; i < got; ++i)
        {
            const auto c = (unsigned char) start[i];

            if (c == '<')
                return true;

            // A UTF-8 byte-order mark and white space may come first.
            if (! (c == 0xef || c == 0xbb || c == 0xbf || CharacterFunctions::isWhitespace ((char) c)))
                return false;
        }

        return false;
    }

    constexpr double minPan = -1.0;
    constexpr double maxPan = 1.0;
    constexpr int maxListId = 9999;
}

//==============================================================================
File SnapshotFiles::defaultFile (int slot, const File& folder)
{
    const auto where = folder != File() ? folder
                                        : File::getSpecialLocation (File::userApplicationDataDirectory).getChildFile ("Lumoi2Panel");
    return where.getChildFile ("Snapshot " + String (slot + 1) + extension);
}

PropertiesFile::Options SnapshotFiles::fileOptions()
{
    PropertiesFile::Options options;
    options.storageFormat = PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    options.ignoreCaseOfKeyNames = false;
    options.processLock = nullptr;
    return options;
}

void prepareSnapshotForStore (LumoSnapShotParameter& record, int slot, const String& buttonText,
                              bool fileWasRead, const File& folder)
{
    record.LastFile = SnapshotFiles::defaultFile (slot, folder).getFullPathName();
    record.Description = SnapshotFiles::defaultDescription;

    if (! fileWasRead)
        record.Name = buttonText;
}

//==============================================================================
bool writeSnapshotFile (const File& file, LumoSnapShotParameter* record)
{
    if (record == nullptr || file == File() || file.getFullPathName().isEmpty() || file.isDirectory())
        return false;

    auto& r = *record;
    r.LastFile = file.getFullPathName();

    PropertiesFile properties (file, SnapshotFiles::fileOptions());
    // Whatever an earlier file held goes: the file is this record, in its order.
    properties.clear();

    properties.setValue ("Name", r.Name);
    properties.setValue ("Description", r.Description);
    properties.setValue ("LastFile", r.LastFile);

    for (int i = 0; i < LumoSnapShotParameter::numSources; ++i)
    {
        for (int o = 0; o < LumoSnapShotParameter::numDestinations; ++o)
        {
            properties.setValue (key ("mute", i, o), r.mute[i][o]);
            properties.setValue (key ("vol", i, o), r.vol[i][o]);
        }
    }

    for (int o = 0; o < LumoSnapShotParameter::numOutputs; ++o)
        properties.setValue (key ("volOut", o), r.volOut[o]);
    for (int o = 0; o < LumoSnapShotParameter::numOutputs; ++o)
        properties.setValue (key ("muteOut", o), r.muteOut[o]);

    for (int s = 0; s < LumoSnapShotParameter::numTargets; ++s)
        properties.setValue (key ("TargetSTEREOMon12", s), r.TargetSTEREOMon[s]);

    for (int s = 0; s < LumoSnapShotParameter::numTargets; ++s)
        for (int c = 0; c < LumoSnapShotParameter::numComputerPairs; ++c)
            properties.setValue (key2 ("TargetPBVCMono", c, s), r.TargetPBVCMono[c][s]);

    for (int s = 0; s < LumoSnapShotParameter::numTargets; ++s)
    {
        for (int w = 0; w < LumoSnapShotParameter::numStripChannels; ++w)
        {
            properties.setValue (key2 ("StripMaster", s, w), r.StripMaster[s][w]);
            properties.setValue (key2 ("StripPan", s, w), r.StripPan[s][w]);
        }

        properties.setValue (key ("StripSPan12", s), r.StripSPan12[s]);
        properties.setValue (key ("StripValid", s), r.StripValid[s]);
    }

    for (int k = 0; k < 2; ++k)
        properties.setValue (key ("OutPan", k), r.OutPan[k]);
    properties.setValue ("OutPanValid", r.OutPanValid);

    for (int b = 0; b < 2; ++b)
        properties.setValue (key ("Phase", b), r.Phase[b]);
    for (int s = 0; s < LumoSnapShotParameter::numTargets; ++s)
        properties.setValue (key ("Target", s), r.Target[s]);

    properties.setValue ("LoopbackSource", r.LoopbackSource);

    // JUCE writes through a temporary file that then replaces the old one.
    const auto saved = properties.save();

    // A failed save is reported, not tried again when the object goes.
    properties.setNeedsToBeSaved (false);
    return saved;
}

bool readSnapshotFile (const File& file, LumoSnapShotParameter& record, int /*slot*/)
{
    if (file == File() || file.getFullPathName().isEmpty() || file.isDirectory() || ! looksLikeSnapshotFile (file))
        return false;

    PropertiesFile properties (file, SnapshotFiles::fileOptions());
    // Reading never writes the file back.
    properties.setNeedsToBeSaved (false);

    auto r = record;

    if (! properties.containsKey ("Name") || ! properties.containsKey ("Description"))
        return false;

    r.Name = properties.getValue ("Name");
    r.Description = properties.getValue ("Description", SnapshotFiles::defaultDescription);

    for (int i = 0; i < LumoSnapShotParameter::numSources; ++i)
    {
        for (int o = 0; o < LumoSnapShotParameter::numDestinations; ++o)
        {
            if (! properties.containsKey (key ("vol", i, o)) || ! properties.containsKey (key ("mute", i, o)))
                return false;

            r.vol[i][o] = readDouble (properties, key ("vol", i, o), SnapshotFiles::minLevelDb,
                                      SnapshotFiles::minLevelDb, SnapshotFiles::maxLevelDb);
            r.mute[i][o] = readBool (properties, key ("mute", i, o));
        }
    }

    for (int o = 0; o < LumoSnapShotParameter::numOutputs; ++o)
    {
        r.volOut[o] = readDouble (properties, key ("volOut", o), SnapshotFiles::minLevelDb,
                                  SnapshotFiles::minLevelDb, SnapshotFiles::maxLevelDb);
        r.muteOut[o] = readBool (properties, key ("muteOut", o));
    }

    for (int b = 0; b < 2; ++b)
        r.Phase[b] = readBool (properties, key ("Phase", b));
    for (int s = 0; s < LumoSnapShotParameter::numTargets; ++s)
        r.Target[s] = readBool (properties, key ("Target", s));

    r.OutPanValid = readBool (properties, "OutPanValid");
    for (int k = 0; k < 2; ++k)
        r.OutPan[k] = readDouble (properties, key ("OutPan", k), 0.0, minPan, maxPan);

    for (int s = 0; s < LumoSnapShotParameter::numTargets; ++s)
    {
        r.TargetSTEREOMon[s] = readInt (properties, key ("TargetSTEREOMon12", s), 0, 0, 1);

        for (int c = 0; c < LumoSnapShotParameter::numComputerPairs; ++c)
            r.TargetPBVCMono[c][s] = readInt (properties, key2 ("TargetPBVCMono", c, s), 0, 0, 1);
    }

    for (int s = 0; s < LumoSnapShotParameter::numTargets; ++s)
    {
        r.StripValid[s] = readBool (properties, key ("StripValid", s));

        if (! r.StripValid[s])
            continue;

        for (int w = 0; w < LumoSnapShotParameter::numStripChannels; ++w)
        {
            r.StripMaster[s][w] = readDouble (properties, key2 ("StripMaster", s, w), 0.0,
                                              SnapshotFiles::minLevelDb, SnapshotFiles::maxLevelDb);
            r.StripPan[s][w] = readDouble (properties, key2 ("StripPan", s, w), 0.0, minPan, maxPan);
        }

        r.StripSPan12[s] = readDouble (properties, key ("StripSPan12", s), 0.0, minPan, maxPan);
    }

    r.LoopbackSource = properties.containsKey ("LoopbackSource")
                           ? readInt (properties, "LoopbackSource", 4, -1, maxListId)
                           : -1;

    record = r;
    return true;
}
