// Routing preset files: a round trip, files of the wrong length and with
// fields out of range, saves that cannot complete, and a seeded run of
// damaged files, each checked for what may reach the driver.
#include "routing_presets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

class RoutingPresetsTest : public ::testing::Test
{
protected:
    RoutingPresetsTest()
    {
        folder = juce::File::createTempFile ("lumo-presets");
        folder.createDirectory();
    }

    ~RoutingPresetsTest() override
    {
        folder.setReadOnly (false, true);
        folder.deleteRecursively();
    }

    // Two routes and both mix toggles, as the dialog builds them, with
    // fields outside the routing part that a preset must never carry.
    static CNTRL_SETTINGS_BLOCK dialogBlock()
    {
        CNTRL_SETTINGS_BLOCK block {};
        block.SampleRate = 96000;
        block.PlaybackUrbCount = 5;
        block.LoopbackSetting = 1;
        block.MixVirtual12 = 1;
        block.MixVirtual34 = 1;
        block.Routes[0 * 6 + 1] = { 1, 0, 2, 0, 3, 1, 0 };   // device 0 port 1 -> device 2 port 3, muted
        block.Routes[2 * 6 + 3].InAct = 1;
        block.Routes[3 * 6 + 5] = { 1, 0, 0, 0, 4, 0, 0 };
        block.Routes[0 * 6 + 4].InAct = 1;
        return block;
    }

    static std::vector<char> bytesOf (const CNTRL_SETTINGS_BLOCK& block, size_t size)
    {
        std::vector<char> bytes (size, 0);
        if (size > 0)
            std::memcpy (bytes.data(), &block, std::min (size, sizeof block));
        return bytes;
    }

    static bool sameBlock (const CNTRL_SETTINGS_BLOCK& a, const CNTRL_SETTINGS_BLOCK& b)
    {
        return std::memcmp (&a, &b, sizeof a) == 0;
    }

    // Every field the driver may be given is in range, and only the routing part is set.
    static void expectSafe (const CNTRL_SETTINGS_BLOCK& block, const std::string& where)
    {
        SCOPED_TRACE (where);
        EXPECT_TRUE (sameBlock (block, RoutingPresets::routingPartOf (block)));
        EXPECT_TRUE (block.MixVirtual12 == 0 || block.MixVirtual12 == 1);
        EXPECT_TRUE (block.MixVirtual34 == 0 || block.MixVirtual34 == 1);
        for (const auto& r : block.Routes)
        {
            EXPECT_TRUE (r.OutAct == 0 || r.OutAct == 1);
            EXPECT_TRUE (r.InAct == 0 || r.InAct == 1);
            EXPECT_TRUE (r.RouteMute == 0 || r.RouteMute == 1);
            EXPECT_EQ (r.Io, 0);
            EXPECT_TRUE (r.Dev >= 0 && r.Dev < 4) << r.Dev;
            EXPECT_TRUE (r.Port >= 0 && r.Port < 6) << r.Port;
        }
    }

    juce::File folder;
};

TEST_F (RoutingPresetsTest, ASavedPresetLoadsBackAsTheRoutingTheDialogShowed)
{
    const auto file = folder.getChildFile ("studio.Lumoi2Vireo");
    // A longer file there before is replaced, not written over in part.
    ASSERT_TRUE (file.replaceWithData (std::vector<char> (2000, 'x').data(), 2000));

    const auto shown = dialogBlock();
    ASSERT_TRUE (RoutingPresets::save (file, shown));
    EXPECT_EQ (file.getSize(), 860);

    juce::MemoryBlock written;
    ASSERT_TRUE (file.loadFileAsData (written));
    const auto expected = RoutingPresets::routingPartOf (shown);
    EXPECT_EQ (std::memcmp (written.getData(), &expected, 860), 0);
    EXPECT_EQ (expected.SampleRate, 0);
    EXPECT_EQ (expected.LoopbackSetting, 0);

    const auto loaded = RoutingPresets::load (file);
    EXPECT_EQ (loaded.bytesRead, 860);
    EXPECT_FALSE (loaded.corrected);
    EXPECT_TRUE (sameBlock (loaded.block, expected));

    // Nothing else is left in the folder (the temporary file is gone).
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (RoutingPresetsTest, DamagedFilesLoadCheckedOrApplyNothing)
{
    struct Case
    {
        const char* name;
        size_t size;
        std::function<void (CNTRL_SETTINGS_BLOCK&)> damage;
        bool corrected;
        std::function<void (const CNTRL_SETTINGS_BLOCK&)> check;
    };
    auto& good = dialogBlock;
    const std::vector<Case> cases = {
        { "empty file", 0, {}, false,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_TRUE (sameBlock (b, {})); } },
        // The toggles lie within the first 200 bytes, the routes beyond them.
        { "200 bytes", 200, {}, false,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.MixVirtual12, 1); EXPECT_EQ (b.MixVirtual34, 1);
                                               EXPECT_TRUE (sameBlock (b, [] { CNTRL_SETTINGS_BLOCK t {}; t.MixVirtual12 = t.MixVirtual34 = 1; return t; }())); } },
        { "859 bytes: the last Spare cut", 859, [] (CNTRL_SETTINGS_BLOCK& b) { b.Routes[23].Spare = 0x01020304; }, false,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.Routes[23].Spare, 0x00020304); EXPECT_EQ (b.Routes[1].Port, 3); } },
        { "861 bytes: the extra byte ignored", 861, {}, false,
          [&] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_TRUE (sameBlock (b, RoutingPresets::routingPartOf (good()))); } },
        { "port 6", 860, [] (CNTRL_SETTINGS_BLOCK& b) { b.Routes[1].Port = 6; }, true,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.Routes[1].Port, 0); EXPECT_EQ (b.Routes[1].OutAct, 0);
                                               EXPECT_EQ (b.Routes[1].RouteMute, 1); EXPECT_EQ (b.Routes[23].OutAct, 1); } },
        { "negative port", 860, [] (CNTRL_SETTINGS_BLOCK& b) { b.Routes[23].Port = -1; }, true,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.Routes[23].Port, 0); EXPECT_EQ (b.Routes[23].OutAct, 0); } },
        { "device 4", 860, [] (CNTRL_SETTINGS_BLOCK& b) { b.Routes[1].Dev = 4; }, true,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.Routes[1].Dev, 0); EXPECT_EQ (b.Routes[1].OutAct, 0);
                                               EXPECT_EQ (b.Routes[1].Port, 3); } },
        { "negative device", 860, [] (CNTRL_SETTINGS_BLOCK& b) { b.Routes[1].Dev = INT32_MIN; }, true,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.Routes[1].Dev, 0); EXPECT_EQ (b.Routes[1].OutAct, 0); } },
        { "negative InAct, RouteMute, Io", 860,
          [] (CNTRL_SETTINGS_BLOCK& b) { b.Routes[5].InAct = -1; b.Routes[6].RouteMute = -7; b.Routes[7].Io = -2; }, true,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.Routes[5].InAct, 0); EXPECT_EQ (b.Routes[6].RouteMute, 0);
                                               EXPECT_EQ (b.Routes[7].Io, 0); } },
        { "flags above 1 and an Io in use", 860,
          [] (CNTRL_SETTINGS_BLOCK& b) { b.Routes[1].OutAct = 7; b.Routes[16].InAct = 2; b.MixVirtual34 = 99; b.Routes[2].Io = 3; }, true,
          [] (const CNTRL_SETTINGS_BLOCK& b) { EXPECT_EQ (b.Routes[1].OutAct, 1); EXPECT_EQ (b.Routes[16].InAct, 1);
                                               EXPECT_EQ (b.MixVirtual34, 1); EXPECT_EQ (b.Routes[2].Io, 0); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto block = good();
        if (c.damage)
            c.damage (block);
        const auto file = folder.getChildFile ("damaged.Lumoi2Vireo");
        const auto bytes = bytesOf (block, c.size);
        ASSERT_TRUE (c.size == 0 ? file.replaceWithText ({}) : file.replaceWithData (bytes.data(), bytes.size()));

        const auto loaded = RoutingPresets::load (file);
        EXPECT_EQ (loaded.bytesRead, (int) std::min<size_t> (c.size, 860));
        EXPECT_EQ (loaded.corrected, c.corrected);
        expectSafe (loaded.block, c.name);
        c.check (loaded.block);
    }

    // A file that cannot be opened reads nothing.
    EXPECT_EQ (RoutingPresets::load (folder.getChildFile ("missing.Lumoi2Vireo")).bytesRead, 0);
    EXPECT_EQ (RoutingPresets::load (folder).bytesRead, 0);
}

TEST_F (RoutingPresetsTest, ASaveThatCannotCompleteLeavesTheOldPresetAndSaysSo)
{
    // Into a folder that does not exist.
    EXPECT_FALSE (RoutingPresets::save (folder.getChildFile ("gone/studio.Lumoi2Vireo"), dialogBlock()));
    EXPECT_FALSE (folder.getChildFile ("gone").exists());

    // Over a folder of that name.
    const auto taken = folder.getChildFile ("taken.Lumoi2Vireo");
    ASSERT_TRUE (taken.createDirectory());
    EXPECT_FALSE (RoutingPresets::save (taken, dialogBlock()));
    EXPECT_TRUE (taken.isDirectory());

    // Into a folder that cannot be written, over an older preset: the old one stays.
    if (geteuid() != 0)
    {
        const auto locked = folder.getChildFile ("locked");
        ASSERT_TRUE (locked.createDirectory());
        const auto old = locked.getChildFile ("old.Lumoi2Vireo");
        ASSERT_TRUE (old.replaceWithText ("an older preset"));
        ASSERT_TRUE (locked.setReadOnly (true));
        EXPECT_FALSE (RoutingPresets::save (old, dialogBlock()));
        EXPECT_EQ (old.loadFileAsString(), "an older preset");
        locked.setReadOnly (false);
    }
}

// Damaged presets from a seed (every 50th also as a file): cut, grown, single fields set to values near
// and far from their range, random bytes. Whatever the file, what comes out
// is in range and routing only, a second check finds nothing to correct, and
// an image that needed no correction comes out as its routing part.
// LUMO_PRESET_FUZZ sets the count, LUMO_PRESET_FUZZ_SEED the seed.
TEST_F (RoutingPresetsTest, SeededDamagedFilesNeverGiveTheDriverAnythingOutOfRange)
{
    int count = 10000;
    unsigned seed = 4711;
    if (const auto* v = std::getenv ("LUMO_PRESET_FUZZ"))
        count = std::atoi (v);
    if (const auto* v = std::getenv ("LUMO_PRESET_FUZZ_SEED"))
        seed = (unsigned) std::strtoul (v, nullptr, 10);
    SCOPED_TRACE ("seed " + std::to_string (seed));

    std::mt19937 random (seed);
    const auto pick = [&] (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (random); };
    const int32_t values[] = { 0, 1, 2, 3, 4, 5, 6, 7, -1, -2, 255, 256, 65536, INT32_MAX, INT32_MIN };
    const auto file = folder.getChildFile ("fuzz.Lumoi2Vireo");
    int corrected = 0;

    for (int n = 0; n < count; ++n)
    {
        auto block = dialogBlock();
        auto* words = reinterpret_cast<int32_t*> (&block);
        for (int k = pick (1, 6); k > 0; --k)
        {
            // Mostly fields of the routing part (from offset 132), sometimes anywhere.
            const auto word = pick (0, 3) == 0 ? pick (0, 214) : pick (33, 214);
            words[word] = pick (0, 4) == 0 ? (int32_t) random() : values[pick (0, (int) std::size (values) - 1)];
        }
        const size_t size = pick (0, 9) == 0 ? (size_t) pick (0, 900) : 860;
        auto bytes = bytesOf (block, size);
        if (pick (0, 9) == 0 && size > 0)
            bytes[(size_t) pick (0, (int) size - 1)] = (char) pick (0, 255);
        auto loaded = RoutingPresets::parse (bytes.data(), bytes.size());

        // Every 50th through a file on disk too, which must read the same.
        if (n % 50 == 0)
        {
            ASSERT_TRUE (size == 0 ? file.replaceWithText ({}) : file.replaceWithData (bytes.data(), bytes.size()));
            const auto fromFile = RoutingPresets::load (file);
            EXPECT_EQ (fromFile.bytesRead, loaded.bytesRead);
            EXPECT_EQ (fromFile.corrected, loaded.corrected);
            EXPECT_TRUE (sameBlock (fromFile.block, loaded.block));
        }

        const auto where = "file " + std::to_string (n) + " of " + std::to_string (size) + " bytes";
        ASSERT_EQ (loaded.bytesRead, (int) std::min<size_t> (size, 860)) << where;
        expectSafe (loaded.block, where);
        auto again = loaded.block;
        EXPECT_TRUE (validateRoutingPreset (again)) << where;

        CNTRL_SETTINGS_BLOCK image {};
        if (size > 0)
            std::memcpy (&image, bytes.data(), std::min<size_t> (size, 860));
        if (! loaded.corrected)
        {
            EXPECT_TRUE (sameBlock (loaded.block, RoutingPresets::routingPartOf (image))) << where;
        }
        corrected += loaded.corrected ? 1 : 0;
        if (HasFailure())
            break;
    }
    // The run reached both kinds of file.
    EXPECT_GT (corrected, count / 10);
    EXPECT_LT (corrected, count);
}

}  // namespace
