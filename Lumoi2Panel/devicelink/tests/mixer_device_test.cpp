// The mixer model against the device's control firmware: every frame the
// model sends is applied by the firmware, and after any sequence of model
// operations the device holds what the model says it holds. The device's
// reports, parsed, bring the model back to the device's state.
#include "mixer_sequence.h"

#include <control_firmware.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using Slider = MixerView::Slider;
using Toggle = MixerView::Toggle;
using Combo = MixerView::Combo;

class FirmwareSink : public ControlFrameSink
{
public:
    explicit FirmwareSink (sim::ControlFirmware*& firmwareToUse) : firmware (firmwareToUse) {}

    void sendMessage (const juce::MidiMessage& m) override
    {
        firmware->Receive (std::span<const std::uint8_t> (m.getRawData(), (size_t) m.getRawDataSize()));
    }

private:
    sim::ControlFirmware*& firmware;
};

// The panel's core on one side, the device's control firmware on the other:
// the frames the core sends are applied by the firmware, and the firmware's
// replies and reports go through the core's queue as they would from the
// MIDI thread.
class MixerAgainstDevice : public ::testing::Test
{
protected:
    sim::ControlFirmware* firmwarePointer = nullptr;
    FirmwareSink sink { firmwarePointer };
    panel_test::RecordingView view;
    PanelCore core { sink, view };
    MixerModel& model = core.model;
    sim::ControlFirmware firmware { {}, [this] (std::span<const std::uint8_t> b) { core.deviceMessageReceived (juce::MidiMessage (b.data(), (int) b.size())); } };

    panel_test::MixerSequence sequence { core, view, sink, firmware, [this] { settle(); }, panel_test::sequenceSeed() };

    void SetUp() override { firmwarePointer = &firmware; }

    // Hands on what the device sent and runs the timers that started, until
    // the device has nothing more to say.
    void settle()
    {
        for (;;)
        {
            const auto replies = firmware.Counters().repliesSent;
            core.getIncomingQueue().handleAsyncUpdate();

            for (auto id : { TIMER_REFRESH_STRIPS, TIMER_REFRESH_OUTPUTS, TIMER_RESEND_OUTPUTS, TIMER_RESEND_MATRIX })
                if (core.isTimerRunning (id))
                    core.timerCallback (id);

            if (firmware.Counters().repliesSent == replies)
                return;
        }
    }

    std::string differences() { return sequence.differences(); }
};

TEST_F (MixerAgainstDevice, DefaultsAgree)
{
    sink.sendMessage (ControlFrame::resync());
    settle();
    EXPECT_EQ (differences(), "");
}

TEST_F (MixerAgainstDevice, SeededOperationsLeaveDeviceAndModelEqual)
{
    SCOPED_TRACE ("LUMO_SEQUENCE_SEED=" + std::to_string (panel_test::sequenceSeed()));
    sequence.begin();

    for (int n = 0; n < 10000; ++n)
    {
        const auto op = sequence.step();
        const auto diff = differences();
        ASSERT_EQ (diff, "") << "after operation " << n << " (kind " << op << ")";
    }
}

TEST_F (MixerAgainstDevice, QueriesAndSettingsMakeTheRoundTrip)
{
    core.requestSerialNumber();
    core.requestFirmwareVersions();
    settle();
    EXPECT_EQ (core.deviceInfo.serialNumber, "LI2-0001234");
    EXPECT_EQ (core.deviceInfo.stcVersion, ((juce::uint32) '2' << 16) | ('0' << 8) | '1');
    EXPECT_EQ (core.deviceInfo.rwaVersion, ((juce::uint32) '1' << 16) | ('0' << 8) | '7');

    view.setToggle (Toggle::phase, 0, 0, true);
    core.sendPhaseInvert();
    EXPECT_EQ (firmware.Phase(), 0x04);

    core.setupInputTypeCombo (Combo::loopbackSource, 3, 5);
    core.loopbackSourceSelected();
    EXPECT_EQ (firmware.LoopbackSource(), 0x04);

    // The output sections: A (headphones) at 0 dB panned right, B at -12 dB centred.
    view.setSliderValue (Slider::outputBalance, 0, 1, 0.5);
    view.setSliderValue (Slider::outputLevel, 0, 0, -12.0);
    core.sendOutputVolumes();
    settle();
    EXPECT_EQ (differences(), " input 0 input 1");     // the panel has not heard the inputs yet
    EXPECT_EQ (firmware.OutputRaw (0), RawGain16::fromDecibels (-45.0));
    EXPECT_EQ (firmware.OutputRaw (2), RawGain16::fromDecibels (-12.0));

    // The reset pair brings the device back to its factory mix, and its
    // report brings the model along.
    model.sendCrossPoint (6, 4, -3.0, false, false);
    core.sendResetSequence();
    settle();
    EXPECT_EQ (firmware.Counters().factoryResets, 1u);
    EXPECT_EQ (firmware.CrossPointRaw (6, 4), 1);
    EXPECT_LT (model.m_sourceVolumeArray[6][4], -90.0);
    EXPECT_EQ (differences(), "");
}

TEST_F (MixerAgainstDevice, ResyncBringsTheModelBackToTheDevice)
{
    model.sendCrossPoint (4, 1, -12.0, true, false);
    model.sendOutputVolumes (-6.0, 0.25, -3.0, 0.0);
    model.m_outputMuteArray[5] = true;
    model.sendOutputVolume (5, 0.0, true);

    // The panel loses track of its mix.
    for (auto& row : model.m_sourceVolumeArray)
        for (auto& gain : row)
            gain = -30.0;
    for (auto& out : model.m_outputVolumeArray)
        out = -30.0;
    model.m_outputMuteArray[5] = false;
    ASSERT_NE (differences(), "");

    // The mute bit of a cross-point report is not taken (the panel keeps its own).
    sink.sendMessage (ControlFrame::resync());
    settle();
    EXPECT_EQ (differences(), "");
}

} // namespace
