// On the desktop (under Xvfb): every widget in one window at the panel's three
// scales, photographed; the tray icon shown as its own small window, with its
// picture, clicked as a user clicks it.

#include "PanelPictures.h"
#include "look_and_feels.h"
#include "lumo_sliders.h"
#include "meters.h"
#include "panel_font.h"
#include "panel_ui_test_support.h"
#include "tray_icon.h"

using namespace juce;
using namespace panel_ui_test;

namespace
{
    Image picture (const void* data, int size)
    {
        return ImageCache::getFromMemory (data, size);
    }

    /** One frame of a sprite whose frames are stacked from the top. */
    Image spriteFrame (const Image& sprite, int frames, int index)
    {
        const auto h = sprite.getHeight() / frames;
        return sprite.getClippedImage ({ 0, index * h, sprite.getWidth(), h });
    }

    /**
        Every widget of the panel at one scale (s = width / 620), laid out in
        design units of 620 x 1360 as the main window lays out its controls.
    */
    class WidgetDemo  : public Component
    {
    public:
        explicit WidgetDemo (int width)
            : s ((float) width / 620.0f)
        {
            comboLaf.setScale (s);
            capLaf.setThumbImage (picture (PanelPictures::Zov_DMC_FaderCap_png, PanelPictures::Zov_DMC_FaderCap_pngSize));
            outputLaf.setThumbImage (picture (PanelPictures::Zov_DMC_OutputFaderCap_png, PanelPictures::Zov_DMC_OutputFaderCap_pngSize));
            knobLaf.setThumbImage (picture (PanelPictures::Zov_DMC_Knob_png, PanelPictures::Zov_DMC_Knob_pngSize));

            for (auto* text : { "Combo boxes: one, two, three items", "In a property panel", "Pop-up list",
                                "Buttons", "Faders", "Meters", "Pan sliders",
                                "MIDI lamps", "Mini mixer", "Tray icon" })
            {
                auto* label = titles.add (new Label ({}, text));
                label->setColour (Label::textColourId, Colours::white);
                label->setJustificationType (Justification::centredLeft);
                addAndMakeVisible (label);
            }

            const char* const comboTexts[][3] = { { "Internal" }, { "44.1 kHz", "48 kHz" }, { "64", "128", "256" } };
            for (int i = 0; i < 3; ++i)
            {
                auto* box = combos.add (new ComboBox ("combo" + String (i)));
                box->setLookAndFeel (&comboLaf);
                for (int item = 0; item <= i; ++item)
                    box->addItem (comboTexts[i][item], item + 1);
                box->setSelectedId (1, dontSendNotification);
                addAndMakeVisible (box);
            }

            // The panel owns the property and deletes it.
            clock = new ChoicePropertyComponent (Value (var (2)), "Clock source",
                                                 StringArray { "Internal", "S/PDIF" }, Array<var> { 1, 2 });
            properties.addProperties ({ clock });
            if (auto* box = dynamic_cast<ComboBox*> (clock->getChildComponent (0)))
            {
                box->setLookAndFeel (&comboLaf);
                box->setColour (ComboBox::backgroundColourId, Colour (0xff2c3434));
            }
            addAndMakeVisible (properties);

            popup.laf = &comboLaf;
            addAndMakeVisible (popup);

            for (int i = 0; i < 2; ++i)
            {
                auto* toggle = toggles.add (new ToggleButton ("phantom" + String (i)));
                toggle->setLookAndFeel (&comboLaf);
                toggle->setToggleState (i == 1, dontSendNotification);
                addAndMakeVisible (toggle);
            }

            // The button sprites in the resolution the main window takes at
            // this width, as it chooses its background picture.
            const auto resolution = width >= 373 ? 2 : (width >= 268 ? 1 : 0);
            const Image snapSprites[] = {
                picture (PanelPictures::Zov_DMC_Btn_Snapshot_1x_png, PanelPictures::Zov_DMC_Btn_Snapshot_1x_pngSize),
                picture (PanelPictures::Zov_DMC_Btn_Snapshot_1_5x_png, PanelPictures::Zov_DMC_Btn_Snapshot_1_5x_pngSize),
                picture (PanelPictures::Zov_DMC_Btn_Snapshot_2x_png, PanelPictures::Zov_DMC_Btn_Snapshot_2x_pngSize) };
            const Image muteSprites[] = {
                picture (PanelPictures::Zov_DMC_Btn_Mute_1x_png, PanelPictures::Zov_DMC_Btn_Mute_1x_pngSize),
                picture (PanelPictures::Zov_DMC_Btn_Mute_1_5x_png, PanelPictures::Zov_DMC_Btn_Mute_1_5x_pngSize),
                picture (PanelPictures::Zov_DMC_Btn_Mute_2x_png, PanelPictures::Zov_DMC_Btn_Mute_2x_pngSize) };
            const auto& snapSprite = snapSprites[resolution];
            const auto& muteSprite = muteSprites[resolution];
            for (int i = 0; i < 4; ++i)
            {
                auto* button = imageButtons.add (new ZovImageButton (i < 2 ? "ss" + String (i) : "muteIn" + String (i - 2)));
                const auto& sprite = i < 2 ? snapSprite : muteSprite;
                // The snapshot buttons are drawn by the combo look-and-feel
                // with their captions; the mute buttons only show their sprite.
                if (i < 2)
                    button->setLookAndFeel (&comboLaf);
                else
                    button->setButtonText ({});
                button->setImages (false, true, false, spriteFrame (sprite, 2, 0), 1.0f, {}, spriteFrame (sprite, 2, 0), 1.0f, {},
                                   spriteFrame (sprite, 2, 1), 1.0f, {});
                button->setClickingTogglesState (true);
                button->setToggleState (i % 2 == 1, dontSendNotification);
                if (i < 2)
                    button->setButtonText ("Snapshot " + String (i + 1));
                addAndMakeVisible (button);
            }

            const double faderValues[] = { 0.0, 0.25, 0.6, 0.9, 1.0, 0.75 };
            for (int i = 0; i < 6; ++i)
            {
                auto* fader = faders.add (new LumoVSlider ("vSlider" + String (i)));
                fader->setRange (0.0, 1.0);
                fader->setValue (faderValues[i], dontSendNotification);
                fader->setLookAndFeel (i == 5 ? &outputLaf : &capLaf);
                addAndMakeVisible (fader);
            }

            for (int i = 0; i < 2; ++i)
            {
                auto* pan = pans.add (new LumoHSlider (i == 0 ? "hSlider1-0" : "hSliderSTEREOBalace12"));
                pan->setRange (-1.0, 1.0);
                pan->setValue (i == 0 ? -0.5 : 0.3, dontSendNotification);
                pan->setLookAndFeel (&knobLaf);
                setHighlightTrack (*pan, i == 1, Colour (0xffadd8e6));
                addAndMakeVisible (pan);
            }

            for (int i = 0; i < 4; ++i)
            {
                auto* meter = meters.add (new Lumoi4VUMeter());
                meter->setLevelSource (&levels[i]);
                addAndMakeVisible (meter);
            }

            for (int i = 0; i < 4; ++i)
            {
                auto* led = leds.add (new MIDISignalLED());
                led->setMode (i / 2);
                addAndMakeVisible (led);
            }

            const Slider::SliderStyle mixerStyles[] = { Slider::LinearHorizontal, Slider::LinearBar, Slider::LinearVertical, Slider::LinearBarVertical };
            for (int i = 0; i < 4; ++i)
            {
                auto* slider = mixerSliders.add (new Slider (mixerStyles[i], Slider::NoTextBox));
                slider->setRange (0.0, 1.0);
                slider->setValue (0.3 + 0.15 * i, dontSendNotification);
                slider->setLookAndFeel (&mixerLaf);
                addAndMakeVisible (slider);
            }

            trayPicture = picture (PanelPictures::Zov_DMC_TrayIcon_png, PanelPictures::Zov_DMC_TrayIcon_pngSize);
            for (int i = 0; i < 2; ++i)
            {
                auto* image = trayImages.add (new ImageComponent());
                image->setImage (trayPicture);
                addAndMakeVisible (image);
            }

            setSize (width, roundToInt (1360.0f * s));
        }

        ~WidgetDemo() override
        {
            for (auto* c : getChildren())
                c->setLookAndFeel (nullptr);
            if (auto* box = dynamic_cast<ComboBox*> (clock->getChildComponent (0)))
                box->setLookAndFeel (nullptr);
        }

        /** The combo boxes, the property panel's one included. */
        Array<ComboBox*> getComboBoxes() const
        {
            Array<ComboBox*> boxes (combos.begin(), combos.size());
            if (auto* box = dynamic_cast<ComboBox*> (clock->getChildComponent (0)))
                boxes.add (box);
            return boxes;
        }

        /** Lights two lamps (they go dark again after their hold time). */
        void triggerLamps()
        {
            leds[1]->trigger();
            leds[3]->trigger();
        }

        void paint (Graphics& g) override
        {
            g.fillAll (Colour (0xff1b2222));
        }

        void resized() override
        {
            const auto r = [this] (int x, int y, int w, int h)
            {
                return Rectangle<int> ((int) ((float) x * s), (int) ((float) y * s), (int) ((float) w * s), (int) ((float) h * s));
            };

            for (auto* label : titles)
                label->setFont (getPanelFont (r (0, 0, 10, 36)));

            titles[0]->setBounds (r (20, 16, 580, 36));
            for (int i = 0; i < 3; ++i)
                combos[i]->setBounds (r (20 + 200 * i, 60, 180, 44));

            // A property row keeps JUCE's fixed height of 25 pixels unless it
            // is told its height; this one follows the scale like the rest.
            titles[1]->setBounds (r (20, 116, 580, 36));
            clock->setPreferredHeight (r (0, 0, 0, 44).getHeight());
            properties.setBounds (r (20, 156, 580, 44));

            titles[2]->setBounds (r (20, 212, 280, 36));
            popup.setBounds (r (20, 252, 280, 132));

            titles[3]->setBounds (r (320, 212, 280, 36));
            toggles[0]->setBounds (r (320, 252, 56, 44));
            toggles[1]->setBounds (r (390, 252, 56, 44));
            imageButtons[2]->setBounds (r (470, 250, 48, 48));
            imageButtons[3]->setBounds (r (530, 250, 48, 48));
            // The snapshot buttons at the main window's size and spacing.
            imageButtons[0]->setBounds (r (320, 310, 180, 36));
            imageButtons[1]->setBounds (r (320, 358, 180, 36));

            titles[4]->setBounds (r (20, 400, 380, 36));
            for (int i = 0; i < 6; ++i)
                faders[i]->setBounds (r (20 + 64 * i, 446, 44, 420));

            titles[5]->setBounds (r (420, 400, 180, 36));
            for (int i = 0; i < 4; ++i)
                meters[i]->setBounds (r (430 + 40 * i, 446, 16, 420));

            titles[6]->setBounds (r (20, 890, 580, 36));
            pans[0]->setBounds (r (20, 936, 270, 32));
            pans[1]->setBounds (r (320, 936, 270, 32));

            titles[7]->setBounds (r (20, 990, 280, 36));
            for (int i = 0; i < 4; ++i)
                leds[i]->setBounds (r (20 + 60 * i, 1036, 36, 36));

            titles[8]->setBounds (r (320, 990, 280, 36));
            mixerSliders[0]->setBounds (r (320, 1036, 270, 30));
            mixerSliders[1]->setBounds (r (320, 1080, 270, 30));
            mixerSliders[2]->setBounds (r (320, 1124, 40, 200));
            mixerSliders[3]->setBounds (r (380, 1124, 40, 200));

            titles[9]->setBounds (r (20, 1100, 280, 36));
            trayImages[0]->setBounds (r (20, 1146, 44, 44));
            trayImages[1]->setBounds (r (90, 1146, 176, 176));
        }

        const float s;
        int8 levels[4] { 0, 50, 100, 127 };
        OwnedArray<Label> titles;
        OwnedArray<ComboBox> combos;
        OwnedArray<ToggleButton> toggles;
        OwnedArray<ZovImageButton> imageButtons;
        OwnedArray<LumoVSlider> faders;
        OwnedArray<LumoHSlider> pans;
        OwnedArray<Lumoi4VUMeter> meters;
        OwnedArray<MIDISignalLED> leds;
        OwnedArray<Slider> mixerSliders;
        OwnedArray<ImageComponent> trayImages;
        PropertyPanel properties;
        ChoicePropertyComponent* clock = nullptr;

    private:
        // Three items of an open pop-up list, drawn as the list draws them.
        struct PopupPreview  : public Component
        {
            LumoComboBoxLookAndFeel* laf = nullptr;

            void paint (Graphics& g) override
            {
                laf->drawPopupMenuBackground (g, getWidth(), getHeight());
                const char* const items[] = { "44.1 kHz", "48 kHz", "96 kHz" };
                const auto h = getHeight() / 3;

                for (int i = 0; i < 3; ++i)
                {
                    Graphics::ScopedSaveState state (g);
                    g.setOrigin ({ 0, i * h });
                    laf->drawPopupMenuItem (g, { 0, 0, getWidth(), h }, false, true, false, i == 1, false,
                                            items[i], {}, nullptr, nullptr);
                }
            }
        };

        LumoComboBoxLookAndFeel comboLaf;
        LumoSliderLookAndFeel capLaf, outputLaf, knobLaf;
        CustomLookAndFeel mixerLaf;
        PopupPreview popup;
        Image trayPicture;
    };
}

TEST (PanelWidgetDemo, EveryWidgetAtThreeScales)
{
    ASSERT_TRUE (hasDisplay()) << "the desktop tests run under Xvfb (see test.sh)";

    for (const int width : { 310, 465, 620 })
    {
        // Clear of the corner where the tray icon's window appears, so that
        // a tray test running beside this one clicks its own window.
        WidgetDemo demo (width);
        demo.setTopLeftPosition (400, 0);
        demo.addToDesktop (0);
        demo.setVisible (true);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return demo.isShowing() && demo.getPeer() != nullptr; }));
        runMessageLoopFor (50);

        // Nothing overlaps, everything is inside the window, and every title's
        // text, measured in its own font, fits its label.
        const auto& children = demo.getChildren();
        for (int i = 0; i < children.size(); ++i)
        {
            EXPECT_TRUE (demo.getLocalBounds().contains (children[i]->getBounds())) << width << ": child " << i;

            for (int j = i + 1; j < children.size(); ++j)
                EXPECT_FALSE (children[i]->getBounds().intersects (children[j]->getBounds()))
                    << width << ": children " << i << " and " << j;
        }

        for (auto* title : demo.titles)
            EXPECT_LE (title->getFont().getStringWidthFloat (title->getText()), (float) title->getWidth()) << title->getText();

        // A captioned image button draws its caption in the painting
        // context's current font, squeezed into the button when it is too
        // wide: the caption must fit inside the button's plate without that,
        // clear of the border around it (the plate and its border take about
        // an eighth of the button's height at either side).
        const auto captionFont = [] { Image image (Image::ARGB, 1, 1, true); return Graphics (image).getCurrentFont(); }();
        for (auto* button : demo.imageButtons)
        {
            if (button->getButtonText().isEmpty())
                continue;

            const auto plate = button->getLocalBounds().toFloat().reduced ((float) button->getHeight() / 8.0f, 0.0f);
            EXPECT_LE (captionFont.getStringWidthFloat (button->getButtonText()), plate.getWidth())
                << width << ": " << button->getButtonText() << " in " << button->getBounds().toString();
            EXPECT_LE (captionFont.getHeight(), (float) button->getHeight()) << width << ": " << button->getButtonText();
        }

        // Every combo box's text fits the box in the box's own font, and the
        // property row is shown whole inside its panel.
        for (auto* box : demo.getComboBoxes())
            EXPECT_LE (box->getLookAndFeel().getComboBoxFont (*box).getStringWidthFloat (box->getText()), (float) box->getWidth())
                << width << ": " << box->getText();

        const auto row = demo.properties.getLocalArea (demo.clock, demo.clock->getLocalBounds());
        EXPECT_TRUE (demo.properties.getLocalBounds().contains (row)) << width << ": " << row.toString() << " in " << demo.properties.getBounds().toString();

        demo.triggerLamps();
        const auto shot = snapshot (demo);
        writeScreenshot (shot, "_" + String (width) + "x" + String (demo.getHeight()));

        // The widgets without text, at their scaled places: the lit lamps'
        // white centres, the empty and the over-full meter.
        const auto lampCentre = demo.leds[1]->getBounds().getCentre();
        EXPECT_GT (shot.getPixelAt (lampCentre.x, lampCentre.y).getBrightness(), 0.85f) << width;
        const auto darkLamp = demo.leds[0]->getBounds().getCentre();
        EXPECT_LT (shot.getPixelAt (darkLamp.x, darkLamp.y).getBrightness(), 0.3f) << width;

        const auto emptyMeter = demo.meters[0]->getBounds();
        EXPECT_EQ (shot.getPixelAt (emptyMeter.getCentreX(), emptyMeter.getBottom() - 4), Colour (0xff184141)) << width;
        const auto fullMeter = demo.meters[3]->getBounds();
        EXPECT_NE (shot.getPixelAt (fullMeter.getCentreX(), fullMeter.getY() + 4), Colour (0xff184141)) << width;

        for (auto* led : demo.leds)
            led->setVisible (false);
        demo.removeFromDesktop();
    }
}

//==============================================================================
namespace
{
    /** The icon's peer, as the window system drives it. */
    void clickThroughPeer (Component& icon, ModifierKeys button, int clicks)
    {
        auto* peer = icon.getPeer();
        ASSERT_NE (peer, nullptr);
        const Point<float> centre (11.0f, 11.0f);
        auto time = Time::currentTimeMillis();

        for (int i = 0; i < clicks; ++i)
        {
            peer->handleMouseEvent (MouseInputSource::InputSourceType::mouse, centre, button,
                                    MouseInputSource::defaultPressure, MouseInputSource::defaultOrientation, ++time);
            peer->handleMouseEvent (MouseInputSource::InputSourceType::mouse, centre, ModifierKeys(),
                                    MouseInputSource::defaultPressure, MouseInputSource::defaultOrientation, ++time);
        }
    }

    struct TrayIconFixture  : public ::testing::Test
    {
        RecordingActionListener listener;
        TrayIconFactory factory;
        std::unique_ptr<ZovSystemTrayIconComponent> icon;

        void SetUp() override
        {
            ASSERT_TRUE (hasDisplay()) << "the desktop tests run under Xvfb (see test.sh)";
            icon = factory.createTrayIcon (listener);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return icon->isShowing() && icon->getPeer() != nullptr; }));
        }

        bool waitForMessages (int count)
        {
            return runMessageLoopUntil ([&] { return listener.messages.size() >= count; });
        }
    };
}

TEST_F (TrayIconFixture, ShownAsASmallWindowWithThePanelIcon)
{
    // Without a tray host the icon is a window of its own, 22 x 22.
    EXPECT_TRUE (icon->isOnDesktop());
    EXPECT_EQ (icon->getBounds().getWidth(), TrayIconFactory::iconSize);
    EXPECT_EQ (icon->getBounds().getHeight(), TrayIconFactory::iconSize);
    EXPECT_EQ (icon->getPeer()->getBounds().getWidth(), 22);

    // It shows the tray picture reduced to its size.
    const auto shot = snapshot (*icon);
    writeScreenshot (shot);
    writeScreenshot (shot.rescaled (176, 176, Graphics::lowResamplingQuality), "_x8");

    Image expected (Image::ARGB, 22, 22, true);
    {
        Graphics g (expected);
        g.drawImage (picture (PanelPictures::Zov_DMC_TrayIcon_png, PanelPictures::Zov_DMC_TrayIcon_pngSize),
                     Rectangle<float> (22.0f, 22.0f),
                     RectanglePlacement::xLeft | RectanglePlacement::yTop | RectanglePlacement::onlyReduceInSize);
    }

    int differing = 0;
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 22; ++x)
            differing += channelDistance (shot.getPixelAt (x, y), expected.getPixelAt (x, y)) > 2 ? 1 : 0;

    EXPECT_EQ (differing, 0);
    EXPECT_EQ (shot.getPixelAt (11, 20).getAlpha(), 255);
}

TEST_F (TrayIconFixture, EveryButtonReleaseSendsTheClickMessage)
{
    const struct { const char* what; ModifierKeys button; int clicks; } cases[] = {
        { "left click", ModifierKeys::leftButtonModifier, 1 },
        { "right click, no menu", ModifierKeys::rightButtonModifier, 1 },
        { "double click, one per release", ModifierKeys::leftButtonModifier, 2 },
    };

    const auto windows = Desktop::getInstance().getNumComponents();

    for (const auto& c : cases)
    {
        listener.messages.clear();
        clickThroughPeer (*icon, c.button, c.clicks);
        EXPECT_TRUE (waitForMessages (c.clicks)) << c.what;
        runMessageLoopFor (100);
        EXPECT_EQ (listener.messages.size(), c.clicks) << c.what;

        for (const auto& m : listener.messages)
            EXPECT_EQ (m, "try_icon_clicked") << c.what;

        EXPECT_EQ (icon->getNumChildComponents(), 0) << c.what;
    }

    // No menu or other window opened.
    EXPECT_EQ (Desktop::getInstance().getNumComponents(), windows);
}

TEST_F (TrayIconFixture, ClickFromTheXServerReachesTheIcon)
{
    // A real pointer click, through the X server, at the icon's window.
    const auto windowId = String ((int64) (pointer_sized_int) icon->getPeer()->getNativeHandle());
    ChildProcess geometry;
    ASSERT_TRUE (geometry.start ("xdotool getwindowgeometry " + windowId)) << "xdotool is needed (tools/install-deps.sh)";
    String geometryText;
    runMessageLoopUntil ([&] { return ! geometry.isRunning(); });
    geometryText = geometry.readAllProcessOutput();
    EXPECT_TRUE (geometryText.contains ("Geometry: 22x22")) << geometryText;

    const auto centre = icon->getScreenBounds().getCentre();
    ChildProcess click;
    ASSERT_TRUE (click.start ("xdotool mousemove --sync " + String (centre.x) + " " + String (centre.y) + " click 1"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! click.isRunning(); }));
    EXPECT_EQ (click.getExitCode(), 0u) << click.readAllProcessOutput();

    ASSERT_TRUE (waitForMessages (1));
    EXPECT_EQ (listener.messages[0], "try_icon_clicked");
}
