#pragma once

// Where the console's second windows go (the traffic window, the command set window) so that neither
// covers the console, the same under every toolkit. Frames in screen coordinates.

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int right() const { return x + width - 1; }
    int bottom() const { return y + height - 1; }
    bool operator==(const ScreenRect&) const = default;
};

struct WindowPlaces {
    ScreenRect console;
    ScreenRect window;
};

// The window beside the console (right, else left); when neither side has room, the console moves to
// the screen's left edge and the window takes the room right of it, or below it when that is too narrow.
// The window is never made smaller than minimumWidth x minimumHeight (the least it is of use at): when
// the screen has no room for that beside or below the console, it overlaps the console instead.
WindowPlaces PlaceBeside(const ScreenRect& available, const ScreenRect& console, int width, int height,
                         int minimumWidth = 1, int minimumHeight = 1);
// Below the console, left edges aligned, when it fits on the screen there; beside it otherwise.
WindowPlaces PlaceBelow(const ScreenRect& available, const ScreenRect& console, int width, int height,
                        int minimumWidth = 1, int minimumHeight = 1);
