#include "dialog_layout.h"

#include <algorithm>

namespace {

// Dialog units to pixels as MapDialogRect does: 4 horizontal units a base width, 8 vertical a base height.
PixelRect toPixels(const DialogRect& units, DialogBaseUnits base)
{
    // Multiplying before dividing keeps the fraction until the end: 291 units at base width 6 give
    // 1746 / 4 = 436.
    return {units.x * base.width / 4, units.y * base.height / 8, units.width * base.width / 4,
            units.height * base.height / 8};
}

int scaled(int value, double factor)
{
    return static_cast<int>(value * factor + 0.5);
}

} // namespace

PixelRect DialogMinimumClient(const DialogTemplate& dialog, DialogBaseUnits base)
{
    return toPixels({0, 0, dialog.units.width, dialog.units.height}, base);
}

std::vector<PixelRect> LayoutDialog(const DialogTemplate& dialog, DialogBaseUnits base, int clientWidth,
                                    int clientHeight, std::span<const int> textWidths)
{
    const PixelRect minimum = DialogMinimumClient(dialog, base);
    const double across = minimum.width > 0 ? std::max(1.0, static_cast<double>(clientWidth) / minimum.width) : 1.0;
    const double down = minimum.height > 0 ? std::max(1.0, static_cast<double>(clientHeight) / minimum.height) : 1.0;
    std::vector<PixelRect> places;
    places.reserve(dialog.controls.size());
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        const ControlTemplate& control = dialog.controls[i];
        const PixelRect at = toPixels(control.units, base);
        PixelRect place{scaled(at.x, across), scaled(at.y, down), at.width, at.height};
        if (control.kind == ControlKind::Edit) {
            place.width = scaled(at.right(), across) - place.x;
            if ((control.styles & StyleMultiLine) != 0)
                place.height = scaled(at.bottom(), down) - place.y;
        }
        const int needed = i < textWidths.size() ? textWidths[i] : 0;
        place.width = std::max(place.width, needed);
        places.push_back(place);
    }
    // A label that names no control and has grown past its own right edge (the status, whose words
    // change) grows to the left instead, into the room before it, never over the control before it.
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        PixelRect& place = places[i];
        const ControlTemplate& control = dialog.controls[i];
        // It keeps the right edge it had before its text grew.
        const int right = std::min(place.x + toPixels(control.units, base).width, clientWidth);
        if (control.kind != ControlKind::StaticText || control.buddy >= 0 || place.right() <= right)
            continue;
        int leftmost = 0;
        for (std::size_t j = 0; j < places.size(); ++j) {
            const PixelRect& other = places[j];
            if (j != i && other.x < place.x && other.y < place.bottom() && place.y < other.bottom())
                leftmost = std::max(leftmost, other.right() + base.width / 2);
        }
        place.x = std::max(leftmost, right - place.width);
        place.width = right - place.x;
    }
    // A label grown past the control it names pushes that control right, keeping its right edge.
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        const ControlTemplate& label = dialog.controls[i];
        if (label.kind != ControlKind::StaticText || label.buddy < 0)
            continue;
        for (std::size_t j = 0; j < dialog.controls.size(); ++j) {
            if (dialog.controls[j].id != label.buddy)
                continue;
            PixelRect& named = places[j];
            const int gap = base.width / 2;
            const int overlap = places[i].right() + gap - named.x;
            if (overlap > 0 && named.y < places[i].bottom() && places[i].y < named.bottom()) {
                named.x += overlap;
                named.width = std::max(named.width - overlap, base.width * 4);
            }
        }
    }
    return places;
}
