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

void DispatchDueMidiServiceTimer()
{
    // The service whose timer was seen running, and since when (message thread only).
    static const juce::MidiServiceType* seenService = nullptr;
    static juce::uint32 runningSince = 0;

    if (juce::MidiService::getInstanceWithoutCreating() == nullptr) {
        seenService = nullptr;
        return;
    }

    auto& service = juce::MidiService::getService();
    // The timer is a private base of JUCE's WinMM service: a C-style cast
    // reaches it, as JUCE's timer thread does through its own pointer.
    auto& timer = (juce::Timer&)static_cast<juce::Win32MidiService&>(service);

    if (!timer.isTimerRunning()) {
        seenService = nullptr;
        return;
    }
    const auto now = static_cast<juce::uint32>(timeGetTime());
    if (seenService != &service) {
        seenService = &service;
        runningSince = now;
    }
    if (now - runningSince >= static_cast<juce::uint32>(timer.getTimerInterval())) {
        seenService = nullptr;
        timer.timerCallback();
    }
}

}  // namespace jucemidi
