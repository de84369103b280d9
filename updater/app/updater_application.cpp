/*
 * Brings the updater up and takes it down again. The message thread has the window and its
 * component, while the protocol lives on the executor's thread and is made and destroyed by jobs
 * posted there. Device events go through deviceEventCallback to the component, which posts them on
 * to the protocol. The order counts: the engines need the component's view and the listener needs
 * both, so it starts last; shutdown stops the listener first, then the engines, then the window.
 */
#include "updater_application.h"

#include "device_access.h"
#include "device_listener.h"

#include "cntrl_interface.h"

#include <windows.h>
#include <setupapi.h>
#include <usbiodef.h>

#include <future>

using namespace juce;

namespace
{
    constexpr USHORT deviceVendor = 0x2F3A, deviceProduct = 0x0102;
    constexpr USHORT partnerVendor = 0x2F3A, partnerProduct = 0x0155;
}

JUCEApplicationBase* UpdaterProgram::createApplication()
{
    return new UpdaterApplication();
}

//==============================================================================
void UpdaterApplication::initialise (const String& commandLine)
{
    logger.reset (new FileLogger (File::getSpecialLocation (File::tempDirectory).getChildFile ("LumoUpdate.log"), "App start"));
    Logger::setCurrentLogger (logger.get());

    // A later start of the updater is ignored; it only has to find this one.
    instanceListener = platform::instance::InstanceListener::Start (UpdaterProgram::instanceName, [] (const std::string&) {});

    handOver = std::make_unique<PanelHandOver> (File::getSpecialLocation (File::currentExecutableFile).getFullPathName(),
                                                StringArray::fromTokens (commandLine, true));
    handOver->atStart();

    settings.log = [] (const std::string& line) { Logger::writeToLog (String (line)); };
    files = std::make_unique<FirmwareFiles> (File::getSpecialLocation (File::tempDirectory));

    // A plain pointer, since MainWindow takes ownership below. It comes before the engines because
    // the protocol is built with its view.
    component = new UpdaterMainComponent();
    executorThread = std::thread ([this] { executor.runOnWallClock(); });

    // The engines are made on their own thread, where their timers live.
    std::promise<void> made;
    // The job refers to made on this stack frame, so the wait below has to stay. The message
    // thread is blocked meanwhile, so nothing in the job may wait for that thread.
    executor.post ([this, &made]
    {
        const auto image = CombinedFirmwareImage::embedded();
        protocol = std::make_unique<FirmwareUpdateProtocol> (executor, midi, settings, ManufacturerId::product(),
                                                             component->getView(),
                                                             FirmwareParts { image.stcPart(), image.rwaPart() },
                                                             [this] (const FirmwareParts& parts) { return files->prepareFirmwareFiles (parts); });
        made.set_value();
    });
    made.get_future().wait();

    component->attach (executor, *protocol);
    component->onUpdateConfirmed = [this] { handOver->beforeUpdate(); };
    component->onAutoClose = [this] (int code)
    {
        Logger::writeToLog ("The updater ends with code " + String (code) + ".");
        setApplicationReturnValue (code);
        quit();
    };

    mainWindow = std::make_unique<MainWindow> (getApplicationName() + "   V" + getApplicationVersion(), component);

    messagePump = std::make_unique<PlatformMessagePump>();
    // Started last: an event needs the component already attached to the protocol.
    startDeviceListener (this, deviceEventCallback, &GUID_CNTRL_INTERFACE,
                         deviceVendor, deviceProduct, partnerVendor, partnerProduct);
}

void UpdaterApplication::shutdown()
{
    stopDeviceListener();
    messagePump.reset();
    instanceListener.reset();

    // The engines stop before the window they show in goes.
    executor.post ([this] { protocol.reset(); executor.stop(); });
    // After the join the engines make no more view calls. Those still queued for the message
    // thread hold a SafePointer and do nothing once the window has deleted the component.
    if (executorThread.joinable())
        executorThread.join();

    mainWindow.reset();

    if (handOver != nullptr)
        handOver->atExit();

    // JUCE keeps only a plain pointer to the logger, so it is cleared before the logger is
    // deleted.
    Logger::setCurrentLogger (nullptr);
    logger.reset();
}

void UpdaterApplication::systemRequestedQuit()
{
    quit();
}

void UpdaterApplication::deviceEventCallback (void* owner, DeviceHandleSet*, int code)
{
    auto& app = *static_cast<UpdaterApplication*> (owner);
    if (app.component == nullptr)
        return;

    // The initial scan counts as an arrival, so a device plugged in before the start is handled
    // like a later one.
    if (code == DEVICE_EVENT_ARRIVAL || code == DEVICE_EVENT_INITIAL_SCAN)
        app.component->deviceArrived (app.partnerPresent());
    else if (code == DEVICE_EVENT_REMOVAL)
        app.component->deviceRemoved();
}

bool UpdaterApplication::partnerPresent() const
{
    std::u16string path;
    const HDEVINFO set = SetupDiGetClassDevsW (&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr,
                                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    return set != INVALID_HANDLE_VALUE && findUsbDeviceByVidPid (partnerVendor, partnerProduct, &path, set);
}

void UpdaterApplication::PlatformMessagePump::timerCallback()
{
    // The null window takes messages for any window of this thread, and the loop empties the queue
    // on each tick.
    MSG msg;
    while (PeekMessageW (&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW (&msg);
}

//==============================================================================
UpdaterApplication::MainWindow::MainWindow (const String& title, UpdaterMainComponent* content)
    : DocumentWindow (title,
                      LookAndFeel::getDefaultLookAndFeel().findColour (ResizableWindow::backgroundColourId),
                      DocumentWindow::minimiseButton | DocumentWindow::closeButton)
{
    setUsingNativeTitleBar (true);
    // The window now owns the component and takes its size from it, which centreWithSize then
    // keeps.
    setContentOwned (content, true);
    setResizable (true, true);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

void UpdaterApplication::MainWindow::closeButtonPressed()
{
    if (auto* content = dynamic_cast<UpdaterMainComponent*> (getContentComponent()))
        content->requestClose ([] { JUCEApplication::getInstance()->systemRequestedQuit(); });
    else
        JUCEApplication::getInstance()->systemRequestedQuit();
}
