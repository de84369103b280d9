#include "x_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <memory>

namespace xwindows {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// Another program's window may go at any moment (JUCE makes a window anew to
// raise it): an error about it is no reason to end this program, as Xlib's
// default handler would. The caller's handler comes back afterwards.
class IgnoredErrors {
public:
    IgnoredErrors() : m_previous(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoredErrors() { XSetErrorHandler(m_previous); }
    IgnoredErrors(const IgnoredErrors&) = delete;
    IgnoredErrors& operator=(const IgnoredErrors&) = delete;

private:
    XErrorHandler m_previous;
};

// The connection closes (its errors all handled) before the handler goes back.
struct Connection {
    IgnoredErrors errors;
    DisplayPtr display{XOpenDisplay(nullptr), &XCloseDisplay};
};

std::string TextProperty(Display* display, Window window, const char* name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    const Atom property = XInternAtom(display, name, True);
    if (property != 0 &&
        XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 8) {
            text.assign(reinterpret_cast<const char*>(data), count);
        }
        XFree(data);
    }
    return text;
}

// _NET_WM_NAME, else WM_NAME (JUCE sets the latter, as UTF-8).
std::string TitleOf(Display* display, Window window)
{
    std::string title = TextProperty(display, window, "_NET_WM_NAME");
    return title.empty() ? TextProperty(display, window, "WM_NAME") : title;
}

}  // namespace

HeldConnection::HeldConnection() : m_display(XOpenDisplay(nullptr)) {}

HeldConnection::~HeldConnection()
{
    if (m_display != nullptr) {
        XCloseDisplay(static_cast<Display*>(m_display));
    }
}

std::pair<int, int> ScreenSize()
{
    Connection connection;
    Display* display = connection.display.get();
    if (display == nullptr) {
        return {0, 0};
    }
    const int screen = DefaultScreen(display);
    return {DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

std::vector<unsigned long> FindWindows(const std::string& title)
{
    std::vector<unsigned long> found;
    Connection connection;
    Display* display = connection.display.get();
    if (display == nullptr) {
        return found;
    }
    // Without a window manager the program's windows are the root's children;
    // with one they may sit a level or two below its frames.
    std::function<void(Window, int)> visit = [&](Window window, int depth) {
        if (TitleOf(display, window) == title) {
            found.push_back(window);
            return;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (depth < 3 && XQueryTree(display, window, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                visit(children[i], depth + 1);
            }
            if (children != nullptr) {
                XFree(children);
            }
        }
    };
    visit(DefaultRootWindow(display), 0);
    return found;
}

Geometry GetGeometry(unsigned long window)
{
    Geometry geometry;
    Connection connection;
    Display* display = connection.display.get();
    XWindowAttributes attributes;
    if (display == nullptr || !XGetWindowAttributes(display, window, &attributes)) {
        return geometry;
    }
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &geometry.x, &geometry.y,
                          &child);
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    geometry.viewable = attributes.map_state == IsViewable;
    return geometry;
}

std::vector<uint32_t> Capture(const Geometry& where)
{
    std::vector<uint32_t> pixels;
    Connection connection;
    Display* display = connection.display.get();
    if (display == nullptr || where.width <= 0 || where.height <= 0) {
        return pixels;
    }
    XImage* image = XGetImage(display, DefaultRootWindow(display), where.x, where.y,
                              static_cast<unsigned>(where.width), static_cast<unsigned>(where.height), AllPlanes,
                              ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    pixels.reserve(static_cast<size_t>(where.width) * static_cast<size_t>(where.height));
    for (int y = 0; y < where.height; ++y) {
        for (int x = 0; x < where.width; ++x) {
            pixels.push_back(0xff000000u | (static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffffu));
        }
    }
    XDestroyImage(image);
    return pixels;
}

}  // namespace xwindows
