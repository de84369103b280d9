// A seeded sequence of model operations against the device's control
// firmware: what the user does on the panel (mix, outputs, mute-all, groups,
// input types, selection) and what happens on the device (encoder detents,
// input switches and jacks, a lapsed software-control claim, meters and
// lamps), and the comparison of the device's state with the model's. The
// frames reach the firmware however the test joins the two: straight into
// it, or through the MIDI link.
#pragma once

#include "panel_test_support.h"

#include <control_firmware.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace panel_test
{

/** LUMO_SEQUENCE_SEED, or a fixed seed. */
std::uint32_t sequenceSeed();

class MixerSequence
{
public:
    /** settle: hands the device's replies to the core and runs what they start,
        until the device has nothing more to say.
    */
    MixerSequence (PanelCore& core, RecordingView& view, ControlFrameSink& sink,
                   sim::ControlFirmware& firmware, std::function<void()> settle, std::uint32_t seed);

    /** The panel takes software control and hears the device's state. */
    void begin();

    /** One random operation; returns its kind (0-15). */
    int step();

    /** Empty when the device holds what the model holds and the panel shows
        what the device reported (inputs, meters, lamps, the encoder's lamp
        after a detent).
    */
    std::string differences();

    /** Every output, with what the model holds. */
    void sendOutputs();

private:
    int below (int n);
    double level();
    double pan();

    PanelCore& core;
    MixerModel& model;
    RecordingView& view;
    ControlFrameSink& sink;
    sim::ControlFirmware& firmware;
    std::function<void()> settle;
    std::mt19937 random;

    sim::InputKind inputKind[2] { sim::InputKind::Microphone, sim::InputKind::Line };
    std::uint8_t meters[16] {};
    std::uint8_t lamps = 0;
    bool encoderTurned = false;
};

} // namespace panel_test
