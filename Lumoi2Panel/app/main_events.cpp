// The main window following the device: arrival and removal of the driver's
// interface, the resume from a suspend, the MIDI link's steps, and the
// settings file restored into the panel and saved from it.
#include "main_component.h"

#include "device_access.h"
#include "device_listener.h"

using namespace juce;

//==============================================================================
void MainComponent::setUpDeviceEvents()
{
    showMessageBox = [] (const String& title, const String& text)
    {
        AlertWindow::showMessageBoxAsync (MessageBoxIconType::NoIcon, title, text);
    };

    // A click on the tray icon brings the window back.
    trayIconActions.onMessage = [this] (const String& message)
    {
        if (message == ZovSystemTrayIconComponent::clickedMessage)
            if (auto* window = getTopLevelComponent())
            {
                window->setVisible (true);
                window->toFront (true);
            }
    };

    // On the message loop: the link starts, ends or scans again as the event says.
    postedLinkSteps.run = [this] (int code) { link.handleDeviceEvent (code); };

    panelLink.setListener (this);
    panelLink.driveTimers (this, { TIMER_VERSION_CHECK, TIMER_HIDE_UPDATE_BUTTON, TIMER_DISABLE_CONTROLS,
                                   TIMER_FACTORY_RESET_FOLLOWUP });
}

void MainComponent::tearDownDeviceEvents()
{
    // The device listener has gone, and the driver dropped the page's mapping with the handles.
    postedLinkSteps.cancelPendingUpdate();
    panelLink.driveTimers (nullptr, {});
    panelLink.setListener (nullptr);
    for (auto id : { TIMER_VERSION_CHECK, TIMER_HIDE_UPDATE_BUTTON, TIMER_DISABLE_CONTROLS, TIMER_FACTORY_RESET_FOLLOWUP })
        stopTimer (id);
    if (trayIcon != nullptr)
        trayIcon->removeActionListener (&trayIconActions);
    trayIcon.reset();
    statusPageAddress = nullptr;
    statusPageToken = 0;
}

void MainComponent::PostedLinkSteps::handleAsyncUpdate()
{
    // A step may post another: take the list first.
    const auto steps = codes;
    codes.clear();
    for (auto code : steps)
        run (code);
}

//==============================================================================
void MainComponent::deviceEventCallback (void* owner, DeviceHandleSet* set, int code)
{
    if (owner != nullptr)
        static_cast<MainComponent*> (owner)->handleDeviceEvent (set, code);
}

void MainComponent::handleDeviceEvent (DeviceHandleSet* set, int code)
{
    // Granted at once on the message thread, where the listener runs.
    const MessageManagerLock lock;

    switch (code)
    {
        case DEVICE_EVENT_ARRIVAL:       deviceArrived (set); break;
        case DEVICE_EVENT_REMOVAL:       deviceRemoved (set); break;
        case DEVICE_EVENT_POWER_RESUME:  postLinkStep (code); break;
        default:                         break;
    }
}

// The link's steps wait for the message loop: a removal's disconnect saves
// and switches the controls, which must not run inside the listener's
// window procedure.
void MainComponent::postLinkStep (int code)
{
    postedLinkSteps.codes.add (code);
    postedLinkSteps.triggerAsyncUpdate();
}

void MainComponent::deviceArrived (DeviceHandleSet* set)
{
    updateButton.setVisible (false);
    createTrayIcon();

    // A second arrival maps the page again: nothing of the last mapping is kept.
    statusPageAddress = nullptr;
    statusPageToken = 0;
    if (set != nullptr && ! set->filterMode)
    {
        if (! set->mapStatusPage (1, &statusPageToken, &statusPageAddress) || statusPageAddress == nullptr)
        {
            statusPageAddress = nullptr;
            statusPageToken = 0;
        }
    }
    if (statusPageAddress != nullptr)
        statusPageAddress->MeteringEnabled = 0;

    routingWriteBack();

    auto* driver = getDeviceHandleSet (false);
    const auto driverOpen = driver != nullptr && driver->count > 0 && ! driver->filterMode;
    core.deviceInfo.sampleRate = getDeviceSampleRate();
    auto& cached = settingsCache();
    core.deviceInfo.usbBuffer = driverOpen && driver->readSettings (&cached) && cached.PlaybackUrbCount > 0
                                    ? (uint32) cached.PlaybackUrbCount : 0u;
    core.deviceInfo.bufferSize = driverOpen ? driver->getBufferSize() : 0u;

    burgerMenu.setModel (menuModel);

    postLinkStep (DEVICE_EVENT_ARRIVAL);
    startTimer (TIMER_VERSION_CHECK, versionCheckFirstDelayMs);
    repaint();
}

void MainComponent::routingWriteBack()
{
    auto* driver = getDeviceHandleSet (false);
    if (driver == nullptr || driver->count == 0 || driver->filterMode)
        return;

    // What the driver kept goes to the dialog and back unchanged; a block
    // that cannot be read is never written (nor is a zeroed one).
    CNTRL_SETTINGS_BLOCK block {};
    if (vireoDialog != nullptr && copySettingsBlock (&block))
    {
        vireoDialog->clearRouting();
        vireoDialog->setRouting (block);
        writeRoutingBlock (block);
    }
    driver->readSettings (&settingsCache());
}

void MainComponent::deviceRemoved (DeviceHandleSet* set)
{
    core.deviceInfo.rwaVersion = 0;
    core.deviceInfo.stcVersion = 0;
    stopTimer (TIMER_VERSION_CHECK);
    updateButton.setVisible (false);

    burgerMenu.setModel (nullptr);

    // The mixer keys are written only when the mixer state is the device's:
    // a device gone before its link came up leaves the saved mix alone.
    saveState();
    mixerStateValid = false;

    startTimer (TIMER_DISABLE_CONTROLS, disableControlsDelayMs);

    if (trayIcon != nullptr)
        trayIcon->removeActionListener (&trayIconActions);
    trayIcon.reset();

    if (statusPageAddress != nullptr || statusPageToken != 0)
    {
        if (set != nullptr)
            set->mapStatusPage (0, &statusPageToken, &statusPageAddress);
        statusPageAddress = nullptr;
        statusPageToken = 0;
    }

    postLinkStep (DEVICE_EVENT_REMOVAL);
    startTimer (TIMER_HIDE_UPDATE_BUTTON, hideUpdateButtonDelayMs);
}

void MainComponent::createTrayIcon()
{
    if (trayIcon != nullptr)
        return;
    trayIcon = trayIconFactory->createTrayIcon (trayIconActions);
}

//==============================================================================
void MainComponent::linkConnected()
{
    auto& file = settings.getProperties();
    if (file.getBoolValue ("ResetNextBoot", false))
    {
        core.sendResetSequence();
        for (auto* b : snapshotButtons)
            b->setToggleState (false, dontSendNotification);
    }
    // Emptied at once: the restore reads the file again before JUCE's own
    // delayed write would have stored it.
    if (file.getValue ("ResetNextBoot").isNotEmpty())
    {
        file.setValue ("ResetNextBoot", var());
        file.save();
    }
    repaint();
}

void MainComponent::linkDisconnected()
{
    saveState();
    setControlsEnabled (false);
    startTimer (TIMER_HIDE_UPDATE_BUTTON, hideUpdateButtonDelayMs);
}

void MainComponent::linkHandshakeFailed (int cycle)
{
    if (cycle == 1 && showMessageBox)
        showMessageBox ("Lumo i2", "Device found, but not responding.\nPlease check the USB cable.\n"
                                   "The connection will be retried automatically - no action needed...");
    repaint();
}

void MainComponent::restoreSavedState()
{
    restoreState();
    mixerStateValid = true;
}

void MainComponent::initialQueriesSent()
{
    setControlsEnabled (true);
}

//==============================================================================
bool MainComponent::saveState()
{
    return settings.saveState (capturePanelState(), mixerStateValid);
}

void MainComponent::restoreState()
{
    settings.restoreState (restoredState);
    applyRestoredState();
}

void MainComponent::applyRestoredState()
{
    const auto& state = restoredState;
    auto& model = core.model;

    for (int n = 0; n < PanelState::numSnapshots; ++n)
        snapshotButtons[n]->setButtonText (state.snapshotNames[n]);
    panelLink.allowHardwareControl = state.enableControlWhileUIOpen;

    // The mix as it was saved; it goes to the device right after.
    if (model.isMuteAllEngaged())
        model.setMuteAll (false);
    muteAllButton.setToggleState (false, dontSendNotification);
    for (int i = 0; i < MixerModel::numSources; ++i)
        for (int o = 0; o < MixerModel::numDestinations; ++o)
        {
            model.m_sourceVolumeArray[i][o] = state.vol[i][o];
            model.m_sourceMuteArray[i][o] = state.mute[i][o];
        }
    for (int o = 0; o < MixerModel::numOutputs; ++o)
    {
        model.m_outputVolumeArray[o] = state.volOut[o];
        model.m_outputMuteArray[o] = state.muteOut[o];
    }

    for (int b = 0; b < 2; ++b)
    {
        phaseButtons[b].setToggleState (state.phase[b], dontSendNotification);
        (b == 0 ? phantom1 : phantom2).setToggleState (state.phantomPower[b], dontSendNotification);
    }
    for (int t = 0; t < PanelState::numTargets; ++t)
        targetButtons[t]->setToggleState (state.target[t], dontSendNotification);

    for (int input = 0; input < 2; ++input)
    {
        core.setRememberedInputType (input, state.inputType[input]);
        auto& combo = inputCombos[input];
        if (combo.indexOfItemId (state.inputType[input]) >= 0)
            combo.setSelectedId (state.inputType[input], dontSendNotification);
    }

    core.outputPansValid = state.outPanValid;
    for (int k = 0; k < 2; ++k)
        core.outputPans[k] = state.outPan[k];
    for (int t = 0; t < PanelState::numTargets; ++t)
    {
        core.deviceInfo.linked[t] = state.targetStereoMon[t];
        for (int c = 0; c < PanelState::numComputerPairs; ++c)
            core.deviceInfo.mono[c][t] = state.targetPbvcMono[c][t];
    }

    for (int t = 0; t < PanelState::numTargets; ++t)
    {
        auto& strip = core.strips[t];
        strip = {};
        if (state.stripValid[t])
        {
            for (int w = 0; w < PanelState::numStripChannels; ++w)
            {
                strip.level[w] = state.stripMaster[t][w];
                strip.pan[w] = state.stripPan[t][w];
            }
            strip.stereoPan = state.stripStereoPan[t];
            strip.valid = true;
        }
    }

    core.sendInputTypes();

    // The selection from the target buttons, target 0 when none is on; the
    // strips shown are the restored ones, not what the faders held.
    Array<int> selected;
    for (int t = 0; t < PanelState::numTargets; ++t)
        if (state.target[t])
            selected.add (t);
    if (selected.isEmpty())
        selected.add (0);

    const auto previousGuard = core.refreshGuard;
    core.refreshGuard = true;
    for (int k = 0; k < selected.size(); ++k)
        core.selectChannel (selected[k], k > 0);
    for (int t = 0; t < PanelState::numTargets; ++t)
        targetButtons[t]->setToggleState (selected.contains (t), dontSendNotification);
    core.stereoButtonClicked();
    core.refreshGuard = previousGuard;

    core.setupInputTypeCombo (Combo::loopbackSource, 3, state.loopbackSource);
    core.loopbackSourceSelected();
    loopbackSourceChanged();

    repaint();
}

PanelState MainComponent::capturePanelState()
{
    // What the panel does not show yet stays as the file had it.
    auto state = restoredState;
    state.takeMixerFrom (core.model);
    for (int n = 0; n < PanelState::numSnapshots; ++n)
        state.snapshotNames[n] = snapshotButtons[n]->getButtonText();
    state.enableControlWhileUIOpen = panelLink.allowHardwareControl;
    for (int b = 0; b < 2; ++b)
    {
        state.phase[b] = phaseButtons[b].getToggleState();
        state.phantomPower[b] = (b == 0 ? phantom1 : phantom2).getToggleState();
        state.inputType[b] = core.getRememberedInputType (b) != 0 ? core.getRememberedInputType (b)
                                                                  : inputCombos[b].getSelectedId();
    }
    for (int t = 0; t < PanelState::numTargets; ++t)
    {
        state.target[t] = core.isSelected (t);
        state.targetStereoMon[t] = core.deviceInfo.linked[t];
        for (int c = 0; c < PanelState::numComputerPairs; ++c)
            state.targetPbvcMono[c][t] = core.deviceInfo.mono[c][t];
    }
    state.loopbackSource = loopbackCombo.getSelectedId();

    core.captureStrips();
    core.captureOutPans();
    for (int k = 0; k < 2; ++k)
        state.outPan[k] = core.outputPans[k];
    state.outPanValid = core.outputPansValid;
    for (int t = 0; t < PanelState::numTargets; ++t)
    {
        for (int w = 0; w < PanelState::numStripChannels; ++w)
        {
            state.stripMaster[t][w] = core.strips[t].level[w];
            state.stripPan[t][w] = core.strips[t].pan[w];
        }
        state.stripStereoPan[t] = core.strips[t].stereoPan;
        state.stripValid[t] = core.strips[t].valid;
    }
    return state;
}
