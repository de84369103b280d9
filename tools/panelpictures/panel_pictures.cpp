#include "panel_pictures.h"

#include "panel_font.h"

using namespace juce;

namespace
{
    const Colour panelDark    { 0xff1b2222 };
    const Colour panelTeal    { 0xff184141 };
    const Colour accent       { 0xff40e0d0 };
    const Colour plateOff     { 0xff2c3434 };
    const Colour plateEdge    { 0xff0c1010 };
    const Colour textDim      { 0xff9fb3b3 };

    Font sans (float height, bool bold = false)
    {
        return Font (getPanelSansTypeface (bold)).withHeight (height);
    }

    void drawText (Graphics& g, const String& text, Rectangle<float> area, float height, Colour colour,
                   bool bold = true, Justification justification = Justification::centred)
    {
        g.setColour (colour);
        g.setFont (sans (height, bold));
        g.drawText (text, area, justification, false);
    }

    //==============================================================================
    // The meter strip: unlit segments above, the lit bar below. Only the
    // lower half's height is used by the meter.
    void drawMeterBar (Graphics& g, float)
    {
        for (int half = 0; half < 2; ++half)
        {
            const auto top = 380.0f * (float) half;
            ColourGradient bar (Colour (0xff008000), 0.0f, top + 380.0f, Colour (0xffff0000), 0.0f, top, false);
            bar.addColour (0.8, Colour (0xffffff00));
            g.setGradientFill (bar);
            g.fillRect (0.0f, top, 8.0f, 380.0f);

            if (half == 0)
                g.fillAll (Colours::black.withAlpha (0.7f));

            // Segment gaps every four pixels.
            g.setColour (Colours::black.withAlpha (0.5f));

            for (float y = top + 3.0f; y < top + 380.0f; y += 4.0f)
                g.fillRect (0.0f, y, 8.0f, 1.0f);
        }
    }

    // A fader cap: a grooved plate with a line at its centre, where the
    // fader's value is.
    void drawFaderCap (Graphics& g, Colour centreLine)
    {
        const Rectangle<float> body (1.0f, 1.0f, 42.0f, 78.0f);
        g.setColour (Colours::black.withAlpha (0.5f));
        g.fillRoundedRectangle (body.translated (0.0f, 1.0f), 5.0f);
        g.setGradientFill (ColourGradient (Colour (0xff6a7474), 0.0f, 1.0f, Colour (0xff2a3030), 0.0f, 79.0f, false));
        g.fillRoundedRectangle (body, 5.0f);
        g.setColour (plateEdge);
        g.drawRoundedRectangle (body, 5.0f, 1.0f);

        g.setColour (Colours::black.withAlpha (0.45f));

        for (int i = 0; i < 5; ++i)
        {
            g.fillRect (6.0f, 10.0f + 5.0f * (float) i, 32.0f, 1.5f);
            g.fillRect (6.0f, 48.0f + 5.0f * (float) i, 32.0f, 1.5f);
        }

        g.setColour (centreLine);
        g.fillRect (3.0f, 38.5f, 38.0f, 3.0f);
    }

    void drawKnob (Graphics& g, float)
    {
        const Rectangle<float> body (2.0f, 2.0f, 28.0f, 28.0f);
        g.setColour (Colours::black.withAlpha (0.5f));
        g.fillEllipse (body.translated (0.0f, 1.0f));
        g.setGradientFill (ColourGradient (Colour (0xff707a7a), 16.0f, 4.0f, Colour (0xff262c2c), 16.0f, 30.0f, false));
        g.fillEllipse (body);
        g.setColour (plateEdge);
        g.drawEllipse (body, 1.0f);
        g.setColour (accent);
        g.fillRoundedRectangle (14.75f, 4.0f, 2.5f, 11.0f, 1.0f);
    }

    void drawTrayIcon (Graphics& g, float)
    {
        const Rectangle<float> plate (8.0f, 8.0f, 240.0f, 240.0f);
        g.setGradientFill (ColourGradient (Colour (0xff236060), 0.0f, 8.0f, panelTeal.darker (0.4f), 0.0f, 248.0f, false));
        g.fillRoundedRectangle (plate, 44.0f);
        g.setColour (accent);
        g.drawRoundedRectangle (plate.reduced (4.0f), 40.0f, 8.0f);

        // Three level bars on the left, "i2" on the right.
        const float heights[] = { 90.0f, 150.0f, 120.0f };

        for (int i = 0; i < 3; ++i)
        {
            const auto h = heights[i];
            g.setGradientFill (ColourGradient (Colour (0xff32d74b), 0.0f, 200.0f, Colour (0xffffff00), 0.0f, 50.0f, false));
            g.fillRoundedRectangle (40.0f + 30.0f * (float) i, 200.0f - h, 20.0f, h, 4.0f);
        }

        drawText (g, "i2", { 124.0f, 50.0f, 116.0f, 156.0f }, 130.0f, Colours::white);
    }

    void drawAbout (Graphics& g, float)
    {
        g.setGradientFill (ColourGradient (Colour (0xff0f1717), 0.0f, 0.0f, panelTeal, 570.0f, 212.0f, false));
        g.fillAll();

        drawText (g, "Lumo i2", { 40.0f, 22.0f, 300.0f, 60.0f }, 54.0f, Colours::white, true, Justification::centredLeft);
        drawText (g, "Control Panel", { 44.0f, 84.0f, 300.0f, 26.0f }, 20.0f, accent, false, Justification::centredLeft);

        // The web address and the close button, under the window's invisible
        // link (59, 140, 138, 20) and button (109, 166, 41, 23).
        drawText (g, "Support & drivers", { 59.0f, 140.0f, 138.0f, 20.0f }, 14.0f, accent, false);
        g.setColour (accent);
        g.fillRect (66.0f, 157.0f, 124.0f, 1.0f);

        const Rectangle<float> close (109.0f, 166.0f, 41.0f, 23.0f);
        g.setColour (plateOff);
        g.fillRoundedRectangle (close, 4.0f);
        g.setColour (accent);
        g.drawRoundedRectangle (close.reduced (0.5f), 4.0f, 1.0f);
        drawText (g, "Close", close, 12.0f, Colours::white);

        // Level bars, right of the band the version line is written in.
        for (int i = 0; i < 12; ++i)
        {
            const auto h = 30.0f + 70.0f * std::abs (std::sin ((float) i * 0.7f));
            g.setColour (accent.withAlpha (0.25f + 0.05f * (float) i));
            g.fillRect (360.0f + 16.0f * (float) i, 175.0f - h, 10.0f, h);
        }
    }

    //==============================================================================
    // The routing dialog: five columns of 18-pixel ports, two mute toggles.
    const int vireoColumns[] = { 98, 195, 273, 369, 447 };
    const int vireoRows[] = { 4, 6, 6, 6, 6 };
    const char* const vireoTitles[] = { "INPUT", "WDM OUT", "WDM IN", "ASIO OUT", "ASIO IN" };
    const Colour vireoKinds[] = { Colour (0xff008000), Colour (0xffff0000), Colour (0xffff0000),
                                  Colour (0xffffff00), Colour (0xffffff00) };

    void drawVireo (Graphics& g, bool lit)
    {
        g.setGradientFill (ColourGradient (panelDark, 0.0f, 0.0f, panelTeal.darker (0.3f), 0.0f, 422.0f, false));
        g.fillAll();
        drawText (g, "Vireo Routing", { 0.0f, 8.0f, 522.0f, 30.0f }, 20.0f, Colours::white);

        // The dialog shows the WDM toggle's pixels for both toggles, so they
        // look alike: the column titles above say which is which.
        const int toggleX[] = { 176, 350 };

        for (int i = 0; i < 2; ++i)
        {
            const Rectangle<float> toggle ((float) toggleX[i], 60.0f, 56.0f, 38.0f);
            g.setColour (lit ? Colour (0xffff3b30) : plateOff);
            g.fillRoundedRectangle (toggle.reduced (1.0f), 6.0f);
            g.setColour (lit ? Colours::white : plateEdge);
            g.drawRoundedRectangle (toggle.reduced (1.5f), 6.0f, 1.0f);
            drawText (g, "MUTE", toggle, 13.0f, lit ? Colours::white : textDim);
        }

        for (int c = 0; c < 5; ++c)
        {
            const auto x = (float) vireoColumns[c];
            drawText (g, vireoTitles[c], { x - 31.0f, 40.0f, 80.0f, 16.0f }, 11.0f, textDim);

            for (int row = 0; row < vireoRows[c]; ++row)
            {
                const Rectangle<float> port (x, 104.0f + 46.0f * (float) row, 18.0f, 18.0f);

                if (lit)
                {
                    g.setColour (vireoKinds[c].withAlpha (0.45f));
                    g.fillEllipse (port.expanded (3.0f));
                }

                g.setColour (lit ? vireoKinds[c] : Colour (0xff0a0e0e));
                g.fillEllipse (port.reduced (1.0f));
                g.setColour (vireoKinds[c]);
                g.drawEllipse (port.reduced (1.5f), 2.0f);
                drawText (g, String (row + 1), port.translated (c < 2 ? -20.0f : 20.0f, 0.0f), 11.0f, textDim, false);
            }
        }
    }

    //==============================================================================
    // The main window's background (design 620 x 1360): the five channel
    // strips above, the snapshots, loopback and outputs below, with grooves
    // for the faders and wells for the meters where the window puts them.
    void drawPanelBackground (Graphics& g, float)
    {
        g.setGradientFill (ColourGradient (Colour (0xff141b1b), 0.0f, 0.0f, Colour (0xff0d1212), 0.0f, 1360.0f, false));
        g.fillAll();

        drawText (g, "Lumo i2", { 12.0f, 10.0f, 200.0f, 44.0f }, 36.0f, Colours::white, true, Justification::centredLeft);

        const Rectangle<float> strips (2.0f, 76.0f, 616.0f, 632.0f);
        const Rectangle<float> lower (2.0f, 712.0f, 616.0f, 644.0f);

        for (const auto& area : { strips, lower })
        {
            g.setColour (panelDark);
            g.fillRoundedRectangle (area, 8.0f);
            g.setColour (plateEdge);
            g.drawRoundedRectangle (area, 8.0f, 2.0f);
        }

        const char* const stripNames[] = { "IN 1", "IN 2", "DAW 1/2", "VC OUT 1/2", "VC OUT 3/4" };

        for (int i = 0; i < 5; ++i)
        {
            const auto x = 4.0f + 124.0f * (float) i;

            if (i > 0)
            {
                g.setColour (plateEdge);
                g.fillRect (x - 3.0f, 84.0f, 2.0f, 616.0f);
            }

            drawText (g, stripNames[i], { x, 82.0f, 116.0f, 24.0f }, 15.0f, accent);

            // The fader's groove and its scale.
            const auto grooveX = 8.0f + 124.0f * (float) i + 20.0f;
            g.setColour (Colours::black);
            g.fillRoundedRectangle (grooveX - 2.0f, 278.0f, 4.0f, 364.0f, 2.0f);
            g.setColour (textDim.withAlpha (0.5f));

            for (int tick = 0; tick <= 8; ++tick)
                g.fillRect (grooveX - 12.0f, 280.0f + 45.0f * (float) tick, 6.0f, 1.5f);
        }

        // Meter wells (the meters draw over them).
        const float upperMeters[] = { 72, 196, 308, 320, 430, 442, 554, 566 };
        const float lowerMeters[] = { 432, 444, 556, 568, 16, 28, 53, 65 };
        g.setColour (Colours::black);

        for (auto x : upperMeters)
            g.fillRect (x - 1.0f, 267.0f, 10.0f, 382.0f);

        for (auto x : lowerMeters)
            g.fillRect (x - 1.0f, 919.0f, 10.0f, 382.0f);

        // The output fader's groove.
        g.fillRoundedRectangle (398.0f, 930.0f, 4.0f, 364.0f, 2.0f);

        drawText (g, "LOOPBACK", { 4.0f, 780.0f, 120.0f, 22.0f }, 13.0f, textDim);
        drawText (g, "SNAPSHOTS", { 138.0f, 840.0f, 224.0f, 24.0f }, 14.0f, textDim);
        drawText (g, "OUT A", { 390.0f, 766.0f, 94.0f, 16.0f }, 12.0f, textDim);
        drawText (g, "PHONES", { 510.0f, 766.0f, 94.0f, 16.0f }, 12.0f, textDim);
        drawText (g, "MIDI", { 150.0f, 1272.0f, 124.0f, 22.0f }, 13.0f, textDim);
        drawText (g, "VC IN", { 4.0f, 1304.0f, 76.0f, 20.0f }, 12.0f, textDim);
    }

    //==============================================================================
    // Button sprites: frames of the design size stacked from the top, the
    // top one shown normally, the next while pressed or on.
    void drawPlate (Graphics& g, Rectangle<float> frame, bool on)
    {
        const auto plate = frame.reduced (frame.getHeight() * 0.06f);
        const auto corner = frame.getHeight() * 0.14f;
        g.setColour (on ? accent.darker (0.35f) : plateOff);
        g.fillRoundedRectangle (plate, corner);
        g.setColour (on ? accent : plateEdge);
        g.drawRoundedRectangle (plate, corner, 2.0f);
    }

    std::function<void (Graphics&, float)> labelledSprite (String label, int frameWidth, int frameHeight)
    {
        return [=] (Graphics& g, float)
        {
            for (int frame = 0; frame < 2; ++frame)
            {
                const Rectangle<float> area (0.0f, (float) (frame * frameHeight), (float) frameWidth, (float) frameHeight);
                drawPlate (g, area, frame == 1);

                if (label.isNotEmpty())
                    drawText (g, label, area, (float) frameHeight * 0.34f, frame == 1 ? Colours::white : textDim);
            }
        };
    }

    void drawSettingsSprite (Graphics& g, float)
    {
        for (int frame = 0; frame < 2; ++frame)
        {
            const Rectangle<float> area (0.0f, 48.0f * (float) frame, 48.0f, 48.0f);
            drawPlate (g, area, frame == 1);

            Path gear;
            const auto centre = area.getCentre();

            for (int tooth = 0; tooth < 4; ++tooth)
            {
                Path bar;
                bar.addRectangle (-3.0f, -15.0f, 6.0f, 30.0f);
                gear.addPath (bar, AffineTransform::rotation ((float) tooth * MathConstants<float>::pi / 4.0f));
            }

            gear.addEllipse (-11.0f, -11.0f, 22.0f, 22.0f);
            gear.applyTransform (AffineTransform::translation (centre));
            g.setColour (frame == 1 ? Colours::white : textDim);
            g.fillPath (gear);
            g.setColour (frame == 1 ? accent.darker (0.35f) : plateOff);
            g.fillEllipse (Rectangle<float> (10.0f, 10.0f).withCentre (centre));
        }
    }

    void drawSwitchSprite (Graphics& g, float)
    {
        for (int frame = 0; frame < 2; ++frame)
        {
            const Rectangle<float> area (0.0f, 32.0f * (float) frame, 56.0f, 32.0f);
            const auto track = area.reduced (6.0f, 7.0f);
            g.setColour (frame == 1 ? accent.darker (0.2f) : plateOff);
            g.fillRoundedRectangle (track, track.getHeight() / 2.0f);
            g.setColour (plateEdge);
            g.drawRoundedRectangle (track, track.getHeight() / 2.0f, 1.5f);

            const auto knob = Rectangle<float> (22.0f, 22.0f).withCentre ({ frame == 1 ? track.getRight() - 9.0f : track.getX() + 9.0f,
                                                                            track.getCentreY() });
            g.setColour (Colours::white.withAlpha (frame == 1 ? 1.0f : 0.7f));
            g.fillEllipse (knob);
        }
    }

    void drawMonoStereoSprite (Graphics& g, float)
    {
        // Top to bottom: mono off, stereo on, stereo off, mono on.
        const struct { const char* text; bool on; } frames[] = { { "MONO", false }, { "ST", true },
                                                                  { "ST", false }, { "MONO", true } };

        for (int i = 0; i < 4; ++i)
        {
            const Rectangle<float> area (0.0f, 48.0f * (float) i, 48.0f, 48.0f);
            drawPlate (g, area, frames[i].on);
            drawText (g, frames[i].text, area, 13.0f, frames[i].on ? Colours::white : textDim);
        }
    }

    std::vector<PictureDescription> makeDescriptions()
    {
        std::vector<PictureDescription> d;
        d.push_back ({ "Zov_DMC_Meterbar", 8, 760, false, drawMeterBar });
        d.push_back ({ "Zov_DMC_FaderCap", 44, 80, false, [] (Graphics& g, float) { drawFaderCap (g, Colours::white); } });
        d.push_back ({ "Zov_DMC_OutputFaderCap", 44, 80, false, [] (Graphics& g, float) { drawFaderCap (g, accent); } });
        d.push_back ({ "Zov_DMC_Knob", 32, 32, false, drawKnob });
        d.push_back ({ "Zov_DMC_TrayIcon", 256, 256, false, drawTrayIcon });
        d.push_back ({ "Zov_DMC_About", 570, 212, false, drawAbout });
        d.push_back ({ "Zov_DMC_Vireo", 522, 422, false, [] (Graphics& g, float) { drawVireo (g, false); } });
        d.push_back ({ "Zov_DMC_Vireo_on", 522, 422, false, [] (Graphics& g, float) { drawVireo (g, true); } });

        d.push_back ({ "Zov_DMC_Panel_LUMO-i2", 620, 1360, true, drawPanelBackground });

        // The main window's button sprites, two frames each (design size at scale 1.0).
        const struct { const char* name; const char* label; int w, h; } sprites[] = {
            { "Mute", "M", 48, 48 },          { "Solo", "S", 48, 48 },
            { "Phantom", "48V", 48, 48 },     { "Phase", "\xc3\x98", 48, 48 },
            { "MuteAll", "ALL", 48, 48 },     { "Resync", "SYNC", 48, 48 },
            { "MixTarget", "MIX", 48, 48 },   { "Snapshot", "", 180, 36 },
            { "SnapshotStore", "", 40, 36 },
        };

        for (const auto& s : sprites)
            d.push_back ({ String ("Zov_DMC_Btn_") + s.name, s.w, 2 * s.h, true, labelledSprite (String::fromUTF8 (s.label), s.w, s.h) });

        d.push_back ({ "Zov_DMC_Btn_Settings", 48, 96, true, drawSettingsSprite });
        d.push_back ({ "Zov_DMC_Btn_Switch", 56, 64, true, drawSwitchSprite });
        d.push_back ({ "Zov_DMC_Btn_MonoStereo", 48, 192, true, drawMonoStereoSprite });
        return d;
    }
}

const std::vector<PictureDescription>& getPanelPictureDescriptions()
{
    static const auto descriptions = makeDescriptions();
    return descriptions;
}

std::vector<PictureFile> getPictureFiles (const PictureDescription& d)
{
    if (! d.threeResolutions)
        return { { d.name + ".png", d.width, d.height, 1.0f } };

    std::vector<PictureFile> files;
    const struct { const char* suffix; float scale; } resolutions[] = { { "_1x", 0.5f }, { "_1.5x", 0.75f }, { "_2x", 1.0f } };

    for (const auto& r : resolutions)
        files.push_back ({ d.name + r.suffix + ".png", roundToInt ((float) d.width * r.scale),
                           roundToInt ((float) d.height * r.scale), r.scale });

    return files;
}

Image renderPicture (const PictureDescription& d, const PictureFile& file)
{
    Image image (Image::ARGB, file.width, file.height, true);
    Graphics g (image);
    g.addTransform (AffineTransform::scale (file.scale));
    d.draw (g, file.scale);
    return image;
}
