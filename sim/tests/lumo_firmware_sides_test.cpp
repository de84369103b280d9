// The device's boot model, its update and flash sides, and their storage.
#include "device_firmware.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A part with the header the device checks (the device's own reading of it).
Bytes Part(std::uint32_t size, const char* magic, const char* version)
{
    Bytes part(size);
    for (std::uint32_t i = 32; i < size; ++i) {
        part[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    std::memcpy(part.data(), magic, 8);
    std::memcpy(part.data() + 8, version, 4);
    for (int k = 0; k < 4; ++k) {
        part[12 + k] = static_cast<std::uint8_t>(size >> (8 * k));
    }
    const std::uint32_t crc = Crc32(std::span(part).subspan(32));
    for (int k = 0; k < 4; ++k) {
        part[16 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
    }
    return part;
}

Bytes Group(std::uint32_t v)
{
    std::uint8_t in[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    Bytes out;
    UpdateSide::EncodeGroup(in, out);
    return out;
}

Bytes Data(std::uint32_t n, std::uint8_t fill)
{
    Bytes payload{static_cast<std::uint8_t>(n & 0x7F), static_cast<std::uint8_t>(n >> 7), 0x20};
    for (int g = 0; g < 8; ++g) {
        const Bytes group = Group(fill * 0x01010101u);
        payload.insert(payload.end(), group.begin(), group.end());
    }
    return UpdateSide::Frame(0x04, payload);
}

class FirmwareSidesTest : public ::testing::Test {
protected:
    DeviceFirmwareSettings settings;
    std::vector<Bytes> replies;
    std::unique_ptr<DeviceFirmware> device;

    void Make()
    {
        device = std::make_unique<DeviceFirmware>(settings, [this](std::span<const std::uint8_t> b) {
            replies.emplace_back(b.begin(), b.end());
        });
    }
    void SetUp() override { Make(); }
    Bytes Last() { return replies.empty() ? Bytes{} : replies.back(); }
    void Start()
    {
        device->Receive(UpdateSide::Frame(0x01, Bytes{0x00}));
        device->Receive(UpdateSide::Frame(0x3F, Bytes{0x01, 0x01}));
        device->AdvanceTo(device->NowUs() + 400'000);
        replies.clear();
    }
};

TEST_F(FirmwareSidesTest, BootModelRunsAValidApplicationOtherwiseTheBootLoader)
{
    EXPECT_FALSE(device->RunningApplication());
    EXPECT_EQ(device->Control(), nullptr);
    device->Provision(Part(kApplicationBytes, "STCSYNTH", "0105"), Part(0x20000, "RWASYNTH", "0107"));
    EXPECT_TRUE(device->RunningApplication());
    EXPECT_EQ(device->StcVersion(), "0105");
    EXPECT_EQ(device->RwaVersion(), "0107");

    // The version query of the control side answers with the header's digits.
    device->Receive(Bytes{0xF0, 0x00, 0x21, 0x5C, 0x34, 0x79, 0x00, 0xF7});
    const Bytes version = Last();
    ASSERT_EQ(version.size(), 11u);
    EXPECT_EQ(Bytes(version.begin() + 6, version.begin() + 10), (Bytes{'0', '1', '0', '5'}));

    // A connect hands the MCU to the boot loader: the control side falls silent.
    device->Receive(UpdateSide::Frame(0x01, Bytes{0x00}));
    EXPECT_FALSE(device->RunningApplication());
    replies.clear();
    device->Receive(Bytes{0xF0, 0x00, 0x21, 0x5C, 0x34, 0x79, 0x00, 0xF7});
    EXPECT_TRUE(replies.empty());

    // A damaged application is not run after the next power-on.
    device->ProgramFlash().FlipBit(kBootRegionBytes + 1000, 2);
    device->PowerOff();
    device->PowerOn();
    EXPECT_FALSE(device->RunningApplication());
}

TEST_F(FirmwareSidesTest, TheBootRegionCannotBeWritten)
{
    McuProgramFlash flash;
    const Bytes before(flash.BootRegion().begin(), flash.BootRegion().end());
    EXPECT_FALSE(flash.Program(0x2BF0, Bytes(32, 0x00)));
    EXPECT_FALSE(flash.Program(0, Bytes(1, 0x00)));
    EXPECT_EQ(flash.BootWriteAttempts(), 2u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), flash.BootRegion().begin()));
    EXPECT_TRUE(flash.Program(kBootRegionBytes, Bytes(32, 0x0F)));
    EXPECT_FALSE(flash.Program(McuProgramFlash::Size() - 16, Bytes(32, 0x00)));
}

TEST_F(FirmwareSidesTest, ForeignOrDamagedFramesCountAsViolations)
{
    device->Receive(Bytes{0xF0, 0x00, 0x21, 0x5D, 0x35, 0x01, 0x00, 0x00, 0xF7});   // another maker
    device->Receive(Bytes{0xF0, 0x00, 0x21, 0x5C, 0x35, 0x81, 0x00, 0x00, 0xF7});   // a top bit inside
    device->Receive(Bytes{0xF0, 0x00, 0x21, 0x5C, 0x36, 0x01, 0x00, 0x00, 0xF7});   // no such target
    Bytes badSum = UpdateSide::Frame(0x01, Bytes{0x00});
    badSum[badSum.size() - 2] ^= 1;
    device->Receive(badSum);
    EXPECT_EQ(device->Counters().protocolViolations, 4u);
    EXPECT_TRUE(replies.empty());
}

TEST_F(FirmwareSidesTest, UpdateSidePlacesByNumberAndAsksToStepBack)
{
    device->Receive(Data(0, 0x11));
    EXPECT_EQ(device->Counters().dataBeforeStart, 1u);
    EXPECT_TRUE(replies.empty());
    Start();
    device->Receive(Data(0, 0x11));
    EXPECT_EQ(Last()[7], 0);
    device->Receive(Data(0, 0x11));   // again: acknowledged, not written twice
    EXPECT_EQ(Last()[7], 0);
    device->Receive(Data(5, 0x22));   // ahead of 1: step back five
    EXPECT_EQ(Last()[7], 5);
    device->Receive(Data(300, 0x22)); // far ahead: capped
    EXPECT_EQ(Last()[7], 127);
    device->Receive(Data(1, 0x80));
    EXPECT_EQ(Last()[7], 0);
    EXPECT_EQ(device->Counters().chunksWritten, 2u);
    EXPECT_EQ(device->ProgramFlash().Application()[32], 0x80);
    EXPECT_EQ(device->ProgramFlash().Application()[64], 0xFF);

    // END: the sum of the named bytes, the same for a resend.
    Bytes end{0x05};
    const Bytes g = Group(64);
    end.insert(end.end(), g.begin(), g.end());
    device->Receive(UpdateSide::Frame(0x05, end));
    const Bytes first = Last();
    device->Receive(UpdateSide::Frame(0x05, end));
    EXPECT_EQ(Last(), first);
    const unsigned sum = 32 * 0x11 + 32 * 0x80;
    EXPECT_EQ(first[8] | (first[7] & 1) << 7, static_cast<int>(sum & 0xFF));
    EXPECT_EQ(first[9] | ((first[7] >> 1) & 1) << 7, static_cast<int>(sum >> 8));
    EXPECT_EQ(device->Counters().protocolViolations, 0u);
}

TEST_F(FirmwareSidesTest, FlashSideNeedsItsDriverAndAnswersEachStepOnce)
{
    Bytes block(4096 * 8 / 7 + 16);
    auto blockFrame = [](const Bytes& data) {
        Bytes payload;
        for (std::size_t at = 0; at < data.size(); at += 7) {
            const std::size_t m = std::min<std::size_t>(7, data.size() - at);
            std::uint8_t high = 0;
            for (std::size_t j = 0; j < m; ++j) {
                payload.push_back(data[at + j] & 0x7F);
                high |= static_cast<std::uint8_t>((data[at + j] >> 7) << (m - 1 - j));
            }
            payload.push_back(high);
        }
        return FlashSide::Frame(0x01, payload);
    };
    auto status = [&] { return replies.empty() ? -1 : static_cast<int>(Last()[6]); };

    device->Receive(blockFrame(Bytes(4096, 0x00)));   // no driver: refused
    EXPECT_EQ(status(), 3);
    device->Receive(FlashSide::Frame(0x04, Bytes{0, 0, 0, 0}));
    EXPECT_EQ(status(), 3);

    Bytes driver(4096, 0);
    std::memcpy(driver.data(), "LUMOFLDR", 8);
    driver[8] = 0x16; driver[9] = 0x20; driver[10] = 0xC2;
    replies.clear();
    device->Receive(FlashSide::Frame(0x03, {}));      // no reply
    EXPECT_TRUE(replies.empty());
    device->Receive(blockFrame(driver));
    EXPECT_EQ(status(), 0);
    device->Receive(FlashSide::Frame(0x05, Bytes{0, 0}));
    EXPECT_EQ(status(), 0);

    // Erase takes its time; what comes meanwhile waits its turn.
    replies.clear();
    device->Receive(FlashSide::Frame(0x04, Bytes{0, 0x02, 0, 0}));   // 0x10000
    device->Receive(FlashSide::Frame(0x02, Bytes{0, 0x02, 0, 0, 0}));
    device->Receive(blockFrame(Bytes(4096, 0x5A)));
    EXPECT_TRUE(replies.empty());
    device->AdvanceTo(device->NowUs() + 200'000);
    ASSERT_EQ(replies.size(), 1u);
    device->AdvanceTo(device->NowUs() + 20'000);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(device->Flash().Bytes()[0x10000], 0x5A);
    EXPECT_EQ(device->Flash().EraseCount(1), 1u);
    EXPECT_EQ(device->Flash().EraseCount(0), 0u);

    // A read: the block at the address, then the next one for each acknowledgement.
    replies.clear();
    device->Receive(FlashSide::Frame(0x02, Bytes{0, 0x02, 0, 0, 1}));
    ASSERT_EQ(replies.size(), 1u);
    Bytes read;
    ASSERT_TRUE(FlashSide::DecodeBlock(std::span<const std::uint8_t>(Last()).subspan(6, Last().size() - 7), read));
    EXPECT_EQ(read, Bytes(4096, 0x5A));
    EXPECT_EQ(Last(), blockFrame(Bytes(4096, 0x5A)));
    device->Receive(FlashSide::Frame(0x00, Bytes{0}));
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(FlashSide::DecodeBlock(std::span<const std::uint8_t>(Last()).subspan(6, Last().size() - 7), read));
    EXPECT_EQ(read, Bytes(4096, 0xFF));
    ASSERT_EQ(device->Flash().Size(), 0x100000u);
    device->Receive(FlashSide::Frame(0x02, Bytes{0, 0x1F, 0x70, 0, 1}));   // the flash's last block, none after it
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(Last().size(), 4689u);
    device->Receive(FlashSide::Frame(0x00, Bytes{0}));
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(status(), 3);

    device->Receive(FlashSide::Frame(0x04, Bytes{0, 0, 0x10, 0}));   // not a sector start
    EXPECT_EQ(status(), 3);
    device->Receive(FlashSide::Frame(0x08, Bytes{4}));
    EXPECT_EQ(Last(), FlashSide::Frame(0x09, Bytes{4}));
    EXPECT_EQ(device->Counters().protocolViolations, 0u);
}

TEST(NorFlashTest, ProgramOnlyClearsBitsAndStuckBitsStay)
{
    NorFlash flash({{{0x1000, 4}}});
    EXPECT_EQ(flash.Size(), 0x4000u);
    ASSERT_TRUE(flash.Program(0x10, Bytes{0xF0}));
    ASSERT_TRUE(flash.Program(0x10, Bytes{0x3C}));
    EXPECT_EQ(flash.Bytes()[0x10], 0x30);
    flash.SetStuckBit(0x20, 0, false);
    flash.EraseSector(0);
    EXPECT_EQ(flash.Bytes()[0x20], 0xFE);
    EXPECT_EQ(flash.Bytes()[0x10], 0xFF);
    EXPECT_FALSE(flash.Program(0x3FFF, Bytes{0, 0}));
    EXPECT_EQ(flash.SectorStartingAt(0x2000), 2);
    EXPECT_EQ(flash.SectorStartingAt(0x2001), -1);
}

}  // namespace
}  // namespace sim::test
