// The two protocols' encodings against the reference vectors, and the
// receive side's refusal of everything that is not a well-formed reply.
#include "update_frame.h"
#include "wave_module_frame.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
const ManufacturerId kZeroMaker{{0, 0, 0}};

TEST(UpdateFrameCodec, ConnectFrameMatchesTheReferenceVector)
{
    EXPECT_EQ(UpdateFrame::connect(kZeroMaker), (Bytes{0xF0, 0, 0, 0, 0x35, 0x01, 0x00, 0x26, 0xF7}));
    EXPECT_EQ(sysExChecksum(nullptr, 0), 0);
    const std::uint8_t b[] = {0xF0, 0x7F, 0x10};
    EXPECT_EQ(sysExChecksum(b, -1), 0);
    EXPECT_EQ(sysExChecksum(b, 3), (0xF0 + 0x7F + 0x10) & 0xFF & 0x7F);
}

TEST(UpdateFrameCodec, SevenBitGroupVectors)
{
    std::uint8_t out[5];
    SevenBitGroup::encode({0x80, 0x01, 0xFF, 0x7F}, out);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x05, 0x00, 0x01, 0x7F, 0x7F}));
    SevenBitGroup::encodeValue(0xDC00, out);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x02, 0x00, 0x5C, 0x00, 0x00}));
    SevenBitGroup::encodeValue(0x2C20, out);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x00, 0x20, 0x2C, 0x00, 0x00}));

    std::uint8_t back[4];
    ASSERT_TRUE(SevenBitGroup::decode(Bytes{0x05, 0x00, 0x01, 0x7F, 0x7F}, back));
    EXPECT_EQ(Bytes(back, back + 4), (Bytes{0x80, 0x01, 0xFF, 0x7F}));
    EXPECT_FALSE(SevenBitGroup::decode(Bytes{0x15, 0, 0, 0, 0}, back));
    EXPECT_FALSE(SevenBitGroup::decode(Bytes{0x00, 0x80, 0, 0, 0}, back));
    EXPECT_FALSE(SevenBitGroup::decode(Bytes{0x00, 0, 0}, back));
}

TEST(UpdateFrameCodec, FramesCarryTheirLayout)
{
    const auto end = UpdateFrame::end(kZeroMaker, 0xDC00);
    EXPECT_EQ(Bytes(end.begin() + 5, end.end() - 2), (Bytes{0x05, 0x05, 0x02, 0x00, 0x5C, 0x00, 0x00}));
    EXPECT_EQ(end.size(), 14u);
    EXPECT_EQ(UpdateFrame::start(kZeroMaker).size(), 10u);
    EXPECT_EQ(UpdateFrame::read(kZeroMaker).size(), 10u);
    EXPECT_EQ(UpdateFrame::setAddress(kZeroMaker, 0x2C20)[7], 0x00);

    std::array<std::uint8_t, 32> chunk{};
    chunk.fill(0xFF);
    const auto data = UpdateFrame::data(kZeroMaker, 200, chunk);
    ASSERT_EQ(data.size(), 51u);
    EXPECT_EQ(data[6], 0x48);
    EXPECT_EQ(data[7], 0x01);
    EXPECT_EQ(data[8], 0x20);
    EXPECT_EQ(data[49], sysExChecksum(data.data(), 49));
    // No number, however wrong, puts a byte with its top bit into the frame.
    for (int n : {-5, 16384, 1 << 20}) {
        const auto f = UpdateFrame::data(kZeroMaker, n, chunk);
        for (std::size_t i = 1; i + 1 < f.size(); ++i) {
            EXPECT_LT(f[i], 0x80) << "n " << n << " byte " << i;
        }
    }
}

TEST(UpdateFrameCodec, EndReplyChecksumBits)
{
    const Bytes frame{0xF0, 0, 0, 0, 0x35, 0x05, 0x00, 0x03, 0x12, 0x34, 0x00, 0xF7};
    const auto reply = UpdateFrame::parseReply(frame, kZeroMaker);
    ASSERT_TRUE(reply);
    EXPECT_EQ(UpdateFrame::endChecksum(*reply), 0xB492);
}

TEST(UpdateFrameCodec, RepliesAreReadOnlyWithinTheFrame)
{
    struct Case {
        const char* name;
        Bytes frame;
        bool parses;
    };
    const Bytes ok{0xF0, 0, 0, 0, 0x35, 0x04, 0x00, 0x00, 0x39, 0xF7};
    Bytes longFrame(101, 0x01);
    longFrame.front() = 0xF0;
    longFrame.back() = 0xF7;
    longFrame[4] = 0x35;
    const Case cases[] = {
        {"ack", ok, true},
        {"other maker", {0xF0, 0, 0, 1, 0x35, 0x04, 0x00, 0x00, 0x39, 0xF7}, false},
        {"other target", {0xF0, 0, 0, 0, 0x34, 0x04, 0x00, 0x00, 0x39, 0xF7}, false},
        {"top bit inside", {0xF0, 0, 0, 0, 0x35, 0x04, 0x80, 0x00, 0x39, 0xF7}, false},
        {"no F7", {0xF0, 0, 0, 0, 0x35, 0x04, 0x00, 0x00, 0x39}, false},
        {"too short", {0xF0, 0, 0, 0, 0x35, 0x04, 0xF7}, false},
        {"over 100 bytes", longFrame, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateFrame::parseReply(c.frame, kZeroMaker).has_value(), c.parses) << c.name;
    }
    // A short END or READ reply yields nothing rather than bytes past its end.
    const Bytes shortEnd{0xF0, 0, 0, 0, 0x35, 0x05, 0x00, 0x03, 0x00, 0xF7};
    EXPECT_FALSE(UpdateFrame::endChecksum(*UpdateFrame::parseReply(shortEnd, kZeroMaker)));
    const Bytes shortRead{0xF0, 0, 0, 0, 0x35, 0x06, 0x00, 0x01, 0x02, 0x00, 0xF7};
    EXPECT_FALSE(UpdateFrame::readData(*UpdateFrame::parseReply(shortRead, kZeroMaker)));
}

TEST(WaveModuleCodec, SevenPlusOneGroupVectors)
{
    Bytes out;
    SevenPlusOneGroup::encode(Bytes{0x80, 0, 0, 0, 0, 0, 0x81}, out);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0x41}));
    out.clear();
    SevenPlusOneGroup::encode(Bytes{0xFF}, out);
    EXPECT_EQ(out, (Bytes{0x7F, 0x01}));

    Bytes back;
    ASSERT_TRUE(SevenPlusOneGroup::decode(Bytes{0, 0, 0, 0, 0, 0, 0x01, 0x41, 0x7F, 0x01}, back));
    EXPECT_EQ(back, (Bytes{0x80, 0, 0, 0, 0, 0, 0x81, 0xFF}));
    back.clear();
    EXPECT_FALSE(SevenPlusOneGroup::decode(Bytes{0x01}, back));
    EXPECT_FALSE(SevenPlusOneGroup::decode(Bytes{0x01, 0x02}, back));   // a 1-byte group's top-bit byte has one bit
}

TEST(WaveModuleCodec, ABlockFrameIs4689Bytes)
{
    std::array<std::uint8_t, WAVE_BLOCK_SIZE> block;
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    const auto frame = WaveModuleFrame::blockData(kZeroMaker, block);
    ASSERT_EQ(frame.size(), 4689u);
    EXPECT_EQ(frame[4], 0x7D);
    EXPECT_EQ(frame[5], 0x01);
    Bytes back;
    ASSERT_TRUE(SevenPlusOneGroup::decode(std::span(frame).subspan(6, frame.size() - 7), back));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), back.begin()));
    EXPECT_EQ(back.size(), WAVE_BLOCK_SIZE);
}

TEST(WaveModuleCodec, WordAddressesMostSignificantFirst)
{
    std::uint8_t out[4];
    WaveModuleFrame::encodeWordAddress(0x10000 / 2, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x02, 0x00, 0x00}));
    WaveModuleFrame::encodeWordAddress(0xF0000 / 2, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x1E, 0x00, 0x00}));
    EXPECT_EQ(WaveModuleFrame::eraseSector(kZeroMaker, 0).size(), 11u);
    EXPECT_EQ(WaveModuleFrame::blockStart(kZeroMaker, 0, false).size(), 12u);
    EXPECT_EQ(WaveModuleFrame::flashCheck(kZeroMaker, 0), (Bytes{0xF0, 0, 0, 0, 0x7D, 0x05, 0, 0, 0xF7}));
    EXPECT_EQ(WaveModuleFrame::identify(kZeroMaker, 3), (Bytes{0xF0, 0, 0, 0, 0x7D, 0x08, 0x03, 0xF7}));
    EXPECT_EQ(WaveModuleFrame::loadStart(kZeroMaker).size(), 7u);
}

TEST(WaveModuleCodec, OnlyWellFormedFlashRepliesAreTaken)
{
    struct Case {
        const char* name;
        Bytes frame;
        bool parses;
    };
    const Case cases[] = {
        {"status", {0xF0, 0, 0, 0, 0x7D, 0x00, 0x00, 0xF7}, true},
        {"identify", {0xF0, 0, 0, 0, 0x7D, 0x09, 0x02, 0xF7}, true},
        {"identify long reads", {0xF0, 0, 0, 0, 0x7D, 0x09, 0x02, 0x01, 0xF7}, true},
        {"control frame cmd 00", {0xF0, 0, 0, 0, 0x34, 0x00, 0x00, 0xF7}, false},
        {"other maker", {0xF0, 0, 1, 0, 0x7D, 0x00, 0x00, 0xF7}, false},
        {"status too long", {0xF0, 0, 0, 0, 0x7D, 0x00, 0x00, 0x00, 0xF7}, false},
        {"short", {0xF0, 0, 0, 0, 0x7D, 0x00, 0xF7}, false},
        {"top bit", {0xF0, 0, 0, 0, 0x7D, 0x00, 0x83, 0xF7}, false},
        {"unknown command", {0xF0, 0, 0, 0, 0x7D, 0x06, 0x00, 0xF7}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaveModuleFrame::parseReply(c.frame, kZeroMaker).has_value(), c.parses) << c.name;
    }
}

TEST(WaveModuleCodec, ReadBlocksAreTakenWholeOrNotAtAll)
{
    Bytes block(WAVE_BLOCK_SIZE);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8));
    }
    const Bytes frame = WaveModuleFrame::blockData(kZeroMaker, std::span<const std::uint8_t, WAVE_BLOCK_SIZE>(block.data(), WAVE_BLOCK_SIZE));
    ASSERT_EQ(frame.size(), WAVE_BLOCK_FRAME_SIZE);
    EXPECT_TRUE(WaveModuleFrame::parseReply(frame, kZeroMaker).has_value());
    EXPECT_EQ(WaveModuleFrame::parseReadBlock(frame, kZeroMaker), std::optional<Bytes>(block));

    Bytes cut = frame;
    cut.erase(cut.end() - 2);
    Bytes topBit = frame;
    topBit[100] |= 0x80;
    Bytes highGroup = frame;
    highGroup[frame.size() - 2] = 0x7F;   // the last group holds one byte: only bit 0 may be set
    Bytes otherMaker = frame;
    otherMaker[2] = 1;
    for (const Bytes& bad : {cut, topBit, highGroup, otherMaker}) {
        EXPECT_FALSE(WaveModuleFrame::parseReadBlock(bad, kZeroMaker).has_value());
    }
    EXPECT_EQ(WaveModuleFrame::readAcknowledge(kZeroMaker), (Bytes{0xF0, 0, 0, 0, 0x7D, 0x00, 0x00, 0xF7}));
}

Bytes Table(std::initializer_list<std::pair<int, int>> pairs, bool terminate = true, std::size_t size = 4096)
{
    Bytes image(size, 0);
    std::size_t at = 16;
    for (auto [kb, count] : pairs) {
        image[at] = kb & 0xFF;
        image[at + 1] = kb >> 8;
        image[at + 2] = count & 0xFF;
        image[at + 3] = count >> 8;
        at += 4;
    }
    if (!terminate) {
        for (; at + 4 <= size; at += 4) {
            image[at] = 4;
            image[at + 2] = 1;
        }
    }
    return image;
}

TEST(WaveModulePlan, SectorTableIsReadWithinTheImage)
{
    EXPECT_EQ(parseSectorTable(Table({{64, 16}})).size(), 16u);
    EXPECT_TRUE(parseSectorTable(Table({})).empty());
    const auto mixed = parseSectorTable(Table({{4, 8}, {64, 15}}));
    ASSERT_EQ(mixed.size(), 23u);
    EXPECT_EQ(mixed[8].start, 0x8000u);
    EXPECT_EQ(mixed[8].size, 0x10000u);
    // No terminator: the table ends with the image.
    EXPECT_EQ(parseSectorTable(Table({}, false, 64)).size(), (64u - 16) / 4);
    EXPECT_TRUE(parseSectorTable(Bytes(10, 0xFF)).empty());
}

TEST(WaveModulePlan, ProgramPlans)
{
    const auto uniform = parseSectorTable(Table({{64, 16}}));
    const auto mixed = parseSectorTable(Table({{4, 8}, {64, 15}}));
    struct Case {
        const char* name;
        const std::vector<FlashSector>* sectors;
        std::uint32_t start;
        std::uint64_t file;
        int failure, first, end;
        std::uint32_t length;
        bool cutToFlashEnd;
    };
    const Case cases[] = {
        {"RWA part: sectors 0 and 1", &uniform, 0, 0x20000, 0, 0, 2, 0x20000, false},
        {"end rounds up to a sector", &uniform, 0, 0x20001, 0, 0, 3, 0x20001, false},
        {"start inside a sector", &uniform, 0x1000, 0x1000, 13, 0, 0, 0, false},
        {"start at a later sector", &uniform, 0x30000, 0x100, 0, 3, 4, 0x100, false},
        {"cut at the flash end", &uniform, 0xF0000, 0x20000, 0, 15, 16, 0x10000, true},
        {"empty file", &uniform, 0, 0, 14, 0, 0, 0, false},
        {"mixed geometry", &mixed, 0x4000, 0x5000, 0, 4, 9, 0x5000, false},
    };
    for (const Case& c : cases) {
        const ProgramPlan plan = planProgram(*c.sectors, c.start, c.file, 0x800000);
        EXPECT_EQ(plan.failureCode, c.failure) << c.name;
        if (c.failure == 0) {
            EXPECT_EQ(plan.firstSector, c.first) << c.name;
            EXPECT_EQ(plan.endSector, c.end) << c.name;
            EXPECT_EQ(plan.length, c.length) << c.name;
            EXPECT_EQ(plan.cutToFlashEnd, c.cutToFlashEnd) << c.name;
        }
    }
}

}  // namespace
