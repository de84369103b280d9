// Test support for the panel's widgets: JUCE's GUI side set up once for the
// test program (with the panel's default look-and-feel, so text is drawn with
// the embedded fonts), the message loop run on the test's thread, pixels read
// back, and screenshots written where a person can look at them.
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

#include <functional>

namespace panel_ui_test
{

/** Runs the message loop until done() or the time-out; false on time-out. */
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs = 5000);

/** Runs the message loop for the given time. */
void runMessageLoopFor (int milliseconds);

/** The component painted on its own, as JUCE's snapshot paints it. */
juce::Image snapshot (juce::Component&);

/** Writes the picture as <build>/screenshots/panelui/<suite>.<test><suffix>.png
    and returns the file. */
juce::File writeScreenshot (const juce::Image&, const juce::String& suffix = {});

/** The smallest rectangle holding every pixel whose alpha exceeds the
    threshold (empty when there is none). */
juce::Rectangle<int> opaqueBounds (const juce::Image&, int alphaThreshold = 40);

/** The largest difference of any of the four channels. */
int channelDistance (juce::Colour a, juce::Colour b);

/** An ActionListener that records the messages it receives. */
struct RecordingActionListener  : public juce::ActionListener
{
    juce::StringArray messages;
    void actionListenerCallback (const juce::String& message) override   { messages.add (message); }
};

/** The screen's real X display is needed (the tests run under Xvfb). */
bool hasDisplay();

/**
    A mouse as the window system drives it: events go to a window's peer at
    positions in a component's own coordinates, a few milliseconds apart, so
    that JUCE sees presses, drags, releases, double clicks and the enter and
    exit events that follow them exactly as from the X server.
*/
class PeerMouse
{
public:
    /** Presses at `p` in `component`'s coordinates (on its window's peer). */
    void press (juce::Component& component, juce::Point<int> p);
    /** Moves to `p` (relative to the component pressed), with the button held. */
    void dragTo (juce::Point<int> p, int steps = 4);
    /** Releases at `p`, relative to the component pressed. */
    void release (juce::Point<int> p);
    /** Press and release at one place. */
    void click (juce::Component& component, juce::Point<int> p);
    /** Two clicks within the double-click time. */
    void doubleClick (juce::Component& component, juce::Point<int> p);
    /** A move with no button down. */
    void moveTo (juce::Component& component, juce::Point<int> p);
    /** Press, drag and release. */
    void drag (juce::Component& component, juce::Point<int> from, juce::Point<int> to);

private:
    void send (juce::Component& component, juce::Point<int> p, juce::ModifierKeys buttons);

    /** The next event's time: after every earlier event of any PeerMouse,
        as JUCE counts clicks by the times of one mouse's presses. */
    static juce::int64 nextTime (juce::int64 gap = 5);

    juce::Component::SafePointer<juce::Component> pressed;
    juce::Point<int> last;
};

} // namespace panel_ui_test

namespace juce
{
    // Readable failure messages for the geometry the tests compare.
    inline void PrintTo (const Rectangle<int>& r, std::ostream* os)     { *os << r.toString(); }
    inline void PrintTo (const BorderSize<int>& b, std::ostream* os)
    {
        *os << "top " << b.getTop() << " left " << b.getLeft() << " bottom " << b.getBottom() << " right " << b.getRight();
    }
}

#define EXPECT_COLOUR_NEAR(actual, expected, tolerance) \
    EXPECT_LE (panel_ui_test::channelDistance ((actual), (expected)), (tolerance)) \
        << "actual " << (actual).toDisplayString (true) << ", expected " << (expected).toDisplayString (true)
