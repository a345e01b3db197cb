#include "command_set_window.h"

#include "console_model.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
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

CommandSetWindow::CommandSetWindow(ConsoleModel& model, QWidget* parent)
    : QMainWindow(parent, Qt::Window), m_model(model)
{
    setObjectName(QStringLiteral("commandSetWindow"));
    setWindowTitle(tr("velmora commands"));
    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("commandSetText"));
    m_editor->setAccessibleName(tr("Command set, a step a line"));
    m_editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editor->setPlaceholderText(tr("send: MCU+\nwait timeout=2000: ^OK\nsend every=50 times=20: STATUS?"));
    m_editor->viewport()->installEventFilter(this);
    setCentralWidget(m_editor);

    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* open = file->addAction(tr("&Open..."), this, &CommandSetWindow::openFile);
    open->setShortcut(QKeySequence::Open);
    QAction* saveAction = file->addAction(tr("&Save"), this, &CommandSetWindow::saveFile);
    saveAction->setShortcut(QKeySequence::Save);
    file->addAction(tr("Save &as..."), this, &CommandSetWindow::saveFileAs);

    QMenu* runMenu = menuBar()->addMenu(tr("&Run"));
    m_runAction = runMenu->addAction(tr("&Run the set"), this, &CommandSetWindow::run);
    m_runAction->setObjectName(QStringLiteral("runSet"));
    m_runAction->setShortcut(Qt::Key_F5);
    QAction* line = runMenu->addAction(tr("Send this &line"), this, &CommandSetWindow::runLine);
    line->setObjectName(QStringLiteral("runLine"));
    line->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    m_stopAction = runMenu->addAction(tr("&Stop"), this, &CommandSetWindow::stop);
    m_stopAction->setObjectName(QStringLiteral("stopRun"));
    m_stopAction->setShortcut(Qt::Key_Escape);
    m_stopAction->setEnabled(false);

    QToolBar* tools = addToolBar(tr("Run"));
    tools->setObjectName(QStringLiteral("runTools"));
    tools->addAction(m_runAction);
    tools->addAction(line);
    tools->addAction(m_stopAction);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("runStatus"));
    m_status->setAccessibleName(tr("Run status"));
    statusBar()->addWidget(m_status, 1);
    m_status->setText(tr("Ready"));

    const QSettings settings;
    m_path = settings.value(QString::fromLatin1(PATH_SETTING)).toString();
    m_editor->setPlainText(settings.value(QString::fromLatin1(TEXT_SETTING)).toString());
    resize(560, 400);
}

QString CommandSetWindow::statusText() const
{
    return m_status->text();
}

bool CommandSetWindow::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    m_editor->setPlainText(QString::fromUtf8(file.readAll()));
    m_path = path;
    remember();
    return true;
}

bool CommandSetWindow::save(const QString& path, QString* error)
{
    QFile file(path);
    const QByteArray text = m_editor->toPlainText().toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        *error = file.errorString();
        return false;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    m_path = path;
    remember();
    return true;
}

bool CommandSetWindow::run()
{
    return start(m_editor->toPlainText());
}

bool CommandSetWindow::runLine()
{
    // The line alone, behind empty lines, so messages still name its line in the file.
    const QTextBlock block = m_editor->textCursor().block();
    return start(QString(block.blockNumber(), QLatin1Char('\n')) + block.text());
}

bool CommandSetWindow::start(const QString& text)
{
    std::string error;
    auto steps = ParseCommandSet(text.toStdString(), &error);
    if (!steps) {
        m_status->setText(tr("Not run: %1").arg(QString::fromStdString(error)));
        return false;
    }
    if (steps->empty()) {
        m_status->setText(tr("Nothing to run"));
        return false;
    }
    remember();
    m_steps = std::move(*steps);
    m_stopAction->setEnabled(true);
    m_status->setText(tr("Running"));
    m_model.runSteps(m_steps);
    return true;
}

void CommandSetWindow::stop()
{
    m_model.stopRun();
}

void CommandSetWindow::showProgress(const RunProgress& progress)
{
    if (!m_model.running())
        return; // a report that arrives after the end
    const QString step = progress.step < m_steps.size()
                             ? QString::fromStdString(m_steps[progress.step].label(progress.step))
                             : QString::number(progress.step + 1);
    m_status->setText(tr("%1 of %2 steps: %3, sent %4 times · %5 s")
                          .arg(progress.step + 1)
                          .arg(m_steps.size())
                          .arg(step)
                          .arg(static_cast<qulonglong>(progress.count))
                          .arg(static_cast<double>(progress.elapsed.count()) / 1000.0, 0, 'f', 1));
}

void CommandSetWindow::showFinished(const RunOutcome& outcome)
{
    m_stopAction->setEnabled(false);
    switch (outcome.result) {
    case RunOutcome::Result::Finished:
        m_status->setText(tr("Done: %1 steps").arg(static_cast<qulonglong>(m_steps.size())));
        break;
    case RunOutcome::Result::Stopped:
        m_status->setText(tr("Stopped: %1").arg(QString::fromStdString(outcome.message)));
        break;
    default: m_status->setText(tr("Failed: %1").arg(QString::fromStdString(outcome.message))); break;
    }
}

void CommandSetWindow::closeEvent(QCloseEvent* event)
{
    // Closing the window ends its run.
    m_model.stopRun();
    remember();
    QMainWindow::closeEvent(event);
}

bool CommandSetWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_editor->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        m_editor->setTextCursor(m_editor->cursorForPosition(mouse->position().toPoint()));
        runLine();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void CommandSetWindow::remember()
{
    QSettings settings;
    settings.setValue(QString::fromLatin1(PATH_SETTING), m_path);
    settings.setValue(QString::fromLatin1(TEXT_SETTING), m_editor->toPlainText());
}

void CommandSetWindow::openFile()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open a command set"), m_path, tr("Command sets (*.txt);;All files (*)"));
    QString error;
    if (!path.isEmpty() && !load(path, &error))
        QMessageBox::warning(this, windowTitle(), tr("Cannot open %1: %2").arg(path, error));
}

void CommandSetWindow::saveFile()
{
    if (m_path.isEmpty()) {
        saveFileAs();
        return;
    }
    QString error;
    if (!save(m_path, &error))
        QMessageBox::warning(this, windowTitle(), tr("Cannot save %1: %2").arg(m_path, error));
}

void CommandSetWindow::saveFileAs()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Save the command set"),
                                                      m_path.isEmpty() ? QStringLiteral("commands.txt") : m_path,
                                                      tr("Command sets (*.txt);;All files (*)"));
    QString error;
    if (!path.isEmpty() && !save(path, &error))
        QMessageBox::warning(this, windowTitle(), tr("Cannot save %1: %2").arg(path, error));
}
