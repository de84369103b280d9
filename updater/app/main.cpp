// Lumoi2FWUpdater: the firmware updater's entry. Without a display the
// program says so and ends; a start while the updater runs ends at once.
#include "updater_application.h"

#include "program_start.h"

int main (int argc, char* argv[])
{
    if (const auto ended = platform::instance::EndWithoutAWindow ("Lumoi2FWUpdater", "the updater",
                                                                  UpdaterProgram::instanceName, argc, argv);
        ended >= 0)
        return ended;

    juce::JUCEApplicationBase::createInstance = &UpdaterProgram::createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
