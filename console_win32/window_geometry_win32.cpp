/*
 * Finds a window's DPI, fits fonts and positions to it, routes keyboard messages and measures
 * text. The DPI calls are looked up in user32.dll at run time, with the screen's DPI as the
 * fallback, and the font setup builds on both. Placement only gathers rectangles and applies the
 * result: PlaceBelow or PlaceBeside works out the geometry.
 */
#include "window_geometry_win32.h"

#include "dialog_templates.h"
#include "window_places.h"

#include <algorithm>
#include <initializer_list>

namespace {

// A lookup by name lets the program start where user32.dll lacks the export, which a static import
// would prevent. Function must match the export's signature and calling convention, as the casts
// check neither.
template <typename Function>
Function user32(const char* name)
{
    HMODULE module = ::GetModuleHandleW(L"user32.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

UINT screenDpi()
{
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    // 96 is Windows' DPI at 100% scaling; a positive result also keeps the divisor in
    // SystemMetricsForDpi from being zero.
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

} // namespace

UINT WindowDpi(HWND window)
{
    using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
    // Looked up on the first call only; a null result is kept as well.
    static const auto getDpiForWindow = user32<GetDpiForWindowCall>("GetDpiForWindow");
    if (window != nullptr && getDpiForWindow != nullptr) {
        if (const UINT dpi = getDpiForWindow(window); dpi != 0)
            return dpi;
    }
    return screenDpi();
}

// The caller must set metrics->cbSize first, since it is passed on as the buffer's size.
bool SystemMetricsForDpi(NONCLIENTMETRICSW* metrics, UINT dpi)
{
    using ForDpiCall = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
    static const auto forDpi = user32<ForDpiCall>("SystemParametersInfoForDpi");
    if (forDpi != nullptr && forDpi(SPI_GETNONCLIENTMETRICS, metrics->cbSize, metrics, 0, dpi))
        return true;
    if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics->cbSize, metrics, 0))
        return false;
    // The system's metrics are at the system's DPI: scale the fonts to the one asked for.
    const UINT system = screenDpi();
    // A height of -12 at a system DPI of 96 becomes -18 for 144. Only the font heights are scaled
    // here; the other sizes in metrics stay as the system gave them.
    for (LOGFONTW* font : {&metrics->lfMessageFont, &metrics->lfMenuFont, &metrics->lfStatusFont,
                           &metrics->lfCaptionFont, &metrics->lfSmCaptionFont})
        font->lfHeight = ::MulDiv(font->lfHeight, static_cast<int>(dpi), static_cast<int>(system));
    return true;
}

void RegisterConsoleWindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)) /* IDC_ARROW */;
    // A system colour stands in for a brush handle as its index plus one, so that index 0 differs
    // from null.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = name;
    windowClass.hIcon = static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(IDR_APP_ICON), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    ::RegisterClassExW(&windowClass); // fails harmlessly when a window before this one registered it
}

void PlaceNextTo(HWND owner, HWND window, NextTo where, SIZE minimum)
{
    RECT console{};
    RECT frame{};
    ::GetWindowRect(owner, &console);
    ::GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT& work = monitor.rcWork;
    // ScreenRect takes a position and a size where RECT has edges: left 100 and right 900 give a
    // width of 800.
    const ScreenRect available{work.left, work.top, work.right - work.left, work.bottom - work.top};
    const ScreenRect consoleRect{console.left, console.top, console.right - console.left, console.bottom - console.top};
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int minimumWidth = std::max<int>(minimum.cx, 1);
    const int minimumHeight = std::max<int>(minimum.cy, 1);
    // One calculation places both windows, because the owner may have to move to make room. The
    // owner keeps its size; window may be resized.
    const WindowPlaces places = where == NextTo::Below
                                    ? PlaceBelow(available, consoleRect, width, height, minimumWidth, minimumHeight)
                                    : PlaceBeside(available, consoleRect, width, height, minimumWidth, minimumHeight);
    ::SetWindowPos(owner, nullptr, places.console.x, places.console.y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::SetWindowPos(window, nullptr, places.window.x, places.window.y, places.window.width, places.window.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

void TakeSuggestedPlace(HWND window, LPARAM lParam)
{
    const auto* suggested = reinterpret_cast<const RECT*>(lParam);
    ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The caller owns the returned font and passes it as previous next time.
HFONT SetMessageFont(HWND window, HFONT previous)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!SystemMetricsForDpi(&metrics, WindowDpi(window)))
        return previous;
    HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont);
    if (font == nullptr)
        return previous;
    for (HWND control = ::GetWindow(window, GW_CHILD); control != nullptr; control = ::GetWindow(control, GW_HWNDNEXT))
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // Deleted only after the controls have the new font, so none still refers to it.
    if (previous != nullptr)
        ::DeleteObject(previous);
    return font;
}

bool TranslateForWindow(HWND window, HACCEL keys, MSG* message)
{
    if (window == nullptr || (message->hwnd != window && !::IsChild(window, message->hwnd)))
        return false;
    // Accelerators go first, as IsDialogMessageW would otherwise consume keys such as Tab, Enter
    // and Escape.
    return ::TranslateAcceleratorW(window, keys, message) != 0 || ::IsDialogMessageW(window, message);
}

TextMeasure::TextMeasure(HWND window, HFONT font) : m_window(window), m_dc(::GetDC(window))
{
    // WM_GETFONT answers null for a window using the system font; DEFAULT_GUI_FONT is then
    // selected. The font is not owned and must outlive this object.
    if (font == nullptr)
        font = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
    m_previous = ::SelectObject(m_dc, font != nullptr ? font : ::GetStockObject(DEFAULT_GUI_FONT));
    ::GetTextMetricsW(m_dc, &m_metrics);
}

TextMeasure::~TextMeasure()
{
    ::SelectObject(m_dc, m_previous);
    ::ReleaseDC(m_window, m_dc);
}

int TextMeasure::width(std::wstring_view text) const
{
    SIZE size{};
    ::GetTextExtentPoint32W(m_dc, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
}

int TextMeasure::averageWidth() const
{
    // 52 letters over 26 give twice the average, which is then halved and rounded up: 390 pixels
    // give 15, then 16 / 2 = 8.
    return (width(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
}
