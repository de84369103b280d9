#include "x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace xinput {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

constexpr auto kPause = std::chrono::milliseconds(25);
constexpr unsigned kLeftButton = 1;

// A window may go while it is looked at (JUCE makes a window anew to raise
// it): an error about it is no reason to end the program.
class IgnoredErrors {
public:
    IgnoredErrors() : m_previous(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoredErrors() { XSetErrorHandler(m_previous); }
    IgnoredErrors(const IgnoredErrors&) = delete;
    IgnoredErrors& operator=(const IgnoredErrors&) = delete;

private:
    XErrorHandler m_previous;
};

struct Connection {
    IgnoredErrors errors;
    DisplayPtr display{XOpenDisplay(nullptr), &XCloseDisplay};

    bool WithXTest()
    {
        int event = 0, error = 0, major = 0, minor = 0;
        return display != nullptr && XTestQueryExtension(display.get(), &event, &error, &major, &minor);
    }

    void MoveTo(Point at)
    {
        XTestFakeMotionEvent(display.get(), -1, at.x, at.y, CurrentTime);
        Flush();
    }

    void Button(bool down)
    {
        XTestFakeButtonEvent(display.get(), kLeftButton, down ? True : False, CurrentTime);
        Flush();
    }

    void Flush()
    {
        XSync(display.get(), False);
        std::this_thread::sleep_for(kPause);
    }
};

}  // namespace

bool Available()
{
    return Connection().WithXTest();
}

bool Click(Point at)
{
    Connection connection;
    if (!connection.WithXTest()) {
        return false;
    }
    connection.MoveTo(at);
    connection.Button(true);
    connection.Button(false);
    return true;
}

bool Drag(Point from, Point to, int steps)
{
    Connection connection;
    if (!connection.WithXTest() || steps < 1) {
        return false;
    }
    connection.MoveTo(from);
    connection.Button(true);
    for (int i = 1; i <= steps; ++i) {
        connection.MoveTo({from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
    }
    connection.Button(false);
    return true;
}

std::vector<unsigned long> ViewableTopLevelWindows()
{
    std::vector<unsigned long> found;
    Connection connection;
    Display* display = connection.display.get();
    if (display == nullptr) {
        return found;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return found;
    }
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
            found.push_back(children[i]);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

}  // namespace xinput
