// The mixer model: the gain and pan laws against a table worked out from
// their written form by a separate program, the frames the model sends and
// what it keeps of them, mute-all, and the encoder's group operations.
#include "mixer_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Stands in for the device: it keeps a copy of each frame the model sends, so a test can check
// both the number and the order of the frames. Nothing is sent back, so what the model holds after
// a send comes from the model alone.
class RecordingSink : public ControlFrameSink
{
public:
    // Whole messages, the leading 0xF0 included, so the indexes 5 and 6 used in the tests count
    // from that byte.
    std::vector<std::vector<juce::uint8>> frames;

    void sendMessage (const juce::MidiMessage& m) override
    {
        // The bytes are copied, because the message may be a temporary that is gone once this call
        // returns.
        frames.emplace_back (m.getRawData(), m.getRawData() + m.getRawDataSize());
    }
};

// The level that raw gain 1 stands for on a scale where 32767 is 0 dB: 20 x log10(1 / 32767).
// Asking for -90 dB gives 32767 x 10^-4.5 = 1.04, which becomes raw 1, so a level sent as "off"
// reads back slightly below -90 and a test for off must not ask for exactly -90.
constexpr double floorReadBack = -90.30873362283398;   // raw 1

//==============================================================================
struct PanCase
{
    double level, pan, left, right;
};

// The side the pan points to keeps the full level; the other loses 90 dB times the pan, down to
// -90 at the lowest. Level -3 with pan 0.1 gives left -3 - 9 = -12 and right -3; level -45.5 with
// pan -0.5 would put the right at -90.5 and is held at -90.
constexpr PanCase panCases[] = {
    PanCase { 0.0, -1.0, 0.0, -90.0 },
    PanCase { 0.0, -0.5, 0.0, -45.0 },
    PanCase { 0.0, -0.25, 0.0, -22.5 },
    PanCase { 0.0, 0.0, 0.0, 0.0 },
    PanCase { 0.0, 0.1, -9.0, 0.0 },
    PanCase { 0.0, 0.5, -45.0, 0.0 },
    PanCase { 0.0, 1.0, -90.0, 0.0 },
    PanCase { -3.0, -1.0, -3.0, -90.0 },
    PanCase { -3.0, -0.5, -3.0, -48.0 },
    PanCase { -3.0, -0.25, -3.0, -25.5 },
    PanCase { -3.0, 0.0, -3.0, -3.0 },
    PanCase { -3.0, 0.1, -12.0, -3.0 },
    PanCase { -3.0, 0.5, -48.0, -3.0 },
    PanCase { -3.0, 1.0, -90.0, -3.0 },
    PanCase { -10.0, -1.0, -10.0, -90.0 },
    PanCase { -10.0, -0.5, -10.0, -55.0 },
    PanCase { -10.0, -0.25, -10.0, -32.5 },
    PanCase { -10.0, 0.0, -10.0, -10.0 },
    PanCase { -10.0, 0.1, -19.0, -10.0 },
    PanCase { -10.0, 0.5, -55.0, -10.0 },
    PanCase { -10.0, 1.0, -90.0, -10.0 },
    PanCase { -45.5, -1.0, -45.5, -90.0 },
    PanCase { -45.5, -0.5, -45.5, -90.0 },
    PanCase { -45.5, -0.25, -45.5, -68.0 },
    PanCase { -45.5, 0.0, -45.5, -45.5 },
    PanCase { -45.5, 0.1, -54.5, -45.5 },
    PanCase { -45.5, 0.5, -90.0, -45.5 },
    PanCase { -45.5, 1.0, -90.0, -45.5 },
    PanCase { -89.0, -1.0, -89.0, -90.0 },
    PanCase { -89.0, -0.5, -89.0, -90.0 },
    PanCase { -89.0, -0.25, -89.0, -90.0 },
    PanCase { -89.0, 0.0, -89.0, -89.0 },
    PanCase { -89.0, 0.1, -90.0, -89.0 },
    PanCase { -89.0, 0.5, -90.0, -89.0 },
    PanCase { -89.0, 1.0, -90.0, -89.0 },
    PanCase { -90.0, -1.0, -90.0, -90.0 },
    PanCase { -90.0, -0.5, -90.0, -90.0 },
    PanCase { -90.0, -0.25, -90.0, -90.0 },
    PanCase { -90.0, 0.0, -90.0, -90.0 },
    PanCase { -90.0, 0.1, -90.0, -90.0 },
    PanCase { -90.0, 0.5, -90.0, -90.0 },
    PanCase { -90.0, 1.0, -90.0, -90.0 }
};

TEST (GainLaw, PanToLevelsFollowsTheTable)
{
    for (const auto& c : panCases)
    {
        SCOPED_TRACE ("level " + std::to_string (c.level) + " pan " + std::to_string (c.pan));
        const auto levels = MixerLaw::panToLevels (c.level, c.pan);
        EXPECT_NEAR (levels.left, c.left, 1e-12);
        EXPECT_NEAR (levels.right, c.right, 1e-12);
    }
}

struct ChannelCase
{
    double left, right, level, pan;
};

// The level is the louder side and the pan is (right - left) / 90, so -20 and -40 give -20 / 90 =
// -0.222. The difference is taken before any floor: -6 and -96 give a pan of -1, where a right
// side first limited to -90 would give -0.93. With both sides at or below -90 the pan is centred,
// though -100 and -95 differ by 5 dB.
constexpr ChannelCase channelCases[] = {
    ChannelCase { -90.0, -90.0, -90.0, 0.0 },
    ChannelCase { -20.0, -40.0, -20, -0.2222222222222222 },
    ChannelCase { -40.0, -20.0, -20, 0.2222222222222222 },
    ChannelCase { 0.0, -90.0, 0, -1.0 },
    ChannelCase { -90.0, 0.0, 0, 1.0 },
    ChannelCase { 0.0, 0.0, 0, -0.0 },
    ChannelCase { -100.0, -95.0, -90.0, 0.0 },
    ChannelCase { -6.0, -96.0, -6, -1.0 },
    ChannelCase { -30.0, -30.5, -30, -0.005555555555555556 },
    ChannelCase { 3.0, -87.0, 3, -1.0 }
};

TEST (GainLaw, LevelsToChannelFollowsTheTable)
{
    for (const auto& c : channelCases)
    {
        SCOPED_TRACE ("left " + std::to_string (c.left) + " right " + std::to_string (c.right));
        const auto channel = MixerLaw::levelsToChannel (c.left, c.right);
        EXPECT_NEAR (channel.level, c.level, 1e-12);
        EXPECT_NEAR (channel.pan, c.pan, 1e-12);
    }
}

TEST (GainLaw, PanOfTheChannelReproducesItsLevels)
{
    // Away from the floor the two laws invert each other.
    for (const auto& c : channelCases)
    {
        // A side at the floor has lost its true distance from the other: -6 and -96 become level
        // -6 with pan -1, which turns back into -6 and -90. The case of 3 and -87 stays in, as 3 -
        // 90 is still above the floor.
        if (c.left <= -90.0 || c.right <= -90.0)
            continue;

        const auto levels = MixerLaw::panToLevels (c.level, c.pan);
        EXPECT_NEAR (levels.left, c.left, 1e-9);
        EXPECT_NEAR (levels.right, c.right, 1e-9);
    }
}

// The levels of a stereo pair and the balance its control shows at present, with the level and
// balance it should show next. With one side off, many balances give the same two levels, so the
// present one decides whether the control may stay where it is.
struct BalanceCase
{
    const char* name;
    double left, right, present, minBalance, maxBalance, level, balance;
};

// With left off and right at -30, a present balance of 0.9 would put the left at -30 - 81 = -111,
// held at -90, so it fits and is kept. A present 0.5 would put it at -75, which is not off, so the
// balance is worked out anew as 60 / 90. The last row does the same with the level that raw 1
// reads back as, which must count as off too.
constexpr BalanceCase balanceCases[] = {
    { "PresentKeptWhenItReproducesOneSideOff", -90.0, -30.0, 0.9,  -1.0, 1.0,  -30.0, 0.9 },
    { "FormulaWhenPresentDoesNot",             -90.0, -30.0, 0.5,  -1.0, 1.0,  -30.0, 60.0 / 90.0 },
    { "PresentIgnoredWithBothSidesOn",         -20.0, -40.0, 0.9,  -1.0, 1.0,  -20.0, -20.0 / 90.0 },
    { "CentredWithBothSidesOff",               -95.0, -90.0, 0.7,  -1.0, 1.0,  -90.0, 0.0 },
    { "ClampedToTheControlsRange",               0.0, -90.0, 0.0,  -0.5, 0.5,    0.0, -0.5 },
    { "RightSideOffKeepsFullLeftPan",          -12.0, -90.0, -1.0, -1.0, 1.0,  -12.0, -1.0 },
    { "DevicesOffReadBackKeepsPresent",        floorReadBack, -30.0, 0.9, -1.0, 1.0, -30.0, 0.9 },
};

TEST (GainLaw, LevelAndBalanceForTwoLevels)
{
    for (const auto& c : balanceCases)
    {
        SCOPED_TRACE (c.name);
        const auto shown = MixerLaw::levelAndBalanceFor (c.left, c.right, -90.0, c.present, c.minBalance, c.maxBalance);
        EXPECT_NEAR (shown.level, c.level, 1e-12);
        EXPECT_NEAR (shown.pan, c.balance, 1e-12);
    }
}

TEST (GainLaw, EncoderPositionRunsFromCentreToTheEnd)
{
    EXPECT_EQ (MixerLaw::encoderPosition (0.0), 61);
    // The position is cut down to a whole number, not rounded: 86.9 x 61 / 86 is 61.6 and still
    // gives 61.
    EXPECT_EQ (MixerLaw::encoderPosition (-0.9), 61);
    EXPECT_EQ (MixerLaw::encoderPosition (-43.0), 91);     // 129 x 61 / 86 = 91.5
    EXPECT_EQ (MixerLaw::encoderPosition (-86.0), 122);
    EXPECT_EQ (MixerLaw::encoderPosition (-86.7), 122);
}

//==============================================================================
TEST (MixerModel, StartsWithTheDefaultMatrix)
{
    RecordingSink sink;
    MixerModel model (sink);

    for (int s = 0; s < 8; ++s)
        for (int d = 0; d < 6; ++d)
        {
            // Sources 0 and 1 feed destinations 0 and 1 and also 2 and 3, each on its own side;
            // every other cross point is off.
            const bool on = (s == 0 && (d == 0 || d == 2)) || (s == 1 && (d == 1 || d == 3));
            EXPECT_EQ (model.m_sourceVolumeArray[s][d], on ? 0.0 : -90.0) << s << " " << d;
            EXPECT_FALSE (model.m_sourceMuteArray[s][d]);
        }

    // Building the model sends nothing; the device hears of the matrix only through a later send.
    EXPECT_TRUE (sink.frames.empty());
}

// The model keeps the level as the device's raw gain can express it, not the level asked for, so
// that a later report from the device agrees with it.
TEST (MixerModel, SendCrossPointKeepsWhatTheDeviceWasTold)
{
    RecordingSink sink;
    MixerModel model (sink);

    model.sendCrossPoint (3, 4, -90.0, true, false);
    // With the last argument true the model leaves its own mute entry alone, although the mute
    // passed in is true.
    model.sendCrossPoint (5, 1, -6.0, true, true);
    model.sendCrossPoint (6, 2, 12.0, false, false);

    EXPECT_DOUBLE_EQ (model.m_sourceVolumeArray[3][4], floorReadBack);
    EXPECT_TRUE (model.m_sourceMuteArray[3][4]);
    // -6 dB is 32767 x 0.501187 = 16422.4; raw 16422 reads back as -6.0002.
    EXPECT_NEAR (model.m_sourceVolumeArray[5][1], -6.000212666958634, 1e-9);
    EXPECT_FALSE (model.m_sourceMuteArray[5][1]);
    // 12 dB is beyond the raw range and ends at twice the 0 dB value, which is 6.02 dB.
    EXPECT_NEAR (model.m_sourceVolumeArray[6][2], 6.020599913279624, 1e-9);

    ASSERT_EQ (sink.frames.size(), 3u);
    // The address byte holds the destination above bit 3 and the source in the low three bits,
    // here 35.
    EXPECT_EQ (sink.frames[0][5], (4 << 3) | 3);
    // Only the mute bit is set, since raw gain 1 leaves nothing for the upper gain bits that share
    // this byte.
    EXPECT_EQ (sink.frames[0][6], 0x40);
}

TEST (MixerModel, SendMixMatrixSendsEveryCrossPointSourceBySource)
{
    RecordingSink sink;
    MixerModel model (sink);
    model.m_sourceMuteArray[7][5] = true;

    model.sendMixMatrix();

    ASSERT_EQ (sink.frames.size(), 48u);
    for (int s = 0; s < 8; ++s)
        for (int d = 0; d < 6; ++d)
        {
            // The destination runs fastest, so source 7 to destination 5 is frame 7 x 6 + 5 = 47,
            // the last one.
            const auto& f = sink.frames[(size_t) (s * 6 + d)];
            EXPECT_EQ (f[5], (d << 3) | s);
            EXPECT_EQ ((f[6] & 0x40) != 0, s == 7 && d == 5);
        }

    // Sending changes the model as well: cross points that stood at exactly -90 now hold the
    // read-back level, while 0 dB is exact in raw form and stays 0.
    EXPECT_DOUBLE_EQ (model.m_sourceVolumeArray[2][2], floorReadBack);
    EXPECT_EQ (model.m_sourceVolumeArray[0][0], 0.0);
}

TEST (MixerModel, SendOutputVolumesSetsTheSectionsOutputsAndSendsAllSix)
{
    RecordingSink sink;
    MixerModel model (sink);
    model.m_outputMuteArray[4] = true;
    model.m_outputVolumeArray[5] = -20.0;

    // The first level and balance set outputs 0 and 1, the second pair outputs 2 and 3. Outputs 4
    // and 5 keep their levels but are sent along.
    model.sendOutputVolumes (-10.0, 0.5, -3.0, -1.0);

    EXPECT_EQ (model.m_outputVolumeArray[0], -55.0);
    EXPECT_EQ (model.m_outputVolumeArray[1], -10.0);
    EXPECT_EQ (model.m_outputVolumeArray[2], -3.0);
    // -3 - 90 is held at -90. Unlike a cross point, an output keeps the level asked for and not
    // its read-back.
    EXPECT_EQ (model.m_outputVolumeArray[3], -90.0);
    EXPECT_EQ (model.m_outputVolumeArray[5], -20.0);

    ASSERT_EQ (sink.frames.size(), 6u);
    for (int o = 0; o < 6; ++o)
    {
        // Output frames share one address byte, above the highest cross-point address (5 << 3) | 7
        // = 0x2F; the output number and the mute bit 0x04 are in the next byte.
        EXPECT_EQ (sink.frames[(size_t) o][5], 0x67);
        EXPECT_EQ (sink.frames[(size_t) o][6] >> 3, o);
        EXPECT_EQ ((sink.frames[(size_t) o][6] & 0x04) != 0, o == 4);
    }
}

TEST (MixerModel, MuteAllKeepsTheFirstBackupAndRestoresOnlyMutesStillOn)
{
    RecordingSink sink;
    MixerModel model (sink);
    model.m_sourceMuteArray[2][3] = true;
    model.m_sourceMuteArray[4][0] = true;
    model.m_outputMuteArray[1] = true;

    model.setMuteAll (true);
    model.m_sourceMuteArray[6][1] = false;      // no effect: engaged again below
    // Engaging again mutes everything once more but must not take a new backup: it would record
    // the mutes that mute-all itself set, and the release would then leave them on.
    model.setMuteAll (true);
    EXPECT_TRUE (model.isMuteAllEngaged());
    EXPECT_TRUE (model.m_sourceMuteArray[6][1]);

    model.m_sourceMuteArray[4][0] = false;      // released by hand during mute-all
    // A mute stays on only if it was on before mute-all and is still on now. Cross point 2/3 meets
    // both; 4/0 was released by hand, and the rest were not muted before.
    model.setMuteAll (false);

    for (int s = 0; s < 8; ++s)
        for (int d = 0; d < 6; ++d)
            EXPECT_EQ (model.m_sourceMuteArray[s][d], s == 2 && d == 3) << s << " " << d;
    for (int o = 0; o < 6; ++o)
        EXPECT_EQ (model.m_outputMuteArray[o], o == 1);

    EXPECT_FALSE (model.isMuteAllEngaged());
    // A release with mute-all not engaged changes nothing.
    model.setMuteAll (false);
    EXPECT_TRUE (model.m_sourceMuteArray[2][3]);
}

TEST (MixerModel, CopyTargetMixCopiesEverySourceOntoTheOtherPair)
{
    RecordingSink sink;
    MixerModel model (sink);
    for (int s = 0; s < 8; ++s)
    {
        // Each source and side gets its own level, so a mixed-up row or swapped sides would show.
        // Target 0 is columns 2 and 3, target 1 columns 0 and 1.
        model.m_sourceVolumeArray[s][2] = -1.0 - s;
        model.m_sourceVolumeArray[s][3] = -20.0 - s;
        model.m_sourceMuteArray[s][3] = (s % 3) == 0;
    }

    model.copyTargetMix (0, 1);

    for (int s = 0; s < 8; ++s)
    {
        // The levels are copied as they are, without passing through the raw gain, so they compare
        // exactly.
        EXPECT_EQ (model.m_sourceVolumeArray[s][0], -1.0 - s);
        EXPECT_EQ (model.m_sourceVolumeArray[s][1], -20.0 - s);
        EXPECT_FALSE (model.m_sourceMuteArray[s][0]);
        EXPECT_EQ (model.m_sourceMuteArray[s][1], (s % 3) == 0);
        EXPECT_EQ (model.m_sourceVolumeArray[s][4], -90.0);
    }
}

TEST (MixerModel, LinkingTheInputsPutsEachOnItsSideAtTheMeanLevel)
{
    RecordingSink sink;
    MixerModel model (sink);
    model.m_sourceVolumeArray[2][2] = -6.0;     // input 1, target 0's left
    model.m_sourceVolumeArray[2][3] = -20.0;
    model.m_sourceVolumeArray[3][3] = -12.0;    // input 2, target 0's right
    model.m_sourceMuteArray[3][2] = true;

    // Only each input's own side counts: (-6 + -12) / 2 = -9, and the -20 on input 1's right is
    // ignored. The mean itself is returned, while the cross points hold its nearest raw gain,
    // hence the tolerance below.
    EXPECT_EQ (model.linkInputs (0, true), -9.0);

    EXPECT_NEAR (model.m_sourceVolumeArray[2][2], -9.0, 0.001);
    EXPECT_DOUBLE_EQ (model.m_sourceVolumeArray[2][3], floorReadBack);
    EXPECT_DOUBLE_EQ (model.m_sourceVolumeArray[3][2], floorReadBack);
    EXPECT_NEAR (model.m_sourceVolumeArray[3][3], -9.0, 0.001);
    // Linking moves levels only; a mute set before stays.
    EXPECT_TRUE (model.m_sourceMuteArray[3][2]);
    ASSERT_EQ (sink.frames.size(), 4u);
    EXPECT_EQ (sink.frames[2][6], 0x40);        // input 2 left: floor, still muted

    // Unlinking spreads the louder side to all four.
    model.m_sourceVolumeArray[3][3] = -3.0;
    EXPECT_EQ (model.linkInputs (0, false), -3.0);
    for (auto [s, d] : { std::pair { 2, 2 }, { 2, 3 }, { 3, 2 }, { 3, 3 } })
        EXPECT_NEAR (model.m_sourceVolumeArray[s][d], -3.0, 0.001) << s << " " << d;

    // Levels from elsewhere are limited to the controls' range.
    model.m_sourceVolumeArray[0][0] = 4.0;
    model.m_sourceVolumeArray[2][0] = 4.0;
    model.m_sourceVolumeArray[3][1] = 2.0;
    // The mean of 4 and 2 is above 0 dB, the top of the range, so 0 is returned.
    EXPECT_EQ (model.linkInputs (1, true), 0.0);
}

//==============================================================================
class GroupOperations : public ::testing::Test
{
protected:
    // Declared before the model, which is constructed from it.
    RecordingSink sink;
    MixerModel model { sink };

    void SetUp() override
    {
        // Target 0's columns 2 and 3; the input rows 2 and 3.
        model.m_sourceVolumeArray[2][2] = -1.2;
        model.m_sourceVolumeArray[2][3] = -86.7;    // whole-dB part -86
        model.m_sourceVolumeArray[3][2] = -90.0;    // off
        model.m_sourceVolumeArray[3][3] = -0.5;     // whole-dB part 0
    }
};

TEST_F (GroupOperations, MaxAndMinOverTheCrossPointsThatAreOn)
{
    // The caller's values are the starting points: the search only moves the maximum up and the
    // minimum down from them.
    double max = -90.0, min = 0.0;
    model.groupMaxLevel (MixerModel::inputRows, 2, 3, max);
    model.groupMinLevel (MixerModel::inputRows, 2, 3, min);
    // Levels count by their whole-dB part, so -0.5 gives 0 and -86.7 gives -86; the cross point at
    // -90 is off and left out, or the minimum would be -90.
    EXPECT_EQ (max, 0.0);
    EXPECT_EQ (min, -86.0);

    double none = -90.0;
    model.groupMaxLevel (MixerModel::inputRows, 4, 5, none);
    // With every cross point off, the starting value comes back unchanged.
    EXPECT_EQ (none, -90.0);
}

TEST_F (GroupOperations, RaiseLeavesOffAndFullUntouchedAndStopsAtZero)
{
    double master = -0.4;
    model.groupRaise (MixerModel::inputRows, 2, 3, master, 1.0);

    EXPECT_NEAR (model.m_sourceVolumeArray[2][2], -0.2, 1e-12);
    EXPECT_NEAR (model.m_sourceVolumeArray[2][3], -85.7, 1e-12);
    EXPECT_EQ (model.m_sourceVolumeArray[3][2], -90.0);
    // Its whole-dB part is 0, so it already counts as full and is not moved up to 0.
    EXPECT_EQ (model.m_sourceVolumeArray[3][3], -0.5);
    // The master is limited by its exact value instead: -0.4 + 1 = 0.6 is held at 0.
    EXPECT_EQ (master, 0.0);
}

TEST_F (GroupOperations, LowerStopsAtMinus86AndLeavesOffUntouched)
{
    double master = -85.5;
    model.groupLower (MixerModel::inputRows, 2, 3, master, 1.0);

    EXPECT_NEAR (model.m_sourceVolumeArray[2][2], -2.2, 1e-12);
    // -86.7 already lies below the stop, so lowering it sets it to -86, slightly louder than
    // before. The stop stays above -90 so that lowering a group never turns a cross point off.
    EXPECT_EQ (model.m_sourceVolumeArray[2][3], -86.0);
    EXPECT_EQ (model.m_sourceVolumeArray[3][2], -90.0);
    EXPECT_NEAR (model.m_sourceVolumeArray[3][3], -1.5, 1e-12);
    EXPECT_EQ (master, -86.0);
}

} // namespace
