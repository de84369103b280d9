// Writes the control panel's pictures as PNG files into the folder given.

#include "panel_pictures.h"

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: lumo_panelpictures <output folder>\n";
        return 2;
    }

    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));

    if (! folder.createDirectory())
    {
        std::cerr << "cannot create " << folder.getFullPathName() << "\n";
        return 1;
    }

    juce::PNGImageFormat png;

    for (const auto& description : getPanelPictureDescriptions())
    {
        for (const auto& file : getPictureFiles (description))
        {
            const auto target = folder.getChildFile (file.fileName);
            target.deleteFile();
            juce::FileOutputStream out (target);

            if (! out.openedOk() || ! png.writeImageToStream (renderPicture (description, file), out))
            {
                std::cerr << "cannot write " << target.getFullPathName() << "\n";
                return 1;
            }
        }
    }

    return 0;
}
