#include "win32_console.h"

#include "dialog_builder_win32.h"
#include "hex_converters.h"
#include "ui_text.h"
#include "wide_text.h"
#include "window_geometry_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>

namespace {

// The screen point a WM_CONTEXTMENU carries, as windowsx.h reads it.
int pointX(LPARAM value)
{
    return static_cast<short>(LOWORD(value));
}
int pointY(LPARAM value)
{
    return static_cast<short>(HIWORD(value));
}

constexpr UINT_PTR LOG_BATCH_TIMER = 1;
constexpr DWORD CONSOLE_STYLE = DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME;
constexpr DWORD ABOUT_STYLE = DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;

INT_PTR CALLBACK aboutProc(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG: return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            ::EndDialog(window, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

} // namespace

Win32Console::Win32Console(HINSTANCE instance, MessageShower shower, std::wstring settingsKey)
    : m_instance(instance), m_shower(shower), m_settings(std::move(settingsKey))
{
    ACCEL windowKeys[] = {{FVIRTKEY | FCONTROL, 'K', static_cast<WORD>(IDM_COMMANDS)},
                          {FVIRTKEY | FCONTROL, 'T', static_cast<WORD>(IDM_TRAFFIC)}};
    m_windowKeys = ::CreateAcceleratorTableW(windowKeys, static_cast<int>(std::size(windowKeys)));
    std::vector<ACCEL> keys(std::begin(windowKeys), std::end(windowKeys));
    keys.push_back({FVIRTKEY | FCONTROL, 'S', static_cast<WORD>(IDM_SAVE_TRANSCRIPT)});
    keys.push_back({FVIRTKEY | FCONTROL | FSHIFT, 'S', static_cast<WORD>(IDM_SAVE_CAPTURE)});
    // Alt and a letter, as in the Linux console: buttons are pressed, fields get the focus.
    for (const ControlKey& key : consoleControlKeys()) {
        const auto& controls = consoleDialogTemplate().controls;
        const bool field = std::any_of(controls.begin(), controls.end(), [&key](const ControlTemplate& control) {
            return control.id == key.id && control.kind == ControlKind::Edit;
        });
        keys.push_back({FVIRTKEY | FALT, static_cast<WORD>(key.letter),
                        static_cast<WORD>(field ? FOCUS_COMMAND + key.id : key.id)});
    }
    m_keys = ::CreateAcceleratorTableW(keys.data(), static_cast<int>(keys.size()));
}

Win32Console::~Win32Console()
{
    if (m_window != nullptr)
        ::DestroyWindow(m_window);
    ::DestroyAcceleratorTable(m_keys);
    ::DestroyAcceleratorTable(m_windowKeys);
    if (m_font != nullptr)
        ::DeleteObject(m_font);
}

DialogBaseUnits Win32Console::baseUnits() const
{
    // The dialog manager's own measure of the dialog's font.
    const TextMeasure measure(m_window);
    return {measure.averageWidth(), measure.height()};
}

SIZE Win32Console::minimumFrame() const
{
    const PixelRect client = DialogMinimumClient(consoleDialogTemplate(), baseUnits());
    RECT frame{0, 0, client.width, client.height};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(m_window, GWL_STYLE)),
                         ::GetMenu(m_window) != nullptr,
                         static_cast<DWORD>(::GetWindowLongPtrW(m_window, GWL_EXSTYLE)));
    return {frame.right - frame.left, frame.bottom - frame.top};
}

void Win32Console::layout()
{
    const DialogTemplate& dialog = consoleDialogTemplate();
    if (m_controls.size() != dialog.controls.size())
        return;
    const DialogBaseUnits base = baseUnits();
    const TextMeasure measure(m_window);
    // What each label and button needs for its text in this font and language.
    std::vector<int> widths(dialog.controls.size(), 0);
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        const ControlKind kind = dialog.controls[i].kind;
        if (kind != ControlKind::StaticText && kind != ControlKind::PushButton &&
            kind != ControlKind::DefaultPushButton)
            continue;
        const int length = ::GetWindowTextLengthW(m_controls[i]);
        std::wstring shown(static_cast<std::size_t>(length) + 1, L'\0');
        shown.resize(static_cast<std::size_t>(std::max(::GetWindowTextW(m_controls[i], shown.data(), length + 1), 0)));
        std::erase(shown, L'&');
        const bool label = kind == ControlKind::StaticText;
        widths[i] = shown.empty() ? 0 : measure.width(shown) + (label ? 2 : base.width * 2);
    }
    RECT client{};
    ::GetClientRect(m_window, &client);
    const std::vector<PixelRect> places = LayoutDialog(dialog, base, client.right, client.bottom, widths);
    HDWP moves = ::BeginDeferWindowPos(static_cast<int>(places.size()));
    for (std::size_t i = 0; i < places.size() && moves != nullptr; ++i)
        moves = ::DeferWindowPos(moves, m_controls[i], nullptr, places[i].x, places[i].y, places[i].width,
                                 places[i].height, SWP_NOZORDER | SWP_NOACTIVATE);
    if (moves != nullptr)
        ::EndDeferWindowPos(moves);
    ::InvalidateRect(m_window, nullptr, TRUE);
}

void Win32Console::useFontFor(UINT dpi)
{
    // The template's font at the new DPI; the dialog and every control take it.
    LOGFONTW font{};
    font.lfHeight = -::MulDiv(DIALOG_FONT_POINTS, static_cast<int>(dpi), 72);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    ::wcscpy_s(font.lfFaceName, L"MS Shell Dlg");
    HFONT made = ::CreateFontIndirectW(&font);
    if (made == nullptr)
        return;
    ::SendMessageW(m_window, WM_SETFONT, reinterpret_cast<WPARAM>(made), FALSE);
    for (HWND control : m_controls)
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(made), TRUE);
    if (m_font != nullptr)
        ::DeleteObject(m_font);
    m_font = made;
}

void Win32Console::messageBox(HWND owner, const std::wstring& text)
{
    ::MessageBoxW(owner, text.c_str(), CAPTION, MB_OK);
}

void Win32Console::warningBox(HWND owner, const std::wstring& text)
{
    ::MessageBoxW(owner, text.c_str(), CAPTION, MB_OK | MB_ICONEXCLAMATION);
}

std::wstring Win32Console::menuText(UiText text, const wchar_t* key)
{
    std::wstring entry = fromUtf8(UiString(text));
    if (key != nullptr)
        entry += std::wstring(L"\t") + key;
    return entry;
}

std::vector<WORD> Win32Console::dialogTemplate() const
{
    return BuildDialogTemplate(consoleDialogTemplate(), CONSOLE_STYLE);
}

INT_PTR Win32Console::run(const std::wstring& address, bool traffic)
{
    // A modeless dialog with a loop of its own, so the command set window beside it gets its keys and
    // dialog navigation too.
    m_modal = true;
    if (create(address) == nullptr)
        return -1;
    ::ShowWindow(m_window, SW_SHOW);
    if (traffic)
        showTraffic();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!translate(&message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    return IDCANCEL;
}

bool Win32Console::translate(MSG* message)
{
    // Ctrl+T and Ctrl+K open their windows wherever the focus is, in any of the console's windows.
    const auto ours = [message](HWND window) {
        return window != nullptr && (message->hwnd == window || ::IsChild(window, message->hwnd));
    };
    if ((ours(m_commands != nullptr ? m_commands->window() : nullptr) ||
         ours(m_traffic != nullptr ? m_traffic->window() : nullptr)) &&
        ::TranslateAcceleratorW(m_window, m_windowKeys, message) != 0)
        return true;
    if (m_commands != nullptr && m_commands->translate(message))
        return true;
    if (m_traffic != nullptr && m_traffic->translate(message))
        return true;
    if (m_window == nullptr || (message->hwnd != m_window && !::IsChild(m_window, message->hwnd)))
        return false;
    return ::TranslateAcceleratorW(m_window, m_keys, message) != 0 || ::IsDialogMessageW(m_window, message);
}

Win32CommandSetWindow& Win32Console::showCommands()
{
    if (m_commands == nullptr)
        m_commands = std::make_unique<Win32CommandSetWindow>(m_instance, *m_model, m_settings);
    m_commands->show(m_window);
    return *m_commands;
}

Win32TrafficWindow& Win32Console::showTraffic()
{
    if (m_traffic == nullptr)
        m_traffic = std::make_unique<Win32TrafficWindow>(m_instance, m_model->record(), m_settings,
                                                         [this](bool paced) { m_model->setPaced(paced); });
    m_traffic->show(m_window);
    return *m_traffic;
}

void Win32Console::setCommandMode(CommandMode mode)
{
    m_model->setCommandMode(mode);
    const UINT chosen = mode == CommandMode::Hex   ? IDM_HEX_MODE
                        : mode == CommandMode::Raw ? IDM_RAW_MODE
                                                   : IDM_TEXT_MODE;
    for (HMENU menu : {::GetSystemMenu(m_window, FALSE), ::GetMenu(m_window)}) {
        if (menu != nullptr)
            ::CheckMenuRadioItem(menu, IDM_TEXT_MODE, IDM_RAW_MODE, chosen, MF_BYCOMMAND);
    }
    // The field keeps its look; what it holds is said where the pointer finds it.
    setToolTip(IDC_CMD_EDIT, fromUtf8(CommandModeHint(mode)));
}

void Win32Console::addEntries(HMENU menu) const
{
    ::AppendMenuW(menu, MF_STRING, IDM_TRAFFIC, menuText(UiText::TrafficMenu, L"Ctrl+T").c_str());
    ::AppendMenuW(menu, MF_STRING, IDM_COMMANDS, menuText(UiText::CommandsMenu, L"Ctrl+K").c_str());
    ::AppendMenuW(menu, MF_STRING | (m_model->stayConnected() ? MF_CHECKED : MF_UNCHECKED), IDM_STAY_CONNECTED,
                  menuText(UiText::StayConnectedMenu).c_str());
    // The formats in a submenu of their own: their mnemonics never meet the system menu's (&Restore).
    HMENU formats = ::CreatePopupMenu();
    ::AppendMenuW(formats, MF_STRING, IDM_TEXT_MODE, menuText(UiText::TextMode).c_str());
    ::AppendMenuW(formats, MF_STRING, IDM_HEX_MODE, menuText(UiText::HexMode).c_str());
    ::AppendMenuW(formats, MF_STRING, IDM_RAW_MODE, menuText(UiText::RawMode).c_str());
    const CommandMode mode = m_model->commandMode();
    ::CheckMenuRadioItem(formats, IDM_TEXT_MODE, IDM_RAW_MODE,
                         mode == CommandMode::Hex   ? IDM_HEX_MODE
                         : mode == CommandMode::Raw ? IDM_RAW_MODE
                                                    : IDM_TEXT_MODE,
                         MF_BYCOMMAND);
    ::AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(formats), menuText(UiText::CommandModeMenu).c_str());
}

HMENU Win32Console::makeWindowMenu() const
{
    // The same entries as the Linux console's window menu, in the same order.
    HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING, IDM_CLOSE, menuText(UiText::CloseMenu).c_str());
    addEntries(menu);
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, IDM_ABOUT_COMMAND, menuText(UiText::AboutMenu).c_str());
    return menu;
}

void Win32Console::showWindowMenu(POINT where)
{
    HMENU menu = makeWindowMenu();
    const auto command = static_cast<unsigned>(
        ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, where.x, where.y, 0, m_window, nullptr));
    ::DestroyMenu(menu);
    if (command != 0)
        runMenuCommand(command);
}

void Win32Console::runMenuCommand(unsigned command)
{
    switch (command) {
    case IDM_ABOUT_COMMAND: showAbout(); break;
    case IDM_COMMANDS: showCommands(); break;
    case IDM_TRAFFIC: showTraffic(); break;
    case IDM_TEXT_MODE: setCommandMode(CommandMode::Text); break;
    case IDM_HEX_MODE: setCommandMode(CommandMode::Hex); break;
    case IDM_RAW_MODE: setCommandMode(CommandMode::Raw); break;
    case IDM_CLOSE: onCommand(IDCANCEL); break;
    case IDM_SAVE_TRANSCRIPT: showTraffic().saveAs(false); break;
    case IDM_SAVE_CAPTURE: showTraffic().saveAs(true); break;
    case IDM_KEYS: m_shower(m_window, fromUtf8(ConsoleKeyList())); break;
    case IDM_STAY_CONNECTED: {
        const bool on = !m_model->stayConnected();
        m_model->setStayConnected(on);
        m_settings.setString(STAY_CONNECTED_SETTING, on ? L"1" : L"0");
        // The menu bar's and the system menu's entries show the choice; the window menu is made afresh.
        for (HMENU menu : {::GetMenu(m_window), ::GetSystemMenu(m_window, FALSE)})
            if (menu != nullptr)
                ::CheckMenuItem(menu, IDM_STAY_CONNECTED, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
        break;
    }
    default: break;
    }
}

HMENU Win32Console::makeMenuBar() const
{
    // Everything the window menu holds, where a newcomer looks first: File, View, Format, Help.
    HMENU bar = ::CreateMenu();
    HMENU file = ::CreatePopupMenu();
    ::AppendMenuW(file, MF_STRING, IDM_SAVE_TRANSCRIPT, menuText(UiText::SaveTranscriptMenu, L"Ctrl+S").c_str());
    ::AppendMenuW(file, MF_STRING, IDM_SAVE_CAPTURE,
                  menuText(UiText::SaveCaptureMenu, fromUtf8(UiString(UiText::SaveCaptureShortcut)).c_str()).c_str());
    ::AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(file, MF_STRING, IDM_CLOSE, menuText(UiText::ExitMenu, L"Alt+F4").c_str());
    ::AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), menuText(UiText::ConsoleFileMenu).c_str());
    // View, then Format: the window menu's own entries.
    HMENU view = ::CreatePopupMenu();
    addEntries(view);
    HMENU formats = ::GetSubMenu(view, 3);
    ::RemoveMenu(view, 3, MF_BYPOSITION);
    ::AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), menuText(UiText::ViewMenu).c_str());
    ::AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(formats), menuText(UiText::CommandModeMenu).c_str());
    HMENU help = ::CreatePopupMenu();
    ::AppendMenuW(help, MF_STRING, IDM_KEYS, menuText(UiText::KeysMenu).c_str());
    ::AppendMenuW(help, MF_STRING, IDM_ABOUT_COMMAND, menuText(UiText::AboutMenu).c_str());
    ::AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(help), menuText(UiText::HelpMenu).c_str());
    return bar;
}

void Win32Console::setToolTip(int id, const std::wstring& text)
{
    if (m_toolTips == nullptr)
        return;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = m_window;
    tool.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(m_window, id));
    ::SendMessageW(m_toolTips, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    if (text.empty())
        return;
    tool.lpszText = const_cast<wchar_t*>(text.c_str());
    ::SendMessageW(m_toolTips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

std::wstring Win32Console::toolTip(int id) const
{
    if (m_toolTips == nullptr)
        return {};
    wchar_t buffer[1024] = {};
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = m_window;
    tool.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(m_window, id));
    tool.lpszText = buffer;
    if (!::SendMessageW(m_toolTips, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)))
        return {};
    ::SendMessageW(m_toolTips, TTM_GETTEXTW, std::size(buffer), reinterpret_cast<LPARAM>(&tool));
    return buffer;
}

HWND Win32Console::create(const std::wstring& address)
{
    m_initialAddress = address;
    const std::vector<WORD> bytes = dialogTemplate();
    return ::CreateDialogIndirectParamW(m_instance, reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), nullptr,
                                        &Win32Console::dialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Win32Console::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Win32Console*>(lParam);
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->m_window = window;
    }
    auto* self = reinterpret_cast<Win32Console*>(::GetWindowLongPtrW(window, DWLP_USER));
    return self != nullptr ? self->handle(message, wParam, lParam) : FALSE;
}

INT_PTR Win32Console::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        onInitDialog();
        // The focus goes to Hex2Ascii, as on the Qt console; FALSE keeps it where onInitDialog put it.
        return FALSE;
    case WM_COMMAND: onCommand(LOWORD(wParam)); return TRUE;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case IDM_ABOUT_COMMAND:
        case IDM_COMMANDS:
        case IDM_TRAFFIC:
        case IDM_STAY_CONNECTED:
        case IDM_TEXT_MODE:
        case IDM_HEX_MODE:
        case IDM_RAW_MODE: runMenuCommand(static_cast<unsigned>(wParam & 0xFFF0)); return TRUE;
        default: return FALSE;
        }
    case WM_CONTEXTMENU: {
        // A right click on the window's background (the edit fields keep their own menus), or the menu key.
        POINT where{pointX(lParam), pointY(lParam)};
        if (where.x == -1 && where.y == -1) {
            RECT frame{};
            ::GetWindowRect(m_window, &frame);
            where = {frame.left + 20, frame.top + 20};
        }
        showWindowMenu(where);
        return TRUE;
    }
    case WM_TIMER:
        if (wParam == LOG_BATCH_TIMER) {
            // One flush a batch: the timer is armed again only when more text waits.
            ::KillTimer(m_window, LOG_BATCH_TIMER);
            m_batchTimerArmed = false;
            m_model->flushPendingLog();
        }
        return TRUE;
    case WM_MODEL_TASK: {
        const std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lParam));
        (*task)();
        return TRUE;
    }
    case WM_SIZE: layout(); return TRUE;
    case WM_GETMINMAXINFO:
        if (!m_controls.empty()) {
            const SIZE minimum = minimumFrame();
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {minimum.cx, minimum.cy};
        }
        return TRUE;
    case WM_DPICHANGED: {
        // Another screen or a new display scale: the font is made for the new DPI, the window takes the
        // place Windows suggests (never smaller than the template) and everything is laid out anew.
        useFontFor(HIWORD(wParam));
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        const SIZE minimum = minimumFrame();
        ::SetWindowPos(m_window, nullptr, suggested->left, suggested->top,
                       std::max<int>(suggested->right - suggested->left, minimum.cx),
                       std::max<int>(suggested->bottom - suggested->top, minimum.cy), SWP_NOZORDER | SWP_NOACTIVATE);
        layout();
        return TRUE;
    }
    case WM_CLOSE: onCommand(IDCANCEL); return TRUE;
    case WM_DESTROY: onDestroy(); return TRUE;
    default: return FALSE;
    }
}

void Win32Console::onInitDialog()
{
    m_model = std::make_unique<ConsoleModel>(*this);
    m_icon = static_cast<HICON>(
        ::LoadImageW(m_instance, MAKEINTRESOURCEW(IDR_APP_ICON), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    if (m_icon != nullptr) {
        ::SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
        ::SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    }
    for (HWND control = ::GetWindow(m_window, GW_CHILD); control != nullptr;
         control = ::GetWindow(control, GW_HWNDNEXT))
        m_controls.push_back(control);
    m_model->setLogHeading(toU16(fromUtf8(UiString(UiText::LogHeading))));
    m_model->setPaced(Win32TrafficWindow::pacedSetting(m_settings));
    // Before the menus are made, which show the choice.
    m_model->setStayConnected(m_settings.string(STAY_CONNECTED_SETTING) == L"1");
    // The traffic window, the command set window and the command field's formats, then the About entry
    // at the end of the real system menu, each group after a separator.
    if (HMENU menu = ::GetSystemMenu(m_window, FALSE); menu != nullptr) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        addEntries(menu);
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(menu, MF_STRING, IDM_ABOUT_COMMAND, menuText(UiText::AboutMenu).c_str());
    }
    // The menu bar takes its height from the client area: the window grows by as much.
    ::SetMenu(m_window, makeMenuBar());
    const SIZE frame = minimumFrame();
    ::SetWindowPos(m_window, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Tooltips: why a connect failed or the connection ended, and what the command field holds.
    m_toolTips = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_window, nullptr,
                                   m_instance, nullptr);
    if (m_toolTips != nullptr)
        ::SendMessageW(m_toolTips, TTM_SETMAXTIPWIDTH, 0, 600);
    // A static control lets the mouse through unless it notifies; the tooltip needs the mouse.
    HWND status = ::GetDlgItem(m_window, IDC_STATUS);
    ::SetWindowLongPtrW(status, GWL_STYLE, ::GetWindowLongPtrW(status, GWL_STYLE) | SS_NOTIFY);
    setText(IDC_CMD_EDIT, fromU16(ConsoleModel::DEFAULT_COMMAND));
    setText(IDC_IP_EDIT, fromU16(ConsoleModel::DEFAULT_ADDRESS));
    restoreSettings();
    // An address given for this run wins over the one kept.
    if (!m_initialAddress.empty())
        setText(IDC_IP_EDIT, m_initialAddress);
    m_model->clearLog();
    // Enter in the command field sends it; Up and Down walk the history. The field's own procedure
    // sees the keys first.
    HWND command = ::GetDlgItem(m_window, IDC_CMD_EDIT);
    ::SetWindowLongPtrW(command, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_editProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(command, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Console::commandEditProc)));
    // Enter in the address field connects.
    HWND address = ::GetDlgItem(m_window, IDC_IP_EDIT);
    ::SetWindowLongPtrW(address, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_addressProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(address, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Console::addressEditProc)));
    ::SetFocus(::GetDlgItem(m_window, IDC_HEX2ASCII));
}

LRESULT CALLBACK Win32Console::addressEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<Win32Console*>(::GetWindowLongPtrW(edit, GWLP_USERDATA));
    if (message == WM_GETDLGCODE && lParam != 0 && reinterpret_cast<const MSG*>(lParam)->message == WM_KEYDOWN &&
        reinterpret_cast<const MSG*>(lParam)->wParam == VK_RETURN)
        return DLGC_WANTALLKEYS; // Enter reaches the field instead of the default button
    if (message == WM_KEYDOWN && wParam == VK_RETURN) {
        if (::IsWindowEnabled(::GetDlgItem(self->m_window, IDC_CONNECT)))
            self->onConnect();
        return 0;
    }
    if (message == WM_CHAR && wParam == L'\r')
        return 0; // no beep for the Enter already taken
    return ::CallWindowProcW(self->m_addressProc, edit, message, wParam, lParam);
}

LRESULT CALLBACK Win32Console::commandEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<Win32Console*>(::GetWindowLongPtrW(edit, GWLP_USERDATA));
    if (message == WM_GETDLGCODE && lParam != 0 && reinterpret_cast<const MSG*>(lParam)->message == WM_KEYDOWN &&
        reinterpret_cast<const MSG*>(lParam)->wParam == VK_RETURN)
        return DLGC_WANTALLKEYS; // Enter reaches the field instead of the default button
    if (message == WM_KEYDOWN) {
        switch (wParam) {
        case VK_RETURN: self->onSend(); return 0;
        case VK_UP:
            self->setText(IDC_CMD_EDIT, fromU16(self->m_model->olderCommand(toU16(self->text(IDC_CMD_EDIT)))));
            self->setCommandMode(self->m_model->commandMode());
            return 0;
        case VK_DOWN:
            self->setText(IDC_CMD_EDIT, fromU16(self->m_model->newerCommand(toU16(self->text(IDC_CMD_EDIT)))));
            self->setCommandMode(self->m_model->commandMode());
            return 0;
        default: break;
        }
    }
    if (message == WM_CHAR && wParam == L'\r')
        return 0; // no beep for the Enter already taken
    return ::CallWindowProcW(self->m_editProc, edit, message, wParam, lParam);
}

void Win32Console::onCommand(int id)
{
    if (id > FOCUS_COMMAND) {
        HWND field = ::GetDlgItem(m_window, id - FOCUS_COMMAND);
        ::SetFocus(field);
        ::SendMessageW(field, EM_SETSEL, 0, -1);
        return;
    }
    switch (id) {
    case IDC_CONNECT:
        // Alt+C reaches here too: not while an attempt runs, as the disabled button says.
        if (::IsWindowEnabled(::GetDlgItem(m_window, IDC_CONNECT)))
            onConnect();
        break;
    case IDC_SEND: onSend(); break;
    case IDC_CLEAR: m_model->clearLog(); break;
    case IDC_HEX2ASCII:
    case IDOK: onHexConversion(true); break; // Enter elsewhere presses the default button, Hex2Ascii
    case IDC_ASCII2HEX: onHexConversion(false); break;
    case IDCANCEL:
        // Escape or the close box: the window goes, and with it a run's message loop.
        ::DestroyWindow(m_window);
        break;
    case IDM_COMMANDS:
    case IDM_TRAFFIC:
    case IDM_TEXT_MODE:
    case IDM_HEX_MODE:
    case IDM_RAW_MODE:
    case IDM_CLOSE:
    case IDM_ABOUT_COMMAND:
    case IDM_SAVE_TRANSCRIPT:
    case IDM_SAVE_CAPTURE:
    case IDM_KEYS: runMenuCommand(static_cast<unsigned>(id)); break; // keys, the menu bar and the window menu
    default: break;
    }
}

void Win32Console::restoreSettings()
{
    // The address last connected to, the commands sent before and where the window was, from earlier runs.
    if (const std::wstring address = m_settings.string(ADDRESS_SETTING); !address.empty())
        setText(IDC_IP_EDIT, address);
    m_savedHistory = m_settings.strings(HISTORY_SETTING);
    std::vector<std::u16string> history;
    for (const std::wstring& command : m_savedHistory)
        history.push_back(toU16(command));
    m_model->history().restore(history);
    m_settings.restorePlacement(PLACEMENT_SETTING, m_window, ::IsWindowVisible(m_window) ? SW_SHOWNORMAL : SW_HIDE,
                                minimumFrame());
    layout();
}

void Win32Console::onDestroy()
{
    ::KillTimer(m_window, LOG_BATCH_TIMER);
    m_settings.rememberPlacement(PLACEMENT_SETTING, m_window);
    // The command set and traffic windows play over the model: they go first (their windows are gone
    // already, with their owner).
    m_commands.reset();
    m_traffic.reset();
    // The model's threads end here: a connect attempt and a burst give up at once.
    m_model.reset();
    // Reports still queued would never run: free them.
    MSG message;
    while (::PeekMessageW(&message, m_window, WM_MODEL_TASK, WM_MODEL_TASK, PM_REMOVE))
        delete reinterpret_cast<std::function<void()>*>(message.lParam);
    ::SetWindowLongPtrW(m_window, DWLP_USER, 0);
    m_window = nullptr;
    if (m_modal)
        ::PostQuitMessage(0);
}

void Win32Console::onConnect()
{
    m_settings.setString(ADDRESS_SETTING, text(IDC_IP_EDIT));
    m_model->connect(toUtf8(text(IDC_IP_EDIT)));
}

void Win32Console::onSend()
{
    m_model->send(toU16(text(IDC_CMD_EDIT)));
    // Kept at once, so a crash loses nothing; written only when it changed.
    std::vector<std::wstring> history;
    for (const std::u16string& command : m_model->history().commands())
        history.push_back(fromU16(command));
    if (history != m_savedHistory) {
        m_settings.setStrings(HISTORY_SETTING, history);
        m_savedHistory = std::move(history);
    }
}

void Win32Console::onHexConversion(bool toText)
{
    const std::string charset = SystemNarrowCharset();
    const std::u16string input = toU16(text(IDC_HEX_INPUT));
    const std::u16string output =
        toText ? Hex2AsciiText(input, charset.c_str()) : Ascii2HexText(input, charset.c_str());
    setText(IDC_HEX_OUTPUT, fromU16(output));
}

void Win32Console::showAbout()
{
    const std::vector<WORD> bytes = BuildDialogTemplate(aboutDialogTemplate(), ABOUT_STYLE);
    ::DialogBoxIndirectParamW(m_instance, reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), m_window, &aboutProc, 0);
}

std::wstring Win32Console::text(int id) const
{
    HWND control = ::GetDlgItem(m_window, id);
    const int length = ::GetWindowTextLengthW(control);
    std::wstring value(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(control, value.data(), length + 1);
    value.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return value;
}

void Win32Console::setText(int id, const std::wstring& value)
{
    ::SetDlgItemTextW(m_window, id, value.c_str());
}

void Win32Console::post(std::function<void()> task)
{
    auto* posted = new std::function<void()>(std::move(task));
    if (!::PostMessageW(m_window, WM_MODEL_TASK, 0, reinterpret_cast<LPARAM>(posted)))
        delete posted;
}

void Win32Console::connectStarted()
{
    HWND button = ::GetDlgItem(m_window, IDC_CONNECT);
    m_connectHadFocus = ::GetFocus() == button;
    ::EnableWindow(button, FALSE);
}

void Win32Console::connectFinished(ConnectionStatus, const std::string&)
{
    // The status keeps its two words; the reason is there for whoever points at it.
    setToolTip(IDC_STATUS, fromUtf8(m_model->statusReason()));
    HWND button = ::GetDlgItem(m_window, IDC_CONNECT);
    ::EnableWindow(button, TRUE);
    if (m_connectHadFocus)
        ::SetFocus(button);
    m_connectHadFocus = false;
    showStatus();
}

void Win32Console::disconnected(const std::string&)
{
    showStatus();
    setToolTip(IDC_STATUS, fromUtf8(m_model->statusReason()));
}

void Win32Console::reconnecting()
{
    showStatus();
    setToolTip(IDC_STATUS, fromUtf8(m_model->statusReason()));
}

void Win32Console::showStatus()
{
    HWND status = ::GetDlgItem(m_window, IDC_STATUS);
    const std::wstring words = fromUtf8(m_model->statusText());
    setText(IDC_STATUS, words);
    RECT place{};
    ::GetClientRect(status, &place);
    // A try every 100 ms must not repaint the window each time: only words that no longer fit move it.
    if (TextMeasure(m_window).width(words) + 2 > place.right)
        layout();
}

void Win32Console::showMessage(ConsoleMessage message, std::size_t size, std::size_t limit)
{
    std::string text;
    switch (message) {
    case ConsoleMessage::SendFailed: text = UiString(UiText::SendFailed); break;
    case ConsoleMessage::CommandTooLong:
        text = UiFormat(UiText::CommandTooLong, {std::to_string(size), std::to_string(limit)});
        break;
    case ConsoleMessage::NotHex: text = UiString(UiText::NotHex); break;
    }
    m_shower(m_window, fromUtf8(text));
}

void Win32Console::runProgress(const RunProgress& progress)
{
    if (m_commands != nullptr)
        m_commands->showProgress(progress);
}

void Win32Console::runFinished(const RunOutcome& outcome)
{
    if (m_commands != nullptr)
        m_commands->showFinished(outcome);
}

void Win32Console::flushSoon(std::chrono::milliseconds delay)
{
    if (m_batchTimerArmed)
        return;
    m_batchTimerArmed = ::SetTimer(m_window, LOG_BATCH_TIMER, static_cast<UINT>(delay.count()), nullptr) != 0;
}

void Win32Console::logChanged(const std::u16string& log)
{
    // The newest text stays in view unless the user has scrolled up to read older text (the wheel and
    // the keys scroll the log). The edit control breaks lines at CR LF, which is what the log holds.
    HWND edit = ::GetDlgItem(m_window, IDC_LOG_EDIT);
    const auto firstVisible = ::SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0);
    const auto lines = ::SendMessageW(edit, EM_GETLINECOUNT, 0, 0);
    RECT view{};
    ::SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&view));
    const int lineHeight = std::max(TextMeasure(edit).lineHeight(), 1);
    const LONG_PTR visibleLines = std::max<LONG_PTR>((view.bottom - view.top) / lineHeight, 1);
    const bool following = firstVisible + visibleLines >= lines;
    setText(IDC_LOG_EDIT, fromU16(log));
    if (following)
        ::SendMessageW(edit, EM_LINESCROLL, 0, ::SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    else
        ::SendMessageW(edit, EM_LINESCROLL, 0, firstVisible);
}
