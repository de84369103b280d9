/*
    Starting the firmware updater, a program of its own beside the panel's
    executable, through the system's process start. The panel does not wait
    for it: the start is attempted, logged, and the handles to the new
    process are given back at once, so nothing of the child stays with the
    panel (its output goes nowhere the panel would have to read).
*/
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace UpdaterStart
{
    constexpr const char* updaterFileName = "Lumoi2FWUpdater.exe";

    /** "Lumoi2FWUpdater.exe" in the folder of the running panel's executable. */
    juce::File updaterBesidePanel();

    /** The path as the system's wide-character calls take it. */
    std::u16string toSystemPath (const juce::String& path);
}

/** Starts the program at `path` with these arguments (each quoted when it
    holds a blank), writing the start's steps to JUCE's logger: the path, then
    "Exe nicht gefunden..." or "Exe gefunden... mach weiter...", "start exe..",
    and "EXE wurde gestartet!" or "EXE konnte nicht gestartet werden!".
    True when the program was started. */
bool launchExternalExe (const juce::File& path, const juce::StringArray& arguments);
