#pragma once

// Where a dialog template's controls go in pixels, for any font, DPI and window size: the template's
// dialog units become pixels through the font's base units (as Windows' dialog manager converts
// them), and a window larger than the template spreads its controls out. Places scale with the
// window beyond the template's own size; edit fields widen with it and multi-line ones grow taller too,
// while buttons and labels keep their size. A label is never narrower than its text (another font or
// language may need more room than the template gave): the control it names moves right to make room,
// and one that would leave the window on the right (the status) grows to the left, up to the control
// before it.
// The console's window is never smaller than the template, so nothing ever leaves it.

#include "dialog_templates.h"

#include <span>
#include <vector>

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

// The font's dialog base units: its average character width and its height, in pixels.
struct DialogBaseUnits {
    int width = 0;
    int height = 0;
};

// The template's size in pixels: the smallest client area the dialog is laid out in.
PixelRect DialogMinimumClient(const DialogTemplate& dialog, DialogBaseUnits base);

// Each control's place, in template order, for a client area of clientWidth x clientHeight.
// textWidths holds, in template order, the width in pixels each control's text needs (0 when it has
// none or need not grow).
std::vector<PixelRect> LayoutDialog(const DialogTemplate& dialog, DialogBaseUnits base, int clientWidth,
                                    int clientHeight, std::span<const int> textWidths);
