#pragma once

// The command set window on Windows, one click (Ctrl+K or the window menu) from the console: the set as
// the text file it is saved as, a step a line, to edit, open and save; Run (F5) plays it in order, Send
// line (Ctrl+Enter, or a double click) sends the step on the caret's line alone, and Stop or Escape
// ends a run at once, as does closing the window. The run's progress (step, sends, time) and how it
// ended show in the status line. The last set and its path are kept for the next run.

#include "command_set_model.h"
#include "registry_settings.h"

#include "window_geometry_win32.h"

#include <windows.h>

#include <string>

class ConsoleModel;

class Win32CommandSetWindow : private CommandSetView, private CommandSetStore {
public:
    // Control identifiers, also the commands of the window's keys.
    enum : int {
        ID_EDITOR = 100,
        ID_OPEN,
        ID_SAVE,
        ID_SAVE_AS,
        ID_RUN,
        ID_RUN_LINE,
        ID_STOP,
        ID_STATUS,
        ID_LABEL,
    };

    Win32CommandSetWindow(HINSTANCE instance, ConsoleModel& model, const RegistrySettings& settings);
    ~Win32CommandSetWindow() override;
    Win32CommandSetWindow(const Win32CommandSetWindow&) = delete;
    Win32CommandSetWindow& operator=(const Win32CommandSetWindow&) = delete;

    // Shows the window (made on first use) beside owner, below it when there is room.
    HWND show(HWND owner);
    HWND window() const { return m_window; }
    // The window's keys and dialog navigation, for the message loop: true when message was taken.
    bool translate(MSG* message);

    std::wstring text() const;
    void setText(const std::wstring& text);
    std::wstring statusText() const;
    bool load(const std::wstring& path, std::wstring* error);
    bool save(const std::wstring& path, std::wstring* error);
    // The whole set, or the step on the caret's line alone; false (with the fault in the status line)
    // when the text does not read as a set.
    bool run();
    bool runLine();
    void stop();

    // What the console model tells its view about a run.
    void showProgress(const RunProgress& progress) { m_commands.showProgress(progress); }
    void showFinished(const RunOutcome& outcome) { m_commands.showFinished(outcome); }
    // The smallest client size that shows every button and a useful editor, in pixels at the window's DPI.
    SIZE minimumClientSize() const;

    static constexpr const wchar_t* PATH_SETTING = L"commandsPath";
    static constexpr const wchar_t* TEXT_SETTING = L"commandsText";
    static constexpr const wchar_t* PLACEMENT_SETTING = L"commandsPlacement";

private:
    static LRESULT CALLBACK editorProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);
    template <typename Window>
    friend LRESULT CALLBACK RoutedWindowProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void create(HWND owner);
    void layout();
    void onCommand(int id);
    // CommandSetView
    void statusChanged(const std::string& status, bool running) override;
    // CommandSetStore: the registry
    std::string keptPath() const override;
    std::string keptText() const override;
    void keep(const std::string& path, const std::string& text) override;
    std::string seriesPattern() const override;
    void rememberPlacement();
    void makeFont();
    int scaled(int pixels) const;
    void openFile();
    void saveFile(bool askForPath);
    // The file dialog's choice, empty when it was cancelled.
    std::wstring choosePath(bool forSaving);

    HINSTANCE m_instance;
    ConsoleModel& m_model;
    const RegistrySettings& m_settings;
    HWND m_window = nullptr;
    HFONT m_font = nullptr;
    HACCEL m_keys = nullptr;
    WNDPROC m_editorProc = nullptr;
    CommandSetModel m_commands;
};
