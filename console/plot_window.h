#pragma once

#include "plot_model.h"

#include <QMainWindow>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;

// Paints a PlotScene and hands the mouse and keys to the plot's rules; decides nothing itself.
class PlotCanvas : public QWidget {
    Q_OBJECT

public:
    explicit PlotCanvas(PlotModel& model, QWidget* parent = nullptr);
    PlotMetrics metrics() const;
    // The pixels a click may miss a point by: a finger's width at any DPI.
    int hitRadius() const;

signals:
    // A click on a point: the event number of its frame.
    void frameChosen(std::uint64_t sequence);
    void crosshairMoved(const QString& text);
    // The view changed by the mouse or keys (following, scales).
    void viewChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    PlotModel& m_model;
    QPoint m_pressed;
    QPoint m_last;
    bool m_dragging = false;
    bool m_pressedOnPlot = false;
};

// View → Plot of a traffic window: its record's series, live (or a recording's, read-only), drawn on a
// canvas with a pattern field, follow, a fixed value scale, and export as PNG and CSV.
class PlotWindow : public QMainWindow {
    Q_OBJECT

public:
    // QSettings key of the series pattern, kept between runs as the other settings are.
    static constexpr const char* PATTERN_SETTING = "plot/pattern";

    PlotWindow(const SessionRecord& record, const QString& title, QWidget* parent = nullptr);
    ~PlotWindow() override;

    PlotModel& model() { return m_model; }
    PlotCanvas* canvas() const { return m_canvas; }
    // Puts pattern in its field and applies it, as typing it does.
    void setPattern(const QString& pattern);
    // Takes in the record's new events; repaints only when something changed.
    void refresh();
    bool exportPng(const QString& path, QString* error);
    bool exportCsv(const QString& path, QString* error) const;

signals:
    void frameChosen(std::uint64_t sequence);

private:
    void applyPattern();
    void applyValueRange();
    void showState();

    PlotModel m_model;
    PlotCanvas* m_canvas = nullptr;
    QLineEdit* m_pattern = nullptr;
    QCheckBox* m_follow = nullptr;
    QLineEdit* m_from = nullptr;
    QLineEdit* m_to = nullptr;
    QLabel* m_crosshair = nullptr;
    QLabel* m_letGo = nullptr;
};
