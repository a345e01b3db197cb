#pragma once

#include "command_history.h"
#include "device_link.h"
#include "frame_reassembler.h"
#include "session_receiver.h"
#include "session_record.h"

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class TrafficWindow;

// The console window: address and connect, command and Send, the received-text log with Clear, and the
// hex converter. It owns the device link and the reassembler; received text comes back through
// AppendReceivedText, which only queues the update for the GUI thread.
//
// Every frame both ways and every connection event also go to a session record, which the traffic
// window shows.
//
// Nothing the device does can stall the window: a connect attempt runs on a thread of its own and reports
// back with a queued call, and the display pause after each shown frame waits on the link's wake-up
// signal, so a stop request ends it at once.
class CvelmoraDlg : public QDialog, public ReassemblerOwner {
    Q_OBJECT

public:
    explicit CvelmoraDlg(QWidget* parent = nullptr);
    ~CvelmoraDlg() override;

    FrameReassembler& reassembler() override { return m_reassembler; }
    DeviceLink& link() { return m_link; }

    // The log's text as the console holds it (CR LF kept).
    QString logText() const { return m_logText; }
    // Shows address in the address field; nothing is connected.
    void setAddress(const QString& address);
    // True while a connect attempt runs.
    bool connecting() const { return m_connectThread.joinable(); }
    SessionRecord& record() { return m_record; }

    // Opens (or raises) the traffic window.
    TrafficWindow* showTraffic();
    TrafficWindow* trafficWindow() const { return m_traffic; }

    // Paced, the log shows at most ten frames a second, pausing the receive thread after each, as the
    // console always has. Unpaced, frames are read as fast as they come and the log is updated at most
    // every LOG_BATCH_INTERVAL_MS with all that arrived meanwhile.
    static constexpr int LOG_BATCH_INTERVAL_MS = 50;
    void setPaced(bool paced);
    bool paced() const { return m_paced; }

    // The text sink of the reassembler; called on the receive thread.
    void AppendReceivedText(std::u16string_view text);

public slots:
    void OnConnect();
    void OnSend();
    void OnClear();
    void OnHex2Ascii();
    void OnAscii2Hex();
    void OnSysCommand(unsigned id);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool OnInitDialog();
    static int onLinkData(void* user, const std::uint8_t* bytes, int count);
    static void onLinkEvent(void* user, LinkEvent event);
    void flushPendingLog();
    void connectFinished(bool connected);
    bool handleCommandKey(int key);
    void appendToLog(const QString& text);
    void setLogText(const QString& text);
    void showMessage(const QString& text);

    QIcon m_appIcon;
    QString m_cmdText;
    SessionRecord m_record;
    RecordingObserver m_recorder{m_record};
    DeviceLink m_link;
    FrameReassembler m_reassembler;
    std::atomic<bool> m_paced{true};
    std::mutex m_pendingMutex;
    QString m_pendingLog; // received text not yet in the log
    QTimer* m_logBatchTimer = nullptr;
    TrafficWindow* m_traffic = nullptr;
    std::string m_attemptTarget; // "address:port" of the attempt in flight
    QString m_logText;
    CommandHistory m_history;
    std::thread m_connectThread;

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
};
