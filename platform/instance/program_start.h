// The start of a program with a window: without a display it says so and
// ends (JUCE would crash at its first pop-up), and a start while the program
// already runs hands its command line to the running one and ends.
#pragma once

#include <string>

namespace platform::instance {

// Whether the X display the program would open is there; no window is made.
bool DisplayAvailable();

// `program` names the program in its message, `what` what it shows ("the
// panel"). Answers the exit code when this start ends here (1: no display;
// 0: handed to the running instance `instanceName`), or -1 when the program
// goes on to open its window.
int EndWithoutAWindow(const char* program, const char* what, const std::string& instanceName, int argc,
                      char* argv[]);

}  // namespace platform::instance
