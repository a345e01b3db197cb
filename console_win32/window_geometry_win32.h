#pragma once

// What the console's windows share about where and how large they are. The program is per-monitor DPI
// aware (v2, from its manifest): Windows tells each window its own DPI and the window lays itself out in
// it. The calls that answer per window came with Windows 10; on older systems (and where a Wine lacks
// them) the screen's DPI stands in.

#include <windows.h>

#include <string_view>

UINT WindowDpi(HWND window);
// The system's metrics (fonts of menus, messages) as they are at dpi.
bool SystemMetricsForDpi(NONCLIENTMETRICSW* metrics, UINT dpi);
// pixels at 96 DPI, at dpi.
inline int ScaleForDpi(int pixels, UINT dpi)
{
    return ::MulDiv(pixels, static_cast<int>(dpi), 96);
}

// Registers a top-level window class of the console's (its icon, the dialog background); a second call
// for the same name changes nothing.
void RegisterConsoleWindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure);

// Puts window below the console (owner) where there is room, beside it otherwise, or beside it first:
// never over it while the screen has room for the window's minimum frame; the console moves to its
// screen's edge when neither side has room.
enum class NextTo { Below, Beside };
void PlaceNextTo(HWND owner, HWND window, NextTo where, SIZE minimum);

// The window procedure of a window class owned by an object of Window: the object given as the
// creation parameter gets every message through its handle(), from WM_NCCREATE on (its m_window set
// there); messages before that, or after WM_NCDESTROY cleared the link, get the default handling.
template <typename Window>
LRESULT CALLBACK RoutedWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_window = window;
    }
    auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    return self != nullptr ? self->handle(message, wParam, lParam) : ::DefWindowProcW(window, message, wParam, lParam);
}

// WM_DPICHANGED: the window takes the rectangle Windows suggests (lParam), which keeps its size in the
// new DPI.
void TakeSuggestedPlace(HWND window, LPARAM lParam);
// The system's message font at the window's DPI, set on each of its controls; the font it replaces
// (previous) is deleted. previous itself when no font could be made.
HFONT SetMessageFont(HWND window, HFONT previous);

// A window's keys and dialog navigation, for the message loop: true when message was for window (or one
// of its controls) and was taken.
bool TranslateForWindow(HWND window, HACCEL keys, MSG* message);

// Measures text as a window's font draws it, for layouts that follow the font, the DPI and the language.
class TextMeasure {
public:
    // font: the window's font when null.
    explicit TextMeasure(HWND window, HFONT font = nullptr);
    ~TextMeasure();
    TextMeasure(const TextMeasure&) = delete;
    TextMeasure& operator=(const TextMeasure&) = delete;

    int width(std::wstring_view text) const;
    // A line of text, with the font's leading.
    int lineHeight() const { return m_metrics.tmHeight + m_metrics.tmExternalLeading; }
    // The dialog manager's base units: the average letter width and the font's height.
    int averageWidth() const;
    int height() const { return m_metrics.tmHeight; }

private:
    HWND m_window;
    HDC m_dc;
    HGDIOBJ m_previous;
    TEXTMETRICW m_metrics{};
};
