/*
 * Shows the update to the user and passes the user's and the device's actions to the protocol.
 * Actions go out through post() as jobs on the executor's thread; the protocol answers through
 * Bridge, which carries each change to the message thread together with the phase it was made in.
 * The component keeps its own copy of that phase, and isUpdating() derives from it whether
 * buttons, questions and closing are allowed. attach() has to come before any action, because
 * post() drops actions until then.
 */
#include "updater_component.h"

using namespace juce;

namespace
{
    const Colour backgroundColour (0xff323e44);
    const char* const connectText = "Please connect your\nLumo i2";

    /** "App will close": one message, then the program ends on its own. */
    class TimedDialog  : public DialogWindow,
                         private Timer
    {
    public:
        // Shows itself at once, modal, and starts its timer. The modal state is told not to delete
        // the dialog, because the component holds it in a unique_ptr.
        TimedDialog (const String& message, int delayMs, std::function<void()> whenDone)
            : DialogWindow ("App will close", Colour (0xffd3d3d3), true, false),
              done (std::move (whenDone))
        {
            setUsingNativeTitleBar (true);
            setResizable (false, false);
            setContentOwned (new Content (message), true);
            centreWithSize (getWidth(), getHeight());
            addToDesktop (getDesktopWindowStyleFlags());
            setVisible (true);
            enterModalState (true, nullptr, false);
            startTimer (delayMs);
        }

        // Closing by hand takes the same path as the timer, so it only shortens the wait and the
        // program still ends.
        void closeButtonPressed() override   { timerCallback(); }

    private:
        struct Content  : public Component
        {
            explicit Content (const String& m) : message (m)   { setSize (300, 150); }

            void paint (Graphics& g) override
            {
                g.fillAll (Colours::white);
                g.setColour (Colours::black);
                g.setFont (Font (16.0f));
                g.drawFittedText (message, getLocalBounds().reduced (10), Justification::centred, 3);
            }

            String message;
        };

        void timerCallback() override
        {
            stopTimer();
            exitModalState (0);
            setVisible (false);
            // The callback is moved into a local first, so that it is used once and no longer
            // depends on the member while it runs.
            if (auto whenDone = std::move (done))
                whenDone();
        }

        std::function<void()> done;
    };
}

//==============================================================================
/** The protocol's view: called on the executor's thread, shown on the message thread. */
class UpdaterMainComponent::Bridge  : public UpdaterView
{
public:
    explicit Bridge (UpdaterMainComponent& c) : owner (&c) {}

    void setMessage (const std::string& text) override
    {
        show ([text] (UpdaterMainComponent& c, Phase p) { c.showMessage (String (text), p); });
    }

    void setProgress (double value, bool visible) override
    {
        show ([value, visible] (UpdaterMainComponent& c, Phase p) { c.showProgress (value, visible, p); });
    }

    void showStep (int) override
    {
        show ([] (UpdaterMainComponent& c, Phase p) { c.showPhase (p); });
    }

    void setUpdateButton (bool visible, bool enabled) override
    {
        // The phase is applied before the button: setUpdateButtonState asks isUpdating(), and with
        // the old phase, say Data when the protocol is already at Failed, the button would stay
        // disabled.
        show ([visible, enabled] (UpdaterMainComponent& c, Phase p) { c.showPhase (p); c.setUpdateButtonState (visible, enabled); });
    }

    void setDoneButton (bool visible, bool enabled) override
    {
        show ([visible, enabled] (UpdaterMainComponent& c, Phase p) { c.showPhase (p); c.setDoneButtonState (visible, enabled); });
    }

    void setVersionLabels (const std::string& stc, const std::string& rwa) override
    {
        show ([stc, rwa] (UpdaterMainComponent& c, Phase)
        {
            c.stcVersionLabel.setText (String (stc), dontSendNotification);
            c.rwaVersionLabel.setText (String (rwa), dontSendNotification);
        });
    }

    // The alerts are failures the status text then explains, or the plea to
    // power-cycle a device that stopped answering: both go to the status text.
    void showAlert (const std::string& text) override
    {
        Logger::writeToLog ("Alert: " + String (text));
        setMessage (text);
    }

    void diagnostic (const std::string& text) override   { Logger::writeToLog (String (text)); }

    FirmwareUpdateProtocol* protocol = nullptr;   // read on the executor's thread only

private:
    void show (std::function<void (UpdaterMainComponent&, Phase)> change)
    {
        // Read here, on the caller's thread, and sent along with the change. Read later on the
        // message thread it would race with the protocol and could belong to a later step than the
        // change. Before attach's job has run there is no protocol and the phase counts as Idle.
        const auto phase = protocol != nullptr ? protocol->getPhase() : Phase::Idle;

        if (MessageManager::existsAndIsCurrentThread())
        {
            if (owner != nullptr)
                change (*owner, phase);
            return;
        }

        // The caller does not wait for the window, so the executor's thread can't deadlock with a
        // message thread that is waiting for it. The SafePointer turns the change into nothing if
        // the component is deleted before its turn.
        MessageManager::callAsync ([target = owner, change = std::move (change), phase]
        {
            if (target != nullptr)
                change (*target.getComponent(), phase);
        });
    }

    Component::SafePointer<UpdaterMainComponent> owner;
};

//==============================================================================
UpdaterMainComponent::UpdaterMainComponent()
    : bridge (std::make_unique<Bridge> (*this))
{
    // Centred across, from the top: the progress bar lies over the label's lower half.
    messageLabel.setJustificationType (Justification::centredTop);
    messageLabel.setBorderSize (BorderSize<int> (8, 5, 0, 5));
    messageLabel.setFont (Font (18.0f));
    messageLabel.setColour (Label::textColourId, Colours::white);
    messageLabel.setText (connectText, dontSendNotification);
    addAndMakeVisible (messageLabel);

    progressBar.setColour (ProgressBar::backgroundColourId, Colour (0xff1d2427));
    progressBar.setColour (ProgressBar::foregroundColourId, Colour (0xff2c6a8c));
    // The look is a member of this component, and JUCE wants no component to use a look that is
    // being destroyed; the destructor therefore takes it off again.
    progressBar.setLookAndFeel (&progressLook);
    addChildComponent (progressBar);

    for (auto* label : { &stcVersionLabel, &rwaVersionLabel })
    {
        label->setColour (Label::textColourId, Colours::white);
        label->setFont (Font (14.0f));
        addAndMakeVisible (label);
    }

    updateButton.setEnabled (false);
    updateButton.addListener (this);
    addAndMakeVisible (updateButton);

    doneButton.addListener (this);
    doneButton.setEnabled (false);
    addChildComponent (doneButton);

    // Added after the version labels, so they lie in front of them where the two overlap on the
    // right. They stay hidden until a double click in the corner shows them.
    for (auto* toggle : { &iapOnlyToggle, &rwaOnlyToggle })
    {
        toggle->setColour (ToggleButton::textColourId, Colours::white);
        toggle->setEnabled (false);
        toggle->addListener (this);
        addChildComponent (toggle);
    }

    setSize (contentWidth, contentHeight);
}

UpdaterMainComponent::~UpdaterMainComponent()
{
    autoCloseDialog.reset();
    progressBar.setLookAndFeel (nullptr);
    updateButton.removeListener (this);
    doneButton.removeListener (this);
    iapOnlyToggle.removeListener (this);
    rwaOnlyToggle.removeListener (this);
}

UpdaterView& UpdaterMainComponent::getView() noexcept
{
    return *bridge;
}

void UpdaterMainComponent::attach (SerialExecutor& e, FirmwareUpdateProtocol& p)
{
    executor = &e;
    protocol = &p;
    // Bridge reads this pointer on the executor's thread, so it is also set there, by a job and
    // without a lock.
    e.post ([b = bridge.get(), &p] { b->protocol = &p; });
}

void UpdaterMainComponent::post (std::function<void (FirmwareUpdateProtocol&)> action)
{
    // Copies the protocol pointer into the job, so the protocol has to outlive the jobs queued
    // before its own removal. Jobs run in turn on one thread, which keeps the protocol free of
    // calls from the message thread.
    if (executor != nullptr)
        executor->post ([p = protocol, action = std::move (action)] { action (*p); });
}

bool UpdaterMainComponent::isUpdating() const noexcept
{
    // Idle, Done and Failed are the resting phases; a phase added to the enum counts as updating
    // unless it is named here.
    return phase != Phase::Idle && phase != Phase::Done && phase != Phase::Failed;
}

//==============================================================================
void UpdaterMainComponent::deviceArrived (bool partnerPresent)
{
    // A partner seen at arrival means an update of the RWA part alone, unless
    // the user set the options by hand.
    if (! optionsSetByUser)
        rwaOnlyToggle.setToggleState (partnerPresent, dontSendNotification);

    // The toggle is set above without a notification, so buttonClicked does not run and the choice
    // is not taken for the user's. The protocol learns of the partner from the call below instead.
    iapOnlyToggle.setEnabled (false);
    rwaOnlyToggle.setEnabled (partnerPresent);
    post ([partnerPresent] (FirmwareUpdateProtocol& p) { p.deviceArrived (partnerPresent); });
}

void UpdaterMainComponent::deviceRemoved()
{
    progressValue = 0.0;

    // A visible Done button is what tells the expected power-off from a cable pulled at another
    // time; only the first closes the program.
    if (doneButton.isVisible())
    {
        // The device was powered off after the update, as the window asked.
        post ([] (FirmwareUpdateProtocol& p) { p.deviceRemoved(); });
        startAutoClose();
        return;
    }

    iapOnlyToggle.setEnabled (false);
    rwaOnlyToggle.setEnabled (false);
    post ([] (FirmwareUpdateProtocol& p) { p.deviceRemoved(); });
}

void UpdaterMainComponent::startAutoClose()
{
    // The dialog is kept after it has finished, so a second removal does not open another or
    // restart the delay.
    if (autoCloseDialog != nullptr)
        return;

    Logger::writeToLog ("The device was powered off: the updater closes.");
    autoCloseDialog = std::make_unique<TimedDialog> ("The app will close automatically. \nNo action is required.",
                                                     autoCloseMs,
                                                     [this]
                                                     {
                                                         if (onAutoClose)
                                                             onAutoClose (exitCodeAfterUpdate);
                                                     });
}

//==============================================================================
void UpdaterMainComponent::buttonClicked (Button* button)
{
    if (button == &updateButton)
    {
        askForConfirmation();
    }
    else if (button == &doneButton)
    {
        post ([] (FirmwareUpdateProtocol& p) { p.doneClicked(); });
    }
    else if (button == &iapOnlyToggle || button == &rwaOnlyToggle)
    {
        // From now on arrivals leave the RWA toggle as it is. Both states are read here, on the
        // message thread, and sent as values, since the job must not touch the buttons.
        optionsSetByUser = true;
        post ([iap = iapOnlyToggle.getToggleState(), rwa = rwaOnlyToggle.getToggleState()] (FirmwareUpdateProtocol& p)
        {
            p.setOptions (iap, rwa);
        });
    }
}

void UpdaterMainComponent::askForConfirmation()
{
    // One question at a time, and none while an update runs.
    if (confirmationOpen || isUpdating())
        return;

    confirmationOpen = true;
    const auto options = MessageBoxOptions()
                             .withIconType (MessageBoxIconType::NoIcon)
                             .withTitle ("Lumo i2 firmware upload")
                             .withMessage ("Do you want to update\nthe firmware?")
                             .withButton ("OK")
                             .withButton ("No")
                             .withAssociatedComponent (this);

    // The answer comes later, when the component may be gone, hence the SafePointer. Only 1, the
    // OK button, starts the update; any other result counts as No.
    AlertWindow::showAsync (options, [safe = SafePointer<UpdaterMainComponent> (this)] (int result)
    {
        if (safe == nullptr)
            return;

        safe->confirmationOpen = false;
        if (result == 1)
            safe->updateConfirmed();
    });
}

void UpdaterMainComponent::updateConfirmed()
{
    updateButton.setEnabled (false);
    // Set at once, so that isUpdating() is true before the executor has run the job: a second
    // click asks nothing and the close button already warns. The hand-over callback runs next, on
    // this thread, before the protocol gets its start.
    phase = Phase::Probing;   // until the protocol says where it is
    if (onUpdateConfirmed)
        onUpdateConfirmed();
    post ([] (FirmwareUpdateProtocol& p) { p.updateConfirmed(); });
}

// Calls close at once when no update runs; otherwise it asks and calls it only on "Close". While
// the question is open, further requests are dropped together with their callback.
void UpdaterMainComponent::requestClose (std::function<void()> close)
{
    if (! isUpdating())
    {
        close();
        return;
    }

    if (closeQuestionOpen)
        return;

    closeQuestionOpen = true;
    const auto options = MessageBoxOptions()
                             .withIconType (MessageBoxIconType::WarningIcon)
                             .withTitle ("Lumo i2 firmware upload")
                             .withMessage ("The firmware is being written.\n"
                                           "Closing now stops the update and leaves\n"
                                           "the device waiting for a new one.\n"
                                           "Close anyway?")
                             .withButton ("Close")
                             .withButton ("Continue")
                             .withAssociatedComponent (this);

    AlertWindow::showAsync (options, [safe = SafePointer<UpdaterMainComponent> (this), close = std::move (close)] (int result)
    {
        if (safe == nullptr)
            return;

        safe->closeQuestionOpen = false;
        if (result == 1)
            close();
    });
}

//==============================================================================
void UpdaterMainComponent::showMessage (const String& text, Phase p)
{
    // A new RWA run starts without a step, so its first "erase" is logged again. This has to
    // happen before phase is set, as showPhase below then sees no change of phase and would not do
    // it.
    if (p != phase && p == Phase::Rwa)
        flashStep = {};
    phase = p;

    const auto stepBefore = flashStep;
    // The step is known only from the start of the status text. With "erase 1", "erase 2", "write
    // 1" it goes to erase, stays, then goes to write, which gives two log lines; a text that
    // matches none keeps the last step.
    if (text.startsWith ("erase "))
        flashStep = "erase";
    else if (text.startsWith ("write "))
        flashStep = "write";
    else if (text == "ready")
        flashStep = "check";

    // Each of the flash's steps once in the log, where the bar's percentages would be too many.
    if (flashStep != stepBefore && flashStep.isNotEmpty())
        Logger::writeToLog ("RWA part: flash step " + flashStep);

    messageLabel.setText (text, dontSendNotification);
    showPhase (p);
}

void UpdaterMainComponent::showProgress (double value, bool visible, Phase p)
{
    // The limit keeps a negative value of the protocol from switching the bar to its moving state,
    // which showPhase does with -1. A value of 1.7 is shown as 100%.
    progressValue = jlimit (0.0, 1.0, value);
    showPhase (p);

    // Outside an update the protocol decides alone; while one runs the bar stays.
    if (! isUpdating())
        progressBar.setVisible (visible && progressValue > 0.0);
}

// Brings step text, bar and update button in line with the phase. Bridge's changes come through
// here, apart from the version labels, so it has to give the same result when called again with
// the same phase.
void UpdaterMainComponent::showPhase (Phase p)
{
    if (p != phase && p == Phase::Rwa)
        flashStep = {};

    phase = p;

    // Taken before the value may be replaced by -1 or 1.0 further down: 0.424 gives "42%".
    const auto percent = String (roundToInt (progressValue * 100.0)) + "%";

    switch (phase)
    {
        case Phase::Probing:
        case Phase::Connecting:
        case Phase::Starting:     stepText = "STC part: looking for the device"; break;
        case Phase::Data:         stepText = "STC part: sending data  " + percent; break;
        case Phase::Ending:       stepText = "STC part: verification"; break;
        case Phase::RwaStarting:  stepText = "RWA part: starting"; break;
        case Phase::Rwa:
            stepText = flashStep == "erase" ? "RWA part: erasing  " + percent
                     : flashStep == "write" ? "RWA part: writing  " + percent
                                            : String ("RWA part: checking the flash");
            break;
        case Phase::Done:         stepText = "Finished"; break;
        case Phase::Failed:       stepText = "Failed"; break;
        case Phase::Idle:         stepText = {}; break;
    }

    const bool running = isUpdating();
    if (running)
    {
        // Waiting phases have no measure: the bar moves on its own.
        const bool measured = phase == Phase::Data || (phase == Phase::Rwa && flashStep.isNotEmpty() && flashStep != "check");
        // JUCE's bar draws its endless movement for a value outside 0 to 1. Ending shows a full
        // bar instead, as all data has been sent by then.
        if (! measured)
            progressValue = phase == Phase::Ending ? 1.0 : -1.0;
        progressBar.setVisible (true);
        updateButton.setEnabled (false);
    }
    else if (phase == Phase::Done || phase == Phase::Failed || phase == Phase::Idle)
    {
        // Ends the endless movement when an update stops in a phase without a measure.
        if (progressValue < 0.0)
            progressValue = 0.0;
        // At Done the bar is left as it is; it goes when setDoneButtonState shows the button that
        // lies over the same window.
        if (phase != Phase::Done)
            progressBar.setVisible (false);
    }

    progressBar.setTextToDisplay (stepText);
    progressBar.repaint();
}

void UpdaterMainComponent::setUpdateButtonState (bool visible, bool enabled)
{
    updateButton.setVisible (visible);
    // The protocol's wish alone is not enough: an update under way or an open question keeps the
    // button disabled.
    updateButton.setEnabled (enabled && ! isUpdating() && ! confirmationOpen);
}

void UpdaterMainComponent::setDoneButtonState (bool visible, bool enabled)
{
    // The log says when the window asks for the power cycle (support reads it from the user's log).
    if (visible && ! doneButton.isVisible())
        Logger::writeToLog ("Done shows: the device is to be powered off.");

    doneButton.setVisible (visible);
    doneButton.setEnabled (enabled);
    // Called after showPhase in Bridge, so hiding the bar here has the last word.
    if (visible)
        progressBar.setVisible (false);
}

//==============================================================================
void UpdaterMainComponent::paint (Graphics& g)
{
    g.fillAll (backgroundColour);

    // The program's own background picture: a soft light from the top left
    // over the whole (0, 0, 600, 400) area.
    const Rectangle<float> area (0.0f, 0.0f, 600.0f, 400.0f);
    // A radial gradient: the light is strongest at (0, 0) and fades to nothing at the distance of
    // the point (360, 240). It is measured on the fixed area, so resizing the window does not
    // change it.
    g.setGradientFill (ColourGradient (Colour (0x30ffffff), 0.0f, 0.0f,
                                       Colour (0x00000000), area.getWidth() * 0.6f, area.getHeight() * 0.6f, true));
    g.fillRect (area);
}

void UpdaterMainComponent::ProgressLook::drawProgressBar (Graphics& g, ProgressBar& bar, int width, int height,
                                                          double progress, const String& text)
{
    // The base class draws the bar without text, and the text is drawn here to control its size:
    // half the bar's height, so 19 for a bar of 38.
    LookAndFeel_V4::drawProgressBar (g, bar, width, height, progress, {});

    if (text.isNotEmpty())
    {
        g.setColour (Colours::white);
        g.setFont ((float) height * 0.5f);
        g.drawText (text, 0, 0, width, height, Justification::centred, false);
    }
}

void UpdaterMainComponent::resized()
{
    const int w = getWidth();
    messageLabel.setBounds (5, 0, w - 10, 100);
    progressBar.setBounds (5, 60, w - 10, 38);
    stcVersionLabel.setBounds (5, 110, w - 5, 20);
    rwaVersionLabel.setBounds (5, 135, w - 5, 20);
    updateButton.setBounds (w / 2 - 60, 165, 120, 30);
    // Covers the update button's place: at a width of 450 it spans 125 to 325, the update button
    // 165 to 285. Which of them shows is up to the protocol.
    doneButton.setBounds (w / 2 - 100, 160, 200, 40);
    iapOnlyToggle.setBounds (345, 110, 100, 20);
    rwaOnlyToggle.setBounds (345, 135, 100, 20);
}

void UpdaterMainComponent::mouseDoubleClick (const MouseEvent& e)
{
    const int w = getWidth(), h = getHeight();
    // The last fifth in both directions: at 450 by 220 a double click at (400, 200) is inside, as
    // x reaches 360 and y 176. One at (400, 100) is not, and hides and disables both toggles again
    // without changing their state.
    const bool corner = e.x >= jmin (w, (int) (0.8 * w)) && e.y >= jmin (h, (int) (0.8 * h));

    for (auto* toggle : { &iapOnlyToggle, &rwaOnlyToggle })
    {
        toggle->setEnabled (corner);
        toggle->setVisible (corner);
    }
}
