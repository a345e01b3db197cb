#include "console_dialog.h"

#include "about_dialog.h"
#include "app_icon.h"
#include "console_strings.h"
#include "dialog_template.h"
#include "hex_converters.h"
#include "received_log.h"
#include "traffic_window.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include <array>
#include <cstring>

namespace {

constexpr unsigned SC_CLOSE_COMMAND = 0xF060;

} // namespace

CvelmoraDlg::CvelmoraDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_appIcon(LoadAppIcon())
{
    m_reassembler.setTextSink([this](std::u16string_view text) { AppendReceivedText(text); });
    // A person reads the log: at most ten frames a second, and the count of held bytes on stdout.
    m_reassembler.setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
    m_reassembler.setSleeper([this](std::chrono::milliseconds pause) {
        if (!m_paced)
            return !m_link.stopRequested.load();
        return LinkPause(&m_link, pause);
    });
    m_reassembler.setDiagnosticStream(stdout);
    m_reassembler.setObserver(&m_recorder);
    m_link.onEvent = &CvelmoraDlg::onLinkEvent;
    m_paced = TrafficWindow::pacedSetting();

    const TemplateControls controls = buildFromTemplate(this, consoleDialogTemplate());
    m_logEdit = controls.get<QPlainTextEdit>(IDC_LOG_EDIT);
    m_cmdEdit = controls.get<QLineEdit>(IDC_CMD_EDIT);
    m_ipEdit = controls.get<QLineEdit>(IDC_IP_EDIT);
    m_status = controls.get<QLabel>(IDC_STATUS);
    m_hexInput = controls.get<QLineEdit>(IDC_HEX_INPUT);
    m_hexOutput = controls.get<QLineEdit>(IDC_HEX_OUTPUT);
    m_connectButton = controls.get<QPushButton>(IDC_CONNECT);
    m_hex2AsciiButton = controls.get<QPushButton>(IDC_HEX2ASCII);

    // Edit fields have no text of their own to announce; buttons and labels are heard by their text.
    m_ipEdit->setAccessibleName(QStringLiteral("Device IP address"));
    m_cmdEdit->setAccessibleName(QStringLiteral("Command to send"));
    m_logEdit->setAccessibleName(QStringLiteral("Received commands"));
    m_hexInput->setAccessibleName(QStringLiteral("Hex translation input"));
    m_hexOutput->setAccessibleName(QStringLiteral("Hex translation output"));

    connect(controls.get<QPushButton>(IDC_SEND), &QPushButton::clicked, this, &CvelmoraDlg::OnSend);
    connect(m_connectButton, &QPushButton::clicked, this, &CvelmoraDlg::OnConnect);
    connect(m_hex2AsciiButton, &QPushButton::clicked, this, &CvelmoraDlg::OnHex2Ascii);
    connect(controls.get<QPushButton>(IDC_ASCII2HEX), &QPushButton::clicked, this, &CvelmoraDlg::OnAscii2Hex);
    connect(controls.get<QPushButton>(IDC_CLEAR), &QPushButton::clicked, this, &CvelmoraDlg::OnClear);
    m_cmdEdit->installEventFilter(this);

    // Unpaced, received text is gathered and shown in batches; paced, each frame's text is shown at once.
    m_logBatchTimer = new QTimer(this);
    m_logBatchTimer->setInterval(LOG_BATCH_INTERVAL_MS);
    connect(m_logBatchTimer, &QTimer::timeout, this, &CvelmoraDlg::flushPendingLog);
    m_logBatchTimer->start();
    auto* trafficShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(trafficShortcut, &QShortcut::activated, this, &CvelmoraDlg::showTraffic);

    OnInitDialog();
}

CvelmoraDlg::~CvelmoraDlg()
{
    // A connect attempt in flight gives up at once; its queued report dies with this object.
    if (m_connectThread.joinable()) {
        LinkCancel(&m_link);
        m_connectThread.join();
    }
    // The receive thread uses the reassembler and posts to this object: it must end first.
    LinkStop(&m_link);
}

bool CvelmoraDlg::OnInitDialog()
{
    // Linux window managers own the system menu, so the dialog carries its own window menu.
    const QString aboutText = LoadConsoleString(IDS_ABOUT_MENU);
    m_windowMenu = new QMenu(this);
    m_windowMenu->setObjectName(QStringLiteral("windowMenu"));
    QAction* close = m_windowMenu->addAction(ConsoleText::closeMenu);
    connect(close, &QAction::triggered, this, [this] { OnSysCommand(SC_CLOSE_COMMAND); });
    QAction* traffic = m_windowMenu->addAction(tr("通信记录(&T)..."));
    traffic->setObjectName(QStringLiteral("trafficCommand"));
    traffic->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    connect(traffic, &QAction::triggered, this, &CvelmoraDlg::showTraffic);
    if (!aboutText.isEmpty()) {
        m_windowMenu->addSeparator();
        QAction* about = m_windowMenu->addAction(aboutText);
        about->setObjectName(QStringLiteral("IDM_ABOUT_COMMAND"));
        connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUT_COMMAND); });
    }
    setWindowIcon(m_appIcon);

    m_cmdEdit->setText(ConsoleText::defaultCommand);
    setLogText(ConsoleText::logHeading);
    m_ipEdit->setText(ConsoleText::defaultAddress);
    m_reassembler.reset();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    m_hex2AsciiButton->setFocus();
    return true;
}

void CvelmoraDlg::setAddress(const QString& address)
{
    m_ipEdit->setText(address);
}

void CvelmoraDlg::OnConnect()
{
    if (m_connectThread.joinable())
        return; // one attempt at a time; the button is disabled meanwhile
    // The old connection goes first; its receive thread leaves even a display pause at once.
    const bool wasLive = m_link.sock != INVALID_SOCKET;
    LinkStop(&m_link);
    if (wasLive)
        m_record.connectionStopped();

    const QByteArray address = m_ipEdit->text().toUtf8();
    std::array<char, LINK_ADDRESS_CAPACITY> buffer{};
    // An address that does not fit the buffer with its terminator is refused rather than cut.
    if (static_cast<std::size_t>(address.size()) >= buffer.size()) {
        m_status->setText(ConsoleText::connectFailed);
        return;
    }
    std::memcpy(buffer.data(), address.constData(), static_cast<std::size_t>(address.size()));
    m_attemptTarget = address.toStdString() + ":" + std::to_string(LINK_PORT);
    m_record.connectAttempt(m_attemptTarget);

    // The attempt may take the whole connect time limit; the window keeps answering meanwhile. Until the
    // report arrives, only the attempt's thread touches the link.
    // Disabling the focused button moves the focus on; it comes back when the attempt ends, unless the
    // user has moved it meanwhile.
    const bool hadFocus = m_connectButton->hasFocus();
    m_connectButton->setEnabled(false);
    m_focusAfterConnect = hadFocus ? focusWidget() : nullptr;
    m_connectThread = std::thread([this, buffer] {
        // Nothing held from an earlier connection may be glued to the new stream.
        m_reassembler.reset();
        const bool connected = LinkConnect(buffer.data(), &m_link, &CvelmoraDlg::onLinkData, this);
        QMetaObject::invokeMethod(
            this, [this, connected] { connectFinished(connected); }, Qt::QueuedConnection);
    });
}

void CvelmoraDlg::connectFinished(bool connected)
{
    if (m_connectThread.joinable())
        m_connectThread.join();
    m_connectButton->setEnabled(true);
    if (m_focusAfterConnect != nullptr && focusWidget() == m_focusAfterConnect)
        m_connectButton->setFocus();
    m_focusAfterConnect = nullptr;
    m_record.connectResult(m_attemptTarget, connected);
    m_status->setText(connected ? ConsoleText::connected : ConsoleText::connectFailed);
}

void CvelmoraDlg::OnSend()
{
    m_cmdText = m_cmdEdit->text();
    m_history.add(m_cmdText);
    // While an attempt runs there is no connection to send on.
    if (m_connectThread.joinable()) {
        showMessage(ConsoleText::sendFailed);
        return;
    }
    QByteArray payload = m_cmdText.toUtf8();
    // The command ends at its first zero character, as a zero-terminated buffer would end it.
    if (const qsizetype zero = payload.indexOf('\0'); zero >= 0)
        payload.truncate(zero);
    if (static_cast<std::size_t>(payload.size()) > MAX_SEND_PAYLOAD) {
        // Cutting it would send the device something nobody typed.
        showMessage(ConsoleText::commandTooLong.arg(payload.size()).arg(MAX_SEND_PAYLOAD));
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.constData());
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    const std::size_t frameSize = BuildFrame({bytes, static_cast<std::size_t>(payload.size())}, frame);
    // Recorded before it goes, so a quick reply never lands above it.
    m_record.frameSent({frame, frameSize});
    const int result = SendFrame(bytes, static_cast<int>(payload.size()), &m_link);
    if (result == SEND_ERROR) {
        m_record.sendFailed({frame, frameSize});
        showMessage(ConsoleText::sendFailed);
    }
}

void CvelmoraDlg::OnClear()
{
    setLogText(ConsoleText::logHeading);
}

namespace {

std::u16string_view viewOf(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

QString fromView(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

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

bool CvelmoraDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_cmdEdit && event->type() == QEvent::KeyPress)
        return handleCommandKey(static_cast<QKeyEvent*>(event)->key());
    return QDialog::eventFilter(watched, event);
}

// Enter in the command field sends it (elsewhere Enter still presses the default button); Up and Down
// walk the commands sent so far. True when the key was taken.
bool CvelmoraDlg::handleCommandKey(int key)
{
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: OnSend(); return true;
    case Qt::Key_Up: m_cmdEdit->setText(m_history.older(m_cmdEdit->text())); return true;
    case Qt::Key_Down: m_cmdEdit->setText(m_history.newer(m_cmdEdit->text())); return true;
    default: return false;
    }
}

void CvelmoraDlg::AppendReceivedText(std::u16string_view text)
{
    // The text waits in the pending buffer, in arrival order. Paced, a queued request shows it at once;
    // unpaced, the batch timer shows everything gathered. Qt drops requests still queued when this
    // object is destroyed, and the destructor ends the receive thread before that, so no request
    // outlives the window.
    {
        std::lock_guard lock(m_pendingMutex);
        m_pendingLog.append(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
    }
    if (m_paced)
        QMetaObject::invokeMethod(this, &CvelmoraDlg::flushPendingLog, Qt::QueuedConnection);
}

void CvelmoraDlg::flushPendingLog()
{
    QString text;
    {
        std::lock_guard lock(m_pendingMutex);
        text.swap(m_pendingLog);
    }
    if (!text.isEmpty())
        appendToLog(text);
}

int CvelmoraDlg::onLinkData(void* user, const std::uint8_t* bytes, int count)
{
    auto* dialog = static_cast<CvelmoraDlg*>(user);
    dialog->m_recorder.chunkArrived();
    dialog->m_reassembler.FeedBytes(bytes, count);
    return 0;
}

void CvelmoraDlg::onLinkEvent(void* user, LinkEvent event)
{
    auto* dialog = static_cast<CvelmoraDlg*>(user);
    if (event == LinkEvent::UrgentData)
        dialog->m_record.urgentData();
    else
        dialog->m_record.deviceClosed();
}

void CvelmoraDlg::setPaced(bool paced)
{
    m_paced = paced;
}

TrafficWindow* CvelmoraDlg::showTraffic()
{
    if (m_traffic == nullptr) {
        m_traffic = new TrafficWindow(m_record, this);
        connect(m_traffic, &TrafficWindow::pacedChanged, this, &CvelmoraDlg::setPaced);
        // Beside the console, on the right where there is room, otherwise on the left.
        if (const QScreen* screen = this->screen()) {
            const QRect available = screen->availableGeometry();
            const QRect console = frameGeometry();
            QPoint place(console.right() + 8, console.top());
            if (place.x() + m_traffic->width() > available.right())
                place.setX(std::max(available.left(), console.left() - 8 - m_traffic->width()));
            m_traffic->move(place);
        }
    }
    m_traffic->show();
    m_traffic->raise();
    m_traffic->activateWindow();
    return m_traffic;
}

void CvelmoraDlg::appendToLog(const QString& text)
{
    setLogText(AppendToLog(m_logText, text, ConsoleText::logHeading));
}

void CvelmoraDlg::setLogText(const QString& text)
{
    // Replacing the whole text leaves the caret, and so the view, at the start.
    m_logText = text;
    m_logEdit->setPlainText(LogDisplayText(text));
}

void CvelmoraDlg::showMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, ApplicationCaption(), text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("messageBox"));
    box.exec();
}
