#pragma once

// The traffic window on Windows: the whole conversation frame by frame, as on Linux. A virtual list
// view asks for the cells it draws from the shared traffic rows (traffic_rows.h), so 100,000 rows cost
// nothing until they are on screen; below it the selected frame as a hex dump; above it a filter by
// text and direction and the pace switch; the counters in a status line. It looks at the record on a
// timer and does nothing at all when the record has not changed.

#include "plot_window_win32.h"
#include "registry_settings.h"
#include "traffic_rows.h"

#include "window_geometry_win32.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Win32TrafficWindow {
public:
    enum : int {
        ID_FILTER_LABEL = 200,
        ID_FILTER,
        ID_DIRECTION,
        ID_PACE,
        ID_LIST,
        ID_HEX,
        ID_COUNTERS,
        ID_LET_GO,
        ID_BADGE, // a recording's: where the pace switch is in the live window
        // Menu entries and keys.
        ID_SAVE_TRANSCRIPT = 300,
        ID_SAVE_CAPTURE,
        ID_CLOSE,
        ID_COPY,
        ID_FIND,
        ID_CLEAR,
        ID_OPEN_RECORDING,
        ID_SHOW_PLOT,
    };
    static constexpr UINT REFRESH_INTERVAL_MS = 50;
    static constexpr const wchar_t* PLACEMENT_SETTING = L"trafficPlacement";
    static constexpr const wchar_t* PACE_SETTING = L"paceLog";

    // paced: told when the pace switch changes.
    Win32TrafficWindow(HINSTANCE instance, SessionRecord& record, const RegistrySettings& settings,
                       std::function<void(bool)> paced);
    ~Win32TrafficWindow();
    Win32TrafficWindow(const Win32TrafficWindow&) = delete;
    Win32TrafficWindow& operator=(const Win32TrafficWindow&) = delete;

    // Shows the window (made on first use) beside owner, never over it.
    HWND show(HWND owner);
    HWND window() const { return m_window; }
    bool translate(MSG* message);

    // Takes in what the record gained; the timer calls it, tests may too. False when nothing changed.
    bool refresh();
    TrafficRows& rows() { return m_rows; }
    bool following() const { return m_following; }
    void setFilter(TrafficDirection direction, const std::wstring& text);
    std::wstring hexDumpText() const;
    std::wstring countersText() const;
    bool saveTranscript(const std::wstring& path, std::wstring* error) const;
    bool saveCapture(const std::wstring& path, std::wstring* error) const;
    // The selected rows as transcript lines.
    std::string selectedTranscript() const;
    // Asks where, then saves the record as a transcript or a capture; a failure says so in a message box.
    void saveAs(bool capture);

    // The pace switch as kept in the settings (on unless turned off).
    static bool pacedSetting(const RegistrySettings& settings);

    // Opens a saved recording in a window of its own (read-only, titled after the file) beside this one;
    // what went wrong is in problem(), and in a message box when tell is set. The new window, or nullptr
    // when nothing could be read.
    Win32TrafficWindow* openRecording(const std::wstring& path, bool tell = true);
    const std::wstring& problem() const { return m_problem; }
    // Whether this window shows a recording rather than the live conversation.
    bool showsRecording() const { return m_ownRecord != nullptr; }
    // Asks for a recording, then opens it.
    void openRecordingAs();
    // View → Plot: the plot of this window's record, made on first use.
    Win32PlotWindow& showPlot();
    Win32PlotWindow* plot() const { return m_plot.get(); }
    // Selects the row of the event numbered sequence and shows its hex (a click on a plotted point); a
    // filter that hides it is cleared. False when the record no longer holds it.
    bool selectFrame(std::uint64_t sequence);

private:
    template <typename Window>
    friend LRESULT CALLBACK RoutedWindowProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void create(HWND owner);
    void makeFonts();
    void layout();
    // The smallest frame that shows the filter bar whole and a few rows, at the window's DPI.
    SIZE minimumFrame() const;
    void onCommand(int id, int code);
    LRESULT onNotify(NMHDR* header);
    void filterChanged();
    void showSelected();
    void updateStatus();
    void rememberPlacement();
    int scaled(int pixels) const;

    HINSTANCE m_instance;
    // A recording's window: it owns the record, made first and gone last.
    Win32TrafficWindow(HINSTANCE instance, std::unique_ptr<SessionRecord> recording, const RegistrySettings& settings,
                       std::wstring title);

    std::unique_ptr<SessionRecord> m_ownRecord;
    SessionRecord& m_record;
    std::wstring m_title;                                      // a recording's
    std::wstring m_problem;                                    // what the last recording opened had wrong
    std::vector<std::unique_ptr<Win32TrafficWindow>> m_opened; // the recordings opened from this window
    std::wstring m_recordingName;                              // a recording's file
    std::unique_ptr<Win32PlotWindow> m_plot;
    const RegistrySettings& m_settings;
    std::function<void(bool)> m_paced;
    TrafficRows m_rows;
    HWND m_window = nullptr;
    HWND m_list = nullptr;
    HFONT m_font = nullptr;
    HFONT m_fixedFont = nullptr;
    HACCEL m_keys = nullptr;
    HMENU m_menu = nullptr;
    bool m_following = true;
    // The record's version at the last refresh; the same again means nothing to do.
    std::uint64_t m_seenVersion = UINT64_MAX;
    std::wstring m_cell; // the text handed to the list view, alive until it asks again
};
