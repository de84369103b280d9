/*
 * Drives the panel's core and model together with the simulated control firmware through seeded
 * random operations, then reports where the two sides disagree. begin() comes first and loads the
 * device's state into the model; each step() then draws one operation, carries it out and settles,
 * after which differences() may compare. The records of input kinds, meters, lamps and encoder use
 * are written by step() and read by differences() as the expected values. Adding, dropping or
 * reordering a random draw changes what every later step does for a given seed.
 */
#include "mixer_sequence.h"

#include <cstdlib>

namespace panel_test
{

using Toggle = MixerView::Toggle;
using Combo = MixerView::Combo;

// Base 0 lets the variable be decimal, hexadecimal with 0x, or octal with a leading 0. Text that
// is not a number gives seed 0, not the fixed seed.
std::uint32_t sequenceSeed()
{
    if (const auto* v = std::getenv ("LUMO_SEQUENCE_SEED"))
        return (std::uint32_t) std::strtoul (v, nullptr, 0);
    return 0xD1CE5EEDu;
}

MixerSequence::MixerSequence (PanelCore& coreToUse, RecordingView& viewToUse, ControlFrameSink& sinkToUse,
                              sim::ControlFirmware& firmwareToUse, std::function<void()> settleToUse, std::uint32_t seed)
    : core (coreToUse), model (coreToUse.model), view (viewToUse), sink (sinkToUse),
      firmware (firmwareToUse), settle (std::move (settleToUse)), random (seed)
{
}

// Gives 0 to n - 1. n must be positive, since zero would divide by zero.
int MixerSequence::below (int n)
{
    return (int) (random() % (std::uint32_t) n);
}

// One draw in ten is exactly 0.0 or -90.0, so that the two edge values turn up often. The rest run
// from -100.00 to 7.99 in hundredths (10799 / 100 - 100 = 7.99), so levels beyond both edges are
// tried too.
double MixerSequence::level()
{
    return below (10) == 0 ? (below (2) == 0 ? 0.0 : -90.0) : -100.0 + below (10800) / 100.0;
}

// The 201 possible draws give -1.00 to 1.00 in hundredths, both ends included.
double MixerSequence::pan()
{
    return -1.0 + below (201) / 100.0;
}

// step() follows this with sendMixMatrix() after changes to the model as a whole, so that outputs
// and cross-points both reach the firmware.
void MixerSequence::sendOutputs()
{
    for (int o = 0; o < 6; ++o)
        model.sendOutputVolume (o, model.m_outputVolumeArray[o], model.m_outputMuteArray[o]);
}

void MixerSequence::begin()
{
    sink.sendMessage (ControlFrame::softwareControl());
    sink.sendMessage (ControlFrame::resync());
    // The answers to the resync have to be in the model before the first step(), because several
    // operations start from the levels and mutes it holds.
    settle();
}

int MixerSequence::step()
{
    // Cleared on each step, so a detent counts only for the comparison made right after it.
    encoderTurned = false;
    const int op = below (16);

    switch (op)
    {
        case 0:
            model.sendCrossPoint (below (8), below (6), level(), below (2) == 0, below (4) == 0);
            break;
        case 1:
            model.sendOutputVolumes (level(), pan(), level(), pan());
            break;
        case 2:
            // Here the mute goes straight into the model and the step sends the frames itself.
            // Case 13 takes the core's own route instead, where the core does the resending.
            model.setMuteAll (below (2) == 0);
            sendOutputs();
            model.sendMixMatrix();
            break;
        case 3:
        {
            const auto from = below (2);
            // 1 - from is the other of the two targets, so a mix is never copied onto itself.
            model.copyTargetMix (from, 1 - from);
            model.sendMixMatrix();
            break;
        }
        case 4:
        {
            const auto o = below (6);
            // The model is changed first, because the call below passes on the mute it reads from
            // there.
            model.m_outputMuteArray[o] = ! model.m_outputMuteArray[o];
            model.sendOutputVolume (o, model.m_outputVolumeArray[o], model.m_outputMuteArray[o]);
            break;
        }
        case 5:
        {
            const auto& t = MixerModel::targets[(size_t) below (2)];
            // A whole number of decibels from 0 down to -85. The step size is 1 dB whichever way
            // the group moves.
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
            // The toggle has to be set before the click handler runs, as the handler takes the
            // wanted link state from the view.
            view.setToggle (Toggle::stereoLink, 0, 0, below (2) == 0);
            core.stereoButtonClicked();
            break;
        case 9:
            // A detent of the device's encoder while the panel holds software
            // control: the panel moves its mix and lights the device's lamp.
            firmware.TurnEncoder (below (2), (std::uint8_t) below (123));
            // Makes differences() check the encoder lamp for this step. Case 11 turns the encoder
            // too but leaves the flag off, because there the device is moving its own mix.
            encoderTurned = true;
            break;
        case 10:
        {
            // The user picks an input type or 48 V, or the device's jack or switch changes.
            const auto input = below (2);
            switch (below (3))
            {
                case 0:
                    if (inputKind[input] == sim::InputKind::Line)
                    {
                        // Items 1 and 2 are the two line types; differences() expects one of them
                        // while the input is a line input, and item 3 for a microphone.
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
                    // The kind is recorded here as well as in the firmware, because differences()
                    // uses the record to choose which controls to check.
                    inputKind[input] = below (2) == 0 ? sim::InputKind::Line : sim::InputKind::Microphone;
                    firmware.SetInputKind (input, inputKind[input]);
                    firmware.PressInputSwitch (input, false);
                    break;
            }
            break;
        }
        case 11:
        {
            // The panel's claim lapses: the device's encoder acts on the
            // device's own mix and the panel hears the cross-points.
            firmware.PassTime (sim::ControlFirmware::kSoftwareControlTimeoutMs);
            // The count is drawn once and the loop runs down to 0 inclusive, so there are one to
            // four detents and never none.
            for (int detents = below (4); detents >= 0; --detents)
                firmware.TurnEncoder (below (2), 0);
            // Software control is claimed again so that the following steps start with the panel
            // in charge, as after begin().
            sink.sendMessage (ControlFrame::softwareControl());
            break;
        }
        case 12:
            for (auto& m : meters)
                m = (std::uint8_t) below (128);
            // The same values go to the firmware and stay in meters, where differences() looks for
            // them after the report.
            for (int m = 0; m < 16; ++m)
                firmware.SetMeter (m, meters[m]);
            firmware.ReportMeters();
            // Six random bits. The low two are the steady lamps, the part that differences()
            // checks.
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
            // Reached for operation 15. The reset happens in one of twenty such draws, about one
            // step in 320, so the mix has time to drift far from the defaults; otherwise the step
            // only settles.
            if (below (20) == 0)
            {
                model.setDefaultMatrix();
                sendOutputs();
                model.sendMixMatrix();
            }
            break;
    }

    // Without this the replies would still be on their way and differences() would compare a
    // half-updated model.
    settle();
    return op;
}

std::string MixerSequence::differences()
{
    std::string diff;
    for (int s = 0; s < 8; ++s)
        for (int d = 0; d < 6; ++d)
        {
            // The firmware holds raw gains, so they are turned into decibels first. Gain and mute
            // are checked apart, and one cross-point can add two entries.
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
        // A line input must show item 2 with Hi-Z on and item 1 without. The last branch of the
        // conditional takes in the whole || expression, so the 48 V toggle counts for a microphone
        // only.
        if (inputKind[i] == sim::InputKind::Line ? shown != (firmware.HiZ (i) ? 2 : 1)
                                                  : shown != 3 || view.getToggle (Toggle::phantom, 0, i) != firmware.Phantom (i))
            diff += " input " + std::to_string (i);
    }

    for (int m = 0; m < 16; ++m)
        if (core.meterLevels[m] != meters[m])
            diff += " meter " + std::to_string (m);

    // The activity bits are left out because the core clears them once they have been shown; the
    // steady bits stay.
    if (core.deviceInfo.ledSteady != (lamps & 3))
        diff += " lamps";

    if (encoderTurned && firmware.EncoderLedPosition() != core.getEncoderPosition())
        diff += " encoder";

    return diff;
}

} // namespace panel_test
