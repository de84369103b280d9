/*
    Routing presets: the files "*.Lumoi2Vireo" in which the user keeps a
    routing of the driver. A file is a raw image of the driver's settings
    block (860 bytes, every field a 32-bit little-endian integer, no header)
    of which only MixVirtual12, MixVirtual34 and the Routes mean anything.

    A file is outside input: what is read is checked entry by entry before
    any of it reaches the routing dialog or the driver, and only the routing
    part ever leaves this module. A preset is written whole through a
    temporary file beside the target, or not at all.

    No display and no driver here: the main component shows the choosers and
    the message boxes and hands the block on.
*/
#pragma once

#include <windows.h>
#include "cntrl_interface.h"

#include <juce_core/juce_core.h>

namespace RoutingPresets
{
    /** The size of a preset file, the driver's whole settings block. */
    constexpr int fileBytes = (int) sizeof (CNTRL_SETTINGS_BLOCK);
    constexpr const char* filePattern = "*.Lumoi2Vireo";

    /** Only MixVirtual12, MixVirtual34 and Routes of `block`; all else zero. */
    CNTRL_SETTINGS_BLOCK routingPartOf (const CNTRL_SETTINGS_BLOCK& block) noexcept;

    /** What reading a preset gave. */
    struct Loaded
    {
        /** Bytes taken from the file (at most fileBytes); 0 applies nothing. */
        int bytesRead = 0;
        /** Some field was out of range and was set back. */
        bool corrected = false;
        /** The routing part, checked; everything outside it zero. */
        CNTRL_SETTINGS_BLOCK block {};
    };

    /** The first fileBytes of `data` (a shorter image leaves the rest 0),
        checked and reduced to its routing part. */
    Loaded parse (const void* data, size_t size);

    /** The same from a file; a file that cannot be opened reads 0 bytes. */
    Loaded load (const juce::File& file);

    /** Writes the routing part of `shown` as a whole preset file in place of
        whatever `file` held. False, and the file as it was, when it cannot
        be written. */
    bool save (const juce::File& file, const CNTRL_SETTINGS_BLOCK& shown);
}

/** Corrects the routing part of `block` in place; false when anything was
    changed. For each route: a negative InAct, RouteMute or Io becomes 0;
    the flags (OutAct, InAct, RouteMute) above 1 become 1; an Io other than
    0 becomes 0; a Port outside 0..5 or a Dev outside 0..3 becomes 0 and
    switches the route's OutAct off. MixVirtual12 and MixVirtual34 are flags
    too. Spare and the bytes outside the routing part are left alone. */
bool validateRoutingPreset (CNTRL_SETTINGS_BLOCK& block) noexcept;
