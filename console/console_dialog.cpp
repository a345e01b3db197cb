#include "console_dialog.h"

#include "about_dialog.h"
#include "app_icon.h"
#include "command_set_window.h"
#include "console_strings.h"
#include "dialog_template.h"
#include "hex_converters.h"
#include "traffic_model.h"
#include "traffic_window.h"

#include <QAbstractButton>
#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTimer>

#include <array>
#include <cstring>

namespace {

constexpr unsigned SC_CLOSE_COMMAND = 0xF060;

} // namespace

namespace {

std::u16string_view viewOf(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

QString fromView(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

CvelmoraDlg::CvelmoraDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      // The application's icon when it has one: its five PNGs are decoded once, not again per window.
      m_appIcon(QApplication::windowIcon().isNull() ? LoadAppIcon() : QApplication::windowIcon())
{
    const TemplateControls controls = buildFromTemplate(this, consoleDialogTemplate());
    m_logEdit = controls.get<QPlainTextEdit>(IDC_LOG_EDIT);
    m_cmdEdit = controls.get<QLineEdit>(IDC_CMD_EDIT);
    m_ipEdit = controls.get<QLineEdit>(IDC_IP_EDIT);
    m_status = controls.get<QLabel>(IDC_STATUS);
    m_hexInput = controls.get<QLineEdit>(IDC_HEX_INPUT);
    m_hexOutput = controls.get<QLineEdit>(IDC_HEX_OUTPUT);
    m_connectButton = controls.get<QPushButton>(IDC_CONNECT);
    m_hex2AsciiButton = controls.get<QPushButton>(IDC_HEX2ASCII);
    m_model = std::make_unique<ConsoleModel>(*this);
    m_model->setPaced(TrafficWindow::pacedSetting());
    m_model->setLogHeading(Ui(UiText::LogHeading).toStdU16String());

    // Edit fields have no text of their own to announce; buttons and labels are heard by their text.
    m_ipEdit->setAccessibleName(Ui(UiText::AddressFieldName));
    m_cmdEdit->setAccessibleName(Ui(UiText::CommandFieldName));
    m_logEdit->setAccessibleName(Ui(UiText::LogFieldName));
    m_hexInput->setAccessibleName(Ui(UiText::HexInputName));
    m_hexOutput->setAccessibleName(Ui(UiText::HexOutputName));

    connect(controls.get<QPushButton>(IDC_SEND), &QPushButton::clicked, this, &CvelmoraDlg::OnSend);
    connect(m_connectButton, &QPushButton::clicked, this, &CvelmoraDlg::OnConnect);
    connect(m_hex2AsciiButton, &QPushButton::clicked, this, &CvelmoraDlg::OnHex2Ascii);
    connect(controls.get<QPushButton>(IDC_ASCII2HEX), &QPushButton::clicked, this, &CvelmoraDlg::OnAscii2Hex);
    connect(controls.get<QPushButton>(IDC_CLEAR), &QPushButton::clicked, this, &CvelmoraDlg::OnClear);
    m_cmdEdit->installEventFilter(this);
    m_ipEdit->installEventFilter(this);

    // Unpaced, received text is gathered and shown in batches; paced, each frame's text is shown at once.
    // The timer runs only while a batch waits, so an idle console never wakes.
    m_logBatchTimer = new QTimer(this);
    m_logBatchTimer->setSingleShot(true);
    connect(m_logBatchTimer, &QTimer::timeout, this, [this] { m_model->flushPendingLog(); });
    // Alt and a letter presses a button or reaches a field, as in the Windows console.
    for (const ControlKey& key : consoleControlKeys()) {
        QWidget* control = controls.widget(key.id);
        auto* shortcut =
            new QShortcut(QKeySequence(Qt::ALT | static_cast<Qt::Key>(Qt::Key_A + (key.letter - 'A'))), this);
        connect(shortcut, &QShortcut::activated, control, [control] {
            if (auto* button = qobject_cast<QAbstractButton*>(control))
                button->click();
            else
                control->setFocus(Qt::ShortcutFocusReason);
        });
    }

    OnInitDialog();
}

CvelmoraDlg::~CvelmoraDlg()
{
    // The model's threads end here, while every widget they report to still exists; reports still queued
    // die with this object. The traffic window outlives the record it listens to, so it stops first.
    if (m_traffic != nullptr)
        m_traffic->stopListening();
    m_model.reset();
}

bool CvelmoraDlg::OnInitDialog()
{
    // Linux window managers own the system menu, so the dialog carries its own window menu.
    const QString aboutText = LoadConsoleString(IDS_ABOUT_MENU);
    m_windowMenu = new QMenu(this);
    m_windowMenu->setObjectName(QStringLiteral("windowMenu"));
    QAction* close = m_windowMenu->addAction(Ui(UiText::CloseMenu));
    connect(close, &QAction::triggered, this, [this] { OnSysCommand(SC_CLOSE_COMMAND); });
    QAction* traffic = m_windowMenu->addAction(Ui(UiText::TrafficMenu));
    traffic->setObjectName(QStringLiteral("trafficCommand"));
    traffic->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    traffic->setShortcutContext(Qt::ApplicationShortcut);
    addAction(traffic);
    connect(traffic, &QAction::triggered, this, &CvelmoraDlg::showTraffic);
    QAction* commands = m_windowMenu->addAction(Ui(UiText::CommandsMenu));
    commands->setObjectName(QStringLiteral("commandsCommand"));
    commands->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    commands->setShortcutContext(Qt::ApplicationShortcut);
    addAction(commands);
    // The window's keys work wherever the focus is: an edit field's own Ctrl+K (delete to the end of
    // the line) gives way to them.
    qApp->installEventFilter(this);
    connect(commands, &QAction::triggered, this, &CvelmoraDlg::showCommands);
    // Kept between runs, as the address is.
    QAction* stayConnected = m_windowMenu->addAction(Ui(UiText::StayConnectedMenu));
    stayConnected->setObjectName(QStringLiteral("stayConnected"));
    stayConnected->setCheckable(true);
    stayConnected->setChecked(QSettings().value(QString::fromLatin1(STAY_CONNECTED_SETTING), false).toBool());
    m_model->setStayConnected(stayConnected->isChecked());
    connect(stayConnected, &QAction::toggled, this, [this](bool on) {
        m_model->setStayConnected(on);
        QSettings().setValue(QString::fromLatin1(STAY_CONNECTED_SETTING), on);
    });
    QMenu* modes = m_windowMenu->addMenu(Ui(UiText::CommandModeMenu));
    m_commandModes = new QActionGroup(this);
    const struct {
        CommandMode mode;
        QString text;
        const char* name;
    } modeEntries[] = {{CommandMode::Text, Ui(UiText::TextMode), "commandModeText"},
                       {CommandMode::Hex, Ui(UiText::HexMode), "commandModeHex"},
                       {CommandMode::Raw, Ui(UiText::RawMode), "commandModeRaw"}};
    for (const auto& entry : modeEntries) {
        QAction* action = modes->addAction(entry.text);
        action->setObjectName(QString::fromLatin1(entry.name));
        action->setCheckable(true);
        action->setChecked(entry.mode == CommandMode::Text);
        action->setData(static_cast<int>(entry.mode));
        m_commandModes->addAction(action);
        connect(action, &QAction::triggered, this, [this, mode = entry.mode] { setCommandMode(mode); });
    }
    QAction* about = nullptr;
    if (!aboutText.isEmpty()) {
        m_windowMenu->addSeparator();
        about = m_windowMenu->addAction(aboutText);
        about->setObjectName(QStringLiteral("IDM_ABOUT_COMMAND"));
        connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUT_COMMAND); });
    }
    buildMenuBar(traffic, commands, stayConnected, modes, about);
    setWindowIcon(m_appIcon);

    m_cmdEdit->setText(fromView(ConsoleModel::DEFAULT_COMMAND));
    m_model->clearLog();
    m_ipEdit->setText(fromView(ConsoleModel::DEFAULT_ADDRESS));
    // The address last connected to and the commands sent before, from earlier runs.
    const QSettings settings;
    if (const QString saved = settings.value(QString::fromLatin1(ADDRESS_SETTING)).toString(); !saved.isEmpty())
        m_ipEdit->setText(saved);
    std::vector<std::u16string> history;
    for (const QString& command : settings.value(QString::fromLatin1(HISTORY_SETTING)).toStringList())
        history.push_back(command.toStdU16String());
    m_model->history().restore(history);
    for (const std::u16string& command : history)
        m_savedHistory << QString::fromStdU16String(command);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Where it was when last closed, if that is still on a screen.
    restoreGeometry(settings.value(QString::fromLatin1(CONSOLE_GEOMETRY_SETTING)).toByteArray());
    m_hex2AsciiButton->setFocus();
    return true;
}

void CvelmoraDlg::setAddress(const QString& address)
{
    m_ipEdit->setText(address);
}

void CvelmoraDlg::setCommandMode(CommandMode mode)
{
    m_model->setCommandMode(mode);
    for (QAction* action : m_commandModes->actions())
        action->setChecked(action->data().toInt() == static_cast<int>(mode));
    // The field keeps its look; what it holds is said where the pointer and a screen reader find it.
    const QString hint = QString::fromStdString(CommandModeHint(mode));
    m_cmdEdit->setToolTip(hint);
    m_cmdEdit->setAccessibleDescription(hint);
}

void CvelmoraDlg::OnConnect()
{
    QSettings().setValue(QString::fromLatin1(ADDRESS_SETTING), m_ipEdit->text());
    m_model->connect(m_ipEdit->text().toStdString());
}

void CvelmoraDlg::connectStarted()
{
    // Disabling the focused button moves the focus on; it comes back when the attempt ends, unless the
    // user has moved it meanwhile.
    const bool hadFocus = m_connectButton->hasFocus();
    m_connectButton->setEnabled(false);
    m_focusAfterConnect = hadFocus ? focusWidget() : nullptr;
}

void CvelmoraDlg::connectFinished(ConnectionStatus, const std::string& reason)
{
    m_connectButton->setEnabled(true);
    if (m_focusAfterConnect != nullptr && focusWidget() == m_focusAfterConnect)
        m_connectButton->setFocus();
    m_focusAfterConnect = nullptr;
    m_status->setText(QString::fromStdString(m_model->statusText()));
    // The status keeps its two words; the reason is there for whoever points at it.
    m_status->setToolTip(reasonText(reason));
}

void CvelmoraDlg::disconnected(const std::string& reason)
{
    m_status->setText(QString::fromStdString(m_model->statusText()));
    m_status->setToolTip(reasonText(reason));
}

void CvelmoraDlg::reconnecting()
{
    m_status->setText(QString::fromStdString(m_model->statusText()));
    m_status->setToolTip(QString::fromStdString(m_model->statusReason()));
}

QString CvelmoraDlg::reasonText(const std::string&) const
{
    return QString::fromStdString(m_model->statusReason());
}

void CvelmoraDlg::OnSend()
{
    m_cmdText = m_cmdEdit->text();
    m_model->send(std::u16string(viewOf(m_cmdText)));
    // Kept at once, so a crash loses nothing; written only when it changed, as a repeated command
    // (a test that presses Send a thousand times) does not change it.
    QStringList history;
    for (const std::u16string& command : m_model->history().commands())
        history << QString::fromStdU16String(command);
    if (history != m_savedHistory) {
        QSettings().setValue(QString::fromLatin1(HISTORY_SETTING), history);
        m_savedHistory = history;
    }
}

void CvelmoraDlg::OnClear()
{
    m_model->clearLog();
}

void CvelmoraDlg::OnHex2Ascii()
{
    const std::string charset = SystemNarrowCharset();
    m_hexOutput->setText(fromView(Hex2AsciiText(viewOf(m_hexInput->text()), charset.c_str())));
}

void CvelmoraDlg::OnAscii2Hex()
{
    const std::string charset = SystemNarrowCharset();
    m_hexOutput->setText(fromView(Ascii2HexText(viewOf(m_hexInput->text()), charset.c_str())));
}

void CvelmoraDlg::buildMenuBar(QAction* traffic, QAction* commands, QAction* stayConnected, QMenu* modes,
                               QAction* about)
{
    // Everything the window menu holds, where a newcomer looks first: File, View, Format, Help.
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("menuBar"));
    QMenu* file = bar->addMenu(Ui(UiText::ConsoleFileMenu));
    QAction* transcript =
        file->addAction(Ui(UiText::SaveTranscriptMenu), this, [this] { showTraffic()->saveTranscriptAs(); });
    transcript->setObjectName(QStringLiteral("saveTranscript"));
    transcript->setShortcut(QKeySequence::Save);
    QAction* capture = file->addAction(Ui(UiText::SaveCaptureMenu), this, [this] { showTraffic()->saveCaptureAs(); });
    capture->setObjectName(QStringLiteral("saveCapture"));
    capture->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    file->addSeparator();
    QAction* exit = file->addAction(Ui(UiText::ExitMenu), this, [this] { OnSysCommand(SC_CLOSE_COMMAND); });
    exit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    QMenu* view = bar->addMenu(Ui(UiText::ViewMenu));
    view->addAction(traffic);
    view->addAction(commands);
    view->addAction(stayConnected);
    bar->addMenu(modes);
    QMenu* help = bar->addMenu(Ui(UiText::HelpMenu));
    QAction* keys = help->addAction(Ui(UiText::KeysMenu), this, [this] {
        QMessageBox box(QMessageBox::NoIcon, Ui(UiText::KeysTitle), QString::fromStdString(ConsoleKeyList()),
                        QMessageBox::Ok, this);
        box.exec();
    });
    keys->setObjectName(QStringLiteral("keyList"));
    if (about != nullptr)
        help->addAction(about);
    // The template's controls move down below the bar; the window grows by as much.
    const int height = bar->sizeHint().height();
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child != bar && !child->isWindow())
            child->move(child->x(), child->y() + height);
    }
    bar->setGeometry(0, 0, width(), height);
    resize(width(), this->height() + height);
}

void CvelmoraDlg::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) == IDM_ABOUT_COMMAND) {
        CAboutDlg about(this);
        about.exec();
    } else if ((id & 0xFFF0) == SC_CLOSE_COMMAND) {
        reject();
    }
}

void CvelmoraDlg::contextMenuEvent(QContextMenuEvent* event)
{
    m_windowMenu->popup(event->globalPos());
    event->accept();
}

void CvelmoraDlg::done(int result)
{
    // Only what changed is stored: the settings file is rewritten (and synced to disk) for any value set,
    // which would otherwise make every closing of a window that did not move wait for the disk.
    QSettings settings;
    const auto store = [&settings](const char* key, const QByteArray& geometry) {
        if (settings.value(QString::fromLatin1(key)).toByteArray() != geometry)
            settings.setValue(QString::fromLatin1(key), geometry);
    };
    store(CONSOLE_GEOMETRY_SETTING, saveGeometry());
    if (m_traffic != nullptr && m_traffic->isVisible())
        store(TRAFFIC_GEOMETRY_SETTING, m_traffic->saveGeometry());
    if (m_commands != nullptr && m_commands->isVisible())
        store(COMMANDS_GEOMETRY_SETTING, m_commands->saveGeometry());
    QDialog::done(result);
}

bool CvelmoraDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() == Qt::ControlModifier && (key->key() == Qt::Key_K || key->key() == Qt::Key_T))
            return true; // not overridden: the shortcut runs
    }
    if (watched == m_cmdEdit && event->type() == QEvent::KeyPress)
        return handleCommandKey(static_cast<QKeyEvent*>(event)->key());
    // Enter in the address field connects, as a person who just typed an address means.
    if (watched == m_ipEdit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_connectButton->isEnabled()) {
            OnConnect();
            return true;
        }
    }
    if (watched == m_traffic && event->type() == QEvent::Hide)
        QSettings().setValue(QString::fromLatin1(TRAFFIC_GEOMETRY_SETTING), m_traffic->saveGeometry());
    if (watched == m_commands && event->type() == QEvent::Hide)
        QSettings().setValue(QString::fromLatin1(COMMANDS_GEOMETRY_SETTING), m_commands->saveGeometry());
    return QDialog::eventFilter(watched, event);
}

// Enter in the command field sends it (elsewhere Enter still presses the default button); Up and Down
// walk the commands sent so far. True when the key was taken.
bool CvelmoraDlg::handleCommandKey(int key)
{
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: OnSend(); return true;
    case Qt::Key_Up:
        m_cmdEdit->setText(fromView(m_model->olderCommand(std::u16string(viewOf(m_cmdEdit->text())))));
        setCommandMode(m_model->commandMode());
        return true;
    case Qt::Key_Down:
        m_cmdEdit->setText(fromView(m_model->newerCommand(std::u16string(viewOf(m_cmdEdit->text())))));
        setCommandMode(m_model->commandMode());
        return true;
    default: return false;
    }
}

void CvelmoraDlg::post(std::function<void()> task)
{
    // Qt drops calls still queued when this object is destroyed, and the destructor ends the model's
    // threads first, so no report outlives the window.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

TrafficWindow* CvelmoraDlg::showTraffic()
{
    if (m_traffic == nullptr) {
        m_traffic = new TrafficWindow(m_model->record(), this);
        connect(m_traffic, &TrafficWindow::pacedChanged, this, [this](bool paced) { m_model->setPaced(paced); });
        // Where it was last, unless the console now stands there; otherwise beside the console.
        const QByteArray saved = QSettings().value(QString::fromLatin1(TRAFFIC_GEOMETRY_SETTING)).toByteArray();
        if (saved.isEmpty() || !m_traffic->restoreGeometry(saved) ||
            m_traffic->frameGeometry().intersects(frameGeometry())) {
            if (const QScreen* screen = this->screen()) {
                const TrafficPlaces places =
                    PlaceBeside(screen->availableGeometry(), frameGeometry(), m_traffic->frameGeometry().size());
                move(places.console.topLeft());
                m_traffic->resize(m_traffic->size() - (m_traffic->frameGeometry().size() - places.traffic.size()));
                m_traffic->move(places.traffic.topLeft());
            }
        }
        m_traffic->installEventFilter(this);
    }
    m_traffic->show();
    m_traffic->raise();
    m_traffic->activateWindow();
    return m_traffic;
}

TrafficPlaces PlaceBeside(const QRect& available, const QRect& console, const QSize& traffic)
{
    const auto screenRect = [](const QRect& rect) {
        return ScreenRect{rect.x(), rect.y(), rect.width(), rect.height()};
    };
    const auto qRect = [](const ScreenRect& rect) { return QRect(rect.x, rect.y, rect.width, rect.height); };
    const WindowPlaces places =
        ::PlaceBeside(screenRect(available), screenRect(console), traffic.width(), traffic.height());
    return {qRect(places.console), qRect(places.window)};
}

CommandSetWindow* CvelmoraDlg::showCommands()
{
    if (m_commands == nullptr) {
        m_commands = new CommandSetWindow(*m_model, this);
        m_commands->installEventFilter(this);
        // Where it was last, unless the console now stands there; otherwise below the console where
        // there is room, beside it otherwise, so neither covers the other.
        const QByteArray saved = QSettings().value(QString::fromLatin1(COMMANDS_GEOMETRY_SETTING)).toByteArray();
        const bool restored = !saved.isEmpty() && m_commands->restoreGeometry(saved) &&
                              !m_commands->frameGeometry().intersects(frameGeometry());
        if (const QScreen* screen = this->screen(); screen != nullptr && !restored) {
            const QRect available = screen->availableGeometry();
            const QRect console = frameGeometry();
            const WindowPlaces places =
                PlaceBelow({available.x(), available.y(), available.width(), available.height()},
                           {console.x(), console.y(), console.width(), console.height()},
                           m_commands->frameGeometry().width(), m_commands->frameGeometry().height());
            move(places.console.x, places.console.y);
            const QSize frame = m_commands->frameGeometry().size() - m_commands->size();
            m_commands->resize(places.window.width - frame.width(), places.window.height - frame.height());
            m_commands->move(places.window.x, places.window.y);
        }
    }
    m_commands->show();
    m_commands->raise();
    m_commands->activateWindow();
    return m_commands;
}

void CvelmoraDlg::runProgress(const RunProgress& progress)
{
    if (m_commands != nullptr)
        m_commands->showProgress(progress);
}

void CvelmoraDlg::runFinished(const RunOutcome& outcome)
{
    if (m_commands != nullptr)
        m_commands->showFinished(outcome);
}

QString CvelmoraDlg::logText() const
{
    return fromView(m_model->log());
}

void CvelmoraDlg::flushSoon(std::chrono::milliseconds delay)
{
    if (!m_logBatchTimer->isActive())
        m_logBatchTimer->start(static_cast<int>(delay.count()));
}

void CvelmoraDlg::logChanged(const std::u16string& log)
{
    // The newest text stays in view unless the user has scrolled up to read older text; replacing the
    // whole text would otherwise leave the view at the start, where a full log shows neither end.
    QScrollBar* scroll = m_logEdit->verticalScrollBar();
    const bool following = scroll->value() >= scroll->maximum();
    const int kept = scroll->value();
    m_logEdit->setPlainText(fromView(LogDisplayText(log)));
    scroll->setValue(following ? scroll->maximum() : std::min(kept, scroll->maximum()));
}

void CvelmoraDlg::showMessage(ConsoleMessage message, std::size_t size, std::size_t limit)
{
    switch (message) {
    case ConsoleMessage::SendFailed: showMessage(Ui(UiText::SendFailed)); break;
    case ConsoleMessage::CommandTooLong:
        showMessage(Ui(UiText::CommandTooLong).arg(static_cast<qulonglong>(size)).arg(static_cast<qulonglong>(limit)));
        break;
    case ConsoleMessage::NotHex: showMessage(Ui(UiText::NotHex)); break;
    }
}

void CvelmoraDlg::showMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, ApplicationCaption(), text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("messageBox"));
    box.exec();
}
