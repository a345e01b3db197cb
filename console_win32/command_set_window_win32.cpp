#include "command_set_window_win32.h"

#include "console_model.h"
#include "dialog_templates.h"
#include "wide_text.h"
#include "window_places.h"

#include <commdlg.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"velmoraCommandSet";
constexpr const wchar_t* FILE_FILTER = L"Command sets (*.txt)\0*.txt\0All files (*.*)\0*.*\0";
constexpr int MARGIN = 8;
constexpr int BUTTON_HEIGHT = 26;
constexpr int LABEL_HEIGHT = 18;

// The edit control breaks lines at CR LF; files and the set's reader use LF.
std::wstring withCrLf(const std::wstring& text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            out += L'\r';
        out += text[i];
    }
    return out;
}

std::wstring withoutCr(const std::wstring& text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n'))
            out += text[i];
    return out;
}

struct Button {
    int id;
    const wchar_t* text;
};
constexpr Button BUTTONS[] = {
    {Win32CommandSetWindow::ID_OPEN, L"&Open..."},       {Win32CommandSetWindow::ID_SAVE, L"&Save"},
    {Win32CommandSetWindow::ID_SAVE_AS, L"Save &as..."}, {Win32CommandSetWindow::ID_RUN, L"&Run (F5)"},
    {Win32CommandSetWindow::ID_RUN_LINE, L"Send &line"}, {Win32CommandSetWindow::ID_STOP, L"S&top (Esc)"},
};

} // namespace

Win32CommandSetWindow::Win32CommandSetWindow(HINSTANCE instance, ConsoleModel& model, const RegistrySettings& settings)
    : m_instance(instance), m_model(model), m_settings(settings)
{}

Win32CommandSetWindow::~Win32CommandSetWindow()
{
    if (m_window != nullptr)
        ::DestroyWindow(m_window);
    if (m_keys != nullptr)
        ::DestroyAcceleratorTable(m_keys);
    if (m_font != nullptr)
        ::DeleteObject(m_font);
}

HWND Win32CommandSetWindow::show(HWND owner)
{
    if (m_window == nullptr)
        create(owner);
    ::ShowWindow(m_window, SW_SHOW);
    ::SetForegroundWindow(m_window);
    ::SetFocus(::GetDlgItem(m_window, ID_EDITOR));
    return m_window;
}

void Win32CommandSetWindow::create(HWND owner)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32CommandSetWindow::windowProc;
    windowClass.hInstance = m_instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)) /* IDC_ARROW */;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = WINDOW_CLASS;
    windowClass.hIcon = static_cast<HICON>(
        ::LoadImageW(m_instance, MAKEINTRESOURCEW(IDR_APP_ICON), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    ::RegisterClassExW(&windowClass); // fails harmlessly when a window before this one registered it

    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        m_font = ::CreateFontIndirectW(&metrics.lfMessageFont);

    // Owned by the console: it stays above it, and goes with it.
    m_window = ::CreateWindowExW(0, WINDOW_CLASS, L"velmora commands", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 560, 400, owner, nullptr, m_instance, this);
    const auto child = [this](const wchar_t* className, const wchar_t* text, DWORD style, int id) {
        HWND control = ::CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, m_window,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
        if (m_font != nullptr)
            ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
        return control;
    };
    for (const Button& button : BUTTONS)
        child(L"BUTTON", button.text, WS_TABSTOP | BS_PUSHBUTTON, button.id);
    // The label before the editor is what a screen reader announces for it.
    child(L"STATIC", L"Command set, a step a line:", SS_LEFT, ID_LABEL);
    HWND editor = child(L"EDIT", L"",
                        WS_TABSTOP | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                            ES_AUTOHSCROLL | ES_WANTRETURN | ES_NOHIDESEL,
                        ID_EDITOR);
    child(L"STATIC", L"Ready", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_STATUS);
    ::EnableWindow(::GetDlgItem(m_window, ID_STOP), FALSE);
    ::SetWindowLongPtrW(editor, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_editorProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(editor, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32CommandSetWindow::editorProc)));

    ACCEL keys[] = {
        {FVIRTKEY, VK_F5, ID_RUN},           {FVIRTKEY | FCONTROL, VK_RETURN, ID_RUN_LINE},
        {FVIRTKEY, VK_ESCAPE, ID_STOP},      {FVIRTKEY | FCONTROL, 'O', ID_OPEN},
        {FVIRTKEY | FCONTROL, 'S', ID_SAVE},
    };
    m_keys = ::CreateAcceleratorTableW(keys, static_cast<int>(std::size(keys)));

    m_path = m_settings.string(PATH_SETTING);
    setText(m_settings.string(TEXT_SETTING));
    if (!m_settings.restorePlacement(PLACEMENT_SETTING, m_window, SW_HIDE) && owner != nullptr) {
        // Below the console where there is room, beside it otherwise, so neither covers the other.
        RECT console{};
        RECT frame{};
        ::GetWindowRect(owner, &console);
        ::GetWindowRect(m_window, &frame);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        ::GetMonitorInfoW(::MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor);
        const RECT& work = monitor.rcWork;
        const WindowPlaces places =
            PlaceBelow({work.left, work.top, work.right - work.left, work.bottom - work.top},
                       {console.left, console.top, console.right - console.left, console.bottom - console.top},
                       frame.right - frame.left, frame.bottom - frame.top);
        ::SetWindowPos(owner, nullptr, places.console.x, places.console.y, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::SetWindowPos(m_window, nullptr, places.window.x, places.window.y, places.window.width, places.window.height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
    }
    layout();
}

bool Win32CommandSetWindow::translate(MSG* message)
{
    if (m_window == nullptr || (message->hwnd != m_window && !::IsChild(m_window, message->hwnd)))
        return false;
    return ::TranslateAcceleratorW(m_window, m_keys, message) != 0 || ::IsDialogMessageW(m_window, message);
}

LRESULT CALLBACK Win32CommandSetWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Win32CommandSetWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_window = window;
    }
    auto* self = reinterpret_cast<Win32CommandSetWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    return self != nullptr ? self->handle(message, wParam, lParam) : ::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK Win32CommandSetWindow::editorProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<Win32CommandSetWindow*>(::GetWindowLongPtrW(edit, GWLP_USERDATA));
    const LRESULT result = ::CallWindowProcW(self->m_editorProc, edit, message, wParam, lParam);
    // A double click on a line sends that step (after the control has put the caret there).
    if (message == WM_LBUTTONDBLCLK)
        self->runLine();
    return result;
}

LRESULT Win32CommandSetWindow::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SIZE: layout(); return 0;
    case WM_COMMAND:
        // The editor's notifications carry its identifier too; only menu, key and button commands act.
        if (HIWORD(wParam) == 0 || HIWORD(wParam) == 1)
            onCommand(LOWORD(wParam));
        return 0;
    case WM_CLOSE:
        // Closing the window ends its run; the window is only hidden, so its set stays as it was.
        m_model.stopRun();
        remember();
        ::ShowWindow(m_window, SW_HIDE);
        return 0;
    case WM_DESTROY: remember(); return 0;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        m_window = nullptr;
        return 0;
    default: return ::DefWindowProcW(m_window, message, wParam, lParam);
    }
}

void Win32CommandSetWindow::layout()
{
    RECT client{};
    ::GetClientRect(m_window, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    int x = MARGIN;
    for (const Button& button : BUTTONS) {
        const int buttonWidth = button.id == ID_OPEN || button.id == ID_SAVE_AS || button.id == ID_STOP ? 90 : 80;
        ::MoveWindow(::GetDlgItem(m_window, button.id), x, MARGIN, buttonWidth, BUTTON_HEIGHT, TRUE);
        x += buttonWidth + 4;
    }
    const int labelTop = MARGIN + BUTTON_HEIGHT + MARGIN;
    ::MoveWindow(::GetDlgItem(m_window, ID_LABEL), MARGIN, labelTop, width - 2 * MARGIN, LABEL_HEIGHT, TRUE);
    const int editorTop = labelTop + LABEL_HEIGHT;
    const int statusTop = height - MARGIN - LABEL_HEIGHT;
    ::MoveWindow(::GetDlgItem(m_window, ID_EDITOR), MARGIN, editorTop, width - 2 * MARGIN,
                 std::max(statusTop - MARGIN / 2 - editorTop, 20), TRUE);
    ::MoveWindow(::GetDlgItem(m_window, ID_STATUS), MARGIN, statusTop, width - 2 * MARGIN, LABEL_HEIGHT, TRUE);
}

void Win32CommandSetWindow::onCommand(int id)
{
    switch (id) {
    case ID_OPEN: openFile(); break;
    case ID_SAVE: saveFile(m_path.empty()); break;
    case ID_SAVE_AS: saveFile(true); break;
    case ID_RUN: run(); break;
    case ID_RUN_LINE: runLine(); break;
    case ID_STOP:
    case IDCANCEL: stop(); break; // Escape, as the dialog manager sends it
    default: break;
    }
}

std::wstring Win32CommandSetWindow::text() const
{
    HWND editor = ::GetDlgItem(m_window, ID_EDITOR);
    std::wstring value(static_cast<std::size_t>(::GetWindowTextLengthW(editor)) + 1, L'\0');
    value.resize(
        static_cast<std::size_t>(std::max(::GetWindowTextW(editor, value.data(), static_cast<int>(value.size())), 0)));
    return withoutCr(value);
}

void Win32CommandSetWindow::setText(const std::wstring& text)
{
    ::SetDlgItemTextW(m_window, ID_EDITOR, withCrLf(text).c_str());
}

std::wstring Win32CommandSetWindow::statusText() const
{
    wchar_t buffer[1024] = {};
    ::GetDlgItemTextW(m_window, ID_STATUS, buffer, 1024);
    return buffer;
}

void Win32CommandSetWindow::setStatus(const std::wstring& text)
{
    ::SetDlgItemTextW(m_window, ID_STATUS, text.c_str());
}

bool Win32CommandSetWindow::load(const std::wstring& path, std::wstring* error)
{
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    if (!file) {
        *error = L"cannot be opened";
        return false;
    }
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        *error = L"cannot be read";
        return false;
    }
    setText(fromUtf8(bytes));
    m_path = path;
    remember();
    return true;
}

bool Win32CommandSetWindow::save(const std::wstring& path, std::wstring* error)
{
    const std::string bytes = toUtf8(text());
    std::ofstream file(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        *error = L"cannot be written";
        return false;
    }
    m_path = path;
    remember();
    return true;
}

bool Win32CommandSetWindow::run()
{
    return start(text());
}

bool Win32CommandSetWindow::runLine()
{
    HWND editor = ::GetDlgItem(m_window, ID_EDITOR);
    const auto line = static_cast<int>(::SendMessageW(editor, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0));
    const std::wstring all = text();
    std::size_t begin = 0;
    for (int i = 0; i < line; ++i) {
        const std::size_t next = all.find(L'\n', begin);
        if (next == std::wstring::npos)
            return start(L"");
        begin = next + 1;
    }
    const std::size_t end = all.find(L'\n', begin);
    // The line alone, behind empty lines, so messages still name its line in the file.
    return start(std::wstring(static_cast<std::size_t>(line), L'\n') +
                 all.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin));
}

bool Win32CommandSetWindow::start(const std::wstring& text)
{
    std::string error;
    auto steps = ParseCommandSet(toUtf8(text), &error);
    if (!steps) {
        setStatus(L"Not run: " + fromUtf8(error));
        return false;
    }
    if (steps->empty()) {
        setStatus(L"Nothing to run");
        return false;
    }
    remember();
    m_steps = std::move(*steps);
    ::EnableWindow(::GetDlgItem(m_window, ID_STOP), TRUE);
    setStatus(L"Running");
    m_model.runSteps(m_steps);
    return true;
}

void Win32CommandSetWindow::stop()
{
    m_model.stopRun();
}

void Win32CommandSetWindow::showProgress(const RunProgress& progress)
{
    if (m_window == nullptr || !m_model.running())
        return; // a report that arrives after the end
    const std::string step = progress.step < m_steps.size() ? m_steps[progress.step].label(progress.step)
                                                            : std::to_string(progress.step + 1);
    wchar_t seconds[32];
    std::swprintf(seconds, std::size(seconds), L"%.1f", static_cast<double>(progress.elapsed.count()) / 1000.0);
    setStatus(std::to_wstring(progress.step + 1) + L" of " + std::to_wstring(m_steps.size()) + L" steps: " +
              fromUtf8(step) + L", sent " + std::to_wstring(progress.count) + L" times \u00B7 " + seconds + L" s");
}

void Win32CommandSetWindow::showFinished(const RunOutcome& outcome)
{
    if (m_window == nullptr)
        return;
    ::EnableWindow(::GetDlgItem(m_window, ID_STOP), FALSE);
    switch (outcome.result) {
    case RunOutcome::Result::Finished: setStatus(L"Done: " + std::to_wstring(m_steps.size()) + L" steps"); break;
    case RunOutcome::Result::Stopped: setStatus(L"Stopped: " + fromUtf8(outcome.message)); break;
    default: setStatus(L"Failed: " + fromUtf8(outcome.message)); break;
    }
}

void Win32CommandSetWindow::remember()
{
    if (m_window == nullptr)
        return;
    m_settings.setString(PATH_SETTING, m_path);
    m_settings.setString(TEXT_SETTING, text());
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (::IsWindowVisible(m_window) && ::GetWindowPlacement(m_window, &placement))
        m_settings.setPlacement(PLACEMENT_SETTING, placement);
}

void Win32CommandSetWindow::openFile()
{
    const std::wstring path = choosePath(false);
    if (path.empty())
        return;
    if (std::wstring error; !load(path, &error))
        ::MessageBoxW(m_window, (L"Cannot open " + path + L": " + error).c_str(), L"velmora commands",
                      MB_OK | MB_ICONWARNING);
}

void Win32CommandSetWindow::saveFile(bool askForPath)
{
    const std::wstring target = askForPath ? choosePath(true) : m_path;
    if (target.empty())
        return;
    if (std::wstring error; !save(target, &error))
        ::MessageBoxW(m_window, (L"Cannot save " + target + L": " + error).c_str(), L"velmora commands",
                      MB_OK | MB_ICONWARNING);
}

std::wstring Win32CommandSetWindow::choosePath(bool forSaving)
{
    wchar_t path[MAX_PATH] = {};
    if (forSaving)
        m_path.copy(path, MAX_PATH - 1);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_window;
    dialog.lpstrFilter = FILE_FILTER;
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = forSaving ? L"Save the command set" : L"Open a command set";
    dialog.lpstrDefExt = L"txt";
    dialog.Flags = forSaving ? OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    const BOOL chosen = forSaving ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog);
    return chosen ? std::wstring(path) : std::wstring();
}
