#include "console_model.h"

#include "dialog_templates.h"
#include "hex_converters.h"
#include "traffic_rows.h"
#include "ui_text.h"
#include "utf8_codec.h"

#include <cstdio>

ConsoleModel::ConsoleModel(ConsoleView& view) : m_view(view), m_log(LOG_HEADING), m_conversation(m_record)
{
    m_conversation.setListener(this);
    m_reconnector =
        std::make_unique<Reconnector>(m_conversation, ReconnectPolicy{}, static_cast<ConversationListener*>(this));
    m_reconnector->setEnabled(false);
    m_runner = std::make_unique<SequenceRunner>(m_conversation);
    FrameReassembler& reassembler = m_conversation.reassembler();
    // A person reads the log: at most ten frames a second, and the count of held bytes on stdout.
    reassembler.setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
    reassembler.setSleeper([this](std::chrono::milliseconds pause) {
        DeviceLink& link = m_conversation.link();
        if (!m_paced)
            return !link.stopRequested.load();
        return LinkPause(&link, pause);
    });
    reassembler.setDiagnosticStream(stdout);
    m_conversation.link().diagnostics = stdout;
}

ConsoleModel::~ConsoleModel()
{
    stopRun();
    if (m_runThread.joinable())
        m_runThread.join();
    m_runner.reset();
    // A connect attempt in flight gives up at once; its posted report dies with the view.
    if (m_connectThread.joinable()) {
        m_conversation.cancelConnect();
        m_connectThread.join();
    }
    // Its sends' results post to the view: the sender ends first.
    m_conversation.stopSender();
    m_reconnector->stop();
    // The receive thread feeds the log: it ends before the members it uses.
    m_conversation.close();
    if (std::FILE* diagnostics = m_conversation.reassembler().diagnosticStream())
        std::fflush(diagnostics);
}

void ConsoleModel::connect(const std::string& address)
{
    if (m_connectThread.joinable())
        return; // one attempt at a time; the view's button is disabled meanwhile
    // A run plays on the connection it began on.
    stopRun();
    // The user's connect replaces whatever a gap would have made.
    m_reconnector->endGap();
    // The old connection goes first; its receive thread leaves even a display pause at once, and a send
    // waiting for room gives up. Sends still queued for it are not sent.
    m_conversation.cancelSends();
    m_conversation.close();
    // An address that does not fit the link's buffer with its terminator is refused rather than cut.
    if (address.size() >= LINK_ADDRESS_CAPACITY) {
        m_status = ConnectionStatus::Failed;
        m_failure = LinkFailure::of(LinkError::BadAddress);
        m_failureReason = m_failure.describe();
        m_view.connectFinished(m_status, m_failureReason);
        return;
    }
    m_view.connectStarted();
    // The attempt may take the whole connect time limit; the window keeps answering meanwhile. Until the
    // report arrives, only the attempt's thread touches the conversation's connection.
    m_connectThread = std::thread([this, address] {
        // "host", "host:port", "[v6]:port"; a name is looked up here, off the window's thread.
        const std::optional<HostAndPort> target = SplitHostAndPort(address, LINK_PORT);
        // A text that is no address is tried as a whole, so the record says what was refused.
        std::string reason;
        if (target)
            m_reconnector->setTarget(target->host, {}, target->port);
        const LinkFailure failure = target ? m_conversation.connectTo(target->host, target->port, &reason)
                                           : m_conversation.connectTo(address, LINK_PORT, &reason);
        m_view.post([this, failure, reason] { connectDone(failure, reason); });
    });
}

void ConsoleModel::connectDone(const LinkFailure& failure, const std::string& reason)
{
    if (m_connectThread.joinable())
        m_connectThread.join();
    m_status = failure ? ConnectionStatus::Failed : ConnectionStatus::Connected;
    m_failure = failure;
    m_failureReason = failure ? reason : std::string();
    m_view.connectFinished(m_status, m_failureReason);
    // Staying connected, a device that is not up yet is tried again; an address that is none is not.
    if (failure && m_stayConnected && failure.error != LinkError::BadAddress && failure.error != LinkError::Cancelled &&
        failure.error != LinkError::NameNotResolved)
        m_reconnector->beginGap(failure);
}

void ConsoleModel::setStayConnected(bool on)
{
    m_stayConnected = on;
    m_reconnector->setEnabled(on);
    if (!on)
        m_reconnector->endGap();
}

std::string ConsoleModel::statusText() const
{
    switch (m_status) {
    case ConnectionStatus::None: return {};
    case ConnectionStatus::Connected: return UiString(UiText::Connected);
    case ConnectionStatus::Failed: return UiString(UiText::ConnectFailed);
    case ConnectionStatus::Disconnected: return UiString(UiText::Disconnected);
    case ConnectionStatus::Reconnecting: return UiFormat(UiText::Reconnecting, {std::to_string(m_reconnectTry)});
    }
    return {};
}

void ConsoleModel::reconnectTry(std::uint64_t tried)
{
    const LinkFailure why = m_reconnector->lastFailure();
    m_view.post([this, tried, why] {
        m_status = ConnectionStatus::Reconnecting;
        m_reconnectTry = tried;
        m_failure = why;
        m_failureReason = why.describe();
        m_view.reconnecting();
    });
}

void ConsoleModel::reconnected()
{
    m_view.post([this] {
        m_status = ConnectionStatus::Connected;
        m_failure = {};
        m_failureReason.clear();
        m_view.connectFinished(m_status, m_failureReason);
    });
}

void ConsoleModel::send(const std::u16string& command)
{
    m_history.add(HistoryEntryText(command, m_commandMode));
    // While an attempt runs there is no connection to send on.
    if (m_connectThread.joinable()) {
        m_view.showMessage(ConsoleMessage::SendFailed, 0, 0);
        return;
    }
    const bool raw = m_commandMode == CommandMode::Raw;
    std::vector<std::uint8_t> bytes;
    if (m_commandMode == CommandMode::Text) {
        // The command ends at its first zero character, as a zero-terminated buffer would end it.
        const std::string payload = EncodeUtf8(std::u16string_view(command).substr(0, command.find(u'\0')));
        bytes.assign(payload.begin(), payload.end());
    } else {
        std::optional<std::vector<std::uint8_t>> hex = ParseHexBytes(EncodeUtf8(command));
        if (!hex) {
            m_view.showMessage(ConsoleMessage::NotHex, 0, 0);
            return;
        }
        bytes = std::move(*hex);
    }
    if (!raw && bytes.size() > MAX_SEND_PAYLOAD) {
        // Cutting it would send the device something nobody typed.
        m_view.showMessage(ConsoleMessage::CommandTooLong, bytes.size(), MAX_SEND_PAYLOAD);
        return;
    }
    if (!m_conversation.connected()) {
        // Recorded like any failed send, so the record shows every press.
        m_conversation.recordNotSent(bytes, raw, LinkFailure::of(LinkError::NotConnected));
        m_view.showMessage(ConsoleMessage::SendFailed, 0, 0);
        return;
    }
    // The conversation sends on its own thread; the sends queued behind a failed one would meet the
    // same device, so it cancels them, and one message says so, not one box per press.
    m_conversation.post(std::move(bytes), raw, [this](const LinkSendResult& result) {
        if (!result.sent() && result.failure.error != LinkError::Cancelled)
            m_view.post([this] { m_view.showMessage(ConsoleMessage::SendFailed, 0, 0); });
    });
}

void ConsoleModel::waitForSends()
{
    m_conversation.waitForSends();
}

void ConsoleModel::setLogHeading(std::u16string heading)
{
    if (m_log.starts_with(m_logHeading))
        m_log.replace(0, m_logHeading.size(), heading);
    m_logHeading = std::move(heading);
    m_view.logChanged(m_log);
}

void ConsoleModel::clearLog()
{
    m_log = m_logHeading;
    m_view.logChanged(m_log);
}

void ConsoleModel::frameReceived(std::span<const std::uint8_t>, std::u16string_view text)
{
    if (m_paced) {
        takeChunkText(); // paced since the chunk began: what came before goes first
        appendReceivedText(text);
        return;
    }
    // Unpaced, a chunk's texts are gathered without a lock and join the pending log when the chunk is
    // done: one turn of the lock the view's flush takes per chunk, not per frame.
    m_chunkText.append(text);
    if (m_chunkText.size() > 2 * LOG_CAPACITY)
        m_chunkText.erase(0, m_chunkText.size() - LOG_CAPACITY);
}

void ConsoleModel::bytesArrived(std::size_t)
{
    takeChunkText();
}

void ConsoleModel::takeChunkText()
{
    if (m_chunkText.empty())
        return;
    appendReceivedText(m_chunkText);
    m_chunkText.clear();
}

void ConsoleModel::connectionEnded(const LinkFailure& reason)
{
    // The status must not go on saying "connected" once the device has hung up.
    m_view.post([this, reason] {
        m_status = ConnectionStatus::Disconnected;
        m_failure = reason;
        m_failureReason = reason.describe();
        m_view.disconnected(m_failureReason);
    });
}

void ConsoleModel::appendReceivedText(std::u16string_view text)
{
    // The text waits in the pending buffer, in arrival order. Paced, a posted request shows it at once;
    // unpaced, the first text after a flush asks the view for one flush a batch interval later, so a
    // burst costs one request a batch and an idle console no wake-up at all.
    bool schedule = false;
    {
        std::lock_guard lock(m_pendingMutex);
        m_pendingLog.append(text);
        // Only the newest LOG_CAPACITY characters can reach the log: a burst keeps no more than that.
        if (m_pendingLog.size() > 2 * LOG_CAPACITY)
            m_pendingLog.erase(0, m_pendingLog.size() - LOG_CAPACITY);
        schedule = !m_flushRequested;
        m_flushRequested = true;
    }
    if (m_paced)
        m_view.post([this] { flushPendingLog(); });
    else if (schedule)
        m_view.post([this] { m_view.flushSoon(LOG_BATCH_INTERVAL); });
}

void ConsoleModel::flushPendingLog()
{
    std::u16string text;
    {
        std::lock_guard lock(m_pendingMutex);
        text.swap(m_pendingLog);
        m_flushRequested = false;
    }
    // The "m_index" lines of the frames shown so far go out with them, not one write each.
    if (std::FILE* diagnostics = m_conversation.reassembler().diagnosticStream())
        std::fflush(diagnostics);
    if (text.empty())
        return;
    m_log = AppendToLog(m_log, text, m_logHeading);
    m_view.logChanged(m_log);
}

void ConsoleModel::runSteps(std::vector<CommandStep> steps, std::vector<SeriesPattern> series)
{
    stopRun();
    if (m_runThread.joinable())
        m_runThread.join();
    m_runner->reset();
    m_runner->setSeries(std::move(series)); // no run reads them now: the last one has ended
    m_running = true;
    m_runThread = std::thread([this, steps = std::move(steps)] {
        const RunOutcome outcome = m_runner->run(steps, [this](const RunProgress& progress) {
            m_view.post([this, progress] { m_view.runProgress(progress); });
        });
        m_running = false;
        m_view.post([this, outcome] { m_view.runFinished(outcome); });
    });
}

void ConsoleModel::stopRun()
{
    if (m_runner)
        m_runner->stop();
}

std::string ConsoleModel::statusReason() const
{
    if (m_failureReason.empty() || !ChosenUiLanguage())
        return m_failureReason;
    return LinkFailureText(m_failure);
}

std::string CommandModeHint(CommandMode mode)
{
    switch (mode) {
    case CommandMode::Text: return {};
    case CommandMode::Hex: return UiString(UiText::HexModeHint);
    case CommandMode::Raw: return UiString(UiText::RawModeHint);
    }
    return {};
}

namespace {

// U+0001 cannot come from a command field by typing; a command that starts with it all the same is kept
// with the text mark, so nothing is read back as another format.
constexpr char16_t HISTORY_MARK = u'\u0001';
constexpr std::u16string_view HISTORY_MODES[] = {u"text ", u"hex ", u"raw "};

} // namespace

std::u16string HistoryEntryText(const std::u16string& command, CommandMode mode)
{
    if (command.empty() || (mode == CommandMode::Text && command.front() != HISTORY_MARK))
        return command; // an empty command is never kept, whatever its format
    return HISTORY_MARK + std::u16string(HISTORY_MODES[static_cast<int>(mode)]) + command;
}

std::u16string HistoryEntryCommand(const std::u16string& entry, CommandMode* mode)
{
    *mode = CommandMode::Text;
    if (entry.empty() || entry.front() != HISTORY_MARK)
        return entry;
    const std::u16string_view rest = std::u16string_view(entry).substr(1);
    for (int i = 0; i < static_cast<int>(std::size(HISTORY_MODES)); ++i) {
        if (rest.starts_with(HISTORY_MODES[i])) {
            *mode = static_cast<CommandMode>(i);
            return std::u16string(rest.substr(HISTORY_MODES[i].size()));
        }
    }
    return entry;
}

std::u16string ConsoleModel::olderCommand(const std::u16string& current)
{
    return HistoryEntryCommand(m_history.older(HistoryEntryText(current, m_commandMode)), &m_commandMode);
}

std::u16string ConsoleModel::newerCommand(const std::u16string& current)
{
    return HistoryEntryCommand(m_history.newer(HistoryEntryText(current, m_commandMode)), &m_commandMode);
}

std::string ConsoleKeyList()
{
    // A menu entry's or a control's words without its mnemonic mark and dots.
    const auto plain = [](std::string text) {
        std::erase(text, '&');
        if (const auto open = text.find("("); open != std::string::npos && text.find(")", open) == open + 2)
            text.erase(open, 3);
        while (!text.empty() && (text.back() == '.' || text.back() == ':'))
            text.pop_back();
        return text;
    };
    std::string list =
        "Ctrl+T\t" + plain(UiString(UiText::TrafficMenu)) + "\nCtrl+K\t" + plain(UiString(UiText::CommandsMenu)) + "\n";
    for (const ControlKey& key : consoleControlKeys()) {
        for (const ControlTemplate& control : consoleDialogTemplate().controls) {
            if (control.id != key.id)
                continue;
            std::string name = control.text;
            if (name.empty()) {
                // A field is named by the label before it, or by what a screen reader calls it.
                switch (control.id) {
                case IDC_IP_EDIT: name = UiString(UiText::AddressFieldName); break;
                case IDC_CMD_EDIT: name = UiString(UiText::CommandFieldName); break;
                default: name = UiString(UiText::HexInputName); break;
                }
            } else {
                name = UiWritten(name);
            }
            list += std::string("Alt+") + key.letter + '\t' + plain(name) + '\n';
        }
    }
    return list + "Enter\t" + plain(UiString(UiText::SendButton)) + " / " + plain(UiString(UiText::ConnectButton));
}
