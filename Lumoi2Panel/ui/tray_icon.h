/*
    The panel's icon in the notification area. It has no menu: any click asks
    the owner to show the main window.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

class ZovSystemTrayIconComponent  : public juce::SystemTrayIconComponent,
                                    public juce::ActionBroadcaster
{
public:
    ZovSystemTrayIconComponent() = default;

    /** The action message every button release sends. */
    static constexpr const char* clickedMessage = "try_icon_clicked";

    void mouseDown (const juce::MouseEvent&) override {}
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override {}

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovSystemTrayIconComponent)
};

/**
    Makes the tray icon: sized, with the panel's icon picture and tooltip, and
    sending its clicks to the given listener. The owner holds a factory so
    that tests can see the icon it made.
*/
class TrayIconFactory
{
public:
    virtual ~TrayIconFactory() = default;

    static constexpr int iconSize = 22;

    virtual std::unique_ptr<ZovSystemTrayIconComponent> createTrayIcon (juce::ActionListener& listener);
};
