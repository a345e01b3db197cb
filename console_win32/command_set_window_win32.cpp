/*
 * Lets the user edit a command set as text and run it. Buttons, accelerator keys and a double
 * click in the editor lead to calls on m_commands, which is handed the editor's text as UTF-8 for
 * saving and running and answers through statusChanged. The same object is the model's view and
 * its store, so kept values come from and go to the registry here. The window is made on the first
 * show and only hidden on close. Text crosses two borders each way: CR LF in the control against
 * LF outside, and UTF-16 against UTF-8.
 */
#include "command_set_window_win32.h"

#include "file_dialog_win32.h"
#include "plot_window_win32.h"

#include "console_model.h"
#include "dialog_templates.h"
#include "ui_text.h"
#include "wide_text.h"
#include "window_geometry_win32.h"
#include "window_places.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"velmoraCommandSet";
// Measures at 96 DPI, scaled to the window's DPI.
constexpr int MARGIN = 8;
constexpr int GAP = 4;
// Added once to a button's measured text width, so a centred text has 8 on each side at 96 DPI.
constexpr int BUTTON_PADDING = 16;
// A floor for the client width that counts only while the buttons' row is narrower than this plus
// its margins.
constexpr int MIN_EDITOR_WIDTH = 300;
constexpr int MIN_EDITOR_HEIGHT = 120;

// The edit control breaks lines at CR LF; files and the set's reader use LF.
std::wstring withCrLf(const std::wstring& text)
{
    // A CR is added only before an LF that has none, so "a\nb" gains one and "a\r\nb" stays as it
    // is; the test for i == 0 keeps text[i - 1] from reading before the start.
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            out += L'\r';
        out += text[i];
    }
    return out;
}

// The way back from the control: a CR goes only when an LF follows it, so "a\r\nb" becomes "a\nb"
// while a CR standing alone is kept as text.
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
    UiText text;
};
// The order here is the order from left to right and the Tab order. Creation, layout and the
// minimum size all walk this table, so a new button needs an entry here and a case in onCommand.
constexpr Button BUTTONS[] = {
    {Win32CommandSetWindow::ID_OPEN, UiText::CommandsOpen},
    {Win32CommandSetWindow::ID_SAVE, UiText::CommandsSave},
    {Win32CommandSetWindow::ID_SAVE_AS, UiText::CommandsSaveAs},
    {Win32CommandSetWindow::ID_RUN, UiText::CommandsRunSet},
    {Win32CommandSetWindow::ID_RUN_LINE, UiText::CommandsRunLine},
    {Win32CommandSetWindow::ID_STOP, UiText::CommandsStop},
};

} // namespace

// The model gets this object as both view and store. m_commands is the last member declared, so
// the settings reference and the null window handle are already set should the model call back
// while it is being built.
Win32CommandSetWindow::Win32CommandSetWindow(HINSTANCE instance, ConsoleModel& model, const RegistrySettings& settings)
    : m_instance(instance), m_model(model), m_settings(settings), m_commands(model, *this, *this)
{}

Win32CommandSetWindow::~Win32CommandSetWindow()
{
    // DestroyWindow sends WM_DESTROY and WM_NCDESTROY before it returns, and handle uses the model
    // and the settings for them, so it runs while the members are alive. The font goes after the
    // controls that draw with it. A window already destroyed along with its owner has left
    // m_window null.
    if (m_window != nullptr)
        ::DestroyWindow(m_window);
    if (m_keys != nullptr)
        ::DestroyAcceleratorTable(m_keys);
    if (m_font != nullptr)
        ::DeleteObject(m_font);
}

// The owner matters only while the window is being made; later calls bring the existing window
// forward and put the focus in the editor.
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
    RegisterConsoleWindowClass(m_instance, WINDOW_CLASS, &RoutedWindowProc<Win32CommandSetWindow>);

    // Owned by the console: it stays above it, and goes with it.
    m_window =
        ::CreateWindowExW(0, WINDOW_CLASS, fromUtf8(UiString(UiText::CommandsTitle)).c_str(), WS_OVERLAPPEDWINDOW,
                          CW_USEDEFAULT, CW_USEDEFAULT, 560, 400, owner, nullptr, m_instance, this);
    // The font comes before the controls, since child gives it to each one as it is made and the
    // measuring further down needs it too.
    makeFont();
    // Controls start as 10 by 10 at the origin and get their real places from layout. The
    // identifier travels in the menu argument, as Win32 has it for child windows, and comes back
    // through GetDlgItem and WM_COMMAND.
    const auto child = [this](const wchar_t* className, const std::wstring& text, DWORD style, int id) {
        HWND control =
            ::CreateWindowExW(0, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, m_window,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
        if (m_font != nullptr)
            ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
        return control;
    };
    for (const Button& button : BUTTONS)
        child(L"BUTTON", fromUtf8(UiString(button.text)), WS_TABSTOP | BS_PUSHBUTTON, button.id);
    // The label before the editor is what a screen reader announces for it.
    child(L"STATIC", fromUtf8(UiString(UiText::CommandsEditorName)) + L":", SS_LEFT | SS_NOPREFIX, ID_LABEL);
    // ES_WANTRETURN makes Enter break the line instead of pressing a default button under dialog
    // navigation, and ES_NOHIDESEL keeps the selection visible while a button has the focus.
    // ES_AUTOHSCROLL turns word wrap off, which runLine relies on.
    HWND editor = child(L"EDIT", L"",
                        WS_TABSTOP | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                            ES_AUTOHSCROLL | ES_WANTRETURN | ES_NOHIDESEL,
                        ID_EDITOR);
    child(L"STATIC", fromUtf8(m_commands.status()), SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_STATUS);
    ::EnableWindow(::GetDlgItem(m_window, ID_STOP), FALSE);
    ::SetWindowLongPtrW(editor, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // editorProc takes the object from the editor's user data at each message, so the pointer is
    // stored before the procedure is swapped. The control's own procedure is kept because
    // editorProc still passes everything on to it.
    m_editorProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(editor, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32CommandSetWindow::editorProc)));

    // These carry the buttons' identifiers, so a key and its button take the same way through
    // onCommand.
    ACCEL keys[] = {
        {FVIRTKEY, VK_F5, ID_RUN},           {FVIRTKEY | FCONTROL, VK_RETURN, ID_RUN_LINE},
        {FVIRTKEY, VK_ESCAPE, ID_STOP},      {FVIRTKEY | FCONTROL, 'O', ID_OPEN},
        {FVIRTKEY | FCONTROL, 'S', ID_SAVE},
    };
    m_keys = ::CreateAcceleratorTableW(keys, static_cast<int>(std::size(keys)));

    setText(fromUtf8(m_commands.keptText()));
    // Never smaller than its buttons need, at any DPI.
    const SIZE minimum = minimumClientSize();
    // Sizes of the client area; AdjustWindowRectEx adds the frame, because SetWindowPos takes the
    // outer size.
    RECT wanted{0, 0, std::max<LONG>(minimum.cx, scaled(544)), std::max<LONG>(minimum.cy, scaled(360))};
    ::AdjustWindowRectEx(&wanted, WS_OVERLAPPEDWINDOW, FALSE, 0);
    ::SetWindowPos(m_window, nullptr, 0, 0, wanted.right - wanted.left, wanted.bottom - wanted.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT minimumFrame{0, 0, minimum.cx, minimum.cy};
    ::AdjustWindowRectEx(&minimumFrame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    // The remembered place is tried first, and only when that returns false is the window put next
    // to its owner. SW_HIDE leaves the showing to show. Both ways get the minimum as an outer
    // size.
    if (!m_settings.restorePlacement(
            PLACEMENT_SETTING, m_window, SW_HIDE,
            {minimumFrame.right - minimumFrame.left, minimumFrame.bottom - minimumFrame.top}) &&
        owner != nullptr) {
        PlaceNextTo(owner, m_window, NextTo::Below,
                    {minimumFrame.right - minimumFrame.left, minimumFrame.bottom - minimumFrame.top});
    }
    // Called outright, because a WM_SIZE comes only when the size really changes and the controls
    // would otherwise stay at 10 by 10.
    layout();
}

int Win32CommandSetWindow::scaled(int pixels) const
{
    return ScaleForDpi(pixels, WindowDpi(m_window));
}

void Win32CommandSetWindow::makeFont()
{
    // The message font at the window's DPI, made again when the window moves to a screen of another DPI.
    m_font = SetMessageFont(m_window, m_font);
}

// Repeats the arithmetic of layout, so the two change together. At 96 DPI with six texts 50 wide,
// the row is 8 + 6 * (50 + 16 + 4) = 428 and the width 436, more than the editor's 316.
SIZE Win32CommandSetWindow::minimumClientSize() const
{
    // The buttons' row as the font measures their texts, and an editor of a useful size below it.
    const TextMeasure measure(m_window, m_font);
    int row = scaled(MARGIN);
    for (const Button& button : BUTTONS)
        row += measure.width(fromUtf8(UiString(button.text))) + scaled(BUTTON_PADDING) + scaled(GAP);
    const int line = measure.lineHeight();
    const int buttonHeight = line + scaled(10);
    const int width = std::max(row + scaled(MARGIN), scaled(MIN_EDITOR_WIDTH) + 2 * scaled(MARGIN));
    // With a line height of 16 at 96 DPI this is 8 + 26 + 8 + 16 + 120 + 16 + 16 = 210, from which
    // layout gives the editor 122.
    const int height =
        scaled(MARGIN) + buttonHeight + scaled(MARGIN) + line + scaled(MIN_EDITOR_HEIGHT) + line + 2 * scaled(MARGIN);
    return {width, height};
}

bool Win32CommandSetWindow::translate(MSG* message)
{
    return TranslateForWindow(m_window, m_keys, message);
}

// An edit control sends its parent no notification of a double click, so the editor's procedure is
// replaced to see it. The control's result is returned unchanged.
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
    case WM_GETMINMAXINFO: {
        RECT frame{0, 0, 0, 0};
        // This message already arrives while the window is being created; until the editor exists
        // the system's own limits stand.
        if (m_window == nullptr || ::GetDlgItem(m_window, ID_EDITOR) == nullptr)
            return 0;
        const SIZE minimum = minimumClientSize();
        frame.right = minimum.cx;
        frame.bottom = minimum.cy;
        ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
        auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        limits->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
        return 0;
    }
    case WM_DPICHANGED: {
        // The screen's DPI changed (or the window moved to another screen): the suggested rectangle keeps
        // its size in the new DPI, the font is made again and everything laid out anew.
        makeFont();
        // The new font is in place before the move, as the resize may bring a WM_SIZE whose layout
        // measures with it. The layout after it covers a move that keeps the size.
        TakeSuggestedPlace(m_window, lParam);
        layout();
        return 0;
    }
    // A button's click has 0 in the high word (BN_CLICKED) and an accelerator 1, while the edit
    // control's codes start at 0x0100.
    case WM_COMMAND:
        // The editor's notifications carry its identifier too; only menu, key and button commands act.
        if (HIWORD(wParam) == 0 || HIWORD(wParam) == 1)
            onCommand(LOWORD(wParam));
        return 0;
    case WM_CLOSE:
        // Closing the window ends its run; the window is only hidden, so its set stays as it was.
        m_commands.close(toUtf8(text()));
        // Comes before the hiding, because rememberPlacement passes over a hidden window.
        rememberPlacement();
        ::ShowWindow(m_window, SW_HIDE);
        return 0;
    case WM_DESTROY:
        // Child windows still exist during WM_DESTROY, so the editor's text can be read here for
        // the last time.
        keep(m_commands.path(), toUtf8(text()));
        rememberPlacement();
        return 0;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        // The null handle tells the destructor that nothing is left to destroy, and statusChanged
        // that there is nothing to update.
        m_window = nullptr;
        return 0;
    default: return ::DefWindowProcW(m_window, message, wParam, lParam);
    }
}

// Buttons and label are placed from the top, the status line from the bottom, and the editor gets
// what lies between, at least one line. With a height of 360 and a line of 16 at 96 DPI the editor
// starts at 60, the status line at 336, and the editor is 336 - 4 - 60 = 272 high.
void Win32CommandSetWindow::layout()
{
    RECT client{};
    ::GetClientRect(m_window, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    const TextMeasure measure(m_window, m_font);
    const int line = measure.lineHeight();
    const int margin = scaled(MARGIN);
    const int buttonHeight = line + scaled(10);
    int x = margin;
    for (const Button& button : BUTTONS) {
        const int buttonWidth = measure.width(fromUtf8(UiString(button.text))) + scaled(BUTTON_PADDING);
        ::MoveWindow(::GetDlgItem(m_window, button.id), x, margin, buttonWidth, buttonHeight, TRUE);
        x += buttonWidth + scaled(GAP);
    }
    const int labelTop = margin + buttonHeight + margin;
    ::MoveWindow(::GetDlgItem(m_window, ID_LABEL), margin, labelTop, width - 2 * margin, line, TRUE);
    const int editorTop = labelTop + line + scaled(2);
    const int statusTop = height - margin - line;
    ::MoveWindow(::GetDlgItem(m_window, ID_EDITOR), margin, editorTop, width - 2 * margin,
                 std::max(statusTop - margin / 2 - editorTop, line), TRUE);
    ::MoveWindow(::GetDlgItem(m_window, ID_STATUS), margin, statusTop, width - 2 * margin, line, TRUE);
}

void Win32CommandSetWindow::onCommand(int id)
{
    switch (id) {
    case ID_OPEN: openFile(); break;
    // A set that has no path yet is asked for one, just as with Save As.
    case ID_SAVE: saveFile(m_commands.path().empty()); break;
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
    // One more than the length, for the terminating null. The reported length can be larger than
    // the text, so the string is then cut to the count really copied.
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
    // A status longer than 1023 characters is cut here.
    wchar_t buffer[1024] = {};
    ::GetDlgItemTextW(m_window, ID_STATUS, buffer, 1024);
    return buffer;
}

// The model may report while no window exists, and then the report is dropped. The running flag
// alone decides whether Stop can be pressed.
void Win32CommandSetWindow::statusChanged(const std::string& status, bool running)
{
    if (m_window == nullptr)
        return;
    ::SetDlgItemTextW(m_window, ID_STATUS, fromUtf8(status).c_str());
    ::EnableWindow(::GetDlgItem(m_window, ID_STOP), running ? TRUE : FALSE);
}

std::string Win32CommandSetWindow::keptPath() const
{
    return toUtf8(m_settings.string(PATH_SETTING));
}

std::string Win32CommandSetWindow::keptText() const
{
    return toUtf8(m_settings.string(TEXT_SETTING));
}

// This is the plot window's own setting, so the model sees the pattern that window last accepted.
std::string Win32CommandSetWindow::seriesPattern() const
{
    return toUtf8(m_settings.string(Win32PlotWindow::PATTERN_SETTING));
}

void Win32CommandSetWindow::keep(const std::string& path, const std::string& text)
{
    m_settings.setString(PATH_SETTING, fromUtf8(path));
    m_settings.setString(TEXT_SETTING, fromUtf8(text));
}

void Win32CommandSetWindow::rememberPlacement()
{
    if (m_window != nullptr && ::IsWindowVisible(m_window))
        m_settings.rememberPlacement(PLACEMENT_SETTING, m_window);
}

// The editor's text is replaced only after the model has read the file; on failure it stays, and
// error, which must not be null, gets the reason.
bool Win32CommandSetWindow::load(const std::wstring& path, std::wstring* error)
{
    std::string message;
    const std::optional<std::string> set = m_commands.load(toUtf8(path), &message);
    if (!set) {
        *error = fromUtf8(message);
        return false;
    }
    setText(fromUtf8(*set));
    return true;
}

bool Win32CommandSetWindow::save(const std::wstring& path, std::wstring* error)
{
    std::string message;
    if (!m_commands.save(toUtf8(path), toUtf8(text()), &message)) {
        *error = fromUtf8(message);
        return false;
    }
    return true;
}

bool Win32CommandSetWindow::run()
{
    return m_commands.run(toUtf8(text()));
}

bool Win32CommandSetWindow::runLine()
{
    HWND editor = ::GetDlgItem(m_window, ID_EDITOR);
    // With -1 the control answers for the line of the caret, or of the selection's start, counted
    // from 0. As lines do not wrap, that number is also the line's index in the text.
    const auto line = ::SendMessageW(editor, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0);
    return m_commands.runLine(toUtf8(text()), static_cast<std::size_t>(std::max<LRESULT>(line, 0)));
}

void Win32CommandSetWindow::stop()
{
    m_commands.stop();
}

void Win32CommandSetWindow::openFile()
{
    const std::wstring path = choosePath(false);
    if (path.empty())
        return;
    if (std::wstring error; !load(path, &error))
        ::MessageBoxW(m_window, error.c_str(), fromUtf8(UiString(UiText::CommandsTitle)).c_str(),
                      MB_OK | MB_ICONWARNING);
}

void Win32CommandSetWindow::saveFile(bool askForPath)
{
    // An empty target means the dialog gave no path, and nothing is written.
    const std::wstring target = askForPath ? choosePath(true) : fromUtf8(m_commands.path());
    if (target.empty())
        return;
    if (std::wstring error; !save(target, &error))
        ::MessageBoxW(m_window, error.c_str(), fromUtf8(UiString(UiText::CommandsTitle)).c_str(),
                      MB_OK | MB_ICONWARNING);
}

std::wstring Win32CommandSetWindow::choosePath(bool forSaving)
{
    FileQuestion question;
    question.filters = UiString(UiText::CommandsFileFilter);
    question.title = fromUtf8(UiString(forSaving ? UiText::CommandsSaveTitle : UiText::CommandsOpenTitle));
    if (forSaving)
        question.start = fromUtf8(m_commands.path());
    question.extension = L"txt";
    question.saving = forSaving;
    return AskForFile(m_window, question);
}
