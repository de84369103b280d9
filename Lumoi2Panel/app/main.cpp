// Lumo_i2_Control: the control panel's entry. Without a display the program
// says so and ends (JUCE would crash at its first pop-up); a start while the
// panel runs hands its command line to the running panel and ends.
#include "lumo_application.h"

#include <X11/Xlib.h>

#include <cstdio>

bool PanelProgram::displayAvailable()
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay (display);
    return true;
}

int main (int argc, char* argv[])
{
    if (! PanelProgram::displayAvailable())
    {
        std::fprintf (stderr, "Lumo_i2_Control: no display to show the panel on (DISPLAY is %s)\n",
                      std::getenv ("DISPLAY") != nullptr ? "not reachable" : "not set");
        return 1;
    }

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    if (platform::instance::SendToRunningInstance (PanelProgram::instanceName, args.joinIntoString (" ").toStdString()))
        return 0;

    juce::JUCEApplicationBase::createInstance = &PanelProgram::createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
