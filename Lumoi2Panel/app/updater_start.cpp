#include "updater_start.h"

#include <windows.h>
#include <processthreadsapi.h>

using namespace juce;

namespace UpdaterStart
{
    File updaterBesidePanel()
    {
        return File::getSpecialLocation (File::currentExecutableFile).getSiblingFile (updaterFileName);
    }

    std::u16string toSystemPath (const String& path)
    {
        std::u16string wide;
        for (auto p = path.getCharPointer(); ! p.isEmpty();)
        {
            auto c = (uint32) p.getAndAdvance();
            if (c >= 0x10000)
            {
                c -= 0x10000;
                wide += (char16_t) (0xd800 + (c >> 10));
                wide += (char16_t) (0xdc00 + (c & 0x3ff));
            }
            else
            {
                wide += (char16_t) c;
            }
        }
        return wide;
    }
}

bool launchExternalExe (const File& path, const StringArray& arguments)
{
    const auto fullPath = path.getFullPathName();
    Logger::writeToLog ("launchExternalExe: " + fullPath);

    auto commandLine = fullPath.quoted();
    for (const auto& argument : arguments)
        commandLine << ' ' << (argument.containsChar (' ') ? argument.quoted() : argument);

    // The start tells whether a program is there: the system's process start
    // is the one that knows, and asking it first and then starting would
    // only open a gap between the two answers.
    auto application = UpdaterStart::toSystemPath (fullPath);
    auto command = UpdaterStart::toSystemPath (commandLine);
    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION information {};
    const bool started = fullPath.isNotEmpty()
        && CreateProcessW (application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &information) != FALSE;
    const auto error = started ? (DWORD) ERROR_SUCCESS : GetLastError();
    const bool missing = fullPath.isEmpty() || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;

    Logger::writeToLog (missing ? "Exe nicht gefunden..." : "Exe gefunden... mach weiter...");
    Logger::writeToLog ("start exe..");
    Logger::writeToLog (started ? "EXE wurde gestartet!" : "EXE konnte nicht gestartet werden!");

    // The program runs on by itself; the panel keeps no handle to it.
    if (information.hProcess != nullptr)
        CloseHandle (information.hProcess);
    if (information.hThread != nullptr)
        CloseHandle (information.hThread);
    return started;
}
