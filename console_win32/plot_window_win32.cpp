/*
 * Shows the series of a session record on a canvas that can be dragged, zoomed and clicked, with
 * fields for the pattern and the value range. Input goes to m_model first, and showState then
 * brings the checkbox, the fields and the canvas back in line with it. For drawing, the model
 * turns the font's measures and the canvas size into a scene in pixels, which paint puts on a
 * device context for the screen and the PNG alike. Frame messages go to handle, canvas messages to
 * handleCanvas. A null m_canvas stands for controls not yet made or already gone.
 */
#include "plot_window_win32.h"

#include "file_dialog_win32.h"
#include "ui_text.h"
#include "wide_text.h"
#include "window_geometry_win32.h"

#include <commctrl.h>
#include <wincodec.h>
#include <windowsx.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"velmoraPlot";
constexpr const wchar_t* CANVAS_CLASS = L"velmoraPlotCanvas";
// Measures at 96 DPI, scaled to the window's DPI.
constexpr int MARGIN = 6;
constexpr int GAP = 6;

std::wstring ui(UiText text)
{
    return fromUtf8(UiString(text));
}

// The model's colours have red in the high byte and a COLORREF has it in the low one: 0x1F77B4
// becomes 0x00B4771F.
COLORREF colourOf(std::uint32_t rgb)
{
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

std::wstring textOf(HWND control)
{
    const int length = ::GetWindowTextLengthW(control);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    // Cut to the count copied, which drops the terminator and gives an empty string when the call
    // returns 0.
    text.resize(::GetWindowTextW(control, text.data(), length + 1));
    return text;
}

// A COM pointer that lets go of what it holds.
template <typename T>
struct Com {
    T* p = nullptr;
    ~Com()
    {
        if (p != nullptr)
            p->Release();
    }
    // Hands the bare pointer's address to calls that return an interface through an argument.
    // Nothing held is released first, so each object is filled once; a copy would release the same
    // interface a second time.
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

} // namespace

Win32PlotWindow::Win32PlotWindow(HINSTANCE instance, const SessionRecord& record, const RegistrySettings& settings,
                                 std::wstring title, std::function<void(std::uint64_t)> chosen)
    : m_instance(instance), m_settings(settings), m_title(std::move(title)), m_chosen(std::move(chosen)),
      m_model(record)
{}

// The window goes before the font its controls draw with. If it was destroyed with its owner,
// WM_NCDESTROY has set m_window to null and only the font is left.
Win32PlotWindow::~Win32PlotWindow()
{
    if (m_window != nullptr)
        ::DestroyWindow(m_window);
    if (m_font != nullptr)
        ::DeleteObject(m_font);
}

int Win32PlotWindow::scaled(int pixels) const
{
    return ScaleForDpi(pixels, WindowDpi(m_window));
}

HWND Win32PlotWindow::show(HWND owner)
{
    if (m_window == nullptr)
        create(owner);
    ::ShowWindow(m_window, SW_SHOW);
    ::SetForegroundWindow(m_window);
    // Comes after ShowWindow, since refresh does nothing for a hidden window; this is where a
    // window shown again catches up with the record.
    refresh();
    return m_window;
}

void Win32PlotWindow::create(HWND owner)
{
    RegisterConsoleWindowClass(m_instance, WINDOW_CLASS, &RoutedWindowProc<Win32PlotWindow>);
    WNDCLASSEXW canvasClass{};
    canvasClass.cbSize = sizeof canvasClass;
    // A window class is registered once for the process, so a second plot window finds it here and
    // skips the registration.
    if (!::GetClassInfoExW(m_instance, CANVAS_CLASS, &canvasClass)) {
        canvasClass.cbSize = sizeof canvasClass;
        // The redraw styles repaint the whole canvas when its size changes, because the scene is
        // scaled to it. With CS_DBLCLKS the second press of a double click comes as
        // WM_LBUTTONDBLCLK, which handleCanvas leaves to the system, so the release after it does
        // not count as another click.
        canvasClass.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        canvasClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == WM_NCCREATE)
                ::SetWindowLongPtrW(
                    window, GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
            auto* self = reinterpret_cast<Win32PlotWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
            // m_canvas is set only when CreateWindowExW has returned, so messages sent during
            // creation go to the default procedure; handleCanvas works on m_canvas and could not
            // serve them.
            if (self == nullptr || self->m_canvas != window)
                return ::DefWindowProcW(window, message, wParam, lParam);
            return self->handleCanvas(message, wParam, lParam);
        };
        canvasClass.hInstance = m_instance;
        canvasClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32515)) /* IDC_CROSS */;
        canvasClass.lpszClassName = CANVAS_CLASS;
        ::RegisterClassExW(&canvasClass);
    }
    m_window = ::CreateWindowExW(0, WINDOW_CLASS, m_title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                 scaled(820), scaled(480), owner, nullptr, m_instance, this);
    const auto child = [this](const wchar_t* className, const std::wstring& text, DWORD style, int id,
                              DWORD extended = 0) {
        // Only the canvas gets this object as its creation parameter, which its window procedure
        // stores at WM_NCCREATE.
        return ::CreateWindowExW(extended, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10,
                                 m_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance,
                                 id == ID_CANVAS ? this : nullptr);
    };
    // Each label comes before the control it names: the mnemonic and screen readers reach it.
    child(L"STATIC", ui(UiText::PlotPatternLabel), SS_LEFT, ID_PATTERN_LABEL);
    // The field starts with the kept pattern, and applyPattern below reads it from there into the
    // model.
    HWND pattern =
        child(L"EDIT", m_settings.string(PATTERN_SETTING), WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, ID_PATTERN);
    ::SendMessageW(pattern, EM_SETCUEBANNER, TRUE,
                   reinterpret_cast<LPARAM>(ui(UiText::PlotPatternPlaceholder).c_str()));
    child(L"BUTTON", ui(UiText::PlotFollow), WS_TABSTOP | BS_AUTOCHECKBOX, ID_FOLLOW);
    child(L"STATIC", ui(UiText::PlotValueFrom), SS_LEFT, ID_FROM_LABEL);
    child(L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, ID_FROM);
    child(L"STATIC", ui(UiText::PlotValueTo), SS_LEFT, ID_TO_LABEL);
    child(L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, ID_TO);
    child(L"BUTTON", ui(UiText::PlotAutoScale), WS_TABSTOP | BS_PUSHBUTTON, ID_AUTO);
    child(L"BUTTON", ui(UiText::PlotExportPng), WS_TABSTOP | BS_PUSHBUTTON, ID_PNG);
    child(L"BUTTON", ui(UiText::PlotExportCsv), WS_TABSTOP | BS_PUSHBUTTON, ID_CSV);
    // The canvas is named as the screen reader reads it: its window text.
    m_canvas = child(CANVAS_CLASS, ui(UiText::PlotCanvasName), WS_TABSTOP, ID_CANVAS, WS_EX_CLIENTEDGE);
    child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_CROSSHAIR);
    child(L"STATIC", L"", SS_RIGHT | SS_NOPREFIX, ID_LET_GO);
    // The order counts: minimumFrame and layout measure with the font, and layout also needs the
    // model's let-go text, which applyPattern may change.
    makeFonts();
    PlaceNextTo(owner, m_window, NextTo::Below, minimumFrame());
    applyPattern();
    layout();
}

void Win32PlotWindow::makeFonts()
{
    m_font = SetMessageFont(m_window, m_font);
}

SIZE Win32PlotWindow::minimumFrame() const
{
    // The second row whole (the scale's fields and the three buttons), and a plot of some use.
    const TextMeasure measure(m_window, m_font);
    // Follows the second row in layout: two fields of ten zeros, six gaps, two labels and three
    // buttons. At 96 DPI with a zero 7 wide, labels of 30 and 20 and button texts of 60, 70 and
    // 70, it is 12 + 140 + 36 + 50 + 260 = 498.
    int width = 2 * scaled(MARGIN) + 20 * measure.width(L"0") + 6 * scaled(GAP);
    for (UiText text : {UiText::PlotValueFrom, UiText::PlotValueTo})
        width += measure.width(ui(text));
    for (UiText text : {UiText::PlotAutoScale, UiText::PlotExportPng, UiText::PlotExportCsv})
        width += measure.width(ui(text)) + scaled(20);
    // Three rows and twelve text lines for the plot: with a line of 16 at 96 DPI, 12 + 72 + 192 =
    // 276.
    const int height = 2 * scaled(MARGIN) + 3 * (measure.lineHeight() + scaled(8)) + 12 * measure.lineHeight();
    RECT frame{0, 0, width, height};
    ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

// Measured with the font that paint selects, so the model's hit tests and the drawn labels agree
// on sizes.
PlotMetrics Win32PlotWindow::metrics() const
{
    const TextMeasure measure(m_canvas, m_font);
    return {measure.width(L"0"), measure.lineHeight()};
}

// The two rows go down from the top and the status line up from the bottom, and the canvas gets
// the rest, at least one line high. For a client height of 480 and a line of 16 at 96 DPI, the
// second row is at 36, the canvas at 66, the status line at 458, and the canvas is 458 - 6 - 66 =
// 386 high.
void Win32PlotWindow::layout()
{
    RECT client{};
    ::GetClientRect(m_window, &client);
    const TextMeasure measure(m_window, m_font);
    const int line = measure.lineHeight();
    const int margin = scaled(MARGIN);
    const int gap = scaled(GAP);
    const int row = line + scaled(8);
    const auto place = [&](int id, int x, int y, int width, int height) {
        ::MoveWindow(::GetDlgItem(m_window, id), x, y, width, height, TRUE);
    };
    const auto textWidth = [&](UiText text) { return measure.width(ui(text)); };
    const auto buttonWidth = [&](UiText text) { return textWidth(text) + scaled(20); };
    // First row: the pattern takes what the follow switch leaves.
    int x = margin;
    // A row is 8 higher than a text line, so moving the label down by 4 sets its text level with
    // the field's.
    place(ID_PATTERN_LABEL, x, margin + scaled(4), textWidth(UiText::PlotPatternLabel), line);
    x += textWidth(UiText::PlotPatternLabel) + gap;
    const int followWidth = textWidth(UiText::PlotFollow) + scaled(24);
    // Below 60 (at 96 DPI) the field stops shrinking.
    place(ID_PATTERN, x, margin, std::max<int>(client.right - x - gap - followWidth - margin, scaled(60)), row);
    place(ID_FOLLOW, client.right - margin - followWidth, margin, followWidth, row);
    // Second row: the fixed scale, then the exports on the right.
    const int second = margin + row + gap;
    x = margin;
    for (const auto& [label, field] : {std::pair{ID_FROM_LABEL, ID_FROM}, std::pair{ID_TO_LABEL, ID_TO}}) {
        const int labelWidth = textWidth(label == ID_FROM_LABEL ? UiText::PlotValueFrom : UiText::PlotValueTo);
        place(label, x, second + scaled(4), labelWidth, line);
        x += labelWidth + gap;
        place(field, x, second, measure.width(L"0") * 10, row);
        x += measure.width(L"0") * 10 + gap;
    }
    place(ID_AUTO, x, second, buttonWidth(UiText::PlotAutoScale), row);
    const int csvWidth = buttonWidth(UiText::PlotExportCsv);
    const int pngWidth = buttonWidth(UiText::PlotExportPng);
    place(ID_CSV, client.right - margin - csvWidth, second, csvWidth, row);
    place(ID_PNG, client.right - margin - csvWidth - gap - pngWidth, second, pngWidth, row);
    // The canvas, then the status line.
    const int top = second + row + gap;
    const int statusTop = client.bottom - margin - line;
    ::MoveWindow(m_canvas, margin, top, std::max<int>(client.right - 2 * margin, 1),
                 std::max(statusTop - gap - top, line), TRUE);
    // The text on the right takes the width it needs and the crosshair text the remainder, which
    // is why showState lays out again when the let-go text changes.
    const int letGoWidth = measure.width(fromUtf8(m_model.letGoText()));
    place(ID_LET_GO, client.right - margin - letGoWidth, statusTop, letGoWidth, line);
    place(ID_CROSSHAIR, margin, statusTop, std::max<int>(client.right - 2 * margin - letGoWidth - gap, 0), line);
}

bool Win32PlotWindow::translate(MSG* message)
{
    // The canvas takes its own keys (arrows, +, -, space, Home); Enter in a field applies it.
    if (m_window == nullptr || message->hwnd == m_canvas)
        return false;
    return TranslateForWindow(m_window, nullptr, message);
}

// The tests run in this order so that a hidden window costs the model no work. True means that
// something new was there and a repaint has been asked for.
bool Win32PlotWindow::refresh()
{
    if (m_window == nullptr || !::IsWindowVisible(m_window) || !m_model.refresh())
        return false;
    showState();
    return true;
}

// The setting is written only after the model has accepted the pattern, so a faulty one is never
// kept for the next run. Its error takes the status line, and the controls and the canvas are left
// as they are.
void Win32PlotWindow::applyPattern()
{
    const std::wstring pattern = textOf(::GetDlgItem(m_window, ID_PATTERN));
    std::string error;
    if (!m_model.setPatterns({toUtf8(pattern)}, &error)) {
        setStatus(fromUtf8(error));
        return;
    }
    m_settings.setString(PATTERN_SETTING, pattern);
    setStatus(L"");
    showState();
}

void Win32PlotWindow::applyValueRange()
{
    std::string error;
    if (!m_model.setValueRangeText(toUtf8(textOf(::GetDlgItem(m_window, ID_FROM))),
                                   toUtf8(textOf(::GetDlgItem(m_window, ID_TO))), &error))
        setStatus(fromUtf8(error));
    // Runs after an error too: fields without the focus go back to the range the model holds.
    showState();
}

// Errors and the crosshair's values share this one control, so the next mouse move over the canvas
// replaces an error.
void Win32PlotWindow::setStatus(const std::wstring& text)
{
    ::SetDlgItemTextW(m_window, ID_CROSSHAIR, text.c_str());
}

std::wstring Win32PlotWindow::crosshairText() const
{
    return textOf(::GetDlgItem(m_window, ID_CROSSHAIR));
}

// To be called after a change to the model, as controls and canvas do not follow it by themselves.
void Win32PlotWindow::showState()
{
    ::CheckDlgButton(m_window, ID_FOLLOW, m_model.following() ? BST_CHECKED : BST_UNCHECKED);
    const auto [from, to] = m_model.valueRangeText();
    HWND focus = ::GetFocus();
    for (const auto& [id, text] : {std::pair{ID_FROM, from}, std::pair{ID_TO, to}}) {
        HWND field = ::GetDlgItem(m_window, id);
        // The field being typed in is left alone, or a refresh would overwrite half a number;
        // comparing first spares the other one a needless redraw.
        if (field != focus && textOf(field) != fromUtf8(text))
            ::SetWindowTextW(field, fromUtf8(text).c_str());
    }
    const std::wstring letGo = fromUtf8(m_model.letGoText());
    if (textOf(::GetDlgItem(m_window, ID_LET_GO)) != letGo) {
        ::SetDlgItemTextW(m_window, ID_LET_GO, letGo.c_str());
        layout();
    }
    ::InvalidateRect(m_canvas, nullptr, FALSE);
}

void Win32PlotWindow::onCommand(int id, int code)
{
    switch (id) {
    // A field is applied when the focus leaves it, so text just typed counts before a button
    // clicked next does its work.
    case ID_PATTERN:
        if (code == EN_KILLFOCUS)
            applyPattern();
        break;
    case ID_FROM:
    case ID_TO:
        if (code == EN_KILLFOCUS)
            applyValueRange();
        break;
    // Enter leaves the focus where it is and no EN_KILLFOCUS comes, so both the pattern and the
    // range are applied here.
    case IDOK: // Enter in a field
        applyPattern();
        applyValueRange();
        break;
    case ID_FOLLOW:
        // An automatic checkbox has already switched itself when the click is reported, so its new
        // state is read and passed on; showState then sets it to what the model really does.
        m_model.setFollowing(::IsDlgButtonChecked(m_window, ID_FOLLOW) == BST_CHECKED);
        showState();
        break;
    case ID_AUTO:
        // No value stands for no fixed range; showState then writes the model's range texts into
        // the fields.
        m_model.setValueRange(std::nullopt);
        showState();
        break;
    case ID_PNG: exportAs(true); break;
    case ID_CSV: exportAs(false); break;
    // Sent as WM_CLOSE, so Escape hides the window in the same way as its close button.
    case IDCANCEL: ::SendMessageW(m_window, WM_CLOSE, 0, 0); break;
    default: break;
    }
}

LRESULT Win32PlotWindow::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SIZE:
        // Both this message and WM_GETMINMAXINFO arrive during CreateWindowExW, before there are
        // controls to place or a font to measure with.
        if (m_canvas != nullptr)
            layout();
        return 0;
    case WM_GETMINMAXINFO:
        if (m_canvas != nullptr)
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {minimumFrame().cx, minimumFrame().cy};
        return 0;
    case WM_DPICHANGED: {
        // The font is renewed first, because the move may bring a WM_SIZE that lays out with it.
        makeFonts();
        TakeSuggestedPlace(m_window, lParam);
        layout();
        return 0;
    }
    case WM_COMMAND: onCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_ACTIVATE:
        // The focus comes back to where it was, the pattern field the first time, as in a dialog.
        if (LOWORD(wParam) == WA_INACTIVE) {
            // Only a focus inside this window is remembered, so m_focus is null until the window
            // has once been left with one of its controls focused.
            if (HWND focus = ::GetFocus(); focus != nullptr && ::IsChild(m_window, focus))
                m_focus = focus;
        } else {
            ::SetFocus(m_focus != nullptr ? m_focus : ::GetDlgItem(m_window, ID_PATTERN));
        }
        return 0;
    case WM_CLOSE:
        ::ShowWindow(m_window, SW_HIDE); // kept with its pattern and view for the next time
        return 0;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        m_window = nullptr;
        // The canvas was destroyed before its parent's last message, so its handle is dropped
        // along with the frame's.
        m_canvas = nullptr;
        return 0;
    default: return ::DefWindowProcW(m_window, message, wParam, lParam);
    }
}

LRESULT Win32PlotWindow::handleCanvas(UINT message, WPARAM wParam, LPARAM lParam)
{
    RECT client{};
    ::GetClientRect(m_canvas, &client);
    const int width = client.right;
    const int height = client.bottom;
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paintStruct;
        HDC dc = ::BeginPaint(m_canvas, &paintStruct);
        // Drawn off screen, then put up at once: no flicker however many lines.
        HDC memory = ::CreateCompatibleDC(dc);
        // At least one pixel each way, so that there is a bitmap to draw on even when the canvas
        // has no area.
        HBITMAP bitmap = ::CreateCompatibleBitmap(dc, std::max(width, 1), std::max(height, 1));
        // The bitmap that was there is put back before the deletions below, since GDI does not
        // delete an object still selected into a device context.
        HGDIOBJ previous = ::SelectObject(memory, bitmap);
        paint(memory, {width, height});
        ::BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
        ::SelectObject(memory, previous);
        ::DeleteObject(bitmap);
        ::DeleteDC(memory);
        ::EndPaint(m_canvas, &paintStruct);
        return 0;
    }
    // Claims the erasing as done: paint fills the whole area itself, and an erase before it would
    // flicker.
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    // Gaining or losing the focus changes only the focus rectangle, which paint draws.
    case WM_SETFOCUS:
    case WM_KILLFOCUS: ::InvalidateRect(m_canvas, nullptr, FALSE); return 0;
    case WM_LBUTTONDOWN:
        ::SetFocus(m_canvas);
        ::SetCapture(m_canvas);
        // m_pressed stays at the press to measure how far the mouse has gone, while m_last moves
        // along with each pan.
        m_pressed = m_last = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        m_pressing = true;
        m_dragging = false;
        return 0;
    case WM_MOUSEMOVE: {
        const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const PlotMetrics measures = metrics();
        // The button's own state is asked as well, so a press whose release never came here does
        // not go on dragging.
        if (m_pressing && (wParam & MK_LBUTTON) != 0) {
            // The distance is the sum of both directions: from (100, 100) to (103, 102) is 5. Once
            // passed, m_dragging holds until the release, so coming back to the start does not
            // make it a click. The first pan starts from the press, so the distance covered before
            // the threshold is not lost.
            if (std::abs(at.x - m_pressed.x) + std::abs(at.y - m_pressed.y) > PlotModel::dragThreshold(measures))
                m_dragging = true;
            if (m_dragging) {
                m_model.pan(at.x - m_last.x, at.y - m_last.y, measures, width, height);
                m_last = at;
                showState();
            }
        }
        setStatus(fromUtf8(m_model.crosshairText(measures, width, height, at.x, at.y, PlotModel::hitRadius(measures))));
        // Windows sends WM_MOUSELEAVE once for each request, so it is asked for again at each
        // move.
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, m_canvas, 0};
        ::TrackMouseEvent(&track);
        return 0;
    }
    case WM_MOUSELEAVE: setStatus(L""); return 0;
    case WM_LBUTTONUP: {
        ::ReleaseCapture();
        // Only a press that began on the canvas and never became a drag is a click.
        const bool click = m_pressing && !m_dragging;
        m_pressing = m_dragging = false;
        if (!click)
            return 0;
        const PlotMetrics measures = metrics();
        const auto chosen = m_model.click(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), PlotModel::hitRadius(measures),
                                          measures, width, height);
        ::InvalidateRect(m_canvas, nullptr, FALSE);
        // A value comes back only when the click hit something to choose. The callback runs last,
        // when the press is already settled and the repaint asked for.
        if (chosen && m_chosen)
            m_chosen(*chosen);
        return 0;
    }
    case WM_MOUSEWHEEL: {
        // The wheel message gives screen coordinates, unlike the other mouse messages here, so
        // they are converted before the model zooms around them.
        POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ::ScreenToClient(m_canvas, &at);
        // WHEEL_DELTA is 120 a notch, so a delta of 240 passes 2 steps and -120 passes -1.
        m_model.wheel(GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA, at.x, at.y,
                      (GET_KEYSTATE_WPARAM(wParam) & MK_CONTROL) != 0, metrics(), width, height);
        showState();
        return 0;
    }
    case WM_KEYDOWN: {
        PlotKey key;
        switch (wParam) {
        case VK_ADD:
        case VK_OEM_PLUS: key = PlotKey::ZoomIn; break;
        case VK_SUBTRACT:
        case VK_OEM_MINUS: key = PlotKey::ZoomOut; break;
        case VK_LEFT: key = PlotKey::Earlier; break;
        case VK_RIGHT: key = PlotKey::Later; break;
        case VK_UP: key = PlotKey::Higher; break;
        case VK_DOWN: key = PlotKey::Lower; break;
        case VK_SPACE: key = PlotKey::PauseOrFollow; break;
        case VK_HOME: key = PlotKey::Reset; break;
        // translate keeps the canvas's keys away from dialog navigation, so Tab has to move the
        // focus here, backwards with Shift.
        case VK_TAB:
            ::SetFocus(::GetNextDlgTabItem(m_window, m_canvas, (::GetKeyState(VK_SHIFT) & 0x8000) != 0));
            return 0;
        default: return ::DefWindowProcW(m_canvas, message, wParam, lParam);
        }
        m_model.press(key, (::GetKeyState(VK_CONTROL) & 0x8000) != 0, metrics(), width, height);
        showState();
        return 0;
    }
    default: return ::DefWindowProcW(m_canvas, message, wParam, lParam);
    }
}

// Draws one scene from back to front: background, grid, frame and labels, then the series clipped
// to the plot, the legend and the focus. It takes its size as an argument and leaves the device
// context's pen and font as it found them, so any context will do.
void Win32PlotWindow::paint(HDC dc, SIZE size) const
{
    const PlotMetrics measures = metrics();
    const PlotScene scene = m_model.scene(measures, size.cx, size.cy);
    const COLORREF ink = ::GetSysColor(COLOR_WINDOWTEXT);
    const COLORREF grid = ::GetSysColor(COLOR_BTNSHADOW);
    RECT all{0, 0, size.cx, size.cy};
    ::FillRect(dc, &all, ::GetSysColorBrush(COLOR_WINDOW));
    HGDIOBJ oldFont = ::SelectObject(dc, m_font);
    ::SetBkMode(dc, TRANSPARENT);
    const PlotRect& a = scene.area;
    const int line = measures.lineHeight;
    HPEN gridPen = ::CreatePen(PS_SOLID, 1, grid);
    HGDIOBJ oldPen = ::SelectObject(dc, gridPen);
    for (const PlotTick& tick : scene.timeTicks) {
        ::MoveToEx(dc, tick.at, a.top, nullptr);
        ::LineTo(dc, tick.at, a.top + a.height);
    }
    for (const PlotTick& tick : scene.valueTicks) {
        ::MoveToEx(dc, a.left, tick.at, nullptr);
        ::LineTo(dc, a.left + a.width, tick.at);
    }
    // Selected together with an empty brush, so that Rectangle draws only the outline and does not
    // paint over the grid.
    HPEN inkPen = ::CreatePen(PS_SOLID, 1, ink);
    ::SelectObject(dc, inkPen);
    ::SelectObject(dc, ::GetStockObject(NULL_BRUSH));
    ::Rectangle(dc, a.left, a.top, a.left + a.width, a.top + a.height);
    ::SetTextColor(dc, ink);
    for (const PlotTick& tick : scene.timeTicks) {
        const std::wstring label = fromUtf8(tick.label);
        // The box reaches 100 characters to each side of the tick and the text is centred in it,
        // so the label stands under its tick whatever its length.
        RECT box{tick.at - 100 * measures.charWidth, a.top + a.height + 2, tick.at + 100 * measures.charWidth,
                 a.top + a.height + 2 + line};
        ::DrawTextW(dc, label.c_str(), -1, &box, DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
    }
    for (const PlotTick& tick : scene.valueTicks) {
        const std::wstring label = fromUtf8(tick.label);
        // Ends 4 pixels left of the plot. For a tick at 100 and a line of 16 it runs from 92 to
        // 109, which centres the text on the tick.
        RECT box{0, tick.at - line / 2, a.left - 4, tick.at + line / 2 + 1};
        ::DrawTextW(dc, label.c_str(), -1, &box, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    // The lines, clipped to the plot.
    ::IntersectClipRect(dc, a.left, a.top, a.left + a.width, a.top + a.height);
    // A sixteenth of the line height, rounded, and at least 1: a line of 16 gives 24 / 16 = 1, one
    // of 24 gives 32 / 16 = 2. Lines thus grow with the font on a screen of higher DPI.
    const int thickness = std::max(1, (line + 8) / 16);
    for (const PlotLine& series : scene.lines) {
        HPEN pen = ::CreatePen(PS_SOLID, thickness, colourOf(series.colour));
        ::SelectObject(dc, pen);
        std::vector<POINT> points;
        points.reserve(series.points.size());
        for (const auto& [x, y] : series.points)
            points.push_back({x, y});
        // A polyline needs two points, so a series with only one is shown as a small circle.
        if (points.size() == 1)
            ::Ellipse(dc, points[0].x - 2, points[0].y - 2, points[0].x + 3, points[0].y + 3);
        else if (!points.empty())
            ::Polyline(dc, points.data(), static_cast<int>(points.size()));
        ::SelectObject(dc, inkPen);
        ::DeleteObject(pen);
    }
    // Dropped places are short marks, twice as thick as the series, that rise half a text line
    // from the plot's lower edge.
    HPEN droppedPen = ::CreatePen(PS_SOLID, 2 * thickness, colourOf(PLOT_DROPPED_COLOUR));
    ::SelectObject(dc, droppedPen);
    for (const int x : scene.dropped) {
        ::MoveToEx(dc, x, a.top + a.height - 1, nullptr);
        ::LineTo(dc, x, a.top + a.height - 1 - line / 2);
    }
    ::SelectObject(dc, inkPen);
    ::DeleteObject(droppedPen);
    ::SelectClipRgn(dc, nullptr);
    // Drawn after the clipping is lifted, since the legend's boxes need not lie inside the plot.
    // An entry not shown has both its swatch and its name in the grid's colour.
    for (const PlotLegendEntry& entry : scene.legend) {
        const RECT box{entry.box.left, entry.box.top, entry.box.left + entry.box.width,
                       entry.box.top + entry.box.height};
        const int middle = (box.top + box.bottom) / 2;
        // A bar one line height long and 3 pixels high at the middle of the entry; the name begins
        // 4 pixels after it.
        RECT swatch{box.left, middle - 1, box.left + line, middle + 2};
        HBRUSH brush = ::CreateSolidBrush(entry.shown ? colourOf(entry.colour) : grid);
        ::FillRect(dc, &swatch, brush);
        ::DeleteObject(brush);
        ::SetTextColor(dc, entry.shown ? ink : grid);
        RECT text{box.left + line + 4, box.top, box.right, box.bottom};
        const std::wstring name = fromUtf8(entry.name);
        ::DrawTextW(dc, name.c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    // Despite its name, scene.empty is a text: the message put in the middle of the plot when
    // there is one.
    if (!scene.empty.empty()) {
        ::SetTextColor(dc, grid);
        RECT box{a.left, a.top, a.left + a.width, a.top + a.height};
        const std::wstring text = fromUtf8(scene.empty);
        ::DrawTextW(dc, text.c_str(), -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    if (m_canvas != nullptr && ::GetFocus() == m_canvas) {
        RECT focus{1, 1, size.cx - 1, size.cy - 1};
        ::DrawFocusRect(dc, &focus);
    }
    ::SelectObject(dc, oldPen);
    ::SelectObject(dc, oldFont);
    ::DeleteObject(gridPen);
    ::DeleteObject(inkPen);
}

// Paints the plot anew at the canvas's present size and writes it as a PNG. Steps stop at the
// first failure, whose code becomes the error text; error must not be null.
bool Win32PlotWindow::exportPng(const std::wstring& path, std::wstring* error)
{
    RECT client{};
    ::GetClientRect(m_canvas, &client);
    const SIZE size{std::max<LONG>(client.right, 1), std::max<LONG>(client.bottom, 1)};
    HDC screen = ::GetDC(m_canvas);
    HDC memory = ::CreateCompatibleDC(screen);
    // Made to match the screen and not the new memory context, which still holds a one-bit bitmap
    // and would give a black and white picture.
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, size.cx, size.cy);
    ::ReleaseDC(m_canvas, screen);
    // Taken out again right after painting, so the bitmap is no longer selected when the Imaging
    // Component reads it.
    HGDIOBJ previous = ::SelectObject(memory, bitmap);
    paint(memory, size);
    ::SelectObject(memory, previous);
    ::DeleteDC(memory);
    // The Imaging Component writes the PNG; COM is started for it if the thread has not yet.
    const HRESULT started = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The block after this ends the COM pointers' lives before CoUninitialize, as a Release after
    // it would reach into a library already let go.
    HRESULT result = S_OK;
    {
        Com<IWICImagingFactory> factory;
        Com<IWICBitmap> image;
        Com<IWICStream> stream;
        Com<IWICBitmapEncoder> encoder;
        Com<IWICBitmapFrameEncode> frame;
        // Stores each result and says whether to go on. As && stops at the first false, result
        // ends up with the code of the step that failed, or of the last one.
        const auto step = [&result](HRESULT done) { return SUCCEEDED(result = done); };
        // The order is the encoder's: stream, encoder, frame, source, then the frame's Commit
        // before the encoder's. Alpha is ignored because GDI drawing does not keep it.
        const bool written =
            step(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(&factory))) &&
            step(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &image)) &&
            step(factory->CreateStream(&stream)) && step(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) &&
            step(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
            step(encoder->Initialize(stream.p, WICBitmapEncoderNoCache)) &&
            step(encoder->CreateNewFrame(&frame, nullptr)) && step(frame->Initialize(nullptr)) &&
            step(frame->WriteSource(image.p, nullptr)) && step(frame->Commit()) && step(encoder->Commit());
        (void)written;
    }
    // S_FALSE, for a thread that had COM started already, counts as success and has to be balanced
    // too; a thread started in another mode gives a failure and is left alone.
    if (SUCCEEDED(started))
        ::CoUninitialize();
    ::DeleteObject(bitmap);
    if (FAILED(result)) {
        wchar_t code[32];
        // Eight hexadecimal digits, so a denied access reads 0x80070005.
        std::swprintf(code, 32, L"0x%08lX", static_cast<unsigned long>(result));
        *error = code;
        return false;
    }
    return true;
}

bool Win32PlotWindow::exportCsv(const std::wstring& path, std::wstring* error) const
{
    const std::string csv = m_model.csv();
    // Binary mode writes the model's line ends as they are.
    FILE* file = ::_wfopen(path.c_str(), L"wb");
    const bool written = file != nullptr && std::fwrite(csv.data(), 1, csv.size(), file) == csv.size();
    // The order of the tests matters: a file that did not open is not closed, and one that did is
    // closed even after a failed write. Closing flushes the buffer, so a full disk may show only
    // there.
    if (file == nullptr || std::fclose(file) != 0 || !written) {
        *error = fromUtf8(UiString(file == nullptr ? UiText::CannotBeOpened : UiText::CannotBeWritten));
        return false;
    }
    return true;
}

void Win32PlotWindow::exportAs(bool png)
{
    FileQuestion question;
    question.filters = UiString(png ? UiText::PlotPngFilter : UiText::PlotCsvFilter);
    std::wstring title = ui(png ? UiText::PlotExportPng : UiText::PlotExportCsv);
    // The button's text doubles as the dialog's title, where the & marking its mnemonic would be
    // shown as a character.
    std::erase(title, L'&');
    question.title = title;
    question.start = png ? L"velmora-plot.png" : L"velmora-series.csv";
    question.extension = png ? L"png" : L"csv";
    question.saving = true;
    const std::wstring path = AskForFile(m_window, question);
    // An empty path means no file was chosen, which is no error and gives no message.
    if (path.empty())
        return;
    std::wstring error;
    if (!(png ? exportPng(path, &error) : exportCsv(path, &error)))
        ::MessageBoxW(m_window, fromUtf8(UiFormat(UiText::CannotSave, {toUtf8(path), toUtf8(error)})).c_str(),
                      m_title.c_str(), MB_OK | MB_ICONWARNING);
}
