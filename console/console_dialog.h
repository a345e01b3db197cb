#pragma once

#include "console_model.h"
#include "window_places.h"

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <string_view>

class QAction;
class QActionGroup;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class CommandSetWindow;
class TrafficWindow;

// The console window: address and connect, command and Send, the received-text log with Clear, and the
// hex converter. The console's rules live in its ConsoleModel, which owns the conversation with the
// device; this class reads the fields, calls the model and shows what the model reports, moving every
// report from the model's threads onto the GUI thread with a queued call.
//
// Every frame both ways and every connection event also go to the session record, which the traffic
// window shows. Nothing the device does can stall the window: connect attempts and sends run on the
// model's threads, and the display pause after each shown frame ends at once on a stop request.
// Where the console and the traffic window go so that neither covers the other (window_places.h).
struct TrafficPlaces {
    QRect console;
    QRect traffic;
};
TrafficPlaces PlaceBeside(const QRect& available, const QRect& console, const QSize& traffic);

class CvelmoraDlg : public QDialog, public ConsoleView {
    Q_OBJECT

public:
    // Where the address last connected to and the command history (newest first) are kept.
    static constexpr const char* ADDRESS_SETTING = "console/address";
    static constexpr const char* HISTORY_SETTING = "console/history";
    static constexpr const char* CONSOLE_GEOMETRY_SETTING = "console/geometry";
    static constexpr const char* TRAFFIC_GEOMETRY_SETTING = "traffic/geometry";
    static constexpr const char* COMMANDS_GEOMETRY_SETTING = "commands/geometry";
    static constexpr const char* STAY_CONNECTED_SETTING = "console/stayConnected";

    explicit CvelmoraDlg(QWidget* parent = nullptr);
    ~CvelmoraDlg() override;

    ConsoleModel& model() { return *m_model; }
    FrameReassembler& reassembler() { return m_model->reassembler(); }
    DeviceLink& link() { return m_model->link(); }

    // The log's text as the console holds it (CR LF kept).
    QString logText() const;
    // Shows address in the address field; nothing is connected.
    void setAddress(const QString& address);
    // True while a connect attempt runs.
    bool connecting() const { return m_model->connecting(); }
    SessionRecord& record() { return m_model->record(); }

    // Opens (or raises) the traffic window.
    TrafficWindow* showTraffic();
    TrafficWindow* trafficWindow() const { return m_traffic; }
    // The command set window (Ctrl+K), made on first use.
    CommandSetWindow* showCommands();

    // How the command field is sent: text, hex bytes in a frame, or raw bytes (the window menu's
    // "指令格式" entries).
    void setCommandMode(CommandMode mode);
    CommandMode commandMode() const { return m_model->commandMode(); }

    void setPaced(bool paced) { m_model->setPaced(paced); }
    bool paced() const { return m_model->paced(); }

    // Received text, as the reassembler's sink hands it over; from any thread.
    void AppendReceivedText(std::u16string_view text) { m_model->appendReceivedText(text); }

public slots:
    void OnConnect();
    void OnSend();
    void OnClear();
    void OnHex2Ascii();
    void OnAscii2Hex();
    void OnSysCommand(unsigned id);
    // The menu bar over the template's controls, holding the window menu's entries.
    void buildMenuBar(QAction* traffic, QAction* commands, QAction* stayConnected, QMenu* modes, QAction* about);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Keeps where the windows are for the next run.
    void done(int result) override;

private:
    bool OnInitDialog();
    bool handleCommandKey(int key);
    // A failure's words for the status label's tooltip.
    QString reasonText(const std::string& reason) const;

    // ConsoleView
    void post(std::function<void()> task) override;
    void connectStarted() override;
    void connectFinished(ConnectionStatus status, const std::string& reason) override;
    void disconnected(const std::string& reason) override;
    void reconnecting() override;
    void showMessage(ConsoleMessage message, std::size_t size, std::size_t limit) override;
    void logChanged(const std::u16string& log) override;
    void flushSoon(std::chrono::milliseconds delay) override;
    void runProgress(const RunProgress& progress) override;
    void runFinished(const RunOutcome& outcome) override;
    void showMessage(const QString& text);

    QIcon m_appIcon;
    QString m_cmdText;
    QTimer* m_logBatchTimer = nullptr;
    TrafficWindow* m_traffic = nullptr;
    CommandSetWindow* m_commands = nullptr;
    QStringList m_savedHistory; // the history as last kept in the settings

    QPlainTextEdit* m_logEdit = nullptr;
    QLineEdit* m_cmdEdit = nullptr;
    QLineEdit* m_ipEdit = nullptr;
    QLabel* m_status = nullptr;
    QLineEdit* m_hexInput = nullptr;
    QLineEdit* m_hexOutput = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_hex2AsciiButton = nullptr;
    QPointer<QWidget> m_focusAfterConnect;
    QMenu* m_windowMenu = nullptr;
    QActionGroup* m_commandModes = nullptr;
    std::unique_ptr<ConsoleModel> m_model; // last: its threads post to the members above
};
