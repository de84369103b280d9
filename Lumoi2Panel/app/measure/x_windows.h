// Another program's top-level windows as the X server sees them: found by
// title, their place and size on the screen, and photographed from the
// screen. Kept apart from JUCE's headers (Xlib's
// macros clash with their names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xwindows {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

// A connection to the display held open while it lives. An X server without
// clients resets itself (and loads its keyboard maps again) when its last
// client goes, which makes the next client's connection wait: a program that
// looks at the display many times over holds one of these, as a desktop's
// own programs keep the server up.
class HeldConnection {
public:
    HeldConnection();
    ~HeldConnection();
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    bool IsOpen() const { return m_display != nullptr; }

private:
    void* m_display = nullptr;
};

// The screen's size: {width, height}, or {0, 0} without a display.
std::pair<int, int> ScreenSize();

// The top-level windows titled `title` (0 when none); Geometry of one of them.
std::vector<unsigned long> FindWindows(const std::string& title);
Geometry GetGeometry(unsigned long window);

// The window's pixels as they are on the screen, 0xAARRGGBB row by row.
std::vector<uint32_t> Capture(const Geometry& where);

}  // namespace xwindows
