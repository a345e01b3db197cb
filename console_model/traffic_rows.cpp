/*
 * Turns the events of a session record into what a traffic list shows: cell texts, summaries,
 * counters, saved files, and the mapping from row numbers to event sequence numbers. The free
 * functions format what they are given and hold no state. TrafficRows keeps the filter and which
 * sequence numbers are on show, and reads the event from the record again whenever a cell, dump or
 * transcript is asked for. Unfiltered, the rows are the contiguous range from m_first up to m_end;
 * filtered, they are the ascending list m_shown from index m_shownFrom on. New events become rows
 * only through refresh(), which reports how many rows left the top and how many joined the bottom.
 */
#include "traffic_rows.h"

#include "frame_text.h"
#include "hex_converters.h"
#include "recording_loader.h"
#include "session_capture.h"
#include "session_format.h"
#include "ui_text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Zero-padded to eight digits so checksums line up: 0xAB gives "000000AB". The cast makes the
// argument match %X whatever type uint32_t is on the platform.
std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// One decimal place: 12345 microseconds give "12.3".
std::string milliseconds(std::int64_t microseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(microseconds) / 1000.0);
    return text;
}

std::string printable(std::span<const std::uint8_t> bytes)
{
    return PrintableText(bytes);
}

std::string printable(std::string_view text)
{
    return PrintableText(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Folds A to Z alone, whatever the locale. Bytes of multi-byte UTF-8 characters pass unchanged, so
// accented or Chinese text has to match exactly.
char foldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// An empty part is not found in an empty text, because the search then returns the end;
// TrafficRowShown therefore tests for an empty filter before calling this.
bool containsFolded(std::string_view text, std::string_view part)
{
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char a, char b) { return foldAscii(a) == foldAscii(b); }) != text.end();
}

} // namespace

// Decides both which rows the Problems choice lets through and what TrafficRows::isProblem
// answers, so the two agree. A kind not listed here counts as no problem, so a new kind of failure
// has to be added. DeviceClosed counts even when the event carries no failure.
bool IsProblemEvent(const SessionEvent& event)
{
    switch (event.kind) {
    case EventKind::FrameDropped:
    case EventKind::BytesDiscarded:
    case EventKind::SendFailed:
    case EventKind::ConnectFailed:
    case EventKind::UrgentData:
    case EventKind::DeviceClosed: return true;
    // Raw bytes that did not all go out are a failed send like any other.
    case EventKind::BytesSent: return static_cast<bool>(event.failure());
    default: return false;
    }
}

std::string TrafficColumnTitle(TrafficColumn column)
{
    switch (column) {
    case TrafficColumn::Time: return UiString(UiText::TimeColumn);
    case TrafficColumn::Direction: return UiString(UiText::DirectionColumn);
    case TrafficColumn::Length: return UiString(UiText::LengthColumn);
    case TrafficColumn::Checksum: return UiString(UiText::ChecksumColumn);
    case TrafficColumn::Reply: return UiString(UiText::ReplyColumn);
    case TrafficColumn::Text: return UiString(UiText::TextColumn);
    // Count is not a column of its own; it is listed so that the switch names it, and it gives an
    // empty title.
    case TrafficColumn::Count: break;
    }
    return {};
}

// Builds one cell from the event alone. A column that does not apply to the event's kind gives an
// empty string rather than a placeholder.
std::string TrafficCell(const SessionEvent& event, TrafficColumn column)
{
    switch (column) {
    case TrafficColumn::Time: return FormatClock(event.time.wallMicroseconds);
    case TrafficColumn::Direction:
        switch (event.kind) {
        case EventKind::FrameSent:
        case EventKind::BytesSent: return UiString(UiText::DirectionSent);
        case EventKind::FrameReceived: return UiString(UiText::DirectionReceived);
        case EventKind::FrameDropped:
        case EventKind::BytesDiscarded: return UiString(UiText::DirectionDropped);
        default: return UiString(UiText::DirectionEvent);
        }
    case TrafficColumn::Length:
        if (event.isFrame())
            return std::to_string(event.payload().size());
        if (event.kind == EventKind::BytesDiscarded || event.kind == EventKind::BytesSent)
            return std::to_string(event.bytes().size());
        return {};
    case TrafficColumn::Checksum:
        // Tested before isFrame(), so that a dropped frame shows its two checksums, received first
        // and then computed, and never the text for a good one.
        if (event.kind == EventKind::FrameDropped)
            return UiFormat(UiText::ChecksumBad, {hex32(event.receivedChecksum()), hex32(event.computedChecksum())});
        if (event.isFrame())
            return UiString(UiText::ChecksumGood);
        return {};
    case TrafficColumn::Reply:
        // A negative time means there is no reply time to show; zero is a real measurement and
        // shows as "0.0".
        if (event.replyMicroseconds >= 0)
            return milliseconds(event.replyMicroseconds);
        return {};
    case TrafficColumn::Text:
        // Frames show just their payload here, since length and checksum have their own columns. A
        // failed send goes to TrafficSummary instead, which adds the reason.
        if (event.isFrame() && event.kind != EventKind::SendFailed)
            return printable(event.payload());
        return TrafficSummary(event);
    case TrafficColumn::Count: break;
    }
    return {};
}

// Picks a sentence for the kind of error, then appends the system error and the partial-send
// counts when they are set. A reset after 40 of 100 bytes with a system error code gives all three
// pieces, in that order.
std::string LinkFailureText(const LinkFailure& failure)
{
    std::string text;
    switch (failure.error) {
    // Returns at once, so no system error or byte counts are ever appended to the text for no
    // failure.
    case LinkError::None: return UiString(UiText::FailureNone);
    case LinkError::BadAddress: text = UiString(UiText::FailureBadAddress); break;
    case LinkError::NameNotResolved: text = UiString(UiText::FailureNameNotResolved); break;
    case LinkError::Refused: text = UiString(UiText::FailureRefused); break;
    case LinkError::TimedOut:
        text = failure.milliseconds > 0 ? UiFormat(UiText::FailureTimedOutAfter, {std::to_string(failure.milliseconds)})
                                        : UiString(UiText::FailureTimedOut);
        break;
    case LinkError::NetworkUnreachable: text = UiString(UiText::FailureNetworkUnreachable); break;
    case LinkError::HostUnreachable: text = UiString(UiText::FailureHostUnreachable); break;
    case LinkError::Reset: text = UiString(UiText::FailureReset); break;
    case LinkError::Closed: text = UiString(UiText::FailureClosed); break;
    case LinkError::Cancelled: text = UiString(UiText::FailureCancelled); break;
    case LinkError::NotConnected: text = UiString(UiText::FailureNotConnected); break;
    case LinkError::SystemError: text = UiString(UiText::FailureSystemError); break;
    case LinkError::NoAnswer: text = UiString(UiText::FailureNoAnswer); break;
    case LinkError::HeartbeatMissed: text = UiString(UiText::FailureHeartbeatMissed); break;
    }
    if (failure.systemError != 0)
        text += UiFormat(UiText::FailureErrno, {DescribeSystemError(failure.systemError)});
    if (failure.bytesToSend > 0)
        text += UiFormat(UiText::FailurePartlySent,
                         {std::to_string(failure.bytesSent), std::to_string(failure.bytesToSend)});
    return text;
}

// The whole event in one line in the windows' language: the Text column uses it for everything
// that is not simply a payload, and so the text filter searches it too.
std::string TrafficSummary(const SessionEvent& event)
{
    // Transcripts and copied rows keep the record's English (EventSummary), which tools read.
    const auto frame = [&event] {
        return std::to_string(event.payload().size()) + " \"" + printable(event.payload()) + '"';
    };
    // Empty when the event has no failure, so it can be appended without a test.
    const auto because = [&event] {
        return event.failure() ? UiFormat(UiText::Because, {LinkFailureText(event.failure())}) : std::string();
    };
    switch (event.kind) {
    case EventKind::ConnectAttempt: return UiFormat(UiText::EventConnecting, {printable(event.text())});
    case EventKind::Connected: return UiFormat(UiText::EventConnected, {printable(event.text())});
    case EventKind::ConnectFailed: return UiFormat(UiText::EventConnectFailed, {printable(event.text())}) + because();
    case EventKind::FrameSent:
    case EventKind::FrameReceived: return frame();
    case EventKind::SendFailed: return UiFormat(UiText::EventSendFailed, {frame()}) + because();
    case EventKind::FrameDropped:
        return UiFormat(UiText::EventFrameDropped, {std::to_string(event.payload().size()),
                                                    hex32(event.receivedChecksum()), hex32(event.computedChecksum())});
    case EventKind::BytesDiscarded:
        return UiFormat(UiText::EventBytesDiscarded, {std::to_string(event.count), DiscardReasonText(event.reason)});
    case EventKind::BytesSent:
        if (event.failure())
            return UiFormat(UiText::EventRawPartlySent,
                            {std::to_string(event.failure().bytesSent), std::to_string(event.bytes().size())}) +
                   because();
        return UiFormat(UiText::EventRawSent, {std::to_string(event.bytes().size())});
    case EventKind::UrgentData: return UiString(UiText::EventUrgentData);
    case EventKind::DeviceClosed:
        // An ordinary close, with no failure or with LinkError::Closed, gets the short sentence;
        // any other failure is spelled out as the reason the connection ended.
        if (!event.failure() || event.failure().error == LinkError::Closed)
            return UiString(UiText::FailureClosed);
        return UiFormat(UiText::EventConnectionEnded, {LinkFailureText(event.failure())});
    case EventKind::ConnectionStopped: return UiString(UiText::EventConnectionStopped);
    case EventKind::Note: return NoteText(event.text());
    }
    return {};
}

std::string DiscardReasonText(DiscardReason reason)
{
    switch (reason) {
    case DiscardReason::WrongMagic: return UiString(UiText::DiscardWrongMagic);
    case DiscardReason::BadLength: return UiString(UiText::DiscardBadLength);
    case DiscardReason::BadChecksum: return UiString(UiText::DiscardBadChecksum);
    case DiscardReason::Truncated: return UiString(UiText::DiscardTruncated);
    }
    return {};
}

// The direction is tested first, so the cell's text is built only for events that pass it and only
// when there is a filter. A failed SendFailed event is not under Sent but under Problems, while a
// BytesSent event with a failure appears under both.
bool TrafficRowShown(const SessionEvent& event, TrafficDirection direction, std::string_view filter)
{
    switch (direction) {
    case TrafficDirection::All: break;
    case TrafficDirection::Sent:
        // Raw bytes sent without a header are sends too.
        if (event.kind != EventKind::FrameSent && event.kind != EventKind::BytesSent)
            return false;
        break;
    case TrafficDirection::Received:
        if (event.kind != EventKind::FrameReceived)
            return false;
        break;
    case TrafficDirection::Problems:
        if (!IsProblemEvent(event))
            return false;
        break;
    }
    // The filter matches the Text cell as displayed, not the raw bytes or the other columns.
    return filter.empty() || containsFolded(TrafficCell(event, TrafficColumn::Text), filter);
}

std::string TrafficCountersText(const SessionStats& stats)
{
    std::string text =
        UiFormat(UiText::Counters, {std::to_string(stats.framesSent), std::to_string(stats.bytesSent),
                                    std::to_string(stats.framesReceived), std::to_string(stats.bytesReceived),
                                    std::to_string(stats.framesDropped), std::to_string(stats.bytesDiscarded)});
    // The reply part needs both figures; with either one unset, the counters stand alone.
    if (stats.medianReplyMicroseconds && stats.worstReplyMicroseconds)
        text += UiFormat(UiText::CountersReplies,
                         {milliseconds(*stats.medianReplyMicroseconds), milliseconds(*stats.worstReplyMicroseconds)});
    return text;
}

std::string TrafficLetGoText(std::uint64_t dropped, std::size_t kept)
{
    if (dropped == 0)
        return {};
    return UiFormat(UiText::LetGo, {std::to_string(dropped), std::to_string(kept)});
}

// The events still held are the sequence range: first 100 and end 350 make 250 kept.
std::string TrafficLetGoText(const SessionRecord& record)
{
    return TrafficLetGoText(record.droppedCount(),
                            static_cast<std::size_t>(record.endSequence() - record.firstSequence()));
}

std::string TrafficHexDump(const SessionEvent& event)
{
    return event.isFrame() ? HexDumpBlock(event.bytes()) : std::string();
}

// Overwrites the file at path, which is UTF-8. On failure it returns false and writes through
// error without testing it, so error must not be null.
bool SaveTrafficTranscript(const SessionRecord& record, const std::string& path, std::string* error)
{
    // Going through u8string makes the path read as UTF-8 instead of the platform's narrow
    // encoding, which matters for non-ASCII names on Windows. Binary mode keeps line ends as
    // FormatTranscript wrote them.
    std::ofstream file(std::filesystem::path(std::u8string(path.begin(), path.end())),
                       std::ios::binary | std::ios::trunc);
    if (!file) {
        *error = UiString(UiText::CannotBeOpened);
        return false;
    }
    file << FormatTranscript(record);
    // Writes are buffered: a full disk shows only when the buffer goes out.
    file.flush();
    file.close();
    // A stream's failure state stays set, so this one test covers the write, the flush and the
    // close.
    if (!file) {
        *error = UiString(UiText::CannotBeWritten);
        return false;
    }
    return true;
}

bool SaveTrafficCapture(const SessionRecord& record, const std::string& path, std::string* error)
{
    return WriteCapture(path, record.events(), error);
}

// Starts with no rows, even if the record already holds events; the first refresh() reports those
// as added.
TrafficRows::TrafficRows(SessionRecord& record) : m_record(record)
{
    m_first = m_end = record.firstSequence();
}

// Tests one event against the current filter. The answer stays false if the record does not hand
// the event over.
bool TrafficRows::passes(std::uint64_t sequence) const
{
    bool shown = false;
    m_record.read(sequence, [&](const SessionEvent& event) { shown = TrafficRowShown(event, m_direction, m_filter); });
    return shown;
}

// Removals are worked out first, then additions, so a view should apply them in that order.
// Unfiltered with rows 0 to 9 and a record now holding 4 to 12, it reports 4 removed and 3 added,
// and the range becomes 4 up to 13.
TrafficRows::Change TrafficRows::refresh()
{
    Change change;
    const std::uint64_t first = m_record.firstSequence();
    const std::uint64_t end = m_record.endSequence();
    // Rows of events the ring let go (or a clear removed) leave from the top.
    const std::uint64_t keptFrom = std::min(first, m_end);
    if (filtered()) {
        const std::size_t before = count();
        // The list ascends, so the rows to drop are all at its front; moving the start index past
        // them avoids an erase on each refresh.
        while (m_shownFrom < m_shown.size() && m_shown[m_shownFrom] < keptFrom)
            ++m_shownFrom;
        change.removed = before - count();
        // Compacted now and then, so the list does not grow without bound as the ring turns.
        if (m_shownFrom > 4096 && m_shownFrom * 2 > m_shown.size()) {
            // Runs only once the dead part is over half the list, so fewer entries are moved than
            // dropped: with 5000 dead of 9000, 4000 move. Row numbers stay the same because
            // m_shownFrom returns to 0 with it.
            m_shown.erase(m_shown.begin(), m_shown.begin() + static_cast<std::ptrdiff_t>(m_shownFrom));
            m_shownFrom = 0;
        }
    } else if (keptFrom > m_first) {
        change.removed = static_cast<std::size_t>(keptFrom - m_first);
    }
    m_first = std::max(m_first, keptFrom);
    // Nothing known before is left, so the range jumps to where the record now begins. With rows 0
    // to 9 and a record holding 20 to 24, 10 rows are removed, both ends become 20, and 5 are
    // added; without the jump, events 10 to 19 would be counted as added.
    if (m_first == m_end)
        m_first = m_end = first;
    // The newest row may be a run of discarded bytes that has grown since.
    change.lastMayHaveChanged = count() > 0 && (!filtered() || m_shown.back() + 1 == m_end);
    // m_end is still the old end here: the test above needs it to recognise the row that was
    // newest before this call, and the additions start from it.
    if (end > m_end) {
        if (filtered()) {
            // Sequences are appended in rising order, which rowOf()'s binary search relies on.
            // Each event is tested once, on arrival, and not again until the filter is set anew.
            for (std::uint64_t sequence = std::max(m_end, first); sequence < end; ++sequence) {
                if (passes(sequence)) {
                    m_shown.push_back(sequence);
                    ++change.added;
                }
            }
        } else {
            change.added = static_cast<std::size_t>(end - m_end);
        }
        m_end = end;
    }
    return change;
}

// Rebuilds the rows from the start of the record. The Change from refresh() is not passed on, so a
// view must reload all its rows after this call.
void TrafficRows::setFilter(TrafficDirection direction, std::string filter)
{
    m_direction = direction;
    m_filter = std::move(filter);
    m_shown.clear();
    m_shownFrom = 0;
    m_first = m_end = m_record.firstSequence();
    if (filtered()) {
        // Every held event is read again under the new filter.
        m_end = m_first;
    }
    refresh();
}

// Empties the record itself, not just the view of it. The sequence is read after the record's
// clear, so the empty range starts where the record then begins.
void TrafficRows::clear()
{
    m_record.clear();
    m_shown.clear();
    m_shownFrom = 0;
    m_first = m_end = m_record.firstSequence();
}

std::size_t TrafficRows::count() const
{
    return filtered() ? m_shown.size() - m_shownFrom : static_cast<std::size_t>(m_end - m_first);
}

// Does no range check: the caller must make sure that row is below count(), as the methods below
// do.
std::uint64_t TrafficRows::sequenceAt(std::size_t row) const
{
    return filtered() ? m_shown[m_shownFrom + row] : m_first + row;
}

// Inverse of sequenceAt(), for finding an event again after rows have moved. With m_shown holding
// 3, 5, 9, 12 and m_shownFrom 1, sequence 9 is row 1, and 3 gives nullopt because it has left the
// view.
std::optional<std::size_t> TrafficRows::rowOf(std::uint64_t sequence) const
{
    if (!filtered())
        return sequence >= m_first && sequence < m_end ? std::optional<std::size_t>(sequence - m_first) : std::nullopt;
    const auto from = m_shown.begin() + static_cast<std::ptrdiff_t>(m_shownFrom);
    const auto at = std::lower_bound(from, m_shown.end(), sequence);
    if (at == m_shown.end() || *at != sequence)
        return std::nullopt;
    return static_cast<std::size_t>(at - from);
}

// A row past the end gives an empty string instead of failing, as it does in hexDump();
// isProblem() likewise answers false.
std::string TrafficRows::cell(std::size_t row, TrafficColumn column) const
{
    std::string text;
    if (row < count())
        m_record.read(sequenceAt(row), [&](const SessionEvent& event) { text = TrafficCell(event, column); });
    return text;
}

bool TrafficRows::isProblem(std::size_t row) const
{
    bool problem = false;
    if (row < count())
        m_record.read(sequenceAt(row), [&](const SessionEvent& event) { problem = IsProblemEvent(event); });
    return problem;
}

std::string TrafficRows::hexDump(std::size_t row) const
{
    std::string dump;
    if (row < count())
        m_record.read(sequenceAt(row), [&](const SessionEvent& event) { dump = TrafficHexDump(event); });
    return dump;
}

// Sorts a copy, so the lines come out in the record's order however the rows were selected. Rows
// past the end are skipped, and a row given twice appears twice.
std::string TrafficRows::transcript(const std::vector<std::size_t>& rows) const
{
    std::vector<std::size_t> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (std::size_t row : sorted) {
        if (row < count())
            m_record.read(sequenceAt(row),
                          [&](const SessionEvent& event) { text += FormatTranscriptLine(event, false) + '\n'; });
    }
    return text;
}

std::string TrafficRows::countersText() const
{
    return TrafficCountersText(m_record.stats());
}

std::string TrafficRows::letGoText() const
{
    return TrafficLetGoText(m_record);
}

// A recording that fails part way is still opened with the events read so far, and problem says
// what went wrong. The caller must therefore check record for null and problem for text
// separately.
OpenedRecording OpenRecording(const std::string& path)
{
    OpenedRecording opened;
    opened.record = std::make_unique<SessionRecord>();
    std::string error;
    if (!LoadRecording(path, *opened.record, &error)) {
        opened.problem = UiFormat(UiText::CannotOpenRecording, {error});
        // Not one event was read, so there is nothing to show and record becomes null.
        if (opened.record->endSequence() == 0)
            opened.record.reset();
    }
    // Accepts both kinds of separator, so "logs/run.txt" and "logs\run.txt" both give "run.txt"; a
    // path with neither is used whole. The title is set even when loading failed.
    const std::size_t slash = path.find_last_of("/\\");
    opened.title = UiFormat(UiText::RecordingTitle, {slash == std::string::npos ? path : path.substr(slash + 1)});
    return opened;
}
