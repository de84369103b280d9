// The embedded pictures: every one the generator draws is embedded, at the
// size the panel lays out with, and with the pixels the code relies on where
// the code relies on them.

#include "PanelPictures.h"
#include "panel_pictures.h"
#include "panel_ui_test_support.h"

using namespace juce;
using namespace panel_ui_test;

namespace
{
    Image loadPicture (const String& fileName)
    {
        for (int i = 0; i < PanelPictures::namedResourceListSize; ++i)
        {
            const auto* name = PanelPictures::namedResourceList[i];

            if (fileName == PanelPictures::getNamedResourceOriginalFilename (name))
            {
                int size = 0;
                const auto* data = PanelPictures::getNamedResource (name, size);
                return ImageCache::getFromMemory (data, size);
            }
        }

        return {};
    }
}

TEST (PanelPictures, EveryDrawnPictureIsEmbeddedAtItsSize)
{
    int files = 0;

    for (const auto& description : getPanelPictureDescriptions())
    {
        for (const auto& file : getPictureFiles (description))
        {
            const auto picture = loadPicture (file.fileName);
            ASSERT_TRUE (picture.isValid()) << file.fileName;
            EXPECT_EQ (picture.getWidth(), file.width) << file.fileName;
            EXPECT_EQ (picture.getHeight(), file.height) << file.fileName;
            ++files;
        }
    }

    EXPECT_EQ (files, PanelPictures::namedResourceListSize);
}

TEST (PanelPictures, SizesThePanelLaysOutWith)
{
    const struct { const char* file; int width, height; } cases[] = {
        { "Zov_DMC_Meterbar.png", 8, 760 },
        { "Zov_DMC_FaderCap.png", 44, 80 },
        { "Zov_DMC_OutputFaderCap.png", 44, 80 },
        { "Zov_DMC_Knob.png", 32, 32 },
        { "Zov_DMC_TrayIcon.png", 256, 256 },
        { "Zov_DMC_About.png", 570, 212 },
        { "Zov_DMC_Vireo.png", 522, 422 },
        { "Zov_DMC_Vireo_on.png", 522, 422 },
        // The main window's background at its three sizes.
        { "Zov_DMC_Panel_LUMO-i2_1x.png", 310, 680 },
        { "Zov_DMC_Panel_LUMO-i2_1.5x.png", 465, 1020 },
        { "Zov_DMC_Panel_LUMO-i2_2x.png", 620, 1360 },
        // Two frames of the design size x 0.5, 0.75 and 1.0.
        { "Zov_DMC_Btn_Mute_1x.png", 24, 48 },
        { "Zov_DMC_Btn_Mute_1.5x.png", 36, 72 },
        { "Zov_DMC_Btn_Mute_2x.png", 48, 96 },
        { "Zov_DMC_Btn_Snapshot_1x.png", 90, 36 },
        { "Zov_DMC_Btn_Snapshot_1.5x.png", 135, 54 },
        { "Zov_DMC_Btn_Snapshot_2x.png", 180, 72 },
        { "Zov_DMC_Btn_SnapshotStore_1.5x.png", 30, 54 },
        { "Zov_DMC_Btn_Switch_1.5x.png", 42, 48 },
        { "Zov_DMC_Btn_Settings_2x.png", 48, 96 },
        // Four frames: mono off, stereo on, stereo off, mono on.
        { "Zov_DMC_Btn_MonoStereo_1x.png", 24, 96 },
        { "Zov_DMC_Btn_MonoStereo_2x.png", 48, 192 },
    };

    for (const auto& c : cases)
    {
        const auto picture = loadPicture (c.file);
        ASSERT_TRUE (picture.isValid()) << c.file;
        EXPECT_EQ (picture.getBounds(), Rectangle<int> (c.width, c.height)) << c.file;
    }
}

TEST (PanelPictures, RoutingPicturesHavePortsAndTogglesWhereTheDialogPutsItsButtons)
{
    const auto off = loadPicture ("Zov_DMC_Vireo.png");
    const auto on = loadPicture ("Zov_DMC_Vireo_on.png");
    ASSERT_TRUE (off.isValid() && on.isValid());

    // Port circles of 18 pixels at x 98, 195, 273, 369, 447, rows from y 104, 46 apart.
    const struct { int x, rows; Colour kind; } columns[] = {
        { 98, 4, Colour (0xff008000) }, { 195, 6, Colour (0xffff0000) }, { 273, 6, Colour (0xffff0000) },
        { 369, 6, Colour (0xffffff00) }, { 447, 6, Colour (0xffffff00) },
    };

    for (const auto& c : columns)
    {
        for (int row = 0; row < 6; ++row)
        {
            const auto cx = c.x + 9, cy = 104 + 46 * row + 9;

            if (row >= c.rows)
            {
                EXPECT_LE (channelDistance (off.getPixelAt (cx, cy), Colour (0xff0a0e0e)), 40) << "no port " << c.x << "," << row;
                EXPECT_GT (channelDistance (off.getPixelAt (cx, cy), Colour (0xff0a0e0e)), 0) << "no port " << c.x << "," << row;
                continue;
            }

            // Dark inside, ringed in the kind colour; lit in the "on" picture.
            EXPECT_COLOUR_NEAR (off.getPixelAt (cx, cy), Colour (0xff0a0e0e), 2) << c.x << "," << row;
            EXPECT_COLOUR_NEAR (off.getPixelAt (cx + 7, cy), c.kind, 40) << c.x << "," << row;
            EXPECT_COLOUR_NEAR (on.getPixelAt (cx, cy), c.kind, 2) << c.x << "," << row;
            // The port's square is all the hover image covers: just outside it is background.
            EXPECT_GT (channelDistance (off.getPixelAt (cx - 11, cy), c.kind), 60) << c.x << "," << row;
        }
    }

    // The mute toggles (56 x 38 at (176, 60) and (350, 60)): dark plates in the
    // normal picture, lit in the "on" one; both pictures agree outside them.
    for (const int x : { 176, 350 })
    {
        const auto plateCorner = Point<int> (x + 5, 60 + 33);
        EXPECT_COLOUR_NEAR (off.getPixelAt (plateCorner.x, plateCorner.y), Colour (0xff2c3434), 2) << x;
        EXPECT_COLOUR_NEAR (on.getPixelAt (plateCorner.x, plateCorner.y), Colour (0xffff3b30), 2) << x;
        EXPECT_EQ (off.getPixelAt (x - 2, 79), on.getPixelAt (x - 2, 79)) << x;
        EXPECT_EQ (off.getPixelAt (x + 58, 79), on.getPixelAt (x + 58, 79)) << x;
    }
}

TEST (PanelPictures, AboutPictureDrawsTheCloseButtonAndTheAddressUnderTheInvisibleOnes)
{
    const auto about = loadPicture ("Zov_DMC_About.png");
    ASSERT_TRUE (about.isValid());

    // The close button's plate fills (109, 166, 41, 23); the address's text
    // lies inside (59, 140, 138, 20); the band for the version line (y 190 to
    // 210 right of x 275) is left plain.
    EXPECT_COLOUR_NEAR (about.getPixelAt (112, 186), Colour (0xff2c3434), 2);
    EXPECT_GT (channelDistance (about.getPixelAt (107, 177), Colour (0xff2c3434)), 10);

    int addressPixels = 0;

    for (int y = 140; y < 160; ++y)
        for (int x = 59; x < 197; ++x)
            if (about.getPixelAt (x, y).getGreen() > 150)
                ++addressPixels;

    EXPECT_GT (addressPixels, 100);

    for (int x = 276; x < 570; x += 7)
        for (int y = 190; y < 211; y += 5)
            EXPECT_LT (about.getPixelAt (x, y).getBrightness(), 0.35f) << x << "," << y;
}

TEST (PanelPictures, CapsMeterStripAndTrayIconFillWhatTheirCodeUses)
{
    // The fader cap's value line is at its middle.
    const auto cap = loadPicture ("Zov_DMC_FaderCap.png");
    EXPECT_COLOUR_NEAR (cap.getPixelAt (22, 40), Colours::white, 2);
    EXPECT_EQ (cap.getPixelAt (0, 0).getAlpha(), 0);

    // The knob is round: opaque centre, clear corners.
    const auto knob = loadPicture ("Zov_DMC_Knob.png");
    EXPECT_EQ (knob.getPixelAt (16, 20).getAlpha(), 255);
    EXPECT_EQ (knob.getPixelAt (0, 0).getAlpha(), 0);

    // The meter strip's lower half is the lit bar, opaque from top to bottom.
    const auto meter = loadPicture ("Zov_DMC_Meterbar.png");
    EXPECT_EQ (meter.getPixelAt (4, 380).getAlpha(), 255);
    EXPECT_EQ (meter.getPixelAt (4, 759).getAlpha(), 255);
    EXPECT_GT (meter.getPixelAt (4, 757).getGreen(), meter.getPixelAt (4, 757 - 380).getGreen());

    // The tray icon's plate is opaque inside its rounded corners.
    const auto tray = loadPicture ("Zov_DMC_TrayIcon.png");
    EXPECT_EQ (tray.getPixelAt (128, 240).getAlpha(), 255);
    EXPECT_EQ (tray.getPixelAt (2, 2).getAlpha(), 0);

    // Sprite frames: the lower (pressed or on) frame is lit.
    const auto mute = loadPicture ("Zov_DMC_Btn_Mute_2x.png");
    EXPECT_COLOUR_NEAR (mute.getPixelAt (6, 6), Colour (0xff2c3434), 2);
    EXPECT_COLOUR_NEAR (mute.getPixelAt (6, 48 + 6), Colour (0xff40e0d0).darker (0.35f), 2);
}
