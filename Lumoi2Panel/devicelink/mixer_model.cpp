#include "mixer_model.h"

//==============================================================================
namespace MixerLaw
{
    StereoLevels panToLevels (double level, double pan) noexcept
    {
        return { juce::jmax (floorDb, level + (pan > 0.0 ? floorDb * pan : 0.0)),
                 juce::jmax (floorDb, level + (pan < 0.0 ? -floorDb * pan : 0.0)) };
    }

    double balanceFromLevels (double left, double right, double floor) noexcept
    {
        if (left <= floor && right <= floor)
            return 0.0;

        return juce::jlimit (-1.0, 1.0, (left - right) / floor);
    }

    LevelAndPan levelsToChannel (double left, double right) noexcept
    {
        return { juce::jmax (floorDb, juce::jmax (left, right)), balanceFromLevels (left, right, floorDb) };
    }

    LevelAndPan levelAndBalanceFor (double left, double right, double floor,
                                    double presentBalance, double minBalance, double maxBalance) noexcept
    {
        const auto level = juce::jmax (floor, juce::jmax (left, right));
        auto balance = balanceFromLevels (left, right, floor);

        // With one side off, many balances give the same two levels: keep the
        // one the user left there when it still does. A side below the floor
        // is off, as the floor is: the device's "off" reads back as -90.31 dB.
        if ((left <= floor) != (right <= floor))
        {
            const auto present = panToLevels (level, presentBalance);
            if (std::abs (present.left - juce::jmax (floor, left)) <= 1.0e-6 && std::abs (present.right - juce::jmax (floor, right)) <= 1.0e-6)
                balance = presentBalance;
        }

        return { level, juce::jlimit (minBalance, maxBalance, balance) };
    }

    int encoderPosition (double x) noexcept
    {
        return ((int) -x + 86) * 61 / 86;
    }
}

//==============================================================================
MixerModel::MixerModel (ControlFrameSink& sinkToUse) : sink (sinkToUse)
{
    setDefaultMatrix();
}

void MixerModel::setDefaultMatrix() noexcept
{
    for (int s = 0; s < numSources; ++s)
        for (int d = 0; d < numDestinations; ++d)
        {
            m_sourceVolumeArray[s][d] = MixerLaw::floorDb;
            m_sourceMuteArray[s][d] = false;
        }

    m_sourceVolumeArray[0][0] = m_sourceVolumeArray[0][2] = 0.0;
    m_sourceVolumeArray[1][1] = m_sourceVolumeArray[1][3] = 0.0;

    for (int o = 0; o < numOutputs; ++o)
    {
        m_outputVolumeArray[o] = 0.0;
        m_outputMuteArray[o] = false;
    }
}

//==============================================================================
void MixerModel::sendCrossPoint (int source, int destination, double dB, bool mute, bool forceUnmuted)
{
    const auto frame = ControlFrame::crossPoint (source, destination, dB, mute, forceUnmuted);

    if (juce::isPositiveAndBelow (source, numSources) && juce::isPositiveAndBelow (destination, numDestinations))
    {
        m_sourceVolumeArray[source][destination] = ControlFrame::levelOf (frame);
        m_sourceMuteArray[source][destination] = (frame.getRawData()[ControlFrameLayout::payloadOffset] & CROSSPOINT_MUTED) != 0;
    }

    sink.sendMessage (frame);
}

void MixerModel::sendOutputVolume (int output, double dB, bool mute)
{
    sink.sendMessage (ControlFrame::outputLevel (output, dB, mute));
}

void MixerModel::sendMixMatrix()
{
    for (int s = 0; s < numSources; ++s)
        for (int d = 0; d < numDestinations; ++d)
            sendCrossPoint (s, d, m_sourceVolumeArray[s][d], m_sourceMuteArray[s][d], false);
}

void MixerModel::sendOutputVolumes (double levelA, double balanceA, double levelB, double balanceB)
{
    const auto a = MixerLaw::panToLevels (levelA, balanceA);
    const auto b = MixerLaw::panToLevels (levelB, balanceB);

    m_outputVolumeArray[0] = a.left;
    m_outputVolumeArray[1] = a.right;
    m_outputVolumeArray[2] = b.left;
    m_outputVolumeArray[3] = b.right;

    for (int o = 0; o < numOutputs; ++o)
        sendOutputVolume (o, m_outputVolumeArray[o], m_outputMuteArray[o]);
}

//==============================================================================
void MixerModel::setMatrixGain (int source, int destination, double dB) noexcept
{
    jassert (juce::isPositiveAndBelow (source, numSources) && juce::isPositiveAndBelow (destination, numDestinations));

    if (juce::isPositiveAndBelow (source, numSources) && juce::isPositiveAndBelow (destination, numDestinations))
        m_sourceVolumeArray[source][destination] = dB;
}

void MixerModel::setOutputLevel (int output, double dB, bool muted) noexcept
{
    jassert (juce::isPositiveAndBelow (output, numOutputs));

    if (juce::isPositiveAndBelow (output, numOutputs))
    {
        m_outputVolumeArray[output] = dB;
        m_outputMuteArray[output] = muted;
    }
}

void MixerModel::setMuteAll (bool shouldBeOn) noexcept
{
    if (shouldBeOn)
    {
        // A second engage keeps the mutes of the first.
        if (! muteAllEngaged)
        {
            std::copy (&m_sourceMuteArray[0][0], &m_sourceMuteArray[0][0] + numSources * numDestinations, &sourceMuteBackup[0][0]);
            std::copy (m_outputMuteArray, m_outputMuteArray + numOutputs, outputMuteBackup);
            muteAllEngaged = true;
        }

        std::fill (&m_sourceMuteArray[0][0], &m_sourceMuteArray[0][0] + numSources * numDestinations, true);
        std::fill (m_outputMuteArray, m_outputMuteArray + numOutputs, true);
        return;
    }

    if (! muteAllEngaged)
        return;

    for (int s = 0; s < numSources; ++s)
        for (int d = 0; d < numDestinations; ++d)
            m_sourceMuteArray[s][d] = mutePastMuteAll (s, d);

    for (int o = 0; o < numOutputs; ++o)
        m_outputMuteArray[o] = outputMutePastMuteAll (o);

    muteAllEngaged = false;
}

// A mute stays on only where it was on before and nobody released it since.
bool MixerModel::mutePastMuteAll (int source, int destination) const noexcept
{
    const bool present = m_sourceMuteArray[source][destination];
    return muteAllEngaged ? sourceMuteBackup[source][destination] && present : present;
}

bool MixerModel::outputMutePastMuteAll (int output) const noexcept
{
    const bool present = m_outputMuteArray[output];
    return muteAllEngaged ? outputMuteBackup[output] && present : present;
}

double MixerModel::linkInputs (int target, bool linked)
{
    jassert (juce::isPositiveAndBelow (target, (int) targets.size()));

    const auto& t = targets[(size_t) target];
    constexpr int input1 = 2, input2 = 3;

    const auto g1 = m_sourceVolumeArray[input1][t.left];
    const auto g2 = m_sourceVolumeArray[input2][t.right];
    const auto w = juce::jlimit (MixerLaw::floorDb, 0.0, linked ? (g1 + g2) / 2.0 : juce::jmax (g1, g2));

    sendCrossPoint (input1, t.left,  w,                              m_sourceMuteArray[input1][t.left],  false);
    sendCrossPoint (input1, t.right, linked ? MixerLaw::floorDb : w, m_sourceMuteArray[input1][t.right], false);
    sendCrossPoint (input2, t.left,  linked ? MixerLaw::floorDb : w, m_sourceMuteArray[input2][t.left],  false);
    sendCrossPoint (input2, t.right, w,                              m_sourceMuteArray[input2][t.right], false);
    return w;
}

void MixerModel::copyTargetMix (int fromTarget, int toTarget) noexcept
{
    jassert (juce::isPositiveAndBelow (fromTarget, (int) targets.size()) && juce::isPositiveAndBelow (toTarget, (int) targets.size()));

    const auto& from = targets[(size_t) fromTarget];
    const auto& to = targets[(size_t) toTarget];

    for (int s = 0; s < numSources; ++s)
    {
        m_sourceVolumeArray[s][to.left] = m_sourceVolumeArray[s][from.left];
        m_sourceVolumeArray[s][to.right] = m_sourceVolumeArray[s][from.right];
        m_sourceMuteArray[s][to.left] = m_sourceMuteArray[s][from.left];
        m_sourceMuteArray[s][to.right] = m_sourceMuteArray[s][from.right];
    }
}
