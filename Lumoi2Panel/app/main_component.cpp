/*
 * Builds the panel's controls, draws and places them, and stands between them and the mixer core.
 * A user's action runs from a control's callback into the core. The core reads and changes the
 * controls through the view methods near the end, whose value setters send no notification, so a
 * change made by the core doesn't come back as a user's action. The constructor sets up the
 * controls before it starts the link and the device listener. The destructor stops the link, saves
 * the state, then stops the listener. Layout finds the child components by name, so those names
 * must agree with the design table.
 */
#include "main_component.h"

#include "PanelPictures.h"
#include "device_access.h"
#include "device_listener.h"
#include "main_layout.h"
#include "panel_font.h"
#include "pipe_client.h"

#include <windows.h>

using namespace juce;

namespace
{
    /** A picture by its file name, decoded once through the image cache. */
    Image picture (const String& fileName)
    {
        // The two resource tables run in parallel: the index at which the file name is found also
        // gives the resource name to load.
        for (int i = 0; i < PanelPictures::namedResourceListSize; ++i)
        {
            if (fileName == PanelPictures::originalFilenames[i])
            {
                int size = 0;
                // The image cache recognises the data by its address, so asking again for a cached
                // picture, as each resize does, needn't decode it again.
                if (const auto* data = PanelPictures::getNamedResource (PanelPictures::namedResourceList[i], size))
                    return ImageCache::getFromMemory (data, size);
            }
        }
        // An unknown name stops a debug build here; otherwise the caller gets an invalid Image.
        jassertfalse;
        return {};
    }

    // Indexed by resolution, 0 to 2; the backgrounds in resized() must keep the same order.
    const char* const resolutionSuffix[] = { "_1x.png", "_1.5x.png", "_2x.png" };

    // For example, "Mute" at resolution 1 loads "Zov_DMC_Btn_Mute_1.5x.png".
    Image sprite (const char* name, int resolution)
    {
        return picture (String ("Zov_DMC_Btn_") + name + resolutionSuffix[resolution]);
    }

    // The frames lie below one another at equal height: in a strip 80 pixels high with four
    // frames, h is 20 and frame 3 starts at y 60. Rows left over by the integer division belong to
    // no frame.
    Image frame (const Image& strip, int frames, int index)
    {
        const auto h = strip.getHeight() / frames;
        return strip.getClippedImage ({ 0, index * h, strip.getWidth(), h });
    }

    // The button keeps the bounds the layout gave it and stretches the picture to fit, without
    // keeping its proportions. The mouse-over state reuses the normal picture, and the down
    // picture also shows while the button is toggled on.
    void setFrames (ImageButton& button, const Image& normal, const Image& down)
    {
        button.setImages (false, true, false, normal, 1.0f, {}, normal, 1.0f, {}, down, 1.0f, {});
    }

    // Shared through the static getter. The destructor sets it back to null after deleting it, so
    // that a later window makes a fresh one.
    ApplicationCommandManager* commandManager = nullptr;

    // A name's position here is the meter's index in core.meterLevels and the number that
    // meterChanged() receives.
    const char* const meterNames[] = { "In1", "In2", "PB1", "PB2", "VCOut1", "VCOut2", "VCOut3", "VCOut4",
                                       "VCIn1", "VCIn2", "meter10", "meter11", "Out1", "Out2", "HP1", "HP2" };
}

//==============================================================================
MainComponent::MainComponent (const File& settingsFolder)
    : settings (settingsFolder)
{
    setName ("MainComponent");

    // The side panel's colours live on the look-and-feel it resolves to.
    auto& defaultLookAndFeel = LookAndFeel::getDefaultLookAndFeel();
    defaultLookAndFeel.setColour (SidePanel::backgroundColour, Colour (0xffff0000));
    defaultLookAndFeel.setColour (SidePanel::dismissButtonNormalColour, Colour (0xffffffff));
    defaultLookAndFeel.setColour (SidePanel::dismissButtonOverColour, Colour (0xffc3c3c3));
    defaultLookAndFeel.setColour (SidePanel::dismissButtonDownColour, Colour (0xffa2a2a2));

    core.model.setDefaultMatrix();
    panelLink.attach (core);

    stripFaderLookAndFeel.setThumbImage (picture ("Zov_DMC_FaderCap.png"));
    outputFaderLookAndFeel.setThumbImage (picture ("Zov_DMC_OutputFaderCap.png"));
    knobLookAndFeel.setThumbImage (picture ("Zov_DMC_Knob.png"));

    for (auto& b : switchButtons)
        setUpImageButton (b, true);

    // MIDI lamps and resync, mute-all.
    for (int i = 0; i < 2; ++i)
    {
        leds[i].setName (i == 0 ? "ledA" : "ledB");
        addAndMakeVisible (leds[i]);
    }
    setUpImageButton (resyncButton, false);
    setUpImageButton (muteAllButton, true);
    // The button has already changed its toggle state when onClick runs, so this passes the new
    // state on.
    muteAllButton.onClick = [this] { core.setMuteAll (muteAllButton.getToggleState()); };

    // Input types and the loopback source.
    for (int input = 0; input < 2; ++input)
    {
        auto& combo = inputCombos[input];
        combo.setLookAndFeel (&comboLookAndFeel);
        combo.addListener (this);
        addAndMakeVisible (combo);
        core.setupInputTypeCombo (input == 0 ? Combo::input1 : Combo::input2, 1, 3);
        combo.onChange = [this, input] { core.inputTypeSelected (input, inputCombos[input].getSelectedId()); };
    }
    loopbackCombo.setLookAndFeel (&comboLookAndFeel);
    loopbackCombo.addListener (this);
    addAndMakeVisible (loopbackCombo);
    core.setupInputTypeCombo (Combo::loopbackSource, 3, 4);

    // Input buttons, phase, mono.
    for (auto* b : { &phantom1, &phantom2 })
    {
        setUpImageButton (*b, true);
        b->onClick = [this] { core.sendInputTypes(); };
    }
    setUpImageButton (mono12, false);
    setUpImageButton (stereo12, true);
    mono12.onClick = stereo12.onClick = [this] { core.stereoButtonClicked(); };
    for (auto& b : phaseButtons)
    {
        setUpImageButton (b, true);
        b.onClick = [this] { core.sendPhaseInvert(); };
    }
    const char* const monoTips[] = { "PB 1-2: Mono/Pan (stereo summed)", "VC Out 1-2: Mono/Pan (stereo summed)",
                                     "VC Out 3-4: Mono/Pan (stereo summed)" };
    for (int i = 0; i < 3; ++i)
    {
        setUpImageButton (monoButtons[i], true);
        monoButtons[i].setTooltip (monoTips[i]);
    }

    // Mute and solo, mix targets, snapshots.
    const auto makeButtons = [this] (OwnedArray<ZovImageButton>& list, const char* prefix, int count, bool toggles)
    {
        // The list owns the button. The name is the prefix and the index, so "muteIn" with a count
        // of 5 gives "muteIn0" to "muteIn4".
        for (int i = 0; i < count; ++i)
            setUpImageButton (*list.add (new ZovImageButton (prefix + String (i))), toggles);
    };
    makeButtons (muteIn, "muteIn", 5, true);
    makeButtons (soloIn, "soloIn", 5, true);
    makeButtons (muteOut, "muteOut", 2, true);
    makeButtons (soloOut, "soloOut", 2, true);
    makeButtons (targetButtons, "trg", 2, false);
    // The Alt key is read at the moment of the click; t is captured by value because the loop
    // variable is gone by then.
    for (int t = 0; t < 2; ++t)
        targetButtons[t]->onClick = [this, t] { core.selectChannel (t, ModifierKeys::currentModifiers.isAltDown()); };
    makeButtons (snapshotButtons, "ss", 8, true);
    makeButtons (snapshotStoreButtons, "ssc", 8, false);
    for (int i = 0; i < 8; ++i)
    {
        snapshotButtons[i]->setLookAndFeel (&comboLookAndFeel);
        snapshotButtons[i]->setButtonText (PanelState::defaultSnapshotName (i));
    }

    setUpImageButton (settingsButton, false);
    updateButton.setButtonText ("Update Firmware");
    updateButton.addListener (this);
    updateButton.onClick = [this] { openUpadter(); };
    // Added without being made visible. It isn't among deviceControls() either, so enabling the
    // panel doesn't bring it up.
    addChildComponent (updateButton);

    // Burger button and side panel.
    burgerButton.setShape (PanelShapes::burger(), false, true, false);
    burgerButton.onClick = [this] { sidePanel.showOrHide (! sidePanel.isPanelShowing()); };
    addAndMakeVisible (burgerButton);
    burgerMenu.setLookAndFeel (&burgerMenuLookAndFeel);
    burgerMenuLookAndFeel.setColour (PopupMenu::backgroundColourId, Colour (0xff444c4a));
    burgerMenuLookAndFeel.setColour (ListBox::backgroundColourId, Colour (0xff444c4a));
    // The false leaves ownership here: burgerMenu is a member, and the side panel must not delete
    // it.
    sidePanel.setContent (&burgerMenu, false);
    sidePanelHeader = std::make_unique<SidePanelHeader> (sidePanel);
    // The first false drops the panel's own dismiss button, the second leaves the header's
    // ownership with sidePanelHeader.
    sidePanel.setTitleBarComponent (sidePanelHeader.get(), false, false);
    addChildComponent (sidePanel);

    // Pan and balance sliders.
    const auto setUpHorizontal = [this] (OwnedArray<LumoHSlider>& list, const String& name, bool listen)
    {
        auto* s = list.add (new LumoHSlider (name));
        s->setRange (-1.0, 1.0, 0.1);
        s->setPopupDisplayEnabled (true, true, this, 1000);
        s->setDoubleClickReturnValue (true, 0.0);
        s->setLookAndFeel (&knobLookAndFeel);
        // The second balance slider is set up without this listener; setSliderValue() gives it the
        // same value as the first.
        if (listen)
            s->addListener (this);
        addAndMakeVisible (s);
        return s;
    };
    for (int i = 0; i < 5; ++i)
        setUpHorizontal (panSliders, "hSlider1-" + String (i), true)->setValue (0.0, dontSendNotification);
    // Both balance sliders start hidden; updateStereoPairControls() decides between them and the
    // input pans.
    setUpHorizontal (balanceSliders, "hSliderSTEREOBalace12", true)->setVisible (false);
    setUpHorizontal (balanceSliders, "hSliderSTEREOBalace12b", false)->setVisible (false);
    for (int i = 0; i < 2; ++i)
        setUpHorizontal (outputBalanceSliders, "hSlider2-" + String (i), true);

    // Faders.
    for (int i = 0; i < 5; ++i)
    {
        auto* f = stripFaders.add (new LumoVSlider ("vSlider1-" + String (i)));
        // The range has to come before the value, because a slider limits its value to its present
        // range and -20 lies outside the default one.
        f->setRange (-90.0, 0.0, 0.5);
        f->setValue (-20.0, dontSendNotification);
        // A skew above 1 gives the upper part of the range more travel. Half travel stands for
        // 0.5^(1/3), about 0.79 of the range: -90 + 0.79 * 90 is about -18.6, which snaps to
        // -18.5.
        f->setSkewFactor (3.0);
        f->setPopupDisplayEnabled (true, true, this, 1000);
        f->setLookAndFeel (&stripFaderLookAndFeel);
        f->addListener (this);
        addAndMakeVisible (f);
    }
    outputFader.setRange (-90.0, 0.0, 0.5);
    outputFader.setSkewFactor (3.0);
    outputFader.setPopupDisplayEnabled (true, true, this, 1000);
    outputFader.setLookAndFeel (&outputFaderLookAndFeel);
    outputFader.addListener (this);
    addAndMakeVisible (outputFader);
    // Not added to the window here: it holds the output level that stripSlider() hands out for an
    // index other than 0.
    secondOutputFader.setRange (-90.0, 0.0, 0.5);
    secondOutputFader.setValue (0.0, dontSendNotification);
    for (int t = 0; t < 2; ++t)
    {
        // The mini mixer receives plain pointers; miniFaders keeps ownership of the faders.
        Array<juce::Slider*> group;
        for (int i = 0; i < 5; ++i)
        {
            auto* f = miniFaders[t].add (new LumoVSlider());
            f->setChannelTag (t);
            f->setSkewFactor (3.0);
            f->addListener (this);
            group.add (f);
        }
        // "Mixer Out A" shows target 0 (group "Out A"), "Mixer HP" target 1.
        miniMixers[t].setName (t == 0 ? "Mixer Out A" : "Mixer HP");
        miniMixers[t].setSliders (group);
        addAndMakeVisible (miniMixers[t]);
    }

    // Meters, each on its byte of the core's level table.
    for (int i = 0; i < 16; ++i)
    {
        auto* meter = meters.add (new Lumoi4VUMeter());
        meter->setName (meterNames[i]);
        // The meter gets the address of its level instead of a copy, which is why meterChanged()
        // has nothing to pass on and merely repaints.
        meter->setLevelSource (reinterpret_cast<const int8*> (&core.meterLevels[i]));
        addAndMakeVisible (meter);
    }

    // Source buttons.
    glow.setGlowProperties (3.0f, Colour (0xffffa500));
    for (int k = 0; k < 2; ++k)
    {
        auto& b = sourceButtons[k];
        // The radio group turns the other source button off when one is turned on.
        b.setRadioGroupId (7100);
        b.setClickingTogglesState (true);
        b.setLookAndFeel (&comboLookAndFeel);
        b.onClick = [this, k]
        {
            // In a radio group, the button being switched off can get a click callback too, so the
            // toggle state is tested and just the one now on picks a source. Button 0 selects
            // combo id 4, button 1 id 5. The synchronous notification then reaches
            // comboBoxChanged(), which tells the core.
            if (sourceButtons[k].getToggleState())
                loopbackCombo.setSelectedId (4 + k, sendNotificationSync);
        };
        addAndMakeVisible (b);
    }
    updateSourceButtons();
    wireControls();

    addKeyListener (getCommandManager()->getKeyMappings());
    createMenuDialogs();

    // Setting the size runs resized(), so the controls to be placed must have been added by now.
    setSize (MainLayout::designWidth, MainLayout::designHeight);

    setUpDeviceEvents();
    link.start();
    // The listener keeps this component as the owner for its static callback, so it must be
    // stopped before the component goes away; the destructor does that.
    startDeviceListener (this, deviceEventCallback, &GUID_CNTRL_INTERFACE, 0, 0, 0, 0);

    resized();
    // Starts with the controls hidden and the "Looking for Device" band shown.
    setControlsEnabled (false);
}

MainComponent::~MainComponent()
{
    closeSnapshotDialog();
    // The listener is taken off before the link stops, so that stopping it can't call back into a
    // window that is being destroyed.
    link.setListener (nullptr);
    link.stopLink();

    burgerMenu.setLookAndFeel (nullptr);
    // The model is this component unless a test has replaced it, so the menu must let go of it
    // here.
    burgerMenu.setModel (nullptr);
    loopbackCombo.setLookAndFeel (nullptr);

    // Captured while the controls still exist, since the state is read from the panel.
    const auto state = capturePanelState();
    // Tries the save up to seven times, with a wait of at least 50 ms after each failure, so a
    // file that stays locked delays closing by about 350 ms. The unsigned subtraction stays right
    // when the millisecond counter wraps round.
    for (int call = 0; call < 7 && ! settings.saveState (state, mixerStateValid); ++call)
    {
        const auto start = Time::getMillisecondCounter();
        while (Time::getMillisecondCounter() - start < 50)
            Thread::sleep (5);
    }

    stopDeviceListener();
    tearDownDeviceEvents();
    PopupMenu::dismissAllActiveMenus();

    // The key listener belongs to the command manager, so it has to be removed before the manager
    // is deleted.
    if (commandManager != nullptr)
    {
        removeKeyListener (commandManager->getKeyMappings());
        delete commandManager;
        commandManager = nullptr;
    }

    // The side panel lets go of the header and the menu, neither of which it owns, before the
    // members are destroyed.
    sidePanel.setTitleBarComponent (nullptr, false);
    sidePanel.setContent (nullptr);
    for (auto* child : getChildren())
        child->setLookAndFeel (nullptr);
    for (auto& combo : inputCombos)
        combo.setLookAndFeel (nullptr);
}

ApplicationCommandManager* MainComponent::getCommandManager()
{
    if (commandManager == nullptr)
        commandManager = new ApplicationCommandManager();
    return commandManager;
}

void MainComponent::setUpImageButton (ZovImageButton& button, bool clickingToggles)
{
    button.setClickingTogglesState (clickingToggles);
    button.addListener (this);
    addAndMakeVisible (button);
}

//==============================================================================
void MainComponent::paint (Graphics& g)
{
    if (background.isValid() && ! g.isClipEmpty())
        g.drawImageAt (background, 0, 0);

    if (overlayShown)
    {
        // The band scales with the width. At 620 pixels the margin is 30, the band is 560 wide and
        // 50 high, and it starts 30 above the middle; at 1240 each of these is doubled.
        const auto w = (float) getWidth(), h = (float) getHeight();
        const auto m = 30.0f * w / 620.0f;
        const Rectangle<float> band (m, h * 0.5f - m, w - 2.0f * m, 50.0f * w / 620.0f);
        g.setColour (Colour (0xff000000));
        g.fillRoundedRectangle (band, 5.0f);
        g.setColour (Colour (0xfff5f5f5));
        g.drawText ("Looking for Device", band, Justification::centred, true);
    }
}

void MainComponent::applySprites (int resolution)
{
    const auto two = [resolution] (const char* name, std::initializer_list<ImageButton*> buttons)
    {
        // Frame 0 is the released picture, frame 1 the pressed or toggled one.
        const auto strip = sprite (name, resolution);
        for (auto* b : buttons)
            setFrames (*b, frame (strip, 2, 0), frame (strip, 2, 1));
    };
    two ("Switch", { &switchButtons[0], &switchButtons[1] });
    two ("Phantom", { &phantom1, &phantom2 });
    two ("Phase", { &phaseButtons[0], &phaseButtons[1] });
    two ("MuteAll", { &muteAllButton });
    two ("Resync", { &resyncButton });
    two ("Settings", { &settingsButton });
    for (auto* list : { &muteIn, &muteOut })
        for (auto* b : *list)
            two ("Mute", { b });
    for (auto* list : { &soloIn, &soloOut })
        for (auto* b : *list)
            two ("Solo", { b });
    for (auto* b : targetButtons)
        two ("MixTarget", { b });
    for (auto* b : snapshotButtons)
        two ("Snapshot", { b });
    for (auto* b : snapshotStoreButtons)
        two ("SnapshotStore", { b });

    // Four frames: mono off, stereo on, stereo off, mono on.
    const auto monoStereo = sprite ("MonoStereo", resolution);
    for (auto* b : { &mono12, &monoButtons[0], &monoButtons[1], &monoButtons[2] })
        setFrames (*b, frame (monoStereo, 4, 0), frame (monoStereo, 4, 3));
    setFrames (stereo12, frame (monoStereo, 4, 2), frame (monoStereo, 4, 1));
}

void MainComponent::resized()
{
    using namespace MainLayout;
    const auto w = getWidth();
    const auto s = scaleForWidth (w);
    const auto resolution = resolutionForWidth (w);
    static const char* const backgrounds[] = { "Zov_DMC_Panel_LUMO-i2_1x.png", "Zov_DMC_Panel_LUMO-i2_1.5x.png",
                                               "Zov_DMC_Panel_LUMO-i2_2x.png" };
    // The namespace must be spelled out, because the member of the same name would hide the
    // function.
    pictureScale = MainLayout::pictureScale (resolution);
    // paint() draws the background unscaled at the origin, so it is fitted to the window here.
    // With an empty size the earlier picture is kept.
    if (w > 0 && getHeight() > 0)
        background = picture (backgrounds[resolution]).rescaled (w, getHeight(), Graphics::highResamplingQuality);

    burgerButton.setBounds (w - 60, 10, 30, 40);
    applySprites (resolution);
    core.resetEncoderState (false);

    sidePanel.setTitleBarHeight (scaled (58, s));
    // Must come before the loopback combo is measured below, as its font comes from this
    // look-and-feel.
    comboLookAndFeel.setScale (s);

    // Children whose name isn't in the table keep their bounds, and children that share a name get
    // the same place.
    for (const auto& place : designTable())
        for (auto* child : getChildren())
            if (child->getName() == place.name)
                child->setBounds (scaledRect (place.x, place.y, place.width, place.height, s));

    // Comes after the table loop, because the settings button has its new bounds only then. That
    // button is hidden but still laid out to mark this spot.
    burgerButton.setBounds (settingsButton.getBounds());
    updateButton.setBounds (updateButtonBounds (s));

    // The combo's font follows its height, so the text is measured at the new height.
    loopbackCombo.setBounds (loopbackComboBounds (0, s));
    // Rounded up, so that a fraction of a pixel doesn't cut the text short.
    const auto textWidth = (int) std::ceil (comboLookAndFeel.getComboBoxFont (loopbackCombo).getStringWidthFloat (loopbackCombo.getText()));
    loopbackCombo.setBounds (loopbackComboBounds (textWidth, s));
}

//==============================================================================
Array<Component*> MainComponent::deviceControls()
{
    // The balance sliders are left out because their visibility also depends on the stereo link.
    // The burger button is left out too, so the menu can still be reached without a device.
    Array<Component*> list { &switchButtons[0], &switchButtons[1], &phantom1, &phantom2, &mono12, &stereo12,
                             &monoButtons[0], &monoButtons[1], &monoButtons[2], &phaseButtons[0], &phaseButtons[1],
                             &muteAllButton, &leds[0], &leds[1], &resyncButton, &settingsButton,
                             &inputCombos[0], &inputCombos[1], &loopbackCombo, &outputFader,
                             &sourceButtons[0], &sourceButtons[1], &miniMixers[0], &miniMixers[1] };
    for (auto* group : { &muteIn, &soloIn, &muteOut, &soloOut, &targetButtons, &snapshotButtons, &snapshotStoreButtons })
        for (auto* b : *group)
            list.add (b);
    for (auto* f : stripFaders)
        list.add (f);
    for (auto* group : { &panSliders, &outputBalanceSliders })
        for (auto* s : *group)
            list.add (s);
    for (auto* m : meters)
        list.add (m);
    return list;
}

void MainComponent::setControlsEnabled (bool shouldBeEnabled)
{
    // Set first, so that areControlsEnabled() gives the new answer by the time
    // updateStereoPairControls() runs.
    overlayShown = ! shouldBeEnabled;
    for (auto* c : deviceControls())
    {
        c->setEnabled (shouldBeEnabled);
        c->setVisible (shouldBeEnabled);
    }

    // Never usable: the mono twin of the stereo switch, the input solos, the
    // switch buttons (they have no action) and "settings" (the burger button
    // sits in its place).
    Array<Component*> hidden { &mono12, &switchButtons[0], &switchButtons[1], &settingsButton };
    for (auto* b : soloIn)
        hidden.add (b);
    // Has to follow the loop over all device controls, which has just shown these as well.
    for (auto* c : hidden)
    {
        c->setEnabled (false);
        c->setVisible (false);
    }
    // Comes last because the loop above shows the pan sliders whether or not the inputs are
    // linked.
    updateStereoPairControls();
    repaint();
}

void MainComponent::dispatchDueCallbacks()
{
    MSG msg;
    // Takes what is waiting in this thread's queue and returns without blocking when it is empty.
    // It runs first, since a device event handled here may post a link step, which the next line
    // then runs in the same pass.
    while (PeekMessageW (&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW (&msg);
    postedLinkSteps.handleUpdateNowIfNeeded();
    panelLink.dispatchDueCallbacks();
}

//==============================================================================
void MainComponent::comboBoxChanged (ComboBox* box)
{
    // The input combos report to this listener too, but their choices reach the core through
    // onChange.
    if (box == &loopbackCombo)
        core.loopbackSourceSelected();
}

void MainComponent::sliderValueChanged (juce::Slider*)
{
    core.resetEncoderState (true);
    // Once a slider has been moved, the mix may no longer match the recalled snapshot, so the
    // snapshot buttons go dark. No notification is sent, as that could act like a click on them.
    for (auto* b : snapshotButtons)
        b->setToggleState (false, dontSendNotification);
}

void MainComponent::updateSourceButtons()
{
    const auto id = loopbackCombo.getSelectedId();
    // Just ids 4 and 5 have a source button; with another selection both buttons stay as they
    // were.
    if (id != 4 && id != 5)
        return;

    const auto selected = id - 4;
    for (int k = 0; k < 2; ++k)
    {
        // Without a notification, so that following the combo doesn't run onClick and select the
        // source again.
        sourceButtons[k].setToggleState (k == selected, dontSendNotification);
        sourceButtons[k].setComponentEffect (k == selected ? &glow : nullptr);
    }
}

void MainComponent::setWindowPosition (const String& state)
{
    settings.getProperties().setValue ("WindowPosition", state);
}

void MainComponent::applyHardwareDefaults()
{
    setDeviceSampleRate (48000.0);
    sendPipeMessage ("sr48000");
    resetRouting();
    // The USB buffer and the buffer size are set only with a device present; the pipe messages go
    // out either way.
    if (auto* set = getDeviceHandleSet (false); set != nullptr && set->count > 0)
    {
        setUsbBuffer (4);
        setDeviceBufferSize (256);
    }
    sendPipeBufferSize (256);

    auto* window = getParentComponent();
    if (window != nullptr)
        window->setVisible (false);
    const auto* display = Desktop::getInstance().getDisplays().getPrimaryDisplay();
    // Without a primary display the height is given as 0, and the layout function picks the size
    // for that.
    const auto size = MainLayout::windowSizeForDisplayHeight (display != nullptr ? display->userArea.getHeight() : 0);
    setBounds (getX(), getY(), size.x, size.y);
    if (window != nullptr)
        window->centreWithSize (window->getWidth(), window->getHeight());
}

//==============================================================================
juce::Slider* MainComponent::stripSlider (Slider which, int target, int index)
{
    switch (which)
    {
        case Slider::stripLevel:
            // A target that isn't selected keeps its levels in its own mini mixer; a selected one
            // is worked by the main strip faders. With target 1 not selected, index 2 gives
            // miniFaders[1][2]. Indexes out of range are limited to the nearest fader.
            if (target >= 0 && target < 2 && ! core.isSelected (target))
                return miniFaders[target][jlimit (0, 4, index)];
            return stripFaders[jlimit (0, 4, index)];
        case Slider::stripPan:      return panSliders[jlimit (0, 4, index)];
        case Slider::stereoPan:     return balanceSliders[0];
        case Slider::outputLevel:   return index == 0 ? &outputFader : &secondOutputFader;
        case Slider::outputBalance: return outputBalanceSliders[jlimit (0, 1, index)];
    }
    // The callers use the result without a null test, so a new Slider value needs its own case
    // above.
    return nullptr;
}

double MainComponent::getSliderValue (Slider which, int target, int index)
{
    return stripSlider (which, target, index)->getValue();
}

void MainComponent::setSliderValue (Slider which, int target, int index, double value)
{
    auto* slider = stripSlider (which, target, index);
    slider->setValue (value, dontSendNotification);
    // The two balance sliders show one value, so the second follows the first.
    if (which == Slider::stereoPan)
        balanceSliders[1]->setValue (value, dontSendNotification);
    // Main and mini faders can share a value, and a change without notification leaves the others
    // to be brought up to date here.
    if (which == Slider::stripLevel)
        refreshBoundFaders();
}

Range<double> MainComponent::getSliderRange (Slider which)
{
    // One slider answers for its whole kind, so sliders of a kind need to keep the same range.
    return stripSlider (which, 0, 0)->getRange();
}

bool MainComponent::getToggle (Toggle which, int target, int index)
{
    // The mute, solo, target and mono cases limit the index, so 9 becomes the last button. Phase
    // and phantom take its lowest bit instead, so 2 means the first input again.
    switch (which)
    {
        case Toggle::stripMute:     return muteIn[jlimit (0, 4, index)]->getToggleState();
        case Toggle::stripSolo:     return soloIn[jlimit (0, 4, index)]->getToggleState();
        case Toggle::outputMute:    return muteOut[jlimit (0, 1, index)]->getToggleState();
        case Toggle::outputSolo:    return soloOut[jlimit (0, 1, index)]->getToggleState();
        case Toggle::targetButton:  return targetButtons[jlimit (0, 1, target)]->getToggleState();
        case Toggle::stereoLink:    return stereo12.getToggleState();
        case Toggle::monoButton:    return monoButtons[jlimit (0, 2, index)].getToggleState();
        case Toggle::phase:         return phaseButtons[index & 1].getToggleState();
        case Toggle::phantom:       return ((index & 1) == 0 ? phantom1 : phantom2).getToggleState();
    }
    return false;
}

void MainComponent::setToggle (Toggle which, int target, int index, bool on)
{
    Button* button = nullptr;
    switch (which)
    {
        case Toggle::stripMute:     button = muteIn[jlimit (0, 4, index)]; break;
        case Toggle::stripSolo:     button = soloIn[jlimit (0, 4, index)]; break;
        case Toggle::outputMute:    button = muteOut[jlimit (0, 1, index)]; break;
        case Toggle::outputSolo:    button = soloOut[jlimit (0, 1, index)]; break;
        case Toggle::targetButton:  button = targetButtons[jlimit (0, 1, target)]; break;
        case Toggle::stereoLink:    button = &stereo12; break;
        case Toggle::monoButton:    button = &monoButtons[jlimit (0, 2, index)]; break;
        case Toggle::phase:         button = &phaseButtons[index & 1]; break;
        case Toggle::phantom:       button = (index & 1) == 0 ? &phantom1 : &phantom2; break;
    }
    // No notification, so the button's onClick doesn't run and a state set by the core isn't sent
    // back to it.
    if (button != nullptr)
        button->setToggleState (on, dontSendNotification);
}

void MainComponent::setPhantomButtonVisible (int input, bool visible)
{
    ((input & 1) == 0 ? phantom1 : phantom2).setVisible (visible);
}

bool MainComponent::isPhantomButtonEnabled (int input)
{
    // Asks whether the button is enabled, which is separate from the visibility that
    // setPhantomButtonVisible() changes.
    return ((input & 1) == 0 ? phantom1 : phantom2).isEnabled();
}

ComboBox& MainComponent::comboFor (Combo which) noexcept
{
    // Values other than the two inputs lead to the loopback combo.
    return which == Combo::input1 ? inputCombos[0] : (which == Combo::input2 ? inputCombos[1] : loopbackCombo);
}

void MainComponent::clearCombo (Combo which)                                  { comboFor (which).clear (dontSendNotification); }
void MainComponent::addComboItem (Combo which, const String& text, int id)    { comboFor (which).addItem (text, id); }
void MainComponent::selectComboItem (Combo which, int id)                     { comboFor (which).setSelectedId (id, dontSendNotification); }
int MainComponent::getSelectedComboItem (Combo which)                         { return comboFor (which).getSelectedId(); }

void MainComponent::meterChanged (int meter)
{
    // Numbers without a meter are ignored.
    if (isPositiveAndBelow (meter, meters.size()))
        meters[meter]->repaint();
}

void MainComponent::setMidiLamp (int lamp, bool on)
{
    // The lowest bit picks the lamp: even numbers mean ledA, odd ones ledB.
    leds[lamp & 1].setMode (on ? 1 : 0);
}

void MainComponent::triggerMidiLamp (int lamp)
{
    leds[lamp & 1].trigger();
}

void MainComponent::loopbackSourceChanged()
{
    updateSourceButtons();
    // The loopback combo is as wide as its selected text needs, so a new source calls for a new
    // layout.
    resized();
}
