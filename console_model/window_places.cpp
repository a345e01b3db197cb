#include "window_places.h"

#include <algorithm>

WindowPlaces PlaceBeside(const ScreenRect& available, const ScreenRect& console, int width, int height,
                         int minimumWidth, int minimumHeight)
{
    constexpr int GAP = 8;
    // Below these a window shows too little to be of use beside or below the console.
    const int narrowest = std::max(360, minimumWidth);
    const int lowest = std::max(200, minimumHeight);
    WindowPlaces places{console, {console.right() + 1 + GAP, console.y, width, height}};
    if (places.window.right() <= available.right())
        return places;
    places.window.x = console.x - GAP - width;
    if (places.window.x >= available.x)
        return places;
    places.console.x = available.x;
    const int right = available.right() - places.console.right() - GAP;
    if (right >= narrowest || available.bottom() - places.console.bottom() - GAP < lowest) {
        // Never smaller than its minimum: when even that does not fit, the window keeps it at the
        // screen's right edge, over part of the console, rather than become too small to use.
        const int windowWidth = std::max(std::max(right, 1), std::min(minimumWidth, available.width));
        const int windowHeight = std::max(std::min(height, available.bottom() - places.console.y + 1),
                                          std::min(minimumHeight, available.height));
        places.window = {std::min(places.console.right() + 1 + GAP, available.right() + 1 - windowWidth),
                         std::min(places.console.y, available.bottom() + 1 - windowHeight), windowWidth, windowHeight};
        return places;
    }
    places.console.y = available.y;
    const int top = places.console.bottom() + 1 + GAP;
    const int windowWidth = std::max(std::min(width, available.width), std::min(minimumWidth, available.width));
    const int windowHeight =
        std::max(std::min(height, available.bottom() - top + 1), std::min(minimumHeight, available.height));
    places.window = {available.x, std::min(top, available.bottom() + 1 - windowHeight), windowWidth, windowHeight};
    return places;
}

WindowPlaces PlaceBelow(const ScreenRect& available, const ScreenRect& console, int width, int height, int minimumWidth,
                        int minimumHeight)
{
    constexpr int GAP = 8;
    const ScreenRect below{console.x, console.bottom() + 1 + GAP, width, height};
    if (below.bottom() <= available.bottom() && below.right() <= available.right())
        return {console, below};
    return PlaceBeside(available, console, width, height, minimumWidth, minimumHeight);
}
