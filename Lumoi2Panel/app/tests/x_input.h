// The X pointer driven as a user drives it (XTest): moves, clicks and drags
// at screen positions, which the X server delivers to whatever window lies
// under the pointer; and the top-level windows on the screen, to find one a
// program opened (a call-out box has no title). Kept apart from JUCE's
// headers (Xlib's macros clash with their names).
#pragma once

#include <vector>

namespace xinput {

struct Point {
    int x = 0, y = 0;
};

// False without a display or without the XTest extension.
bool Available();

// Each returns once the X server has taken the events.
bool Click(Point at);
// Press at `from`, move in `steps` even steps to `to` (with a pause between
// them, as a hand moves), release there.
bool Drag(Point from, Point to, int steps = 12);

// The viewable top-level windows (the root's children without a window
// manager), in the server's stacking order, bottom first.
std::vector<unsigned long> ViewableTopLevelWindows();

}  // namespace xinput
