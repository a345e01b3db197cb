#pragma once

// The console's rules, the same under every window toolkit: the connect attempt and its status, the send
// rules and their messages, the pace at which received text is shown and how the log keeps it, the
// command history and the counters. A view (the Qt dialog, the Win32 dialog) reads its fields, calls the
// model and shows what the model tells it through ConsoleView.
//
// Nothing here waits on the view's thread. A connect attempt runs on a thread of its own, and sends go
// out in order on a sender thread, so a device that stops reading never freezes the window; results come
// back through ConsoleView::post, which runs them on the view's thread.

#include "command_history.h"
#include "command_set.h"
#include "conversation.h"
#include "received_log.h"
#include "reconnector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class ConnectionStatus { None, Connected, Failed, Disconnected, Reconnecting };
enum class ConsoleMessage {
    SendFailed,     // "发送指令失败，请检查是否连接"
    CommandTooLong, // the command's UTF-8 size and the limit
    NotHex,         // in hex or raw mode, the command is not hex byte pairs
};

// How the command field's text becomes bytes on the wire.
enum class CommandMode {
    Text, // its UTF-8 form, as a frame's payload
    Hex,  // the bytes its hex pairs spell ("4D 43 55 2B"), as a frame's payload
    Raw,  // the bytes its hex pairs spell, as they are, without a header: a bad frame on purpose
};

// The console's keys, a line each ("Ctrl+T  通信记录"), for the Help menu's key list.
std::string ConsoleKeyList();

// What the command field's tooltip says it holds in a mode: nothing for text.
std::string CommandModeHint(CommandMode mode);

// A history entry as kept between runs: a text command as it is (so histories kept before formats
// existed read as text), a hex or raw one behind a mark no typed command starts with.
std::u16string HistoryEntryText(const std::u16string& command, CommandMode mode);
std::u16string HistoryEntryCommand(const std::u16string& entry, CommandMode* mode);

class ConsoleView {
public:
    virtual ~ConsoleView() = default;
    // Runs task on the view's thread, soon, unless the view is gone by then. Called from any thread.
    virtual void post(std::function<void()> task) = 0;
    // A connect attempt began (the view disables its connect button) or ended with status; reason says
    // why it failed.
    virtual void connectStarted() = 0;
    virtual void connectFinished(ConnectionStatus status, const std::string& reason) = 0;
    // The device (or the link) ended the connection; reason says how.
    virtual void disconnected(const std::string& reason) = 0;
    // Staying connected, a try of a gap begins: the status (statusText) counts the tries.
    virtual void reconnecting() = 0;
    virtual void showMessage(ConsoleMessage message, std::size_t size, std::size_t limit) = 0;
    // The log's text changed (CR LF kept).
    virtual void logChanged(const std::u16string& log) = 0;
    // Unpaced, text is waiting: call ConsoleModel::flushPendingLog once, delay from now (a request
    // while one is pending changes nothing). No timer runs otherwise, so an idle console never wakes.
    virtual void flushSoon(std::chrono::milliseconds delay) = 0;
    // A command set's run sent a frame, and how it ended. Views without a command set window ignore them.
    virtual void runProgress(const RunProgress& /*progress*/) {}
    virtual void runFinished(const RunOutcome& /*outcome*/) {}
};

class ConsoleModel : private ConversationListener {
public:
    // Unpaced, the view flushes received text this long after the first of a batch arrives.
    static constexpr std::chrono::milliseconds LOG_BATCH_INTERVAL{50};
    static constexpr std::u16string_view DEFAULT_COMMAND = u"MCU+";
    // The device's address on its own network; never a machine of ours.
    static constexpr std::u16string_view DEFAULT_ADDRESS = u"192.168.1.200";

    explicit ConsoleModel(ConsoleView& view);
    ~ConsoleModel() override;
    ConsoleModel(const ConsoleModel&) = delete;
    ConsoleModel& operator=(const ConsoleModel&) = delete;

    Conversation& conversation() { return m_conversation; }
    SessionRecord& record() { return m_record; }
    DeviceLink& link() { return m_conversation.link(); }
    FrameReassembler& reassembler() { return m_conversation.reassembler(); }

    // Replaces the connection with one to address (UTF-8, as typed) on LINK_PORT. The old connection
    // ends first. An address too long for the link's buffer fails at once without contacting anyone.
    void connect(const std::string& address);
    bool connecting() const { return m_connectThread.joinable(); }
    ConnectionStatus status() const { return m_status; }
    // Why the last attempt failed, empty after a success.
    const std::string& failureReason() const { return m_failureReason; }
    // The status's words, in the windows' language: "连接成功", "连接失败", "连接已断开", or
    // "正在重连（第 3 次）" while a gap is bridged; empty before any attempt.
    std::string statusText() const;
    // Stay connected (the window menu's checked entry): after a hang-up, a reset, a device that stopped
    // answering or a failed connect, connect again (reconnector.h). Off by default.
    void setStayConnected(bool on);
    bool stayConnected() const { return m_stayConnected; }
    // The same failure, for a view that words it in its own language.
    const LinkFailure& lastFailure() const { return m_failure; }
    // What the status's tooltip says of the last failure or hang-up: in the windows' language when one
    // was chosen, in the record's words otherwise; empty after a success.
    std::string statusReason() const;

    // Sends the command (as typed): recorded in the history whatever happens; cut at its first zero
    // character; refused with a message when its UTF-8 form does not fit a frame; otherwise queued for
    // the sender thread. A failed send shows the send-failure message once; the sends queued behind it
    // are not sent (the record says they were cancelled).
    // In hex and raw mode the command is hex byte pairs, refused with a message when it is not; a raw
    // send has no size limit, as its point is to send what a frame may not hold.
    void send(const std::u16string& command);
    void setCommandMode(CommandMode mode) { m_commandMode = mode; }
    CommandMode commandMode() const { return m_commandMode; }
    // Waits until every queued send has ended; for tests and for closing.
    void waitForSends();
    // The commands sent, each with the format it was sent in (kept as HistoryEntryText gives it).
    CommandHistory& history() { return m_history; }
    // Up and Down in the command field: the text the field shows next; the format changes to the one
    // that command was sent in, and back to the draft's at the end of a walk.
    std::u16string olderCommand(const std::u16string& current);
    std::u16string newerCommand(const std::u16string& current);

    // The log (heading included, CR LF kept) and Clear.
    const std::u16string& log() const { return m_log; }
    void clearLog();
    // The line the log begins with (LOG_HEADING unless a view shows the window in another language);
    // on the view's thread.
    void setLogHeading(std::u16string heading);
    // Received text, from the receive thread: shown at once when paced, at the next flush otherwise.
    void appendReceivedText(std::u16string_view text);
    // Moves the text received since the last call into the log; on the view's thread.
    void flushPendingLog();

    // Paced, the log shows at most ten frames a second, pausing the receive thread after each, as the
    // console always has; unpaced, frames are read as fast as they come and shown in batches.
    void setPaced(bool paced) { m_paced = paced; }
    bool paced() const { return m_paced; }

    SessionStats counters() const { return m_record.stats(); }

    // Runs command set steps on a thread of their own, beside the console's sends; progress and the end
    // reach the view through post. One run at a time: a new one first stops the one under way. A run
    // also stops when the console connects anew or closes, and fails on a dead connection. series: those
    // a series wait may name besides the set's own.
    void runSteps(std::vector<CommandStep> steps, std::vector<SeriesPattern> series = {});
    // Stops a run at once, from the view's thread; the end is still told.
    void stopRun();
    bool running() const { return m_running; }

private:
    void frameReceived(std::span<const std::uint8_t> frame, std::u16string_view text) override;
    void bytesArrived(std::size_t count) override;
    // Hands the texts gathered from the chunk being read to the pending log; on the receive thread.
    void takeChunkText();
    void connectionEnded(const LinkFailure& reason) override;
    void reconnectTry(std::uint64_t tried) override;
    void reconnected() override;
    void connectDone(const LinkFailure& failure, const std::string& reason);

    ConsoleView& m_view;
    SessionRecord m_record;
    CommandHistory m_history;
    std::u16string m_logHeading{LOG_HEADING};
    std::u16string m_log;
    std::mutex m_pendingMutex;
    std::u16string m_pendingLog;   // received text not yet in the log
    bool m_flushRequested = false; // a flush is posted or due; under m_pendingMutex
    std::u16string m_chunkText;    // unpaced, the texts of the chunk being read; the receive thread's own
    std::atomic<bool> m_paced{true};
    ConnectionStatus m_status = ConnectionStatus::None;
    std::uint64_t m_reconnectTry = 0; // the try under way while Reconnecting
    bool m_stayConnected = false;
    std::string m_failureReason;
    LinkFailure m_failure;
    std::thread m_connectThread;

    CommandMode m_commandMode = CommandMode::Text;

    Conversation m_conversation;                // its receive thread uses the members above and is stopped first
    std::unique_ptr<Reconnector> m_reconnector; // connects m_conversation again; stopped before it closes
    std::unique_ptr<SequenceRunner> m_runner;   // plays over m_conversation: made after it, gone before it
    std::thread m_runThread;
    std::atomic<bool> m_running{false};
};
