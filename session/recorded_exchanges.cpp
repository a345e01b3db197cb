#include "recorded_exchanges.h"

#include "frame_reassembler.h"
#include "recording_reader.h"
#include "socket_ops.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

namespace {

constexpr std::size_t MAX_SHAPES = 256;             // kinds of frame followed to find those sent on a schedule
constexpr std::size_t MAX_CONNECTIONS = 256;        // followed at once; the quietest is finished past it
constexpr std::size_t MAX_COMMANDS = 10000;         // commands whose answers' frames are counted
constexpr std::size_t MAX_WAITING_COMMANDS = 10000; // asked and not yet answered, on one connection
constexpr std::size_t MAX_SCHEDULED_TEXTS = 1000;

std::string textOf(std::span<const std::uint8_t> payload)
{
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
    return {reinterpret_cast<const char*>(payload.data()),
            zero != nullptr ? static_cast<std::size_t>(zero - payload.data()) : payload.size()};
}

std::string plural(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Walks a recording connection by connection, cutting what each side sent into frames as the device
// and a console read them, and tells what it finds.
class Walker {
public:
    virtual ~Walker() = default;

    bool walk(const std::string& path, const ExchangeOptions& options, std::string* error)
    {
        RecordingOptions readOptions;
        readOptions.device = options.device;
        const auto reader = RecordingReader::open(path, readOptions, error);
        if (!reader)
            return false;
        RecordedPiece piece;
        while (reader->next(&piece))
            take(piece);
        while (!m_connections.empty())
            finish(m_connections.begin());
        if (!reader->error().empty()) {
            *error = reader->error();
            return false;
        }
        m_skipped = reader->skipped();
        m_devices = reader->devices();
        return true;
    }

    std::map<std::string, std::uint64_t> m_skipped;
    std::map<std::string, std::uint32_t> m_devices;
    std::map<std::string, std::uint64_t> m_framesPerDevice;
    std::uint64_t m_bytes = 0;

protected:
    struct Connection;
    virtual void command(Connection&, std::int64_t time, std::span<const std::uint8_t> payload) = 0;
    virtual void consoleFault(Connection&, bool badChecksum, std::size_t bytes) = 0;
    virtual void deviceFrame(Connection&, std::int64_t time, std::span<const std::uint8_t> payload, bool bad) = 0;
    virtual void deviceGarbage(Connection&, std::size_t bytes) = 0;
    virtual void ended(Connection&, bool byDevice, bool reset) = 0;
    // The connection is over: what its device side still held is a frame cut short.
    virtual void finished(Connection&, std::size_t cutBytes) = 0;

    class Side : public FrameObserver {
    public:
        Side(Walker& walker, Connection& connection, bool fromDevice)
            : m_walker(walker), m_connection(connection), m_fromDevice(fromDevice)
        {}
        void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame) override
        {
            const auto payload = frame.subspan(FRAME_HEADER_SIZE);
            if (m_fromDevice)
                m_walker.deviceFrame(m_connection, m_walker.m_time, payload, false);
            else
                m_walker.command(m_connection, m_walker.m_time, payload);
            m_walker.m_framesPerDevice[m_connection.device] += 1;
        }
        void frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame, std::uint32_t) override
        {
            if (m_fromDevice)
                m_walker.deviceFrame(m_connection, m_walker.m_time, frame.subspan(FRAME_HEADER_SIZE), true);
            else
                m_walker.consoleFault(m_connection, true, frame.size());
            m_walker.m_framesPerDevice[m_connection.device] += 1;
        }
        void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason) override
        {
            if (m_fromDevice)
                m_walker.deviceGarbage(m_connection, bytes.size());
            else
                m_walker.consoleFault(m_connection, false, bytes.size());
        }

    private:
        Walker& m_walker;
        Connection& m_connection;
        bool m_fromDevice;
    };

    struct Connection {
        Connection(Walker& walker, std::uint32_t id, std::string deviceName)
            : number(id), device(std::move(deviceName)), toDeviceSide(walker, *this, false),
              fromDeviceSide(walker, *this, true), toDevice({}, FRAME_BUFFER_SIZE), fromDevice({}, FRAME_BUFFER_SIZE)
        {
            for (FrameReassembler* side : {&toDevice, &fromDevice}) {
                side->setSyncMode(SyncMode::Resynchronise);
                side->setDecodesText(false);
                side->setDiagnosticStream(nullptr);
            }
            toDevice.setAcceptEmptyFrames(true); // the console sends one for an empty field
            toDevice.setObserver(&toDeviceSide);
            fromDevice.setObserver(&fromDeviceSide);
        }
        std::uint32_t number;
        std::string device;
        Side toDeviceSide;
        Side fromDeviceSide;
        FrameReassembler toDevice;
        FrameReassembler fromDevice;
        std::uint64_t lastPiece = 0;
        // What the learning passes keep of the connection.
        bool sawCommand = false;
        bool lastWasCommand = false;
        std::int64_t lastCommandTime = 0;
        std::int64_t lastActivity = INT64_MIN / 2; // the latest command or frame of an answer
        std::optional<std::string> alone;          // a command sent with no other waiting, its frames counted
        std::size_t aloneFrames = 0;
    };

    std::int64_t m_time = 0;

private:
    void take(RecordedPiece& piece)
    {
        m_time = piece.wallMicroseconds;
        ++m_pieces;
        if (piece.kind == RecordedPiece::Kind::Opened) {
            if (m_connections.size() >= MAX_CONNECTIONS) {
                auto quietest = m_connections.begin();
                for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
                    if (it->second->lastPiece < quietest->second->lastPiece)
                        quietest = it;
                finish(quietest);
            }
            const std::string device = piece.device.valid() ? FormatEndpoint(piece.device) : "(unknown)";
            m_connections.emplace(piece.connection, std::make_unique<Connection>(*this, piece.connection, device));
            return;
        }
        const auto found = m_connections.find(piece.connection);
        if (found == m_connections.end())
            return; // finished early, with more open than followed
        Connection& connection = *found->second;
        connection.lastPiece = m_pieces;
        if (piece.kind == RecordedPiece::Kind::Ended) {
            ended(connection, piece.byDevice, piece.reset);
            if (piece.reset)
                finish(found);
            return;
        }
        m_bytes += piece.bytes.size();
        FrameReassembler& side =
            piece.kind == RecordedPiece::Kind::ToDevice ? connection.toDevice : connection.fromDevice;
        // Fed in steps the reassembler's int count takes.
        for (std::size_t offset = 0; offset < piece.bytes.size(); offset += 1u << 20) {
            const std::size_t size = std::min<std::size_t>(piece.bytes.size() - offset, 1u << 20);
            side.FeedBytes(piece.bytes.data() + offset, static_cast<int>(size));
        }
    }

    void finish(std::map<std::uint32_t, std::unique_ptr<Connection>>::iterator found)
    {
        finished(*found->second, found->second->fromDevice.held().size());
        m_connections.erase(found);
    }

    std::map<std::uint32_t, std::unique_ptr<Connection>> m_connections;
    std::uint64_t m_pieces = 0;
};

// First pass: which kinds of frame the device sends on its own, at a steady pace. Second pass, told
// those: how many frames each command's answer has.
class ScheduleFinder final : public Walker {
public:
    ScheduleFinder() = default;
    explicit ScheduleFinder(std::map<std::string, std::int64_t> scheduled) : m_exclude(std::move(scheduled)) {}

    struct Shape {
        std::uint64_t count = 0;
        std::uint64_t beforeAnyCommand = 0;
        std::uint64_t rightAfterCommand = 0;
        ValueSample intervals;    // microseconds between two on the same connection
        ValueSample sinceCommand; // microseconds since the connection's last command
        std::uint32_t lastConnection = 0;
        std::int64_t lastTime = 0;
    };
    std::map<std::string, Shape> m_shapes;
    std::map<std::string, std::int64_t> m_exclude; // frames on a schedule: no part of any answer
    // For each command, how often its answer had so many frames, from the exchanges it had alone.
    std::map<std::string, std::map<std::size_t, std::uint64_t>> m_frameCounts;

    // How many frames the command's answer has: the most usual count when it was sent alone, else one.
    std::size_t framesFor(const std::string& command) const
    {
        const auto found = m_frameCounts.find(command);
        if (found == m_frameCounts.end())
            return 1;
        const auto most = std::max_element(found->second.begin(), found->second.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        return most->first;
    }

    // The kinds sent on a schedule, with their period in microseconds.
    std::map<std::string, std::int64_t> scheduled() const
    {
        std::map<std::string, std::int64_t> out;
        for (const auto& [shape, s] : m_shapes) {
            if (s.count < 3 || s.intervals.count() < 2)
                continue;
            const std::int64_t period = s.intervals.at(0.5);
            if (period <= 0)
                continue;
            const std::int64_t tolerance = std::max<std::int64_t>(5000, period / 10);
            const auto steady = std::count_if(s.intervals.values().begin(), s.intervals.values().end(),
                                              [&](std::int64_t v) { return std::abs(v - period) <= tolerance; });
            if (steady * 4 < static_cast<std::int64_t>(s.intervals.values().size()) * 3)
                continue;
            // A reply comes right after its command, and a further frame of it as long after the command
            // each time; a frame on a schedule comes whenever its time is, whatever the console sent last,
            // so its time since the last command is spread over the commands' own interval.
            const std::int64_t spread = s.sinceCommand.at(0.75) - s.sinceCommand.at(0.25);
            const bool tied = spread * 4 <= s.sinceCommand.at(0.5);
            const bool unbound = s.beforeAnyCommand > 0 || (s.rightAfterCommand * 2 < s.count && !tied);
            if (!unbound)
                continue;
            // The steady intervals' mean: a schedule anchored to its start has no drift, so jitter evens out.
            std::int64_t sum = 0;
            for (const std::int64_t v : s.intervals.values())
                if (std::abs(v - period) <= tolerance)
                    sum += v;
            out[shape] = sum / steady;
        }
        return out;
    }

private:
    void command(Connection& c, std::int64_t time, std::span<const std::uint8_t> payload) override
    {
        const std::string text = textOf(payload);
        countAlone(c, time);
        // Alone: the connection had been quiet a while, so no earlier command still waits for frames
        // (a slow answer) that would be taken for this one's.
        if (time - c.lastActivity >= QUIET && (m_frameCounts.size() < MAX_COMMANDS || m_frameCounts.count(text) > 0))
            c.alone = text;
        c.sawCommand = true;
        c.lastWasCommand = true;
        c.lastCommandTime = time;
        c.lastActivity = time;
    }
    void consoleFault(Connection&, bool, std::size_t) override {}
    void deviceFrame(Connection& c, std::int64_t time, std::span<const std::uint8_t> payload, bool bad) override
    {
        if (bad || m_exclude.count(FrameShape(textOf(payload))) == 0) {
            ++c.aloneFrames;
            c.lastActivity = time;
        }
        if (bad) {
            c.lastWasCommand = false;
            return;
        }
        const std::string shape = FrameShape(textOf(payload));
        auto found = m_shapes.find(shape);
        if (found == m_shapes.end()) {
            if (m_shapes.size() >= MAX_SHAPES) {
                c.lastWasCommand = false;
                return;
            }
            found = m_shapes.emplace(shape, Shape{}).first;
        }
        Shape& s = found->second;
        ++s.count;
        if (!c.sawCommand)
            ++s.beforeAnyCommand;
        else
            s.sinceCommand.add(time - c.lastCommandTime);
        if (c.lastWasCommand)
            ++s.rightAfterCommand;
        if (s.lastConnection == c.number)
            s.intervals.add(time - s.lastTime);
        s.lastConnection = c.number;
        s.lastTime = time;
        c.lastWasCommand = false;
    }
    void deviceGarbage(Connection&, std::size_t) override {}
    void ended(Connection&, bool, bool) override {}
    void finished(Connection& c, std::size_t) override { countAlone(c, c.lastActivity + QUIET); }

    // How long the connection must have been quiet before a command, and after its last frame before the
    // next, for that command's frames to be counted as its whole answer (none at all included).
    static constexpr std::int64_t QUIET = 100000;
    void countAlone(Connection& c, std::int64_t now)
    {
        if (c.alone && now - c.lastActivity >= QUIET)
            ++m_frameCounts[*c.alone][c.aloneFrames];
        c.alone.reset();
        c.aloneFrames = 0;
    }
};

// Third pass: the exchanges, each handed on as its answer is whole.
class ExchangeReader final : public Walker {
public:
    ExchangeReader(const ScheduleFinder& counter, const std::function<void(const RecordedExchange&)>& sink)
        : m_finder(counter), m_scheduled(counter.m_exclude), m_sink(sink)
    {}

    struct Scheduled {
        std::int64_t period = 0;
        std::vector<std::string> texts; // on the first connection that sent them, in order, capped
        std::uint32_t connection = 0;
        std::uint64_t count = 0;
    };
    std::map<std::string, Scheduled> m_scheduleTexts;
    std::uint64_t m_commands = 0, m_replyFrames = 0, m_badReplies = 0, m_garbageReplies = 0;
    std::uint64_t m_closes = 0, m_resets = 0, m_consoleBadFrames = 0, m_consoleGarbage = 0;
    std::uint64_t m_unasked = 0, m_cutFrames = 0, m_mixed = 0, m_laterGarbage = 0, m_unanswered = 0;

private:
    struct Open {
        RecordedExchange exchange;
        std::size_t pendingGarbage = 0;
        std::size_t expected = 1; // frames its answer has, as far as the recording tells
    };

    void command(Connection& c, std::int64_t time, std::span<const std::uint8_t> payload) override
    {
        ++m_commands;
        auto& waiting = m_open[c.number];
        if (waiting.size() >= MAX_WAITING_COMMANDS) {
            ++m_unanswered; // a device that answers nothing to commands sent without end
            closeFront(waiting);
        }
        Open open;
        open.exchange.connection = c.number;
        open.exchange.command = textOf(payload);
        open.exchange.payload.assign(payload.begin(), payload.end());
        open.exchange.sentMicroseconds = time;
        open.expected = m_finder.framesFor(open.exchange.command);
        waiting.push_back(std::move(open));
    }
    void consoleFault(Connection&, bool badChecksum, std::size_t bytes) override
    {
        if (badChecksum)
            ++m_consoleBadFrames;
        else
            m_consoleGarbage += bytes;
    }
    void deviceFrame(Connection& c, std::int64_t time, std::span<const std::uint8_t> payload, bool bad) override
    {
        const std::string text = textOf(payload);
        if (!bad) {
            const auto scheduled = m_scheduled.find(FrameShape(text));
            if (scheduled != m_scheduled.end()) {
                Scheduled& s = m_scheduleTexts[scheduled->first];
                s.period = scheduled->second;
                ++s.count;
                if (s.connection == 0)
                    s.connection = c.number;
                if (s.connection == c.number && s.texts.size() < MAX_SCHEDULED_TEXTS)
                    s.texts.push_back(text);
                return;
            }
        }
        ++m_replyFrames;
        auto& waiting = m_open[c.number];
        // An answer with all its frames gives way to the next command's.
        while (waiting.size() > 1 && waiting.front().exchange.answer.frames.size() >= waiting.front().expected)
            closeFront(waiting);
        if (waiting.empty()) {
            ++m_unasked;
            return;
        }
        Open& o = waiting.front();
        RecordedExchange& e = o.exchange;
        if (e.replyMicroseconds < 0) {
            // Asked while the device was still answering an earlier command, it began on this one when
            // that answer was out: its own time counts from there, as a learned {delay} waits.
            // A clock set back between the two is no negative reply time.
            e.replyMicroseconds =
                std::max<std::int64_t>(0, time - std::max(e.sentMicroseconds, m_lastAnswered[c.number]));
            e.answer.garbage = o.pendingGarbage;
        } else if (o.pendingGarbage > 0) {
            ++m_laterGarbage;
        }
        o.pendingGarbage = 0;
        e.answer.frames.push_back({{payload.begin(), payload.end()}, bad});
        m_lastAnswered[c.number] = time;
    }
    void deviceGarbage(Connection& c, std::size_t bytes) override
    {
        auto& waiting = m_open[c.number];
        while (waiting.size() > 1 && waiting.front().exchange.answer.frames.size() >= waiting.front().expected)
            closeFront(waiting);
        if (!waiting.empty())
            waiting.front().pendingGarbage += bytes;
    }
    void ended(Connection& c, bool byDevice, bool reset) override
    {
        if (!byDevice)
            return;
        ++(reset ? m_resets : m_closes);
        auto& waiting = m_open[c.number];
        if (!waiting.empty())
            waiting.back().exchange.answer.end = reset ? RecordedAnswer::End::Reset : RecordedAnswer::End::Close;
        close(c);
    }
    void finished(Connection& c, std::size_t cutBytes) override
    {
        if (cutBytes > 0)
            ++m_cutFrames;
        close(c);
        m_lastAnswered.erase(c.number);
    }

    // Every answer on the connection is whole.
    void close(Connection& c)
    {
        const auto found = m_open.find(c.number);
        if (found == m_open.end())
            return;
        while (!found->second.empty())
            closeFront(found->second);
        m_open.erase(found);
    }

    // The oldest answer is whole: it is handed on.
    void closeFront(std::deque<Open>& waiting)
    {
        Open o = std::move(waiting.front());
        waiting.pop_front();
        const RecordedAnswer& answer = o.exchange.answer;
        const bool someBad = std::any_of(answer.frames.begin(), answer.frames.end(), [](auto& f) { return f.bad; });
        const bool allBad = std::all_of(answer.frames.begin(), answer.frames.end(), [](auto& f) { return f.bad; });
        if (someBad && !allBad)
            ++m_mixed;
        if (someBad)
            ++m_badReplies;
        if (answer.garbage > 0)
            ++m_garbageReplies;
        m_sink(o.exchange);
    }

    const ScheduleFinder& m_finder;
    std::map<std::string, std::int64_t> m_scheduled;
    // Per connection, the commands whose answers are not yet whole, oldest first: the device answers in
    // the order it was asked, so commands sent together share out the frames that come back.
    std::map<std::uint32_t, std::deque<Open>> m_open;
    std::map<std::uint32_t, std::int64_t> m_lastAnswered; // per connection: when its latest answer frame came
    const std::function<void(const RecordedExchange&)>& m_sink;
};

} // namespace

void ValueSample::add(std::int64_t value)
{
    ++m_seen;
    if (m_values.size() < CAPACITY) {
        m_values.push_back(value);
        return;
    }
    m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t slot = (m_state >> 11) % m_seen;
    if (slot < CAPACITY)
        m_values[slot] = value;
}

std::int64_t ValueSample::at(double fraction) const
{
    if (m_values.empty())
        return 0;
    std::vector<std::int64_t> sorted = m_values;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
    return sorted[index];
}

std::size_t RecordedAnswer::bytes() const
{
    std::size_t total = 0;
    for (const RecordedFrame& frame : frames)
        total += frame.payload.size();
    return total;
}

std::string FrameShape(std::string_view text)
{
    std::string shape;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (shape.empty() || shape.back() != '#')
                shape += '#';
        } else {
            shape += c;
        }
    }
    return shape;
}

std::optional<RecordingSummary> ReadExchanges(const std::string& path, const ExchangeOptions& options,
                                              const std::function<void(const RecordedExchange&)>& exchange,
                                              std::string* error)
{
    ScheduleFinder finder;
    if (!finder.walk(path, options, error))
        return std::nullopt;
    std::vector<std::pair<std::string, std::uint32_t>> devices;
    std::uint32_t conversations = 0;
    for (const auto& [device, connections] : finder.m_devices) {
        conversations += connections;
        if (finder.m_framesPerDevice.count(device) > 0)
            devices.emplace_back(device, connections);
    }
    if (devices.empty()) {
        *error = path + " holds no frame of this protocol (" + plural(finder.m_bytes, "byte", "bytes") + " in " +
                 plural(conversations, "connection", "connections") + " read)";
        if (!finder.m_skipped.empty())
            *error += "; passed over: " + std::to_string(finder.m_skipped.begin()->second) + " " +
                      finder.m_skipped.begin()->first;
        return std::nullopt;
    }
    if (devices.size() > 1) {
        *error = path + " holds conversations with " + std::to_string(devices.size()) + " devices:";
        for (const auto& [device, connections] : devices)
            *error += " " + device + " (" + plural(connections, "connection", "connections") + ")";
        *error += "; name one with --device ADDRESS";
        return std::nullopt;
    }
    ScheduleFinder counter(finder.scheduled());
    if (!counter.walk(path, options, error))
        return std::nullopt;
    ExchangeReader reader(counter, exchange);
    if (!reader.walk(path, options, error))
        return std::nullopt;

    RecordingSummary summary;
    summary.device = devices.front().first;
    summary.connections = devices.front().second;
    summary.commands = reader.m_commands;
    summary.replyFrames = reader.m_replyFrames;
    summary.badReplies = reader.m_badReplies;
    summary.garbageReplies = reader.m_garbageReplies;
    summary.closes = reader.m_closes;
    summary.resets = reader.m_resets;
    for (const auto& [shape, s] : reader.m_scheduleTexts)
        summary.scheduled.push_back({shape, s.period, s.texts, s.count});
    summary.skipped = reader.m_skipped;
    const auto skip = [&](std::uint64_t count, const std::string& why) {
        if (count > 0)
            summary.skipped[why] += count;
    };
    skip(reader.m_unasked, "device frames before any command and not on a schedule (a greeting, say)");
    skip(reader.m_cutFrames, "device frames cut short by the end of their connection");
    skip(reader.m_mixed, "answers of good and bad frames together");
    skip(reader.m_laterGarbage, "garbage between the frames of one answer");
    skip(reader.m_consoleBadFrames, "console frames that failed their checksum (no command)");
    skip(reader.m_consoleGarbage, "console bytes that were no frame (no command)");
    skip(reader.m_unanswered,
         "commands given up unanswered, with " + std::to_string(MAX_WAITING_COMMANDS) + " waiting on one connection");
    return summary;
}
