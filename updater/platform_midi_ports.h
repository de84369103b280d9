/*
    The updater's MIDI ports over JUCE's own MidiInput, MidiOutput and
    MidiDeviceInfo (JUCE's Windows back end over WinMM): what the program uses
    on the machine.

    JUCE lets go of a closed input's port from a 10 ms timer on its message
    thread, so the program's message loop has to run for a port to be given
    back to the system.
*/
#pragma once

#include "midi_ports.h"

class PlatformMidiSystem : public UpdaterMidiSystem
{
public:
    std::vector<PortDescription> inputs() override;
    std::vector<PortDescription> outputs() override;
    std::unique_ptr<UpdaterMidiInput> openInput (const PortDescription& port, InputHandler handler) override;
    std::unique_ptr<UpdaterMidiOutput> openOutput (const PortDescription& port) override;
};
