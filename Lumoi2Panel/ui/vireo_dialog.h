/*
    The Vireo routing dialog: a picture of ports (physical inputs, WDM
    playback and recording channels, ASIO outputs and inputs) on which the
    user draws connections with the mouse, each from one source port to one
    destination port. After every edit it rebuilds the routing part of a
    settings block it owns and tells its owner with "vireo_update"; the owner
    loads the driver's routing with setRouting and empties it with
    clearRouting, neither of which sends anything.
*/
#pragma once

#include "lumo_sliders.h"

#include <windows.h>
#include "cntrl_interface.h"

#include <functional>

//==============================================================================
/** A port: a place on the picture that shows the port image under the pointer. */
class ZovVRButton  : public juce::ImageButton
{
public:
    ZovVRButton (const juce::String& name, int routeDevice, int port, bool isDestination);

    void getDeviceAndPort (int& device, int& port) const noexcept   { device = routeDevice; port = portNumber; }
    int getRouteDevice() const noexcept                           { return routeDevice; }
    int getPortNumber() const noexcept                            { return portNumber; }

    /** A destination never counts as connected. */
    void setConnected (bool b) noexcept                           { if (! destination) connected = b; }
    bool isConnected() const noexcept                             { return connected; }
    bool isDestination() const noexcept                           { return destination; }
    void setDestination (bool b) noexcept                         { destination = b; }

    void setBaseBounds (int x, int y, int w, int h) noexcept;
    /** The base rectangle scaled, each value to the nearest integer. */
    juce::Rectangle<int> getScaledBounds (float sx, float sy) const noexcept;

private:
    int routeDevice, portNumber;
    int baseX = 0, baseY = 0, baseWidth = 0, baseHeight = 0;
    int yOffset = 0;
    bool destination, connected = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovVRButton)
};

//==============================================================================
/** One connection, drawn by the dialog: a quadratic curve from its source
    port to its destination port, coloured by the source's kind. */
class ZovVRConnectionPath  : private juce::Timer
{
public:
    static constexpr juce::uint32 flashColour = 0xff8a2be2;

    ZovVRConnectionPath() = default;
    ~ZovVRConnectionPath() override   { stopTimer(); }

    /** Joins two ports (either may be the source) through `control`. */
    void connect (ZovVRButton* a, ZovVRButton* b, juce::Point<float> control);
    /** Leaves both ports and forgets the curve; the object stays empty. */
    void detach();
    bool hasEnds() const noexcept           { return source != nullptr && destination != nullptr; }

    /** Shows the connection in the flash colour for 200 ms. */
    void flash();
    /** Ends a flash at once. */
    void restoreColour();

    ZovVRButton* source = nullptr;
    ZovVRButton* destination = nullptr;
    juce::Path curve;
    juce::Colour colour, savedColour, kindColour;
    /** Called when a flash ends on its own, so that the owner repaints. */
    std::function<void()> onColourChanged;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovVRConnectionPath)
};

//==============================================================================
/** What the dialog is built from: its pictures, where its ports and toggles
    go (in the 522 x 422 picture's pixels), and how many ports there are. */
struct VireoDialogSetup
{
    const void* backgroundPng = nullptr;
    int backgroundPngSize = 0;
    juce::Image toggleNormal, toggleOver, toggleDown;
    juce::Point<int> muteWDMPosition { 176, 60 }, muteASIOPosition { 350, 60 };
    juce::Image portImage;
    juce::Image mixVirtualNormal, mixVirtualOver, mixVirtualDown;
    juce::Point<int> mixVirtual12Position { 25, 382 }, mixVirtual34Position { 191, 382 };
    int physicalPorts = 4, wdmPorts = 6, asioPorts = 6;
    int firstRowY = 104, rowSpacing = 46;
    /** INPUT, WDM OUT, WDM IN, ASIO OUT, ASIO IN. */
    int columnX[5] { 98, 195, 273, 369, 447 };

    /** The panel's own pictures, at the places above. */
    static VireoDialogSetup standard();
};

//==============================================================================
class VireoDialog  : public juce::Component,
                     public juce::ActionBroadcaster,
                     private juce::Button::Listener
{
public:
    static constexpr const char* updateMessage = "vireo_update";
    static constexpr int pictureWidth = 522;
    static constexpr int pictureHeight = 422;
    static constexpr int portsPerDevice = CNTRL_CHANNELS;
    static constexpr juce::uint32 dragColour = 0xffffa500;

    explicit VireoDialog (const VireoDialogSetup&);
    ~VireoDialog() override;

    /** Adds the connections a settings block's routing describes and
        switches its mute toggles on; the dialog's block then holds them.
        Sends nothing. Callers call clearRouting first. */
    void setRouting (const CNTRL_SETTINGS_BLOCK& block);
    /** Toggles off, every connection gone; sends nothing. */
    void clearRouting();

    /** The block the dialog last built: only MixVirtual12, MixVirtual34 and
        Routes are ever non-zero. */
    const CNTRL_SETTINGS_BLOCK& routingBlock() const noexcept      { return block; }

    enum class Column { physicalIn, wdmOut, wdmIn, asioOut, asioIn };
    ZovVRButton* getPort (Column, int port) const noexcept;
    ZovImageButton& getMuteWDM() noexcept                         { return muteWDM; }
    ZovImageButton& getMuteASIO() noexcept                        { return muteASIO; }
    /** The connections with both ends, in order of creation. */
    juce::Array<const ZovVRConnectionPath*> getConnections() const;
    /** Every connection object the dialog holds, empty ones included. */
    int getNumConnectionObjects() const noexcept                  { return connections.size(); }
    bool isDragging() const noexcept                              { return dragSource != nullptr; }
    /** The width connections are stroked with at the present size. */
    float getStrokeWidth() const noexcept;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

private:
    void buttonClicked (juce::Button*) override;
    void buildRoutingBlock (bool notify);
    void endDrag();
    ZovVRConnectionPath* probe (juce::Point<float>, float halfLength) const;
    ZovVRConnectionPath* addConnection (ZovVRButton* a, ZovVRButton* b, juce::Point<float> control);
    ZovVRButton* sourcePortFor (int routeDevice, int port) const noexcept;
    ZovVRButton* destinationPortFor (int routeDevice, int port) const noexcept;
    static juce::Point<float> controlPointFor (const ZovVRButton& source, const ZovVRButton& destination, bool truncate);
    void addPorts (juce::OwnedArray<ZovVRButton>&, const char* name, int count, int x, int device, bool isDestination,
                   const VireoDialogSetup&);

    const void* backgroundPng;
    int backgroundPngSize;
    juce::Image background;

    ZovImageButton muteWDM { "muteWDM" }, muteASIO { "muteASIO" };
    ZovImageButton mixVirtual12 { "mixVirtual12" }, mixVirtual34 { "mixVirtual34" };
    juce::OwnedArray<ZovVRButton> physicalIn, wdmSources, wdmDestinations, asioSources, asioDestinations;
    juce::OwnedArray<ZovVRConnectionPath> connections;

    juce::Point<float> startPoint, controlPoint, endPoint;
    ZovVRButton* dragSource = nullptr;
    ZovVRConnectionPath* movingConnection = nullptr;
    juce::Rectangle<float> pressedPort;

    CNTRL_SETTINGS_BLOCK block {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VireoDialog)
};
