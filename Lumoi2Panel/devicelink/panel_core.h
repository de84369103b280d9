/*
    The panel's headless core: the mixer model and the editing model on top of
    it (strip records, the selection of mix targets, the output pans), what
    the panel keeps of the device (DeviceInfo, the meter levels), the queue of
    the device's messages and their handling, and the panel's timers for the
    deferred refreshes and the resends after mute-all.

    The main window owns one and forwards its handlers to it; the core reaches
    the widgets only through MixerView and the device only through the frame
    sink. Everything but deviceMessageReceived runs on the message thread.
*/
#pragma once

#include "device_info.h"
#include "incoming_queue.h"
#include "mixer_model.h"
#include "mixer_view.h"

#include <vector>

/** The main window's timer ids that the core runs. */
enum PanelTimerId
{
    TIMER_REFRESH_STRIPS  = 4102,
    TIMER_REFRESH_OUTPUTS = 4103,
    TIMER_RESEND_OUTPUTS  = 4114,
    TIMER_RESEND_MATRIX   = 4115
};

class PanelCore : public ControlReportListener,
                  public juce::MultiTimer
{
public:
    static constexpr int numTargets = (int) MixerModel::targets.size();
    static constexpr int numChannels = 5;
    static constexpr int encoderCentre = 61;

    /** The two source rows a strip channel feeds into a target's left and right column:
        channel 0 "In 1", 1 "In 2", 2 "DAW 1/2", 3 "VC out 1/2", 4 "VC out 3/4".
    */
    struct ChannelSources
    {
        int left, right;
    };

    static constexpr std::array<ChannelSources, numChannels> channelSources { { { 2, 2 }, { 3, 3 }, { 0, 1 }, { 4, 5 }, { 6, 7 } } };

    /** What a target's strip showed when it was last edited. */
    struct StripRecord
    {
        double level[numChannels] {};
        double pan[numChannels] {};
        double stereoPan = 0.0;
        bool valid = false;
    };

    PanelCore (ControlFrameSink& sinkToUse, MixerView& viewToUse);
    ~PanelCore() override;

    //==============================================================================
    /** The link's listener hands the device's messages here, on the MIDI thread. */
    void deviceMessageReceived (const juce::MidiMessage& message)  { incoming.deviceMessageReceived (message); }
    IncomingMessageQueue& getIncomingQueue() noexcept               { return incoming; }

    //==============================================================================
    void sendOutputVolumes();
    /** 40 then 41: 8 for Hi-Z, 4 for a microphone with 48 V, else 0. */
    void sendInputTypes();
    void sendPhaseInvert();
    /** The loopback-source list changed: id 5 is "HP", anything else "Line". */
    void loopbackSourceSelected();
    void sendMixerReset (int n);
    /** 7D 00 then 7C 00: the device goes back to its factory mix. */
    void sendResetSequence();
    void requestSerialNumber();
    void requestFirmwareVersions();

    /** An input-type list changed: remembered, then the device is told. */
    void inputTypeSelected (int input, int id);
    int getRememberedInputType (int input) const noexcept  { return inputType[input & 1]; }
    void setRememberedInputType (int input, int id) noexcept { inputType[input & 1] = id; }

    /** kind 1: "MIC" (3); kind 2: "LINE" (1) and "HI-Z" (2); kind 3: "Line" (4)
        and "HP" (5), selecting 4 unless 4 or 5 is asked for.
    */
    void setupInputTypeCombo (MixerView::Combo combo, int kind, int idToSelect);
    void applyInputConfig (int value, int input);

    /** One detent of the device's mix encoder: see the implementation. */
    void applyMixEncoder (int side, int position);
    /** As the layout does (keepPosition false) or a slider move (true). */
    void resetEncoderState (bool keepPosition) noexcept;
    int getEncoderSide() const noexcept      { return encoderSide; }
    int getEncoderPosition() const noexcept  { return keptPosition; }

    //==============================================================================
    void setMuteAll (bool shouldBeOn);
    void stereoButtonClicked();
    void selectChannel (int target, bool altDown);
    void copyTargetMix (int fromTarget, int toTarget);
    /** The given targets become the selection as they are (target 0 when
        none is valid): no mix is copied between them and nothing is sent. */
    void setSelection (const std::vector<int>& targets);

    void initStrip (int target);
    void resetStripChannel (int target, int channel);
    void resetStripStereoPan (int target);
    void captureStrips();
    void captureOutPans();
    void restoreOutPans();

    void updateChannelStrip (int target);
    void updateStereoStrip (int target);
    void updateMuteButtons();
    void updateOutputSliders();
    void updateOutputSection();
    void refreshFromMatrix();
    void updateMidiLamps();
    void updateMonoButtons();

    //==============================================================================
    // The strip and output controls. A channel tag of -1 edits every selected
    // target in the order of the selection, 0 or 1 that target alone (a mini
    // mixer's fader); any other tag, channel or pair changes nothing.

    /** A strip's fader or pan moved: the mono handler for channels 0 and 1,
        the stereo one for 2 to 4. */
    void stripChanged (int channel, int channelTag);
    /** Input 1 or 2 alone; a target whose inputs are linked takes the linked
        pair's handler on its own level instead. */
    void monoStripChanged (int channel, int channelTag);
    /** The linked inputs: input 1 on the left, input 2 on the right, at the
        level of fader 0 and the stereo balance. */
    void linkedInputBalanceChanged (int channelTag);
    /** A stereo source pair; with its mono-summing flag set for a target the
        cross feeds carry the other side's level, else they are off. */
    void stereoStripChanged (int channel, int channelTag);
    /** The DAW pair's mute: the selected targets' four DAW cross-points with
        the new mute, the cross feeds as the stereo handler sends them. */
    void playbackMuteClicked();
    /** A mono-summing button (group 0 DAW, 1 and 2 the virtual pairs). */
    void monoButtonClicked (int group);
    /** Pair 0 (outputs 2 and 3, the output fader) or pair 1 (outputs 0 and 1,
        the hidden second fader, or 0 dB when withFader is false). */
    void outputPairChanged (int pair, bool withFader);
    /** While any output solo is lit, the lit pairs play and the others are
        muted; when none is, each output gets back what the model holds. The
        model does not change. */
    void outputSoloClicked();

    /** "Center", or the balance in per cent of one decimal of x, "% Right" or "% Left". */
    static juce::String formatPanText (const juce::String& prefix, double x);

    const std::vector<int>& getSelection() const noexcept { return selection; }
    bool isSelected (int target) const noexcept;

    //==============================================================================
    void timerCallback (int timerID) override;

    //==============================================================================
    // What the device reports (the parser calls these on the message thread).
    void crossPointReported (int source, int destination, double dB) override;
    void outputLevelReported (int output, double dB, bool muted) override;
    void inputConfigReported (int input, int value) override;
    void meterReported (int meter, int level) override;
    void midiLampsReported (int steadyBits, int eventBits) override;
    void refreshRequested() override;
    void encoderTargetReported (int side) override;
    void serialNumberReported (const juce::String& serial) override;
    void stcVersionReported (juce::uint32 versionWord) override;
    void rwaVersionReported (juce::uint32 versionWord) override;
    void mixEncoderReported (int position) override;

    //==============================================================================
    MixerModel model;
    DeviceInfo deviceInfo;
    juce::uint8 meterLevels[ControlFrameLayout::numMeters] {};
    StripRecord strips[numTargets];
    double outputPans[numTargets] {};
    bool outputPansValid = false;
    /** Set while a refresh or a change of selection moves controls. */
    bool refreshGuard = false;

private:
    std::vector<int> targetsOf (int channelTag) const;
    double panFor (int target, int channel);
    double stereoPanFor (int target);
    void sendLinkedInputs (int target);
    void storeFaderValue (const std::vector<int>& targets, int channel, double dB);
    void setStripControls (int target, int channel, double left, double right, MixerView::Slider panSlider);
    bool stripChannelMatches (int target, int channel) const noexcept;
    void sendChangedCrossPoints (const double (&before)[MixerModel::numSources][MixerModel::numDestinations], int target);

    ControlFrameSink& sink;
    MixerView& view;
    ControlFrameParser parser { *this };
    IncomingMessageQueue incoming { [this] (const juce::MidiMessage& m) { parser.handleDeviceMessage (m); } };

    std::vector<int> selection { 0 };
    int inputType[2] {};

    int encoderSide = -1;
    int keptPosition = encoderCentre;
    double computerMax = MixerLaw::floorDb, inputMax = MixerLaw::floorDb;
    double computerMin = 0.0, inputMin = 0.0;

    JUCE_DECLARE_NON_COPYABLE (PanelCore)
};
