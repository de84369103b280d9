// The eight snapshot buttons. A snapshot button recalls the mixer setup
// stored in its slot's file: the model takes it whole, the controls show it,
// and the device gets the whole matrix and the six outputs, plus the phase
// and the loopback source where they change. Its store button (or a recall
// whose file is missing or cannot be read) captures the present setup and
// opens the snapshot window, which writes the slot's file whole or not at
// all. The lit snapshot button goes out when any slider moves (see
// sliderValueChanged): the mix no longer is the recalled one.
#include "main_component.h"

using namespace juce;

void MainComponent::wireSnapshotButtons()
{
    for (int n = 0; n < snapshotButtons.size(); ++n)
    {
        snapshotButtons[n]->onClick = [this, n] { handleSnapshotButton (*snapshotButtons[n], n, true); };
        snapshotStoreButtons[n]->onClick = [this, n] { handleSnapshotButton (*snapshotStoreButtons[n], n, false); };
    }
}

File MainComponent::getSnapshotFolder() const
{
    return settings.getFile().getParentDirectory();
}

//==============================================================================
void MainComponent::handleSnapshotButton (Button& button, int slot, bool recall)
{
    if (! isPositiveAndBelow (slot, snapshotButtons.size()))
        return;

    if (recall)
    {
        for (auto* b : snapshotButtons)
            b->setToggleState (false, dontSendNotification);
        button.setToggleState (true, dontSendNotification);
    }

    LumoSnapShotParameter record;
    const auto read = readSnapshotFile (SnapshotFiles::defaultFile (slot, getSnapshotFolder()), record, slot);

    if (read && recall)
    {
        applySnapshot (record);
        return;
    }

    if (! read && recall)
        Logger::writeToLog ("Lumoi2Panel: snapshot " + String (slot + 1) + " has no readable file; storing instead");

    // One store at a time: the open dialog is modal, this is a second click
    // that reached the window before it.
    if (snapshotDialog != nullptr)
        return;

    auto toStore = std::make_unique<LumoSnapShotParameter> (record);
    captureSnapshot (*toStore);
    prepareSnapshotForStore (*toStore, slot, snapshotButtons[slot]->getButtonText(), read, getSnapshotFolder());

    Component::SafePointer<MainComponent> self (this);
    snapshotDialog = launchSnapshotWindow (slot, std::move (toStore), this,
                                           [self, slot] (int, LumoSnapShotParameter& stored, const String& name)
    {
        if (self == nullptr)
            return;

        // Saved or cancelled, the button takes the window's name.
        auto& file = self->settings.getProperties();
        file.setValue ("PathToSnapshot" + String (slot), stored.LastFile);
        self->snapshotButtons[slot]->setButtonText (name);
        file.setValue ("Snapshot " + String (slot), name);
        self->repaint();
    });
}

void MainComponent::closeSnapshotDialog()
{
    if (auto* dialog = snapshotDialog.getComponent())
        dialog->exitModalState (0);
}

//==============================================================================
void MainComponent::captureSnapshot (LumoSnapShotParameter& r)
{
    const auto& model = core.model;

    for (int b = 0; b < 2; ++b)
        r.Phase[b] = phaseButtons[b].getToggleState();

    for (int t = 0; t < LumoSnapShotParameter::numTargets; ++t)
    {
        r.Target[t] = core.isSelected (t);
        r.TargetSTEREOMon[t] = core.deviceInfo.linked[t] != 0 ? 1 : 0;
        for (int c = 0; c < LumoSnapShotParameter::numComputerPairs; ++c)
            r.TargetPBVCMono[c][t] = core.deviceInfo.mono[c][t] != 0 ? 1 : 0;
    }

    core.captureStrips();
    for (int t = 0; t < LumoSnapShotParameter::numTargets; ++t)
    {
        const auto& strip = core.strips[t];
        for (int w = 0; w < LumoSnapShotParameter::numStripChannels; ++w)
        {
            r.StripMaster[t][w] = strip.level[w];
            r.StripPan[t][w] = strip.pan[w];
        }
        r.StripSPan12[t] = strip.stereoPan;
        r.StripValid[t] = strip.valid;
    }

    // The mix as the device has it: with mute-all engaged, every mute on.
    for (int i = 0; i < MixerModel::numSources; ++i)
        for (int o = 0; o < MixerModel::numDestinations; ++o)
        {
            r.vol[i][o] = model.m_sourceVolumeArray[i][o];
            r.mute[i][o] = model.m_sourceMuteArray[i][o];
        }
    for (int o = 0; o < MixerModel::numOutputs; ++o)
    {
        r.volOut[o] = model.m_outputVolumeArray[o];
        r.muteOut[o] = model.m_outputMuteArray[o];
    }

    core.captureOutPans();
    for (int k = 0; k < 2; ++k)
        r.OutPan[k] = core.outputPans[k];
    r.OutPanValid = core.outputPansValid;

    r.LoopbackSource = loopbackCombo.getSelectedId();
}

void MainComponent::applySnapshot (const LumoSnapShotParameter& r)
{
    auto& model = core.model;

    // Mute-all is let go first: the snapshot's own mutes are what the device
    // plays, and releasing the button later must not bring back older ones.
    if (model.isMuteAllEngaged())
        model.setMuteAll (false);
    muteAllButton.setToggleState (false, dontSendNotification);

    for (int i = 0; i < MixerModel::numSources; ++i)
        for (int o = 0; o < MixerModel::numDestinations; ++o)
        {
            model.m_sourceVolumeArray[i][o] = r.vol[i][o];
            model.m_sourceMuteArray[i][o] = r.mute[i][o];
        }
    for (int o = 0; o < MixerModel::numOutputs; ++o)
    {
        model.m_outputVolumeArray[o] = r.volOut[o];
        model.m_outputMuteArray[o] = r.muteOut[o];
    }
    for (int k = 0; k < 2; ++k)
        core.outputPans[k] = r.OutPan[k];
    core.outputPansValid = r.OutPanValid;

    // A phase button that changes sends the phase frame; one that does not, nothing.
    for (int b = 0; b < 2; ++b)
        phaseButtons[b].setToggleState (r.Phase[b], sendNotificationSync);

    // An id the list does not hold (or none, -1) leaves the list as it is.
    if (r.LoopbackSource >= 0 && loopbackCombo.indexOfItemId (r.LoopbackSource) >= 0)
        loopbackCombo.setSelectedId (r.LoopbackSource, sendNotificationSync);

    const auto previousGuard = core.refreshGuard;
    core.refreshGuard = true;

    // The per-target switches come before the selection, whose fader
    // bindings follow the linked inputs.
    for (int t = 0; t < LumoSnapShotParameter::numTargets; ++t)
    {
        core.deviceInfo.linked[t] = r.TargetSTEREOMon[t] != 0 ? 1 : 0;
        for (int c = 0; c < LumoSnapShotParameter::numComputerPairs; ++c)
            core.deviceInfo.mono[c][t] = r.TargetPBVCMono[c][t] != 0 ? 1 : 0;
    }

    std::vector<int> selected;
    for (int t = 0; t < LumoSnapShotParameter::numTargets; ++t)
        if (r.Target[t])
            selected.push_back (t);
    core.setSelection (selected);
    core.updateMonoButtons();

    bool anyLinked = false;
    for (auto t : core.getSelection())
        anyLinked = anyLinked || core.deviceInfo.linked[t] != 0;
    stereo12.setToggleState (false, dontSendNotification);
    if (anyLinked)
        stereo12.setToggleState (true, dontSendNotification);
    core.stereoButtonClicked();

    for (int t = 0; t < LumoSnapShotParameter::numTargets; ++t)
    {
        auto& strip = core.strips[t];
        strip = {};
        if (! r.StripValid[t])
        {
            core.initStrip (t);
            continue;
        }
        for (int w = 0; w < LumoSnapShotParameter::numStripChannels; ++w)
        {
            strip.level[w] = r.StripMaster[t][w];
            strip.pan[w] = r.StripPan[t][w];
        }
        strip.stereoPan = r.StripSPan12[t];
        strip.valid = true;
    }

    for (auto t : core.getSelection())
        core.updateChannelStrip (t);
    core.updateStereoStrip (core.getSelection().front());
    core.refreshGuard = previousGuard;

    model.sendMixMatrix();

    // The output sections show the outputs as well as they can; the device
    // gets the six outputs as stored (the headphone pair has no level
    // control of its own that could carry its level).
    core.updateOutputSliders();
    core.updateMuteButtons();
    for (int o = 0; o < MixerModel::numOutputs; ++o)
        model.sendOutputVolume (o, model.m_outputVolumeArray[o], model.m_outputMuteArray[o]);

    core.startTimer (TIMER_REFRESH_STRIPS, 10);
    core.startTimer (TIMER_REFRESH_OUTPUTS, 10);
    repaint();
}
