/*
    The control panel's pictures, each drawn from one description. A picture
    the main window uses at three resolutions is drawn at the scales 0.5, 0.75
    and 1.0 of its design size and written with the suffixes "_1x", "_1.5x"
    and "_2x".
*/
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <vector>

struct PictureDescription
{
    juce::String name;
    /** Size in design pixels (at scale 1.0). */
    int width, height;
    bool threeResolutions;
    std::function<void (juce::Graphics&, float scale)> draw;
};

const std::vector<PictureDescription>& getPanelPictureDescriptions();

/** The file name and pixel size of each picture a description makes. */
struct PictureFile
{
    juce::String fileName;
    int width, height;
    float scale;
};

std::vector<PictureFile> getPictureFiles (const PictureDescription&);

juce::Image renderPicture (const PictureDescription&, const PictureFile&);
