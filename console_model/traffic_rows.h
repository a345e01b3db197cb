#pragma once

// The traffic window without a window toolkit: what each row of the session record says (time,
// direction, length, checksum, reply time, text) in the windows' language, which rows a filter shows,
// the counters, the hex of a selected frame, and saving as a transcript or a capture. The Qt table and
// the Win32 list view both show these rows; neither words a cell itself.
//
// TrafficRows holds no events: it knows which record numbers are on show and reads each cell from the
// record when a view asks, so 100,000 rows cost a view nothing until they are drawn.

#include "session_record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TrafficColumn { Time, Direction, Length, Checksum, Reply, Text, Count };
enum class TrafficDirection { All, Sent, Received, Problems };

// Events that count as problems: dropped frames and bytes, failed connects and sends (raw bytes that did
// not all go out too), urgent data, the device hanging up.
bool IsProblemEvent(const SessionEvent& event);
std::string TrafficColumnTitle(TrafficColumn column);
// One cell, UTF-8, in the windows' language.
std::string TrafficCell(const SessionEvent& event, TrafficColumn column);
// What an event says (the record's own sentences, in the windows' language).
std::string TrafficSummary(const SessionEvent& event);
std::string LinkFailureText(const LinkFailure& failure);
std::string DiscardReasonText(DiscardReason reason);
// Whether a row passes the filter: its direction, and its text containing filter regardless of the case
// of ASCII letters (an empty filter passes everything).
bool TrafficRowShown(const SessionEvent& event, TrafficDirection direction, std::string_view filter);
// The status line: frames and bytes each way, drops, discards and reply times.
std::string TrafficCountersText(const SessionStats& stats);
// "N older events let go (the newest M are kept)", empty when none were.
std::string TrafficLetGoText(std::uint64_t dropped, std::size_t kept);
// The same for what record has let go and keeps now.
std::string TrafficLetGoText(const SessionRecord& record);
// The selected event as a hex dump, empty for events that carry no frame.
std::string TrafficHexDump(const SessionEvent& event);

// The whole record as a transcript file (dated lines, as velmora-cli writes) or as a capture. False with
// *error in the windows' language when the file cannot be written whole.
bool SaveTrafficTranscript(const SessionRecord& record, const std::string& path, std::string* error);
bool SaveTrafficCapture(const SessionRecord& record, const std::string& path, std::string* error);

// A saved recording (JSON lines or a capture) opened for a traffic window of its own: the record as it
// was recorded, the window's title, and what went wrong, if anything, in the windows' language. record is
// null when nothing could be read; with a problem and a record, what came before the fault is shown.
struct OpenedRecording {
    std::unique_ptr<SessionRecord> record;
    std::string title;
    std::string problem;
};
OpenedRecording OpenRecording(const std::string& path);

class TrafficRows {
public:
    explicit TrafficRows(SessionRecord& record);

    // What a refresh changed: rows let go from the top, rows added at the bottom, and whether the last
    // row kept may have changed (a run of discarded bytes grows in place). With a filter set, added and
    // removed count shown rows.
    struct Change {
        std::size_t removed = 0;
        std::size_t added = 0;
        bool lastMayHaveChanged = false;
        bool any() const { return removed > 0 || added > 0 || lastMayHaveChanged; }
    };
    // Brings the rows up to date with the record.
    Change refresh();
    // Shows only the rows that pass; every row is read again.
    void setFilter(TrafficDirection direction, std::string filter);
    bool filtered() const { return m_direction != TrafficDirection::All || !m_filter.empty(); }
    // Empties the record and the rows.
    void clear();

    std::size_t count() const;
    std::uint64_t sequenceAt(std::size_t row) const;
    // The row showing the event numbered sequence, or nullopt when none does (filtered out, let go).
    std::optional<std::size_t> rowOf(std::uint64_t sequence) const;
    std::string cell(std::size_t row, TrafficColumn column) const;
    bool isProblem(std::size_t row) const;
    std::string hexDump(std::size_t row) const;
    // The rows as transcript lines (the record's English, as tools read it), in row order.
    std::string transcript(const std::vector<std::size_t>& rows) const;
    std::string countersText() const;
    std::string letGoText() const;
    SessionRecord& record() const { return m_record; }

private:
    bool passes(std::uint64_t sequence) const;

    SessionRecord& m_record;
    TrafficDirection m_direction = TrafficDirection::All;
    std::string m_filter;
    // Unfiltered, the rows are the numbers [m_first, m_end); filtered, m_shown lists them.
    std::uint64_t m_first = 0;
    std::uint64_t m_end = 0;
    std::vector<std::uint64_t> m_shown;
    std::size_t m_shownFrom = 0; // rows before this index of m_shown were let go
};
