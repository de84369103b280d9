#include "vireo_dialog.h"

#include "PanelPictures.h"

#include <cstring>

using namespace juce;

//==============================================================================
ZovVRButton::ZovVRButton (const String& name, int device, int port, bool isDestination)
    : ImageButton (name), routeDevice (device), portNumber (port), destination (isDestination)
{
}

void ZovVRButton::setBaseBounds (int x, int y, int w, int h) noexcept
{
    baseX = x;
    baseY = y;
    baseWidth = w;
    baseHeight = h;
    yOffset = 0;
}

Rectangle<int> ZovVRButton::getScaledBounds (float sx, float sy) const noexcept
{
    const auto x = (float) baseX * sx, y = (float) baseY * sy;
    return { roundToInt (x), roundToInt (y) + yOffset,
             roundToInt ((float) (baseX + baseWidth) * sx - x), roundToInt ((float) (baseY + baseHeight) * sy - y) };
}

//==============================================================================
void ZovVRConnectionPath::connect (ZovVRButton* a, ZovVRButton* b, Point<float> control)
{
    jassert (a != nullptr && b != nullptr);

    for (auto* end : { a, b })
        end->setConnected (! end->isDestination());

    source = a->isDestination() ? b : a;
    destination = a->isDestination() ? a : b;

    curve.clear();
    curve.startNewSubPath (a->getBounds().toFloat().getCentre());
    curve.quadraticTo (control, b->getBounds().toFloat().getCentre());

    const auto name = source->getName();
    kindColour = name.contains ("WDM") ? Colour (0xffff0000)
               : name.contains ("ASIO") ? Colour (0xffffff00)
               : Colour (0xff008000);
    colour = savedColour = kindColour;
}

void ZovVRConnectionPath::detach()
{
    for (auto* end : { source, destination })
        if (end != nullptr)
            end->setConnected (false);

    source = destination = nullptr;
    curve.clear();
}

void ZovVRConnectionPath::flash()
{
    savedColour = colour;
    colour = Colour (flashColour);
    startTimer (200);
}

void ZovVRConnectionPath::restoreColour()
{
    stopTimer();
    colour = savedColour;
}

void ZovVRConnectionPath::timerCallback()
{
    restoreColour();

    if (onColourChanged != nullptr)
        onColourChanged();
}

//==============================================================================
VireoDialogSetup VireoDialogSetup::standard()
{
    VireoDialogSetup setup;
    setup.backgroundPng = PanelPictures::Zov_DMC_Vireo_png;
    setup.backgroundPngSize = PanelPictures::Zov_DMC_Vireo_pngSize;
    const auto off = ImageCache::getFromMemory (PanelPictures::Zov_DMC_Vireo_png, PanelPictures::Zov_DMC_Vireo_pngSize);
    const auto on = ImageCache::getFromMemory (PanelPictures::Zov_DMC_Vireo_on_png, PanelPictures::Zov_DMC_Vireo_on_pngSize);
    setup.toggleNormal = off.getClippedImage ({ 176, 60, 56, 38 });
    setup.toggleOver = on.getClippedImage ({ 350, 60, 56, 38 });
    setup.toggleDown = on.getClippedImage ({ 176, 60, 56, 38 });
    setup.portImage = on.getClippedImage ({ 194, 104, 18, 18 });
    return setup;
}

//==============================================================================
namespace
{
    void setUpToggle (ZovImageButton& toggle, Point<int> position, const Image& normal, const Image& over, const Image& down)
    {
        toggle.setImages (false, true, true, normal, 1.0f, {}, over, 1.0f, {}, down, 1.0f, {});
        toggle.setClickingTogglesState (true);

        // A toggle's size is that of its first picture.
        Image sizeFrom;
        for (const auto* image : { &normal, &over, &down })
            if (sizeFrom.isNull() && image->isValid())
                sizeFrom = *image;

        toggle.setDesignBounds (position.x, position.y, sizeFrom.getWidth(), sizeFrom.getHeight());
    }
}

VireoDialog::VireoDialog (const VireoDialogSetup& setup)
    : backgroundPng (setup.backgroundPng), backgroundPngSize (setup.backgroundPngSize)
{
    setUpToggle (muteWDM, setup.muteWDMPosition, setup.toggleNormal, setup.toggleOver, setup.toggleDown);
    setUpToggle (muteASIO, setup.muteASIOPosition, setup.toggleNormal, setup.toggleOver, setup.toggleDown);
    // The virtual-mix switches are read and set but never shown.
    setUpToggle (mixVirtual12, setup.mixVirtual12Position, setup.mixVirtualNormal, setup.mixVirtualOver, setup.mixVirtualDown);
    setUpToggle (mixVirtual34, setup.mixVirtual34Position, setup.mixVirtualNormal, setup.mixVirtualOver, setup.mixVirtualDown);

    for (auto* toggle : { &muteWDM, &muteASIO })
    {
        addAndMakeVisible (toggle);
        toggle->addListener (this);
    }

    addPorts (physicalIn, "PhysicIn", setup.physicalPorts, setup.columnX[0], CLIENT_SLOT_PHYSICAL, false, setup);
    addPorts (wdmSources, "WDMout", setup.wdmPorts, setup.columnX[1], CLIENT_SLOT_WAVERT, false, setup);
    addPorts (wdmDestinations, "WDMin", setup.wdmPorts, setup.columnX[2], CLIENT_SLOT_WAVERT, true, setup);
    addPorts (asioSources, "ASIOout", setup.asioPorts, setup.columnX[3], CLIENT_SLOT_ASIO, false, setup);
    addPorts (asioDestinations, "ASIOin", setup.asioPorts, setup.columnX[4], CLIENT_SLOT_ASIO, true, setup);

    std::memset (&block, 0, sizeof (block));
    setSize (pictureWidth, pictureHeight);
}

VireoDialog::~VireoDialog()
{
    endDrag();
    connections.clear();

    for (auto* toggle : { &muteWDM, &muteASIO })
        toggle->removeListener (this);

    for (auto* list : { &physicalIn, &wdmSources, &wdmDestinations, &asioSources, &asioDestinations })
        for (auto* port : *list)
        {
            port->removeListener (this);
            port->removeMouseListener (this);
        }
}

void VireoDialog::addPorts (OwnedArray<ZovVRButton>& list, const char* name, int count, int x, int device,
                            bool isDestination, const VireoDialogSetup& setup)
{
    // The rows the settings block has room for, at most.
    count = jlimit (0, portsPerDevice, count);

    for (int n = 0; n < count; ++n)
    {
        auto* port = list.add (new ZovVRButton (name + String (n + 1), device, n, isDestination));
        port->setImages (false, true, true, {}, 1.0f, {}, setup.portImage, 1.0f, {}, {}, 1.0f, {});
        port->setBaseBounds (x, setup.firstRowY + n * setup.rowSpacing, 18, 18);
        port->addListener (this);
        port->addMouseListener (this, false);
        addAndMakeVisible (port);
    }
}

ZovVRButton* VireoDialog::getPort (Column column, int port) const noexcept
{
    const OwnedArray<ZovVRButton>* lists[] = { &physicalIn, &wdmSources, &wdmDestinations, &asioSources, &asioDestinations };
    return (*lists[(int) column])[port];
}

Array<const ZovVRConnectionPath*> VireoDialog::getConnections() const
{
    Array<const ZovVRConnectionPath*> result;
    for (auto* c : connections)
        if (c->hasEnds())
            result.add (c);
    return result;
}

float VireoDialog::getStrokeWidth() const noexcept
{
    return jmax (5.0f, 0.025f * (float) getWidth()) * 0.5f;
}

//==============================================================================
ZovVRButton* VireoDialog::sourcePortFor (int routeDevice, int port) const noexcept
{
    switch (routeDevice)
    {
        case CLIENT_SLOT_PHYSICAL:  return physicalIn[port];
        case CLIENT_SLOT_ASIO:      return asioSources[port];
        case CLIENT_SLOT_WAVERT:
        case CLIENT_SLOT_SPARE:     return wdmSources[port];
        default:                    return nullptr;
    }
}

ZovVRButton* VireoDialog::destinationPortFor (int routeDevice, int port) const noexcept
{
    return routeDevice == CLIENT_SLOT_ASIO ? asioDestinations[port] : wdmDestinations[port];
}

Point<float> VireoDialog::controlPointFor (const ZovVRButton& source, const ZovVRButton& destination, bool truncate)
{
    const auto s = source.getPosition().toFloat();
    const auto d = destination.getPosition().toFloat();
    auto h = s.getDistanceFrom (d);

    if (truncate)
        h = std::trunc (h);

    return { s.x + (s.x > d.x ? -h : h) * 0.5f, s.y + 20.0f };
}

ZovVRConnectionPath* VireoDialog::addConnection (ZovVRButton* a, ZovVRButton* b, Point<float> control)
{
    auto* connection = connections.add (new ZovVRConnectionPath());
    connection->connect (a, b, control);

    SafePointer<VireoDialog> self (this);
    connection->onColourChanged = [self] { if (self != nullptr) self->repaint(); };
    return connection;
}

//==============================================================================
void VireoDialog::setRouting (const CNTRL_SETTINGS_BLOCK& routing)
{
    for (int r = 0; r < CNTRL_ROUTE_DEVICES; ++r)
    {
        for (int p = 0; p < portsPerDevice; ++p)
        {
            const auto& entry = routing.Routes[r * portsPerDevice + p];

            if (entry.OutAct == 0)
                continue;

            // Where the entry leads must be a route device and port there is.
            if (! isPositiveAndBelow (entry.Dev, CNTRL_ROUTE_DEVICES) || ! isPositiveAndBelow (entry.Port, portsPerDevice))
                continue;

            auto* source = sourcePortFor (r, p);

            if (source == nullptr)
                continue;

            if (entry.RouteMute != 0)
                (r == CLIENT_SLOT_ASIO ? muteASIO : muteWDM).setToggleState (true, dontSendNotification);

            if (routing.Routes[entry.Dev * portsPerDevice + entry.Port].InAct == 0)
                continue;

            auto* destination = destinationPortFor (entry.Dev, entry.Port);

            // A source has one connection; a second entry for it is not drawn.
            if (destination == nullptr || source->isConnected())
                continue;

            addConnection (source, destination, controlPointFor (*source, *destination, false));
        }
    }

    mixVirtual12.setToggleState (routing.MixVirtual12 != 0, dontSendNotification);
    mixVirtual34.setToggleState (routing.MixVirtual34 != 0, dontSendNotification);

    // What a later save writes is what the dialog shows.
    buildRoutingBlock (false);
    repaint();
}

void VireoDialog::clearRouting()
{
    for (auto* toggle : { &muteWDM, &muteASIO, &mixVirtual12, &mixVirtual34 })
        toggle->setToggleState (false, dontSendNotification);

    endDrag();
    connections.clear();

    for (auto* list : { &physicalIn, &wdmSources, &asioSources })
        for (auto* port : *list)
            port->setConnected (false);

    buildRoutingBlock (false);
    repaint();
    resized();
}

void VireoDialog::buildRoutingBlock (bool notify)
{
    std::memset (&block, 0, sizeof (block));

    for (auto* connection : connections)
    {
        if (! connection->hasEnds())
            continue;

        int sd, sp, dd, dp;
        connection->source->getDeviceAndPort (sd, sp);
        connection->destination->getDeviceAndPort (dd, dp);

        auto& entry = block.Routes[sd * portsPerDevice + sp];
        entry.OutAct = 1;
        entry.Dev = dd;
        entry.Port = dp;
        entry.RouteMute = 0;

        if (sd == CLIENT_SLOT_ASIO && muteASIO.getToggleState())
            entry.RouteMute = 1;

        if (sd == CLIENT_SLOT_WAVERT && muteWDM.getToggleState())
        {
            entry.RouteMute = 1;
            block.Routes[CLIENT_SLOT_SPARE * portsPerDevice + sp].RouteMute = 1;
        }

        block.Routes[dd * portsPerDevice + dp].InAct += 1;
    }

    block.MixVirtual12 = mixVirtual12.getToggleState() ? 1 : 0;
    block.MixVirtual34 = mixVirtual34.getToggleState() ? 1 : 0;

    if (notify)
        sendActionMessage (updateMessage);
}

void VireoDialog::buttonClicked (Button*)
{
    buildRoutingBlock (true);
}

//==============================================================================
void VireoDialog::resized()
{
    if (getWidth() < 1 || getHeight() < 1)
        return;

    if (backgroundPng != nullptr)
        background = ImageFileFormat::loadFrom (backgroundPng, (size_t) backgroundPngSize)
                         .rescaled (getWidth(), getHeight(), Graphics::highResamplingQuality);

    const auto sx = (float) getWidth() / (float) pictureWidth;
    const auto sy = (float) getHeight() / (float) pictureHeight;

    for (auto* toggle : { &muteWDM, &muteASIO, &mixVirtual12, &mixVirtual34 })
        toggle->setBounds (toggle->getScaledBounds (sx, sy));

    for (auto* list : { &physicalIn, &wdmSources, &wdmDestinations, &asioSources, &asioDestinations })
        for (auto* port : *list)
            port->setBounds (port->getScaledBounds (sx, sy));

    for (auto* connection : connections)
        if (connection->hasEnds())
        {
            auto* source = connection->source;
            auto* destination = connection->destination;
            connection->connect (source, destination, controlPointFor (*source, *destination, true));
        }
}

void VireoDialog::paint (Graphics& g)
{
    g.drawImageAt (background, 0, 0);
}

void VireoDialog::paintOverChildren (Graphics& g)
{
    const PathStrokeType stroke (getStrokeWidth());

    for (auto* connection : connections)
    {
        // An empty connection (a moved one, not yet dropped) draws nothing.
        if (! connection->hasEnds())
            continue;

        g.setColour (connection->colour);
        g.fillEllipse (connection->source->getBounds().toFloat());
        g.fillEllipse (connection->destination->getBounds().toFloat());
        g.strokePath (connection->curve, stroke);
    }

    g.setColour (Colour (dragColour));
    g.fillEllipse (pressedPort);

    if (dragSource != nullptr)
    {
        Path drag;
        drag.startNewSubPath (startPoint);
        drag.quadraticTo (controlPoint, endPoint);
        g.strokePath (drag, stroke);
    }
}

//==============================================================================
ZovVRConnectionPath* VireoDialog::probe (Point<float> at, float halfLength) const
{
    const Line<float> line (at.x, at.y - halfLength, at.x, at.y + halfLength);

    for (auto* connection : connections)
    {
        if (! connection->hasEnds())
            continue;

        if (connection->curve.intersectsLine (line)
            || connection->source->getBounds().toFloat().intersects (line)
            || connection->destination->getBounds().toFloat().intersects (line))
            return connection;
    }

    return nullptr;
}

void VireoDialog::endDrag()
{
    startPoint = controlPoint = endPoint = {};
    dragSource = nullptr;
    movingConnection = nullptr;
    pressedPort = {};

    // A connection a drag took off its ports is gone for good.
    for (int i = connections.size(); --i >= 0;)
        if (! connections[i]->hasEnds())
            connections.remove (i);
}

void VireoDialog::mouseDown (const MouseEvent& e)
{
    if (! isEnabled())
        return;

    endDrag();
    const auto at = e.getEventRelativeTo (this).position;

    if (auto* port = dynamic_cast<ZovVRButton*> (e.eventComponent))
    {
        startPoint = controlPoint = endPoint = port->getBounds().toFloat().getCentre();
        pressedPort = port->getBounds().toFloat();
        // A source that has its connection moves that one instead (below).
        dragSource = port->isConnected() ? nullptr : port;
    }

    if (auto* hit = probe (at, 5.0f))
    {
        hit->flash();
        movingConnection = hit;
        dragSource = hit->source;
        startPoint = controlPoint = endPoint = hit->source->getPosition().toFloat();
    }

    repaint();
}

void VireoDialog::mouseDrag (const MouseEvent& e)
{
    if (! isEnabled() || dragSource == nullptr)
        return;

    if (movingConnection != nullptr && movingConnection->source != nullptr)
    {
        startPoint = movingConnection->source->getBounds().toFloat().getCentre();
        movingConnection->detach();
    }

    endPoint = e.getEventRelativeTo (this).position;
    const auto h = startPoint.getDistanceFrom (endPoint);
    controlPoint = { startPoint.x + (startPoint.x > endPoint.x ? -h : h) * 0.5f, startPoint.y + 20.0f };
    repaint();
}

void VireoDialog::mouseUp (const MouseEvent& e)
{
    if (! isEnabled())
        return;

    pressedPort = {};

    for (auto* connection : connections)
        connection->restoreColour();

    // A drag released on a port of the other side that is free ends there;
    // released anywhere else, it ends as a release on the background does.
    auto* target = dynamic_cast<ZovVRButton*> (getComponentAt (e.getEventRelativeTo (this).position));

    // (A source still connected is one whose connection was grabbed and not
    // moved: a click, which changes nothing.)
    if (dragSource != nullptr && target != nullptr && target != dragSource && ! dragSource->isConnected()
        && target->isDestination() != dragSource->isDestination() && ! target->isConnected())
        addConnection (dragSource, target, controlPoint);

    endDrag();
    buildRoutingBlock (true);
    repaint();
}

void VireoDialog::mouseDoubleClick (const MouseEvent& e)
{
    if (! isEnabled())
        return;

    endDrag();

    if (auto* hit = probe (e.getEventRelativeTo (this).position, 10.0f))
    {
        hit->detach();
        connections.removeObject (hit);
        buildRoutingBlock (true);
    }

    repaint();
}
