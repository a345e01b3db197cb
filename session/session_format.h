#pragma once

// How events of the session record read as text: the one-line transcript that velmora-cli writes and the
// traffic window saves, its parts for the window's table, and a JSON object per event for scripts.

#include "session_record.h"

#include <string>

// "HH:MM:SS.mmm" in local time.
std::string FormatClock(std::int64_t wallMicroseconds);

// '>' for a frame sent, '<' for a frame received, '!' for everything else.
char DirectionMark(EventKind kind);

// What the event says, on one line and in valid UTF-8: `LEN "text"` for a frame sent or received (its
// text up to the first zero byte, escaped), a sentence for everything else.
std::string EventSummary(const SessionEvent& event);

// "HH:MM:SS.mmm > 4 \"MCU+\"", with " | 18 96 ..." (the frame's bytes) added for frames when withHex.
std::string FormatTranscriptLine(const SessionEvent& event, bool withHex);

// One JSON object: time, direction, kind, length, checksum, text, and for frames the hex when withHex.
std::string FormatJsonLine(const SessionEvent& event, bool withHex);
