#pragma once

// The console on Windows: a native dialog made from the console's template, a view over the same
// ConsoleModel as the Qt window. The dialog procedure dispatches WM_COMMAND by control identifier to
// small handlers; reports from the model's threads arrive as posted messages and run on the window's
// thread.

#include "command_set_window_win32.h"
#include "console_model.h"
#include "dialog_layout.h"
#include "dialog_templates.h"
#include "registry_settings.h"
#include "traffic_window_win32.h"
#include "ui_text.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class Win32Console : public ConsoleView {
public:
    // What shows a message box; tests put a recorder here, since a modal box would wait for a person.
    using MessageShower = void (*)(HWND owner, const std::wstring& text);

    // settingsKey: where the console keeps what it remembers (address, history, places, the last
    // command set), under HKEY_CURRENT_USER.
    explicit Win32Console(HINSTANCE instance, MessageShower shower = &Win32Console::messageBox,
                          std::wstring settingsKey = DEFAULT_SETTINGS_KEY);
    ~Win32Console() override;
    Win32Console(const Win32Console&) = delete;
    Win32Console& operator=(const Win32Console&) = delete;

    // Runs the console until it is closed; address, when not empty, fills the field (over the one kept);
    // traffic opens the traffic window at start.
    INT_PTR run(const std::wstring& address, bool traffic = false);
    // Creates the console as a modeless dialog, for tests that drive it with window messages.
    HWND create(const std::wstring& address);
    HWND window() const { return m_window; }
    ConsoleModel& model() { return *m_model; }
    // The window's keys (Ctrl+K, Ctrl+T) and dialog navigation for every window: true when message was taken.
    bool translate(MSG* message);
    // Opens (or raises) the command set window.
    Win32CommandSetWindow& showCommands();
    Win32CommandSetWindow* commands() { return m_commands.get(); }
    // Opens (or raises) the traffic window.
    Win32TrafficWindow& showTraffic();
    Win32TrafficWindow* traffic() { return m_traffic.get(); }
    void setCommandMode(CommandMode mode);
    // The window menu (the right-click menu), made anew each time it is shown; for tests.
    HMENU makeWindowMenu() const;
    // The menu bar: File, View, Format, Help.
    HMENU makeMenuBar() const;
    // What a control's tooltip says, empty when it has none.
    std::wstring toolTip(int id) const;

    static constexpr const wchar_t* DEFAULT_SETTINGS_KEY = L"Software\\velmora\\console";
    static constexpr const wchar_t* ADDRESS_SETTING = L"address";
    static constexpr const wchar_t* HISTORY_SETTING = L"history";
    static constexpr const wchar_t* PLACEMENT_SETTING = L"placement";
    static constexpr const wchar_t* STAY_CONNECTED_SETTING = L"stayConnected";
    // The window menu's own entries (system menu identifiers keep their low four bits clear).
    static constexpr unsigned IDM_COMMANDS = 0x0020;
    static constexpr unsigned IDM_TEXT_MODE = 0x0030;
    static constexpr unsigned IDM_HEX_MODE = 0x0040;
    static constexpr unsigned IDM_RAW_MODE = 0x0050;
    static constexpr unsigned IDM_TRAFFIC = 0x0060;
    static constexpr unsigned IDM_CLOSE = 0x0070;
    static constexpr unsigned IDM_SAVE_TRANSCRIPT = 0x0080;
    static constexpr unsigned IDM_SAVE_CAPTURE = 0x0090;
    static constexpr unsigned IDM_KEYS = 0x00A0;
    static constexpr unsigned IDM_STAY_CONNECTED = 0x00B0;
    // Alt and a letter: the control's identifier plus this puts the focus in a field (buttons are pressed
    // with their own identifier).
    static constexpr int FOCUS_COMMAND = 0x4000;

    // The caption of every message box.
    static constexpr const wchar_t* CAPTION = L"velmora";
    static void messageBox(HWND owner, const std::wstring& text);
    // The same with the exclamation icon, for the start-up failure.
    static void warningBox(HWND owner, const std::wstring& text);
    // A menu entry's text with its key, as menus show them ("命令集(&K)...\tCtrl+K").
    static std::wstring menuText(UiText text, const wchar_t* key = nullptr);

    // The message that carries a report posted from another thread.
    static constexpr UINT WM_MODEL_TASK = WM_APP + 1;

private:
    static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK commandEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK addressEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);
    std::vector<WORD> dialogTemplate() const;
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void onInitDialog();
    void onCommand(int id);
    void onDestroy();
    void onSend();
    void onConnect();
    void onHexConversion(bool toText);
    void showAbout();
    void showWindowMenu(POINT where);
    // Adds the window's entries (traffic, command sets, the formats' submenu) to menu.
    void addEntries(HMENU menu) const;
    void setToolTip(int id, const std::wstring& text);
    // Lays the controls out from the template for the window's size, font and DPI.
    void layout();
    // The status's words from the model, and its place again when they need another width.
    void showStatus();
    DialogBaseUnits baseUnits() const;
    // The smallest frame that holds the template at the window's DPI.
    SIZE minimumFrame() const;
    // The dialog's font at dpi, set on every control.
    void useFontFor(UINT dpi);
    void runMenuCommand(unsigned command);
    std::wstring text(int id) const;
    void setText(int id, const std::wstring& text);

    // ConsoleView
    void post(std::function<void()> task) override;
    void connectStarted() override;
    void connectFinished(ConnectionStatus status, const std::string& reason) override;
    void disconnected(const std::string& reason) override;
    void reconnecting() override;
    void showMessage(ConsoleMessage message, std::size_t size, std::size_t limit) override;
    void logChanged(const std::u16string& log) override;
    void flushSoon(std::chrono::milliseconds delay) override;
    void runProgress(const RunProgress& progress) override;
    void runFinished(const RunOutcome& outcome) override;
    void restoreSettings();

    HINSTANCE m_instance;
    MessageShower m_shower;
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    std::wstring m_initialAddress;
    WNDPROC m_editProc = nullptr;
    WNDPROC m_addressProc = nullptr;
    bool m_connectHadFocus = false;
    bool m_modal = false;
    bool m_batchTimerArmed = false;
    RegistrySettings m_settings;
    std::vector<std::wstring> m_savedHistory; // the history as last kept in the settings
    HACCEL m_keys = nullptr;
    HACCEL m_windowKeys = nullptr; // Ctrl+T and Ctrl+K, from any of the console's windows
    HWND m_toolTips = nullptr;
    std::vector<HWND> m_controls; // in template order
    HFONT m_font = nullptr;       // made for a DPI change; the dialog's own font before any
    std::unique_ptr<ConsoleModel> m_model;
    std::unique_ptr<Win32CommandSetWindow> m_commands; // plays over m_model: made after it, gone before it
    std::unique_ptr<Win32TrafficWindow> m_traffic;     // reads m_model's record: gone before it
};
