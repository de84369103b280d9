/*
 * Finds, stops and restarts the control panel around a firmware update, using the Windows process
 * list and process start. PanelHandOver keeps one piece of state, panelPath, which comes from the
 * arguments or is filled in by atStart() when a panel is found running; while it is empty, the
 * later steps start nothing. The calls belong in the order atStart(), beforeUpdate(), atExit(),
 * since the last two rely on the path the first may set.
 */
#include "panel_handover.h"

#include <windows.h>

#include <processthreadsapi.h>

using namespace juce;

namespace
{
    // Encodes as UTF-16. A character from 0x10000 up becomes a surrogate pair: 0x1F600 leaves
    // 0xF600 after the subtraction, giving 0xD83D and 0xDE00.
    std::u16string wide (const String& text)
    {
        std::u16string result;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = (uint32) p.getAndAdvance();
            if (c < 0x10000)
                result.push_back ((char16_t) c);
            else
            {
                result.push_back ((char16_t) (0xD800 + ((c - 0x10000) >> 10)));
                result.push_back ((char16_t) (0xDC00 + ((c - 0x10000) & 0x3FF)));
            }
        }
        return result;
    }

    // Stops at the terminating zero or at maxLength, so a full buffer without a terminator is not
    // overrun.
    String narrow (const char16_t* text, size_t maxLength)
    {
        String result;
        for (size_t i = 0; i < maxLength && text[i] != 0; ++i)
            result += String::charToString ((juce_wchar) text[i]);
        return result;
    }
}

namespace UpdaterProgram
{

String panelPathFromArguments (const StringArray& arguments)
{
    // The match is case-sensitive. Cutting at the first "=" keeps later ones in the path; the
    // inner trim exposes the quotes to unquoted(), the outer one drops spaces that stood inside
    // them.
    for (const auto& argument : arguments)
        if (argument.startsWith ("/panel="))
            return argument.fromFirstOccurrenceOf ("=", false, false).trim().unquoted().trim();

    return {};
}

String fileNameOf (const String& path)
{
    return path.fromLastOccurrenceOf ("\\", false, false).fromLastOccurrenceOf ("/", false, false);
}

String folderOf (const String& path)
{
    // The later of the two separators wins, so mixed paths work. "C:\a\b.exe" has it at index 4
    // and gives "C:\a"; a bare file name gives -1 and so an empty folder.
    const auto slash = jmax (path.lastIndexOfChar ('\\'), path.lastIndexOfChar ('/'));
    return slash < 0 ? String() : path.substring (0, slash);
}

StartResult runProgram (const String& path, const StringArray& arguments)
{
    if (path.isEmpty())
        return StartResult::missing;

    // The quotes keep a path with spaces together as the first argument. The string is not const
    // because CreateProcessW may write to its command-line buffer.
    auto commandLine = wide ("\"" + path + "\"" + (arguments.isEmpty() ? String() : " " + arguments.joinIntoString (" ")));
    const auto image = wide (path);

    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION started {};

    if (! CreateProcessW (image.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &started))
    {
        // Read before anything else, as later system calls may overwrite the error code.
        const auto error = GetLastError();
        Logger::writeToLog ("Cannot start " + path + " (error " + String ((int) error) + ")");
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? StartResult::missing
                                                                              : StartResult::failed;
    }

    // The program runs on its own: the updater neither waits for it nor watches it.
    if (started.hProcess != nullptr)
        CloseHandle (started.hProcess);
    if (started.hThread != nullptr)
        CloseHandle (started.hThread);

    Logger::writeToLog ("Started " + path + (arguments.isEmpty() ? String() : " " + arguments.joinIntoString (" ")));
    return StartResult::started;
}

int countRunningProcesses (const String& name)
{
    // A failed snapshot counts as 0, which callers cannot tell from no such process running.
    const HANDLE snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;

    int count = 0;
    PROCESSENTRY32W entry {};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof (entry);

    for (BOOL more = Process32FirstW (snapshot, &entry); more; more = Process32NextW (snapshot, &entry))
        if (narrow (entry.szExeFile, std::size (entry.szExeFile)).equalsIgnoreCase (name))
            ++count;

    CloseHandle (snapshot);
    return count;
}

}

//==============================================================================
PanelHandOver::PanelHandOver (const String& ownPath, const StringArray& arguments)
    : ownFolder (UpdaterProgram::folderOf (ownPath)),
      panelPath (UpdaterProgram::panelPathFromArguments (arguments))
{
}

bool PanelHandOver::panelProgramExists() const
{
    // There is no file to look at: a program is there when the machine can start it.
    // The search for a running panel answers for the panel beside the updater.
    return panelPath.isNotEmpty();
}

void PanelHandOver::askRunningPanelToQuit()
{
    const auto result = UpdaterProgram::runProgram (panelPath, { "/shutdown" });
    if (result != UpdaterProgram::StartResult::started)
    {
        Logger::writeToLog ("The control panel could not be asked to quit: "
                            + String (result == UpdaterProgram::StartResult::missing ? "no program at " : "the start failed for ")
                            + panelPath);
        return;
    }

    // The running panel ends on its own; it is given a second to release the device.
    const auto giveUp = Time::getMillisecondCounter() + (uint32) shutdownWaitMs;
    // The wait goes by executable name, not by panelPath. It ends early once no such process is
    // left, and after the time limit the caller goes on even if one still runs.
    while (UpdaterProgram::countRunningProcesses (UpdaterProgram::panelExecutableName) > 0
           && Time::getMillisecondCounter() < giveUp)
        Thread::sleep (20);
}

void PanelHandOver::atStart()
{
    if (panelPath.isNotEmpty())
    {
        Logger::writeToLog ("Control panel named: " + panelPath);
        return;
    }

    if (UpdaterProgram::countRunningProcesses (UpdaterProgram::panelExecutableName) == 0)
    {
        Logger::writeToLog ("No control panel runs: none is stopped or started again.");
        return;
    }

    // Must be set before askRunningPanelToQuit(), which starts this path; it also stays set for
    // atExit().
    panelPath = (ownFolder.isEmpty() ? String() : ownFolder + "\\") + UpdaterProgram::panelExecutableName;
    Logger::writeToLog ("Control panel runs: " + panelPath);
    askRunningPanelToQuit();
}

void PanelHandOver::beforeUpdate()
{
    if (panelProgramExists() && UpdaterProgram::countRunningProcesses (UpdaterProgram::panelExecutableName) > 0)
        askRunningPanelToQuit();
}

void PanelHandOver::atExit()
{
    if (! panelProgramExists())
        return;

    if (UpdaterProgram::runProgram (panelPath, {}) == UpdaterProgram::StartResult::missing)
        Logger::writeToLog ("The control panel was not started again: no program at " + panelPath);
}
