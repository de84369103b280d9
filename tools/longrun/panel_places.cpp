#include "panel_places.h"

#include "main_layout.h"

namespace longrun {

std::optional<ScreenRect> PlaceOf(const std::string& name, int left, int top, int width)
{
    const float s = MainLayout::scaleForWidth(width);
    for (const auto& place : MainLayout::designTable()) {
        if (name == place.name) {
            const auto r = MainLayout::scaledRect(place.x, place.y, place.width, place.height, s);
            return ScreenRect{left + r.getX(), top + r.getY(), r.getWidth(), r.getHeight()};
        }
    }
    return std::nullopt;
}

std::pair<int, int> PanelWindowSize(int screenHeight)
{
    const auto size = MainLayout::windowSizeForDisplayHeight(screenHeight);
    return {size.x, size.y};
}

}  // namespace longrun
