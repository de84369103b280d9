// JUCE's own MIDI classes as JUCE builds them for Windows (its WinMM
// service), over the platform: include <juce_audio_devices/juce_audio_devices.h>
// and use juce::MidiInput, juce::MidiOutput and juce::MidiDeviceInfo.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace jucemidi {

// Drops JUCE's MIDI service with every port it still holds open, as JUCE does
// at shutdown; the next call into JUCE's MIDI classes makes a new one. A test
// whose machine goes away calls it first.
void DeleteMidiService();

}  // namespace jucemidi
