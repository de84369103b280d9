/*
    The control panel's main window content: every control of the panel laid
    out on its background picture in one of three resolutions, the side
    panel, the device link (the MIDI link to the device's control port, the
    device-change listener, the headless core) and the settings file.

    Until the device's link is up the device controls are disabled and hidden
    and a "Looking for Device" band covers the panel.

    Threads: everything runs on the message thread but the link's MIDI input,
    which only queues what arrives for the core.
*/
#pragma once

#include "burger_menu.h"
#include "look_and_feels.h"
#include "lumo_sliders.h"
#include "meters.h"
#include "mini_mixer.h"
#include "panel_device_link.h"
#include "panel_settings.h"
#include "side_panel.h"
#include "snapshot_window.h"
#include "tray_icon.h"
#include "about_window.h"
#include "vireo_dialog.h"

#include <juce_gui_extra/juce_gui_extra.h>

class DeviceHandleSet;

class MainComponent  : public juce::Component,
                       public juce::Button::Listener,
                       public juce::ComboBox::Listener,
                       public juce::Slider::Listener,
                       public PanelDeviceLink::Listener,
                       public juce::MultiTimer,
                       public MixerView,
                       // Menus and actions (main_menus.cpp)
                       public juce::MenuBarModel,
                       public juce::ActionListener
{
public:
    /** `settingsFolder` replaces the settings file's folder (tests). */
    explicit MainComponent (const juce::File& settingsFolder = {});
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Enables and shows, or disables and hides, the device controls; the
        overlay shows while they are off. */
    void setControlsEnabled (bool shouldBeEnabled);
    bool areControlsEnabled() const noexcept            { return ! overlayShown; }

    /** The scale member of the pictures in use: 0.5, 0.75 or 1.0. */
    float getPictureScale() const noexcept              { return pictureScale; }
    juce::Image getBackground() const                   { return background; }

    /** Stores JUCE's window-state text under "WindowPosition". */
    void setWindowPosition (const juce::String& state);
    /** The factory settings of the driver and the ASIO driver, then the window re-centred. */
    void applyHardwareDefaults();

    /** The process-wide command manager; made on first use, deleted with the component. */
    static juce::ApplicationCommandManager* getCommandManager();

    /** What JUCE's message loop would have done by now, in the machine's time:
        the platform's window messages (the device listener's), the link's
        callbacks and the core's timers. For a message thread that moves the
        simulated machine's virtual time; a running program's loop does this
        by itself. */
    void dispatchDueCallbacks();

    PanelCore& getCore() noexcept                       { return core; }
    LumoMidiConnection& getLink() noexcept              { return link; }
    PanelSettings& getSettings() noexcept               { return settings; }
    juce::SidePanel& getSidePanel() noexcept            { return sidePanel; }
    ZovBurgerMenuComponent& getBurgerMenu() noexcept    { return burgerMenu; }
    juce::ShapeButton& getBurgerButton() noexcept       { return burgerButton; }

    //==============================================================================
    void buttonClicked (juce::Button*) override {}
    void comboBoxChanged (juce::ComboBox*) override;
    void sliderValueChanged (juce::Slider*) override;

    // MixerView
    double getSliderValue (Slider, int target, int index) override;
    void setSliderValue (Slider, int target, int index, double value) override;
    juce::Range<double> getSliderRange (Slider) override;
    bool getToggle (Toggle, int target, int index) override;
    void setToggle (Toggle, int target, int index, bool on) override;
    void setPhantomButtonVisible (int input, bool visible) override;
    bool isPhantomButtonEnabled (int input) override;
    void clearCombo (Combo) override;
    void addComboItem (Combo, const juce::String& text, int id) override;
    void selectComboItem (Combo, int id) override;
    int getSelectedComboItem (Combo) override;
    void meterChanged (int meter) override;
    void setMidiLamp (int lamp, bool on) override;
    void triggerMidiLamp (int lamp) override;
    void updateMiniMixers (bool pushLevels) override;
    void stereoLinkChanged() override;
    void loopbackSourceChanged() override;
    void selectionChanged() override;

    //==============================================================================
    // The controls acting on the mixer and the device (main_controls.cpp).

    /** Asks the device for its whole state, saves the panel's state and lets
        the link find the device again from the start. */
    void resync();
    /** The input pans when the inputs are unlinked, the two stereo balance
        sliders (highlighted) when they are linked; none while disabled. */
    void updateStereoPairControls();

    //==============================================================================
    // Device events and timers (main_events.cpp, main_timers.cpp)

    /** The window's own timer ids (the link's and the core's are theirs). */
    enum MainTimerId
    {
        TIMER_VERSION_CHECK          = 4101,
        TIMER_HIDE_UPDATE_BUTTON     = 4107,
        TIMER_DISABLE_CONTROLS       = 4110,
        TIMER_FACTORY_RESET_FOLLOWUP = 4112
    };

    static constexpr int versionCheckFirstDelayMs = 10000;
    static constexpr int versionCheckRepeatMs = 1000;
    static constexpr int hideUpdateButtonDelayMs = 100;
    static constexpr int disableControlsDelayMs = 10;
    static constexpr int factoryResetFollowUpDelayMs = 300;

    /** The device listener's events (DEVICE_EVENT_*), under JUCE's message lock. */
    void handleDeviceEvent (DeviceHandleSet* set, int code);

    /** Writes the settings file; the mixer keys only while the mixer state is valid. */
    bool saveState();
    /** The saved state into the core and the view (the connection restore's first step). */
    void restoreState();
    bool isMixerStateValid() const noexcept             { return mixerStateValid; }

    ZovSystemTrayIconComponent* getTrayIcon() noexcept  { return trayIcon.get(); }
    CNTRL_STATUS_PAGE* getStatusPage() const noexcept   { return statusPageAddress; }
    VireoDialog& getRoutingDialog() noexcept            { return *vireoDialog; }
    bool isUpdateButtonShown() const noexcept           { return updateButton.isVisible(); }

    /** The menus' model, which the burger menu offers while a device is present
        (this component's own menus unless a test puts its model in). */
    juce::MenuBarModel* menuModel = nullptr;
    /** Makes the tray icon; tests put theirs in. */
    std::unique_ptr<TrayIconFactory> trayIconFactory = std::make_unique<TrayIconFactory>();
    /** Shows the handshake's message box (asynchronous by default); tests put theirs in. */
    std::function<void (const juce::String& title, const juce::String& text)> showMessageBox;

    void timerCallback (int timerID) override;

    // PanelDeviceLink::Listener
    void linkConnected() override;
    void linkDisconnected() override;
    void linkHandshakeFailed (int cycle) override;
    void restoreSavedState() override;
    void initialQueriesSent() override;
    void statusPollDue() override;

    //==============================================================================
    // Menus and actions (main_menus.cpp): the menu-bar model that the burger
    // menu shows, the action messages of the tray icon and the routing
    // dialog, the factory defaults, the routing presets and the updater's start.
    enum MenuCommand
    {
        MENU_ALWAYS_ON_TOP          = 8192,
        MENU_WINDOWS_AUDIO_SETTINGS = 8193,
        MENU_FACTORY_DEFAULTS       = 8195,
        MENU_ROUTING                = 8197,
        MENU_ABOUT                  = 8199,
        MENU_CHECK_FW_UPDATE        = 8200,
        MENU_ALLOW_HARDWARE_CONTROL = 8201,
        MENU_SAMPLE_RATE_FIRST      = 8448,
        MENU_USB_BUFFER_FIRST       = 8704,
        MENU_BUFFER_SIZE_FIRST      = 8960,
        MENU_PRESET_LOAD            = 9216,
        MENU_PRESET_SAVE            = 9217,
        MENU_PRESET_RESET           = 9218
    };

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;
    void menuBarActivated (bool) override {}
    void actionListenerCallback (const juce::String& message) override;

    /** The menus' values read again: the model's listeners are told, the
        burger menu rebuilds its rows. */
    void refreshMenus();
    void resetRouting();
    /** A preset file chosen for loading: checked, then given to the routing
        dialog and the driver (an empty routing first, then the preset's). */
    void loadRoutingPreset (const juce::File& file);
    /** The routing the dialog shows, saved whole into a chosen file; a
        failure is shown to the user. */
    bool saveRoutingPreset (const juce::File& file);
    void showDialogBesideMainWindow (juce::DialogWindow& window, int verticalOffset);
    /** Releases the device's MIDI ports and starts the firmware updater. */
    void openUpadter();

    juce::DialogWindow& getVireoWindow() noexcept       { return *vireoWindow; }
    AboutWindow& getAboutWindow() noexcept              { return *aboutWindow; }
    juce::DialogWindow& getAboutDialog() noexcept       { return *aboutDialog; }
    /** The program that openUpadter starts; beside the panel's executable. */
    juce::File updaterProgram;
    /** The driver's status page while the panel has it mapped, else null. */
    CNTRL_STATUS_PAGE* statusPageAddress = nullptr;
    /** The asynchronous message box a preset load or save showed last (tests). */
    juce::String lastPresetMessage;

    //==============================================================================
    // Snapshots (main_snapshots.cpp): each of the eight snapshot buttons
    // recalls the mixer setup stored in its slot's file ("Snapshot n.Lumoi2"
    // beside the settings file); its store button, or a recall whose file
    // cannot be read, captures the present setup and opens the snapshot
    // window to save it there.

    /** The slot logic of snapshot button `slot` (0 to 7), or of its store button. */
    void handleSnapshotButton (juce::Button& button, int slot, bool recall);
    /** The panel's whole mixer setup into the record. */
    void captureSnapshot (LumoSnapShotParameter& record);
    /** The record becomes the panel's state and the device's mix: the model
        takes it whole, the controls show it, and the device gets the whole
        matrix, the six outputs, and the phase and loopback source where they change. */
    void applySnapshot (const LumoSnapShotParameter& record);
    /** Where the slots' files are: the settings file's folder. */
    juce::File getSnapshotFolder() const;
    /** The snapshot window's dialog while one is open, else null. */
    juce::DialogWindow* getSnapshotDialog() const noexcept     { return snapshotDialog.getComponent(); }

private:
    void wireSnapshotButtons();
    /** An open snapshot dialog is dismissed (the panel is going away). */
    void closeSnapshotDialog();

    juce::Component::SafePointer<juce::DialogWindow> snapshotDialog;
    // End of snapshots.
    //==============================================================================

private:
    void createMenuDialogs();
    void applyFactoryDefaults();
    void showAboutWindow();
    /** The routing dialog and, with a driver, the driver get `block`. */
    void giveRouting (const CNTRL_SETTINGS_BLOCK& block);
    juce::File lastPresetPath();
    void choosePresetFile (bool forSaving);

    std::unique_ptr<VireoDialog> vireoDialog;
    std::unique_ptr<juce::DialogWindow> vireoWindow;
    std::unique_ptr<AboutWindow> aboutWindow;
    std::unique_ptr<juce::DialogWindow> aboutDialog;
    std::unique_ptr<juce::FileChooser> presetChooser;

private:
    static void deviceEventCallback (void* owner, DeviceHandleSet* set, int code);
    void setUpDeviceEvents();
    void tearDownDeviceEvents();
    void deviceArrived (DeviceHandleSet* set);
    void deviceRemoved (DeviceHandleSet* set);
    void createTrayIcon();
    void routingWriteBack();
    /** The link's part of a device event, run by the message loop after the event. */
    void postLinkStep (int code);
    void versionCheckTick();
    void factoryResetFollowUp();

    /** What the settings file keeps, as the panel shows it now. */
    PanelState capturePanelState();
    /** The settings read at the connection restore, put back on the panel. */
    void applyRestoredState();

    struct TrayIconActions : public juce::ActionListener
    {
        std::function<void (const juce::String&)> onMessage;
        void actionListenerCallback (const juce::String& message) override  { if (onMessage) onMessage (message); }
    };

    /** The link steps of device events, run after the event's handler has returned. */
    struct PostedLinkSteps : public juce::AsyncUpdater
    {
        std::function<void (int)> run;
        juce::Array<int> codes;
        void handleAsyncUpdate() override;
    };

    std::unique_ptr<ZovSystemTrayIconComponent> trayIcon;
    TrayIconActions trayIconActions;
    uint64_t statusPageToken = 0;
    bool mixerStateValid = false;
    PostedLinkSteps postedLinkSteps;
    // End of device events and timers.
    //==============================================================================

private:
    void setUpImageButton (ZovImageButton&, bool clickingToggles);
    void applySprites (int resolution);
    void updateSourceButtons();
    juce::Slider* stripSlider (Slider, int target, int index);
    juce::ComboBox& comboFor (Combo) noexcept;

    // The controls acting on the mixer and the device (main_controls.cpp).
    /** Gives every control its action; run once by the constructor. */
    void wireControls();
    /** Main fader i shares its value with fader i of every selected target's
        mini mixer, and faders 0 and 1 share theirs where the inputs are linked. */
    void renewSliderBindings (bool fromMiniMixers);
    /** Brings every fader up to the value it shares, without a notification. */
    void refreshBoundFaders();
    juce::String panPopupText (int panSlider, double value);

    juce::Array<juce::Component*> deviceControls();

    //==============================================================================
    // The look-and-feels come first, so that they outlive every component that uses them.
    ZovBurgerMenuLookAndFeel burgerMenuLookAndFeel;
    LumoComboBoxLookAndFeel comboLookAndFeel;
    LumoSliderLookAndFeel stripFaderLookAndFeel, outputFaderLookAndFeel, knobLookAndFeel;

    juce::ShapeButton burgerButton { "burgerButton", juce::Colour (0xffd3d3d3), juce::Colour (0xffd3d3d3), juce::Colour (0xffffffff) };
    ZovBurgerMenuComponent burgerMenu;
    ZovSidePanel sidePanel { "Hallo", 250, false };
    std::unique_ptr<SidePanelHeader> sidePanelHeader;

    PanelSettings settings;
    PanelState restoredState;
    juce::Image background;
    float pictureScale = 1.0f;
    bool overlayShown = true;

    ZovImageButton switchButtons[2] { ZovImageButton ("switch0"), ZovImageButton ("switch1") };
    ZovImageButton phantom1 { "m_48V1" }, phantom2 { "m_48V2" }, mono12 { "m_mono12" }, stereo12 { "m_stereo12" };
    ZovImageButton monoButtons[3] { ZovImageButton ("m_monoPB1"), ZovImageButton ("m_monoVC1"), ZovImageButton ("m_monoVC2") };
    ZovImageButton phaseButtons[2] { ZovImageButton ("m_phase1"), ZovImageButton ("m_phase2") };
    ZovImageButton muteAllButton { "muteAll" };
    MIDISignalLED leds[2];
    ZovImageButton resyncButton { "resync" };
    juce::OwnedArray<ZovImageButton> muteIn, soloIn, muteOut, soloOut, targetButtons, snapshotButtons, snapshotStoreButtons;
    ZovImageButton settingsButton { "settings" };
    juce::TextButton updateButton { "update" };
    juce::ComboBox inputCombos[2] { juce::ComboBox ("CB1"), juce::ComboBox ("CB2") };
    juce::ComboBox loopbackCombo { "CBVirtualIn" };
    juce::OwnedArray<LumoVSlider> stripFaders;
    LumoVSlider outputFader { "vSlider2-0" };
    LumoVSlider secondOutputFader;
    LumoMiniMixerComponenti2 miniMixers[2];
    juce::OwnedArray<LumoVSlider> miniFaders[2];
    juce::OwnedArray<LumoHSlider> panSliders, balanceSliders, outputBalanceSliders;
    juce::OwnedArray<Lumoi4VUMeter> meters;
    juce::GlowEffect glow;
    juce::ToggleButton sourceButtons[2] { juce::ToggleButton ("source0"), juce::ToggleButton ("source1") };

    // The device link: the core sends through the hook-up, which sends through the link.
    LumoMidiConnection link;
    PanelDeviceLink panelLink { link };
    PanelCore core { panelLink, *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
