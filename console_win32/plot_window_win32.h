#pragma once

// The plot window on Windows: a traffic window's record plotted as on Linux. The shared plot rules
// (plot_model.h) say what to draw and what the mouse and keys do; this paints their scene with GDI into
// an off-screen bitmap (no flicker), and writes that bitmap as a PNG through the Windows Imaging
// Component, which every Windows since Vista has.

#include "plot_model.h"
#include "registry_settings.h"

#include <windows.h>

#include <functional>
#include <string>

class Win32PlotWindow {
public:
    enum : int {
        ID_PATTERN_LABEL = 500,
        ID_PATTERN,
        ID_FOLLOW,
        ID_FROM_LABEL,
        ID_FROM,
        ID_TO_LABEL,
        ID_TO,
        ID_AUTO,
        ID_PNG,
        ID_CSV,
        ID_CANVAS,
        ID_CROSSHAIR,
        ID_LET_GO,
    };
    static constexpr const wchar_t* PATTERN_SETTING = L"plotPattern";

    // chosen: told the event number of a point's frame when one is clicked.
    Win32PlotWindow(HINSTANCE instance, const SessionRecord& record, const RegistrySettings& settings,
                    std::wstring title, std::function<void(std::uint64_t)> chosen);
    ~Win32PlotWindow();
    Win32PlotWindow(const Win32PlotWindow&) = delete;
    Win32PlotWindow& operator=(const Win32PlotWindow&) = delete;

    HWND show(HWND owner);
    HWND window() const { return m_window; }
    HWND canvas() const { return m_canvas; }
    bool translate(MSG* message);
    // Takes in the record's new events; repaints only when something changed. False when nothing did.
    bool refresh();
    PlotModel& model() { return m_model; }
    PlotMetrics metrics() const;
    // Applies the pattern field (as leaving it or Enter does).
    void applyPattern();
    bool exportPng(const std::wstring& path, std::wstring* error);
    bool exportCsv(const std::wstring& path, std::wstring* error) const;
    std::wstring crosshairText() const;

private:
    template <typename Window>
    friend LRESULT CALLBACK RoutedWindowProc(HWND, UINT, WPARAM, LPARAM);
    struct Canvas; // the canvas's window procedure
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handleCanvas(UINT message, WPARAM wParam, LPARAM lParam);
    void create(HWND owner);
    void makeFonts();
    void layout();
    // The smallest frame that shows both rows of controls whole, at the window's DPI.
    SIZE minimumFrame() const;
    void onCommand(int id, int code);
    void applyValueRange();
    void showState();
    void setStatus(const std::wstring& text);
    // Paints the scene into dc, size pixels.
    void paint(HDC dc, SIZE size) const;
    void exportAs(bool png);
    int scaled(int pixels) const;

    HINSTANCE m_instance;
    const RegistrySettings& m_settings;
    std::wstring m_title;
    std::function<void(std::uint64_t)> m_chosen;
    PlotModel m_model;
    HWND m_window = nullptr;
    HWND m_canvas = nullptr;
    HWND m_focus = nullptr; // the control that had the focus when the window was last left
    HFONT m_font = nullptr;
    POINT m_pressed{};
    POINT m_last{};
    bool m_pressing = false;
    bool m_dragging = false;
};
