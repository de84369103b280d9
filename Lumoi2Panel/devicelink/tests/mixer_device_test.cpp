// The mixer model against the device's control firmware: every frame the
// model sends is applied by the firmware, and after any sequence of model
// operations the device holds what the model says it holds. The device's
// reports, parsed, bring the model back to the device's state.
#include "panel_test_support.h"

#include <control_firmware.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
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

    sim::InputKind inputKind[2] { sim::InputKind::Microphone, sim::InputKind::Line };
    std::uint8_t meters[16] {};
    std::uint8_t lamps = 0;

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

    // Empty when the device holds what the model holds.
    std::string differences()
    {
        std::string diff;
        for (int s = 0; s < 8; ++s)
            for (int d = 0; d < 6; ++d)
            {
                if (! RawGain16::wireEqual (model.m_sourceVolumeArray[s][d], RawGain16::toDecibels (firmware.CrossPointRaw (s, d))))
                    diff += " gain " + std::to_string (s) + "," + std::to_string (d);
                if (model.m_sourceMuteArray[s][d] != firmware.CrossPointMuted (s, d))
                    diff += " mute " + std::to_string (s) + "," + std::to_string (d);
            }

        for (int o = 0; o < 6; ++o)
        {
            if (! RawGain16::wireEqual (model.m_outputVolumeArray[o], RawGain16::toDecibels (firmware.OutputRaw (o))))
                diff += " output " + std::to_string (o);
            if (model.m_outputMuteArray[o] != firmware.OutputMuted (o))
                diff += " output mute " + std::to_string (o);
        }

        // The input controls show the device's inputs.
        for (int i = 0; i < 2; ++i)
        {
            const auto shown = view.getSelectedComboItem (i == 0 ? Combo::input1 : Combo::input2);
            if (inputKind[i] == sim::InputKind::Line ? shown != (firmware.HiZ (i) ? 2 : 1)
                                                      : shown != 3 || view.getToggle (Toggle::phantom, 0, i) != firmware.Phantom (i))
                diff += " input " + std::to_string (i);
        }

        for (int m = 0; m < 16; ++m)
            if (core.meterLevels[m] != meters[m])
                diff += " meter " + std::to_string (m);

        if (core.deviceInfo.ledSteady != (lamps & 3))
            diff += " lamps";

        return diff;
    }

    void sendOutputs()
    {
        for (int o = 0; o < 6; ++o)
            model.sendOutputVolume (o, model.m_outputVolumeArray[o], model.m_outputMuteArray[o]);
    }
};

std::uint32_t sequenceSeed()
{
    if (const auto* v = std::getenv ("LUMO_SEQUENCE_SEED"))
        return (std::uint32_t) std::strtoul (v, nullptr, 0);
    return 0xD1CE5EEDu;
}

TEST_F (MixerAgainstDevice, DefaultsAgree)
{
    sink.sendMessage (ControlFrame::resync());
    settle();
    EXPECT_EQ (differences(), "");
}

TEST_F (MixerAgainstDevice, SeededOperationsLeaveDeviceAndModelEqual)
{
    const auto seed = sequenceSeed();
    SCOPED_TRACE ("LUMO_SEQUENCE_SEED=" + std::to_string (seed));
    std::mt19937 random (seed);
    auto below = [&random] (int n) { return (int) (random() % (std::uint32_t) n); };
    auto level = [&] { return below (10) == 0 ? (below (2) == 0 ? 0.0 : -90.0) : -100.0 + below (10800) / 100.0; };
    auto pan = [&] { return -1.0 + below (201) / 100.0; };

    // The panel holds software control and has heard the device's state.
    sink.sendMessage (ControlFrame::softwareControl());
    sink.sendMessage (ControlFrame::resync());
    settle();

    for (int n = 0; n < 10000; ++n)
    {
        int op = below (16);
        switch (op)
        {
            case 0:
                model.sendCrossPoint (below (8), below (6), level(), below (2) == 0, below (4) == 0);
                break;
            case 1:
                model.sendOutputVolumes (level(), pan(), level(), pan());
                break;
            case 2:
                model.setMuteAll (below (2) == 0);
                sendOutputs();
                model.sendMixMatrix();
                break;
            case 3:
            {
                const auto from = below (2);
                model.copyTargetMix (from, 1 - from);
                model.sendMixMatrix();
                break;
            }
            case 4:
            {
                const auto o = below (6);
                model.m_outputMuteArray[o] = ! model.m_outputMuteArray[o];
                model.sendOutputVolume (o, model.m_outputVolumeArray[o], model.m_outputMuteArray[o]);
                break;
            }
            case 5:
            {
                const auto& t = MixerModel::targets[(size_t) below (2)];
                double master = -(double) below (86);
                if (below (2) == 0)
                    model.groupRaise (MixerModel::computerRows, t.left, t.right, master, 1.0);
                else
                    model.groupLower (MixerModel::inputRows, t.left, t.right, master, 1.0);
                model.sendMixMatrix();
                break;
            }
            case 6:
                model.linkInputs (below (2), below (2) == 0);
                break;
            case 7:
                core.selectChannel (below (2), below (2) == 0);
                break;
            case 8:
                view.setToggle (Toggle::stereoLink, 0, 0, below (2) == 0);
                core.stereoButtonClicked();
                break;
            case 9:
            {
                // A detent of the device's encoder while the panel holds software control.
                firmware.TurnEncoder (below (2), (std::uint8_t) below (123));
                settle();
                ASSERT_EQ (firmware.EncoderLedPosition(), core.getEncoderPosition()) << "after operation " << n;
                break;
            }
            case 10:
            {
                // The user picks an input type or 48 V, or the device's jack or switch changes.
                const auto input = below (2);
                switch (below (3))
                {
                    case 0:
                        if (inputKind[input] == sim::InputKind::Line)
                        {
                            core.inputTypeSelected (input, 1 + below (2));
                        }
                        else
                        {
                            view.setToggle (Toggle::phantom, 0, input, below (2) == 0);
                            core.sendInputTypes();
                        }
                        break;
                    case 1:
                        firmware.PressInputSwitch (input, below (2) == 0);
                        break;
                    default:
                        inputKind[input] = below (2) == 0 ? sim::InputKind::Line : sim::InputKind::Microphone;
                        firmware.SetInputKind (input, inputKind[input]);
                        firmware.PressInputSwitch (input, false);
                        break;
                }
                break;
            }
            case 11:
            {
                // The panel stops renewing its claim: the device's encoder acts on
                // the device's own mix and the panel hears the cross-points.
                firmware.PassTime (sim::ControlFirmware::kSoftwareControlTimeoutMs);
                for (int detents = below (4); detents >= 0; --detents)
                    firmware.TurnEncoder (below (2), 0);
                sink.sendMessage (ControlFrame::softwareControl());
                break;
            }
            case 12:
                for (auto& m : meters)
                    m = (std::uint8_t) below (128);
                for (int m = 0; m < 16; ++m)
                    firmware.SetMeter (m, meters[m]);
                firmware.ReportMeters();
                lamps = (std::uint8_t) below (64);
                firmware.ReportLamps (lamps);
                break;
            case 13:
                core.setMuteAll (below (2) == 0);
                break;
            case 14:
                sink.sendMessage (ControlFrame::resync());
                break;
            default:
                if (below (20) == 0)
                {
                    model.setDefaultMatrix();
                    sendOutputs();
                    model.sendMixMatrix();
                }
                break;
        }

        settle();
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
