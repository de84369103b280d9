#include "lumo_application.h"

#include "about_window.h"
#include "main_layout.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

using namespace juce;

namespace PanelProgram
{

String shortVersion (const String& version)
{
    auto groups = StringArray::fromTokens (version, ".", {});
    while (groups.size() > 2 && groups[groups.size() - 1] == "0")
        groups.remove (groups.size() - 1);
    return groups.joinIntoString (".");
}

Switch parseSwitch (const String& commandLine)
{
    const auto text = commandLine.trim();
    if (text.equalsIgnoreCase ("/shutdown"))
        return Switch::shutdown;
    if (text.equalsIgnoreCase ("/default") || text.equalsIgnoreCase ("/defaults"))
        return Switch::defaults;
    if (text.equalsIgnoreCase ("/init"))
        return Switch::init;
    return Switch::none;
}

String deviceLine (const DeviceInfo& info)
{
    if (info.serialNumber.isEmpty() || info.rwaVersion == 0 || info.stcVersion == 0)
        return {};
    return "Lumo i2 Control: device " + info.serialNumber + " linked, "
           + AboutWindow::firmwareLines (info.rwaVersion, info.stcVersion).joinIntoString (", ");
}

JUCEApplicationBase* createApplication()
{
    return new Lumoi2UIApplication();
}

}

//==============================================================================
const String Lumoi2UIApplication::getApplicationVersion()
{
    return PanelProgram::shortVersion (LUMO_PANEL_VERSION);
}

void Lumoi2UIApplication::initialise (const String& commandLine)
{
    const auto which = PanelProgram::parseSwitch (commandLine);
    if (which == PanelProgram::Switch::shutdown)
    {
        quit();
        return;
    }

    LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    // Later starts hand their command lines over here; they are handled on the message thread.
    instanceListener = platform::instance::InstanceListener::Start (
        PanelProgram::instanceName,
        [] (const std::string& line)
        {
            MessageManager::callAsync ([text = String (line)]
            {
                if (auto* app = dynamic_cast<Lumoi2UIApplication*> (JUCEApplicationBase::getInstance()))
                    app->anotherInstanceStarted (text);
            });
        });

    messagePump = std::make_unique<PlatformMessagePump>();
    const auto applyDefaults = which == PanelProgram::Switch::defaults || which == PanelProgram::Switch::init;
    mainWindow.reset();
    mainWindow = std::make_unique<MainWindow> (getApplicationName() + " v" + getApplicationVersion(), applyDefaults);

    if (applyDefaults)
    {
        mainWindow->getMainComponent().applyHardwareDefaults();
        mainWindow->getMainComponent().setWindowPosition ({});
    }
    else
    {
        mainWindow->getMainComponent().setVisible (false);
        mainWindow->setVisible (false);
    }

    deviceReport = std::make_unique<DeviceReport> (*this);

    if (which == PanelProgram::Switch::init)
    {
        setApplicationReturnValue (EXIT_CODE_INIT_DONE);
        quit();
    }
}

void Lumoi2UIApplication::shutdown()
{
    instanceListener.reset();
    deviceReport.reset();
    if (mainWindow != nullptr)
    {
        mainWindow->getMainComponent().setWindowPosition (mainWindow->getWindowStateAsString());
        mainWindow.reset();
    }
    messagePump.reset();
    LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void Lumoi2UIApplication::anotherInstanceStarted (const String& commandLine)
{
    if (mainWindow == nullptr)
        return;

    const auto which = PanelProgram::parseSwitch (commandLine);
    auto& content = mainWindow->getMainComponent();
    if (which == PanelProgram::Switch::defaults)
    {
        content.applyHardwareDefaults();
        content.setWindowPosition ({});
        content.centreWithSize (content.getWidth(), content.getHeight());
    }

    const auto wasOnTop = mainWindow->isAlwaysOnTop();
    content.setVisible (true);
    mainWindow->setVisible (true);
    mainWindow->setAlwaysOnTop (true);
    Thread::sleep (200);
    mainWindow->setAlwaysOnTop (wasOnTop);

    if (which == PanelProgram::Switch::shutdown)
        quit();
}

void Lumoi2UIApplication::PlatformMessagePump::timerCallback()
{
    MSG msg;
    while (PeekMessageW (&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW (&msg);
}

void Lumoi2UIApplication::DeviceReport::timerCallback()
{
    if (app.mainWindow == nullptr)
        return;
    auto& content = app.mainWindow->getMainComponent();
    const auto linkUp = content.getLink().getState() == LinkState::Connected;
    if (linkUp && ! toldLinkUp)
    {
        std::printf ("%s\n", ("Lumo i2 Control: link up on \"" + content.getLink().getInputInfo().name + "\"").toRawUTF8());
        std::fflush (stdout);
    }
    toldLinkUp = linkUp;
    if (! content.areControlsEnabled())
    {
        told = false;  // unlinked: the next link is told again
        return;
    }
    if (told)
        return;
    const auto line = PanelProgram::deviceLine (content.getCore().deviceInfo);
    if (line.isNotEmpty())
    {
        std::printf ("%s\n", line.toRawUTF8());
        std::fflush (stdout);
        told = true;
    }
}

//==============================================================================
Lumoi2UIApplication::MainWindow::MainWindow (const String& title, bool applyDefaults)
    : DocumentWindow (title, Colour (0xffd3d3d3), DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new MainComponent(), true);

    constrainer.setWindow (this);
    if (auto* peer = getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            constrainer.setBorder (*frame);
    constrainer.setFixedAspectRatio (310.0 / 680.0);
    constrainer.setSizeLimits (310, 680, 620, 1360);
    setConstrainer (&constrainer);

    if (applyDefaults)
        getMainComponent().setWindowPosition ({});

    setResizable (true, true);
    const auto* display = Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const auto size = MainLayout::windowSizeForDisplayHeight (display != nullptr ? display->userArea.getHeight() : 0);
    getMainComponent().setBounds (getMainComponent().getX(), getMainComponent().getY(), size.x, size.y);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

Lumoi2UIApplication::MainWindow::~MainWindow()
{
    setConstrainer (nullptr);
    clearContentComponent();
}

void Lumoi2UIApplication::MainWindow::closeButtonPressed()
{
    getMainComponent().setWindowPosition (getWindowStateAsString());
    setVisible (false);
    getMainComponent().setVisible (false);
}
