#pragma once

#include "device_link.h"
#include "frame_reassembler.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <string_view>

class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

// The console window: address and connect, command and Send, the received-text log with Clear, and the
// hex converter. It owns the device link and the reassembler; received text comes back through
// AppendReceivedText, which only queues the update for the GUI thread.
class CvelmoraDlg : public QDialog, public ReassemblerOwner {
    Q_OBJECT

public:
    explicit CvelmoraDlg(QWidget* parent = nullptr);
    ~CvelmoraDlg() override;

    FrameReassembler& reassembler() override { return m_reassembler; }
    DeviceLink& link() { return m_link; }

    // The log's text as the console holds it (CR LF kept).
    QString logText() const { return m_logText; }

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

private:
    bool OnInitDialog();
    void appendToLog(const QString& text);
    void setLogText(const QString& text);
    void showMessage(const QString& text);

    QIcon m_appIcon;
    QString m_cmdText;
    DeviceLink m_link;
    FrameReassembler m_reassembler;
    QString m_logText;

    QPlainTextEdit* m_logEdit = nullptr;
    QLineEdit* m_cmdEdit = nullptr;
    QLineEdit* m_ipEdit = nullptr;
    QLabel* m_status = nullptr;
    QLineEdit* m_hexInput = nullptr;
    QLineEdit* m_hexOutput = nullptr;
    QMenu* m_windowMenu = nullptr;
};
