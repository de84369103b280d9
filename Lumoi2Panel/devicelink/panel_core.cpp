/*
 * Keeps three things in step: the mixer model, the panel's controls and the device. A device
 * report goes into the model or the device state, and most reports that change what is shown start
 * a one-shot timer that redraws the controls from there. A user's edit is read from the view,
 * turned into left and right levels by the pan law and sent as frames through the model. Each mix
 * target also has a strip record of levels and pans, because a pan read back from two levels is
 * not always the one the user set. The list of selected targets decides which targets the main
 * strip edits; its first entry is the one whose record is shown.
 */
#include "panel_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
    using Slider = MixerView::Slider;
    using Toggle = MixerView::Toggle;
    using Combo = MixerView::Combo;

    // Matrix rows of the two hardware inputs, the same rows as MixerModel::inputRows.
    constexpr int input1Row = 2, input2Row = 3;

    Combo inputCombo (int input) noexcept { return input == 0 ? Combo::input1 : Combo::input2; }

    // The lower bound matches the group operations, which treat anything below a whole -86 dB as
    // off. A group with nothing on keeps its start value of -90 and so fails this test.
    bool isOnButNotFull (double dB) noexcept { return dB >= -86.0 && dB < 0.0; }
}

PanelCore::PanelCore (ControlFrameSink& sinkToUse, MixerView& viewToUse)
    : model (sinkToUse), sink (sinkToUse), view (viewToUse)
{
}

PanelCore::~PanelCore()
{
    // Reports start the refresh timers, so the incoming side is shut down before the timers are
    // stopped.
    incoming.shutDown();

    for (auto id : { TIMER_REFRESH_STRIPS, TIMER_REFRESH_OUTPUTS, TIMER_RESEND_OUTPUTS, TIMER_RESEND_MATRIX })
        stopTimer (id);
}

bool PanelCore::isSelected (int target) const noexcept
{
    return std::find (selection.begin(), selection.end(), target) != selection.end();
}

//==============================================================================
void PanelCore::sendOutputVolumes()
{
    // Section A is the headphone pair (outputs 0 and 1), section B the main pair.
    model.sendOutputVolumes (view.getSliderValue (Slider::outputLevel, 0, 1), view.getSliderValue (Slider::outputBalance, 0, 1),
                             view.getSliderValue (Slider::outputLevel, 0, 0), view.getSliderValue (Slider::outputBalance, 0, 0));
}

void PanelCore::sendInputTypes()
{
    for (int input = 0; input < 2; ++input)
    {
        const auto id = view.getSelectedComboItem (inputCombo (input));
        // These are the bits applyInputConfig reads back: 8 for HI-Z (id 2), 4 for MIC (id 3) with
        // 48 V on, 0 for the rest. A phantom toggle left on under a LINE or HI-Z selection is
        // therefore not sent.
        const auto value = id == 2 ? 8 : (id == 3 && view.getToggle (Toggle::phantom, 0, input) ? 4 : 0);
        sink.sendMessage (ControlFrame::inputConfig (input, value));
    }
}

void PanelCore::sendPhaseInvert()
{
    sink.sendMessage (ControlFrame::phaseInvert (view.getToggle (Toggle::phase, 0, 0), view.getToggle (Toggle::phase, 0, 1)));
}

void PanelCore::loopbackSourceSelected()
{
    // Id 5 is the "HP" entry that setupInputTypeCombo adds for kind 3; another selection, or none,
    // counts as the line source.
    const auto headphones = view.getSelectedComboItem (Combo::loopbackSource) == 5;
    view.loopbackSourceChanged();
    sink.sendMessage (ControlFrame::loopbackSource (headphones));
    juce::Logger::writeToLog ("HALLO COMBO SOURCE: " + juce::String (headphones ? 4 : 0));
}

void PanelCore::sendMixerReset (int n)           { sink.sendMessage (ControlFrame::mixerReset (n)); }

void PanelCore::sendResetSequence()
{
    sendMixerReset (1);
    sendMixerReset (0);
}

void PanelCore::requestSerialNumber()            { sink.sendMessage (ControlFrame::serialNumberRequest()); }

void PanelCore::requestFirmwareVersions()
{
    sink.sendMessage (ControlFrame::stcVersionRequest());
    sink.sendMessage (ControlFrame::rwaVersionRequest());
}

void PanelCore::inputTypeSelected (int input, int id)
{
    setRememberedInputType (input, id);
    sendInputTypes();
}

// Refills one list by kind. The ids are distinct across the three kinds, and sendInputTypes and
// loopbackSourceSelected interpret them, so they must change together. An idToSelect the kind does
// not offer falls back to its first entry, and kind 1 ignores it because MIC is the single choice.
void PanelCore::setupInputTypeCombo (Combo combo, int kind, int idToSelect)
{
    view.clearCombo (combo);

    switch (kind)
    {
        case 1:
            view.addComboItem (combo, "MIC", 3);
            view.selectComboItem (combo, 3);
            break;

        case 2:
            view.addComboItem (combo, "LINE", 1);
            view.addComboItem (combo, "HI-Z", 2);
            view.selectComboItem (combo, idToSelect == 2 ? 2 : 1);
            break;

        case 3:
            view.addComboItem (combo, "Line", 4);
            view.addComboItem (combo, "HP", 5);
            view.selectComboItem (combo, idToSelect == 5 ? 5 : 4);
            break;

        default:
            jassertfalse;
            break;
    }
}

// Shows the jack configuration the device reports. For example, 3 gives the line list with LINE
// selected, 11 (8 + 3) gives it with HI-Z selected, and 4 gives MIC with 48 V on.
void PanelCore::applyInputConfig (int value, int input)
{
    jassert (input == 0 || input == 1);
    // Keeps the array index at 0 or 1 in builds where jassert does nothing.
    input &= 1;

    // Both branches start from 48 V off and its button hidden, so a jack changing from microphone
    // to line leaves neither behind.
    view.setToggle (Toggle::phantom, 0, input, false);
    view.setPhantomButtonVisible (input, false);

    if ((value & 3) == 3)
    {
        // A line-type jack: no 48 V, the list offers line and Hi-Z.
        const auto reported = (value & 8) != 0 ? 2 : 1;
        setupInputTypeCombo (inputCombo (input), 2, reported);

        const auto remembered = inputType[input];
        // A remembered MIC (3) is not on this list and is ignored. When the remembered line type
        // differs from the report, the panel's choice wins: it is selected and sent to the device.
        // The explicit send is needed because setting a control in the view notifies nobody.
        if ((remembered == 1 || remembered == 2) && remembered != reported)
        {
            view.selectComboItem (inputCombo (input), remembered);
            sendInputTypes();
        }
        return;
    }

    setupInputTypeCombo (inputCombo (input), 1, 3);

    // Visibility depends on whether the button is enabled, but the toggle below follows the
    // reported bit either way.
    if (view.isPhantomButtonEnabled (input))
        view.setPhantomButtonVisible (input, true);

    if ((value & 4) != 0)
        view.setToggle (Toggle::phantom, 0, input, true);
}

//==============================================================================
void PanelCore::resetEncoderState (bool keepPosition) noexcept
{
    if (! keepPosition)
        keptPosition = encoderCentre;

    // Start values for the group searches: a maximum begins at the floor and a minimum at 0 dB, so
    // that the first cross-point that counts can replace them. Side -1 makes applyMixEncoder move
    // nothing and just answer with the kept position.
    computerMax = inputMax = MixerLaw::floorDb;
    computerMin = inputMin = 0.0;
    encoderSide = -1;
}

// One detent of the device's mix encoder moves the balance between the
// computer side (DAW and virtual channels) and the input side of each
// selected target by 1 dB: side 1 raises the computer side until its loudest
// cross-point reaches 0 dB and then lowers the input side; side 0 mirrors it.
// The panel answers with the position the device's LED ring shows.
void PanelCore::applyMixEncoder (int side, int position)
{
    DBG ("mix encoder at " << position);
    juce::ignoreUnused (position);

    // With no side reported yet, the step changes no level but is still answered below.
    if (side == 0 || side == 1)
    {
        for (auto t : selection)
        {
            const auto& target = MixerModel::targets[(size_t) t];
            double before[MixerModel::numSources][MixerModel::numDestinations];
            // Copies the whole matrix as one flat run, so that sendChangedCrossPoints can tell
            // which cross-points this target's step moved.
            std::copy (&model.m_sourceVolumeArray[0][0], &model.m_sourceVolumeArray[0][0] + MixerModel::numSources * MixerModel::numDestinations, &before[0][0]);

            // The group searches only replace a value by a louder or quieter one, so each target
            // needs fresh start values or it would inherit the extremes of the target before it.
            computerMax = inputMax = MixerLaw::floorDb;
            computerMin = inputMin = 0.0;
            model.groupMaxLevel (MixerModel::computerRows, target.left, target.right, computerMax);
            model.groupMaxLevel (MixerModel::inputRows, target.left, target.right, inputMax);
            model.groupMinLevel (MixerModel::computerRows, target.left, target.right, computerMin);
            model.groupMinLevel (MixerModel::inputRows, target.left, target.right, inputMin);

            if (side == 1)
            {
                // The position runs from 0 (computer side at -86 dB, 122 - 122) through 61
                // (loudest cross-points of both sides at 0 dB) to 122 (input side at -86 dB). Both
                // formulas give 61 at 0 dB, so passing from raising one side to lowering the other
                // makes no jump. If the computer side is entirely off, neither branch runs and the
                // position stays.
                if (isOnButNotFull (computerMax))
                {
                    model.groupRaise (MixerModel::computerRows, target.left, target.right, computerMax, 1.0);
                    keptPosition = 122 - MixerLaw::encoderPosition (computerMax);
                }
                else if (computerMax >= 0.0 && inputMin > -86.0)
                {
                    // Lowering ends once the quietest input cross-point that still counts is down
                    // at -86 dB; louder ones then stay where they are, which preserves the
                    // differences between them.
                    model.groupLower (MixerModel::inputRows, target.left, target.right, inputMax, 1.0);
                    keptPosition = MixerLaw::encoderPosition (inputMax);
                }
            }
            else
            {
                if (isOnButNotFull (inputMax))
                {
                    model.groupRaise (MixerModel::inputRows, target.left, target.right, inputMax, 1.0);
                    keptPosition = MixerLaw::encoderPosition (inputMax);
                }
                else if (inputMax >= 0.0 && computerMin > -86.0)
                {
                    model.groupLower (MixerModel::computerRows, target.left, target.right, computerMax, 1.0);
                    keptPosition = 122 - MixerLaw::encoderPosition (computerMax);
                }
            }

            sendChangedCrossPoints (before, t);
            updateChannelStrip (t);
        }

        // The selected targets share the main strip, so it is settled once, after the loop, from
        // the first target's record.
        if (! selection.empty())
            updateStereoStrip (selection.front());
    }

    // keptPosition is overwritten for each target, so with several selected the last one that
    // moved sets the answer.
    sink.sendMessage (ControlFrame::mixEncoderPosition (keptPosition));
}

// The device's mix follows only what it is told: each cross-point the step
// moved goes out with the level the model now holds.
void PanelCore::sendChangedCrossPoints (const double (&before)[MixerModel::numSources][MixerModel::numDestinations], int t)
{
    // An exact comparison is right here, since an untouched level is a bit-for-bit copy. The
    // frames go straight to the sink because model.sendCrossPoint would replace each level by the
    // one read back from its frame, and the encoder's 1 dB steps would pick up that rounding.
    const auto& target = MixerModel::targets[(size_t) t];

    for (int s = 0; s < MixerModel::numSources; ++s)
        for (auto d : { target.left, target.right })
            if (model.m_sourceVolumeArray[s][d] != before[s][d])
                sink.sendMessage (ControlFrame::crossPoint (s, d, model.m_sourceVolumeArray[s][d], model.m_sourceMuteArray[s][d], false));
}

//==============================================================================
void PanelCore::setMuteAll (bool shouldBeOn)
{
    // The model changes at once, while the frames wait for two timers: the outputs after 1 ms, the
    // 48 cross-points after 100 ms. Each timer also refreshes the mute buttons.
    model.setMuteAll (shouldBeOn);
    startTimer (TIMER_RESEND_OUTPUTS, 1);
    startTimer (TIMER_RESEND_MATRIX, 100);
}

// Brings each selected target to the state of the link button. Targets already in that state are
// left alone, so selectChannel can call this after merely setting the button.
void PanelCore::stereoButtonClicked()
{
    // Saves what the controls show before linking overwrites the input levels and pans. Under the
    // guard of selectChannel this does nothing.
    captureStrips();

    const auto on = view.getToggle (Toggle::stereoLink, 0, 0);

    for (auto t : selection)
    {
        if ((deviceInfo.linked[t] != 0) == on)
            continue;

        // Must come before the flag changes: initStrip reads both the matrix and the flag, and the
        // two have to describe the same state.
        if (! strips[t].valid)
            initStrip (t);

        deviceInfo.linked[t] = on ? 1 : 0;

        auto& strip = strips[t];
        const auto w = model.linkInputs (t, on);
        // Both input channels take the one level linkInputs returns. The pan that now applies
        // starts at the centre: the shared stereo pan when linking, the two separate pans when
        // unlinking.
        strip.level[0] = strip.level[1] = w;

        if (on)
            strip.stereoPan = 0.0;
        else
            strip.pan[0] = strip.pan[1] = 0.0;

        strip.valid = true;
        updateChannelStrip (t);
    }

    // Told after the flags have changed, so a view that renews its bindings here finds the new
    // state.
    view.stereoLinkChanged();

    if (! selection.empty())
        updateStereoStrip (selection.front());

    view.updateMiniMixers (true);
}

// Selects a target for the main strip. A plain click replaces the selection; with Alt the target
// joins it, taking over the mix of the target selected last. Alt on a target already selected
// leaves the list as it is but still refreshes the controls and resends the matrix.
void PanelCore::selectChannel (int target, bool altDown)
{
    if (! juce::isPositiveAndBelow (target, numTargets))
        return;

    // Must precede the change of selection: the main strip's values still belong to the old
    // targets and would otherwise be lost or stored under the new ones.
    captureStrips();

    // While the guard is set, captureStrips stores nothing, so controls that are only partly
    // switched over cannot overwrite the strip records. The previous value is restored at the end,
    // which lets guarded calls nest.
    const auto previousGuard = refreshGuard;
    refreshGuard = true;

    if (! altDown)
    {
        selection = { target };
    }
    else if (! isSelected (target))
    {
        // Joining a target: it takes over the mix of the one edited last.
        const auto last = selection.back();
        // copyTargetMix covers the matrix and the link and mono flags but not the strip record, so
        // the record is copied separately. The selection must not be empty here; setSelection
        // guarantees that by falling back to target 0.
        copyTargetMix (last, target);
        strips[target] = strips[last];
        selection.push_back (target);
    }

    // Comes before the controls are set, since the view decides by the selection which control a
    // target's value goes to.
    view.selectionChanged();

    bool anyLinked = false;
    for (int t = 0; t < numTargets; ++t)
    {
        view.setToggle (Toggle::targetButton, t, 0, isSelected (t));
        anyLinked = anyLinked || (isSelected (t) && deviceInfo.linked[t] != 0);
    }

    view.setToggle (Toggle::stereoLink, 0, 0, false);
    if (anyLinked)
        view.setToggle (Toggle::stereoLink, 0, 0, true);

    // Sets the controls from the matrix alone; updateStereoStrip below then puts back the first
    // target's recorded levels and pans where they still fit the matrix.
    for (auto t : selection)
        updateChannelStrip (t);

    // The link button is on if at least one selected target is linked, so this call links the
    // remaining ones. If none is linked, it changes no target.
    stereoButtonClicked();
    updateMonoButtons();
    updateStereoStrip (selection.front());
    view.updateMiniMixers (true);
    // The copy and the linking may have changed many cross-points, so the device gets the full
    // matrix.
    model.sendMixMatrix();

    refreshGuard = previousGuard;
}

// Sets the selection without touching the matrix, the strip records or the device. Order is kept,
// because the first target is the one shown and the last is the source when another joins.
// Duplicates and invalid targets drop out: { 1, 1, -3 } becomes { 1 }, and an empty list becomes {
// 0 }.
void PanelCore::setSelection (const std::vector<int>& targets)
{
    std::vector<int> chosen;
    for (auto t : targets)
        if (juce::isPositiveAndBelow (t, numTargets) && std::find (chosen.begin(), chosen.end(), t) == chosen.end())
            chosen.push_back (t);
    if (chosen.empty())
        chosen.push_back (0);

    selection = chosen;
    view.selectionChanged();

    for (int t = 0; t < numTargets; ++t)
        view.setToggle (Toggle::targetButton, t, 0, isSelected (t));
}

void PanelCore::copyTargetMix (int fromTarget, int toTarget)
{
    if (! juce::isPositiveAndBelow (fromTarget, numTargets) || ! juce::isPositiveAndBelow (toTarget, numTargets))
        return;

    // Changes the model and flags but starts no resend itself; selectChannel sends the matrix
    // afterwards.
    model.copyTargetMix (fromTarget, toTarget);
    // The flags must travel with the gains: a linked mix has input 1 only on the left and input 2
    // only on the right, which would read as two hard-panned inputs without the link flag.
    deviceInfo.linked[toTarget] = deviceInfo.linked[fromTarget];

    for (auto& pair : deviceInfo.mono)
        pair[toTarget] = pair[fromTarget];

    view.updateMiniMixers (true);
}

//==============================================================================
void PanelCore::resetStripChannel (int t, int channel)
{
    // Derives level and pan from the two direct feeds, left source to left destination and right
    // source to right destination. The cross feeds used for mono summing are not looked at.
    const auto& target = MixerModel::targets[(size_t) t];
    const auto& sources = channelSources[(size_t) channel];
    const auto lp = MixerLaw::levelsToChannel (model.m_sourceVolumeArray[sources.left][target.left],
                                               model.m_sourceVolumeArray[sources.right][target.right]);
    strips[t].level[channel] = lp.level;
    strips[t].pan[channel] = lp.pan;
}

void PanelCore::resetStripStereoPan (int t)
{
    // For example, input 1 at -10 dB on the left and input 2 at -55 dB on the right give (-10 +
    // 55) / -90 = -0.5, half way to the left.
    const auto& target = MixerModel::targets[(size_t) t];
    strips[t].stereoPan = MixerLaw::balanceFromLevels (model.m_sourceVolumeArray[input1Row][target.left],
                                                       model.m_sourceVolumeArray[input2Row][target.right],
                                                       MixerLaw::floorDb);
}

void PanelCore::initStrip (int t)
{
    const auto& target = MixerModel::targets[(size_t) t];
    auto& strip = strips[t];

    for (int c = 0; c < numChannels; ++c)
        resetStripChannel (t, c);

    resetStripStereoPan (t);

    // The loop above treated each linked input as a channel of its own. Linked inputs have one
    // common level, the louder of their two feeds, so both channels are overwritten with it.
    if (deviceInfo.linked[t] != 0)
        strip.level[0] = strip.level[1] = juce::jmax (MixerLaw::floorDb,
                                                      juce::jmax (model.m_sourceVolumeArray[input2Row][target.right],
                                                                  model.m_sourceVolumeArray[input1Row][target.left]));
    strip.valid = true;
}

// Copies the controls into the records of the selected targets. Unselected targets are not read
// here; their records are kept by storeFaderValue.
void PanelCore::captureStrips()
{
    if (refreshGuard)
        return;

    for (auto t : selection)
    {
        auto& strip = strips[t];

        for (int c = 0; c < numChannels; ++c)
        {
            strip.level[c] = view.getSliderValue (Slider::stripLevel, t, c);
            strip.pan[c] = view.getSliderValue (Slider::stripPan, t, c);
        }

        strip.stereoPan = view.getSliderValue (Slider::stereoPan, t, 0);
        strip.valid = true;
    }
}

void PanelCore::captureOutPans()
{
    for (int pair = 0; pair < numTargets; ++pair)
        outputPans[pair] = view.getSliderValue (Slider::outputBalance, 0, pair);

    outputPansValid = true;
}

void PanelCore::restoreOutPans()
{
    if (! outputPansValid)
        return;

    // Output pan control i belongs to target i and its two outputs.
    for (int pair = 0; pair < numTargets; ++pair)
    {
        const auto& outputs = MixerModel::targets[(size_t) pair];
        const auto left = model.m_outputVolumeArray[outputs.left];
        const auto right = model.m_outputVolumeArray[outputs.right];
        const auto levels = MixerLaw::panToLevels (juce::jmax (MixerLaw::floorDb, juce::jmax (left, right)), outputPans[pair]);

        if (RawGain16::nearlyEqual (levels.left, left) && RawGain16::nearlyEqual (levels.right, right))
            view.setSliderValue (Slider::outputBalance, 0, pair, outputPans[pair]);
    }
}

//==============================================================================
void PanelCore::setStripControls (int t, int channel, double left, double right, Slider panSlider)
{
    const auto levelRange = view.getSliderRange (Slider::stripLevel);
    const auto panRange = view.getSliderRange (panSlider);
    // The present pan is passed in because a side at the floor no longer determines the pan;
    // levelAndBalanceFor keeps the present one if it still fits.
    const auto lp = MixerLaw::levelAndBalanceFor (left, right, levelRange.getStart(),
                                                  view.getSliderValue (panSlider, t, channel),
                                                  panRange.getStart(), panRange.getEnd());

    view.setSliderValue (Slider::stripLevel, t, channel, lp.level);
    view.setSliderValue (panSlider, t, channel, lp.pan);
}

// Shows one target's mutes, levels and pans straight from the matrix. It does not use the strip
// record or write to it; updateStereoStrip does that.
void PanelCore::updateChannelStrip (int t)
{
    if (! juce::isPositiveAndBelow (t, numTargets))
        return;

    const auto& target = MixerModel::targets[(size_t) t];
    const auto& gain = model.m_sourceVolumeArray;
    const auto linked = deviceInfo.linked[t] != 0;

    for (int c = 0; c < numChannels; ++c)
    {
        const auto& sources = channelSources[(size_t) c];
        // One feed can stand for the whole strip, because the strip handlers send the same mute to
        // all the cross-points of a channel.
        view.setToggle (Toggle::stripMute, t, c, model.m_sourceMuteArray[sources.left][target.left]);

        if (! (linked && c < 2))
            setStripControls (t, c, gain[sources.left][target.left], gain[sources.right][target.right], Slider::stripPan);
    }

    if (linked)
    {
        // The linked inputs: one level (the louder side) and the stereo pan.
        setStripControls (t, 0, gain[input1Row][target.left], gain[input2Row][target.right], Slider::stereoPan);
        // Linked inputs have one level, so the second fader repeats the first, read back after it
        // was set.
        view.setSliderValue (Slider::stripLevel, t, 1, view.getSliderValue (Slider::stripLevel, t, 0));
    }
}

// Tells whether a recorded level and pan still produce the model's levels. The comparison is at
// the resolution of the frames: the model holds levels read back from them, so a plain == would
// discard settings that are still good.
bool PanelCore::stripChannelMatches (int t, int channel) const noexcept
{
    const auto& target = MixerModel::targets[(size_t) t];
    const auto& sources = channelSources[(size_t) channel];
    const auto levels = MixerLaw::panToLevels (strips[t].level[channel], strips[t].pan[channel]);

    return RawGain16::wireEqual (levels.left, model.m_sourceVolumeArray[sources.left][target.left])
        && RawGain16::wireEqual (levels.right, model.m_sourceVolumeArray[sources.right][target.right]);
}

// Shows a target through its strip record, correcting the record first where the matrix no longer
// agrees. A recorded level of -10 dB with pan 0.3 stands for -37 dB left and -10 dB right. While
// the model holds those, the pan stays exactly 0.3; if the device reports -20 dB on the left, the
// record becomes -10 dB with pan 0.11.
void PanelCore::updateStereoStrip (int t)
{
    if (! juce::isPositiveAndBelow (t, numTargets))
        return;

    const auto& target = MixerModel::targets[(size_t) t];
    const auto& gain = model.m_sourceVolumeArray;
    const auto linked = deviceInfo.linked[t] != 0;
    auto& strip = strips[t];

    if (! strip.valid)
    {
        initStrip (t);
    }
    else
    {
        // Keep what the user set wherever it still gives the device's levels.
        for (int c = linked ? 2 : 0; c < numChannels; ++c)
            if (! stripChannelMatches (t, c))
                resetStripChannel (t, c);

        if (linked)
        {
            // Linked inputs are checked as a pair, with the level of channel 0 and the stereo pan,
            // since each input feeds just one side and its own pan says nothing.
            const auto levels = MixerLaw::panToLevels (strip.level[0], strip.stereoPan);

            if (! (RawGain16::wireEqual (levels.left, gain[input1Row][target.left])
                   && RawGain16::wireEqual (levels.right, gain[input2Row][target.right])))
            {
                resetStripStereoPan (t);
                strip.level[0] = strip.level[1] = juce::jmax (MixerLaw::floorDb, juce::jmax (gain[input2Row][target.right],
                                                                                             gain[input1Row][target.left]));
            }
        }
    }

    if (linked)
        strip.level[1] = strip.level[0];

    for (int c = 0; c < numChannels; ++c)
    {
        view.setSliderValue (Slider::stripLevel, t, c, strip.level[c]);
        view.setSliderValue (Slider::stripPan, t, c, strip.pan[c]);
    }

    view.setSliderValue (Slider::stereoPan, t, 0, strip.stereoPan);
}

void PanelCore::updateMuteButtons()
{
    if (! selection.empty())
    {
        // The selected targets share these buttons, so the first one decides what they show.
        const auto t = selection.front();
        const auto& target = MixerModel::targets[(size_t) t];

        for (int c = 0; c < numChannels; ++c)
            view.setToggle (Toggle::stripMute, t, c, model.m_sourceMuteArray[channelSources[(size_t) c].left][target.left]);
    }

    // Section A (pair 1) follows output 0, section B (pair 0) output 2.
    view.setToggle (Toggle::outputMute, 0, 1, model.m_outputMuteArray[0]);
    view.setToggle (Toggle::outputMute, 0, 0, model.m_outputMuteArray[2]);
}

void PanelCore::updateOutputSliders()
{
    const auto levelRange = view.getSliderRange (Slider::outputLevel);
    const auto balanceRange = view.getSliderRange (Slider::outputBalance);

    for (int pair = 0; pair < numTargets; ++pair)
    {
        const auto& outputs = MixerModel::targets[(size_t) pair];
        // As in setStripControls, the present balance goes in so that it can survive one side
        // being at the floor.
        const auto lp = MixerLaw::levelAndBalanceFor (model.m_outputVolumeArray[outputs.left], model.m_outputVolumeArray[outputs.right],
                                                      levelRange.getStart(), view.getSliderValue (Slider::outputBalance, 0, pair),
                                                      balanceRange.getStart(), balanceRange.getEnd());
        view.setSliderValue (Slider::outputLevel, 0, pair, lp.level);
        view.setSliderValue (Slider::outputBalance, 0, pair, lp.pan);
    }

    // The headphone pair has no fader of its own: its level lives in the balance.
    view.setSliderValue (Slider::outputLevel, 0, 1, levelRange.getEnd());
    // Has to come last, because the loop above has just replaced both balances by computed ones.
    restoreOutPans();
}

void PanelCore::updateOutputSection()
{
    updateOutputSliders();

    for (int pair = 0; pair < numTargets; ++pair)
    {
        const auto& outputs = MixerModel::targets[(size_t) pair];
        // With both sides at the floor the levels carry no balance, so it goes to the centre. This
        // runs after updateOutputSliders, which may just have restored a remembered one.
        if (model.m_outputVolumeArray[outputs.left] <= MixerLaw::floorDb && model.m_outputVolumeArray[outputs.right] <= MixerLaw::floorDb)
            view.setSliderValue (Slider::outputBalance, 0, pair, 0.0);
    }

    view.setToggle (Toggle::outputMute, 0, 1, model.m_outputMuteArray[0]);
    view.setToggle (Toggle::outputMute, 0, 0, model.m_outputMuteArray[2]);
}

void PanelCore::refreshFromMatrix()
{
    for (auto t : selection)
        updateChannelStrip (t);

    // updateStereoStrip would create a missing record; here a target without one keeps the values
    // updateChannelStrip has set.
    if (! selection.empty() && strips[selection.front()].valid)
        updateStereoStrip (selection.front());

    view.updateMiniMixers (true);
    updateMidiLamps();
}

void PanelCore::updateMidiLamps()
{
    view.setMidiLamp (0, (deviceInfo.ledSteady & 1) != 0);
    view.setMidiLamp (1, (deviceInfo.ledSteady & 2) != 0);

    // Bits 2 and 3 are activity on lamp A, 4 and 5 on lamp B; each shows once.
    for (int bit = 2; bit <= 5; ++bit)
    {
        // Clearing each bit once shown prevents the next refresh from flashing the lamp again.
        // Activity 0x14 (bits 2 and 4) triggers lamp 0 and lamp 1 once each.
        const auto mask = (juce::uint8) (1 << bit);
        if ((deviceInfo.ledActivity & mask) != 0)
        {
            view.triggerMidiLamp (bit < 4 ? 0 : 1);
            deviceInfo.ledActivity = (juce::uint8) (deviceInfo.ledActivity & ~mask);
        }
    }
}

void PanelCore::updateMonoButtons()
{
    for (int group = 0; group < 3; ++group)
    {
        bool on = false;
        // Lit if at least one selected target is summed. Group 0 to 2 belongs to strip channel 2
        // to 4.
        for (auto t : selection)
            on = on || deviceInfo.mono[group][t] != 0;

        view.setToggle (Toggle::monoButton, 0, group, on);
    }
}

//==============================================================================
void PanelCore::timerCallback (int timerID)
{
    // Each timer stops itself first and so fires once per start; a later report or mute-all starts
    // it again.
    switch (timerID)
    {
        case TIMER_REFRESH_STRIPS:
            stopTimer (timerID);
            refreshFromMatrix();
            break;

        case TIMER_REFRESH_OUTPUTS:
            stopTimer (timerID);

            for (auto t : selection)
                updateChannelStrip (t);

            if (! selection.empty() && strips[selection.front()].valid)
                updateStereoStrip (selection.front());

            updateOutputSection();
            break;

        case TIMER_RESEND_OUTPUTS:
            stopTimer (timerID);
            updateMuteButtons();
            sendOutputVolumes();
            break;

        case TIMER_RESEND_MATRIX:
            stopTimer (timerID);
            updateMuteButtons();
            model.sendMixMatrix();
            break;

        default:
            break;
    }
}

//==============================================================================
void PanelCore::crossPointReported (int source, int destination, double dB)
{
    model.setMatrixGain (source, destination, dB);
    // Starting a running timer begins its 10 ms anew, so a burst of reports is drawn once, after
    // it ends, instead of once per cross-point.
    startTimer (TIMER_REFRESH_STRIPS, 10);
}

void PanelCore::outputLevelReported (int output, double dB, bool muted)
{
    model.setOutputLevel (output, dB, muted);
    startTimer (TIMER_REFRESH_OUTPUTS, 10);
}

void PanelCore::inputConfigReported (int input, int value)  { applyInputConfig (value, input); }

void PanelCore::meterReported (int meter, int level)
{
    meterLevels[meter] = (juce::uint8) level;
    view.meterChanged (meter);
}

void PanelCore::midiLampsReported (int steadyBits, int eventBits)
{
    deviceInfo.ledSteady = (juce::uint8) steadyBits;
    // Activity bits are collected, not replaced, so an event that arrives before the next refresh
    // is still shown. The steady bits simply take the latest state.
    deviceInfo.ledActivity = (juce::uint8) (deviceInfo.ledActivity | eventBits);
    startTimer (TIMER_REFRESH_STRIPS, 10);
}

void PanelCore::refreshRequested()                              { startTimer (TIMER_REFRESH_STRIPS, 10); }
// The side stays in force for the following mixEncoderReported calls, until another one is
// reported or resetEncoderState clears it.
void PanelCore::encoderTargetReported (int side)                { encoderSide = side; }
void PanelCore::serialNumberReported (const juce::String& s)    { deviceInfo.serialNumber = s; }
void PanelCore::stcVersionReported (juce::uint32 versionWord)   { deviceInfo.stcVersion = versionWord; }
void PanelCore::rwaVersionReported (juce::uint32 versionWord)   { deviceInfo.rwaVersion = versionWord; }
void PanelCore::mixEncoderReported (int position)               { applyMixEncoder (encoderSide, position); }

//==============================================================================
std::vector<int> PanelCore::targetsOf (int channelTag) const
{
    // Tag -1 means the main strip and yields every selected target; a valid target number means
    // that target alone. Another tag yields an empty list, and the handlers then send no frames.
    if (channelTag == -1)
        return selection;

    if (juce::isPositiveAndBelow (channelTag, numTargets))
        return { channelTag };

    return {};
}

// A target the main strip does not show keeps its pans in its strip record.
double PanelCore::panFor (int t, int channel)
{
    // A selected target shares the main strip's pan control, and a target without a valid record
    // has nothing stored, so both fall through to the view.
    if (! isSelected (t) && strips[t].valid)
        return strips[t].pan[channel];

    return view.getSliderValue (Slider::stripPan, t, channel);
}

double PanelCore::stereoPanFor (int t)
{
    if (! isSelected (t) && strips[t].valid)
        return strips[t].stereoPan;

    return view.getSliderValue (Slider::stereoPan, t, 0);
}

void PanelCore::storeFaderValue (const std::vector<int>& targets, int channel, double dB)
{
    for (auto t : targets)
    {
        // Selected targets are skipped because captureStrips reads their faders from the view when
        // it is needed.
        if (isSelected (t))
            continue;

        strips[t].level[channel] = dB;

        // Linked inputs share one level, so moving either fader updates both records.
        if (channel < 2 && deviceInfo.linked[t] != 0)
            strips[t].level[0] = strips[t].level[1] = dB;
    }
}

void PanelCore::stripChanged (int channel, int channelTag)
{
    if (channel == 0 || channel == 1)
        monoStripChanged (channel, channelTag);
    else if (channel >= 2 && channel < numChannels)
        stereoStripChanged (channel, channelTag);
}

void PanelCore::sendLinkedInputs (int t)
{
    // Input 1 goes only to the left and input 2 only to the right; the two opposite cross-points
    // are sent at the floor. The fader of channel 0 gives the level for both: at -6 dB with a
    // stereo pan of 0.5, input 1 is sent at -51 dB and input 2 at -6 dB.
    const auto& target = MixerModel::targets[(size_t) t];
    const auto levels = MixerLaw::panToLevels (view.getSliderValue (Slider::stripLevel, t, 0), stereoPanFor (t));
    const auto mute = view.getToggle (Toggle::stripMute, t, 0);
    const auto solo = view.getToggle (Toggle::stripSolo, t, 0);

    model.sendCrossPoint (input1Row, target.left, levels.left, mute, solo);
    model.sendCrossPoint (input1Row, target.right, MixerLaw::floorDb, mute, solo);
    model.sendCrossPoint (input2Row, target.left, MixerLaw::floorDb, mute, solo);
    model.sendCrossPoint (input2Row, target.right, levels.right, mute, solo);
}

void PanelCore::monoStripChanged (int channel, int channelTag)
{
    if (channel != 0 && channel != 1)
        return;

    const auto targets = targetsOf (channelTag);
    // One source feeds both sides of the target here, and the pan sets the difference between the
    // two levels.
    const auto source = channelSources[(size_t) channel].left;
    double moved = MixerLaw::floorDb;

    for (auto t : targets)
    {
        moved = view.getSliderValue (Slider::stripLevel, t, channel);

        if (deviceInfo.linked[t] != 0)
        {
            sendLinkedInputs (t);
            continue;
        }

        const auto& target = MixerModel::targets[(size_t) t];
        const auto levels = MixerLaw::panToLevels (moved, panFor (t, channel));
        const auto mute = view.getToggle (Toggle::stripMute, t, channel);
        const auto solo = view.getToggle (Toggle::stripSolo, t, channel);
        model.sendCrossPoint (source, target.left, levels.left, mute, solo);
        model.sendCrossPoint (source, target.right, levels.right, mute, solo);
    }

    // moved holds the fader of the last target visited. That is enough: an unselected target can
    // only come from its own tag, as the sole entry of the list.
    storeFaderValue (targets, channel, moved);
    view.updateMiniMixers (false);
}

// Meant for targets whose inputs are linked: sendLinkedInputs puts the opposite cross-points at
// the floor without checking the flag.
void PanelCore::linkedInputBalanceChanged (int channelTag)
{
    const auto targets = targetsOf (channelTag);

    for (auto t : targets)
        sendLinkedInputs (t);

    if (! targets.empty())
        storeFaderValue (targets, 0, view.getSliderValue (Slider::stripLevel, targets.back(), 0));

    view.updateMiniMixers (false);
}

void PanelCore::stereoStripChanged (int channel, int channelTag)
{
    if (channel < 2 || channel >= numChannels)
        return;

    const auto targets = targetsOf (channelTag);
    const auto& sources = channelSources[(size_t) channel];
    const auto group = channel - 2;
    double moved = MixerLaw::floorDb;

    for (auto t : targets)
    {
        const auto& target = MixerModel::targets[(size_t) t];
        moved = view.getSliderValue (Slider::stripLevel, t, channel);
        const auto levels = MixerLaw::panToLevels (moved, panFor (t, channel));
        const auto mute = view.getToggle (Toggle::stripMute, t, channel);
        const auto solo = view.getToggle (Toggle::stripSolo, t, channel);
        const auto summed = deviceInfo.mono[group][t] != 0;

        model.sendCrossPoint (sources.left, target.left, levels.left, mute, solo);
        // With summing on, each source also feeds the opposite side, at the level of the side it
        // enters. At -10 dB and centre pan all four cross-points get -10 dB; with summing off the
        // two crossing ones get -90 dB.
        model.sendCrossPoint (sources.left, target.right, summed ? levels.right : MixerLaw::floorDb, mute, solo);
        model.sendCrossPoint (sources.right, target.left, summed ? levels.left : MixerLaw::floorDb, mute, solo);
        model.sendCrossPoint (sources.right, target.right, levels.right, mute, solo);
    }

    storeFaderValue (targets, channel, moved);
    view.updateMiniMixers (false);
}

// The DAW pair's cross feeds follow its mono-summing flag, as the stereo
// handler sends them: a mute must not switch the summing off in the device
// while the mono button stays lit.
void PanelCore::playbackMuteClicked()
{
    constexpr int channel = 2;
    const auto& sources = channelSources[(size_t) channel];

    for (auto t : selection)
    {
        const auto& target = MixerModel::targets[(size_t) t];
        // Just the selected targets are handled, and their pan is in the view, so the strip
        // records are not needed.
        const auto levels = MixerLaw::panToLevels (view.getSliderValue (Slider::stripLevel, t, channel),
                                                   view.getSliderValue (Slider::stripPan, t, channel));
        const auto mute = view.getToggle (Toggle::stripMute, t, channel);
        const auto solo = view.getToggle (Toggle::stripSolo, t, channel);
        const auto summed = deviceInfo.mono[0][t] != 0;

        model.sendCrossPoint (sources.left, target.left, levels.left, mute, solo);
        model.sendCrossPoint (sources.right, target.left, summed ? levels.left : MixerLaw::floorDb, mute, solo);
        model.sendCrossPoint (sources.right, target.right, levels.right, mute, solo);
        model.sendCrossPoint (sources.left, target.right, summed ? levels.right : MixerLaw::floorDb, mute, solo);
    }

    view.updateMiniMixers (false);
}

void PanelCore::monoButtonClicked (int group)
{
    if (! juce::isPositiveAndBelow (group, 3))
        return;

    const auto channel = group + 2;
    const auto& sources = channelSources[(size_t) channel];
    const auto on = view.getToggle (Toggle::monoButton, 0, group);

    for (auto t : selection)
    {
        // A target already in the button's state gets no frames, so the others can be brought in
        // line without resending it.
        if ((deviceInfo.mono[group][t] != 0) == on)
            continue;

        deviceInfo.mono[group][t] = on ? 1 : 0;

        const auto& target = MixerModel::targets[(size_t) t];
        const auto& gain = model.m_sourceVolumeArray;
        // A crossing feed copies the gain of the direct feed into the same destination, so both
        // sources are equally loud there. With direct gains of -10 dB left and -20 dB right, the
        // right source enters the left side at -10 dB and the left source enters the right side at
        // -20 dB.
        const auto intoRight = on ? gain[sources.right][target.right] : MixerLaw::floorDb;
        const auto intoLeft = on ? gain[sources.left][target.left] : MixerLaw::floorDb;
        const auto mute = view.getToggle (Toggle::stripMute, t, channel);
        const auto solo = view.getToggle (Toggle::stripSolo, t, channel);

        model.sendCrossPoint (sources.left, target.right, intoRight, mute, solo);
        model.sendCrossPoint (sources.right, target.left, intoLeft, mute, solo);
    }

    view.updateMiniMixers (false);
}

void PanelCore::outputPairChanged (int pair, bool withFader)
{
    if (! juce::isPositiveAndBelow (pair, numTargets))
        return;

    const auto& outputs = MixerModel::targets[(size_t) pair];
    // Unless withFader is set, the headphone pair takes 0 dB as its level, and the balance alone
    // sets its two sides.
    const auto level = (pair == 0 || withFader) ? view.getSliderValue (Slider::outputLevel, 0, pair) : 0.0;
    const auto balance = view.getSliderValue (Slider::outputBalance, 0, pair);
    const auto levels = MixerLaw::panToLevels (level, balance);
    const auto mute = view.getToggle (Toggle::outputMute, 0, pair);

    // Remembered as the user set it, so that restoreOutPans can bring it back after a refresh.
    outputPans[pair] = balance;
    outputPansValid = true;

    // The model must take levels and mute here: updateMuteButtons shows the mutes from it, and
    // outputSoloClicked sends from it when a solo is released.
    model.m_outputVolumeArray[outputs.left] = levels.left;
    model.m_outputVolumeArray[outputs.right] = levels.right;
    model.m_outputMuteArray[outputs.left] = model.m_outputMuteArray[outputs.right] = mute;

    model.sendOutputVolume (outputs.left, levels.left, mute);
    model.sendOutputVolume (outputs.right, levels.right, mute);
}

// Solo never enters the model: the levels are what the model holds, and
// releasing the last solo sends each output once with its own mute, so no
// output is muted for a moment on the way back.
void PanelCore::outputSoloClicked()
{
    bool soloed[numTargets] {};
    bool anySolo = false;

    for (int pair = 0; pair < numTargets; ++pair)
    {
        soloed[pair] = view.getToggle (Toggle::outputSolo, 0, pair);
        anySolo = anySolo || soloed[pair];
    }

    // This second loop needs the complete answer of the first, since one soloed pair mutes the
    // others. With only pair 0 soloed, outputs 2 and 3 go out unmuted, even if their own mute is
    // on, and outputs 0 and 1 go out muted.
    for (int pair = 0; pair < numTargets; ++pair)
    {
        const auto& outputs = MixerModel::targets[(size_t) pair];

        for (auto o : { outputs.left, outputs.right })
            model.sendOutputVolume (o, model.m_outputVolumeArray[o], anySolo ? ! soloed[pair] : model.m_outputMuteArray[o]);
    }
}

// Turns a pan from -1 to 1 into text in steps of ten percent: 0.26 gives "30% Right" after the
// prefix, -0.5 gives "50% Left".
juce::String PanelCore::formatPanText (const juce::String& prefix, double x)
{
    // One decimal, half away from zero.
    const auto rounded = std::round (10.0 * x) / 10.0;

    // Also catches small negative pans: -0.04 rounds to -0.0, which compares equal to zero.
    if (rounded == 0.0)
        return prefix + "Center";

    char number[32];
    // %g prints at most six significant digits, so 30 appears without decimals or binary rounding
    // noise.
    std::snprintf (number, sizeof (number), "%g", 100.0 * std::abs (rounded));
    return prefix + juce::String (number) + (rounded > 0.0 ? "% Right" : "% Left");
}
