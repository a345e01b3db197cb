#include "win32_console.h"

#include "dialog_builder_win32.h"
#include "hex_converters.h"
#include "wide_text.h"

#include <cstdio>

namespace {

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
    ACCEL keys[] = {{FVIRTKEY | FCONTROL, 'K', static_cast<WORD>(IDM_COMMANDS)}};
    m_keys = ::CreateAcceleratorTableW(keys, 1);
}

Win32Console::~Win32Console()
{
    if (m_window != nullptr)
        ::DestroyWindow(m_window);
    ::DestroyAcceleratorTable(m_keys);
}

void Win32Console::messageBox(HWND owner, const std::wstring& text)
{
    ::MessageBoxW(owner, text.c_str(), CAPTION, MB_OK);
}

void Win32Console::warningBox(HWND owner, const std::wstring& text)
{
    ::MessageBoxW(owner, text.c_str(), CAPTION, MB_OK | MB_ICONEXCLAMATION);
}

std::wstring Win32Console::loadString(HINSTANCE instance, int id)
{
    const wchar_t* text = nullptr;
    // With a zero buffer size, LoadStringW hands out a pointer into the resource itself.
    const int length = ::LoadStringW(instance, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

std::vector<WORD> Win32Console::dialogTemplate() const
{
    return BuildDialogTemplate(consoleDialogTemplate(), CONSOLE_STYLE);
}

INT_PTR Win32Console::run(const std::wstring& address)
{
    // A modeless dialog with a loop of its own, so the command set window beside it gets its keys and
    // dialog navigation too.
    m_modal = true;
    if (create(address) == nullptr)
        return -1;
    ::ShowWindow(m_window, SW_SHOW);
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
    if (m_commands != nullptr && m_commands->translate(message))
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

void Win32Console::setCommandMode(CommandMode mode)
{
    m_model->setCommandMode(mode);
    const UINT chosen = mode == CommandMode::Hex   ? IDM_HEX_MODE
                        : mode == CommandMode::Raw ? IDM_RAW_MODE
                                                   : IDM_TEXT_MODE;
    if (HMENU menu = ::GetSystemMenu(m_window, FALSE); menu != nullptr)
        ::CheckMenuRadioItem(menu, IDM_TEXT_MODE, IDM_RAW_MODE, chosen, MF_BYCOMMAND);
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
        case IDM_ABOUT_COMMAND: showAbout(); return TRUE;
        case IDM_COMMANDS: showCommands(); return TRUE;
        case IDM_TEXT_MODE: setCommandMode(CommandMode::Text); return TRUE;
        case IDM_HEX_MODE: setCommandMode(CommandMode::Hex); return TRUE;
        case IDM_RAW_MODE: setCommandMode(CommandMode::Raw); return TRUE;
        default: return FALSE;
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
    // The command set window and the command field's format, then the About entry at the end of the
    // real system menu, each group after a separator.
    if (HMENU menu = ::GetSystemMenu(m_window, FALSE); menu != nullptr) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(menu, MF_STRING, IDM_COMMANDS, L"命令集(&K)...\tCtrl+K");
        ::AppendMenuW(menu, MF_STRING, IDM_TEXT_MODE, L"指令格式：文本(&T)");
        ::AppendMenuW(menu, MF_STRING, IDM_HEX_MODE, L"指令格式：16进制字节(&H)");
        ::AppendMenuW(menu, MF_STRING, IDM_RAW_MODE, L"指令格式：原始字节，无帧头(&R)");
        ::CheckMenuRadioItem(menu, IDM_TEXT_MODE, IDM_RAW_MODE, IDM_TEXT_MODE, MF_BYCOMMAND);
        if (const std::wstring aboutText = loadString(m_instance, IDS_ABOUT_MENU); !aboutText.empty()) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(menu, MF_STRING, IDM_ABOUT_COMMAND, aboutText.c_str());
        }
    }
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
    ::SetFocus(::GetDlgItem(m_window, IDC_HEX2ASCII));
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
            self->setText(IDC_CMD_EDIT, fromU16(self->m_model->history().older(toU16(self->text(IDC_CMD_EDIT)))));
            return 0;
        case VK_DOWN:
            self->setText(IDC_CMD_EDIT, fromU16(self->m_model->history().newer(toU16(self->text(IDC_CMD_EDIT)))));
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
    switch (id) {
    case IDC_CONNECT: onConnect(); break;
    case IDC_SEND: onSend(); break;
    case IDC_CLEAR: m_model->clearLog(); break;
    case IDC_HEX2ASCII:
    case IDOK: onHexConversion(true); break; // Enter elsewhere presses the default button, Hex2Ascii
    case IDC_ASCII2HEX: onHexConversion(false); break;
    case IDCANCEL:
        // Escape or the close box: the window goes, and with it a run's message loop.
        ::DestroyWindow(m_window);
        break;
    case IDM_COMMANDS: showCommands(); break; // Ctrl+K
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
    m_settings.restorePlacement(PLACEMENT_SETTING, m_window, ::IsWindowVisible(m_window) ? SW_SHOWNORMAL : SW_HIDE);
}

void Win32Console::onDestroy()
{
    ::KillTimer(m_window, LOG_BATCH_TIMER);
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (::GetWindowPlacement(m_window, &placement))
        m_settings.setPlacement(PLACEMENT_SETTING, placement);
    // The command set window plays over the model: it goes first (its window is gone already, with
    // its owner).
    m_commands.reset();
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

void Win32Console::connectFinished(ConnectionStatus status, const std::string&)
{
    HWND button = ::GetDlgItem(m_window, IDC_CONNECT);
    ::EnableWindow(button, TRUE);
    if (m_connectHadFocus)
        ::SetFocus(button);
    m_connectHadFocus = false;
    setText(IDC_STATUS, status == ConnectionStatus::Connected ? L"连接成功" : L"连接失败");
}

void Win32Console::disconnected(const std::string&)
{
    setText(IDC_STATUS, L"连接已断开");
}

void Win32Console::showMessage(ConsoleMessage message, std::size_t size, std::size_t limit)
{
    std::wstring text;
    switch (message) {
    case ConsoleMessage::SendFailed: text = L"发送指令失败，请检查是否连接"; break;
    case ConsoleMessage::CommandTooLong:
        text = L"指令过长，未发送：UTF-8 编码后为 " + std::to_wstring(size) + L" 字节，一条指令最多 " +
               std::to_wstring(limit) + L" 字节。";
        break;
    case ConsoleMessage::NotHex: text = L"指令不是16进制字节对（例如 4D 43 55 2B），未发送。"; break;
    }
    m_shower(m_window, text);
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
    // The edit control breaks lines at CR LF, which is what the log holds.
    setText(IDC_LOG_EDIT, fromU16(log));
}
