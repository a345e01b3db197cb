#pragma once

// How events of the session record read as text: the one-line transcript that velmora-cli writes and the
// traffic window saves, its parts for the window's table, and a JSON object per event for scripts.

#include "session_record.h"

#include <optional>
#include <string>
#include <string_view>

// "HH:MM:SS.mmm" in local time.
std::string FormatClock(std::int64_t wallMicroseconds);

// '>' for a frame sent, '<' for a frame received, '!' for everything else.
char DirectionMark(EventKind kind);

// What the event says, on one line and in valid UTF-8: `LEN "text"` for a frame sent or received (its
// text up to the first zero byte, escaped), a sentence for everything else.
std::string EventSummary(const SessionEvent& event);

// "HH:MM:SS.mmm > 4 \"MCU+\"", with " | 18 96 ..." (the frame's bytes) added for frames when withHex.
std::string FormatTranscriptLine(const SessionEvent& event, bool withHex);
// The same line appended to out, for writers that build many lines in one buffer.
void AppendTranscriptLine(std::string& out, const SessionEvent& event, bool withHex);

// One JSON object: time, epoch_us, direction, kind, summary; for frames length, checksum, text (the
// payload up to its first zero byte, decoded once; U+FFFD for what is not UTF-8), payload_hex (its exact
// bytes) and, when withHex, hex (the whole frame); for discarded and raw bytes length and bytes_hex; the
// endpoints of a connection; error, reason, errno (and bytes_sent, bytes_to_send, waited_ms) for
// failures; reply_ms for replies; and what puts the event back as it was: address (connect events),
// note, discard (why bytes were let go), reset_by_console.
std::string FormatJsonLine(const SessionEvent& event, bool withHex);

// The short name of why bytes were let go, for JSON: "wrong-magic", "bad-length", "bad-checksum",
// "truncated".
const char* discardName(DiscardReason reason);

// A note's text for a transcript line: only what would break the line is escaped (a note quotes device
// text that is escaped already).
std::string NoteText(std::string_view text);

// The whole record as a text transcript: each event's line after the date lines, and first, when the
// record has let older events go to stay within its limits, a line that says how many
// ("# 1234 older events let go: the record keeps the newest 10000 events and 16 MiB").
std::string FormatTranscript(const SessionRecord& record);

// The date lines of a text transcript, whose lines carry only the time of day: one before the first
// line and one whenever the local date changes, "# 2026-12-15, local time UTC+0100".
class TranscriptDater {
public:
    // The date line to write before an event at this time, if one is due.
    std::optional<std::string> lineBefore(std::int64_t wallMicroseconds);

private:
    int m_day = -1;
    std::int64_t m_second = -1; // the second the day was last worked out for
};
