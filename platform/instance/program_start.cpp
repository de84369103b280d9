#include "program_start.h"

#include "instance_channel.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace platform::instance {

bool DisplayAvailable()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}

int EndWithoutAWindow(const char* program, const char* what, const std::string& instanceName, int argc,
                      char* argv[])
{
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "%s: no display to show %s on (DISPLAY is %s)\n", program, what,
                     std::getenv("DISPLAY") != nullptr ? "not reachable" : "not set");
        return 1;
    }
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    return SendToRunningInstance(instanceName, commandLine) ? 0 : -1;
}

}  // namespace platform::instance
