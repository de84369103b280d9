#include "routing_presets.h"

#include <cstring>

namespace
{
    /** A flag read from a file: below 0 is 0, above 1 is 1. */
    bool clampFlag (int32_t& value) noexcept
    {
        const auto clamped = value < 0 ? 0 : (value > 1 ? 1 : value);
        const bool changed = clamped != value;
        value = clamped;
        return changed;
    }
}

bool validateRoutingPreset (CNTRL_SETTINGS_BLOCK& block) noexcept
{
    bool changed = false;

    for (auto& route : block.Routes)
    {
        changed |= clampFlag (route.RouteMute);
        changed |= clampFlag (route.InAct);

        if (route.Io != 0)
        {
            route.Io = 0;
            changed = true;
        }

        // Compared unsigned, so that a negative port or device is out of range too.
        if ((uint32_t) route.Port >= (uint32_t) CNTRL_CHANNELS)
        {
            route.Port = 0;
            route.OutAct = 0;
            changed = true;
        }

        if ((uint32_t) route.Dev >= (uint32_t) CNTRL_ROUTE_DEVICES)
        {
            route.Dev = 0;
            route.OutAct = 0;
            changed = true;
        }

        changed |= clampFlag (route.OutAct);
    }

    changed |= clampFlag (block.MixVirtual12);
    changed |= clampFlag (block.MixVirtual34);
    return ! changed;
}

namespace RoutingPresets
{
    CNTRL_SETTINGS_BLOCK routingPartOf (const CNTRL_SETTINGS_BLOCK& block) noexcept
    {
        CNTRL_SETTINGS_BLOCK part {};
        part.MixVirtual12 = block.MixVirtual12;
        part.MixVirtual34 = block.MixVirtual34;
        std::memcpy (part.Routes, block.Routes, sizeof (part.Routes));
        return part;
    }

    Loaded parse (const void* data, size_t size)
    {
        Loaded loaded;
        loaded.bytesRead = (int) juce::jmin (size, (size_t) fileBytes);
        if (loaded.bytesRead == 0 || data == nullptr)
        {
            loaded.bytesRead = 0;
            return loaded;
        }

        // The file's image is little-endian, as the block is in memory on
        // every machine the driver runs on.
        CNTRL_SETTINGS_BLOCK image {};
        std::memcpy (&image, data, (size_t) loaded.bytesRead);
        loaded.block = routingPartOf (image);
        loaded.corrected = ! validateRoutingPreset (loaded.block);
        return loaded;
    }

    Loaded load (const juce::File& file)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return {};

        char bytes[fileBytes] {};
        const auto read = in.read (bytes, fileBytes);
        return parse (bytes, (size_t) juce::jmax (0, read));
    }

    bool save (const juce::File& file, const CNTRL_SETTINGS_BLOCK& shown)
    {
        const auto image = routingPartOf (shown);
        if (file.isDirectory())
            return false;

        // Written beside the target and moved over it only once complete, so
        // a failure leaves the old preset as it was and never half a new one.
        juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);
        {
            juce::FileOutputStream out (temporary.getFile(), 16384);
            if (! out.openedOk())
                return false;
            if (! out.write (&image, (size_t) fileBytes))
                return false;
            out.flush();
            if (out.getStatus().failed())
                return false;
        }

        return temporary.getFile().getSize() == fileBytes && temporary.overwriteTargetFileWithTemporary();
    }
}
