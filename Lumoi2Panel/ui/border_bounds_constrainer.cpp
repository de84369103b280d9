#include "border_bounds_constrainer.h"

using namespace juce;

BorderSize<int> BorderBoundsConstrainer::getCurrentBorder() const
{
    if (frameWindow != nullptr)
        if (auto* peer = frameWindow->getPeer())
            if (const auto frame = peer->getFrameSizeIfPresent())
                return *frame;

    return border;
}

void BorderBoundsConstrainer::checkBounds (Rectangle<int>& bounds, const Rectangle<int>& previousBounds,
                                           const Rectangle<int>& limits,
                                           bool isStretchingTop, bool isStretchingLeft,
                                           bool isStretchingBottom, bool isStretchingRight)
{
    const auto position = bounds.getPosition();
    const auto frame = getCurrentBorder();

    // The content: inside the frame, below the strip (or as much of it as
    // there is).
    const auto contentOf = [&] (Rectangle<int> outer)
    {
        const auto inner = frame.subtractedFrom (outer);
        return inner.withTrimmedTop (jmin (extraTop, inner.getHeight()));
    };

    // The previous bounds are taken to the content as well, so that the
    // limits of an edge dragged left or up are the content's, not the frame's.
    auto inner = contentOf (bounds);
    ComponentBoundsConstrainer::checkBounds (inner, contentOf (previousBounds), limits,
                                             isStretchingTop, isStretchingLeft,
                                             isStretchingBottom, isStretchingRight);

    inner.setHeight (inner.getHeight() + extraTop);
    bounds = frame.addedTo (inner).withPosition (position);
}
