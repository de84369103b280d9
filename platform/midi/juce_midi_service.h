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

// What JUCE's message loop does for its MIDI service, in the machine's time.
// The service lets go of a closed input's port from a 10 ms timer on the
// message thread, and until then hands the port it holds to the next open of
// the same identifier. A message thread that runs in virtual time calls this
// on each turn of its loop: once the service's timer has been running for its
// interval of the machine's time (counted from the first turn that saw it
// running), the timer's callback runs here, as JUCE's own loop would run it.
void DispatchDueMidiServiceTimer();

}  // namespace jucemidi
