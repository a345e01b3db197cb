#pragma once

// The command set window, one click (Ctrl+K) from the console: the set as the text file it is saved as,
// a step a line, to edit, open and save; Run plays it in order, Ctrl+Return (or a double click) sends
// the step on the cursor's line alone, and Stop or Escape ends a run at once. The run's progress (step,
// sends, time) and how it ended show in the status bar. The last set and its path are kept for the
// next run.

#include "command_set_model.h"

#include <QMainWindow>
#include <QString>

class ConsoleModel;
class QAction;
class QLabel;
class QPlainTextEdit;

class CommandSetWindow : public QMainWindow, private CommandSetView, private CommandSetStore {
    Q_OBJECT

public:
    static constexpr const char* PATH_SETTING = "commands/path";
    static constexpr const char* TEXT_SETTING = "commands/text";

    CommandSetWindow(ConsoleModel& model, QWidget* parent = nullptr);

    QPlainTextEdit* editor() const { return m_editor; }
    QString statusText() const;
    bool load(const QString& path, QString* error);
    bool save(const QString& path, QString* error);

    // The whole set, or the step on the cursor's line alone. False (with the fault in the status bar)
    // when the text does not read as a set.
    bool run();
    bool runLine();
    void stop();

    // What the console model tells its view about a run.
    void showProgress(const RunProgress& progress) { m_commands.showProgress(progress); }
    void showFinished(const RunOutcome& outcome) { m_commands.showFinished(outcome); }

protected:
    void closeEvent(QCloseEvent* event) override;
    // A double click on a line sends that step.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // CommandSetView
    void statusChanged(const std::string& status, bool running) override;
    // CommandSetStore: QSettings
    std::string keptPath() const override;
    std::string keptText() const override;
    void keep(const std::string& path, const std::string& text) override;
    std::string seriesPattern() const override;

    void openFile();
    void saveFile();
    void saveFileAs();
    QString currentPath() const { return QString::fromStdString(m_commands.path()); }

    QPlainTextEdit* m_editor = nullptr;
    QLabel* m_status = nullptr;
    QAction* m_runAction = nullptr;
    QAction* m_stopAction = nullptr;
    CommandSetModel m_commands;
};
