/*
    The snapshot window: shown in a small modal dialog when the user stores a
    snapshot, it lets the user name it and save it to the slot's file. The
    caller fills the record (the captured mixer state, the slot's file, the
    button's name) before the window opens and reads the name back after.
*/
#pragma once

#include "snapshot_files.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class LumoSnapshotWindow  : public juce::Component,
                            public juce::ActionBroadcaster,
                            private juce::Button::Listener
{
public:
    /** The modal result after a save and after "Cancel". */
    static constexpr int resultClosed = 123;
    static constexpr int windowWidth = 300;
    static constexpr int windowHeight = 100;
    static constexpr int maxNameLength = 20;
    static constexpr int maxDescriptionLength = 200;
    static constexpr const char* allowedCharacters = " 1234567890abcdefghijklmnopqrstuvwxyz_-+.,:;ABCDEFGHIJKLMNOPQRSTUVWXYZ";

    /** `snapshotNumber` counts from 1; the record is the caller's and must
        outlive the window. */
    LumoSnapshotWindow (int snapshotNumber, LumoSnapShotParameter* record);
    ~LumoSnapshotWindow() override;

    /** The name field's text into the record ("Name" + the number when it
        is empty), and that name. */
    juce::String getSnapshotName();

    /** The file writer the window saves with. */
    static bool writeSnapshotFile (const juce::File&, LumoSnapShotParameter*);

    /** The path as the path label shows it: 20 characters, "..." and the
        last 20 when it is 41 or more long and wider than `width` in `font`. */
    static juce::String shortenPath (const juce::String& path, int width, const juce::Font& font);

    /** How the window reports a failed save; by default an alert box. */
    std::function<void (const juce::String& title, const juce::String& message)> showAlert;

    juce::Label& getNameField() noexcept            { return nameField; }
    juce::TextButton& getSaveButton() noexcept      { return saveButton; }
    juce::TextButton& getCancelButton() noexcept    { return cancelButton; }
    /** The line under the buttons that says a save failed. */
    const juce::Label& getStatusLine() const noexcept { return statusLine; }
    juce::String getFilePath() const                { return filePath; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void buttonClicked (juce::Button*) override;
    void save();
    void fail (const juce::String& message);
    void endDialog();

    int snapshotNumber;
    LumoSnapShotParameter* record;
    juce::String filePath;
    juce::String startingName;

    juce::Label nameCaption { {}, "Name:" };
    juce::Label nameField;
    juce::Label descriptionField;
    juce::Label fileCaption { {}, "File:" };
    juce::Label pathLabel;
    juce::TextButton saveButton { "Save" };
    juce::TextButton cancelButton { "Cancel" };
    juce::Label statusLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoSnapshotWindow)
};

/**
    Opens the snapshot window for slot `slot` (0-based) in a dialog window
    titled "i2 Snapshot: " + (slot + 1), modal, without waiting: the dialog
    owns the record while it is open, and `onClosed` receives the modal
    result, the record and the window's snapshot name when it closes; then
    the dialog is deleted. Returns the dialog window.
*/
juce::DialogWindow* launchSnapshotWindow (int slot, std::unique_ptr<LumoSnapShotParameter> record,
                                          juce::Component* centreAround,
                                          std::function<void (int result, LumoSnapShotParameter&, const juce::String& name)> onClosed);
