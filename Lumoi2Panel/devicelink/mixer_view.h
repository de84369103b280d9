/*
    The controls the panel's mixer editing reads and sets, as the headless core
    sees them. The main window implements it with its widgets; tests with a
    recorder. Every set is quiet: it notifies no listener of the control.

    Strip controls are addressed by mix target and channel: the controls of a
    selected target are the main strip (the view lets selected targets share
    them), the others are that target's own (its mini mixer and the values the
    main strip takes when the target is selected again).
*/
#pragma once

#include <juce_core/juce_core.h>

class MixerView
{
public:
    virtual ~MixerView() = default;

    enum class Slider
    {
        stripLevel,      // "vSlider1-" + channel, in dB
        stripPan,        // "hSlider1-" + channel, -1..1
        stereoPan,       // "hSliderSTEREOBalace12" and its twin; channel ignored
        outputLevel,     // pair 0: the output fader, pair 1: the hidden second output fader
        outputBalance    // "hSlider2-" + pair
    };

    enum class Toggle
    {
        stripMute,       // "muteIn" + channel, per target
        stripSolo,       // "soloIn" + channel
        outputMute,      // "muteOut" + pair
        outputSolo,      // "soloOut" + pair
        targetButton,    // "trg" + target
        stereoLink,      // "m_stereo12"
        monoButton,      // "m_monoPB1", "m_monoVC1", "m_monoVC2"
        phase,           // "m_phase1", "m_phase2"
        phantom          // "m_48V1", "m_48V2"
    };

    /** The three lists that hold input types: input 1, input 2 and the loopback source. */
    enum class Combo { input1, input2, loopbackSource };

    //==============================================================================
    /** index: the channel (0-4) of a strip control, the pair (0: outputs 2-3,
        1: outputs 0-1) of an output control. target is ignored where a control
        has one instance only.
    */
    virtual double getSliderValue (Slider, int target, int index) = 0;
    virtual void setSliderValue (Slider, int target, int index, double value) = 0;
    virtual juce::Range<double> getSliderRange (Slider) = 0;

    virtual bool getToggle (Toggle, int target, int index) = 0;
    virtual void setToggle (Toggle, int target, int index, bool on) = 0;

    virtual void setPhantomButtonVisible (int input, bool visible) = 0;
    virtual bool isPhantomButtonEnabled (int input) = 0;

    virtual void clearCombo (Combo) = 0;
    virtual void addComboItem (Combo, const juce::String& text, int id) = 0;
    virtual void selectComboItem (Combo, int id) = 0;
    virtual int getSelectedComboItem (Combo) = 0;

    //==============================================================================
    virtual void meterChanged (int meter) = 0;
    /** on: the lamp's steady mode. */
    virtual void setMidiLamp (int lamp, bool on) = 0;
    virtual void triggerMidiLamp (int lamp) = 0;

    /** The mini mixers follow the model; with pushLevels their faders take the matrix's levels. */
    virtual void updateMiniMixers (bool pushLevels) = 0;
    /** The link switch changed: the slider bindings are renewed and the mono
        or the stereo input controls are shown.
    */
    virtual void stereoLinkChanged() = 0;
    /** The loopback source changed: the source buttons follow and the panel is laid out again. */
    virtual void loopbackSourceChanged() = 0;
    /** The list of selected targets changed: the main strip now edits those
        targets, so the slider bindings are renewed before anything is shown.
    */
    virtual void selectionChanged() {}
};
