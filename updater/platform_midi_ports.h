/*
    The updater's MIDI ports over the platform's JUCE-shaped MIDI classes
    (WinMM underneath): what the program uses on the machine.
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
