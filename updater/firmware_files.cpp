#include "firmware_files.h"

FirmwareFiles::FirmwareFiles (const juce::File& p) : parent (p)
{
}

bool FirmwareFiles::writeWhole (const juce::File& file, std::span<const std::uint8_t> bytes)
{
    // replaceWithData writes a new file and moves it over the old one, so an
    // old file of that name can neither be appended to nor half-replaced.
    if (! file.replaceWithData (bytes.data(), bytes.size()))
        return false;

    juce::MemoryBlock back;

    if (! file.loadFileAsData (back) || back.getSize() != bytes.size())
        return false;

    return std::memcmp (back.getData(), bytes.data(), bytes.size()) == 0;
}

bool FirmwareFiles::prepareFirmwareFiles (const FirmwareParts& parts)
{
    if (! folder.isDirectory())
    {
        folder = parent.getNonexistentChildFile ("LumoUpdate", {}, false);

        if (! folder.createDirectory())
            return false;

        folder.setExecutePermission (true);
    }

    stcFile = folder.getChildFile ("stc.bin");
    rwaFile = folder.getChildFile ("rwa.bin");
    return writeWhole (stcFile, parts.stc) && writeWhole (rwaFile, parts.rwa);
}
