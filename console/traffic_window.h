#pragma once

#include "session_record.h"

#include <QMainWindow>

#include <atomic>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableView;
class QTimer;
class TrafficFilter;
class TrafficModel;
class PlotWindow;

// The whole conversation, frame by frame: a table of the session record (time, direction, length,
// checksum, reply time, text), the selected frame as a hex dump, a filter, counters, and saving as a
// transcript or a packet capture. It reads the record on a timer, so however fast the device sends, the
// window takes in new events in one batch per tick and the receive thread never waits for it.
class TrafficWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int REFRESH_INTERVAL_MS = 50;
    // QSettings key of "Pace the console log".
    static constexpr const char* PACE_SETTING = "console/paceLog";

    explicit TrafficWindow(SessionRecord& record, QWidget* parent = nullptr);
    ~TrafficWindow() override;
    // No more refreshes prompted by the record: for an owner whose record goes before this window.
    void stopListening();

    TrafficModel* model() const { return m_model; }
    TrafficFilter* filter() const { return m_filter; }
    QTableView* table() const { return m_table; }
    // True while the view keeps the newest row in sight.
    bool following() const { return m_following; }
    // How often the window has looked at the record so far (each refresh, whether anything changed).
    int looks() const { return m_looks; }

    bool saveTranscript(const QString& path, QString* error) const;
    bool saveCapture(const QString& path, QString* error) const;
    // The selected rows as transcript lines.
    QString selectedTranscript() const;

    static bool pacedSetting();

    // Opens a saved recording in a window of its own (read-only, its title naming the file); a file
    // that cannot be read whole says why in a message box ("recordingProblem"). The new window, or
    // nullptr when nothing could be read.
    TrafficWindow* openRecording(const QString& path);
    // Whether this window shows a recording rather than the live conversation.
    bool showsRecording() const { return m_ownRecord != nullptr; }
    // View → Plot: the plot of this window's record, made on first use; nullptr until then.
    PlotWindow* showPlot();
    PlotWindow* plot() const { return m_plot; }
    // Selects the row of the event numbered sequence and shows its hex (a click on a plotted point);
    // a filter that hides it is cleared. False when the record no longer holds it.
    bool selectFrame(std::uint64_t sequence);

public slots:
    // Takes in what the record gained; the timer calls it, tests may too.
    void refresh();
    void copySelection();
    void clearRecord();
    void saveTranscriptAs();
    void saveCaptureAs();
    void openRecordingAs();

signals:
    void pacedChanged(bool paced);

protected:
    // Files dropped on the window open as recordings.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Makes this window the read-only view of a recording it now owns.
    void adoptRecording(std::unique_ptr<SessionRecord> record, const QString& title);
    void buildMenus();
    void showSelectedFrame();
    void updateStatus();

    SessionRecord& m_record;
    std::unique_ptr<SessionRecord> m_ownRecord; // a recording's: goes after everything that reads it
    QAction* m_clear = nullptr;
    QLabel* m_badge = nullptr;
    TrafficModel* m_model = nullptr;
    TrafficFilter* m_filter = nullptr;
    QTableView* m_table = nullptr;
    QPlainTextEdit* m_hexDump = nullptr;
    QLineEdit* m_filterText = nullptr;
    QComboBox* m_direction = nullptr;
    QCheckBox* m_pace = nullptr;
    QLabel* m_counters = nullptr;
    QLabel* m_dropped = nullptr;
    PlotWindow* m_plot = nullptr;
    QString m_recordingName;   // the file a recording window shows
    QTimer* m_timer = nullptr; // single shot, started by the first event after a refresh
    int m_listener = -1;
    int m_looks = 0;
    std::atomic<bool> m_wakePending{false}; // a refresh is due; the record's thread asks once for it
    bool m_following = true;
    std::uint64_t m_seenVersion = UINT64_MAX; // the record's version at the last refresh
};
