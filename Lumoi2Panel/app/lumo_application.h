/*
    The control panel as a program: one instance, its command-line switches
    ("/shutdown", "/default", "/defaults", "/init"), a later start handing its
    command line to the running one, and the main window that holds the
    MainComponent, sized from the display and hidden rather than closed.
*/
#pragma once

#include "border_bounds_constrainer.h"
#include "main_component.h"
#include "panel_font.h"

#include "instance_channel.h"

namespace PanelProgram
{
    /** "2.1.0.0" gives "2.1": trailing ".0" groups go, "major.minor" stays. */
    juce::String shortVersion (const juce::String& version);

    enum class Switch { none, shutdown, defaults, init };

    /** The whole parameter text is the switch, in any letter case, or none is. */
    Switch parseSwitch (const juce::String& commandLine);

    /** The name of the channel a later start hands its command line over. */
    inline constexpr const char* instanceName = "Lumo_i2_Control";

    /** The panel's JUCE application, for the program's entry. */
    juce::JUCEApplicationBase* createApplication();

    /** The line the program prints once a linked device has told its serial
        number and both firmware versions, e.g.
        "Lumo i2 Control: device 1234567 linked, RWA: v2.01, STC: v2.01";
        empty while any of them is missing. */
    juce::String deviceLine (const DeviceInfo& info);
}

class Lumoi2UIApplication  : public juce::JUCEApplication
{
public:
    static constexpr int EXIT_CODE_INIT_DONE = 4321;

    Lumoi2UIApplication() = default;

    const juce::String getApplicationName() override       { return "Lumo i2 Control"; }
    const juce::String getApplicationVersion() override;
    // One instance per machine comes from the instance channel beside the
    // machine's socket (main.cpp); JUCE's own lock is one per Linux box and
    // would hand this start to a program of another machine host.
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override                    { quit(); }

    class MainWindow  : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& title, bool applyDefaults);
        ~MainWindow() override;

        void closeButtonPressed() override;
        MainComponent& getMainComponent()                  { return *static_cast<MainComponent*> (getContentComponent()); }

    private:
        BorderBoundsConstrainer constrainer;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    MainWindow* getMainWindow() noexcept                   { return mainWindow.get(); }

private:
    /** JUCE's loop on Windows dispatches every window message of the thread;
        here the platform's windows (the device listener's) get theirs from
        this timer. Each look at the thread's queue asks the machine for its
        time, so it looks 20 times a second: a device's arrival or removal
        waits at most 50 ms, and the idle panel stays cheap. */
    struct PlatformMessagePump  : private juce::Timer
    {
        static constexpr int intervalMs = 50;

        PlatformMessagePump()                              { startTimer (intervalMs); }
        ~PlatformMessagePump() override                    { stopTimer(); }
        void timerCallback() override;
    };

    /** Tells standard output, once per link, when the link to the device's
        control port is up and then which device the panel linked to: what a
        user starting the program from a shell (or a script timing its start)
        sees before opening the About window. */
    struct DeviceReport  : private juce::Timer
    {
        explicit DeviceReport (Lumoi2UIApplication& a) : app (a)  { startTimer (20); }
        ~DeviceReport() override                           { stopTimer(); }
        void timerCallback() override;

        Lumoi2UIApplication& app;
        bool toldLinkUp = false;
        bool told = false;
    };

    PanelDefaultLookAndFeel lookAndFeel;
    std::unique_ptr<platform::instance::InstanceListener> instanceListener;
    std::unique_ptr<PlatformMessagePump> messagePump;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<DeviceReport> deviceReport;
};
