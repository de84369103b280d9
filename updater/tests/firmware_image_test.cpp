// The embedded image's layout and the generator's promises, and the files
// written before an update.
#include "firmware_files.h"
#include "firmware_image.h"
#include "synthetic_firmware.h"
#include "wave_module_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CombinedFirmwareImage, LayoutAndVersion)
{
    const auto image = CombinedFirmwareImage::embedded();
    EXPECT_EQ(image.bytes.size(), 0x2DC00u);
    EXPECT_EQ(image.stcPart().size(), 56320u);
    EXPECT_EQ(image.rwaPart().size(), 131072u);
    EXPECT_EQ(std::memcmp(image.stcPart().data(), "STCSYNTH0201", 12), 0);
    EXPECT_EQ(std::memcmp(image.rwaPart().data(), "RWASYNTH0201", 12), 0);
    EXPECT_EQ(image.stcPart().size() % 32, 0u);
    EXPECT_EQ(image.rwaPart().size() % 4096, 0u);
}

TEST(CombinedFirmwareImage, GeneratorInvariants)
{
    const auto image = CombinedFirmwareImage::embedded();
    const auto stc = image.stcPart();
    // Both bytes of the STC part's 16-bit sum have their top bit set, so the
    // END reply uses both of its high-bit flags.
    unsigned sum = 0;
    for (auto b : stc) {
        sum += b;
    }
    EXPECT_NE(sum & 0x80, 0u);
    EXPECT_NE(sum & 0x8000, 0u);
    // Every chunk carries its index.
    for (std::size_t k = 1; k < stc.size() / 32; ++k) {
        ASSERT_EQ(stc[k * 32] | stc[k * 32 + 1] << 8, static_cast<int>(k)) << k;
    }
    const auto rwa = image.rwaPart();
    for (std::size_t k = 1; k < rwa.size() / 4096; ++k) {
        ASSERT_EQ(rwa[k * 4096] | rwa[k * 4096 + 1] << 8, static_cast<int>(k)) << k;
    }
    // Every top-bit pattern of a four-byte group occurs.
    bool pattern[16] = {};
    for (std::size_t i = 0; i + 4 <= stc.size(); i += 4) {
        pattern[(stc[i] >> 7) | (stc[i + 1] >> 7) << 1 | (stc[i + 2] >> 7) << 2 | (stc[i + 3] >> 7) << 3] = true;
    }
    EXPECT_TRUE(std::all_of(std::begin(pattern), std::end(pattern), [](bool b) { return b; }));
    EXPECT_EQ(synthfw::crc32(stc.data() + 32, stc.size() - 32),
              static_cast<std::uint32_t>(stc[16] | stc[17] << 8 | stc[18] << 16 | stc[19] << 24));
    // It is what the generator makes.
    EXPECT_TRUE(std::equal(image.bytes.begin(), image.bytes.end(), synthfw::makeCombinedImage("0201").begin()));
}

TEST(CombinedFirmwareImage, FlashDriverDescribesSixteenSectorsOf64K)
{
    const auto sectors = parseSectorTable(FLASH_DRIVER_IMAGE());
    ASSERT_EQ(sectors.size(), 16u);
    EXPECT_EQ(sectors.back().start, 15u * 0x10000);
    EXPECT_EQ(sectors.back().size, 0x10000u);
}

class FirmwareFilesTest : public ::testing::Test {
protected:
    juce::TemporaryFile temp;
    juce::File parent = temp.getFile();
    void SetUp() override { ASSERT_TRUE(parent.createDirectory()); }
    void TearDown() override { parent.deleteRecursively(); }
};

TEST_F(FirmwareFilesTest, PartsAreWrittenWholeEveryTime)
{
    const auto image = CombinedFirmwareImage::embedded();
    FirmwareFiles files(parent);
    ASSERT_TRUE(files.prepareFirmwareFiles({image.stcPart(), image.rwaPart()}));
    EXPECT_EQ(files.getStcFile().getSize(), 56320);
    EXPECT_EQ(files.getRwaFile().getSize(), 131072);
    EXPECT_EQ(files.getStcFile().getFileName(), "stc.bin");

    // A stale, larger file of that name is replaced, never appended to.
    ASSERT_TRUE(files.getStcFile().replaceWithText(juce::String::repeatedString("x", 70000)));
    ASSERT_TRUE(files.prepareFirmwareFiles({image.stcPart(), image.rwaPart()}));
    juce::MemoryBlock back;
    ASSERT_TRUE(files.getStcFile().loadFileAsData(back));
    ASSERT_EQ(back.getSize(), 56320u);
    EXPECT_EQ(std::memcmp(back.getData(), image.stcPart().data(), back.getSize()), 0);
}

TEST_F(FirmwareFilesTest, AFolderThatCannotBeWrittenIsReported)
{
    const auto image = CombinedFirmwareImage::embedded();
    // A file where the folder should be: nothing can be created below it.
    const juce::File blocked = parent.getChildFile("blocked");
    ASSERT_TRUE(blocked.replaceWithText("not a folder"));
    FirmwareFiles files(blocked);
    EXPECT_FALSE(files.prepareFirmwareFiles({image.stcPart(), image.rwaPart()}));
}

}  // namespace
