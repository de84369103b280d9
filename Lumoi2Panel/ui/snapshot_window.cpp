#include "snapshot_window.h"

using namespace juce;

LumoSnapshotWindow::LumoSnapshotWindow (int number, LumoSnapShotParameter* recordToSave)
    : snapshotNumber (number),
      record (recordToSave),
      filePath (recordToSave != nullptr ? recordToSave->LastFile : String()),
      startingName (recordToSave != nullptr ? recordToSave->Name : String())
{
    showAlert = [this] (const String& title, const String& message)
    {
        AlertWindow::showMessageBoxAsync (MessageBoxIconType::WarningIcon, title, message, {}, this);
    };

    for (auto* label : { &nameCaption, &nameField, &descriptionField, &fileCaption, &pathLabel, &statusLine })
        addAndMakeVisible (label);

    addAndMakeVisible (saveButton);
    addAndMakeVisible (cancelButton);

    nameField.setText (startingName, dontSendNotification);
    descriptionField.setText (record != nullptr ? record->Description : String(), dontSendNotification);
    descriptionField.setJustificationType (Justification::topLeft);
    pathLabel.setText (shortenPath (filePath, pathLabel.getWidth(), Font()), dontSendNotification);
    statusLine.setColour (Label::textColourId, Colour (0xffff6347));
    statusLine.setFont (Font (13.0f));

    nameField.setEditable (true, true, false);
    descriptionField.setEditable (true, true, false);

    nameField.onEditorShow = [this]
    {
        if (auto* editor = nameField.getCurrentTextEditor())
        {
            editor->setMultiLine (false, false);
            editor->setInputRestrictions (maxNameLength, allowedCharacters);
        }
    };

    descriptionField.onEditorShow = [this]
    {
        if (auto* editor = descriptionField.getCurrentTextEditor())
        {
            editor->setMultiLine (true, true);
            editor->setInputRestrictions (maxDescriptionLength, allowedCharacters);
        }
    };

    saveButton.onClick = [this] { save(); };
    cancelButton.addListener (this);
    setSize (windowWidth, windowHeight);
}

LumoSnapshotWindow::~LumoSnapshotWindow()
{
    cancelButton.removeListener (this);
}

String LumoSnapshotWindow::getSnapshotName()
{
    auto name = nameField.getText();

    if (name.isEmpty())
        name = "Name" + String (snapshotNumber);

    if (record != nullptr)
        record->Name = name;

    return name;
}

bool LumoSnapshotWindow::writeSnapshotFile (const File& file, LumoSnapShotParameter* recordToWrite)
{
    return ::writeSnapshotFile (file, recordToWrite);
}

String LumoSnapshotWindow::shortenPath (const String& path, int width, const Font& font)
{
    if (font.getStringWidthFloat (path) > (float) width && path.length() >= 41)
        return path.substring (0, 20) + "..." + path.substring (path.length() - 20);

    return path;
}

void LumoSnapshotWindow::paint (Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (ResizableWindow::backgroundColourId));
    g.setColour (Colour (0xff40e0d0));
    g.drawRoundedRectangle (nameField.getBounds().toFloat(), 5.0f, 1.0f);
    g.drawRoundedRectangle (descriptionField.getBounds().toFloat(), 5.0f, 1.0f);
}

void LumoSnapshotWindow::resized()
{
    const auto w = getWidth();
    nameCaption.setBounds (10, 20, 50, 20);
    nameField.setBounds (70, 20, w - 80, 20);
    saveButton.setBounds (70, 50, 100, 20);
    cancelButton.setBounds (w - 110, 50, 100, 20);
    statusLine.setBounds (10, 76, w - 20, 20);
}

void LumoSnapshotWindow::buttonClicked (Button* button)
{
    if (button != &cancelButton)
        return;

    nameField.setText (startingName, dontSendNotification);
    endDialog();
}

void LumoSnapshotWindow::save()
{
    File file;

    if (File::isAbsolutePath (filePath))
        file = File (filePath);

    if (! file.existsAsFile())
    {
        const auto created = file == File() ? Result::fail ("No file is set for this snapshot")
                                            : file.create();

        if (created.failed())
        {
            fail ("Could not create the snapshot file:\n" + filePath + "\n\n" + created.getErrorMessage());
            return;
        }
    }

    if (file.existsAsFile())
    {
        filePath = file.getFullPathName();
        pathLabel.setText (shortenPath (filePath, pathLabel.getWidth(), Font()), dontSendNotification);

        if (record != nullptr)
        {
            record->Name = nameField.getText();
            record->Description = descriptionField.getText();
        }

        if (writeSnapshotFile (file, record))
        {
            statusLine.setText ({}, dontSendNotification);
            endDialog();
            return;
        }
    }

    fail ("Could not write the snapshot file:\n" + filePath);
}

void LumoSnapshotWindow::fail (const String& message)
{
    statusLine.setText ("Save failed: " + message.upToFirstOccurrenceOf ("\n", false, false).trimCharactersAtEnd (":"),
                        dontSendNotification);

    if (showAlert != nullptr)
        showAlert ("Save failed", message);
}

void LumoSnapshotWindow::endDialog()
{
    // Hosted anywhere but in a dialog window, there is no dialog to end.
    if (auto* dialog = findParentComponentOfClass<DialogWindow>())
        dialog->exitModalState (resultClosed);
}

//==============================================================================
namespace
{
    /** The dialog of one store: it owns the record until it closes. */
    class SnapshotDialog  : public DialogWindow
    {
    public:
        SnapshotDialog (int slot, std::unique_ptr<LumoSnapShotParameter> recordToOwn)
            : DialogWindow ("i2 Snapshot: " + String (slot + 1),
                            LookAndFeel::getDefaultLookAndFeel().findColour (ResizableWindow::backgroundColourId), true, true),
              record (std::move (recordToOwn))
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new LumoSnapshotWindow (slot + 1, record.get()), true);
        }

        void closeButtonPressed() override
        {
            exitModalState (0);
        }

        std::unique_ptr<LumoSnapShotParameter> record;
    };
}

DialogWindow* launchSnapshotWindow (int slot, std::unique_ptr<LumoSnapShotParameter> record, Component* centreAround,
                                    std::function<void (int, LumoSnapShotParameter&, const String&)> onClosed)
{
    jassert (record != nullptr);

    if (record == nullptr)
        return nullptr;

    auto* dialog = new SnapshotDialog (slot, std::move (record));
    dialog->centreAroundComponent (centreAround, dialog->getWidth(), dialog->getHeight());
    dialog->setVisible (true);

    Component::SafePointer<SnapshotDialog> safeDialog (dialog);
    dialog->enterModalState (true, ModalCallbackFunction::create ([safeDialog, onClosed] (int result)
    {
        if (safeDialog == nullptr)
            return;

        auto* window = dynamic_cast<LumoSnapshotWindow*> (safeDialog->getContentComponent());
        const auto name = window != nullptr ? window->getSnapshotName() : String();

        if (onClosed != nullptr)
            onClosed (result, *safeDialog->record, name);
    }), true);

    return dialog;
}
