// The parts of juce_audio_devices that JUCE's MIDI classes need, compiled
// once: the device classes' shared code (the output's background sending,
// the input callback's defaults) and JUCE's Windows MIDI back end
// (juce_win32_Midi.cpp, unchanged, its WinMM service only) over the
// platform's WinMM, with the Windows-only names it takes from the shim.
#include "juce_midi_service.h"

#include <juce_audio_basics/midi/juce_MidiDataConcatenator.h>

#include "juce_midi_shim.h"

#include <juce_audio_devices/native/juce_win32_Midi.cpp>

#undef midiInMessage
#undef midiOutMessage

#include <juce_audio_devices/midi_io/juce_MidiDevices.cpp>

namespace jucemidi {

void DeleteMidiService()
{
    juce::MidiService::deleteInstance();
}

}  // namespace jucemidi
