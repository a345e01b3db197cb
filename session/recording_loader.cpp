#include "recording_loader.h"

#include "frame.h"
#include "frame_reassembler.h"
#include "json_event.h"
#include "recording_reader.h"
#include "socket_ops.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace {

constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

EventTime timeOf(std::int64_t wallMicroseconds)
{
    // A recording has the wall clock only; intervals between its events are read from it. A time no
    // clock could have said is the nearest one that could.
    const std::int64_t time = RecordedTime(wallMicroseconds);
    return {time, time * 1000};
}

std::optional<EventKind> kindNamed(std::string_view name)
{
    static const std::map<std::string_view, EventKind> kinds = {
        {"connect-attempt", EventKind::ConnectAttempt},
        {"connected", EventKind::Connected},
        {"connect-failed", EventKind::ConnectFailed},
        {"sent", EventKind::FrameSent},
        {"send-failed", EventKind::SendFailed},
        {"received", EventKind::FrameReceived},
        {"dropped", EventKind::FrameDropped},
        {"discarded", EventKind::BytesDiscarded},
        {"raw-sent", EventKind::BytesSent},
        {"urgent", EventKind::UrgentData},
        {"device-closed", EventKind::DeviceClosed},
        {"stopped", EventKind::ConnectionStopped},
        {"note", EventKind::Note},
    };
    const auto found = kinds.find(name);
    return found != kinds.end() ? std::optional(found->second) : std::nullopt;
}

LinkError errorNamed(std::string_view name)
{
    for (int value = 0; value <= static_cast<int>(LinkError::HeartbeatMissed); ++value)
        if (name == LinkErrorName(static_cast<LinkError>(value)))
            return static_cast<LinkError>(value);
    return LinkError::SystemError;
}

DiscardReason discardNamed(std::string_view name)
{
    if (name == "bad-length")
        return DiscardReason::BadLength;
    if (name == "bad-checksum")
        return DiscardReason::BadChecksum;
    if (name == "truncated")
        return DiscardReason::Truncated;
    return DiscardReason::WrongMagic;
}

// One line of velmora's JSON lines as the event it was written from; nullopt with *why otherwise.
std::optional<SessionEvent> eventOf(const nlohmann::json& line, std::string* why)
{
    const auto epoch = line.find("epoch_us");
    const auto kind = kindNamed(JsonStringField(line, "kind"));
    if (!kind || epoch == line.end() || !epoch->is_number_integer()) {
        *why = "JSON, but no velmora event (it has no \"kind\" and \"epoch_us\")";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint32_t receivedChecksum = 0, computedChecksum = 0;
    switch (*kind) {
    case EventKind::FrameSent:
    case EventKind::SendFailed:
    case EventKind::FrameReceived:
    case EventKind::FrameDropped: {
        auto whole = JsonFrameBytes(line, *kind == EventKind::FrameDropped, why);
        if (!whole)
            return std::nullopt;
        if (whole->size() < FRAME_HEADER_SIZE) {
            *why = "a frame shorter than its header";
            return std::nullopt;
        }
        bytes = std::move(*whole);
        receivedChecksum = ReadLittleEndian32(bytes.data() + FrameHeader::CHECKSUM_OFFSET);
        computedChecksum = FrameChecksum(std::span(bytes).subspan(FRAME_HEADER_SIZE));
        break;
    }
    case EventKind::BytesDiscarded:
    case EventKind::BytesSent: {
        auto raw = JsonHexField(line, "bytes_hex");
        if (!raw) {
            *why = "bytes without their hex (\"bytes_hex\")";
            return std::nullopt;
        }
        bytes = std::move(*raw);
        break;
    }
    case EventKind::ConnectAttempt:
    case EventKind::Connected:
    case EventKind::ConnectFailed: {
        const std::string address = JsonStringField(line, "address");
        bytes.assign(address.begin(), address.end());
        break;
    }
    case EventKind::Note: {
        // Older lines have the text only as their summary.
        const std::string note =
            line.contains("note") ? JsonStringField(line, "note") : JsonStringField(line, "summary");
        bytes.assign(note.begin(), note.end());
        break;
    }
    default: break;
    }
    SessionEvent event(*kind, timeOf(epoch->get<std::int64_t>()), bytes);
    if (*kind == EventKind::FrameDropped)
        event.setChecksums(receivedChecksum, computedChecksum);
    if (*kind == EventKind::BytesDiscarded) {
        event.reason = discardNamed(JsonStringField(line, "discard"));
        event.count = bytes.size();
    }
    if (line.contains("error")) {
        LinkFailure failure;
        failure.error = errorNamed(JsonStringField(line, "error"));
        const auto number = [&](const char* name) -> std::int64_t {
            const auto found = line.find(name);
            return found != line.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
        };
        failure.systemError = static_cast<int>(number("errno"));
        failure.bytesSent = static_cast<std::size_t>(std::max<std::int64_t>(0, number("bytes_sent")));
        failure.bytesToSend = static_cast<std::size_t>(std::max<std::int64_t>(0, number("bytes_to_send")));
        failure.milliseconds = number("waited_ms");
        event.setFailure(failure);
    }
    if (*kind == EventKind::Connected) {
        ConnectionEndpoints endpoints;
        endpoints.local = JsonAddressField(line, "local");
        endpoints.peer = JsonAddressField(line, "peer");
        event.setEndpoints(endpoints);
    }
    if (const auto reply = line.find("reply_ms"); reply != line.end() && reply->is_number()) {
        const double micros = reply->get<double>() * 1000.0;
        if (std::isfinite(micros) && micros >= 0 && micros <= INT32_MAX)
            event.replyMicroseconds = static_cast<std::int32_t>(std::lround(micros));
    }
    event.resetByConsole = line.value("reset_by_console", false);
    return event;
}

bool loadJsonLines(std::FILE* file, const std::string& path, SessionRecord& record, std::string* error)
{
    std::string text;
    std::size_t number = 0;
    for (;;) {
        switch (ReadBoundedLine(file, &text, MAX_LINE_BYTES)) {
        case LineRead::Line: break;
        case LineRead::End: return true;
        case LineRead::TooLong:
            *error = path + ":" + std::to_string(number + 1) + ": a line of over 1 MiB is no event velmora writes";
            return false;
        case LineRead::Failed: *error = "cannot read " + path + ": " + std::strerror(errno); return false;
        }
        ++number;
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        std::string why;
        const auto line = ParseJsonEventLine(text, number == 1, &why);
        const auto event = line ? eventOf(*line, &why) : std::nullopt;
        if (!event) {
            *error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        record.restore(*event);
    }
}

// A capture's connections as a console would have recorded them.
class CaptureLoader {
public:
    explicit CaptureLoader(SessionRecord& record) : m_record(record) {}

    void take(const RecordedPiece& piece)
    {
        m_time = timeOf(piece.wallMicroseconds);
        switch (piece.kind) {
        case RecordedPiece::Kind::Opened: {
            finish(piece.connection); // the same number again cannot happen; a guard all the same
            const std::string device = piece.device.valid() ? FormatEndpoint(piece.device) : std::string();
            add(EventKind::ConnectAttempt, bytesOf(device));
            SessionEvent connected(EventKind::Connected, m_time, bytesOf(device));
            connected.setEndpoints({piece.client, piece.device});
            m_record.restore(connected);
            m_connections.emplace(piece.connection, std::make_unique<Connection>(*this));
            break;
        }
        case RecordedPiece::Kind::ToDevice:
        case RecordedPiece::Kind::FromDevice: {
            const auto found = m_connections.find(piece.connection);
            if (found == m_connections.end())
                break;
            FrameReassembler& side =
                piece.kind == RecordedPiece::Kind::ToDevice ? found->second->toDevice : found->second->fromDevice;
            for (std::size_t offset = 0; offset < piece.bytes.size(); offset += 1u << 20) {
                const std::size_t size = std::min<std::size_t>(piece.bytes.size() - offset, 1u << 20);
                side.FeedBytes(piece.bytes.data() + offset, static_cast<int>(size));
            }
            break;
        }
        case RecordedPiece::Kind::Ended: {
            finish(piece.connection);
            SessionEvent ended(piece.byDevice ? EventKind::DeviceClosed : EventKind::ConnectionStopped, m_time);
            if (piece.byDevice)
                ended.setFailure(LinkFailure::of(piece.reset ? LinkError::Reset : LinkError::Closed));
            else
                ended.resetByConsole = piece.reset;
            m_record.restore(ended);
            break;
        }
        }
    }

    void finishAll()
    {
        while (!m_connections.empty())
            finish(m_connections.begin()->first);
    }

private:
    struct Side : FrameObserver {
        Side(CaptureLoader& loader, bool fromDevice) : loader(loader), fromDevice(fromDevice) {}
        void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame) override
        {
            loader.add(fromDevice ? EventKind::FrameReceived : EventKind::FrameSent, frame);
        }
        void frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame,
                           std::uint32_t computed) override
        {
            if (!fromDevice) {
                loader.add(EventKind::BytesSent, frame); // no frame the device would take: raw bytes sent
                return;
            }
            SessionEvent dropped(EventKind::FrameDropped, loader.m_time, frame);
            dropped.setChecksums(header.checksum, computed);
            loader.m_record.restore(dropped);
        }
        void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason) override
        {
            if (!fromDevice) {
                loader.add(EventKind::BytesSent, bytes);
                return;
            }
            SessionEvent discarded(EventKind::BytesDiscarded, loader.m_time, bytes);
            discarded.reason = reason;
            discarded.count = bytes.size();
            loader.m_record.restore(discarded);
        }
        CaptureLoader& loader;
        bool fromDevice;
    };
    struct Connection {
        explicit Connection(CaptureLoader& loader)
            : toDeviceSide(loader, false), fromDeviceSide(loader, true), toDevice({}, FRAME_BUFFER_SIZE),
              fromDevice({}, FRAME_BUFFER_SIZE)
        {
            for (FrameReassembler* side : {&toDevice, &fromDevice}) {
                side->setSyncMode(SyncMode::Resynchronise);
                side->setDecodesText(false);
                side->setDiagnosticStream(nullptr);
            }
            toDevice.setAcceptEmptyFrames(true);
            toDevice.setObserver(&toDeviceSide);
            fromDevice.setObserver(&fromDeviceSide);
        }
        Side toDeviceSide;
        Side fromDeviceSide;
        FrameReassembler toDevice;
        FrameReassembler fromDevice;
    };

    void add(EventKind kind, std::span<const std::uint8_t> bytes)
    {
        m_record.restore(SessionEvent(kind, m_time, bytes));
    }

    // What each side still holds when its connection ends: the console's as raw bytes sent, the device's
    // as a frame cut short.
    void finish(std::uint32_t number)
    {
        const auto found = m_connections.find(number);
        if (found == m_connections.end())
            return;
        Connection& c = *found->second;
        if (const auto held = c.toDevice.held(); !held.empty())
            add(EventKind::BytesSent, held);
        if (const auto held = c.fromDevice.held(); !held.empty()) {
            SessionEvent cut(EventKind::BytesDiscarded, m_time, held);
            cut.reason = DiscardReason::Truncated;
            cut.count = held.size();
            m_record.restore(cut);
        }
        m_connections.erase(found);
    }

    SessionRecord& m_record;
    EventTime m_time;
    std::map<std::uint32_t, std::unique_ptr<Connection>> m_connections;
};

} // namespace

bool LoadRecording(const std::string& path, SessionRecord& record, std::string* error)
{
    auto reader = RecordingReader::open(path, {}, error);
    if (!reader)
        return false;
    if (reader->format() == RecordingReader::Format::JsonLines) {
        reader.reset();
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        const bool read = loadJsonLines(file, path, record, error);
        std::fclose(file);
        record.finish();
        return read;
    }
    CaptureLoader loader(record);
    RecordedPiece piece;
    while (reader->next(&piece))
        loader.take(piece);
    loader.finishAll();
    record.finish();
    if (!reader->error().empty()) {
        *error = reader->error();
        return false;
    }
    return true;
}
