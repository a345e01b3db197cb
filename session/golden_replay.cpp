/*
 * Sends the commands of a recorded conversation again and reports where the answers differ from
 * the recorded ones. LoadGoldenConversation reads the exchanges and groups them by connection.
 * GoldenReplay listens to the session record: heard collects arriving frames and the connection's
 * end, while run sends one command at a time through the hooks, waits on m_changed and hands what
 * came to CompareAnswer. m_mutex guards the collected frames, the end and the stop flag, which the
 * two sides share. finish belongs after run, to catch frames that trail the last answer.
 */
#include "golden_replay.h"

#include "frame_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Built a step at a time: GCC 12 at -O3 warns falsely on a chain of additions around a call.
std::string quoted(std::span<const std::uint8_t> payload)
{
    std::string text = "\"";
    text += PrintableText(payload);
    text += '"';
    return text;
}

std::string hexByte(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

std::string milliseconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

// Where two payloads part: "byte 7 is 0x32, not 0x31", or which one ends first.
std::string firstDifference(const std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& arrived)
{
    // With both ends given, mismatch stops at the shorter payload's end. The caller passes only
    // payloads that differ, so equal ones are not told apart here.
    const auto [at, other] = std::mismatch(expected.begin(), expected.end(), arrived.begin(), arrived.end());
    const auto index = static_cast<std::size_t>(at - expected.begin());
    if (at != expected.end() && other != arrived.end())
        return "first differing byte " + std::to_string(index + 1) + ": " + hexByte(*other) + ", expected " +
               hexByte(*at);
    // Five expected bytes followed by three more read as "arrived 3 bytes more after byte 5".
    if (at == expected.end())
        return "arrived " + std::to_string(arrived.size() - expected.size()) + " bytes more after byte " +
               std::to_string(expected.size());
    return "arrived ends after byte " + std::to_string(arrived.size()) + " of " + std::to_string(expected.size());
}

const char* endName(RecordedAnswer::End end)
{
    switch (end) {
    case RecordedAnswer::End::Close: return "closed the connection";
    case RecordedAnswer::End::Reset: return "reset the connection";
    case RecordedAnswer::End::None: break;
    }
    return "kept the connection open";
}

std::optional<double> number(std::string_view text)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number, so "5x" is refused. from_chars also reads "nan" and "inf":
    // the negated comparison catches NaN along with negatives, and isfinite catches infinity.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value >= 0) ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

double ReplyTolerance::allowedMilliseconds(double recorded) const
{
    // The larger of the two wins: with 2 ms and 10%, a reply recorded at 50 ms may be off by 5 ms,
    // one at 10 ms by 2 ms.
    return std::max(milliseconds, recorded * percent / 100.0);
}

std::optional<ReplyTolerance> ParseTolerance(const std::string& text, std::string* error)
{
    ReplyTolerance tolerance;
    if (text == "off") {
        tolerance.off = true;
        return tolerance;
    }
    // Cleared so that only what the text names counts: "10%" alone leaves no fixed allowance in
    // milliseconds.
    tolerance.milliseconds = 0;
    tolerance.percent = 0;
    std::size_t start = 0;
    // "2ms,10%" gives "2ms" with the comma at 3, then "10%" from 4 to 7, and start becomes 8, past
    // the size of 7. The <= lets an empty text or a trailing comma yield one empty part, which
    // number refuses. A kind given twice keeps its last value.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string_view part(text.data() + start, comma - start);
        std::optional<double> value;
        if (part.ends_with("%")) {
            value = number(part.substr(0, part.size() - 1));
            if (value)
                tolerance.percent = *value;
        } else {
            // The unit is optional, so a bare "5" means 5 ms.
            if (part.ends_with("ms"))
                part.remove_suffix(2);
            value = number(part);
            if (value)
                tolerance.milliseconds = *value;
        }
        if (!value) {
            *error =
                "--tolerance takes milliseconds and a percentage (2ms,10%), one of them, or off, not '" + text + "'";
            return std::nullopt;
        }
        start = comma + 1;
    }
    return tolerance;
}

// An empty result means the answer matched. One exchange can give several lines, as count,
// content, checksum, ending and timing are each checked on their own.
std::vector<std::string> CompareAnswer(const RecordedExchange& recorded, const std::vector<ArrivedFrame>& arrived,
                                       RecordedAnswer::End ended, const ReplyTolerance& tolerance)
{
    std::vector<std::string> differences;
    const std::string command = quoted(recorded.payload);
    const auto& expected = recorded.answer.frames;
    if (arrived.size() != expected.size()) {
        std::string line = command + ": expected " + std::to_string(expected.size()) +
                           (expected.size() == 1 ? " frame" : " frames") + ", arrived " +
                           std::to_string(arrived.size());
        // The first frame that is extra or missing says what it was.
        if (arrived.size() > expected.size())
            line += "; the first extra: " + quoted(arrived[expected.size()].payload);
        else
            line += "; the first missing: " + quoted(expected[arrived.size()].payload);
        differences.push_back(line);
    }
    // Only the frames both sides have are compared by position, so one lost early in the answer
    // makes those after it differ as well.
    for (std::size_t i = 0; i < std::min(arrived.size(), expected.size()); ++i) {
        const std::string frame = expected.size() > 1 ? " frame " + std::to_string(i + 1) : std::string();
        if (arrived[i].payload != expected[i].payload)
            differences.push_back(command + frame + ": expected " + quoted(expected[i].payload) + ", arrived " +
                                  quoted(arrived[i].payload) + "; " +
                                  firstDifference(expected[i].payload, arrived[i].payload));
        if (arrived[i].bad != expected[i].bad)
            differences.push_back(command + frame + ": expected " +
                                  (expected[i].bad ? "a wrong checksum" : "a good checksum") + ", arrived " +
                                  (arrived[i].bad ? "a wrong one" : "a good one"));
    }
    if (ended != recorded.answer.end)
        differences.push_back(command + ": expected the device to have " + endName(recorded.answer.end) + ", it " +
                              (ended == RecordedAnswer::End::None ? "kept it open" : endName(ended)));
    // Only the first frame's reply time is compared, and a negative time on either side skips the
    // check.
    if (!tolerance.off && !arrived.empty() && !expected.empty() && recorded.replyMicroseconds >= 0 &&
        arrived.front().replyMicroseconds >= 0) {
        const double want = static_cast<double>(recorded.replyMicroseconds) / 1000.0;
        const double got = static_cast<double>(arrived.front().replyMicroseconds) / 1000.0;
        const double allowed = tolerance.allowedMilliseconds(want);
        // Replies that come too early count as well. Recorded at 20 ms and arriving at 23.5 ms is
        // 3.5 ms off, which is more than the 2 ms that 2 ms and 10% allow.
        if (std::abs(got - want) > allowed)
            differences.push_back(command + ": replied in " + milliseconds(got) + ", expected " + milliseconds(want) +
                                  " ± " + milliseconds(allowed));
    }
    return differences;
}

// Compares shapes rather than exact text, both built by FrameShape.
bool GoldenConversation::scheduled(std::string_view text) const
{
    const std::string shape = FrameShape(text);
    return std::any_of(summary.scheduled.begin(), summary.scheduled.end(),
                       [&](const ScheduledFrames& frames) { return frames.shape == shape; });
}

std::optional<GoldenConversation> LoadGoldenConversation(const std::string& path, const std::string& device,
                                                         std::string* error)
{
    GoldenConversation golden;
    ExchangeOptions options;
    options.device = device;
    auto summary = ReadExchanges(
        path, options,
        [&](const RecordedExchange& exchange) {
            // The cap applies in the order the reader delivers exchanges, before they are sorted
            // by connection; the rest are only counted.
            if (golden.exchanges.size() < GoldenConversation::MAX_EXCHANGES)
                golden.exchanges.push_back(exchange);
            else
                ++golden.leftOut;
        },
        error);
    if (!summary)
        return std::nullopt;
    // Refusing an empty recording here lets run and finish use front() and back() without a check.
    if (golden.exchanges.empty()) {
        *error = path + " holds no command to send again (" + std::to_string(summary->replyFrames) +
                 " frames from the device, none asked for)";
        return std::nullopt;
    }
    // Connections that ran at once interleave: each is replayed whole, in the order they began.
    std::stable_sort(golden.exchanges.begin(), golden.exchanges.end(),
                     [](const RecordedExchange& a, const RecordedExchange& b) { return a.connection < b.connection; });
    // Moved only now because the message above still reads it; scheduled() works from this copy
    // afterwards.
    golden.summary = std::move(*summary);
    return golden;
}

std::chrono::milliseconds AnswerWait(const RecordedExchange& recorded, const ReplyTolerance& tolerance)
{
    // An answer of none is waited for as long as a late frame would take to show; one with frames as
    // long as it took and a second more, at least two.
    if (recorded.answer.frames.empty())
        return std::chrono::milliseconds(200);
    // A negative reply time counts as 0. A reply recorded at 400 ms with a 10% tolerance gives 3 *
    // 400 + 40 + 1000 = 2240 ms; quick replies fall back to the floor of 2000.
    const double took = std::max<double>(0, static_cast<double>(recorded.replyMicroseconds) / 1000.0);
    const double slack = tolerance.off ? 0 : tolerance.allowedMilliseconds(took);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(2000.0, 3 * took + slack + 1000)));
}

std::string ReplayOutcome::summary(const std::string& name, const GoldenConversation& golden) const
{
    // The matched and differed counts need not add up to the exchanges: an answer that matched can
    // still be followed by extra frames, which count as a difference too.
    std::string text = "against " + name + ": " + std::to_string(matched) + " of " +
                       std::to_string(golden.exchanges.size()) + " answers as recorded";
    if (differed > 0)
        text += ", " + std::to_string(differed) + " differ";
    if (golden.leftOut > 0)
        text += " (" + std::to_string(golden.leftOut) + " exchanges past the first " +
                std::to_string(GoldenConversation::MAX_EXCHANGES) + " not replayed)";
    return text;
}

GoldenReplay::GoldenReplay(const GoldenConversation& golden, SessionRecord& record) : m_golden(golden), m_record(record)
{
    // The listener holds this, so the destructor has to remove it before the object goes.
    m_listener = m_record.addListener([this](const SessionEvent& event) { heard(event); });
}

GoldenReplay::~GoldenReplay()
{
    m_record.removeListener(m_listener);
}

// Under the record's lock: what arrives, frames on the recording's schedule aside, waits to be compared.
void GoldenReplay::heard(const SessionEvent& event)
{
    // A dropped frame is kept as well, marked bad, because the recording may expect a wrong
    // checksum.
    const bool frame = event.kind == EventKind::FrameReceived || event.kind == EventKind::FrameDropped;
    if (frame && m_golden.scheduled(event.payloadText()))
        return;
    if (!frame && event.kind != EventKind::DeviceClosed)
        return;
    // Taken while the record's lock is held, so code holding m_mutex must not call into the
    // record, or the two locks could block each other.
    std::lock_guard lock(m_mutex);
    if (frame)
        m_frames.push_back({{event.payload().begin(), event.payload().end()},
                            event.kind == EventKind::FrameDropped,
                            event.replyMicroseconds});
    else
        m_ended = event.failure().error == LinkError::Reset ? RecordedAnswer::End::Reset : RecordedAnswer::End::Close;
    m_changed.notify_all();
}

// Wakes the waits in run and finish, but does not interrupt a hook that is running. The flag is
// never cleared, so later runs of this object stop as well.
void GoldenReplay::stop()
{
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
}

void GoldenReplay::differ(const std::string& line, ReplayOutcome* outcome, const Hooks& hooks)
{
    outcome->differences.push_back(line);
    // This hook may be empty; run calls send and reconnect without such a check.
    if (hooks.differs)
        hooks.differs(line);
}

// Looks at frames that came after the previous answer was taken. They are cleared as they are
// reported, or they would be taken for the answer to the next command.
bool GoldenReplay::noExtras(const RecordedExchange& previous, ReplayOutcome* outcome, const Hooks& hooks)
{
    std::unique_lock lock(m_mutex);
    if (m_frames.empty())
        return true;
    std::string line = quoted(previous.payload);
    line += ": " + std::to_string(m_frames.size()) + " more frames than recorded; the first: ";
    line += quoted(m_frames.front().payload);
    m_frames.clear();
    // Released first, because the hook may take its time and heard needs the mutex.
    lock.unlock();
    differ(line, outcome, hooks);
    return false;
}

ReplayOutcome GoldenReplay::run(const ReplayOptions& options, const Hooks& hooks)
{
    ReplayOutcome outcome;
    const auto& exchanges = m_golden.exchanges;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    std::uint32_t connection = exchanges.front().connection;
    auto paceStart = now();
    std::int64_t firstSent = exchanges.front().sentMicroseconds;
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const RecordedExchange& exchange = exchanges[i];
        if (i > 0 && !noExtras(exchanges[i - 1], &outcome, hooks))
            ++outcome.differed;
        if (exchange.connection != connection) {
            // The recording's next connection: a new one here too.
            {
                // Cleared before reconnecting rather than after, so that anything the new
                // connection brings at once is kept.
                std::lock_guard lock(m_mutex);
                m_frames.clear();
                m_ended.reset();
            }
            if (!hooks.reconnect(&outcome.message)) {
                outcome.result = ReplayOutcome::Result::ConnectFailed;
                return outcome;
            }
            connection = exchange.connection;
            // The pace starts afresh with each connection, so time spent reconnecting does not
            // make its commands late.
            paceStart = now();
            firstSent = exchange.sentMicroseconds;
        }
        std::unique_lock lock(m_mutex);
        // Commands keep their distance from the connection's first one: sent at 1000000 and
        // 1250000 microseconds, the second is due 250 ms after paceStart. A clock that ran
        // backwards gives 0.
        if (options.recordedPace) {
            // A recording's clock may jump (a pause of days, a clock set back): no wait is longer than a day.
            const std::int64_t offset =
                std::clamp<std::int64_t>(exchange.sentMicroseconds - firstSent, 0, std::int64_t{86400} * 1000000);
            const auto due = paceStart + std::chrono::microseconds(offset);
            // Only a stop ends this wait early; arriving frames do not, or a command would go out
            // ahead of its time.
            m_changed.wait_until(lock, std::min(due, options.deadline), [this] { return m_stopped; });
        }
        if (m_stopped || now() >= options.deadline) {
            outcome.result = ReplayOutcome::Result::Stopped;
            return outcome;
        }
        // m_ended outlives the comparison, so an end seen with the previous answer shows here when
        // the recording goes on with the same connection. With ten exchanges and i at 6, three
        // commands are counted after this one.
        if (m_ended) {
            lock.unlock();
            std::string line = quoted(exchange.payload);
            line += " and " + std::to_string(exchanges.size() - i - 1) +
                    " commands after it not sent: the device ended the connection before them";
            differ(line, &outcome, hooks);
            ++outcome.differed;
            return outcome;
        }
        // A reply can arrive while send is still running, and heard needs the mutex to store it.
        lock.unlock();
        if (!hooks.send(exchange.payload, &outcome.message)) {
            // A send that fails once the deadline has passed counts as stopped, not as a fault of
            // the sending.
            outcome.result =
                now() >= options.deadline ? ReplayOutcome::Result::Stopped : ReplayOutcome::Result::SendFailed;
            return outcome;
        }
        const std::size_t expected = exchange.answer.frames.size();
        lock.lock();
        // An answer of none is given its time in full: a frame that comes late is a difference too.
        m_changed.wait_until(lock, std::min(options.deadline, now() + AnswerWait(exchange, options.tolerance)),
                             [&] { return m_stopped || m_ended || (expected > 0 && m_frames.size() >= expected); });
        // The first wait ends as soon as the frames are in, and the close may follow a little
        // later, so it gets up to a second more.
        if (exchange.answer.end != RecordedAnswer::End::None)
            m_changed.wait_until(lock, std::min(options.deadline, now() + std::chrono::seconds(1)),
                                 [this] { return m_stopped || m_ended.has_value(); });
        // A stop leaves the answer half collected, so it is not compared.
        if (m_stopped) {
            outcome.result = ReplayOutcome::Result::Stopped;
            return outcome;
        }
        const std::vector<ArrivedFrame> arrived = std::move(m_frames);
        // A moved-from vector has no promised content; clearing it makes sure the next answer
        // starts empty.
        m_frames.clear();
        const RecordedAnswer::End ended = m_ended.value_or(RecordedAnswer::End::None);
        lock.unlock();
        const auto lines = CompareAnswer(exchange, arrived, ended, options.tolerance);
        for (const std::string& line : lines)
            differ(line, &outcome, hooks);
        // However many lines an exchange gives, it counts once.
        ++(lines.empty() ? outcome.matched : outcome.differed);
    }
    return outcome;
}

// The wait runs its full length unless stopped, because it is looking for frames that should not
// come. Extras are checked only after a run that ended as Done; otherwise the last exchange may
// never have been sent.
void GoldenReplay::finish(ReplayOutcome* outcome, const Hooks& hooks, std::chrono::milliseconds settle)
{
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, settle, [this] { return m_stopped; });
    }
    if (outcome->result == ReplayOutcome::Result::Done && !noExtras(m_golden.exchanges.back(), outcome, hooks))
        ++outcome->differed;
}
