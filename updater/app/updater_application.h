/*
    Lumoi2FWUpdater as a program: one instance (a later start is ignored), the
    log "LumoUpdate.log" in the temporary folder, the 450 x 220 window with the
    updater's component, the engines on their executor thread over the
    platform's MIDI ports, the device listener, and the hand-over with the
    control panel.
*/
#pragma once

#include "panel_handover.h"
#include "updater_component.h"

#include "firmware_files.h"
#include "instance_channel.h"
#include "platform_midi_ports.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <thread>

namespace UpdaterProgram
{
    juce::JUCEApplicationBase* createApplication();
}

class UpdaterApplication  : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override       { return "LumoFWUpdate16"; }
    const juce::String getApplicationVersion() override    { return "2.1.0.0"; }
    // One instance per machine comes from the instance channel beside the
    // machine's socket (main.cpp); JUCE's own lock is one per Linux box and
    // would hand this start to a program of another machine host.
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;
    void anotherInstanceStarted (const juce::String&) override {}

    class MainWindow  : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& title, UpdaterMainComponent* content);
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    /** The device listener's window gets its messages from this timer. */
    struct PlatformMessagePump  : private juce::Timer
    {
        PlatformMessagePump()                              { startTimer (10); }
        ~PlatformMessagePump() override                    { stopTimer(); }
        void timerCallback() override;
    };

    static void deviceEventCallback (void* owner, struct DeviceHandleSet*, int code);
    bool partnerPresent() const;

    std::unique_ptr<juce::FileLogger> logger;
    std::unique_ptr<PanelHandOver> handOver;
    std::unique_ptr<platform::instance::InstanceListener> instanceListener;
    std::unique_ptr<PlatformMessagePump> messagePump;

    SerialExecutor executor;
    std::thread executorThread;
    PlatformMidiSystem midi;
    UpdaterSettings settings;
    std::unique_ptr<FirmwareFiles> files;
    std::unique_ptr<FirmwareUpdateProtocol> protocol;
    UpdaterMainComponent* component = nullptr;
    std::unique_ptr<MainWindow> mainWindow;
};
