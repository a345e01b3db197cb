#include "command_set_window.h"

#include "plot_window.h"

#include "console_model.h"
#include "console_strings.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStatusBar>
#include <QTextBlock>
#include <QToolBar>

// The model receives this object as its view and its store before any widget exists, so the label
// and the editor take their first contents from it by hand further down.
CommandSetWindow::CommandSetWindow(ConsoleModel& model, QWidget* parent)
    : QMainWindow(parent, Qt::Window), m_commands(model, *this, *this)
{
    setObjectName(QStringLiteral("commandSetWindow"));
    setWindowTitle(Ui(UiText::CommandsTitle));
    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("commandSetText"));
    m_editor->setAccessibleName(Ui(UiText::CommandsEditorName));
    m_editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editor->setPlaceholderText(Ui(UiText::CommandsPlaceholder));
    // Mouse events of a scroll area arrive at its viewport, so a filter on the editor itself would
    // not see the double click.
    m_editor->viewport()->installEventFilter(this);
    setCentralWidget(m_editor);

    QMenu* file = menuBar()->addMenu(Ui(UiText::FileMenu));
    QAction* open = file->addAction(Ui(UiText::CommandsOpen), this, &CommandSetWindow::openFile);
    open->setShortcut(QKeySequence::Open);
    QAction* saveAction = file->addAction(Ui(UiText::CommandsSave), this, &CommandSetWindow::saveFile);
    saveAction->setShortcut(QKeySequence::Save);
    file->addAction(Ui(UiText::CommandsSaveAs), this, &CommandSetWindow::saveFileAs);

    QMenu* runMenu = menuBar()->addMenu(Ui(UiText::CommandsRunMenu));
    m_runAction = runMenu->addAction(Ui(UiText::CommandsRunSet), this, &CommandSetWindow::run);
    m_runAction->setObjectName(QStringLiteral("runSet"));
    m_runAction->setShortcut(Qt::Key_F5);
    QAction* line = runMenu->addAction(Ui(UiText::CommandsRunLine), this, &CommandSetWindow::runLine);
    line->setObjectName(QStringLiteral("runLine"));
    line->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    m_stopAction = runMenu->addAction(Ui(UiText::CommandsStop), this, &CommandSetWindow::stop);
    m_stopAction->setObjectName(QStringLiteral("stopRun"));
    m_stopAction->setShortcut(Qt::Key_Escape);
    // A disabled action ignores its shortcut, so Escape stops nothing until statusChanged reports
    // a run.
    m_stopAction->setEnabled(false);

    QToolBar* tools = addToolBar(Ui(UiText::CommandsToolBar));
    tools->setObjectName(QStringLiteral("runTools"));
    tools->addAction(m_runAction);
    tools->addAction(line);
    tools->addAction(m_stopAction);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("runStatus"));
    m_status->setAccessibleName(Ui(UiText::CommandsStatusName));
    statusBar()->addWidget(m_status, 1);
    m_status->setText(QString::fromStdString(m_commands.status()));

    m_editor->setPlainText(QString::fromStdString(m_commands.keptText()));
    resize(560, 400);
}

QString CommandSetWindow::statusText() const
{
    return m_status->text();
}

// The error pointer is written without a check, so it must not be null; on failure the editor
// keeps its text.
bool CommandSetWindow::load(const QString& path, QString* error)
{
    std::string message;
    const std::optional<std::string> text = m_commands.load(path.toStdString(), &message);
    if (!text) {
        *error = QString::fromStdString(message);
        return false;
    }
    // This also drops the undo history, so Undo cannot bring the replaced text back.
    m_editor->setPlainText(QString::fromStdString(*text));
    return true;
}

bool CommandSetWindow::save(const QString& path, QString* error)
{
    std::string message;
    if (!m_commands.save(path.toStdString(), m_editor->toPlainText().toStdString(), &message)) {
        *error = QString::fromStdString(message);
        return false;
    }
    return true;
}

bool CommandSetWindow::run()
{
    return m_commands.run(m_editor->toPlainText().toStdString());
}

bool CommandSetWindow::runLine()
{
    // Block numbers start at 0 and count lines of text: with the cursor on the third line the
    // model gets 2, along with the whole text.
    return m_commands.runLine(m_editor->toPlainText().toStdString(),
                              static_cast<std::size_t>(m_editor->textCursor().block().blockNumber()));
}

void CommandSetWindow::stop()
{
    m_commands.stop();
}

void CommandSetWindow::statusChanged(const std::string& status, bool running)
{
    m_status->setText(QString::fromStdString(status));
    m_stopAction->setEnabled(running);
}

// The text is handed over whether or not it was saved to a file.
void CommandSetWindow::closeEvent(QCloseEvent* event)
{
    // Closing the window ends its run.
    m_commands.close(m_editor->toPlainText().toStdString());
    QMainWindow::closeEvent(event);
}

bool CommandSetWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_editor->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // runLine goes by the cursor, so it is placed under the pointer first; the position is
        // already in viewport coordinates, as cursorForPosition expects.
        m_editor->setTextCursor(m_editor->cursorForPosition(mouse->position().toPoint()));
        runLine();
        // Taking the event keeps the editor from selecting the word under the pointer.
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

std::string CommandSetWindow::keptPath() const
{
    // A key that was never written reads as an empty string, which means no path yet.
    return QSettings().value(QString::fromLatin1(PATH_SETTING)).toString().toStdString();
}

std::string CommandSetWindow::keptText() const
{
    return QSettings().value(QString::fromLatin1(TEXT_SETTING)).toString().toStdString();
}

std::string CommandSetWindow::seriesPattern() const
{
    return QSettings().value(QString::fromLatin1(PlotWindow::PATTERN_SETTING)).toString().toStdString();
}

void CommandSetWindow::keep(const std::string& path, const std::string& text)
{
    QSettings settings;
    settings.setValue(QString::fromLatin1(PATH_SETTING), QString::fromStdString(path));
    settings.setValue(QString::fromLatin1(TEXT_SETTING), QString::fromStdString(text));
}

void CommandSetWindow::openFile()
{
    const QString path = QFileDialog::getOpenFileName(this, Ui(UiText::CommandsOpenTitle), currentPath(),
                                                      Ui(UiText::CommandsFileFilter));
    QString error;
    // A cancelled dialog gives an empty path, which ends the action with neither a load nor a
    // message.
    if (!path.isEmpty() && !load(path, &error))
        QMessageBox::warning(this, windowTitle(), error);
}

void CommandSetWindow::saveFile()
{
    if (m_commands.path().empty()) {
        saveFileAs();
        return;
    }
    QString error;
    if (!save(currentPath(), &error))
        QMessageBox::warning(this, windowTitle(), error);
}

void CommandSetWindow::saveFileAs()
{
    const QString path = QFileDialog::getSaveFileName(
        this, Ui(UiText::CommandsSaveTitle), m_commands.path().empty() ? QStringLiteral("commands.txt") : currentPath(),
        Ui(UiText::CommandsFileFilter));
    QString error;
    if (!path.isEmpty() && !save(path, &error))
        QMessageBox::warning(this, windowTitle(), error);
}
