// What the main window's strip, output, mute, solo, mono, input and resync
// controls do. The mixer editing itself lives in the core (PanelCore); this
// file gives each control its action, keeps the faders that show one value
// bound to it, and keeps the mini mixers' highlights and the stereo input
// controls in step with the model.
#include "main_component.h"

using namespace juce;

namespace
{
    const Colour linkedTrackColour (0xffadd8e6);
}

void MainComponent::wireControls()
{
    // Strips: fader and pan of strip i act on every selected target, a mini
    // mixer's fader i on that mixer's target only.
    for (int i = 0; i < 5; ++i)
    {
        stripFaders[i]->onValueChange = panSliders[i]->onValueChange = [this, i]
        {
            refreshBoundFaders();
            core.stripChanged (i, -1);
        };
        panSliders[i]->textFromValueFunction = [this, i] (double value) { return panPopupText (i, value); };

        for (int t = 0; t < 2; ++t)
        {
            miniFaders[t][i]->onValueChange = [this, i, t]
            {
                refreshBoundFaders();
                core.stripChanged (i, t);
            };
        }
    }

    for (int c = 0; c < 2; ++c)
        muteIn[c]->onClick = soloIn[c]->onClick = [this, c] { core.monoStripChanged (c, -1); };
    muteIn[2]->onClick = [this] { core.playbackMuteClicked(); };
    for (int c = 3; c < 5; ++c)
        muteIn[c]->onClick = [this, c] { core.stereoStripChanged (c, -1); };

    for (int g = 0; g < 3; ++g)
        monoButtons[g].onClick = [this, g] { core.monoButtonClicked (g); };

    // The linked inputs' balance shows twice, over each input's pan position.
    balanceSliders[0]->onValueChange = [this]
    {
        balanceSliders[1]->setValue (balanceSliders[0]->getValue(), dontSendNotification);
        core.linkedInputBalanceChanged (-1);
    };
    balanceSliders[1]->onValueChange = [this]
    {
        balanceSliders[0]->setValue (balanceSliders[1]->getValue(), sendNotificationSync);
    };
    for (auto* s : balanceSliders)
        s->textFromValueFunction = [] (double value) { return PanelCore::formatPanText ("Balance: ", value); };

    // Outputs: pair 0 is "Out 1/2" with the output fader, pair 1 the
    // headphones, whose level control is the hidden second fader.
    outputFader.onValueChange = outputBalanceSliders[0]->onValueChange = muteOut[0]->onClick = [this]
    {
        core.outputPairChanged (0, true);
    };
    outputBalanceSliders[1]->onValueChange = [this] { core.outputPairChanged (1, true); };
    muteOut[1]->onClick = [this] { core.outputPairChanged (1, false); };
    for (auto* b : soloOut)
        b->onClick = [this] { core.outputSoloClicked(); };
    outputBalanceSliders[0]->textFromValueFunction = [] (double value) { return PanelCore::formatPanText ("Balance: ", value); };
    outputBalanceSliders[1]->textFromValueFunction = [] (double value) { return PanelCore::formatPanText ("Balance:", value); };

    resyncButton.onClick = [this] { resync(); };
    wireSnapshotButtons();

    renewSliderBindings (false);
}

String MainComponent::panPopupText (int panSlider, double value)
{
    // A stereo pair summed to mono is panned; otherwise its pan is a balance.
    auto prefix = "Pan: ";
    if (panSlider >= 2)
    {
        const auto& selection = core.getSelection();
        const auto summed = ! selection.empty() && core.deviceInfo.mono[panSlider - 2][selection.front()] != 0;
        prefix = summed ? "Pan: " : "Balance: ";
    }
    return PanelCore::formatPanText (prefix, value);
}

//==============================================================================
void MainComponent::renewSliderBindings (bool fromMiniMixers)
{
    const auto& selection = core.getSelection();
    const auto first = selection.empty() ? -1 : selection.front();
    bool selectedLinked = false;
    for (auto t : selection)
        selectedLinked = selectedLinked || core.deviceInfo.linked[t] != 0;

    // The shared values start from the main strip, or from what a newly
    // selected target's mini mixer shows.
    Value shared[5];
    for (int i = 0; i < 5; ++i)
    {
        const auto* source = fromMiniMixers && first >= 0 ? static_cast<juce::Slider*> (miniFaders[first][i]) : stripFaders[i];
        shared[i] = Value (var (source->getValue()));
    }
    if (selectedLinked)
        shared[1].referTo (shared[0]);

    for (int i = 0; i < 5; ++i)
        stripFaders[i]->getValueObject().referTo (shared[i]);

    for (int t = 0; t < 2; ++t)
    {
        if (core.isSelected (t))
        {
            for (int i = 0; i < 5; ++i)
                miniFaders[t][i]->getValueObject().referTo (shared[i]);
            continue;
        }

        // A target not shown on the main strip keeps values of its own.
        Value own[5];
        for (int i = 0; i < 5; ++i)
            own[i] = Value (var (miniFaders[t][i]->getValue()));
        if (core.deviceInfo.linked[t] != 0)
            own[1].referTo (own[0]);
        for (int i = 0; i < 5; ++i)
            miniFaders[t][i]->getValueObject().referTo (own[i]);
    }

    refreshBoundFaders();
}

// A slider learns of a change to the value it shares only on the message
// loop's next turn; until then a quiet set of the old value would be lost.
void MainComponent::refreshBoundFaders()
{
    const auto refresh = [] (juce::Slider& s) { s.setValue ((double) s.getValueObject().getValue(), dontSendNotification); };
    for (auto* f : stripFaders)
        refresh (*f);
    for (auto& group : miniFaders)
        for (auto* f : group)
            refresh (*f);
}

void MainComponent::selectionChanged()
{
    renewSliderBindings (true);
}

void MainComponent::stereoLinkChanged()
{
    renewSliderBindings (false);
    updateStereoPairControls();
    repaint();
}

void MainComponent::updateStereoPairControls()
{
    const auto linked = stereo12.getToggleState();
    const auto disabled = ! areControlsEnabled();

    for (int i = 0; i < 2; ++i)
    {
        panSliders[i]->setVisible (! disabled && ! linked);
        balanceSliders[i]->setVisible (! disabled && linked);
        setHighlightTrack (*balanceSliders[i], linked, linkedTrackColour);
    }
}

void MainComponent::updateMiniMixers (bool pushLevels)
{
    for (int t = 0; t < 2; ++t)
    {
        const auto& info = core.deviceInfo;
        miniMixers[t].setHighlights ({ info.linked[t] != 0, info.mono[0][t] != 0, info.mono[1][t] != 0, info.mono[2][t] != 0 });
    }

    if (! pushLevels)
        return;

    const auto& gain = core.model.m_sourceVolumeArray;
    double matrix[MixerModel::numSources * MixerModel::numDestinations];
    for (int i = 0; i < MixerModel::numSources; ++i)
        for (int o = 0; o < MixerModel::numDestinations; ++o)
            matrix[i * MixerModel::numDestinations + o] = gain[i][o];

    for (int t = 0; t < 2; ++t)
    {
        const auto columns = MixerModel::targets[(size_t) t];
        miniMixers[t].setLevels (matrix, columns.left, columns.right);
    }

    // A linked pair's level is its louder side.
    for (int t = 0; t < 2; ++t)
    {
        if (core.deviceInfo.linked[t] == 0)
            continue;

        const auto columns = MixerModel::targets[(size_t) t];
        miniFaders[t][0]->setValue (jmax (MixerLaw::floorDb, gain[2][columns.left], gain[3][columns.right]), dontSendNotification);
    }

    refreshBoundFaders();
}

//==============================================================================
void MainComponent::resync()
{
    link.sendMessage (ControlFrame::resync());
    settings.saveState (capturePanelState(), false);

    link.stopLink();
    if (! link.isShuttingDown())
        link.start();
}
