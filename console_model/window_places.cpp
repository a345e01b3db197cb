#include "window_places.h"

#include <algorithm>

WindowPlaces PlaceBeside(const ScreenRect& available, const ScreenRect& console, int width, int height)
{
    constexpr int GAP = 8;
    constexpr int NARROWEST = 360; // below this a window shows too little to be of use
    constexpr int LOWEST = 200;
    WindowPlaces places{console, {console.right() + 1 + GAP, console.y, width, height}};
    if (places.window.right() <= available.right())
        return places;
    places.window.x = console.x - GAP - width;
    if (places.window.x >= available.x)
        return places;
    places.console.x = available.x;
    const int right = available.right() - places.console.right() - GAP;
    if (right >= NARROWEST || available.bottom() - places.console.bottom() - GAP < LOWEST) {
        places.window = {places.console.right() + 1 + GAP, places.console.y, std::max(right, 1),
                         std::min(height, available.bottom() - places.console.y + 1)};
        return places;
    }
    places.console.y = available.y;
    const int top = places.console.bottom() + 1 + GAP;
    places.window = {available.x, top, std::min(width, available.width),
                     std::min(height, available.bottom() - top + 1)};
    return places;
}

WindowPlaces PlaceBelow(const ScreenRect& available, const ScreenRect& console, int width, int height)
{
    constexpr int GAP = 8;
    const ScreenRect below{console.x, console.bottom() + 1 + GAP, width, height};
    if (below.bottom() <= available.bottom() && below.right() <= available.right())
        return {console, below};
    return PlaceBeside(available, console, width, height);
}
