#include "console_dialog.h"

#include "about_dialog.h"
#include "app_icon.h"
#include "console_strings.h"
#include "dialog_template.h"
#include "hex_converters.h"
#include "received_log.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <array>
#include <cstring>

namespace {

constexpr unsigned SC_CLOSE_COMMAND = 0xF060;

template <typename Widget>
Widget* controlOf(QDialog* dialog, const char* name)
{
    return dialog->findChild<Widget*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

} // namespace

CvelmoraDlg::CvelmoraDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_appIcon(LoadAppIcon())
{
    m_reassembler.setTextSink([this](std::u16string_view text) { AppendReceivedText(text); });

    buildFromTemplate(this, consoleDialogTemplate());
    m_logEdit = controlOf<QPlainTextEdit>(this, "IDC_LOG_EDIT");
    m_cmdEdit = controlOf<QLineEdit>(this, "IDC_CMD_EDIT");
    m_ipEdit = controlOf<QLineEdit>(this, "IDC_IP_EDIT");
    m_status = controlOf<QLabel>(this, "IDC_STATUS");
    m_hexInput = controlOf<QLineEdit>(this, "IDC_HEX_INPUT");
    m_hexOutput = controlOf<QLineEdit>(this, "IDC_HEX_OUTPUT");

    // Edit fields have no text of their own to announce; buttons and labels are heard by their text.
    m_ipEdit->setAccessibleName(QStringLiteral("Device IP address"));
    m_cmdEdit->setAccessibleName(QStringLiteral("Command to send"));
    m_logEdit->setAccessibleName(QStringLiteral("Received commands"));
    m_hexInput->setAccessibleName(QStringLiteral("Hex translation input"));
    m_hexOutput->setAccessibleName(QStringLiteral("Hex translation output"));
    const auto labels = findChildren<QLabel*>(QStringLiteral("IDC_STATIC"), Qt::FindDirectChildrenOnly);
    for (QLabel* label : labels) {
        if (label->text() == QLatin1String("Device IP:"))
            label->setBuddy(m_ipEdit);
        else
            label->setBuddy(m_hexInput);
    }

    connect(controlOf<QPushButton>(this, "IDC_SEND"), &QPushButton::clicked, this, &CvelmoraDlg::OnSend);
    connect(controlOf<QPushButton>(this, "IDC_CONNECT"), &QPushButton::clicked, this, &CvelmoraDlg::OnConnect);
    connect(controlOf<QPushButton>(this, "IDC_HEX2ASCII"), &QPushButton::clicked, this, &CvelmoraDlg::OnHex2Ascii);
    connect(controlOf<QPushButton>(this, "IDC_ASCII2HEX"), &QPushButton::clicked, this, &CvelmoraDlg::OnAscii2Hex);
    connect(controlOf<QPushButton>(this, "IDC_CLEAR"), &QPushButton::clicked, this, &CvelmoraDlg::OnClear);

    OnInitDialog();
}

CvelmoraDlg::~CvelmoraDlg()
{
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
    controlOf<QPushButton>(this, "IDC_HEX2ASCII")->setFocus();
    return true;
}

void CvelmoraDlg::OnConnect()
{
    const QByteArray address = m_ipEdit->text().toUtf8();
    std::array<char, LINK_ADDRESS_CAPACITY> buffer{};
    // An address that does not fit the buffer with its terminator is refused rather than cut.
    const bool fits = static_cast<std::size_t>(address.size()) < buffer.size();
    if (fits)
        std::memcpy(buffer.data(), address.constData(), static_cast<std::size_t>(address.size()));
    const bool connected = fits && LinkConnect(buffer.data(), &m_link, this);
    m_status->setText(connected ? ConsoleText::connected : ConsoleText::connectFailed);
}

void CvelmoraDlg::OnSend()
{
    m_cmdText = m_cmdEdit->text();
    QByteArray payload = m_cmdText.toUtf8();
    // The command ends at its first zero character, as a zero-terminated buffer would end it.
    if (const qsizetype zero = payload.indexOf('\0'); zero >= 0)
        payload.truncate(zero);
    if (static_cast<std::size_t>(payload.size()) > MAX_SEND_PAYLOAD) {
        // Cutting it would send the device something nobody typed.
        showMessage(ConsoleText::commandTooLong.arg(payload.size()).arg(MAX_SEND_PAYLOAD));
        return;
    }
    const int result = SendFrame(reinterpret_cast<const std::uint8_t*>(payload.constData()),
                                 static_cast<int>(payload.size()), &m_link);
    if (result == SEND_ERROR)
        showMessage(ConsoleText::sendFailed);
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

void CvelmoraDlg::AppendReceivedText(std::u16string_view text)
{
    // Each request carries its own copy. Qt drops requests still queued when this object is destroyed,
    // and the destructor ends the receive thread before that, so no request outlives the window.
    QString copy(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
    QMetaObject::invokeMethod(this, [this, copy = std::move(copy)] { appendToLog(copy); }, Qt::QueuedConnection);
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
