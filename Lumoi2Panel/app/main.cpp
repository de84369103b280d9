// Lumo_i2_Control: the control panel's entry. Without a display the program
// says so and ends; a start while the panel runs hands its command line to
// the running panel and ends.
#include "lumo_application.h"

#include "program_start.h"

int main (int argc, char* argv[])
{
    if (const auto ended = platform::instance::EndWithoutAWindow ("Lumo_i2_Control", "the panel",
                                                                  PanelProgram::instanceName, argc, argv);
        ended >= 0)
        return ended;

    juce::JUCEApplicationBase::createInstance = &PanelProgram::createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
