// The panel's headless core: input configuration, the mix encoder, what the
// device reports, the strip records, the selection of mix targets and the
// refreshes that set the controls from the model, and the core's timers.
#include "panel_test_support.h"

namespace
{

using namespace panel_test;
using Slider = MixerView::Slider;
using Toggle = MixerView::Toggle;
using Combo = MixerView::Combo;

// The initialiser runs before main, which registers the environment before any test starts.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment (new JuceMessageThread);

// GoogleTest builds a new fixture for each test, so every test starts with a fresh core, default
// mix and empty sink.
class PanelCoreTest : public ::testing::Test
{
protected:
    // The sink and view are declared before the core, which is built on them: members are
    // constructed in this order and destroyed in reverse.
    RecordingSink sink;
    RecordingView view;
    PanelCore core { sink, view };

    double gain (int s, int d) const { return core.model.m_sourceVolumeArray[s][d]; }

    // This sends a frame as well as setting the model, so tests that check frames clear the sink
    // after their setup. Several of them read the level back with gain() and compare with that,
    // not with the number passed in.
    void setGain (int s, int d, double dB)
    {
        core.model.sendCrossPoint (s, d, dB, false, false);
    }

    // The first value is the command, the rest its payload. Calling handleAsyncUpdate() directly
    // empties the queue at once, so the effects are there on return without running the message
    // loop.
    void receive (std::initializer_list<int> commandAndPayload)
    {
        core.deviceMessageReceived (messageOf (frame (commandAndPayload)));
        core.getIncomingQueue().handleAsyncUpdate();
    }

    // Calls the callbacks directly instead of waiting for their intervals. Each timer is checked
    // when its turn comes, so one started by an earlier callback still fires in the same pass if
    // it stands later in the list.
    void fireTimers()
    {
        for (auto id : { TIMER_REFRESH_STRIPS, TIMER_REFRESH_OUTPUTS, TIMER_RESEND_OUTPUTS, TIMER_RESEND_MATRIX })
            if (core.isTimerRunning (id))
                core.timerCallback (id);
    }
};

//==============================================================================
struct InputConfigCase
{
    const char* name;
    int value;
    // Given to the view before the report arrives; the two fields at the end are what the view
    // must show afterwards.
    bool phantomEnabled;
    // The combo as text: each item with its id, and a star on the selected one.
    const char* list;
    bool phantomVisible, phantomOn;
};

// Between the two line rows only bit 0x08 differs, and it moves the selection to Hi-Z. Between the
// first two microphone rows only 0x04 differs, and it turns 48 V on. The last row shows that a
// disabled button is hidden while its toggle still follows the device.
const InputConfigCase inputConfigCases[] = {
    { "LineInput",                 0x03, true,  "LINE=1*,HI-Z=2", false, false },
    { "LineInputOnHiZ",            0x0B, true,  "LINE=1,HI-Z=2*", false, false },
    { "MicrophoneWith48V",         0x04, true,  "MIC=3*",         true,  true },
    { "MicrophoneWithout48V",      0x00, true,  "MIC=3*",         true,  false },
    { "MicrophoneButtonDisabled",  0x04, false, "MIC=3*",         false, true },
};

TEST_F (PanelCoreTest, InputConfigurationRebuildsTheInputsList)
{
    for (const auto& c : inputConfigCases)
    {
        SCOPED_TRACE (c.name);
        for (int input = 0; input < 2; ++input)
        {
            view.phantomEnabled[input] = c.phantomEnabled;
            // Starts as on, so the rows that expect it off prove that the report switched it off.
            view.setToggle (Toggle::phantom, 0, input, true);
            receive ({ CTRL_INPUT_CONFIG + input, c.value });

            EXPECT_EQ (view.describeCombo (input == 0 ? Combo::input1 : Combo::input2), c.list);
            EXPECT_EQ (view.phantomVisible[input], c.phantomVisible);
            EXPECT_EQ (view.getToggle (Toggle::phantom, 0, input), c.phantomOn);
        }
    }

    // Reports only set the controls. Sending them back would have the panel answer the device with
    // its own state.
    EXPECT_TRUE (sink.frames.empty());
}

TEST_F (PanelCoreTest, ARememberedLineTypeTheDeviceDoesNotHaveIsSentAgain)
{
    core.applyInputConfig (0x04, 0);          // input 1: microphone with 48 V
    core.setRememberedInputType (1, 2);       // input 2 was left on Hi-Z
    view.setToggle (Toggle::phantom, 0, 0, true);

    // The device reports a line input without Hi-Z, which disagrees with the remembered item 2.
    // The remembered type wins: the list shows Hi-Z, and the types of both inputs are sent, 0x04
    // for 48 V on input 1 and 0x08 for Hi-Z on input 2.
    receive ({ CTRL_INPUT_CONFIG + 1, 0x03 });
    EXPECT_EQ (view.describeCombo (Combo::input2), "LINE=1,HI-Z=2*");
    EXPECT_EQ (sink.frames, (std::vector<Bytes> { frame ({ 0x40, 0x04 }), frame ({ 0x41, 0x08 }) }));

    // Once the device agrees nothing more is sent; a type never chosen is not sent either.
    sink.frames.clear();
    receive ({ CTRL_INPUT_CONFIG + 1, 0x0B });
    core.setRememberedInputType (1, 0);
    receive ({ CTRL_INPUT_CONFIG + 1, 0x03 });
    EXPECT_TRUE (sink.frames.empty());
}

TEST_F (PanelCoreTest, InputTypesPhaseAndLoopbackFramesFollowTheControls)
{
    core.setupInputTypeCombo (Combo::input1, 2, 2);
    core.setupInputTypeCombo (Combo::input2, 1, 3);
    // Both remembers the type and sends both inputs at once, which is why the first pair of frames
    // comes before the 48 V toggle is set.
    core.inputTypeSelected (1, 3);
    view.setToggle (Toggle::phantom, 0, 1, true);
    core.sendInputTypes();
    view.selectComboItem (Combo::input1, 1);
    core.sendInputTypes();

    view.setToggle (Toggle::phase, 0, 1, true);
    core.sendPhaseInvert();

    // A selection of 0 falls back to the first item, here id 4. The second call picks id 5, which
    // the loopback frame carries as 0x04.
    core.setupInputTypeCombo (Combo::loopbackSource, 3, 0);
    EXPECT_EQ (view.describeCombo (Combo::loopbackSource), "Line=4*,HP=5");
    core.setupInputTypeCombo (Combo::loopbackSource, 3, 5);
    core.loopbackSourceSelected();

    EXPECT_EQ (core.getRememberedInputType (1), 3);
    EXPECT_EQ (view.loopbackChanges, 1);
    // Input 1 goes from 0x08 to 0x00 when its combo moves from item 2 to item 1, while input 2
    // keeps 0x04 from the 48 V toggle. The phase frame carries 0x08 for the second input alone.
    EXPECT_EQ (sink.frames, (std::vector<Bytes> {
        frame ({ 0x40, 0x08 }), frame ({ 0x41, 0x00 }),     // the 48 V button was still off
        frame ({ 0x40, 0x08 }), frame ({ 0x41, 0x04 }),
        frame ({ 0x40, 0x00 }), frame ({ 0x41, 0x04 }),
        frame ({ 0x62, 0x08 }),
        frame ({ 0x65, 0x04 }) }));
}

//==============================================================================
TEST_F (PanelCoreTest, EncoderRaisesTheComputerSideAndSendsWhatItMoved)
{
    setGain (0, 2, -10.0);
    setGain (1, 3, -20.0);
    setGain (2, 2, -5.0);
    setGain (5, 2, -95.0);          // off: stays
    const auto daw1 = gain (0, 2), daw2 = gain (1, 3), vc2 = gain (5, 2), in1 = gain (2, 2);
    sink.frames.clear();

    // The last byte is the side, here 1, which raises the computer's rows. The encoder message
    // that follows relies on it, as it does not name a side itself.
    receive ({ CTRL_ENCODER_TARGET, 1, 1 });
    receive ({ CTRL_MIX_ENCODER, 0, 0, 40 });

    EXPECT_EQ (gain (0, 2), daw1 + 1.0);
    EXPECT_EQ (gain (1, 3), daw2 + 1.0);
    EXPECT_EQ (gain (5, 2), vc2);
    EXPECT_EQ (gain (2, 2), in1);
    // The position follows the loudest cross-point's whole dB after the step.
    const auto position = 122 - MixerLaw::encoderPosition (MixerLaw::wholeDb (daw1) + 1);
    EXPECT_EQ (core.getEncoderPosition(), position);
    // Cross-points that did not move are not sent, so two frames and the answer with the new
    // position are all there is.
    EXPECT_EQ (sink.frames, (std::vector<Bytes> {
        bytesOf (ControlFrame::crossPoint (0, 2, daw1 + 1.0, false, false)),
        bytesOf (ControlFrame::crossPoint (1, 3, daw2 + 1.0, false, false)),
        frame ({ CTRL_MIX_ENCODER, 0, 0, position }) }));

    // The strip shows the new mix.
    EXPECT_NEAR (view.getSliderValue (Slider::stripLevel, 0, 2), daw1 + 1.0, 1e-12);
}

TEST_F (PanelCoreTest, EncoderLowersTheOtherSideOnceOneIsFull)
{
    setGain (2, 2, -5.0);
    setGain (3, 3, -30.0);
    const auto in1 = gain (2, 2), in2 = gain (3, 3);
    sink.frames.clear();

    // "DAW 1" and "DAW 2" are at 0 dB already: side 1 lowers the inputs.
    core.applyMixEncoder (1, 0);
    EXPECT_EQ (gain (2, 2), in1 - 1.0);
    EXPECT_EQ (gain (3, 3), in2 - 1.0);
    // The loudest input went from -5 to -6 dB, so this is 92 * 61 / 86 = 65 in whole numbers. The
    // step back to -5 dB below gives 91 * 61 / 86 = 64.
    EXPECT_EQ (core.getEncoderPosition(), (6 + 86) * 61 / 86);

    // Side 0 raises the inputs back while their loudest is below 0 dB.
    core.applyMixEncoder (0, 0);
    EXPECT_NEAR (gain (2, 2), in1, 1e-9);
    EXPECT_EQ (core.getEncoderPosition(), (5 + 86) * 61 / 86);
    // Each of the two steps sends two moved cross-points and one position: 2 * (2 + 1) = 6.
    EXPECT_EQ (sink.frames.size(), 6u);
}

TEST_F (PanelCoreTest, EncoderWithoutAKnownSideOnlyAnswersTheKeptPosition)
{
    const auto before = core.model.m_sourceVolumeArray[0][2];
    receive ({ CTRL_MIX_ENCODER, 0, 0, 10 });          // no target report yet: side -1

    EXPECT_EQ (core.model.m_sourceVolumeArray[0][2], before);
    // The answer is the position the core starts with, 61, and not the 10 the device sent.
    EXPECT_EQ (sink.frames, (std::vector<Bytes> { frame ({ CTRL_MIX_ENCODER, 0, 0, 61 }) }));

    core.resetEncoderState (false);
    EXPECT_EQ (core.getEncoderSide(), -1);
}

TEST_F (PanelCoreTest, EncoderStepsEverySelectedTarget)
{
    setGain (0, 2, -10.0);
    setGain (1, 3, -30.0);
    // The copy comes first, so the level set on the next line gives the headphone mix a loudest
    // cross-point of its own.
    core.selectChannel (1, true);       // the headphone mix joins and takes the "Out" mix
    setGain (0, 0, -20.0);
    sink.frames.clear();

    core.applyMixEncoder (1, 0);
    // Each target steps from its own level: -10 to -9 dB in the first mix and -20 to -19 dB in the
    // headphones. There is one position for both, taken from the -19.
    EXPECT_NEAR (gain (0, 2), -9.0, 0.01);
    EXPECT_NEAR (gain (0, 0), -19.0, 0.01);
    EXPECT_EQ (core.getEncoderPosition(), 122 - MixerLaw::encoderPosition (MixerLaw::wholeDb (gain (0, 0))));   // the last target's
}

//==============================================================================
TEST_F (PanelCoreTest, DeviceReportsFillTheDeviceInfo)
{
    // The zero ends the text and is not part of the serial number.
    receive ({ CTRL_SERIAL_NUMBER, 'L', 'I', '2', '-', '9', 0 });
    receive ({ CTRL_STC_VERSION, '0', '2', '0', '1' });
    receive ({ CTRL_RWA_VERSION, '0', '1', '0', '7' });
    receive ({ CTRL_LEVEL_METER, 15, 0x7F });
    receive ({ CTRL_MIDI_SETTINGS, 0x3D });
    receive ({ CTRL_ENCODER_TARGET, 1, 0 });

    EXPECT_EQ (core.deviceInfo.serialNumber, "LI2-9");
    // The last three characters are packed by their ASCII codes, the first of them highest: '2',
    // '0', '1' become 0x32, 0x30, 0x31. The leading '0' does not show in the value.
    EXPECT_EQ (core.deviceInfo.stcVersion, 0x323031u);
    EXPECT_EQ (core.deviceInfo.rwaVersion, 0x313037u);
    EXPECT_EQ (core.meterLevels[15], 0x7F);
    EXPECT_EQ (view.repaintedMeters, std::vector<int> { 15 });
    // 0x3D splits into its low two bits, 0x01, for the steady lamps and the four bits above them,
    // 0x3C, for activity.
    EXPECT_EQ (core.deviceInfo.ledSteady, 0x01);
    EXPECT_EQ (core.deviceInfo.ledActivity, 0x3C);
    EXPECT_EQ (core.getEncoderSide(), 0);

    // The lamps show on the next strip refresh, each activity bit once.
    EXPECT_TRUE (core.isTimerRunning (TIMER_REFRESH_STRIPS));
    fireTimers();
    EXPECT_TRUE (view.lampOn[0]);
    EXPECT_FALSE (view.lampOn[1]);
    // All four activity bits were set, two for each lamp, hence two triggers each.
    EXPECT_EQ (view.lampTriggers[0], 2);
    EXPECT_EQ (view.lampTriggers[1], 2);
    EXPECT_EQ (core.deviceInfo.ledActivity, 0);
    // Showing the activity cleared its bits, so a second update triggers nothing more.
    core.updateMidiLamps();
    EXPECT_EQ (view.lampTriggers[0], 2);
}

TEST_F (PanelCoreTest, ReportedOutputsRefreshTheOutputSection)
{
    receive ({ CTRL_OUTPUT_LEVEL, (2 << 3) | 0x04 | 0x01, 0x7F, 0x7F });    // output 2 at 0 dB, muted
    receive ({ CTRL_OUTPUT_LEVEL, (3 << 3), 0x02, 0x00 });           // output 3 at raw 0x100
    receive ({ CTRL_OUTPUT_LEVEL, (1 << 3), 0x00, 0x01 });           // output 1 off
    ASSERT_TRUE (core.isTimerRunning (TIMER_REFRESH_OUTPUTS));
    fireTimers();

    EXPECT_NEAR (view.getSliderValue (Slider::outputLevel, 0, 0), RawGain16::toDecibels (0x7FFF), 1e-9);
    // The balance is the gap between the two sides over 90 dB, negative when the right is the
    // quieter. The left is at the top, so the right's own level gives the gap.
    EXPECT_NEAR (view.getSliderValue (Slider::outputBalance, 0, 0), RawGain16::toDecibels (0x100) / 90.0, 1e-9);
    EXPECT_TRUE (view.getToggle (Toggle::outputMute, 0, 0));
    EXPECT_FALSE (view.getToggle (Toggle::outputMute, 0, 1));
    // The headphone pair has no fader: its level control sits at the top.
    EXPECT_EQ (view.getSliderValue (Slider::outputLevel, 0, 1), 0.0);
}

//==============================================================================
TEST_F (PanelCoreTest, LinkingTheInputsPutsEachOnItsSideAtTheMean)
{
    setGain (2, 2, -6.0);
    setGain (3, 3, -12.0);
    sink.frames.clear();

    view.setToggle (Toggle::stereoLink, 0, 0, true);
    // The mean of -6 and -12 is -9 dB. Input 1 keeps only its left cross-point and input 2 only
    // its right one, so two inputs with two cross-points each make the four frames.
    core.stereoButtonClicked();

    EXPECT_EQ (core.deviceInfo.linked[0], 1);
    EXPECT_NEAR (gain (2, 2), -9.0, 0.001);
    EXPECT_NEAR (gain (3, 3), -9.0, 0.001);
    EXPECT_LT (gain (2, 3), -90.0);
    EXPECT_LT (gain (3, 2), -90.0);
    EXPECT_EQ (sink.frames.size(), 4u);
    EXPECT_EQ (view.stereoLinkChanges, 1);

    const auto& strip = core.strips[0];
    EXPECT_TRUE (strip.valid);
    EXPECT_NEAR (strip.level[0], -9.0, 0.001);
    EXPECT_EQ (strip.level[1], strip.level[0]);
    EXPECT_EQ (strip.stereoPan, 0.0);
    EXPECT_EQ (view.getSliderValue (Slider::stripLevel, 0, 0), strip.level[0]);

    // Switching again with the link unchanged sends nothing.
    sink.frames.clear();
    core.stereoButtonClicked();
    EXPECT_TRUE (sink.frames.empty());

    view.setToggle (Toggle::stereoLink, 0, 0, false);
    // Unlinking puts each input back in the centre, so the side that was off comes up to the same
    // -9 dB.
    core.stereoButtonClicked();
    EXPECT_EQ (core.deviceInfo.linked[0], 0);
    EXPECT_NEAR (gain (2, 3), -9.0, 0.01);
    EXPECT_NEAR (gain (3, 2), -9.0, 0.01);
}

TEST_F (PanelCoreTest, ChannelStripShowsTheMatrixAndKeepsAPanThatStillFits)
{
    setGain (0, 2, -10.0);
    setGain (1, 3, -55.0);
    setGain (2, 2, -90.0);
    setGain (2, 3, -30.0);
    // Written straight into the model, without a frame. Strip 3 is then expected to show the mute
    // from this one cross-point.
    core.model.m_sourceMuteArray[4][2] = true;
    // At this pan the left would lie 0.9 * 90 = 81 dB under the right's -30, which is below -90
    // and so counts as off, just as in the matrix. Working the pan out from the levels alone would
    // give (-90 + 30) / -90 = 0.67 and move the user's knob.
    view.setSliderValue (Slider::stripPan, 0, 0, 0.9);

    core.updateChannelStrip (0);

    EXPECT_NEAR (view.getSliderValue (Slider::stripLevel, 0, 2), gain (0, 2), 1e-12);
    // With about -10 on the left and -55 on the right this is 45 / -90 = -0.5, towards the left.
    EXPECT_NEAR (view.getSliderValue (Slider::stripPan, 0, 2), (gain (0, 2) - gain (1, 3)) / -90.0, 1e-12);
    // Input 1 only on the right: the present pan of 0.9 still gives -90 and -30.
    EXPECT_NEAR (view.getSliderValue (Slider::stripLevel, 0, 0), gain (2, 3), 1e-12);
    EXPECT_EQ (view.getSliderValue (Slider::stripPan, 0, 0), 0.9);
    EXPECT_EQ (view.getSliderValue (Slider::stripLevel, 0, 4), -90.0);
    EXPECT_EQ (view.getSliderValue (Slider::stripPan, 0, 4), 0.0);
    EXPECT_TRUE (view.getToggle (Toggle::stripMute, 0, 3));
    EXPECT_FALSE (view.getToggle (Toggle::stripMute, 0, 2));
}

TEST_F (PanelCoreTest, StereoStripKeepsChannelsThatStillGiveTheDevicesLevels)
{
    // A pan of 0.5 takes 45 dB off the left, so the pair is about -55 and -10 dB.
    const auto left = MixerLaw::panToLevels (-10.0, 0.5);
    setGain (0, 2, left.left);
    setGain (1, 3, left.right);
    setGain (4, 2, -20.0);
    setGain (5, 3, -20.0);

    auto& strip = core.strips[0];
    strip.valid = true;
    strip.level[2] = -10.0;  strip.pan[2] = 0.5;      // fits the matrix
    strip.level[3] = -6.0;   strip.pan[3] = 0.0;      // does not

    core.updateStereoStrip (0);

    // Compared exactly, because a record that fits must be kept as it is. One worked out again
    // from the matrix could differ by rounding.
    EXPECT_EQ (strip.level[2], -10.0);
    EXPECT_EQ (strip.pan[2], 0.5);
    // The record said -6 dB while the matrix holds -20 on both sides, so the matrix wins and the
    // pan becomes 0.
    EXPECT_NEAR (strip.level[3], gain (4, 2), 1e-12);
    EXPECT_NEAR (strip.pan[3], 0.0, 1e-12);
    EXPECT_EQ (view.getSliderValue (Slider::stripPan, 0, 2), 0.5);
    EXPECT_NEAR (view.getSliderValue (Slider::stripLevel, 0, 3), gain (4, 2), 1e-12);
}

TEST_F (PanelCoreTest, AnInvalidStripIsBuiltFromTheMatrix)
{
    setGain (2, 0, -6.0);
    setGain (3, 1, -12.0);
    core.deviceInfo.linked[1] = 1;

    core.updateStereoStrip (1);

    const auto& strip = core.strips[1];
    EXPECT_TRUE (strip.valid);
    // Both channels take the louder side's level, about -6 dB, and the difference goes into the
    // stereo pan: (-6 + 12) / -90 = -0.07.
    EXPECT_NEAR (strip.level[0], gain (2, 0), 1e-12);
    EXPECT_NEAR (strip.level[1], gain (2, 0), 1e-12);
    EXPECT_NEAR (strip.stereoPan, (gain (2, 0) - gain (3, 1)) / -90.0, 1e-12);
    EXPECT_NEAR (strip.level[2], 0.0, 1e-12);       // "DAW 1" and "DAW 2" to the headphones
    EXPECT_NEAR (view.getSliderValue (Slider::stereoPan, 1, 0), strip.stereoPan, 1e-12);
}

TEST_F (PanelCoreTest, AltSelectingCopiesTheMixOfTheLastTargetBeforeJoiningIt)
{
    setGain (4, 2, -6.0);
    core.deviceInfo.mono[1][0] = 1;
    // Set on the control only. Selecting has to capture the strips from the view before it copies
    // them, or this level would not reach the new target's record.
    view.setSliderValue (Slider::stripLevel, 0, 3, -6.0);
    sink.frames.clear();

    core.selectChannel (1, true);

    EXPECT_EQ (core.getSelection(), (std::vector<int> { 0, 1 }));
    EXPECT_EQ (gain (4, 0), gain (4, 2));
    EXPECT_EQ (gain (0, 0), gain (0, 2));
    EXPECT_EQ (core.deviceInfo.mono[1][1], 1);
    EXPECT_TRUE (view.getToggle (Toggle::targetButton, 0, 0));
    EXPECT_TRUE (view.getToggle (Toggle::targetButton, 1, 0));
    EXPECT_TRUE (view.getToggle (Toggle::monoButton, 0, 1));
    EXPECT_EQ (core.strips[1].level[3], -6.0);        // the strip record came along
    // Eight sources times six destinations.
    EXPECT_EQ (sink.frames.size(), 48u);              // the whole matrix, nothing else

    // Without Alt the selection is the one target.
    core.selectChannel (1, false);
    EXPECT_EQ (core.getSelection(), std::vector<int> { 1 });
    EXPECT_FALSE (view.getToggle (Toggle::targetButton, 0, 0));
    // The guard has to be down again after the refresh, because captureStrips() ignores the
    // controls while it is up.
    EXPECT_FALSE (core.refreshGuard);

    // A target outside the two changes nothing.
    core.selectChannel (2, false);
    EXPECT_EQ (core.getSelection(), std::vector<int> { 1 });
}

TEST_F (PanelCoreTest, SelectingALinkedTargetLinksTheOthersJoiningIt)
{
    setGain (2, 2, -6.0);
    setGain (3, 3, -12.0);
    core.deviceInfo.linked[1] = 1;
    // Makes the headphones the whole selection, so they are the mix that target 0 copies when it
    // joins below. The level set for (2, 2) above is overwritten by that.
    core.selectChannel (1, false);
    EXPECT_TRUE (view.getToggle (Toggle::stereoLink, 0, 0));

    core.selectChannel (0, true);          // target 0 joins and takes the linked headphone mix
    EXPECT_EQ (core.deviceInfo.linked[0], 1);
    EXPECT_EQ (gain (2, 2), gain (2, 0));
}

TEST_F (PanelCoreTest, CapturedStripsAndOutputPansComeBack)
{
    view.setSliderValue (Slider::stripLevel, 0, 1, -12.0);
    view.setSliderValue (Slider::stripPan, 0, 1, -0.3);
    core.captureStrips();
    EXPECT_TRUE (core.strips[0].valid);
    EXPECT_EQ (core.strips[0].level[1], -12.0);
    EXPECT_EQ (core.strips[0].pan[1], -0.3);

    // While the guard is up the controls are being set from the model, so a capture must not take
    // them for the user's settings: the record keeps -12 although the slider says -1.
    core.refreshGuard = true;
    view.setSliderValue (Slider::stripLevel, 0, 1, -1.0);
    core.captureStrips();
    EXPECT_EQ (core.strips[0].level[1], -12.0);
    core.refreshGuard = false;

    // Headphones at -6 with the right side off: a stored pan of 0.2 does not
    // fit, -0.5 does (left -6, right -51).
    core.model.setOutputLevel (0, -6.0, false);
    core.model.setOutputLevel (1, -51.0, false);
    view.setSliderValue (Slider::outputBalance, 0, 1, 0.2);
    // Stores 0.2, which would put the left side 18 dB below the right. The outputs hold the
    // opposite, so restoring leaves the 0.0 set in between.
    core.captureOutPans();
    view.setSliderValue (Slider::outputBalance, 0, 1, 0.0);
    core.restoreOutPans();
    EXPECT_EQ (view.getSliderValue (Slider::outputBalance, 0, 1), 0.0);

    // A pan of -0.5 takes 45 dB off the right side, -6 - 45 = -51, which is what the outputs hold.
    core.outputPans[1] = -0.5;
    core.restoreOutPans();
    EXPECT_EQ (view.getSliderValue (Slider::outputBalance, 0, 1), -0.5);
}

//==============================================================================
TEST_F (PanelCoreTest, MuteAllResendsTheOutputsThenTheMatrix)
{
    // One mute set by hand beforehand, to show at the end that lifting mute-all brings it back and
    // does not clear every mute.
    core.model.m_sourceMuteArray[0][2] = true;
    core.setMuteAll (true);

    // The frames come from timers, so the message loop has to run. Six outputs and 48 cross-points
    // make 54; the exact count is checked next, since the wait also ends when there are more.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return sink.frames.size() >= 54; }, 5000));
    ASSERT_EQ (sink.frames.size(), 54u);
    for (int o = 0; o < 6; ++o)
    {
        // Byte 5 of a frame is its command and byte 6 the first payload byte, which holds the mute
        // flag.
        EXPECT_EQ (sink.frames[(size_t) o][5], CTRL_OUTPUT_LEVEL);
        EXPECT_NE (sink.frames[(size_t) o][6] & OUTPUT_MUTED, 0);
    }
    for (size_t i = 6; i < 54; ++i)
        EXPECT_NE (sink.frames[i][6] & CROSSPOINT_MUTED, 0) << i;

    EXPECT_TRUE (view.getToggle (Toggle::stripMute, 0, 0));
    EXPECT_TRUE (view.getToggle (Toggle::outputMute, 0, 1));

    sink.frames.clear();
    core.setMuteAll (false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return sink.frames.size() >= 54; }, 5000));
    // The matrix follows the six outputs, source by source, so frame 6 + 2 is source 0 to
    // destination 2 and the next one is destination 3.
    EXPECT_NE (sink.frames[6 + 2][6] & CROSSPOINT_MUTED, 0);   // source 0 to destination 2 was muted before
    EXPECT_EQ (sink.frames[6 + 3][6] & CROSSPOINT_MUTED, 0);
    // The timer must stop after the last cross-point, or the matrix would go on being sent.
    EXPECT_FALSE (core.isTimerRunning (TIMER_RESEND_MATRIX));
}

} // namespace
