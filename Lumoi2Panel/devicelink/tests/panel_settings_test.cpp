// The panel's settings file: defaults on a first start, a round trip of every
// key, which saves write the mixer, and files that are missing, unreadable
// or hold bad values.
#include "panel_settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class PanelSettingsTest : public ::testing::Test
{
protected:
    PanelSettingsTest()
    {
        juce::MessageManager::getInstance();
        folder = juce::File::createTempFile ("lumo-settings");
        folder.createDirectory();
    }

    ~PanelSettingsTest() override { folder.deleteRecursively(); }

    juce::File settingsFile() const { return folder.getChildFile ("Lumoi2Panel.settings"); }

    void writeFile (const juce::String& text) { ASSERT_TRUE (settingsFile().replaceWithText (text)); }

    // A JUCE properties file holding these keys.
    static juce::String propertiesXml (std::initializer_list<std::pair<const char*, const char*>> values)
    {
        juce::XmlElement root ("PROPERTIES");
        for (const auto& [name, value] : values)
        {
            auto* element = root.createNewChildElement ("VALUE");
            element->setAttribute ("name", name);
            element->setAttribute ("val", value);
        }
        return root.toString();
    }

    static PanelState restored (const juce::File& where)
    {
        PanelSettings settings (where);
        PanelState state;
        // Something else first, so that each key is seen to be read.
        state.loopbackSource = 5;
        state.snapshotNames[0] = "stale";
        settings.restoreState (state);
        return state;
    }

    static void expectDefaults (const PanelState& state)
    {
        const PanelState defaults;
        for (int i = 0; i < MixerModel::numSources; ++i)
            for (int o = 0; o < MixerModel::numDestinations; ++o)
                EXPECT_EQ (state.vol[i][o], defaults.vol[i][o]) << i << o;
        for (int n = 0; n < PanelState::numSnapshots; ++n)
            EXPECT_EQ (state.snapshotNames[n], "Snapshot " + juce::String (n + 1));
        for (double level : state.volOut)
            EXPECT_EQ (level, 0.0);
        EXPECT_EQ (state.loopbackSource, 4);
    }

    juce::File folder;
};

TEST_F (PanelSettingsTest, FirstStartWithoutAFileGivesTheDefaults)
{
    const auto state = restored (folder);
    expectDefaults (state);
    // Computer playback to the headphones and to outputs 1 and 2 at 0 dB.
    EXPECT_EQ (state.vol[0][0], 0.0);
    EXPECT_EQ (state.vol[1][3], 0.0);
    EXPECT_EQ (state.vol[2][0], -90.0);
}

// Every key written and read back: the same state, under the key names
// other programs and the snapshot files share.
TEST_F (PanelSettingsTest, EveryKeyRoundTrips)
{
    PanelState saved;
    for (int i = 0; i < MixerModel::numSources; ++i)
        for (int o = 0; o < MixerModel::numDestinations; ++o)
        {
            saved.vol[i][o] = -1.5 * (i * 6 + o);
            saved.mute[i][o] = (i + o) % 3 == 0;
        }
    for (int o = 0; o < MixerModel::numOutputs; ++o)
    {
        saved.volOut[o] = -2.25 * o;
        saved.muteOut[o] = o % 2 == 1;
    }
    for (int n = 0; n < PanelState::numSnapshots; ++n)
        saved.snapshotNames[n] = "Mix " + juce::String (n * 7);
    saved.enableControlWhileUIOpen = true;
    saved.phase[1] = true;
    saved.phantomPower[0] = true;
    saved.inputType[0] = 2;
    saved.inputType[1] = 1;
    saved.target[1] = true;
    saved.loopbackSource = 5;
    saved.targetStereoMon[0] = 1;
    saved.targetPbvcMono[2][1] = 1;
    saved.outPan[0] = -0.25;
    saved.outPan[1] = 0.75;
    saved.outPanValid = true;
    for (int s = 0; s < 2; ++s)
    {
        saved.stripValid[s] = true;
        saved.stripStereoPan[s] = 0.5 - s;
        for (int w = 0; w < 5; ++w)
        {
            saved.stripMaster[s][w] = -3.0 * (w + 1) - s;
            saved.stripPan[s][w] = 0.1 * w - 0.2 * s;
        }
    }

    {
        PanelSettings settings (folder);
        PanelState before;
        settings.restoreState (before);
        ASSERT_TRUE (settings.saveState (saved, true));
    }

    const auto xml = juce::parseXML (settingsFile());
    ASSERT_NE (xml, nullptr);
    for (const char* key : { "vol25", "mute74", "volOut5", "muteOut0", "Snapshot 0", "EnableContrlWhileUIopen",
                             "Phase1", "48V1", "48V2", "InputType2", "Target0", "LoopbackSource",
                             "TargetSTEREOMon121", "TargetPBVCMono2_1", "OutPan1", "OutPanValid", "StripMaster1_4",
                             "StripPan0_3", "StripSPan121", "StripValid1" })
        EXPECT_NE (xml->getChildByAttribute ("name", key), nullptr) << key;

    const auto back = restored (folder);
    for (int i = 0; i < MixerModel::numSources; ++i)
        for (int o = 0; o < MixerModel::numDestinations; ++o)
        {
            EXPECT_EQ (back.vol[i][o], saved.vol[i][o]);
            EXPECT_EQ (back.mute[i][o], saved.mute[i][o]);
        }
    for (int o = 0; o < MixerModel::numOutputs; ++o)
    {
        EXPECT_EQ (back.volOut[o], saved.volOut[o]);
        EXPECT_EQ (back.muteOut[o], saved.muteOut[o]);
    }
    for (int n = 0; n < PanelState::numSnapshots; ++n)
        EXPECT_EQ (back.snapshotNames[n], saved.snapshotNames[n]);
    EXPECT_TRUE (back.enableControlWhileUIOpen);
    EXPECT_FALSE (back.phase[0]);
    EXPECT_TRUE (back.phase[1]);
    EXPECT_TRUE (back.phantomPower[0]);
    EXPECT_FALSE (back.phantomPower[1]);
    EXPECT_EQ (back.inputType[0], 2);
    EXPECT_EQ (back.inputType[1], 1);
    EXPECT_FALSE (back.target[0]);
    EXPECT_TRUE (back.target[1]);
    EXPECT_EQ (back.loopbackSource, 5);
    EXPECT_EQ (back.targetStereoMon[0], 1);
    EXPECT_EQ (back.targetStereoMon[1], 0);
    EXPECT_EQ (back.targetPbvcMono[2][1], 1);
    EXPECT_EQ (back.targetPbvcMono[0][0], 0);
    EXPECT_EQ (back.outPan[0], -0.25);
    EXPECT_EQ (back.outPan[1], 0.75);
    EXPECT_TRUE (back.outPanValid);
    for (int s = 0; s < 2; ++s)
    {
        EXPECT_TRUE (back.stripValid[s]);
        EXPECT_EQ (back.stripStereoPan[s], saved.stripStereoPan[s]);
        for (int w = 0; w < 5; ++w)
        {
            EXPECT_EQ (back.stripMaster[s][w], saved.stripMaster[s][w]);
            // As JUCE writes a double: to within far below any control's step.
            EXPECT_NEAR (back.stripPan[s][w], saved.stripPan[s][w], 1e-12);
        }
    }
}

// A link loss saves every key but the gains and mutes; a removal save
// writes them. Before the file was read in this run nothing is written.
TEST_F (PanelSettingsTest, OnlyARemovalSaveWritesTheMixerAndNothingIsWrittenBeforeTheRestore)
{
    writeFile (propertiesXml ({ { "vol00", "-12" }, { "Snapshot 0", "Keep me" } }));
    const auto before = settingsFile().loadFileAsString();
    PanelSettings settings (folder);
    PanelState state;
    state.vol[0][0] = -30.0;
    EXPECT_TRUE (settings.saveState (state, false));
    EXPECT_EQ (settingsFile().loadFileAsString(), before);

    settings.restoreState (state);
    EXPECT_EQ (state.vol[0][0], -12.0);
    EXPECT_EQ (state.snapshotNames[0], "Keep me");
    state.vol[0][0] = -30.0;
    state.phase[0] = true;
    ASSERT_TRUE (settings.saveState (state, false));
    EXPECT_EQ (restored (folder).vol[0][0], -12.0);
    EXPECT_TRUE (restored (folder).phase[0]);

    ASSERT_TRUE (settings.saveState (state, true));
    EXPECT_EQ (restored (folder).vol[0][0], -30.0);
}

// A save while mute-all is engaged keeps the mutes that releasing it would
// leave, not the all-muted mixer.
TEST_F (PanelSettingsTest, ASaveDuringMuteAllKeepsTheMutesItWillRestore)
{
    struct NoSink : ControlFrameSink
    {
        void sendMessage (const juce::MidiMessage&) override {}
    } sink;
    MixerModel model (sink);
    model.setDefaultMatrix();
    model.m_sourceMuteArray[0][0] = true;
    model.m_sourceMuteArray[3][5] = true;
    model.m_outputMuteArray[2] = true;
    model.m_sourceVolumeArray[1][1] = -20.0;
    model.setMuteAll (true);
    model.m_sourceMuteArray[3][5] = false;  // released during mute-all

    PanelSettings settings (folder);
    PanelState state;
    settings.restoreState (state);
    state.takeMixerFrom (model);
    ASSERT_TRUE (settings.saveState (state, true));

    const PanelState saved = restored (folder);
    for (int s = 0; s < MixerModel::numSources; ++s)
        for (int d = 0; d < MixerModel::numDestinations; ++d)
            EXPECT_EQ (saved.mute[s][d], s == 0 && d == 0) << s << " " << d;
    for (int o = 0; o < MixerModel::numOutputs; ++o)
        EXPECT_EQ (saved.muteOut[o], o == 2) << o;
    EXPECT_EQ (saved.vol[1][1], -20.0);

    // Releasing gives the same mutes the file holds.
    model.setMuteAll (false);
    for (int s = 0; s < MixerModel::numSources; ++s)
        for (int d = 0; d < MixerModel::numDestinations; ++d)
            EXPECT_EQ (model.m_sourceMuteArray[s][d], saved.mute[s][d]);
}

// Values that are not numbers, not finite or out of range give the key's
// default or its range's end; every good key beside them is kept.
TEST_F (PanelSettingsTest, BadValuesGiveDefaultsOrClampsAndTheRestIsKept)
{
    writeFile (propertiesXml ({ { "vol00", "nan" },
                                { "vol01", "inf" },
                                { "vol02", "1e999" },
                                { "vol03", "abc" },
                                { "vol10", "12" },
                                { "vol11", "-200" },
                                { "vol12", "-6.5" },
                                { "vol13", "1e9999999999" },
                                { "vol14", "-1.5.3" },
                                { "volOut0", "-nan" },
                                { "volOut1", "-3" },
                                { "OutPan0", "3.5" },
                                { "TargetSTEREOMon120", "5" },
                                { "TargetPBVCMono1_0", "-4" },
                                { "StripValid0", "1" },
                                { "StripPan0_0", "-7" },
                                { "StripMaster0_1", "1e308" },
                                { "StripMaster0_2", "-20" },
                                { "LoopbackSource", "9" },
                                { "InputType1", "xyz" },
                                { "Snapshot 3", "Drums" },
                                { "Snapshot 4", "" } }));
    const auto state = restored (folder);
    EXPECT_EQ (state.vol[0][0], 0.0);    // the default matrix's entry
    EXPECT_EQ (state.vol[0][1], -90.0);
    EXPECT_EQ (state.vol[0][2], 0.0);
    EXPECT_EQ (state.vol[0][3], -90.0);
    EXPECT_EQ (state.vol[1][0], PanelSettings::maxLevelDb);
    EXPECT_EQ (state.vol[1][1], -90.0);
    EXPECT_EQ (state.vol[1][2], -6.5);
    EXPECT_EQ (state.vol[1][3], PanelState().vol[1][3]);
    EXPECT_EQ (state.vol[1][4], PanelState().vol[1][4]);
    EXPECT_EQ (state.volOut[0], 0.0);
    EXPECT_EQ (state.volOut[1], -3.0);
    EXPECT_EQ (state.outPan[0], 1.0);
    EXPECT_EQ (state.targetStereoMon[0], 1);
    EXPECT_EQ (state.targetPbvcMono[1][0], 0);
    EXPECT_TRUE (state.stripValid[0]);
    EXPECT_EQ (state.stripPan[0][0], -1.0);
    EXPECT_EQ (state.stripMaster[0][1], PanelSettings::maxLevelDb);
    EXPECT_EQ (state.stripMaster[0][2], -20.0);
    EXPECT_EQ (state.loopbackSource, 4);
    EXPECT_EQ (state.inputType[0], 0);
    EXPECT_EQ (state.snapshotNames[3], "Drums");
    EXPECT_EQ (state.snapshotNames[4], "Snapshot 5");
    for (const auto& row : state.vol)
        for (double gain : row)
            EXPECT_TRUE (std::isfinite (gain));
}

// A file that exists but cannot be read: the defaults, and a copy of it kept
// before the first save replaces it.
TEST_F (PanelSettingsTest, UnreadableFilesGiveDefaultsAndAreKeptBeforeAnySave)
{
    const auto good = propertiesXml ({ { "vol00", "-12" }, { "Snapshot 0", "Mine" } });
    const juce::String unreadable[] = {
        good.substring (0, good.length() / 2),  // truncated
        "this is not XML at all",
        "<?xml version=\"1.0\"?><OTHER><VALUE name=\"vol00\" val=\"-12\"/></OTHER>",
        juce::String(),                           // empty
    };
    for (const auto& text : unreadable)
    {
        writeFile (text);
        PanelSettings settings (folder);
        const auto kept = settings.getKeptBadFile();
        ASSERT_TRUE (kept.existsAsFile()) << text;
        EXPECT_EQ (kept.loadFileAsString(), text);

        PanelState state;
        settings.restoreState (state);
        expectDefaults (state);
        ASSERT_TRUE (settings.saveState (state, true));
        // The new file reads, and the copy is still there.
        EXPECT_NE (juce::parseXML (settingsFile()), nullptr);
        EXPECT_EQ (kept.loadFileAsString(), text);
        kept.deleteFile();
    }
}

}  // namespace
