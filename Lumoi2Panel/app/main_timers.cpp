// The main window's own timers: the firmware version check, hiding the
// update button, switching the controls off after a removal, the follow-up
// of the factory defaults, and the status poll's comparison with the driver.
// The link's timers (restore, initial queries, status poll) and the core's
// (refreshes, resends after mute-all) run in those objects.
#include "main_component.h"

using namespace juce;

namespace
{
    /** Bits 31..24 zero and the digits 2, 0, 1 in bits 23..0. */
    bool isCurrentFirmware (uint32 versionWord) noexcept
    {
        return versionWord == ((uint32 ('2') << 16) | (uint32 ('0') << 8) | uint32 ('1'));
    }
}

void MainComponent::timerCallback (int timerID)
{
    switch (timerID)
    {
        case TIMER_VERSION_CHECK:
            versionCheckTick();
            break;

        case TIMER_HIDE_UPDATE_BUTTON:
            stopTimer (timerID);
            updateButton.setVisible (false);
            break;

        case TIMER_DISABLE_CONTROLS:
            stopTimer (timerID);
            setControlsEnabled (false);
            break;

        case TIMER_FACTORY_RESET_FOLLOWUP:
            factoryResetFollowUp();
            break;

        default:
            break;
    }
}

void MainComponent::versionCheckTick()
{
    stopTimer (TIMER_VERSION_CHECK);

    const auto& info = core.deviceInfo;
    if (info.stcVersion != 0 && info.rwaVersion != 0)
    {
        if (! (isCurrentFirmware (info.stcVersion) && isCurrentFirmware (info.rwaVersion)))
            updateButton.setVisible (true);
        return;
    }

    // Asked again every second until both versions have come.
    core.requestFirmwareVersions();
    core.requestSerialNumber();
    startTimer (TIMER_VERSION_CHECK, versionCheckRepeatMs);
}

void MainComponent::statusPollDue()
{
    if (! sidePanel.isPanelShowing() || statusPageAddress == nullptr)
        return;

    auto& info = core.deviceInfo;
    const auto urbs = statusPageAddress->PlaybackUrbCount;
    const auto frames = statusPageAddress->BufferSize;
    const auto rate = (double) statusPageAddress->SampleRate;
    bool changed = false;

    if (info.usbBuffer != urbs)
    {
        info.usbBuffer = urbs;
        changed = true;
    }
    if (info.bufferSize != frames)
    {
        info.bufferSize = frames;
        changed = true;
    }
    if (info.sampleRate != rate)
    {
        info.sampleRate = rate;
        changed = true;
    }

    // The Config menu shows the driver's values.
    if (changed && menuModel == this)
        refreshMenus();
    else if (changed && menuModel != nullptr)
        menuModel->menuItemsChanged();
}

void MainComponent::factoryResetFollowUp()
{
    stopTimer (TIMER_FACTORY_RESET_FOLLOWUP);
    if (auto* window = getTopLevelComponent())
        window->setVisible (true);

    // The device went back to its factory mix; the model follows. Mute-all
    // is released first, or its kept mutes would come back with it.
    auto& model = core.model;
    if (model.isMuteAllEngaged())
        model.setMuteAll (false);
    model.setDefaultMatrix();
    for (auto& row : model.m_sourceMuteArray)
        for (auto& mute : row)
            mute = false;
    for (auto& mute : model.m_outputMuteArray)
        mute = false;

    for (auto& strip : core.strips)
        strip = {};
    core.outputPansValid = false;
    for (int t = 0; t < PanelState::numTargets; ++t)
    {
        core.deviceInfo.linked[t] = 0;
        for (auto& pair : core.deviceInfo.mono)
            pair[t] = 0;
    }

    for (auto* b : soloOut)
        b->setToggleState (false, sendNotificationSync);
    for (auto& b : phaseButtons)
    {
        b.setToggleState (false, dontSendNotification);
        core.sendPhaseInvert();
    }
    muteAllButton.setToggleState (false, dontSendNotification);

    const auto previousGuard = core.refreshGuard;
    core.refreshGuard = true;
    core.selectChannel (0, false);
    core.refreshGuard = previousGuard;

    saveState();
}
