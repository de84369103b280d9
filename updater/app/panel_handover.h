/*
    The hand-over with the control panel: the panel is asked to quit by a
    second start of its program with "/shutdown" (its single-instance
    handling passes that to the running panel, which ends), and it is started
    again, without arguments, when the updater ends. Process search and start
    go through the platform (CreateToolhelp32Snapshot, CreateProcessW).
*/
#pragma once

#include <juce_core/juce_core.h>

namespace UpdaterProgram
{
    inline constexpr const char* panelExecutableName = "Lumo_i2_Control.exe";
    inline constexpr const char* instanceName = "Lumoi2FWUpdater";

    /** The first argument that begins with "/panel=": its text after the first
        "=", unquoted and trimmed; empty when there is none. */
    juce::String panelPathFromArguments (const juce::StringArray& arguments);

    /** The file name of a Windows path ("C:\\a\\b.exe" gives "b.exe"). */
    juce::String fileNameOf (const juce::String& path);
    /** The folder of a Windows path, without its last backslash. */
    juce::String folderOf (const juce::String& path);

    enum class StartResult { started, missing, failed };

    /** Starts the program with the arguments and lets it run on its own. A
        path no program has is `missing` (and nothing was started). */
    StartResult runProgram (const juce::String& path, const juce::StringArray& arguments);

    /** The number of running processes whose image name is `name`, letter case aside. */
    int countRunningProcesses (const juce::String& name);
}

/** What the updater does with the control panel over one run. */
class PanelHandOver
{
public:
    /** ownPath: the updater's own program; a panel found running is taken to
        be the one beside it, as the panel starts the updater from its folder. */
    PanelHandOver (const juce::String& ownPath, const juce::StringArray& arguments);

    /** At start: with no "/panel=" naming a program, a running panel is asked
        to quit and becomes the panel to start again at the end. */
    void atStart();
    /** At the user's confirmation: a panel that runs again is asked to quit. */
    void beforeUpdate();
    /** At exit: the panel, when one is known, starts again without arguments. */
    void atExit();

    juce::String getPanelPath() const   { return panelPath; }

    /** How long a panel asked to quit is given to end. */
    static constexpr int shutdownWaitMs = 1000;

private:
    bool panelProgramExists() const;
    void askRunningPanelToQuit();

    juce::String ownFolder;
    juce::String panelPath;
};
