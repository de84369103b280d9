// Lumoi2FWUpdater: the firmware updater's entry. Without a display the
// program says so and ends; a start while the updater runs ends at once.
#include "updater_application.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

bool UpdaterProgram::displayAvailable()
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay (display);
    return true;
}

int main (int argc, char* argv[])
{
    if (! UpdaterProgram::displayAvailable())
    {
        std::fprintf (stderr, "Lumoi2FWUpdater: no display to show the updater on (DISPLAY is %s)\n",
                      std::getenv ("DISPLAY") != nullptr ? "not reachable" : "not set");
        return 1;
    }

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    if (platform::instance::SendToRunningInstance (UpdaterProgram::instanceName, args.joinIntoString (" ").toStdString()))
        return 0;

    juce::JUCEApplicationBase::createInstance = &UpdaterProgram::createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
