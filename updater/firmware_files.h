/*
    The two firmware parts as files ("stc.bin" and "rwa.bin"), written before
    every update. They are kept for diagnostics only: the update itself sends
    the parts from memory. Each run writes them into a folder of its own under
    the temporary folder, replaces any file of that name whole (never appends),
    and reads them back; a part that cannot be written whole is reported.
*/
#pragma once

#include "update_protocol.h"

#include <juce_core/juce_core.h>

class FirmwareFiles
{
public:
    /** parent: where the run's own folder is made (the temporary folder in the program). */
    explicit FirmwareFiles (const juce::File& parent);

    /** False when a file could not be written and read back equal to its part. */
    bool prepareFirmwareFiles (const FirmwareParts& parts);

    juce::File getStcFile() const { return stcFile; }
    juce::File getRwaFile() const { return rwaFile; }

private:
    static bool writeWhole (const juce::File& file, std::span<const std::uint8_t> bytes);

    juce::File parent;
    juce::File folder;
    juce::File stcFile, rwaFile;
};
