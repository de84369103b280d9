// The main component's menus and actions: the menu-bar model that the
// burger menu shows, the action messages of the tray icon and the routing
// dialog, the factory defaults, the routing presets and the updater's start.
#include "main_component.h"

#include "device_access.h"
#include "device_listener.h"
#include "lumo_application.h"
#include "pipe_client.h"
#include "routing_presets.h"
#include "updater_start.h"

#include <windows.h>
#include <processthreadsapi.h>

using namespace juce;

namespace
{
    constexpr int sampleRates[] = { 44100, 48000, 88200, 96000, 176400, 192000 };
    const char* const sampleRateTexts[] = { "44100  Hz", "48000  Hz", "88200  Hz", "96000  Hz", "176400 Hz", "192000 Hz" };
    constexpr int bufferSizes[] = { 32, 64, 128, 256, 512, 1024, 2048 };
    const char* const bufferSizeTexts[] = { "32   samples", "64   samples", "128  samples", "256  samples",
                                            "512  samples", "1024 samples", "2048 samples" };
    constexpr int firstUsbBuffer = 2, numUsbBuffers = 6;

    DeviceHandleSet* openDriver()
    {
        auto* set = getDeviceHandleSet (false);
        return set != nullptr && set->count > 0 ? set : nullptr;
    }

    /** The title of a value's submenu: the value, or nothing when it is 0. */
    String titleWithValue (const char* title, int64 value)
    {
        return value != 0 ? title + String (value) : String (title);
    }

    void showMessage (const String& title, const String& text)
    {
        AlertWindow::showMessageBoxAsync (MessageBoxIconType::WarningIcon, title, text, "OK");
    }
}

//==============================================================================
void MainComponent::createMenuDialogs()
{
    updaterProgram = UpdaterStart::updaterBesidePanel();

    vireoDialog = std::make_unique<VireoDialog> (VireoDialogSetup::standard());
    vireoDialog->addActionListener (this);
    vireoDialog->setSize (VireoDialog::pictureWidth, VireoDialog::pictureHeight);
    vireoWindow = std::make_unique<DialogWindow> ("Vireo Routing", Colours::black, true, false);
    vireoWindow->setUsingNativeTitleBar (true);
    vireoWindow->setContentNonOwned (vireoDialog.get(), true);
    vireoWindow->setResizable (true, false);
    vireoWindow->setResizeLimits (470, 380, 1044, 844);
    vireoWindow->getConstrainer()->setFixedAspectRatio ((double) VireoDialog::pictureWidth / VireoDialog::pictureHeight);

    aboutWindow = std::make_unique<AboutWindow> ("Lumo i2 Control v" + PanelProgram::shortVersion (LUMO_PANEL_VERSION), 275, 190);
    aboutWindow->loadAboutImage();
    const Image clear (Image::ARGB, 41, 23, true);
    aboutWindow->setupCloseButton (clear, clear);
    aboutWindow->setupHyperlink (URL());
    aboutDialog = std::make_unique<DialogWindow> ("About Lumo i2 Control", Colours::black, true, false);
    aboutDialog->setUsingNativeTitleBar (true);
    aboutDialog->setContentNonOwned (aboutWindow.get(), true);
    aboutDialog->setResizable (false, false);

    menuModel = this;
}

//==============================================================================
StringArray MainComponent::getMenuBarNames()
{
    return { "File", "Config", "Vireo", "Help" };
}

PopupMenu MainComponent::getMenuForIndex (int topLevelMenuIndex, const String&)
{
    PopupMenu menu;
    auto* window = getTopLevelComponent();

    switch (topLevelMenuIndex)
    {
        case 0:
            menu.addItem (MENU_ALWAYS_ON_TOP, "Always on top", true, window != nullptr && window->isAlwaysOnTop());
            menu.addItem (MENU_WINDOWS_AUDIO_SETTINGS, "Windows Audio Settings");
            break;

        case 1:
        {
            // The values as the driver has them now; 0 without a driver.
            CNTRL_SETTINGS_BLOCK block {};
            auto* driver = openDriver();
            if (driver == nullptr || ! copySettingsBlock (&block))
                block = {};
            const auto bufferSize = driver != nullptr ? driver->getBufferSize() : 0u;

            menu.addItem (MENU_FACTORY_DEFAULTS, "Factory Defaults");

            PopupMenu rates, usbBuffers, latencies;
            for (int i = 0; i < (int) std::size (sampleRates); ++i)
                rates.addItem (MENU_SAMPLE_RATE_FIRST + i, sampleRateTexts[i], true, block.SampleRate == sampleRates[i]);
            for (int i = 0; i < numUsbBuffers; ++i)
                usbBuffers.addItem (MENU_USB_BUFFER_FIRST + i, String (firstUsbBuffer + i), true,
                                    String (firstUsbBuffer + i) == String (block.PlaybackUrbCount));
            for (int i = 0; i < (int) std::size (bufferSizes); ++i)
                latencies.addItem (MENU_BUFFER_SIZE_FIRST + i, bufferSizeTexts[i], true,
                                   String (bufferSize) == String (bufferSizes[i]));

            menu.addSubMenu (titleWithValue ("Sample rate: ", block.SampleRate), rates);
            menu.addSubMenu (titleWithValue ("USB Buffer: ", block.PlaybackUrbCount), usbBuffers);
            menu.addSubMenu (titleWithValue ("Latency: ", bufferSize), latencies);
            break;
        }

        case 2:
        {
            const auto enabled = isEnabled();
            menu.addItem (MENU_ROUTING, "Routing", enabled, statusPageAddress != nullptr && statusPageAddress->RoutingActive != 0);
            menu.addItem (MENU_PRESET_LOAD, "Load", enabled);
            menu.addItem (MENU_PRESET_SAVE, "Save", enabled);
            menu.addItem (MENU_PRESET_RESET, "Reset", enabled);
            break;
        }

        case 3:
            menu.addItem (MENU_CHECK_FW_UPDATE, "Check for FW Update");
            menu.addItem (MENU_ALLOW_HARDWARE_CONTROL, "Allow hardware control", true, panelLink.allowHardwareControl);
            menu.addItem (MENU_ABOUT, "About");
            break;

        default:
            break;
    }
    return menu;
}

void MainComponent::menuItemSelected (int menuItemID, int)
{
    switch (menuItemID)
    {
        case MENU_ALWAYS_ON_TOP:
            if (auto* window = getTopLevelComponent())
            {
                const auto onTop = ! window->isAlwaysOnTop();
                vireoWindow->setAlwaysOnTop (onTop);
                window->setAlwaysOnTop (onTop);
            }
            return;

        case MENU_WINDOWS_AUDIO_SETTINGS:
        {
            std::u16string command = u"rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl,@0,0";
            STARTUPINFOW startup {};
            startup.cb = sizeof (startup);
            PROCESS_INFORMATION information {};
            if (CreateProcessW (nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &information))
            {
                if (information.hProcess != nullptr)
                    CloseHandle (information.hProcess);
                if (information.hThread != nullptr)
                    CloseHandle (information.hThread);
            }
            return;
        }

        case MENU_FACTORY_DEFAULTS:         actionListenerCallback ("settings_set_factory_default"); return;
        case MENU_ABOUT:                    showAboutWindow(); return;
        case MENU_CHECK_FW_UPDATE:          openUpadter(); return;
        case MENU_ALLOW_HARDWARE_CONTROL:   panelLink.allowHardwareControl = ! panelLink.allowHardwareControl; refreshMenus(); return;
        case MENU_PRESET_LOAD:              choosePresetFile (false); return;
        case MENU_PRESET_SAVE:              choosePresetFile (true); return;
        case MENU_PRESET_RESET:             resetRouting(); return;

        case MENU_ROUTING:
        {
            CNTRL_SETTINGS_BLOCK block {};
            if (openDriver() == nullptr || ! copySettingsBlock (&block))
                block = {};
            vireoDialog->clearRouting();
            vireoDialog->setRouting (block);
            showDialogBesideMainWindow (*vireoWindow, 0);
            return;
        }

        default:
            break;
    }

    if (isPositiveAndBelow (menuItemID - MENU_SAMPLE_RATE_FIRST, (int) std::size (sampleRates)))
    {
        // An ASIO host is told the rate the driver runs after the change,
        // which is not the one asked for when the driver refused it; nothing
        // when the driver cannot say.
        if (openDriver() != nullptr)
        {
            setDeviceSampleRate ((double) sampleRates[menuItemID - MENU_SAMPLE_RATE_FIRST]);
            if (const auto running = (uint32_t) getDeviceSampleRate(); running != 0)
                sendPipeSampleRate (running);
        }
        refreshMenus();
    }
    else if (isPositiveAndBelow (menuItemID - MENU_USB_BUFFER_FIRST, numUsbBuffers))
    {
        setUsbBuffer (firstUsbBuffer + menuItemID - MENU_USB_BUFFER_FIRST);
        refreshMenus();
    }
    else if (isPositiveAndBelow (menuItemID - MENU_BUFFER_SIZE_FIRST, (int) std::size (bufferSizes)))
    {
        const auto frames = (uint32_t) bufferSizes[menuItemID - MENU_BUFFER_SIZE_FIRST];
        setDeviceBufferSize (frames);
        sendPipeBufferSize (frames);
        sendPipeBufferSize (frames);
        refreshMenus();
    }
}

void MainComponent::refreshMenus()
{
    menuItemsChanged();
    if (burgerMenu.getModel() != nullptr)
        burgerMenu.setModel (menuModel);
    repaint();
}

//==============================================================================
void MainComponent::actionListenerCallback (const String& message)
{
    if (message == "try_icon_clicked")
    {
        if (auto* window = getTopLevelComponent(); window != nullptr && window != this)
        {
            if (window->isVisible())
            {
                window->toFront (true);
            }
            else
            {
                window->setVisible (true);
                setVisible (true);
            }
        }
    }
    else if (message == VireoDialog::updateMessage)
    {
        if (openDriver() != nullptr)
            writeRoutingBlock (RoutingPresets::routingPartOf (vireoDialog->routingBlock()));
    }
    else if (message == "settings_set_factory_default")
    {
        applyFactoryDefaults();
    }
}

void MainComponent::applyFactoryDefaults()
{
    applyHardwareDefaults();
    core.sendMixerReset (1);
    core.sendMixerReset (0);
    for (int output = 0; output < 2; ++output)
        core.model.sendOutputVolume (output, 0.0, false);
    core.requestSerialNumber();
    core.requestFirmwareVersions();

    loopbackCombo.clear (dontSendNotification);
    loopbackCombo.addItem ("Line", 4);
    loopbackCombo.addItem ("HP", 5);
    loopbackCombo.setSelectedId (4, dontSendNotification);
    comboBoxChanged (&loopbackCombo);

    auto* driver = openDriver();
    core.deviceInfo.sampleRate = getDeviceSampleRate();
    core.deviceInfo.usbBuffer = (uint32) jmax (0, getUsbBuffer());
    core.deviceInfo.bufferSize = driver != nullptr ? driver->getBufferSize() : 0u;
    startTimer (TIMER_FACTORY_RESET_FOLLOWUP, factoryResetFollowUpDelayMs);
}

void MainComponent::showAboutWindow()
{
    aboutWindow->setLines (AboutWindow::firmwareLines (core.deviceInfo.rwaVersion, core.deviceInfo.stcVersion));
    aboutDialog->setTopLeftPosition (getScreenPosition().translated (0, 50));
    if (! aboutDialog->isOnDesktop())
        aboutDialog->addToDesktop();
    aboutDialog->setVisible (true);
    aboutDialog->enterModalState (true, ModalCallbackFunction::create ([about = Component::SafePointer<Component> (aboutDialog.get())] (int)
    {
        if (about != nullptr)
            about->setVisible (false);
    }), false);
}

void MainComponent::showDialogBesideMainWindow (DialogWindow& window, int verticalOffset)
{
    // The dialogs get their desktop windows when first shown.
    if (! window.isOnDesktop())
        window.addToDesktop();
    window.setVisible (true);
    const auto wasOnTop = window.isAlwaysOnTop();
    window.setAlwaysOnTop (true);

    const auto position = getScreenPosition();
    const auto width = getWidth();
    const auto screenWidth = getParentMonitorArea().getWidth();
    auto right = screenWidth - position.x - width;
    auto left = position.x - window.getWidth();
    if (right < 0)
    {
        right += screenWidth;
        left -= screenWidth;
    }

    if (left < right)
        window.setTopLeftPosition (position.x + width, position.y + verticalOffset);
    else
        window.setTopLeftPosition (position.x - window.getWidth(), position.y + verticalOffset);

    window.setAlwaysOnTop (wasOnTop);
}

//==============================================================================
void MainComponent::giveRouting (const CNTRL_SETTINGS_BLOCK& block)
{
    vireoDialog->clearRouting();
    vireoDialog->setRouting (block);
    if (openDriver() != nullptr)
        writeRoutingBlock (block);
}

void MainComponent::resetRouting()
{
    const CNTRL_SETTINGS_BLOCK empty {};
    vireoDialog->clearRouting();
    vireoDialog->setRouting (empty);

    if (auto* driver = openDriver())
    {
        CNTRL_SETTINGS_BLOCK block {};
        if (driver->readSettings (&block))
        {
            block.LoopbackSetting = 0;
            driver->writeSettings (block);
        }
        writeRoutingBlock (empty);
    }
}

File MainComponent::lastPresetPath()
{
    const auto defaultPath = settings.getFile().getParentDirectory().getFullPathName();
    return File (settings.getProperties().getValue ("LastVRSettingsFilePath", defaultPath));
}

void MainComponent::choosePresetFile (bool forSaving)
{
    const auto title = forSaving ? "Select or create file to save the settings" : "Select preset file";
    presetChooser = std::make_unique<FileChooser> (title, lastPresetPath(), RoutingPresets::filePattern);
    const auto flags = forSaving ? FileBrowserComponent::saveMode | FileBrowserComponent::canSelectFiles
                                       | FileBrowserComponent::warnAboutOverwriting
                                 : FileBrowserComponent::openMode | FileBrowserComponent::canSelectFiles;
    presetChooser->launchAsync (flags, [this, forSaving] (const FileChooser& chooser)
    {
        const auto file = chooser.getResult();
        if (file == File())
            return;
        if (forSaving)
            saveRoutingPreset (file);
        else
            loadRoutingPreset (file);
    });
}

void MainComponent::loadRoutingPreset (const File& file)
{
    const auto loaded = RoutingPresets::load (file);
    if (loaded.bytesRead > 0)
    {
        if (loaded.corrected)
        {
            lastPresetMessage = "Sorry ! Unfortunately some of the saved settings seems to be inconsitent and set back to default.";
            showMessage ("Load Vireo Settings", lastPresetMessage);
        }

        // The driver first gets an empty routing, then the preset's.
        giveRouting ({});
        giveRouting (loaded.block);
        if (! vireoWindow->isVisible())
            showDialogBesideMainWindow (*vireoWindow, 0);
    }
    settings.getProperties().setValue ("LastVRSettingsFilePath", file.getFullPathName());
}

bool MainComponent::saveRoutingPreset (const File& file)
{
    const auto saved = RoutingPresets::save (file, vireoDialog->routingBlock());
    settings.getProperties().setValue ("LastVRSettingsFilePath", file.getFullPathName());
    if (! saved)
    {
        lastPresetMessage = "The settings could not be saved to " + file.getFullPathName() + ".";
        showMessage ("Save Vireo Settings", lastPresetMessage);
    }
    return saved;
}

//==============================================================================
void MainComponent::openUpadter()
{
    Logger::writeToLog ("openUpadter");

    // Every port of the device is let go before the updater looks for them:
    // the link refuses to start or send until the updater has been started.
    link.setShuttingDown (true);
    link.stopLink();

    launchExternalExe (updaterProgram, {});

    startDeviceListener (this, deviceEventCallback, &GUID_CNTRL_INTERFACE, 0, 0, 0, 0);
    updateButton.setVisible (false);

    // The link looks for the ports again half a second on: it finds them
    // again when the updater did not start, and not while the updater holds them.
    if (link.isShuttingDown())
    {
        link.setShuttingDown (false);
        if (link.getState() == LinkState::Idle)
            link.restartScanning();
    }
}
