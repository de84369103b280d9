// Test support for the panel's headless core: a view that records what the
// core sets, a sink that records the frames, and a JUCE message loop run on
// the test's thread (juce_events needs no display).
#pragma once

#include "panel_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>
#include <vector>

namespace panel_test
{

using Bytes = std::vector<juce::uint8>;

Bytes bytesOf (const juce::MidiMessage& m);
/** A frame of the control target: command and payload. */
Bytes frame (std::initializer_list<int> commandAndPayload);
juce::MidiMessage messageOf (const Bytes& bytes);

class RecordingSink : public ControlFrameSink
{
public:
    std::vector<Bytes> frames;
    std::function<void (const juce::MidiMessage&)> forward;

    void sendMessage (const juce::MidiMessage& m) override;
};

class RecordingView : public MixerView
{
public:
    RecordingView();

    double getSliderValue (Slider, int target, int index) override;
    void setSliderValue (Slider, int target, int index, double value) override;
    juce::Range<double> getSliderRange (Slider) override;

    bool getToggle (Toggle, int target, int index) override;
    void setToggle (Toggle, int target, int index, bool on) override;

    void setPhantomButtonVisible (int input, bool visible) override  { phantomVisible[input] = visible; }
    bool isPhantomButtonEnabled (int input) override                 { return phantomEnabled[input]; }

    void clearCombo (Combo) override;
    void addComboItem (Combo, const juce::String& text, int id) override;
    void selectComboItem (Combo, int id) override;
    int getSelectedComboItem (Combo) override;

    void meterChanged (int meter) override                { repaintedMeters.push_back (meter); }
    void setMidiLamp (int lamp, bool on) override         { lampOn[lamp] = on; }
    void triggerMidiLamp (int lamp) override              { ++lampTriggers[lamp]; }
    void updateMiniMixers (bool pushLevels) override      { ++miniMixerUpdates; lastPushLevels = pushLevels; }
    void stereoLinkChanged() override                     { ++stereoLinkChanges; }
    void loopbackSourceChanged() override                 { ++loopbackChanges; }

    /** The items of a list as "TEXT=id" joined by commas, the selected one marked with '*'. */
    juce::String describeCombo (Combo) const;

    static int slot (Slider s) noexcept { return (int) s; }
    static int slot (Toggle t) noexcept { return (int) t; }

    std::map<std::tuple<int, int, int>, double> sliders;
    std::map<std::tuple<int, int, int>, bool> toggles;
    std::vector<std::pair<juce::String, int>> comboItems[3];
    int comboSelected[3] {};
    bool phantomVisible[2] { true, true };
    bool phantomEnabled[2] { true, true };
    std::vector<int> repaintedMeters;
    bool lampOn[2] {};
    int lampTriggers[2] {};
    int miniMixerUpdates = 0;
    bool lastPushLevels = false;
    int stereoLinkChanges = 0;
    int loopbackChanges = 0;
};

/** Creates JUCE's message manager on the test's thread for the whole program
    and deletes it, with JUCE's timer thread, at the end.
*/
class JuceMessageThread : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;
};

/** Dispatches JUCE messages on this thread until done() holds or the time is up. */
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs);

} // namespace panel_test
