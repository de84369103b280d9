/*
 * Checks a ring of fixed-size frames: what init writes into the header, how counts follow from the
 * two indices, and which slots reads, writes and region queries touch. Most copy tests use a
 * 16-frame ring small enough to trace by hand, with the indices set directly and the slots
 * numbered beforehand. A region query is compared with the table first, and the matching copy then
 * has to use the same slots. Counts alone are tested at the full stream length, where no frame
 * storage is needed.
 */
#include "frame_fifo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ring_harness.h"

namespace
{

using ringtest::GuardedBuffer;
using ringtest::StereoFrame;

// Fills a header before init, so a field that init skips still shows this pattern.
constexpr uint8_t kUntouched = 0xA5;

FRAME_FIFO UntouchedHeader()
{
    FRAME_FIFO fifo;
    memset(&fifo, kUntouched, sizeof(fifo));
    return fifo;
}

// The unnamed namespace matters here: the ASIO ring test has its own InitCase with other members,
// and two such types under one name would clash when linked into one program.
struct InitCase
{
    const char* Name;
    int32_t Capacity;
    // Size of a whole frame in bytes, over all its channels.
    int32_t FrameSize;
    bool NullStorage;
    int32_t Result;
    // Both masks are compared only for accepted cases; the refused rows carry 0 as filler.
    int32_t IndexMask;
    int32_t SlotMask;
};

class FrameFifoInit : public ::testing::TestWithParam<InitCase>
{
};

// A refused FIFO is left exactly as it was; an accepted one has every header field set, the
// padding word aside, which nobody writes.
TEST_P(FrameFifoInit, SetsTheWholeHeaderOrNothing)
{
    const InitCase& c = GetParam();
    // Much smaller than most accepted cases describe: the stream case alone spans 32768 * 8 bytes.
    // This works because the clear flag below is 0, so init only computes addresses. With the flag
    // set, init would write past this array.
    uint8_t storage[64];
    FRAME_FIFO fifo = UntouchedHeader();
    const FRAME_FIFO before = fifo;

    // Two channels of 3 bytes do not add up to the frame sizes in the table, yet those cases are
    // accepted: init stores the values as given and does not check them against each other.
    const int32_t result = FifoInit(&fifo, c.FrameSize, c.Capacity, c.NullStorage ? nullptr : storage, 2, 3, 0);

    ASSERT_EQ(result, c.Result);
    if (result != 0)
    {
        // Comparing raw bytes covers the padding and reserved fields too, so a refusal must come
        // before the first store into the header.
        EXPECT_EQ(memcmp(&fifo, &before, sizeof(fifo)), 0);
        return;
    }
    EXPECT_EQ(fifo.Capacity, c.Capacity);
    EXPECT_EQ(fifo.WriteIndex, 0);
    EXPECT_EQ(fifo.ReadIndex, 0);
    EXPECT_EQ(fifo.IndexMask, c.IndexMask);
    EXPECT_EQ(fifo.SlotMask, c.SlotMask);
    EXPECT_EQ(fifo.FrameSize, c.FrameSize);
    EXPECT_EQ(fifo.Data, storage);
    EXPECT_EQ(fifo.Channels, 2u);
    // The OR is zero only if all three reserved bytes are zero.
    EXPECT_EQ(fifo.Reserved1[0] | fifo.Reserved1[1] | fifo.Reserved1[2], 0u);
    EXPECT_EQ(fifo.BytesPerSample, 3u);
    EXPECT_EQ(fifo.Padding, before.Padding);
    // One past the last frame. The factors are widened first so that the product is not limited to
    // 32 bits.
    EXPECT_EQ(fifo.DataEnd, storage + static_cast<size_t>(c.Capacity) * static_cast<size_t>(c.FrameSize));
    uint64_t validWord;
    // Reads eight raw bytes at offset 64, which pins the position of the flag as well as its
    // value: the result is 1 only if the neighbouring bytes are zero too.
    memcpy(&validWord, reinterpret_cast<const uint8_t*>(&fifo) + 64, sizeof(validWord));
    EXPECT_EQ(validWord, 1u);
    EXPECT_EQ(fifo.Reserved2, 0u);
}

// The index mask is 2n - 1, so 32768 frames give 0xFFFF. A capacity of 2^30 is the largest
// possible one, as its mask 0x7FFFFFFF is the highest int32_t. INT32_MIN has a single bit set and
// looks like a power of two when taken as unsigned, so the sign has to be checked as well.
INSTANTIATE_TEST_SUITE_P(
    Capacities, FrameFifoInit,
    ::testing::Values(InitCase{"WaveRtStream", FRAME_FIFO_LENGTH, 8, false, 0, 0xFFFF, 0x7FFF},
                      InitCase{"OneFrame", 1, 8, false, 0, 1, 0},
                      InitCase{"PeriodElements", 4, 2048 * 24, false, 0, 7, 3},
                      InitCase{"LargestIndexMask", 1 << 30, 1, false, 0, 0x7FFFFFFF, (1 << 30) - 1},
                      InitCase{"NotAPowerOfTwo", 3, 8, false, -1, 0, 0},
                      InitCase{"Zero", 0, 8, false, -1, 0, 0},
                      InitCase{"Negative", -8, 8, false, -1, 0, 0},
                      InitCase{"SignBitOnly", INT32_MIN, 8, false, -1, 0, 0},
                      InitCase{"ZeroFrameSize", 16, 0, false, -1, 0, 0},
                      InitCase{"NoStorage", 16, 8, true, -1, 0, 0}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return info.param.Name; });

TEST(FrameFifo, InitClearsTheStorageOnlyWhenAsked)
{
    for (const int32_t clear : {0, 1})
    {
        GuardedBuffer storage(16 * sizeof(StereoFrame));
        // Neither zero nor the guard value, so cleared, untouched and overrun bytes stay distinct.
        memset(storage.Begin(), 0xEE, 16 * sizeof(StereoFrame));
        FRAME_FIFO fifo = UntouchedHeader();

        ASSERT_EQ(FifoInit(&fifo, sizeof(StereoFrame), 16, storage.Begin(), 2, 4, clear), 0);

        const uint8_t expected = clear != 0 ? 0x00 : 0xEE;
        for (uint8_t* p = storage.Begin(); p != storage.End(); ++p)
        {
            ASSERT_EQ(*p, expected) << "clear flag " << clear;
        }
        EXPECT_TRUE(storage.GuardsIntact());
    }
}

// A FIFO of 16 stereo frames in fenced storage, with the indices set by hand.
class FrameFifoSixteen : public ::testing::Test
{
protected:
    static constexpr int32_t n = 16;

    // The storage is zeroed here (last argument 1); tests that need recognisable frames number the
    // slots afterwards.
    void SetUp() override { ASSERT_EQ(FifoInit(&fifo_, sizeof(StereoFrame), n, storage_.Begin(), 2, 4, 1), 0); }

    StereoFrame* Slots() { return reinterpret_cast<StereoFrame*>(storage_.Begin()); }
    // Returns void* so that it compares directly with the addresses from the region functions.
    void* SlotAddress(int32_t slot) { return Slots() + slot; }
    // Takes pairs that correct use could never produce, such as write 0 and read 1, which the
    // clamping cases need.
    void SetIndices(int32_t write, int32_t read)
    {
        fifo_.WriteIndex = write;
        fifo_.ReadIndex = read;
    }
    // The left sample holds the slot number and the right one its complement, so a frame copied
    // out names its slot and shows whether both halves belong together.
    void NumberTheSlots()
    {
        for (int32_t slot = 0; slot < n; ++slot)
        {
            Slots()[slot] = StereoFrame{static_cast<uint32_t>(slot), ~static_cast<uint32_t>(slot)};
        }
    }

    GuardedBuffer storage_{n * sizeof(StereoFrame)};
    // Left uninitialised by the constructor; SetUp fills it before a test body runs.
    FRAME_FIFO fifo_;
};

enum class Side
{
    Read,
    Write
};

struct RegionCase
{
    const char* Name;
    Side Direction;
    int32_t WriteIndex;
    int32_t ReadIndex;
    // May exceed what is held or free, or be negative; Count is what the call must grant.
    int32_t Wanted;
    int32_t Count;
    // Expected even when Count is 0, since the first region still points at the slot of the
    // operation's own index.
    int32_t FirstSlot;
    int32_t FirstCount;
    int32_t SecondCount;
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would add a second Test base.
class FrameFifoRegions : public FrameFifoSixteen, public ::testing::WithParamInterface<RegionCase>
{
};

// The regions a case reports, and then the copy of the same case: frames come out of (go into)
// the first region and then the second, in that order, the operation's own index moves by the
// count and nothing else in the storage changes.
TEST_P(FrameFifoRegions, SplitAtTheEndAndCopyInRingOrder)
{
    const RegionCase& c = GetParam();
    NumberTheSlots();
    SetIndices(c.WriteIndex, c.ReadIndex);

    void* first = nullptr;
    void* second = reinterpret_cast<void*>(1);
    int32_t firstCount = -1;
    int32_t secondCount = -1;
    // The query runs before the copy and must leave both indices alone; otherwise the copy below
    // would start from a different state than the table describes.
    const int32_t count = c.Direction == Side::Read
                              ? FifoGetReadRegions(&fifo_, c.Wanted, &first, &firstCount, &second, &secondCount)
                              : FifoGetWriteRegions(&fifo_, c.Wanted, &first, &firstCount, &second, &secondCount);
    EXPECT_EQ(count, c.Count);
    EXPECT_EQ(first, SlotAddress(c.FirstSlot));
    EXPECT_EQ(firstCount, c.FirstCount);
    EXPECT_EQ(second, c.SecondCount != 0 ? SlotAddress(0) : nullptr);
    EXPECT_EQ(secondCount, c.SecondCount);
    EXPECT_EQ(fifo_.WriteIndex, c.WriteIndex);
    EXPECT_EQ(fifo_.ReadIndex, c.ReadIndex);

    // A negative request must not reach the vector's size, where -3 would turn into a huge
    // unsigned number.
    std::vector<StereoFrame> buffer(c.Wanted > 0 ? c.Wanted : 0);
    std::vector<uint32_t> expectedSlots;
    for (int32_t i = 0; i < c.Count; ++i)
    {
        // Lists the slots in copy order. With first slot 12, first count 4 and count 10 this gives
        // 12 to 15, then 0 to 5.
        expectedSlots.push_back(static_cast<uint32_t>(i < c.FirstCount ? c.FirstSlot + i : i - c.FirstCount));
    }

    if (c.Direction == Side::Read)
    {
        ASSERT_EQ(FifoRead(&fifo_, buffer.data(), c.Wanted), c.Count);
        for (int32_t i = 0; i < c.Count; ++i)
        {
            EXPECT_EQ(buffer[i].Left, expectedSlots[i]) << "frame " << i;
            EXPECT_EQ(buffer[i].Right, ~expectedSlots[i]) << "frame " << i;
        }
        // The index wraps at 32, not at 16: from 30, a read of 5 frames ends at 35 & 31 = 3.
        EXPECT_EQ(fifo_.ReadIndex, (c.ReadIndex + c.Count) & (2 * n - 1));
        EXPECT_EQ(fifo_.WriteIndex, c.WriteIndex);
    }
    else
    {
        for (size_t i = 0; i < buffer.size(); ++i)
        {
            // Values from 1000 and 2000 on differ from the slot numbers and from their
            // complements.
            buffer[i] = StereoFrame{1000 + static_cast<uint32_t>(i), 2000 + static_cast<uint32_t>(i)};
        }
        ASSERT_EQ(FifoWrite(&fifo_, buffer.data(), c.Wanted), c.Count);
        // Built from the numbered slots, with only the granted ones replaced, so a write into a
        // slot outside the regions fails the comparison too.
        std::vector<StereoFrame> expected(n);
        for (int32_t slot = 0; slot < n; ++slot)
        {
            expected[slot] = StereoFrame{static_cast<uint32_t>(slot), ~static_cast<uint32_t>(slot)};
        }
        for (int32_t i = 0; i < c.Count; ++i)
        {
            expected[expectedSlots[i]] = buffer[i];
        }
        for (int32_t slot = 0; slot < n; ++slot)
        {
            EXPECT_EQ(Slots()[slot].Left, expected[slot].Left) << "slot " << slot;
            EXPECT_EQ(Slots()[slot].Right, expected[slot].Right) << "slot " << slot;
        }
        EXPECT_EQ(fifo_.WriteIndex, (c.WriteIndex + c.Count) & (2 * n - 1));
        EXPECT_EQ(fifo_.ReadIndex, c.ReadIndex);
    }
    EXPECT_TRUE(storage_.GuardsIntact());
}

// n = 16: IndexMask 31, SlotMask 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFifoRegions,
    ::testing::Values(
        // name, side, WriteIndex, ReadIndex, wanted -> count, first slot, first count, second count
        RegionCase{"ReadSplitsFourFromTheEndSixFromTheStart", Side::Read, 22, 12, 10, 10, 12, 4, 6},
        RegionCase{"ReadEndingExactlyAtTheEndDoesNotSplit", Side::Read, 16, 12, 4, 4, 12, 4, 0},
        RegionCase{"ReadOfMoreThanHeldGetsWhatIsHeld", Side::Read, 5, 3, 10, 2, 3, 2, 0},
        RegionCase{"ReadOfEmptyRingGetsNothing", Side::Read, 7, 7, 4, 0, 7, 0, 0},
        RegionCase{"ReadOfFullRingGetsAllOfIt", Side::Read, 4, 20, 99, 16, 4, 12, 4},
        RegionCase{"ReadAcrossTheIndexWrap", Side::Read, 3, 30, 5, 5, 14, 2, 3},
        RegionCase{"ReadOfNegativeCountGetsNothing", Side::Read, 10, 0, -3, 0, 0, 0, 0},
        RegionCase{"WriteSplitsAtTheEnd", Side::Write, 12, 12, 10, 10, 12, 4, 6},
        RegionCase{"WriteIntoFullRingWritesNothing", Side::Write, 20, 4, 5, 0, 4, 0, 0},
        RegionCase{"WriteIntoTheLastFreeSlot", Side::Write, 31, 16, 4, 1, 15, 1, 0},
        RegionCase{"WriteFillsTheEmptyRing", Side::Write, 9, 9, 16, 16, 9, 7, 9},
        RegionCase{"WriteAcrossTheIndexWrap", Side::Write, 30, 20, 8, 6, 14, 2, 4},
        // A pair further apart than n counts as full: the consumer gets n frames at most and
        // the producer no room.
        RegionCase{"ReadWithIndicesTooFarApart", Side::Read, 0, 1, 40, 16, 1, 15, 1},
        RegionCase{"WriteWithIndicesTooFarApart", Side::Write, 0, 1, 40, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.Name; });

struct CountCase
{
    int32_t WriteIndex;
    int32_t ReadIndex;
    // Frames held. The free count is not listed, since it must be the length minus this.
    int32_t Held;
};

TEST(FrameFifo, AvailableCountsOfTheWaveRtFifo)
{
    FRAME_FIFO fifo;
    // One byte is enough because the test only computes counts; the clear flag has to be 0 and no
    // frame may be copied here.
    uint8_t storage[1];
    ASSERT_EQ(FifoInit(&fifo, sizeof(StereoFrame), FRAME_FIFO_LENGTH, storage, 2, 4, 0), 0);
    // The difference is masked with 0xFFFF and cut to 32768. For 5 and 0xFFFE it masks to 7. In
    // the last row 0x6DCBA987 masks to 0xA987, which is 43399 and so counts as full.
    const CountCase cases[] = {
        {0, 0, 0},
        {FRAME_FIFO_LENGTH, 0, FRAME_FIFO_LENGTH}, // full: n written, none read
        {5, 0xFFFE, 7},                            // the write index has wrapped past 2n
        {0xFFFF, 0xFFFF, 0},
        {0x10005, 0, 5},                           // bits above the index mask are ignored
        {0, 1, FRAME_FIFO_LENGTH},                 // too far apart: counted as full
        {0x7FFFFFFF, 0x12345678, FRAME_FIFO_LENGTH},
    };
    for (const CountCase& c : cases)
    {
        fifo.WriteIndex = c.WriteIndex;
        fifo.ReadIndex = c.ReadIndex;
        EXPECT_EQ(FifoReadAvailable(&fifo), c.Held) << "W " << c.WriteIndex << " R " << c.ReadIndex;
        EXPECT_EQ(FifoWriteAvailable(&fifo), FRAME_FIFO_LENGTH - c.Held) << "W " << c.WriteIndex << " R " << c.ReadIndex;
    }
}

TEST_F(FrameFifoSixteen, ResetEmptiesTheRingAndMarksItValid)
{
    const StereoFrame frames[10] = {};
    // Ten frames in and three out leave the indices at 10 and 3, both nonzero, so the reset has
    // something to undo.
    ASSERT_EQ(FifoWrite(&fifo_, frames, 10), 10);
    StereoFrame out[3];
    ASSERT_EQ(FifoRead(&fifo_, out, 3), 3);
    // Comes after the write, which put zero frames into the first ten slots.
    NumberTheSlots();
    // Cleared by hand so that the check below proves that the reset sets it again.
    fifo_.Valid = 0;

    FifoReset(&fifo_);

    EXPECT_EQ(fifo_.WriteIndex, 0);
    EXPECT_EQ(fifo_.ReadIndex, 0);
    EXPECT_EQ(fifo_.Valid, 1u);
    EXPECT_EQ(FifoReadAvailable(&fifo_), 0);
    EXPECT_EQ(FifoWriteAvailable(&fifo_), n);
    for (int32_t slot = 0; slot < n; ++slot)
    {
        EXPECT_EQ(Slots()[slot].Left, static_cast<uint32_t>(slot)) << "reset must not touch the frames";
    }
}

TEST_F(FrameFifoSixteen, ClearZeroesTheStorageAndKeepsTheIndices)
{
    NumberTheSlots();
    // 21 and 9 mean 12 frames held. They stay held after the clear, but read as silence.
    SetIndices(21, 9);

    FifoClear(&fifo_);

    for (uint8_t* p = storage_.Begin(); p != storage_.End(); ++p)
    {
        ASSERT_EQ(*p, 0);
    }
    EXPECT_TRUE(storage_.GuardsIntact());
    EXPECT_EQ(fifo_.WriteIndex, 21);
    EXPECT_EQ(fifo_.ReadIndex, 9);
}

TEST(FrameFifo, NullFifoIsIgnored)
{
    FifoReset(nullptr);
    FifoClear(nullptr);
    FifoAdvanceRead(nullptr, 1);
    FifoAdvanceWrite(nullptr, 1);
    StereoFrame frame{};
    EXPECT_EQ(FifoRead(nullptr, &frame, 1), 0);
    EXPECT_EQ(FifoWrite(nullptr, &frame, 1), 0);
    EXPECT_EQ(FifoReadAvailable(nullptr), 0);
    // Zero rather than a full length of free space, so a producer without a FIFO sees no room.
    EXPECT_EQ(FifoWriteAvailable(nullptr), 0);
    // Non-null and -1 beforehand, so the zeros and nulls expected below must come from the call.
    void* first = &frame;
    void* second = &frame;
    int32_t firstCount = -1;
    int32_t secondCount = -1;
    EXPECT_EQ(FifoGetReadRegions(nullptr, 4, &first, &firstCount, &second, &secondCount), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(firstCount, 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(secondCount, 0);
}

} // namespace
