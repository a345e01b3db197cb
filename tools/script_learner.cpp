#include "script_learner.h"

#include "frame_reassembler.h"
#include "recording_reader.h"
#include "socket_ops.h"
#include "utf8_codec.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace {

// What the script may hold, so a recording of any size learns in bounded memory.
constexpr std::size_t MAX_COMMANDS = 10000;
constexpr std::size_t MAX_ANSWERS_PER_COMMAND = 1000; // answers in turn ({next}) for one command
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;
constexpr std::size_t MAX_SHAPES = 256;      // kinds of frame followed to find those sent on a schedule
constexpr std::size_t MAX_CONNECTIONS = 256; // followed at once; the quietest is finished past it
constexpr std::size_t SAMPLES = 4096;        // reply times and intervals kept for a median

// Up to SAMPLES values, then a fair sample of all (the same every run): an exact median for a small
// recording, a close one for a large recording, in fixed memory.
class Sample {
public:
    void add(std::int64_t value)
    {
        ++m_seen;
        if (m_values.size() < SAMPLES) {
            m_values.push_back(value);
            return;
        }
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t slot = (m_state >> 11) % m_seen;
        if (slot < SAMPLES)
            m_values[slot] = value;
    }
    std::uint64_t count() const { return m_seen; }
    // The value at fraction (0.5: the median); 0 for none.
    std::int64_t at(double fraction) const
    {
        if (m_values.empty())
            return 0;
        std::vector<std::int64_t> sorted = m_values;
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
        return sorted[index];
    }
    const std::vector<std::int64_t>& values() const { return m_values; }

private:
    std::vector<std::int64_t> m_values;
    std::uint64_t m_seen = 0;
    std::uint64_t m_state = 0x9E3779B97F4A7C15ULL;
};

std::string textOf(std::span<const std::uint8_t> payload)
{
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
    return {reinterpret_cast<const char*>(payload.data()),
            zero != nullptr ? static_cast<std::size_t>(zero - payload.data()) : payload.size()};
}

// A frame's text with every run of digits as '#': "temp=21" and "temp=22" are one kind of frame.
std::string shapeOf(const std::string& text)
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

std::string plural(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Walks a recording connection by connection, cutting what each side sent into frames as the device
// and a console read them, and tells what it finds.
class Walker {
public:
    virtual ~Walker() = default;

    bool walk(const std::string& path, const LearnOptions& options, std::string* error)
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
    virtual void command(Connection&, std::int64_t time, const std::string& text) = 0;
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
                m_walker.command(m_connection, m_walker.m_time, textOf(payload));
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
        std::optional<std::string> alone; // a command sent with no other waiting, its frames counted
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
        Sample intervals;    // microseconds between two on the same connection
        Sample sinceCommand; // microseconds since the connection's last command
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
            // A reply comes right after its command, as long after it each time; a frame on a schedule
            // comes whenever its time is, whatever the console sent last.
            const std::int64_t spread = s.sinceCommand.at(0.75) - s.sinceCommand.at(0.25);
            const bool unbound = s.beforeAnyCommand > 0 || (s.rightAfterCommand * 2 < s.count && spread * 5 > period);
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
    void command(Connection& c, std::int64_t time, const std::string& text) override
    {
        countAlone(c, time);
        // Alone: the last thing on the connection was the device's (or nothing), so no earlier command
        // waits for frames that would be taken for this one's.
        if (!c.lastWasCommand && (m_frameCounts.size() < MAX_COMMANDS || m_frameCounts.count(text) > 0))
            c.alone = text;
        c.sawCommand = true;
        c.lastWasCommand = true;
        c.lastCommandTime = time;
    }
    void consoleFault(Connection&, bool, std::size_t) override {}
    void deviceFrame(Connection& c, std::int64_t time, std::span<const std::uint8_t> payload, bool bad) override
    {
        if (bad || m_exclude.count(shapeOf(textOf(payload))) == 0)
            ++c.aloneFrames;
        if (bad) {
            c.lastWasCommand = false;
            return;
        }
        const std::string shape = shapeOf(textOf(payload));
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
    void finished(Connection& c, std::size_t) override { countAlone(c, m_time + QUIET_FOR_NONE); }

    // No frame counts as no answer only when the device stayed quiet a while: a command sent right
    // behind another tells nothing.
    static constexpr std::int64_t QUIET_FOR_NONE = 100000;
    void countAlone(Connection& c, std::int64_t now)
    {
        if (c.alone && (c.aloneFrames > 0 || now - c.lastCommandTime >= QUIET_FOR_NONE))
            ++m_frameCounts[*c.alone][c.aloneFrames];
        c.alone.reset();
        c.aloneFrames = 0;
    }
};

struct ReplyFrame {
    std::vector<std::uint8_t> payload;
    bool bad = false;
    bool operator==(const ReplyFrame&) const = default;
};

struct Answer {
    enum class End { None, Close, Reset };
    std::vector<ReplyFrame> frames;
    std::size_t garbage = 0; // bytes that were no frame, before the first frame
    End end = End::None;
    bool operator==(const Answer&) const = default;
    std::size_t size() const
    {
        std::size_t bytes = 0;
        for (const ReplyFrame& frame : frames)
            bytes += frame.payload.size();
        return bytes;
    }
};

// Second pass: the answers to each command, and the frames sent on a schedule.
class AnswerLearner final : public Walker {
public:
    explicit AnswerLearner(const ScheduleFinder& counter) : m_finder(counter), m_scheduled(counter.m_exclude) {}

    struct Rule {
        std::string command;
        std::vector<std::pair<Answer, std::uint64_t>> runs; // answers in order, each with how often in a row
        std::uint64_t answers = 0;                          // the answers the runs hold
        Sample replyTimes;                                  // microseconds, command to first frame
    };
    struct Scheduled {
        std::int64_t period = 0;
        std::vector<std::string> texts; // on the first connection that sent them, in order, capped
        std::uint32_t connection = 0;
        std::uint64_t count = 0;
    };

    std::vector<Rule> m_rules; // in the order the commands first came
    std::map<std::string, std::size_t> m_ruleIndex;
    std::map<std::string, Scheduled> m_scheduleTexts;
    std::uint64_t m_commands = 0, m_replyFrames = 0, m_badReplies = 0, m_garbageReplies = 0;
    std::uint64_t m_closes = 0, m_resets = 0, m_consoleBadFrames = 0, m_consoleGarbage = 0;
    std::uint64_t m_unasked = 0, m_cutFrames = 0, m_mixed = 0, m_laterGarbage = 0;
    std::uint64_t m_overCommands = 0, m_overAnswers = 0;
    std::size_t m_answerBytes = 0;

private:
    struct Open {
        std::size_t rule = 0;
        std::int64_t sent = 0;
        Answer answer;
        std::size_t pendingGarbage = 0;
        bool replied = false;
        std::size_t expected = 1; // frames its answer has, as far as the recording tells
    };

    void command(Connection& c, std::int64_t time, const std::string& text) override
    {
        ++m_commands;
        auto found = m_ruleIndex.find(text);
        if (found == m_ruleIndex.end()) {
            if (m_rules.size() >= MAX_COMMANDS) {
                ++m_overCommands;
                return;
            }
            found = m_ruleIndex.emplace(text, m_rules.size()).first;
            m_rules.push_back({text, {}, 0, {}});
        }
        Open open;
        open.rule = found->second;
        open.sent = time;
        open.expected = m_finder.framesFor(text);
        m_open[c.number].push_back(std::move(open));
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
            const auto scheduled = m_scheduled.find(shapeOf(text));
            if (scheduled != m_scheduled.end()) {
                Scheduled& s = m_scheduleTexts[scheduled->first];
                s.period = scheduled->second;
                ++s.count;
                if (s.connection == 0)
                    s.connection = c.number;
                if (s.connection == c.number && s.texts.size() < MAX_ANSWERS_PER_COMMAND)
                    s.texts.push_back(text);
                return;
            }
        }
        ++m_replyFrames;
        auto& waiting = m_open[c.number];
        // An answer with all its frames gives way to the next command's.
        while (waiting.size() > 1 && waiting.front().answer.frames.size() >= waiting.front().expected)
            closeFront(waiting);
        if (waiting.empty()) {
            ++m_unasked;
            return;
        }
        Open& o = waiting.front();
        if (!o.replied) {
            o.replied = true;
            // Asked while the device was still answering an earlier command, it began on this one when
            // that answer was out: its own time counts from there, as a learned {delay} waits.
            m_rules[o.rule].replyTimes.add(time - std::max(o.sent, m_lastAnswered[c.number]));
            o.answer.garbage = o.pendingGarbage;
        } else if (o.pendingGarbage > 0) {
            ++m_laterGarbage;
        }
        o.pendingGarbage = 0;
        o.answer.frames.push_back({{payload.begin(), payload.end()}, bad});
        m_lastAnswered[c.number] = time;
    }
    void deviceGarbage(Connection& c, std::size_t bytes) override
    {
        auto& waiting = m_open[c.number];
        while (waiting.size() > 1 && waiting.front().answer.frames.size() >= waiting.front().expected)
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
            waiting.back().answer.end = reset ? Answer::End::Reset : Answer::End::Close;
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

    // The oldest answer is whole: it joins its rule's answers.
    void closeFront(std::deque<Open>& waiting)
    {
        Open o = std::move(waiting.front());
        waiting.pop_front();
        Answer& answer = o.answer;
        const bool someBad = std::any_of(answer.frames.begin(), answer.frames.end(), [](auto& f) { return f.bad; });
        const bool allBad = std::all_of(answer.frames.begin(), answer.frames.end(), [](auto& f) { return f.bad; });
        if (someBad && !allBad)
            ++m_mixed;
        if (someBad)
            ++m_badReplies;
        if (answer.garbage > 0)
            ++m_garbageReplies;
        Rule& rule = m_rules[o.rule];
        if (!rule.runs.empty() && rule.runs.back().first == answer) {
            ++rule.runs.back().second;
            ++rule.answers;
            return;
        }
        if (rule.answers >= MAX_ANSWERS_PER_COMMAND || m_answerBytes + answer.size() > MAX_ANSWER_BYTES) {
            ++m_overAnswers;
            return;
        }
        m_answerBytes += answer.size();
        ++rule.answers;
        rule.runs.emplace_back(std::move(answer), 1);
    }

    const ScheduleFinder& m_finder;
    std::map<std::string, std::int64_t> m_scheduled;
    // Per connection, the commands whose answers are not yet whole, oldest first: the device answers in
    // the order it was asked, so commands sent together share out the frames that come back.
    std::map<std::uint32_t, std::deque<Open>> m_open;
    std::map<std::uint32_t, std::int64_t> m_lastAnswered; // per connection: when its latest answer frame came
};

std::string replyText(const Answer& answer, std::int64_t delayMicroseconds)
{
    std::string text;
    const std::int64_t delay = (delayMicroseconds + 500) / 1000;
    if (delay > 0)
        text += "{delay " + std::to_string(delay) + "}";
    if (answer.garbage > 0)
        text += "{garbage " + std::to_string(std::min<std::size_t>(answer.garbage, 1u << 20)) + "}";
    const bool allBad = !answer.frames.empty() &&
                        std::all_of(answer.frames.begin(), answer.frames.end(), [](auto& f) { return f.bad; });
    if (allBad)
        text += "{bad-checksum}";
    for (std::size_t i = 0; i < answer.frames.size(); ++i) {
        if (i > 0)
            text += "{then}";
        const auto& payload = answer.frames[i].payload;
        text += ScriptText({reinterpret_cast<const char*>(payload.data()), payload.size()}, false);
    }
    if (answer.frames.empty())
        text += "{none}";
    if (answer.end == Answer::End::Close)
        text += "{close}";
    else if (answer.end == Answer::End::Reset)
        text += "{reset}";
    return text;
}

// The texts of a scheduled frame as one reply: the same each time, a count from 1, or in turn.
std::string scheduledText(const std::vector<std::string>& texts)
{
    const auto bytes = [](const std::string& text) { return ScriptText(text, false); };
    if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == texts.front(); }))
        return bytes(texts.front());
    // A count: the same text with the frame's number (from 1) in one place.
    const std::string first = texts.front();
    const std::size_t at = first.find('1');
    bool counts = at != std::string::npos;
    for (std::size_t i = 0; counts && i < texts.size(); ++i)
        counts = texts[i] == first.substr(0, at) + std::to_string(i + 1) + first.substr(at + 1);
    if (counts)
        return ScriptPiece(first.substr(0, at), false, true, false) + "{count}" +
               ScriptPiece(first.substr(at + 1), false, false, true);
    std::string text;
    std::size_t last = texts.size();
    while (last > 1 && texts[last - 1] == texts[last - 2])
        --last; // the last one is said again anyway
    for (std::size_t i = 0; i < last; ++i)
        text += (i > 0 ? " {next} " : "") + bytes(texts[i]);
    return text;
}

} // namespace

std::string ScriptText(std::string_view text, bool command)
{
    return ScriptPiece(text, command, true, true);
}

std::string ScriptPiece(std::string_view text, bool command, bool startsLine, bool endsLine)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    const auto escape = [&](std::uint8_t byte) {
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t byte = bytes[i];
        const bool edge = (i == 0 && startsLine) || (i + 1 == bytes.size() && endsLine);
        // Spaces at either end would be trimmed; a command's first character could make it a comment, a
        // pattern, `*` or `every`; "=>" would end it.
        if ((edge && (byte == ' ')) ||
            (command && i == 0 && (byte == '#' || byte == '/' || byte == '*' || text.starts_with("every "))) ||
            (command && byte == '=' && i + 1 < bytes.size() && bytes[i + 1] == '>')) {
            escape(byte);
            ++i;
            continue;
        }
        switch (byte) {
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        case '\\':
            out += "\\\\";
            ++i;
            continue;
        case '"':
            out += "\\\"";
            ++i;
            continue;
        case '{':
        case '}':
            if (command) {
                out += static_cast<char>(byte);
            } else {
                out += '\\';
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        default: break;
        }
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // Well-formed UTF-8 stays as it is (Chinese reads as Chinese), but for what breaks lines.
        std::size_t end = i;
        const std::int32_t point = NextUtf8CodePoint(bytes, &end);
        const bool plain = point >= 0xA0 && point != 0x2028 && point != 0x2029;
        for (std::size_t j = i; j < end; ++j) {
            if (plain)
                out += static_cast<char>(bytes[j]);
            else
                escape(bytes[j]);
        }
        i = end;
    }
    return out;
}

std::optional<LearnedScript> LearnScript(const std::string& path, const LearnOptions& options, std::string* error)
{
    ScheduleFinder finder;
    if (!finder.walk(path, options, error))
        return std::nullopt;
    std::vector<std::pair<std::string, std::uint32_t>> devices;
    for (const auto& [device, connections] : finder.m_devices)
        if (finder.m_framesPerDevice.count(device) > 0)
            devices.emplace_back(device, connections);
    if (devices.empty()) {
        *error = path + " holds no frame of this protocol (" + plural(finder.m_bytes, "byte", "bytes") + " in " +
                 plural(finder.m_devices.size(), "conversation", "conversations") + " read)";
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
    AnswerLearner learner(counter);
    if (!learner.walk(path, options, error))
        return std::nullopt;

    LearnedScript script;
    const std::string name = options.name.empty() ? path : options.name;
    std::string& text = script.text;
    text += "# Learned by velmora-device --learn from " + name + ": " + devices.front().first + ", " +
            plural(devices.front().second, "connection", "connections") + ".\n";
    text += "# A rule a command, answering as the device did and after its median reply time ({delay});\n"
            "# {next} gives a command's answers in the order they came, then the last one again.\n";
    std::uint64_t inTurn = 0;
    if (!learner.m_scheduleTexts.empty())
        text += "\n# Sent on its own, at the recorded pace.\n";
    for (const auto& [shape, s] : learner.m_scheduleTexts) {
        const std::int64_t period = std::max<std::int64_t>(1, (s.period + 500) / 1000);
        text += "every " + std::to_string(period) + "ms => " + scheduledText(s.texts) + "\n";
        script.summary.push_back("periodic: \"" + ScriptText(shape, false) + "\" every " + std::to_string(period) +
                                 " ms (" + plural(s.count, "frame", "frames") + ")");
    }
    if (!learner.m_rules.empty())
        text += "\n";
    for (const auto& rule : learner.m_rules) {
        const std::int64_t delay = rule.replyTimes.at(0.5);
        std::string reply;
        // Every answer in turn but the last run, which is said once and then again.
        std::size_t said = 0;
        for (std::size_t i = 0; i < rule.runs.size(); ++i) {
            const std::uint64_t times = i + 1 == rule.runs.size() ? 1 : rule.runs[i].second;
            for (std::uint64_t n = 0; n < times && said < MAX_ANSWERS_PER_COMMAND; ++n, ++said)
                reply += (said > 0 ? " {next} " : "") + replyText(rule.runs[i].first, delay);
        }
        if (rule.runs.empty())
            reply = "{none}"; // asked and never answered: its answers went past a cap
        if (said > 1)
            ++inTurn;
        text += ScriptText(rule.command, true) + " => " + reply + "\n";
    }

    auto& summary = script.summary;
    summary.insert(summary.begin(), "learned from " + name + ": " + devices.front().first + ", " +
                                        plural(devices.front().second, "connection", "connections") + ", " +
                                        plural(learner.m_commands, "command", "commands") + ", " +
                                        plural(learner.m_replyFrames, "reply frame", "reply frames"));
    summary.insert(summary.begin() + 1,
                   plural(learner.m_rules.size(), "rule", "rules") + " (" + std::to_string(inTurn) +
                       " answering in turn), " +
                       plural(learner.m_scheduleTexts.size(), "periodic frame", "periodic frames"));
    std::vector<std::string> faults;
    const auto fault = [&](std::uint64_t count, const char* one, const char* many) {
        if (count > 0)
            faults.push_back(plural(count, one, many));
    };
    fault(learner.m_badReplies, "answer with a wrong checksum", "answers with a wrong checksum");
    fault(learner.m_garbageReplies, "answer after garbage", "answers after garbage");
    fault(learner.m_closes, "connection the device closed", "connections the device closed");
    fault(learner.m_resets, "connection the device reset", "connections the device reset");
    if (!faults.empty()) {
        std::string line = "faults kept:";
        for (std::size_t i = 0; i < faults.size(); ++i)
            line += (i > 0 ? ", " : " ") + faults[i];
        summary.push_back(line);
    }
    std::map<std::string, std::uint64_t> skipped = learner.m_skipped;
    const auto skip = [&](std::uint64_t count, const std::string& why) {
        if (count > 0)
            skipped[why] += count;
    };
    skip(learner.m_unasked, "device frames before any command and not on a schedule (a greeting, say)");
    skip(learner.m_cutFrames, "device frames cut short by the end of their connection (not replayed)");
    skip(learner.m_mixed, "answers of good and bad frames together (written with the good ones' checksums)");
    skip(learner.m_laterGarbage, "garbage between the frames of one answer (written before the first only)");
    skip(learner.m_consoleBadFrames, "console frames that failed their checksum (no command)");
    skip(learner.m_consoleGarbage, "console bytes that were no frame (no command)");
    skip(learner.m_overCommands, "commands past the first " + std::to_string(MAX_COMMANDS) + " distinct ones");
    skip(learner.m_overAnswers, "answers past " + std::to_string(MAX_ANSWERS_PER_COMMAND) +
                                    " different ones for one command, or past 64 MiB of answers in all");
    for (const auto& [why, count] : skipped)
        summary.push_back("skipped: " + std::to_string(count) + " " + why);
    return script;
}
