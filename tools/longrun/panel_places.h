// Where the panel's controls are on the screen, from the panel's own layout
// table, kept apart from the X and process code (JUCE's headers and Xlib's
// macros clash).
#pragma once

#include <optional>
#include <string>

namespace longrun {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The control named `name` (a component name of the panel's layout table) of
// a panel window at (left, top) that is `width` pixels wide.
std::optional<ScreenRect> PlaceOf(const std::string& name, int left, int top, int width);

// The window's size on a screen `screenHeight` pixels high: {width, height}.
std::pair<int, int> PanelWindowSize(int screenHeight);

}  // namespace longrun
