/*
 * Turns session events into text in two shapes: a transcript line for people and a JSON object for
 * scripts. AppendTranscriptLine puts clock, direction mark and body together; it writes the body
 * of a frame itself and takes other bodies from EventSummary, so its frame layout and that of
 * frameSummary have to stay alike. FormatTranscript works on a copy of the record's events and
 * lets a TranscriptDater say where a date line is due. FormatJsonLine carries the same summary
 * next to the exact values. Between calls only the clock's cache, one per thread, and the dater's
 * last second and day are kept.
 */
#include "session_format.h"

#include "socket_ops.h"

#include "frame_text.h"
#include "hex_converters.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Writes "HH:MM:SS.mmm" (12 characters) at out.
void writeClock(char* out, std::int64_t wallMicroseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(wallMicroseconds / 1000000);
    // The remainder of a negative time is negative in C++; adding 1000 and taking the remainder
    // again keeps the value in 0 to 999, so the digits written below stay digits. For 1234567890
    // microseconds: 1234567 milliseconds, remainder 567.
    const int milliseconds = static_cast<int>(((wallMicroseconds / 1000) % 1000 + 1000) % 1000);
    // A burst formats many times within one second: the local time is worked out once per second.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cachedTime[16] = {};
    if (seconds != cachedSecond) {
        std::tm local{};
        localtime_r(&seconds, &local);
        // The remainders leave valid fields as they are (tm_sec may be 60 in a leap second) and
        // hold each to two digits, so the text is 8 characters and its zero.
        std::snprintf(cachedTime, sizeof cachedTime, "%02d:%02d:%02d", local.tm_hour % 24, local.tm_min % 60,
                      local.tm_sec % 61);
        cachedSecond = seconds;
    }
    // Only the 8 characters are copied and no zero is written after the milliseconds: callers go
    // by CLOCK_SIZE, not by a terminator.
    std::memcpy(out, cachedTime, 8);
    out[8] = '.';
    // 567 gives 567 / 100 = 5, then 56 % 10 = 6, then 567 % 10 = 7.
    out[9] = static_cast<char>('0' + milliseconds / 100);
    out[10] = static_cast<char>('0' + milliseconds / 10 % 10);
    out[11] = static_cast<char>('0' + milliseconds % 10);
}

constexpr std::size_t CLOCK_SIZE = 12;

void appendClock(std::string& out, std::int64_t wallMicroseconds)
{
    char clock[CLOCK_SIZE];
    writeClock(clock, wallMicroseconds);
    out.append(clock, CLOCK_SIZE);
}

} // namespace

std::string FormatClock(std::int64_t wallMicroseconds)
{
    std::string text;
    appendClock(text, wallMicroseconds);
    return text;
}

// A failed send gets '!' although it carries a frame. FormatJsonLine derives its direction field
// from this mark, so a change here changes the JSON too.
char DirectionMark(EventKind kind)
{
    switch (kind) {
    case EventKind::FrameSent: return '>';
    case EventKind::FrameReceived: return '<';
    default: return '!';
    }
}

namespace {

// The number counts the whole payload, also what follows a zero byte where the text ends. An event
// with fewer bytes than a frame header has an empty payload, so its length reads 0.
std::string frameSummary(const SessionEvent& event)
{
    const auto payload = event.payload();
    return std::to_string(payload.size()) + " \"" + PrintableText(payload) + "\"";
}

std::string quotedText(std::string_view text)
{
    return PrintableText({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// ": connection refused (errno 111)", or nothing when the event carries no reason.
std::string because(const SessionEvent& event)
{
    return event.failure() ? ": " + event.failure().describe() : std::string();
}

} // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new kind that
// has no sentence yet. The empty string at the end is for values outside the enum.
std::string EventSummary(const SessionEvent& event)
{
    switch (event.kind) {
    case EventKind::ConnectAttempt: return "connecting to " + quotedText(event.text());
    case EventKind::Connected: return "connected to " + quotedText(event.text());
    case EventKind::ConnectFailed: return "cannot connect to " + quotedText(event.text()) + because(event);
    case EventKind::FrameSent:
    case EventKind::FrameReceived: return frameSummary(event);
    case EventKind::SendFailed: return "sending failed: " + frameSummary(event) + because(event);
    // The size given is that of the payload; the frame header is not counted.
    case EventKind::FrameDropped:
        return "dropped frame of " + std::to_string(event.payload().size()) +
               " bytes: " + describeBadChecksum(event.receivedChecksum(), event.computedChecksum());
    case EventKind::BytesDiscarded:
        return "discarded " + std::to_string(event.count) + " bytes: " + describe(event.reason);
    case EventKind::BytesSent:
        // A failure here may still have put part of the bytes on the wire, so the sentence gives
        // both numbers, such as "3 of 10".
        if (event.failure())
            return "raw bytes not all sent: " + std::to_string(event.failure().bytesSent) + " of " +
                   std::to_string(event.bytes().size()) + because(event);
        return "raw bytes sent: " + std::to_string(event.bytes().size());
    case EventKind::UrgentData: return "urgent data from the device (read and dropped)";
    case EventKind::DeviceClosed:
        // LinkError::Closed is the ordinary end of a connection and reads the same as no failure
        // at all; other errors are described with their reason.
        if (!event.failure() || event.failure().error == LinkError::Closed)
            return "connection closed by the device";
        return "connection ended: " + event.failure().describe() +
               (event.resetByConsole ? "; reset from this side, the device was not reading" : "");
    case EventKind::ConnectionStopped:
        return event.resetByConsole ? "connection stopped with a reset: the device was not reading"
                                    : "connection stopped";
    case EventKind::Note: return NoteText(event.text());
    }
    return {};
}

std::string FormatTranscriptLine(const SessionEvent& event, bool withHex)
{
    std::string line;
    AppendTranscriptLine(line, event, withHex);
    return line;
}

void AppendTranscriptLine(std::string& out, const SessionEvent& event, bool withHex)
{
    // "HH:MM:SS.mmm < 1024 \"": the start of the line is put together here and appended once.
    char start[CLOCK_SIZE + 32];
    writeClock(start, event.time.wallMicroseconds);
    char* end = start + CLOCK_SIZE;
    *end++ = ' ';
    *end++ = DirectionMark(event.kind);
    *end++ = ' ';
    if (event.kind == EventKind::FrameReceived || event.kind == EventKind::FrameSent) {
        // Nearly every line is a frame: its summary goes straight into out.
        const auto payload = event.payload();
        // The limit keeps two characters free for the space and the quote that follow. The length
        // starts after 15 characters and has 27 to use, while a 64-bit number needs 20 at most, so
        // to_chars does not run out of room.
        end = std::to_chars(end, start + sizeof start - 2, payload.size()).ptr;
        *end++ = ' ';
        *end++ = '"';
        out.append(start, end);
        AppendPrintableText(out, payload);
        out += '"';
    } else {
        out.append(start, end);
        out += EventSummary(event);
    }
    // These are the kinds whose bytes came from or were meant for the wire. Connect events and
    // notes keep their text in the same bytes, which would only repeat the summary as hex.
    if (withHex && (event.kind == EventKind::FrameSent || event.kind == EventKind::FrameReceived ||
                    event.kind == EventKind::FrameDropped || event.kind == EventKind::SendFailed ||
                    event.kind == EventKind::BytesDiscarded || event.kind == EventKind::BytesSent)) {
        out += " | ";
        out += HexDump(event.bytes());
    }
}

std::string FormatTranscript(const SessionRecord& record)
{
    // Counted before the copy: what the copy lacks was let go by then at the latest.
    const std::uint64_t dropped = record.droppedCount();
    const std::vector<SessionEvent> events = record.events();
    std::string text;
    // The budget is shown in MiB when it is a whole number of them, else in KiB: 16777216 bytes
    // give "16 MiB", 1572864 bytes leave a remainder and give "1536 KiB".
    if (dropped > 0)
        text += "# " + std::to_string(dropped) + " older events let go: the record keeps the newest " +
                std::to_string(record.capacity()) + " events and " +
                (record.byteBudget() % (1u << 20) == 0 ? std::to_string(record.byteBudget() >> 20) + " MiB\n"
                                                       : std::to_string(record.byteBudget() >> 10) + " KiB\n");
    TranscriptDater dater;
    for (const SessionEvent& event : events) {
        // The dater remembers the last date, so it has to see the events in the order they are
        // written.
        if (auto date = dater.lineBefore(event.time.wallMicroseconds))
            text += *date + "\n";
        text += FormatTranscriptLine(event, false) + "\n";
    }
    return text;
}

std::string NoteText(std::string_view text)
{
    // A note is velmora's own sentence, which may quote a device's text escaped already: only what
    // would break the line (control characters, bytes that are not UTF-8) is escaped, so quotes and
    // backslashes read as written rather than escaped a second time.
    const std::string printable = quotedText(text);
    std::string note;
    note.reserve(printable.size());
    for (std::size_t i = 0; i < printable.size(); ++i) {
        // Of an escaped quote or backslash the first character is skipped and the second kept, and
        // the loop then moves past both. In two backslashes followed by n, one backslash and the n
        // remain. Other escapes keep their backslash, and so does one at the very end, where there
        // is no next character to look at.
        if (printable[i] == '\\' && i + 1 < printable.size() && (printable[i + 1] == '"' || printable[i + 1] == '\\'))
            ++i;
        note += printable[i];
    }
    return note;
}

// Two checks filter the calls: the same second returns at once, and a new second on the same local
// date returns after the date is worked out. What is left updates m_day and yields a line without
// a newline, which the caller adds. A clock set back to an earlier date gives a line as well,
// since the dates are compared for equality only.
std::optional<std::string> TranscriptDater::lineBefore(std::int64_t wallMicroseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(wallMicroseconds / 1000000);
    // Asked for every line: the local date is worked out once per second of the clock.
    if (seconds == m_second)
        return std::nullopt;
    m_second = seconds;
    std::tm local{};
    localtime_r(&seconds, &local);
    // Packs the date into one number to compare: 15 December 2026 is 2026 * 10000 + 12 * 100 + 15
    // = 20261215.
    const int day = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    if (day == m_day)
        return std::nullopt;
    m_day = day;
    // The offset from UTC worked out by hand: Windows' %z gives the zone's name instead.
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Local time and UTC are at most one calendar day apart, so the difference of the days of the
    // year is -1, 0 or 1 except across New Year. There the years decide: local 00:30 on 1 January
    // against UTC 23:30 on 31 December gives 1 day, and 1440 - 1380 + 0 = 60 minutes, written
    // +0100.
    int days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year)
        days = local.tm_year > utc.tm_year ? 1 : -1;
    const int minutes = days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    char text[64];
    // The sign is written on its own and the digits come from the absolute value: -210 minutes
    // become '-', 3 and 30, so -0330.
    std::snprintf(text, sizeof text, "# %04d-%02d-%02d, local time UTC%c%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, minutes < 0 ? '-' : '+', std::abs(minutes) / 60 % 100,
                  std::abs(minutes) % 60);
    return std::string(text);
}

namespace {

// Scripts match on these names, so changing one changes the format, unlike the wording of
// EventSummary. The fallback keeps the result a real string, as a null pointer could not be
// assigned to a JSON value.
const char* kindName(EventKind kind)
{
    switch (kind) {
    case EventKind::ConnectAttempt: return "connect-attempt";
    case EventKind::Connected: return "connected";
    case EventKind::ConnectFailed: return "connect-failed";
    case EventKind::FrameSent: return "sent";
    case EventKind::SendFailed: return "send-failed";
    case EventKind::FrameReceived: return "received";
    case EventKind::FrameDropped: return "dropped";
    case EventKind::BytesDiscarded: return "discarded";
    case EventKind::BytesSent: return "raw-sent";
    case EventKind::UrgentData: return "urgent";
    case EventKind::DeviceClosed: return "device-closed";
    case EventKind::ConnectionStopped: return "stopped";
    case EventKind::Note: return "note";
    }
    return "note";
}

} // namespace

const char* discardName(DiscardReason reason)
{
    switch (reason) {
    case DiscardReason::WrongMagic: return "wrong-magic";
    case DiscardReason::BadLength: return "bad-length";
    case DiscardReason::BadChecksum: return "bad-checksum";
    case DiscardReason::Truncated: return "truncated";
    }
    return "wrong-magic";
}

namespace {

// Two lower-case digits per byte without separators, the high half first: 0x1F becomes "1f".
std::string compactHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

// Nothing is escaped here, since the JSON writer does that. What follows the first zero byte is
// left out and can be found in payload_hex.
std::string textOf(std::span<const std::uint8_t> payload)
{
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
    const std::size_t size = zero != nullptr ? static_cast<std::size_t>(zero - payload.data()) : payload.size();
    return {reinterpret_cast<const char*>(payload.data()), size};
}

} // namespace

// The ordered JSON type keeps members in the order they are assigned, so the order of the
// statements is the order of the fields. Fields that do not apply are left out rather than written
// as null.
std::string FormatJsonLine(const SessionEvent& event, bool withHex)
{
    // nlohmann writes numbers the same in every locale; text that is not UTF-8 becomes U+FFFD at dump.
    nlohmann::ordered_json line;
    const char direction = DirectionMark(event.kind);
    line["time"] = FormatClock(event.time.wallMicroseconds);
    line["epoch_us"] = event.time.wallMicroseconds;
    line["direction"] = direction == '>' ? "sent" : direction == '<' ? "received" : "event";
    line["kind"] = kindName(event.kind);
    // isFrame also asks for a complete header, so a failed send of fewer bytes gets no length,
    // checksum or payload fields.
    if (event.isFrame()) {
        const auto payload = event.payload();
        line["length"] = payload.size();
        line["checksum"] = event.kind != EventKind::FrameDropped ? "good" : "bad";
        line["text"] = textOf(payload);
        line["payload_hex"] = compactHex(payload);
        if (withHex)
            line["hex"] = HexDump(event.bytes());
    } else if (event.kind == EventKind::BytesDiscarded || event.kind == EventKind::BytesSent) {
        line["length"] = event.bytes().size();
        line["bytes_hex"] = compactHex(event.bytes());
    } else if (event.kind == EventKind::Connected && event.endpoints().known()) {
        line["local"] = FormatEndpoint(event.endpoints().local);
        line["peer"] = FormatEndpoint(event.endpoints().peer);
    }
    // What a reader needs to put the event back as it was (a recording opened again).
    if (event.kind == EventKind::ConnectAttempt || event.kind == EventKind::Connected ||
        event.kind == EventKind::ConnectFailed)
        line["address"] = std::string(event.text());
    else if (event.kind == EventKind::Note)
        line["note"] = std::string(event.text());
    else if (event.kind == EventKind::BytesDiscarded)
        line["discard"] = discardName(event.reason);
    // Written only when true; a reader takes its absence as false.
    if (event.resetByConsole)
        line["reset_by_console"] = true;
    if (event.failure()) {
        line["error"] = LinkErrorName(event.failure().error);
        line["reason"] = event.failure().describe();
        if (event.failure().systemError != 0)
            line["errno"] = event.failure().systemError;
        // Written even when 0, which tells that nothing went out. The sizes and times below are
        // left out when they are 0.
        if (event.kind == EventKind::SendFailed || event.kind == EventKind::BytesSent)
            line["bytes_sent"] = event.failure().bytesSent;
        if (event.failure().bytesToSend > 0)
            line["bytes_to_send"] = event.failure().bytesToSend;
        if (event.failure().milliseconds > 0)
            line["waited_ms"] = event.failure().milliseconds;
    }
    // -1 stands for no reply time, while 0 is a measured one. Dividing by 1000.0 keeps the
    // fraction: 1500 microseconds give 1.5.
    if (event.replyMicroseconds >= 0)
        line["reply_ms"] = event.replyMicroseconds / 1000.0;
    line["summary"] = EventSummary(event);
    // An indent of -1 keeps the object on one line, and false leaves non-ASCII text as UTF-8. The
    // replace handler matters because the default one throws on invalid UTF-8. The newline is left
    // to the caller.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
