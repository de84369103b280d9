// Snapshot files and the snapshot window: every field through a file and
// back for the eight slots, files that must not be recalled, damaged files,
// and the window's naming, saving and editing rules, typed through its peer.

#include "snapshot_window.h"
#include "panel_ui_test_support.h"

#include <fstream>
#include <random>

using namespace juce;
using namespace panel_ui_test;

namespace
{
    using P = LumoSnapShotParameter;

    /** A record with every field set from the seed, values on the file's
        own ranges. */
    P makeRecord (std::mt19937& rng, int slot)
    {
        std::uniform_real_distribution<double> level (-90.0, 0.0), pan (-1.0, 1.0);
        std::bernoulli_distribution flag;
        P r;
        r.Name = "Slot " + String (slot + 1) + " mix";
        r.Description = "Takes for slot " + String (slot + 1);
        for (auto& b : r.Phase) b = flag (rng);
        r.LoopbackSource = (int) (rng() % 6);
        for (int s = 0; s < P::numTargets; ++s)
        {
            for (int w = 0; w < P::numStripChannels; ++w)
            {
                r.StripMaster[s][w] = level (rng);
                r.StripPan[s][w] = pan (rng);
            }
            r.StripSPan12[s] = pan (rng);
            r.StripValid[s] = true;
            r.Target[s] = flag (rng);
            r.TargetSTEREOMon[s] = flag (rng) ? 1 : 0;
            for (int c = 0; c < P::numComputerPairs; ++c)
                r.TargetPBVCMono[c][s] = flag (rng) ? 1 : 0;
        }
        for (auto& p : r.OutPan) p = pan (rng);
        r.OutPanValid = flag (rng);
        for (int i = 0; i < P::numSources; ++i)
            for (int o = 0; o < P::numDestinations; ++o)
            {
                r.vol[i][o] = level (rng);
                r.mute[i][o] = flag (rng);
            }
        for (int o = 0; o < P::numOutputs; ++o)
        {
            r.volOut[o] = level (rng);
            r.muteOut[o] = flag (rng);
        }
        return r;
    }

    /** Equal records; numbers within 1e-9, as a file's text keeps them. */
    ::testing::AssertionResult sameRecord (const P& a, const P& b)
    {
        auto rounded = [] (P r)
        {
            const auto round = [] (double& v) { v = std::round (v * 1.0e9) / 1.0e9; };
            for (auto& row : r.StripMaster) for (auto& v : row) round (v);
            for (auto& row : r.StripPan) for (auto& v : row) round (v);
            for (auto& v : r.StripSPan12) round (v);
            for (auto& v : r.OutPan) round (v);
            for (auto& row : r.vol) for (auto& v : row) round (v);
            for (auto& v : r.volOut) round (v);
            return r;
        };

        if (rounded (a) == rounded (b))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the records differ";
    }

    /** The keys in the order the file holds them. */
    StringArray keysOf (const File& file)
    {
        StringArray keys;
        if (auto xml = XmlDocument::parse (file))
            for (auto* value : xml->getChildIterator())
                keys.add (value->getStringAttribute ("name"));
        return keys;
    }

    /** Rewrites one key of a snapshot file: a new value, or no key. */
    void rewriteKey (const File& file, const String& name, const std::optional<String>& value)
    {
        auto xml = XmlDocument::parse (file);
        ASSERT_NE (xml, nullptr);
        for (auto* element : xml->getChildIterator())
        {
            if (element->getStringAttribute ("name") != name)
                continue;
            if (value)
                element->setAttribute ("val", *value);
            else
                xml->removeChildElement (element, true);
            break;
        }
        ASSERT_TRUE (xml->writeTo (file));
    }

    struct SnapshotFileFixture  : public ::testing::Test
    {
        TemporaryFile folderName;
        File folder = folderName.getFile();
        std::mt19937 rng { 20261218 };

        SnapshotFileFixture()   { folder.createDirectory(); }
        ~SnapshotFileFixture() override   { folder.deleteRecursively(); }

        File writeOne (P record)
        {
            const auto file = SnapshotFiles::defaultFile (0, folder);
            EXPECT_TRUE (writeSnapshotFile (file, &record));
            return file;
        }
    };
}

TEST_F (SnapshotFileFixture, EveryFieldOfTheEightSlotsComesBackFromItsFile)
{
    for (int slot = 0; slot < SnapshotFiles::numSlots; ++slot)
    {
        auto written = makeRecord (rng, slot);
        const auto file = SnapshotFiles::defaultFile (slot, folder);
        EXPECT_EQ (file.getFileName(), "Snapshot " + String (slot + 1) + ".Lumoi2");
        ASSERT_TRUE (writeSnapshotFile (file, &written)) << slot;
        EXPECT_EQ (written.LastFile, file.getFullPathName());

        // The file's own path is the caller's business when it reads: the
        // reader leaves the record's path as it was.
        P read;
        read.LastFile = "kept";
        ASSERT_TRUE (readSnapshotFile (file, read, slot)) << slot;
        EXPECT_EQ (read.LastFile, "kept");
        read.LastFile = written.LastFile;
        EXPECT_TRUE (sameRecord (read, written)) << "slot " << slot;
    }

    // A strip that was not valid keeps what the record held; its flag comes back.
    auto written = makeRecord (rng, 0);
    written.StripValid[1] = false;
    P read;
    ASSERT_TRUE (readSnapshotFile (writeOne (written), read, 0));
    EXPECT_FALSE (read.StripValid[1]);
    EXPECT_EQ (read.StripMaster[1][0], 0.0);
    EXPECT_EQ (read.StripMaster[0][3], written.StripMaster[0][3]);
}

TEST_F (SnapshotFileFixture, AStoredSlotIsRecalledFromItsDefaultFile)
{
    // The slot's file did not exist: the button's text names the snapshot.
    auto captured = makeRecord (rng, 6);
    P read;
    const auto found = readSnapshotFile (SnapshotFiles::defaultFile (6, folder), read, 6);
    EXPECT_FALSE (found);
    prepareSnapshotForStore (captured, 6, "Snapshot 7", found, folder);
    EXPECT_EQ (captured.Name, "Snapshot 7");
    EXPECT_EQ (captured.Description, SnapshotFiles::defaultDescription);
    ASSERT_TRUE (writeSnapshotFile (File (captured.LastFile), &captured));

    ASSERT_TRUE (readSnapshotFile (SnapshotFiles::defaultFile (6, folder), read, 6));
    EXPECT_EQ (read.Name, "Snapshot 7");

    // Stored again over a file that was read: the file's name stays.
    auto again = makeRecord (rng, 6);
    again.Name = read.Name;
    prepareSnapshotForStore (again, 6, "Button text", true, folder);
    EXPECT_EQ (again.Name, "Snapshot 7");
    EXPECT_EQ (again.LastFile, SnapshotFiles::defaultFile (6, folder).getFullPathName());
}

TEST_F (SnapshotFileFixture, KeysAreWrittenInTheFilesOrder)
{
    const auto keys = keysOf (writeOne (makeRecord (rng, 0)));

    StringArray expected { "Name", "Description", "LastFile" };
    for (int i = 0; i < 8; ++i)
        for (int o = 0; o < 6; ++o)
            expected.add ("mute" + String (i) + String (o)), expected.add ("vol" + String (i) + String (o));
    for (int o = 0; o < 6; ++o) expected.add ("volOut" + String (o));
    for (int o = 0; o < 6; ++o) expected.add ("muteOut" + String (o));
    for (int s = 0; s < 2; ++s) expected.add ("TargetSTEREOMon12" + String (s));
    for (int s = 0; s < 2; ++s)
        for (int c = 0; c < 3; ++c)
            expected.add ("TargetPBVCMono" + String (c) + "_" + String (s));
    for (int s = 0; s < 2; ++s)
    {
        for (int w = 0; w < 5; ++w)
            expected.add ("StripMaster" + String (s) + "_" + String (w)), expected.add ("StripPan" + String (s) + "_" + String (w));
        expected.add ("StripSPan12" + String (s));
        expected.add ("StripValid" + String (s));
    }
    expected.addArray ({ "OutPan0", "OutPan1", "OutPanValid", "Phase0", "Phase1", "Target0", "Target1", "LoopbackSource" });

    EXPECT_EQ (keys, expected);
}

TEST_F (SnapshotFileFixture, AFileMissingARequiredKeyIsRefusedAndChangesNothing)
{
    const auto original = makeRecord (rng, 3);
    const auto before = makeRecord (rng, 5);

    for (const auto* missing : { "Name", "Description", "vol00", "mute00", "vol75", "mute34" })
    {
        const auto file = writeOne (original);
        rewriteKey (file, missing, std::nullopt);
        auto record = before;
        EXPECT_FALSE (readSnapshotFile (file, record, 0)) << missing;
        EXPECT_TRUE (record == before) << missing;
    }

    auto record = before;
    EXPECT_FALSE (readSnapshotFile (File(), record, 0));
    EXPECT_FALSE (readSnapshotFile (folder, record, 0));
    EXPECT_FALSE (readSnapshotFile (folder.getChildFile ("none.Lumoi2"), record, 0));
    EXPECT_TRUE (record == before);

    auto toWrite = before;
    EXPECT_FALSE (writeSnapshotFile (File(), &toWrite));
    EXPECT_FALSE (writeSnapshotFile (folder, &toWrite));
    EXPECT_FALSE (writeSnapshotFile (folder.getChildFile ("x.Lumoi2"), nullptr));
}

TEST_F (SnapshotFileFixture, OptionalKeysTakeTheirDefaultsAndValuesAreKeptInRange)
{
    const struct { const char* key; std::optional<String> value; std::function<double (const P&)> field; double expected; } cases[] = {
        { "volOut3", std::nullopt, [] (const P& r) { return r.volOut[3]; }, -90.0 },
        { "vol12", "12.5", [] (const P& r) { return r.vol[1][2]; }, 0.0 },
        { "vol12", "-200", [] (const P& r) { return r.vol[1][2]; }, -90.0 },
        { "vol12", "nan", [] (const P& r) { return r.vol[1][2]; }, -90.0 },
        { "vol12", "1e999", [] (const P& r) { return r.vol[1][2]; }, -90.0 },
        { "vol12", "loud", [] (const P& r) { return r.vol[1][2]; }, -90.0 },
        { "volOut0", "inf", [] (const P& r) { return r.volOut[0]; }, -90.0 },
        { "OutPan1", "3", [] (const P& r) { return r.OutPan[1]; }, 1.0 },
        { "OutPan1", std::nullopt, [] (const P& r) { return r.OutPan[1]; }, 0.0 },
        { "StripMaster0_2", "40", [] (const P& r) { return r.StripMaster[0][2]; }, 0.0 },
        { "StripMaster0_2", std::nullopt, [] (const P& r) { return r.StripMaster[0][2]; }, 0.0 },
        { "StripPan1_4", "-9", [] (const P& r) { return r.StripPan[1][4]; }, -1.0 },
        { "StripSPan121", "1e300", [] (const P& r) { return r.StripSPan12[1]; }, 1.0 },
        { "TargetPBVCMono2_1", "5", [] (const P& r) { return (double) r.TargetPBVCMono[2][1]; }, 1.0 },
        { "TargetSTEREOMon120", "-3", [] (const P& r) { return (double) r.TargetSTEREOMon[0]; }, 0.0 },
        { "LoopbackSource", std::nullopt, [] (const P& r) { return (double) r.LoopbackSource; }, -1.0 },
        { "LoopbackSource", "7", [] (const P& r) { return (double) r.LoopbackSource; }, 7.0 },
        { "LoopbackSource", "x", [] (const P& r) { return (double) r.LoopbackSource; }, 4.0 },
        { "LoopbackSource", "99999999999999999999", [] (const P& r) { return (double) r.LoopbackSource; }, 9999.0 },
        { "mute25", "true", [] (const P& r) { return (double) r.mute[2][5]; }, 1.0 },
        { "mute25", "0", [] (const P& r) { return (double) r.mute[2][5]; }, 0.0 },
    };

    auto original = makeRecord (rng, 2);
    original.mute[2][5] = false;

    for (const auto& c : cases)
    {
        const auto file = writeOne (original);
        rewriteKey (file, c.key, c.value);
        P read;
        ASSERT_TRUE (readSnapshotFile (file, read, 0)) << c.key;
        EXPECT_EQ (c.field (read), c.expected) << c.key << " = " << c.value.value_or ("(none)");
    }
}

TEST_F (SnapshotFileFixture, TenThousandDamagedFilesReadNothingOutOfRange)
{
    // Seeded: a failure names the seed and the case.
    constexpr unsigned seed = 0x5eed38;
    std::mt19937 damage (seed);
    const auto goodFile = writeOne (makeRecord (rng, 1));
    MemoryBlock good;
    ASSERT_TRUE (goodFile.loadFileAsData (good));
    const auto text = good.toString();
    const auto file = folder.getChildFile ("damaged.Lumoi2");

    const char* const values[] = { "", "1e308", "-1e308", "99999999999999999999999", "-99999999999999999999", "nan",
                                   "inf", "-inf", "true", "false", "0x7fffffff", "<x/>", "&amp;", "1.5.6", "--1", "\xc3\xa9" };
    int accepted = 0;

    for (int n = 0; n < 10000; ++n)
    {
        MemoryBlock bytes;
        const auto kind = damage() % 5;

        if (kind == 0)
        {
            // Truncated anywhere.
            bytes.append (good.getData(), damage() % good.getSize());
        }
        else if (kind == 1)
        {
            // Values of the wrong type or size.
            auto damaged = text;
            for (int k = 0; k < 1 + (int) (damage() % 20); ++k)
            {
                auto at = damaged.indexOf ((int) (damage() % (unsigned) damaged.length()), "val=\"");
                if (at < 0)
                    continue;
                at += 5;
                const auto end = damaged.indexOf (at, "\"");
                damaged = damaged.replaceSection (at, end - at, values[damage() % std::size (values)]);
            }
            bytes.append (damaged.toRawUTF8(), damaged.getNumBytesAsUTF8());
        }
        else if (kind == 2)
        {
            // Bytes changed at random.
            bytes = good;
            for (int k = 0; k < 1 + (int) (damage() % 30); ++k)
                bytes[(int) (damage() % bytes.getSize())] = (char) damage();
        }
        else if (kind == 3)
        {
            // Not XML at all, some of it in JUCE's binary properties form.
            const auto size = damage() % 4096;
            if (damage() % 2 == 0)
                bytes.append ("PORP", 4);
            for (unsigned k = 0; k < size; ++k)
                bytes.append (std::array<char, 1> { (char) damage() }.data(), 1);
        }
        else
        {
            // Keys dropped.
            auto damaged = text;
            for (int k = 0; k < 1 + (int) (damage() % 4); ++k)
            {
                const auto at = damaged.indexOf ((int) (damage() % (unsigned) damaged.length()), "<VALUE");
                if (at >= 0)
                    damaged = damaged.replaceSection (at, damaged.indexOf (at, "/>") + 2 - at, {});
            }
            bytes.append (damaged.toRawUTF8(), damaged.getNumBytesAsUTF8());
        }

        {
            // Plain writes: JUCE's file streams sync every file to the disk.
            std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
            out.write (static_cast<const char*> (bytes.getData()), (std::streamsize) bytes.getSize());
            ASSERT_TRUE (out.good());
        }

        P record;
        if (! readSnapshotFile (file, record, 0))
            continue;

        ++accepted;
        const auto inRange = [] (double v, double low, double high) { return std::isfinite (v) && v >= low && v <= high; };
        bool ok = inRange (record.LoopbackSource, -1, 9999) && inRange (record.OutPan[0], -1, 1) && inRange (record.OutPan[1], -1, 1);
        for (int i = 0; i < 8; ++i)
            for (int o = 0; o < 6; ++o)
                ok = ok && inRange (record.vol[i][o], -90, 0);
        for (int o = 0; o < 6; ++o)
            ok = ok && inRange (record.volOut[o], -90, 0);
        for (int s = 0; s < 2; ++s)
        {
            ok = ok && inRange (record.StripSPan12[s], -1, 1) && inRange (record.TargetSTEREOMon[s], 0, 1);
            for (int w = 0; w < 5; ++w)
                ok = ok && inRange (record.StripMaster[s][w], -90, 0) && inRange (record.StripPan[s][w], -1, 1);
            for (int c = 0; c < 3; ++c)
                ok = ok && inRange (record.TargetPBVCMono[c][s], 0, 1);
        }
        ASSERT_TRUE (ok) << "seed " << seed << ", case " << n;
    }

    // Damaged values still make a usable file; damaged structure does not.
    EXPECT_GT (accepted, 1000);
    EXPECT_LT (accepted, 9000);
}

//==============================================================================
namespace
{
    struct SnapshotWindowFixture  : public SnapshotFileFixture
    {
        PeerMouse mouse;
        DialogWindow* dialog = nullptr;
        int result = -1;
        P closedRecord;
        String closedName;
        StringArray alerts;

        ~SnapshotWindowFixture() override
        {
            // A test that failed with its dialog open closes it, so that no
            // modal window is left to block the next test's windows.
            if (dialog != nullptr && result == -1)
            {
                dialog->exitModalState (0);
                runMessageLoopUntil ([&] { return result != -1; });
            }
        }

        void open (int slot, const String& name, const File& path)
        {
            ASSERT_TRUE (hasDisplay()) << "the desktop tests run under Xvfb (see test.sh)";
            auto record = std::make_unique<P> (makeRecord (rng, slot));
            record->Name = name;
            record->LastFile = path.getFullPathName();
            dialog = launchSnapshotWindow (slot, std::move (record), nullptr,
                                           [this] (int r, P& rec, const String& n) { result = r; closedRecord = rec; closedName = n; });
            ASSERT_NE (dialog, nullptr);
            dialog->setTopLeftPosition (700, 300);
            window().showAlert = [this] (const String& title, const String& message) { alerts.add (title + "|" + message); };
            ASSERT_TRUE (runMessageLoopUntil ([&] { return dialog->isShowing() && dialog->getPeer() != nullptr; }));
        }

        LumoSnapshotWindow& window()
        {
            return *dynamic_cast<LumoSnapshotWindow*> (dialog->getContentComponent());
        }

        /** Clicks into the name field, selects its text and types. */
        void typeName (const String& keys)
        {
            auto& field = window().getNameField();
            mouse.click (field, field.getLocalBounds().getCentre());
            ASSERT_TRUE (runMessageLoopUntil ([&] { return field.getCurrentTextEditor() != nullptr; }));
            auto* peer = dialog->getPeer();
            peer->handleKeyPress (KeyPress ('a', ModifierKeys::commandModifier, 'a'));
            for (auto c : keys)
                peer->handleKeyPress (KeyPress (c, ModifierKeys(), c));
        }

        /** The editor takes Return on a later turn of the message loop. */
        void pressReturn()
        {
            dialog->getPeer()->handleKeyPress (KeyPress (KeyPress::returnKey));
            runMessageLoopUntil ([&] { return window().getNameField().getCurrentTextEditor() == nullptr; }, 1000);
        }

        bool waitForClose()
        {
            return runMessageLoopUntil ([&] { return result != -1; });
        }
    };
}

TEST_F (SnapshotWindowFixture, SaveWritesTheSlotFileWithTheTypedName)
{
    const auto file = SnapshotFiles::defaultFile (2, folder.getChildFile ("new folder"));
    open (2, "Snapshot 3", file);
    EXPECT_EQ (dialog->getName(), "i2 Snapshot: 3");
    EXPECT_EQ (window().getBounds().getWidth(), 300);
    EXPECT_EQ (window().getBounds().getHeight(), 100);

    typeName ("Live set");
    runMessageLoopFor (30);
    writeScreenshot (snapshot (*dialog));
    mouse.click (window().getSaveButton(), { 50, 10 });

    ASSERT_TRUE (waitForClose());
    EXPECT_EQ (result, LumoSnapshotWindow::resultClosed);
    EXPECT_EQ (closedName, "Live set");
    EXPECT_EQ (closedRecord.LastFile, file.getFullPathName());

    P read;
    ASSERT_TRUE (readSnapshotFile (file, read, 2));
    EXPECT_EQ (read.Name, "Live set");
    read.LastFile = closedRecord.LastFile;
    EXPECT_TRUE (sameRecord (read, closedRecord));
}

TEST_F (SnapshotWindowFixture, NameFieldTakesTwentyAllowedCharactersOnly)
{
    open (0, "Snapshot 1", SnapshotFiles::defaultFile (0, folder));

    const struct { const char* typed; const char* kept; } cases[] = {
        { "Verse/Chorus", "VerseChorus" },
        { "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst" },
        { "a_b-c+d.e,f:g;h 1 2", "a_b-c+d.e,f:g;h 1 2" },
        { "\"quotes\" & <tags>!", "quotes  tags" },
    };

    for (const auto& c : cases)
    {
        typeName (c.typed);
        auto* editor = window().getNameField().getCurrentTextEditor();
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getText(), c.kept) << c.typed;
        pressReturn();
        EXPECT_EQ (window().getNameField().getText(), c.kept) << c.typed;
    }

    // The description follows the same characters, up to 200, over lines.
    auto& description = *dynamic_cast<Label*> (window().getChildComponent (2));
    description.showEditor();
    auto* editor = description.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    EXPECT_TRUE (editor->isMultiLine());
    editor->insertTextAtCaret (String::repeatedString ("ab/", 150));
    EXPECT_EQ (editor->getText(), String::repeatedString ("ab", 100));
}

TEST_F (SnapshotWindowFixture, EmptyNameBecomesNameAndTheNumber)
{
    open (2, "Snapshot 3", SnapshotFiles::defaultFile (2, folder));
    typeName ("");
    dialog->getPeer()->handleKeyPress (KeyPress (KeyPress::deleteKey));
    pressReturn();
    EXPECT_EQ (window().getNameField().getText(), "");
    mouse.click (window().getSaveButton(), { 50, 10 });
    ASSERT_TRUE (waitForClose());
    EXPECT_EQ (closedName, "Name3");
    EXPECT_EQ (closedRecord.Name, "Name3");
}

TEST_F (SnapshotWindowFixture, AFailedSaveSaysSoAndCancelRestoresTheStartingName)
{
    // The slot's path names a folder: nothing can be written there.
    open (4, "Drums", folder);
    typeName ("Changed");
    pressReturn();
    mouse.click (window().getSaveButton(), { 50, 10 });
    runMessageLoopFor (50);

    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0], "Save failed|Could not write the snapshot file:\n" + folder.getFullPathName());
    EXPECT_TRUE (window().getStatusLine().getText().startsWith ("Save failed")) << window().getStatusLine().getText();
    EXPECT_EQ (result, -1) << "the dialog stays open";
    writeScreenshot (snapshot (*dialog));

    mouse.click (window().getCancelButton(), { 50, 10 });
    ASSERT_TRUE (waitForClose());
    EXPECT_EQ (result, LumoSnapshotWindow::resultClosed);
    EXPECT_EQ (closedName, "Drums");
    EXPECT_EQ (closedRecord.LastFile, folder.getFullPathName());
}

TEST (LumoSnapshotWindow, ButtonsOfAWindowOutsideADialogDoNothing)
{
    P record;
    record.Name = "Alone";
    LumoSnapshotWindow window (1, &record);
    window.showAlert = nullptr;
    window.getCancelButton().triggerClick();
    window.getSaveButton().triggerClick();
    runMessageLoopFor (20);
    EXPECT_EQ (window.getSnapshotName(), "Alone");

    const String longPath ("/home/someone/.config/Lumoi2Panel/a folder/Snapshot 1.Lumoi2");
    EXPECT_EQ (LumoSnapshotWindow::shortenPath (longPath, 10, Font()), "/home/someone/.confi...er/Snapshot 1.Lumoi2");
    EXPECT_EQ (LumoSnapshotWindow::shortenPath (longPath, 5000, Font()), longPath);
    EXPECT_EQ (LumoSnapshotWindow::shortenPath ("/tmp/Snapshot 1.Lumoi2", 10, Font()), "/tmp/Snapshot 1.Lumoi2");
}
