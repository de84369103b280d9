/*
    The updater's window content (450 x 220): the status text, the progress
    bar with the step it belongs to, the two version lines, Update, Done, and
    the two service options behind a double-click in the bottom-right corner.

    The update itself runs in FirmwareUpdateProtocol on its serial executor.
    The component is the protocol's view: what the protocol shows arrives on
    the executor's thread and is carried to the message thread (at once when
    the executor runs there, as in the tests). What the user does goes to the
    protocol as tasks posted to the executor.
*/
#pragma once

#include "update_protocol.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class UpdaterMainComponent  : public juce::Component,
                              private juce::Button::Listener
{
public:
    static constexpr int contentWidth = 450;
    static constexpr int contentHeight = 220;
    static constexpr int autoCloseMs = 2500;
    static constexpr int exitCodeAfterUpdate = 2;

    UpdaterMainComponent();
    ~UpdaterMainComponent() override;

    /** The view the protocol is built with. */
    UpdaterView& getView() noexcept;
    /** Connects the window to the protocol it shows (both live on until the component goes). */
    void attach (SerialExecutor& executor, FirmwareUpdateProtocol& protocol);

    /** Runs on the message thread once the user confirmed, before the protocol
        starts (the program stops a running control panel here). */
    std::function<void()> onUpdateConfirmed;
    /** The program ends with this code: the device went away after a finished update. */
    std::function<void (int exitCode)> onAutoClose;

    // The device listener's events, on the message thread.
    void deviceArrived (bool partnerPresent);
    void deviceRemoved();

    /** The window's close button: asks first while an update runs; `close` runs when the window may go. */
    void requestClose (std::function<void()> close);

    /** An update was confirmed and has neither finished nor failed. */
    bool isUpdating() const noexcept;

    // What the window shows, for tests and the log.
    juce::String getMessageText() const                 { return messageLabel.getText(); }
    juce::String getStepText() const                    { return stepText; }
    double getProgressValue() const noexcept            { return progressValue; }
    bool isProgressShown() const                        { return progressBar.isVisible(); }
    juce::String getStcVersionText() const              { return stcVersionLabel.getText(); }
    juce::String getRwaVersionText() const              { return rwaVersionLabel.getText(); }
    juce::TextButton& getUpdateButton() noexcept        { return updateButton; }
    juce::TextButton& getDoneButton() noexcept          { return doneButton; }
    juce::ToggleButton& getIapOnlyToggle() noexcept     { return iapOnlyToggle; }
    juce::ToggleButton& getRwaOnlyToggle() noexcept     { return rwaOnlyToggle; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

private:
    class Bridge;
    using Phase = FirmwareUpdateProtocol::Phase;

    void buttonClicked (juce::Button*) override;
    void askForConfirmation();
    void updateConfirmed();
    void post (std::function<void (FirmwareUpdateProtocol&)> action);

    // The protocol's view calls, on the message thread.
    void showMessage (const juce::String& text, Phase phase);
    void showProgress (double value, bool visible, Phase phase);
    void showPhase (Phase phase);
    void setUpdateButtonState (bool visible, bool enabled);
    void setDoneButtonState (bool visible, bool enabled);
    void startAutoClose();

    /** The step's text on the bar in white, readable over both of its colours. */
    struct ProgressLook  : public juce::LookAndFeel_V4
    {
        void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height,
                              double progress, const juce::String& text) override;
    };

    std::unique_ptr<Bridge> bridge;
    ProgressLook progressLook;
    SerialExecutor* executor = nullptr;
    FirmwareUpdateProtocol* protocol = nullptr;

    juce::Label messageLabel;
    double progressValue = 0.0;
    juce::ProgressBar progressBar { progressValue };
    juce::Label stcVersionLabel, rwaVersionLabel;
    juce::TextButton updateButton { "Update" };
    juce::TextButton doneButton { "Done.\nPower the device off." };
    juce::ToggleButton iapOnlyToggle { "IAP programe only" };
    juce::ToggleButton rwaOnlyToggle { "Rwa programe only" };

    Phase phase = Phase::Idle;
    juce::String stepText;
    juce::String flashStep;        // "erase" or "write" while the RWA part is written
    bool confirmationOpen = false;
    bool closeQuestionOpen = false;
    bool optionsSetByUser = false;
    std::unique_ptr<juce::Component> autoCloseDialog;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdaterMainComponent)
};
