/*
    What the panel knows about the connected device. The parser fills the
    identity, version and lamp fields from the device's reports; the mixer
    editing keeps the per-target link and mono switches here; the device
    events and the status poll keep the driver's figures.
*/
#pragma once

#include <juce_core/juce_core.h>

struct DeviceInfo
{
    /** Per mix target: the two hardware inputs form a stereo pair. */
    juce::int32 linked[2] {};
    /** [channel pair][target]: pair 0 "DAW 1/2", 1 "VC out 1/2", 2 "VC out 3/4" summed to mono. */
    juce::int32 mono[3][2] {};

    /** Bit 0: MIDI lamp A steady on, bit 1: lamp B. */
    juce::uint8 ledSteady = 0;
    /** Bits 2 and 3: activity on lamp A, bits 4 and 5: on lamp B; cleared once shown. */
    juce::uint8 ledActivity = 0;

    /** Three ASCII digits in bits 23..0; 0 until the device has answered. */
    juce::uint32 rwaVersion = 0;
    juce::uint32 stcVersion = 0;
    juce::String serialNumber;

    double sampleRate = 0.0;
    juce::uint32 usbBuffer = 0;
    juce::uint32 bufferSize = 0;
};
