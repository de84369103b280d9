#include "tray_icon.h"

#include "PanelPictures.h"

using namespace juce;

void ZovSystemTrayIconComponent::mouseUp (const MouseEvent&)
{
    sendActionMessage (clickedMessage);
}

std::unique_ptr<ZovSystemTrayIconComponent> TrayIconFactory::createTrayIcon (ActionListener& listener)
{
    auto icon = std::make_unique<ZovSystemTrayIconComponent>();

    // Sized before the picture arrives: setting the picture puts the icon on
    // the desktop, and an icon without a size is one pixel wide there.
    icon->setSize (iconSize, iconSize);
    icon->setIconImage (ImageCache::getFromMemory (PanelPictures::Zov_DMC_TrayIcon_png,
                                                   PanelPictures::Zov_DMC_TrayIcon_pngSize),
                        {});
    icon->setIconTooltip ("Lumo i2 Control");
    icon->addActionListener (&listener);
    return icon;
}
