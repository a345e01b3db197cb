#include "session_format.h"

#include "frame_text.h"
#include "hex_converters.h"

#include <cstdio>
#include <ctime>

std::string FormatClock(std::int64_t wallMicroseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(wallMicroseconds / 1000000);
    const int milliseconds = static_cast<int>(((wallMicroseconds / 1000) % 1000 + 1000) % 1000);
    // A burst formats many times within one second: the local time is worked out once per second.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cachedTime[16] = {};
    if (seconds != cachedSecond) {
        std::tm local{};
        localtime_r(&seconds, &local);
        std::snprintf(cachedTime, sizeof cachedTime, "%02d:%02d:%02d", local.tm_hour % 24, local.tm_min % 60,
                      local.tm_sec % 61);
        cachedSecond = seconds;
    }
    std::string text(cachedTime, 8);
    text += '.';
    text += static_cast<char>('0' + milliseconds / 100);
    text += static_cast<char>('0' + milliseconds / 10 % 10);
    text += static_cast<char>('0' + milliseconds % 10);
    return text;
}

char DirectionMark(EventKind kind)
{
    switch (kind) {
    case EventKind::FrameSent: return '>';
    case EventKind::FrameReceived: return '<';
    default: return '!';
    }
}

namespace {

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
    return event.failure ? ": " + event.failure.describe() : std::string();
}

} // namespace

std::string EventSummary(const SessionEvent& event)
{
    switch (event.kind) {
    case EventKind::ConnectAttempt: return "connecting to " + quotedText(event.text());
    case EventKind::Connected: return "connected to " + quotedText(event.text());
    case EventKind::ConnectFailed: return "cannot connect to " + quotedText(event.text()) + because(event);
    case EventKind::FrameSent:
    case EventKind::FrameReceived: return frameSummary(event);
    case EventKind::SendFailed: return "sending failed: " + frameSummary(event) + because(event);
    case EventKind::FrameDropped:
        return "dropped frame of " + std::to_string(event.payload().size()) +
               " bytes: " + describeBadChecksum(event.receivedChecksum, event.computedChecksum);
    case EventKind::BytesDiscarded:
        return "discarded " + std::to_string(event.count) + " bytes: " + describe(event.reason);
    case EventKind::UrgentData: return "urgent data from the device (read and dropped)";
    case EventKind::DeviceClosed:
        if (!event.failure || event.failure.error == LinkError::Closed)
            return "connection closed by the device";
        return "connection ended: " + event.failure.describe();
    case EventKind::ConnectionStopped: return "connection stopped";
    case EventKind::Note: return quotedText(event.text());
    }
    return {};
}

std::string FormatTranscriptLine(const SessionEvent& event, bool withHex)
{
    std::string line = FormatClock(event.time.wallMicroseconds);
    line += ' ';
    line += DirectionMark(event.kind);
    line += ' ';
    line += EventSummary(event);
    if (withHex && (event.kind == EventKind::FrameSent || event.kind == EventKind::FrameReceived))
        line += " | " + HexDump(event.bytes());
    return line;
}

namespace {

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
    case EventKind::UrgentData: return "urgent";
    case EventKind::DeviceClosed: return "device-closed";
    case EventKind::ConnectionStopped: return "stopped";
    case EventKind::Note: return "note";
    }
    return "note";
}

// A JSON string of text that is valid UTF-8 already (PrintableText's output, unescaped back where JSON
// has its own escapes would only double them, so its escapes are kept as they read).
std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string FormatJsonLine(const SessionEvent& event, bool withHex)
{
    const char direction = DirectionMark(event.kind);
    std::string line = "{\"time\":" + jsonString(FormatClock(event.time.wallMicroseconds));
    line += ",\"epoch_us\":" + std::to_string(event.time.wallMicroseconds);
    line += ",\"direction\":" + jsonString(direction == '>' ? "sent" : direction == '<' ? "received" : "event");
    line += ",\"kind\":" + jsonString(kindName(event.kind));
    if (event.isFrame()) {
        const auto payload = event.payload();
        line += ",\"length\":" + std::to_string(payload.size());
        const bool good = event.kind != EventKind::FrameDropped;
        line += ",\"checksum\":" + jsonString(good ? "good" : "bad");
        line += ",\"text\":" + jsonString(PrintableText(payload));
        if (withHex)
            line += ",\"hex\":" + jsonString(HexDump(event.bytes()));
    } else if (event.kind == EventKind::BytesDiscarded) {
        line += ",\"length\":" + std::to_string(event.count);
    }
    if (event.failure) {
        line += ",\"error\":" + jsonString(LinkErrorName(event.failure.error));
        line += ",\"reason\":" + jsonString(event.failure.describe());
        if (event.failure.systemError != 0)
            line += ",\"errno\":" + std::to_string(event.failure.systemError);
    }
    if (event.replyMicroseconds >= 0)
        line += ",\"reply_ms\":" + std::to_string(event.replyMicroseconds / 1000.0);
    line += ",\"summary\":" + jsonString(EventSummary(event));
    return line + "}";
}
