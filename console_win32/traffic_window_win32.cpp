/*
 * Shows a session record as a virtual list with a hex dump of the focused row, and keeps it
 * current by comparing the record's version on a timer. Window messages enter through handle,
 * which passes commands to onCommand and the list's requests to onNotify; the list stores no text
 * and has its cells made from m_rows when it asks. One class serves two kinds of window: the live
 * one works on a record it is given, a recording's window owns its record, and m_ownRecord being
 * set tells them apart. The window is created at the first show and hidden on close, so its state
 * lasts between showings.
 */
#include "traffic_window_win32.h"

#include "dialog_templates.h"
#include "file_dialog_win32.h"
#include "ui_text.h"
#include "wide_text.h"
#include "window_geometry_win32.h"
#include "window_places.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"velmoraTraffic";
constexpr UINT_PTR REFRESH_TIMER = 1;
// Measures at 96 DPI, scaled to the window's DPI.
constexpr int MARGIN = 6;
constexpr int GAP = 6;

std::wstring ui(UiText text)
{
    return fromUtf8(UiString(text));
}

// Column widths in digits of the list's font, as on Linux.
constexpr int COLUMN_DIGITS[] = {14, 10, 7, 12, 10, 40};

// The edit control breaks lines at CR LF.
std::wstring withCrLf(const std::string& text)
{
    std::wstring out;
    // An LF gets a CR in front, so "a\nb" becomes "a\r\nb". The text must come with bare LFs: a CR
    // LF already in it would turn into CR CR LF.
    for (wchar_t c : fromUtf8(text)) {
        if (c == L'\n')
            out += L'\r';
        out += c;
    }
    return out;
}

} // namespace

// The live window. It keeps references to record and settings, so both must outlive it, and
// m_ownRecord stays null. No window exists until show is called.
Win32TrafficWindow::Win32TrafficWindow(HINSTANCE instance, SessionRecord& record, const RegistrySettings& settings,
                                       std::function<void(bool)> paced)
    : m_instance(instance), m_record(record), m_settings(settings), m_paced(std::move(paced)), m_rows(record)
{}

// A recording's window. m_record is bound to what m_ownRecord holds, so recording must not be null
// and m_ownRecord must stay declared before m_record: members are initialised in the order of
// their declaration, not of this list.
Win32TrafficWindow::Win32TrafficWindow(HINSTANCE instance, std::unique_ptr<SessionRecord> recording,
                                       const RegistrySettings& settings, std::wstring title)
    : m_instance(instance), m_ownRecord(std::move(recording)), m_record(*m_ownRecord), m_title(std::move(title)),
      m_settings(settings), m_rows(m_record)
{}

// Opens path in a window of its own, owned by m_opened, and gives that window, or null when no
// record could be read. The pointer holds only until a later call finds that window hidden and
// erases it. With tell false no message box appears and m_problem alone keeps what went wrong.
Win32TrafficWindow* Win32TrafficWindow::openRecording(const std::wstring& path, bool tell)
{
    // Recordings closed before (hidden, as every traffic window is) go now.
    std::erase_if(m_opened, [](const std::unique_ptr<Win32TrafficWindow>& window) {
        // A minimised window still counts as visible to Windows and is kept; closing hides a
        // window, which makes it go here.
        return window->m_window == nullptr || !::IsWindowVisible(window->m_window);
    });
    OpenedRecording opened = OpenRecording(toUtf8(path));
    // Taken whether or not a record came back: a recording may open and still have a problem to
    // report, in which case the message box belongs to the new window.
    m_problem = fromUtf8(opened.problem);
    Win32TrafficWindow* window = nullptr;
    if (opened.record) {
        m_opened.push_back(std::unique_ptr<Win32TrafficWindow>(
            new Win32TrafficWindow(m_instance, std::move(opened.record), m_settings, fromUtf8(opened.title))));
        window = m_opened.back().get();
        // Set before the window is shown, because showPlot puts this name in the plot's title.
        window->m_recordingName = std::filesystem::path(path).filename().wstring();
        window->show(m_window);
    }
    if (tell && !m_problem.empty())
        ::MessageBoxW(window != nullptr ? window->m_window : m_window, m_problem.c_str(),
                      ui(UiText::TrafficTitle).c_str(), MB_OK | MB_ICONWARNING);
    return window;
}

void Win32TrafficWindow::openRecordingAs()
{
    FileQuestion question;
    question.filters = UiString(UiText::RecordingFilter);
    question.title = ui(UiText::OpenRecordingTitle);
    if (const std::wstring path = AskForFile(m_window, question); !path.empty())
        openRecording(path);
}

// The plot window is made at the first call and used again afterwards, so its title is fixed then.
// Its callback holds this, which is sound because the destructor lets the plot go before anything
// else.
Win32PlotWindow& Win32TrafficWindow::showPlot()
{
    if (!m_plot) {
        const std::wstring title = m_ownRecord
                                       ? fromUtf8(UiFormat(UiText::PlotRecordingTitle, {toUtf8(m_recordingName)}))
                                       : ui(UiText::PlotTitle);
        m_plot =
            std::make_unique<Win32PlotWindow>(m_instance, m_record, m_settings, title, [this](std::uint64_t sequence) {
                if (selectFrame(sequence))
                    ::SetForegroundWindow(m_window);
            });
    }
    m_plot->show(m_window);
    return *m_plot;
}

// Moves selection and focus to the row of the event with this number, as a click in the plot asks.
// A filter that hides the row is cleared first. False when there is no window yet or the record
// has no such row even unfiltered.
bool Win32TrafficWindow::selectFrame(std::uint64_t sequence)
{
    if (m_window == nullptr)
        return false;
    ::ShowWindow(m_window, SW_SHOW);
    // The rows may lag the record by a tick: brought up to date first, so a point just drawn has its row.
    m_seenVersion = UINT64_MAX;
    // refresh leaves early for a hidden window or an unchanged version, so the window is shown and
    // the seen version overwritten before this call.
    refresh();
    auto row = m_rows.rowOf(sequence);
    if (!row && m_rows.filtered()) {
        ::SetDlgItemTextW(m_window, ID_FILTER, L"");
        ::SendDlgItemMessageW(m_window, ID_DIRECTION, CB_SETCURSEL, 0, 0);
        // CB_SETCURSEL sends no CBN_SELCHANGE, so the reset direction takes effect only through
        // this call.
        filterChanged();
        row = m_rows.rowOf(sequence);
    }
    if (!row)
        return false;
    const int item = static_cast<int>(*row);
    // Index -1 addresses all rows: the old selection goes first, and the found row ends up the
    // only one selected.
    ListView_SetItemState(m_list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    ListView_SetItemState(m_list, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    ListView_EnsureVisible(m_list, item, FALSE);
    showSelected();
    return true;
}

Win32TrafficWindow::~Win32TrafficWindow()
{
    m_plot.reset(); // it reads the record, which may be this window's own
    // Destroying the window sends WM_DESTROY and WM_NCDESTROY through handle while the members
    // still exist. The fonts are deleted afterwards, when no control uses them any longer.
    if (m_window != nullptr)
        ::DestroyWindow(m_window);
    if (m_keys != nullptr)
        ::DestroyAcceleratorTable(m_keys);
    for (HFONT font : {m_font, m_fixedFont}) {
        if (font != nullptr)
            ::DeleteObject(font);
    }
}

// A missing value reads as an empty string, so pacing is on until "0" has been stored.
bool Win32TrafficWindow::pacedSetting(const RegistrySettings& settings)
{
    return settings.string(PACE_SETTING) != L"0";
}

// owner counts only at the first call, which creates the window; later calls just bring the same
// one back.
HWND Win32TrafficWindow::show(HWND owner)
{
    if (m_window == nullptr)
        create(owner);
    ::ShowWindow(m_window, SW_SHOW);
    ::SetForegroundWindow(m_window);
    // Catches up at once with what the record took in while the window was hidden, instead of
    // waiting for the next tick.
    refresh();
    return m_window;
}

int Win32TrafficWindow::scaled(int pixels) const
{
    return ScaleForDpi(pixels, WindowDpi(m_window));
}

// The order of steps matters: makeFonts gives its fonts to the children it finds, so they are
// created before it, and minimumFrame and layout measure with those fonts, so they come after it.
void Win32TrafficWindow::create(HWND owner)
{
    RegisterConsoleWindowClass(m_instance, WINDOW_CLASS, &RoutedWindowProc<Win32TrafficWindow>);

    // A popup belongs to the menu it is appended to, and the menu goes with the window it is
    // attached to, so none of them is destroyed by hand.
    m_menu = ::CreateMenu();
    // The text after a tab is only a label. The keys work through the accelerator table further
    // down, and the two must be kept in step.
    HMENU file = ::CreatePopupMenu();
    ::AppendMenuW(file, MF_STRING, ID_OPEN_RECORDING,
                  (ui(UiText::OpenRecordingMenu) + L"\t" + ui(UiText::OpenRecordingShortcut)).c_str());
    ::AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(file, MF_STRING, ID_SAVE_TRANSCRIPT, (ui(UiText::SaveTranscriptMenu) + L"\tCtrl+S").c_str());
    ::AppendMenuW(file, MF_STRING, ID_SAVE_CAPTURE,
                  (ui(UiText::SaveCaptureMenu) + L"\t" + ui(UiText::SaveCaptureShortcut)).c_str());
    ::AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(file, MF_STRING, ID_CLOSE, (ui(UiText::TrafficCloseMenu) + L"\tCtrl+W").c_str());
    HMENU edit = ::CreatePopupMenu();
    ::AppendMenuW(edit, MF_STRING, ID_COPY, (ui(UiText::CopyRowsMenu) + L"\tCtrl+C").c_str());
    ::AppendMenuW(edit, MF_STRING, ID_FIND, (ui(UiText::FindMenu) + L"\tCtrl+F").c_str());
    ::AppendMenuW(edit, MF_SEPARATOR, 0, nullptr);
    // A recording is what it was: nothing to clear.
    ::AppendMenuW(edit, MF_STRING | (m_ownRecord ? MF_GRAYED : 0), ID_CLEAR, ui(UiText::ClearRecordMenu).c_str());
    ::AppendMenuW(m_menu, MF_POPUP, reinterpret_cast<UINT_PTR>(file), ui(UiText::FileMenu).c_str());
    ::AppendMenuW(m_menu, MF_POPUP, reinterpret_cast<UINT_PTR>(edit), ui(UiText::EditMenu).c_str());
    HMENU view = ::CreatePopupMenu();
    ::AppendMenuW(view, MF_STRING, ID_SHOW_PLOT, (ui(UiText::PlotMenu) + L"\t" + ui(UiText::PlotShortcut)).c_str());
    ::AppendMenuW(m_menu, MF_POPUP, reinterpret_cast<UINT_PTR>(view), ui(UiText::ViewMenu).c_str());

    // Owned by the console: it stays above it, and goes with it.
    const std::wstring windowTitle = m_ownRecord ? m_title : ui(UiText::TrafficTitle);
    // Files dropped on it open as recordings.
    m_window =
        ::CreateWindowExW(WS_EX_ACCEPTFILES, WINDOW_CLASS, windowTitle.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, scaled(900), scaled(520), owner, m_menu, m_instance, this);
    // The position and the 10 by 10 size are placeholders until layout moves the control. For a
    // child window the menu parameter carries its id, which GetDlgItem and WM_COMMAND use.
    const auto child = [this](const wchar_t* className, const std::wstring& text, DWORD style, int id) {
        return ::CreateWindowExW(0, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, m_window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
    };
    // Each label comes before the control it names: the mnemonic and screen readers reach it.
    child(L"STATIC", ui(UiText::FilterLabel), SS_LEFT, ID_FILTER_LABEL);
    // TRUE in the cue banner message keeps the hint in sight while the empty field has the focus.
    HWND filter = child(L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, ID_FILTER);
    ::SendMessageW(filter, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(ui(UiText::FilterPlaceholder).c_str()));
    HWND direction =
        child(L"COMBOBOX", ui(UiText::DirectionName), WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, ID_DIRECTION);
    // filterChanged casts the chosen index straight to TrafficDirection, so the order here must
    // match that enum's values.
    for (UiText text : {UiText::ShowAll, UiText::ShowSent, UiText::ShowReceived, UiText::ShowProblems})
        ::SendMessageW(direction, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ui(text).c_str()));
    ::SendMessageW(direction, CB_SETCURSEL, 0, 0);
    if (m_ownRecord) {
        // No console log to pace: where the switch would be, the window says it shows a recording.
        child(L"STATIC", ui(UiText::RecordingBadge), SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE, ID_BADGE);
    } else {
        // BM_SETCHECK sends no command, so putting the stored state in neither writes the setting
        // again nor calls m_paced.
        HWND pace = child(L"BUTTON", ui(UiText::PaceCheck), WS_TABSTOP | BS_AUTOCHECKBOX, ID_PACE);
        ::SendMessageW(pace, BM_SETCHECK, pacedSetting(m_settings) ? BST_CHECKED : BST_UNCHECKED, 0);
    }

    // With LVS_OWNERDATA the list knows only a row count and asks for text through
    // LVN_GETDISPINFO. LVS_SHOWSELALWAYS keeps the selection visible while the filter has the
    // focus. handle takes a non-null m_list as the sign that there are controls to lay out.
    m_list = child(WC_LISTVIEWW, ui(UiText::TrafficTableName),
                   WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS, ID_LIST);
    ListView_SetExtendedListViewStyle(m_list, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (int column = 0; column < static_cast<int>(TrafficColumn::Count); ++column) {
        const std::wstring title = fromUtf8(TrafficColumnTitle(static_cast<TrafficColumn>(column)));
        LVCOLUMNW entry{};
        entry.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        // The structure wants a non-const pointer because it also serves for reading titles back;
        // inserting a column only reads the text.
        entry.pszText = const_cast<wchar_t*>(title.c_str());
        // A provisional width: makeFonts sets the real one from the font.
        entry.cx = 80;
        entry.iSubItem = column;
        ::SendMessageW(m_list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&entry));
    }
    // The dump's label has no named id of its own. layout finds it by the same ID_HEX - 100, so no
    // other control may take that number.
    child(L"STATIC", ui(UiText::HexDumpName) + L":", SS_LEFT | SS_NOPREFIX, ID_HEX - 100);
    child(L"EDIT", L"", WS_TABSTOP | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY, ID_HEX);
    child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_COUNTERS);
    child(L"STATIC", L"", SS_RIGHT | SS_NOPREFIX, ID_LET_GO);
    makeFonts();

    // With FVIRTKEY a letter's code is its capital. The ids are those of the menu items, so both
    // ways end in the same case of onCommand.
    ACCEL keys[] = {
        {FVIRTKEY | FCONTROL, 'S', ID_SAVE_TRANSCRIPT},
        {FVIRTKEY | FCONTROL | FSHIFT, 'S', ID_SAVE_CAPTURE},
        {FVIRTKEY | FCONTROL, 'W', ID_CLOSE},
        {FVIRTKEY | FCONTROL, 'C', ID_COPY},
        {FVIRTKEY | FCONTROL, 'F', ID_FIND},
        {FVIRTKEY | FCONTROL, 'O', ID_OPEN_RECORDING},
        {FVIRTKEY | FCONTROL, 'G', ID_SHOW_PLOT},
    };
    m_keys = ::CreateAcceleratorTableW(keys, static_cast<int>(std::size(keys)));

    // SW_HIDE restores the live window's place without showing it yet; show does that once
    // everything is laid out.
    const SIZE minimum = minimumFrame();
    // A recording's window goes beside the window it was opened from; the live one where it was left.
    if ((m_ownRecord || !m_settings.restorePlacement(PLACEMENT_SETTING, m_window, SW_HIDE, minimum)) &&
        owner != nullptr) {
        // Reached by the live window when nothing could be restored. Without an owner the window
        // stays where Windows put it.
        PlaceNextTo(owner, m_window, NextTo::Beside, minimum);
    }
    // The steps above bring a WM_SIZE only if they change the size; this call covers a window that
    // kept the one it was created with.
    layout();
    ::SetTimer(m_window, REFRESH_TIMER, REFRESH_INTERVAL_MS, nullptr);
}

// The smallest outer size at which the controls still fit. Its sums follow those in layout, so a
// change to the bar or the spacing there has to be made here too.
SIZE Win32TrafficWindow::minimumFrame() const
{
    const TextMeasure measure(m_window, m_font);
    const int line = measure.lineHeight();
    int comboWidth = 0;
    for (UiText text : {UiText::ShowAll, UiText::ShowSent, UiText::ShowReceived, UiText::ShowProblems})
        comboWidth = std::max(comboWidth, measure.width(ui(text)));
    // The bar: label, a filter field of some use, the direction and the pace switch; then a few rows,
    // the hex dump and the status line.
    const int width = 2 * scaled(MARGIN) + measure.width(ui(UiText::FilterLabel)) + scaled(120) + comboWidth +
                      scaled(32) + measure.width(ui(UiText::PaceCheck)) + scaled(24) + 3 * scaled(GAP);
    const int height = 2 * scaled(MARGIN) + line + scaled(8) + 12 * line + 3 * scaled(GAP);
    RECT frame{0, 0, width, height};
    ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, TRUE, 0);
    // AdjustWindowRectEx pushes left and top below zero, so the outer size is the difference and
    // not right and bottom alone.
    return {frame.right - frame.left, frame.bottom - frame.top};
}

// Makes the fonts for the window's present DPI and hands them to the children, at creation and
// after a DPI change. If the system metrics cannot be read, the fonts in use stay.
void Win32TrafficWindow::makeFonts()
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!SystemMetricsForDpi(&metrics, WindowDpi(m_window)))
        return;
    HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont);
    LOGFONTW fixed = metrics.lfMessageFont;
    // The dump's font starts as a copy of the message font, which keeps its size, and becomes
    // fixed pitch so that the hex columns line up.
    fixed.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    ::wcscpy_s(fixed.lfFaceName, L"Courier New");
    HFONT fixedFont = ::CreateFontIndirectW(&fixed);
    for (HWND control = ::GetWindow(m_window, GW_CHILD); control != nullptr;
         control = ::GetWindow(control, GW_HWNDNEXT)) {
        const bool hex = ::GetDlgCtrlID(control) == ID_HEX;
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(hex ? fixedFont : font), FALSE);
    }
    // A control keeps the handle it was given and no copy of the font, so the old fonts may go
    // only after the loop above has replaced them everywhere.
    for (HFONT old : {m_font, m_fixedFont}) {
        if (old != nullptr)
            ::DeleteObject(old);
    }
    m_font = font;
    m_fixedFont = fixedFont;
    // Columns as wide as their digits in this font, and never narrower than their titles.
    const TextMeasure measure(m_list, m_font);
    const int digit = measure.width(L"0");
    // The loop runs over COLUMN_DIGITS: a column added to TrafficColumn without an entry there
    // keeps the width create gave it.
    for (int column = 0; column < static_cast<int>(std::size(COLUMN_DIGITS)); ++column) {
        const int title = measure.width(fromUtf8(TrafficColumnTitle(static_cast<TrafficColumn>(column))));
        // With digits 7 pixels wide the first column gets 14 * 7 = 98, unless its title is wider
        // than 77; a title of 90 makes it 90 + 21 = 111.
        ListView_SetColumnWidth(m_list, column, std::max(digit * COLUMN_DIGITS[column], title + 3 * digit));
    }
}

// Offers a message to the opened recordings first, each of which asks its own in turn, then to the
// plot, and last to this window's keys. The first to take it ends the search with true.
bool Win32TrafficWindow::translate(MSG* message)
{
    for (const auto& opened : m_opened)
        if (opened->translate(message))
            return true;
    if (m_plot && m_plot->translate(message))
        return true;
    return TranslateForWindow(m_window, m_keys, message);
}

LRESULT Win32TrafficWindow::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SIZE:
        // WM_SIZE already arrives while the window is being created, before there are controls to
        // place.
        if (m_list != nullptr)
            layout();
        return 0;
    case WM_GETMINMAXINFO:
        // The tracking size is that of the whole window, which is why minimumFrame counts the
        // frame in. Before the controls exist there is no font to measure with, so Windows' own
        // limits stand.
        if (m_list != nullptr)
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {minimumFrame().cx, minimumFrame().cy};
        return 0;
    case WM_DPICHANGED: {
        // The fonts come first: moving to the suggested place can bring a WM_SIZE, whose layout
        // measures with them. The layout after the move covers one that leaves the size as it was.
        makeFonts();
        TakeSuggestedPlace(m_window, lParam);
        layout();
        return 0;
    }
    case WM_TIMER:
        if (wParam == REFRESH_TIMER)
            refresh();
        return 0;
    case WM_COMMAND: onCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_DROPFILES: {
        const auto drop = reinterpret_cast<HDROP>(wParam);
        // Index 0xFFFFFFFF asks for the number of files instead of a name.
        const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        std::vector<std::wstring> paths;
        for (UINT i = 0; i < count; ++i) {
            // The call with a null buffer gives the length without the terminating null. For
            // C:\a.cap that is 8, so the buffer gets 9 characters and the resize cuts it back to
            // 8.
            std::wstring path(::DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
            path.resize(::DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
            paths.push_back(std::move(path));
        }
        ::DragFinish(drop);
        // The paths were copied out so that the drop could be released first; opening one may wait
        // in a message box.
        for (const std::wstring& path : paths)
            openRecording(path);
        return 0;
    }
    case WM_NOTIFY: return onNotify(reinterpret_cast<NMHDR*>(lParam));
    // The place is stored before hiding because rememberPlacement passes over a hidden window.
    case WM_CLOSE:
        // Only hidden: its filter and place stay for the next time it is shown, and it reads nothing meanwhile.
        rememberPlacement();
        ::ShowWindow(m_window, SW_HIDE);
        return 0;
    case WM_DESTROY:
        ::KillTimer(m_window, REFRESH_TIMER);
        rememberPlacement();
        return 0;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        // Windows also destroys a window together with its owner, without this object asking for
        // it. Cleared handles keep the destructor from destroying it again and refresh from
        // touching a list that is gone.
        m_window = nullptr;
        m_list = nullptr;
        return 0;
    default: return ::DefWindowProcW(m_window, message, wParam, lParam);
    }
}

// Places the controls from the client size and from text widths in the current font. It runs on a
// size or DPI change, and also when the text at the right of the status line changes, as that
// text's width is part of the sums.
void Win32TrafficWindow::layout()
{
    RECT client{};
    ::GetClientRect(m_window, &client);
    const int width = client.right;
    const int height = client.bottom;
    const TextMeasure measure(m_window, m_font);
    const int line = measure.lineHeight();
    const int margin = scaled(MARGIN);
    const int gap = scaled(GAP);
    const int rowHeight = line + scaled(8);
    const int labelWidth = measure.width(ui(UiText::FilterLabel));
    const int paceWidth = m_ownRecord ? measure.width(ui(UiText::RecordingBadge)) + scaled(8)
                                      : measure.width(ui(UiText::PaceCheck)) + scaled(24);
    int comboWidth = 0;
    for (UiText text : {UiText::ShowAll, UiText::ShowSent, UiText::ShowReceived, UiText::ShowProblems})
        comboWidth = std::max(comboWidth, measure.width(ui(text)));
    comboWidth += scaled(32);
    const int letGoWidth = measure.width(fromUtf8(m_rows.letGoText()));

    // The bar: label, filter (taking what is left), direction, pace.
    int x = margin;
    ::MoveWindow(::GetDlgItem(m_window, ID_FILTER_LABEL), x, margin + scaled(4), labelWidth, line, TRUE);
    x += labelWidth + gap;
    // With a client width of 900 at 96 DPI, a label of 40, a direction box of 132 and a switch of
    // 150, x is 52 and the filter gets 900 - 52 - 6 - 132 - 6 - 150 - 6 = 548. The floor of 60
    // keeps it usable in a window too narrow for the bar.
    const int filterWidth = std::max(width - x - gap - comboWidth - gap - paceWidth - margin, scaled(60));
    ::MoveWindow(::GetDlgItem(m_window, ID_FILTER), x, margin, filterWidth, rowHeight, TRUE);
    // A combo box's height includes its dropped list, so the eight rows given below are room for
    // the list and not the height of the closed field.
    x += filterWidth + gap;
    ::MoveWindow(::GetDlgItem(m_window, ID_DIRECTION), x, margin, comboWidth, rowHeight * 8, TRUE);
    x += comboWidth + gap;
    ::MoveWindow(::GetDlgItem(m_window, m_ownRecord ? ID_BADGE : ID_PACE), x, margin, paceWidth, rowHeight, TRUE);

    // The table takes three quarters of what is left, the hex dump the rest; the status line at the bottom.
    const int top = margin + rowHeight + gap;
    const int statusTop = height - margin - line;
    // With a client height of 500 at 96 DPI and lines of 15, top is 35 and statusTop 479, which
    // leaves 479 - 6 - 35 - 15 - 6 = 417. The list takes 312 of it and the dump the other 105. The
    // floor of two lines keeps the heights positive in a very low window.
    const int space = std::max(statusTop - gap - top - line - gap, 2 * line);
    const int listHeight = space * 3 / 4;
    ::MoveWindow(m_list, margin, top, width - 2 * margin, listHeight, TRUE);
    const int hexLabelTop = top + listHeight + gap;
    ::MoveWindow(::GetDlgItem(m_window, ID_HEX - 100), margin, hexLabelTop, width - 2 * margin, line, TRUE);
    const int hexTop = hexLabelTop + line;
    ::MoveWindow(::GetDlgItem(m_window, ID_HEX), margin, hexTop, width - 2 * margin,
                 std::max(statusTop - gap - hexTop, line), TRUE);
    ::MoveWindow(::GetDlgItem(m_window, ID_LET_GO), width - margin - letGoWidth, statusTop, letGoWidth, line, TRUE);
    ::MoveWindow(::GetDlgItem(m_window, ID_COUNTERS), margin, statusTop,
                 std::max(width - 2 * margin - letGoWidth - gap, 0), line, TRUE);
}

// Brings the table up to date with the record, on the timer and whenever show or selectFrame needs
// it. True when the record had changed and the table was in sight.
bool Win32TrafficWindow::refresh()
{
    // The plot looks at the record on this window's timer, whether or not the table is in sight.
    if (m_plot)
        m_plot->refresh();
    if (m_window == nullptr || !::IsWindowVisible(m_window))
        return false;
    const std::uint64_t version = m_record.version();
    if (version == m_seenVersion)
        return false; // nothing new: no redraw, no status
    m_seenVersion = version;
    // Following when the last row is in sight before the update.
    const auto count = static_cast<int>(m_rows.count());
    // The scroll position is read before m_rows.refresh changes the count; afterwards it could no
    // longer be told whether the reader was at the end.
    const int top = ListView_GetTopIndex(m_list);
    const int page = ListView_GetCountPerPage(m_list);
    // Of 100 rows with 20 to a page, a top row of 80 follows (80 + 20 >= 100) and one of 79 does
    // not. An empty list follows, so the first rows scroll along.
    m_following = count == 0 || top + page >= count;
    const TrafficRows::Change change = m_rows.refresh();
    const auto shown = static_cast<int>(m_rows.count());
    if (change.removed > 0) {
        // Every row moved up: the selection and the drawing follow their events.
        ListView_SetItemCountEx(m_list, shown, LVSICF_NOSCROLL);
        ::InvalidateRect(m_list, nullptr, FALSE);
    } else if (change.added > 0) {
        // Rows already there have not changed, so they are not redrawn, and the list does not
        // scroll by itself under someone reading further up.
        ListView_SetItemCountEx(m_list, shown, LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
    } else if (change.lastMayHaveChanged && shown > 0) {
        ListView_RedrawItems(m_list, shown - 1, shown - 1);
    }
    // A reader who has scrolled away from the end is left there, and a changed last row alone
    // moves nothing.
    if (m_following && shown > 0 && (change.added > 0 || change.removed > 0))
        ListView_EnsureVisible(m_list, shown - 1, FALSE);
    // Done for each new version, even when the filter kept the new events out of the table.
    updateStatus();
    return true;
}

void Win32TrafficWindow::updateStatus()
{
    ::SetDlgItemTextW(m_window, ID_COUNTERS, fromUtf8(m_rows.countersText()).c_str());
    const std::wstring letGo = fromUtf8(m_rows.letGoText());
    wchar_t shown[256] = {};
    ::GetDlgItemTextW(m_window, ID_LET_GO, shown, 256);
    // Compared with what the control shows now, so that the whole window is laid out again only
    // when the width of this text may have changed.
    if (letGo != shown) {
        ::SetDlgItemTextW(m_window, ID_LET_GO, letGo.c_str());
        layout();
    }
}

void Win32TrafficWindow::setFilter(TrafficDirection direction, const std::wstring& text)
{
    m_rows.setFilter(direction, toUtf8(text));
    ListView_SetItemCountEx(m_list, static_cast<int>(m_rows.count()), 0);
    ::InvalidateRect(m_list, nullptr, FALSE);
    // Marks the present version as seen: the next refresh leaves early unless the record has
    // changed again.
    m_seenVersion = m_record.version();
    // The focused index may now stand for another event or for none, so the dump is read anew.
    showSelected();
}

void Win32TrafficWindow::filterChanged()
{
    const auto index = ::SendDlgItemMessageW(m_window, ID_DIRECTION, CB_GETCURSEL, 0, 0);
    const int length = ::GetWindowTextLengthW(::GetDlgItem(m_window, ID_FILTER));
    // One more than the length makes room for the terminating null, which the call writes but does
    // not count; the resize takes it off again.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(::GetDlgItemTextW(m_window, ID_FILTER, text.data(), length + 1));
    // CB_GETCURSEL gives -1 when nothing is selected; the clamp makes that 0, the first entry. The
    // four entries take 0 to 3.
    setFilter(static_cast<TrafficDirection>(std::clamp<LRESULT>(index, 0, 3)), text);
}

// Menu items, accelerators and controls arrive here by id. code is looked at only for the filter
// and direction boxes, which also send notifications for things other than a change.
void Win32TrafficWindow::onCommand(int id, int code)
{
    switch (id) {
    case ID_FILTER:
        if (code == EN_CHANGE)
            filterChanged();
        break;
    case ID_DIRECTION:
        if (code == CBN_SELCHANGE)
            filterChanged();
        break;
    case ID_PACE: {
        // An automatic check box has already switched when its click arrives, so this reads the
        // new state.
        const bool paced = ::SendDlgItemMessageW(m_window, ID_PACE, BM_GETCHECK, 0, 0) == BST_CHECKED;
        m_settings.setString(PACE_SETTING, paced ? L"1" : L"0");
        // Calling an empty std::function throws, so a window without a callback only stores the
        // setting.
        if (m_paced)
            m_paced(paced);
        break;
    }
    case ID_OPEN_RECORDING: openRecordingAs(); break;
    case ID_SHOW_PLOT: showPlot(); break;
    case ID_SAVE_TRANSCRIPT: saveAs(false); break;
    case ID_SAVE_CAPTURE: saveAs(true); break;
    case ID_CLOSE:
    // IDCANCEL is what dialog key handling sends for Esc. Both go through WM_CLOSE, so the window
    // is hidden and its place kept.
    case IDCANCEL: ::SendMessageW(m_window, WM_CLOSE, 0, 0); break;
    case ID_COPY: {
        // Ctrl+C in a text field copies its text; elsewhere, the selected rows.
        HWND focus = ::GetFocus();
        if (focus != m_list && focus != nullptr && ::IsChild(m_window, focus)) {
            ::SendMessageW(focus, WM_COPY, 0, 0);
            break;
        }
        const std::wstring text = fromUtf8(selectedTranscript());
        if (!::OpenClipboard(m_window))
            break;
        ::EmptyClipboard();
        // The clipboard's text ends at a null, so the null is copied too: two characters take 3 *
        // 2 = 6 bytes.
        const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes); memory != nullptr) {
            std::copy_n(text.c_str(), text.size() + 1, static_cast<wchar_t*>(::GlobalLock(memory)));
            ::GlobalUnlock(memory);
            // Once SetClipboardData succeeds the memory belongs to the system and must not be
            // freed here; only a refused block is still ours.
            if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr)
                ::GlobalFree(memory);
        }
        ::CloseClipboard();
        break;
    }
    case ID_FIND: {
        // The field's old text is selected whole, so typing replaces it.
        HWND filter = ::GetDlgItem(m_window, ID_FILTER);
        ::SetFocus(filter);
        ::SendMessageW(filter, EM_SETSEL, 0, -1);
        break;
    }
    case ID_CLEAR:
        if (m_ownRecord)
            break; // a recording stays as it was
        m_rows.clear();
        ListView_SetItemCountEx(m_list, 0, 0);
        ::SetDlgItemTextW(m_window, ID_HEX, L"");
        // Read after the clear, so that a version changed by the clear itself does not count as
        // news at the next tick.
        m_seenVersion = m_record.version();
        updateStatus();
        break;
    default: break;
    }
}

LRESULT Win32TrafficWindow::onNotify(NMHDR* header)
{
    if (header->idFrom != ID_LIST)
        return 0;
    switch (header->code) {
    case LVN_GETDISPINFOW: {
        auto* info = reinterpret_cast<NMLVDISPINFOW*>(header);
        if ((info->item.mask & LVIF_TEXT) != 0) {
            // The list uses this pointer after the handler has returned, so the text lives in a
            // member and not in a local. The next request overwrites it.
            m_cell = fromUtf8(m_rows.cell(static_cast<std::size_t>(info->item.iItem),
                                          static_cast<TrafficColumn>(info->item.iSubItem)));
            info->item.pszText = m_cell.data();
        }
        return 0;
    }
    case NM_CUSTOMDRAW: {
        auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
        // The list reports single rows only if asked to at the start of a paint; without this
        // answer the row stage below would not come.
        if (draw->nmcd.dwDrawStage == CDDS_PREPAINT)
            return CDRF_NOTIFYITEMDRAW;
        if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
            // The list still draws the row itself and takes its text colour from clrText, so
            // setting it is enough to show a problem in red.
            if (m_rows.isProblem(static_cast<std::size_t>(draw->nmcd.dwItemSpec)))
                draw->clrText = RGB(0xB0, 0x20, 0x20);
            return CDRF_DODEFAULT;
        }
        return CDRF_DODEFAULT;
    }
    case LVN_ITEMCHANGED: {
        const auto* change = reinterpret_cast<NMLISTVIEW*>(header);
        // The exclusive or leaves the bits that differ, so a notification that changes neither
        // focus nor selection does not rebuild the dump.
        if ((change->uNewState ^ change->uOldState) & (LVIS_FOCUSED | LVIS_SELECTED))
            showSelected();
        return 0;
    }
    default: return 0;
    }
}

void Win32TrafficWindow::showSelected()
{
    // The dump follows the focused row, not the selection: with several rows selected it shows the
    // one with the focus, and with no focused row it is emptied.
    const int row = ListView_GetNextItem(m_list, -1, LVNI_FOCUSED);
    const std::string dump = row >= 0 ? m_rows.hexDump(static_cast<std::size_t>(row)) : std::string();
    ::SetDlgItemTextW(m_window, ID_HEX, withCrLf(dump).c_str());
}

std::wstring Win32TrafficWindow::hexDumpText() const
{
    const int length = ::GetWindowTextLengthW(::GetDlgItem(m_window, ID_HEX));
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(::GetDlgItemTextW(m_window, ID_HEX, text.data(), length + 1));
    return text;
}

std::wstring Win32TrafficWindow::countersText() const
{
    wchar_t text[1024] = {};
    ::GetDlgItemTextW(m_window, ID_COUNTERS, text, 1024);
    return text;
}

std::string Win32TrafficWindow::selectedTranscript() const
{
    std::vector<std::size_t> rows;
    // The search begins after the row it is given, so -1 starts at the top and the rows come out
    // in list order. With nothing selected the list of rows is empty.
    for (int row = ListView_GetNextItem(m_list, -1, LVNI_SELECTED); row >= 0;
         row = ListView_GetNextItem(m_list, row, LVNI_SELECTED))
        rows.push_back(static_cast<std::size_t>(row));
    return m_rows.transcript(rows);
}

// Saves from the record itself, so neither the filter nor the selection narrows the file, unlike a
// copy. error must not be null; it is written only on failure.
bool Win32TrafficWindow::saveTranscript(const std::wstring& path, std::wstring* error) const
{
    std::string message;
    if (!SaveTrafficTranscript(m_record, toUtf8(path), &message)) {
        *error = fromUtf8(message);
        return false;
    }
    return true;
}

bool Win32TrafficWindow::saveCapture(const std::wstring& path, std::wstring* error) const
{
    std::string message;
    if (!SaveTrafficCapture(m_record, toUtf8(path), &message)) {
        *error = fromUtf8(message);
        return false;
    }
    return true;
}

void Win32TrafficWindow::saveAs(bool capture)
{
    FileQuestion question;
    question.filters = UiString(capture ? UiText::CaptureFilter : UiText::TranscriptFilter);
    question.title = ui(capture ? UiText::SaveCaptureTitle : UiText::SaveTranscriptTitle);
    question.start = capture ? L"velmora.pcap" : L"velmora.txt";
    question.extension = capture ? L"pcap" : L"txt";
    question.saving = true;
    const std::wstring path = AskForFile(m_window, question);
    // An empty path means no file was chosen, and nothing is written.
    if (path.empty())
        return;
    std::wstring error;
    const bool saved = capture ? saveCapture(path, &error) : saveTranscript(path, &error);
    if (!saved)
        ::MessageBoxW(m_window, fromUtf8(UiFormat(UiText::CannotSave, {toUtf8(path), toUtf8(error)})).c_str(),
                      ui(UiText::TrafficTitle).c_str(), MB_OK | MB_ICONWARNING);
}

void Win32TrafficWindow::rememberPlacement()
{
    // Only the live window's place is kept: a recording's goes beside the window it came from.
    if (!m_ownRecord && m_window != nullptr && ::IsWindowVisible(m_window))
        m_settings.rememberPlacement(PLACEMENT_SETTING, m_window);
}
