/*
 * Reads command sets, text with one step per line, into CommandStep values, writes steps back as
 * text, and plays them over a Conversation. ParseCommandSet checks kinds, options and payloads,
 * handing heartbeat and series-wait lines to their own parsers. SequenceRunner::run then goes
 * through the steps on the caller's thread, while a listener on the conversation's record queues
 * received frames in m_received for the waits. m_mutex guards that queue and the stop and ended
 * flags, and m_changed wakes whoever waits for them. A stop lasts until reset(), so reset() has to
 * come before the next run.
 */
#include "command_set.h"

#include "pattern.h"

#include "frame_text.h"
#include "hex_converters.h"
#include "utf8_codec.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace {

// 'text' in quotes, for messages. NOTE: appended, not "'" + a string: GCC 12 warns falsely (-Wrestrict)
// about that once it is inlined.
std::string quoted(std::string_view text)
{
    std::string result(1, '\'');
    result.append(text);
    result.push_back('\'');
    return result;
}

// The result is a view into text, not a copy, so it lives no longer than text does.
// ParseCommandSet relies on this when it works out a word's offset in its line from the two
// pointers. Text of nothing but blanks gives an empty view.
std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The whole text has to be digits: "250" gives 250, while "", "-5", "+5", " 5" and "12ms" give
// nullopt. A number too large for 64 bits fails as well instead of wrapping, because from_chars
// reports it as an error.
std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// These words have to stay the same as the ones ParseCommandSet compares with, since
// FormatCommandStep begins its lines with them.
const char* kindWord(CommandStep::Kind kind)
{
    switch (kind) {
    case CommandStep::Kind::Send: return "send";
    case CommandStep::Kind::Hex: return "hex";
    case CommandStep::Kind::Raw: return "raw";
    case CommandStep::Kind::Wait: return "wait";
    case CommandStep::Kind::Pause: return "pause";
    case CommandStep::Kind::Heartbeat: return "heartbeat";
    case CommandStep::Kind::Series: return "series";
    }
    return "send";
}

// Raw sends are bounded too, so a set file cannot ask for a gigabyte.
constexpr std::size_t MAX_RAW_BYTES = 65536;
// Every time in a set (every=, timeout=, pause:) is at most a day, so no deadline can overflow.
constexpr std::uint64_t MAX_MILLISECONDS = 24ull * 60 * 60 * 1000;

// A count of milliseconds from 1 to a day.
std::optional<std::uint64_t> dayOfMilliseconds(std::string_view text)
{
    // Zero, a number over 86400000 and text that is no number all end as nullopt, so callers need
    // only one test.
    const auto value = number(text);
    return value && *value > 0 && *value <= MAX_MILLISECONDS ? value : std::nullopt;
}

bool seriesNameCharacter(char c)
{
    // isalnum is undefined for negative values, and a plain char above 0x7F may be negative, hence
    // the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// "wait [name=N] series=NAME OP BOUND [timeout=MS] [for=MS]": words is what follows "wait".
std::optional<CommandStep> parseSeriesWait(std::string_view words, std::string* error)
{
    const auto fail = [error](std::string why) {
        *error = std::move(why);
        return std::nullopt;
    };
    CommandStep step;
    step.kind = CommandStep::Kind::Wait;
    // Stays in force unless a timeout= follows.
    step.duration = DEFAULT_WAIT_LIMIT;
    bool seriesGiven = false;
    while (!(words = trimmed(words)).empty()) {
        if (words.starts_with("series=")) {
            words.remove_prefix(7);
            std::size_t length = 0;
            while (length < words.size() && seriesNameCharacter(words[length]))
                ++length;
            step.series = std::string(words.substr(0, length));
            // The name ends at the first character that is not a letter, digit or underscore, so
            // "temp<=80" and "temp <= 80" both give the name "temp" and a bound text starting at
            // "<=". ReadSeriesBound returns the bound and the words left after it, for instance "
            // timeout=10000", and the loop goes on with those.
            const auto bound = ReadSeriesBound(trimmed(words.substr(length)));
            if (step.series.empty() || !bound)
                return fail("a series wait is 'wait series=NAME OP NUMBER timeout=MS for=MS' (OP one of < <= > >= "
                            "== !=), as in 'wait series=temp <= 80 timeout=10000'");
            step.bound = bound->first;
            words = bound->second;
            seriesGiven = true;
            continue;
        }
        // With no further space find gives npos, and substr then takes all that is left as the
        // option.
        const std::string_view option = words.substr(0, words.find(' '));
        words.remove_prefix(option.size());
        const auto equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
        if (key == "name" && !value.empty()) {
            step.name = std::string(value);
        } else if (key == "timeout" || key == "for") {
            // An option without '=' or with nothing after it has an empty value, which is no
            // number, so "timeout" alone fails here too.
            const auto milliseconds = dayOfMilliseconds(value);
            if (!milliseconds)
                return fail(quoted(option) + ": from 1 ms to " + std::to_string(MAX_MILLISECONDS) + " ms (a day)");
            (key == "timeout" ? step.duration : step.hold) = std::chrono::milliseconds(*milliseconds);
        } else {
            return fail(quoted(option) + " is not an option of a series wait (name=, timeout=, for=)");
        }
    }
    if (!seriesGiven)
        return fail("a series wait needs series=NAME and a bound, as in 'wait series=temp <= 80 timeout=10000'");
    // A hold longer than the wait could never be seen whole.
    if (step.hold > step.duration)
        return fail("for=" + std::to_string(step.hold.count()) + " is longer than the wait's timeout (" +
                    std::to_string(step.duration.count()) + " ms)");
    return step;
}

} // namespace

// Cuts the text at its first ':' into options and the exchange, then cuts the exchange at its
// first " => " into frame and pattern. A ':' in the frame or the pattern is therefore harmless,
// and the pattern may hold " => " itself. ParseCommandSet uses this for heartbeat lines and puts
// the line number before the reason. error must not be null, as each failure writes to it.
std::optional<HeartbeatSettings> ParseHeartbeat(std::string_view text, std::string* error)
{
    const auto fail = [error](std::string why) {
        *error = std::move(why);
        return std::nullopt;
    };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return fail("a heartbeat is 'every=MS timeout=MS: FRAME => PATTERN'; no ':' found");
    HeartbeatSettings settings;
    std::string_view options = trimmed(text.substr(0, colon));
    while (!options.empty()) {
        const auto end = options.find(' ');
        const std::string_view option = options.substr(0, end);
        options = end == std::string_view::npos ? std::string_view() : trimmed(options.substr(end));
        const auto equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        const auto value =
            equals == std::string_view::npos ? std::nullopt : dayOfMilliseconds(option.substr(equals + 1));
        // A key that is unknown and a value outside 1 ms to a day share one message. A repeated
        // option overwrites the earlier one.
        if ((key != "every" && key != "timeout") || !value) {
            // Built step by step: GCC 12 at -O3 warns falsely on a chain of string additions here.
            std::string why = "'";
            why += option;
            why += "' is not an option of heartbeat (every=MS, timeout=MS, 1 ms to a day)";
            return fail(std::move(why));
        }
        (key == "every" ? settings.every : settings.timeout) = std::chrono::milliseconds(*value);
    }
    // Compared once the options are read, so their order does not matter. An option left out takes
    // part with the value HeartbeatSettings starts with.
    if (settings.timeout > settings.every)
        return fail("a heartbeat's timeout (" + std::to_string(settings.timeout.count()) +
                    " ms) must not be longer than its interval (" + std::to_string(settings.every.count()) + " ms)");
    // Trimming before the search also refuses an empty side: " => pong" becomes "=> pong" and
    // "ping => " becomes "ping =>", and neither contains " => " any more.
    const std::string_view rest = trimmed(text.substr(colon + 1));
    const auto arrow = rest.find(" => ");
    if (arrow == std::string_view::npos)
        return fail("a heartbeat needs ' => ' between the frame and the reply's pattern");
    // Blanks are trimmed before the escapes are resolved, so a blank written as an escape at
    // either end of the frame is kept.
    const auto ping = UnescapeText(trimmed(rest.substr(0, arrow)));
    if (!ping)
        return fail("a \\x escape needs two hex digits");
    // Measured after unescaping, since an escape such as \x41 is four characters in the text but
    // one byte in the frame.
    if (ping->size() > MAX_SEND_PAYLOAD)
        return fail("the heartbeat's frame is " + std::to_string(ping->size()) + " bytes, at most " +
                    std::to_string(MAX_SEND_PAYLOAD) + " fit");
    settings.ping.assign(ping->begin(), ping->end());
    settings.pattern = std::string(trimmed(rest.substr(arrow + 4)));
    // Compiled only to refuse a bad pattern early; the settings carry its text.
    if (std::string why; !Pattern::compile(settings.pattern, &why))
        return fail("'" + settings.pattern + "' is not a pattern: " + why);
    return settings;
}

std::string CommandStep::label(std::size_t index) const
{
    if (!name.empty())
        return name;
    std::string text = "step " + std::to_string(index + 1);
    if (line > 0)
        text += " (line " + std::to_string(line) + ")";
    return text;
}

// Stops at the first bad line and returns nullopt with "line N: reason" in *error, so no partly
// read set gets out. Text with no steps in it is no failure and gives an empty vector. Names given
// with name= are not compared with each other, and whether a wait's series exists is left to
// CheckSeriesWaits.
std::optional<std::vector<CommandStep>> ParseCommandSet(std::string_view text, std::string* error)
{
    // Editors on Windows start UTF-8 files with a byte order mark; it is no part of the first step.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::vector<CommandStep> steps;
    int lineNumber = 0;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line without a newline empties text and so ends the loop. Blank and comment lines
        // are counted as well, which keeps lineNumber equal to what an editor shows.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view content = trimmed(line);
        // Skipped before the UTF-8 check below, so a comment may hold any bytes.
        if (content.empty() || content.front() == '#')
            continue;
        const auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(lineNumber) + ": " + why;
            return std::nullopt;
        };
        // Text that is not UTF-8 could go out only as something else than what the file says.
        const std::span<const std::uint8_t> lineBytes{reinterpret_cast<const std::uint8_t*>(line.data()), line.size()};
        // NextUtf8CodePoint moves index on, so the start of the sequence is kept in at. The
        // message counts bytes from 1.
        for (std::size_t index = 0; index < lineBytes.size();) {
            const std::size_t at = index;
            if (NextUtf8CodePoint(lineBytes, &index) < 0)
                return fail("byte " + std::to_string(at + 1) + " is not UTF-8");
        }
        // A series wait compares, so its words hold no colon and need none.
        if (content.starts_with("wait ") && content.find("series=") != std::string_view::npos &&
            (content.find(':') == std::string_view::npos || content.find("series=") < content.find(':'))) {
            std::string why;
            auto step = parseSeriesWait(content.substr(5), &why);
            if (!step)
                return fail(why);
            step->line = lineNumber;
            steps.push_back(std::move(*step));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("no ':' after the step's kind");
        // Taken from line, not from the trimmed content, because blanks can belong to the payload:
        // trailing ones stay, and only one space after the colon is dropped. "send:  A" sends a
        // space and an A.
        std::string_view payload = line.substr(colon + 1);
        if (!payload.empty() && payload.front() == ' ')
            payload.remove_prefix(1);

        CommandStep step;
        step.line = lineNumber;
        std::string_view head = trimmed(line.substr(0, colon));
        const auto space = head.find(' ');
        const std::string_view kind = head.substr(0, space);
        if (kind == "send")
            step.kind = CommandStep::Kind::Send;
        else if (kind == "hex")
            step.kind = CommandStep::Kind::Hex;
        else if (kind == "raw")
            step.kind = CommandStep::Kind::Raw;
        else if (kind == "wait")
            step.kind = CommandStep::Kind::Wait;
        else if (kind == "pause")
            step.kind = CommandStep::Kind::Pause;
        else if (kind == "series" && space == std::string_view::npos) {
            std::string why;
            // Parsed here only to report a bad pattern with its line number. The step keeps the
            // text, and SeriesOfSet parses it again for the run.
            if (!ParseSeriesPattern(payload, &why))
                return fail(why);
            step.kind = CommandStep::Kind::Series;
            step.pattern = std::string(payload);
            steps.push_back(std::move(step));
            continue;
        } else if (kind == "heartbeat") {
            std::string why;
            // The words after "heartbeat", options and all, as --heartbeat takes them.
            const auto settings =
                ParseHeartbeat(line.substr(static_cast<std::size_t>(kind.data() - line.data()) + kind.size()), &why);
            if (!settings)
                return fail(why);
            step.kind = CommandStep::Kind::Heartbeat;
            step.every = settings->every;
            step.duration = settings->timeout;
            step.bytes = settings->ping;
            step.pattern = settings->pattern;
            steps.push_back(std::move(step));
            continue;
        } else
            return fail("unknown step '" + std::string(kind) + "' (send, hex, raw, wait, pause, heartbeat or series)");

        // Needed apart from step.times because the default after the loop depends on whether
        // times= was written, not on its value.
        bool timesGiven = false;
        std::string_view options = space == std::string_view::npos ? std::string_view() : head.substr(space);
        // Only send, hex, raw, wait and pause get this far. Each option is accepted together with
        // the kinds it suits, so a right word on the wrong kind, such as times= on a wait, ends in
        // the last branch.
        while (!(options = trimmed(options)).empty()) {
            const auto end = options.find(' ');
            const std::string_view option = options.substr(0, end);
            options = end == std::string_view::npos ? std::string_view() : options.substr(end);
            const auto equals = option.find('=');
            const std::string_view key = option.substr(0, equals);
            const std::string_view value =
                equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
            // Empty for a missing value or one that is no plain number. The branches for every=,
            // times= and timeout= ask for it, so "times=x" is refused as an unknown option would
            // be.
            const auto count = number(value);
            if ((key == "every" || key == "timeout") && count && *count > MAX_MILLISECONDS)
                return fail(quoted(option) + ": at most " + std::to_string(MAX_MILLISECONDS) + " ms (a day)");
            // A wait of no time could never be met; leaving timeout= out means the default.
            if (key == "timeout" && step.kind == CommandStep::Kind::Wait && count && *count == 0)
                return fail(quoted(option) + ": a wait takes at least 1 ms (without timeout=, " +
                            std::to_string(DEFAULT_WAIT_LIMIT.count()) + " ms)");
            if (key == "name" && !value.empty() && step.kind != CommandStep::Kind::Pause) {
                step.name = std::string(value);
            } else if (key == "every" && step.sends() && count && *count > 0) {
                step.every = std::chrono::milliseconds(*count);
            } else if (key == "times" && step.sends() && count) {
                step.times = *count;
                timesGiven = true;
            } else if (key == "timeout" && step.kind == CommandStep::Kind::Wait && count) {
                step.duration = std::chrono::milliseconds(*count);
            } else {
                return fail(quoted(option) + " is not an option of " + std::string(kind));
            }
        }
        // An interval without a count repeats without end, since playSteps takes times 0 as no
        // limit. "send every=1000: A" goes on until stopped, "send every=1000 times=3: A" sends
        // three times.
        if (step.every.count() > 0 && !timesGiven)
            step.times = 0;

        switch (step.kind) {
        case CommandStep::Kind::Send: {
            const auto bytes = UnescapeText(payload);
            if (!bytes)
                return fail("a \\x escape needs two hex digits");
            step.bytes.assign(bytes->begin(), bytes->end());
            break;
        }
        case CommandStep::Kind::Hex:
        case CommandStep::Kind::Raw: {
            // Both kinds are read alike. They differ in the size limit below and in sendStep,
            // where raw goes through sendRaw and hex through send.
            const auto bytes = ParseHexBytes(payload);
            if (!bytes)
                return fail(quoted(payload) + " is not hex byte pairs");
            step.bytes = *bytes;
            break;
        }
        case CommandStep::Kind::Wait:
            // Zero can only mean that timeout= was left out, because timeout=0 was refused above.
            if (step.duration.count() == 0)
                step.duration = DEFAULT_WAIT_LIMIT;
            if (std::string why; !Pattern::compile(payload, &why))
                return fail(quoted(payload) + " is not a pattern: " + why);
            step.pattern = std::string(payload);
            break;
        case CommandStep::Kind::Pause: {
            // Unlike a wait, a pause may be 0 ms, so number is used here and not
            // dayOfMilliseconds.
            const auto milliseconds = number(trimmed(payload));
            if (!milliseconds)
                return fail("pause takes milliseconds, not '" + std::string(payload) + "'");
            if (*milliseconds > MAX_MILLISECONDS)
                return fail("pause: at most " + std::to_string(MAX_MILLISECONDS) + " ms (a day)");
            step.duration = std::chrono::milliseconds(*milliseconds);
            break;
        }
        case CommandStep::Kind::Heartbeat:
        case CommandStep::Kind::Series: break; // read whole above
        }
        const std::size_t limit = step.kind == CommandStep::Kind::Raw ? MAX_RAW_BYTES : MAX_SEND_PAYLOAD;
        // Checked on the decoded bytes, so escapes and hex digits count as the bytes they stand
        // for.
        if (step.sends() && step.bytes.size() > limit)
            return fail(std::to_string(step.bytes.size()) + " bytes, at most " + std::to_string(limit) + " fit");
        steps.push_back(std::move(step));
    }
    return steps;
}

// Writes a step in the layout ParseCommandSet reads, for example "send name=hello every=1000
// times=3: ping". Times that were left out in the file are written with the values that were
// filled in, so a wait shows its timeout.
std::string FormatCommandStep(const CommandStep& step)
{
    std::string line = kindWord(step.kind);
    // Laid out apart from the rest: its duration is the reply's timeout, and its payload is a
    // frame and a pattern joined by " => ".
    if (step.kind == CommandStep::Kind::Heartbeat)
        return line + " every=" + std::to_string(step.every.count()) +
               " timeout=" + std::to_string(step.duration.count()) + ": " + PrintableText(step.bytes) + " => " +
               step.pattern;
    if (!step.name.empty())
        line += " name=" + step.name;
    // Returns before the colon is added, as a series wait is written without one.
    if (step.kind == CommandStep::Kind::Wait && !step.series.empty()) {
        line +=
            " series=" + step.series + " " + step.bound.text() + " timeout=" + std::to_string(step.duration.count());
        if (step.hold.count() > 0)
            line += " for=" + std::to_string(step.hold.count());
        return line;
    }
    // The count is written next to the interval even when it is 0, so that endless repeating is
    // visible. Without an interval, a count of 1 is left out.
    if (step.every.count() > 0)
        line += " every=" + std::to_string(step.every.count()) + " times=" + std::to_string(step.times);
    else if (step.sends() && step.times != 1)
        line += " times=" + std::to_string(step.times);
    if (step.kind == CommandStep::Kind::Wait)
        line += " timeout=" + std::to_string(step.duration.count());
    line += ": ";
    switch (step.kind) {
    case CommandStep::Kind::Send: line += PrintableText(step.bytes); break;
    case CommandStep::Kind::Hex:
    case CommandStep::Kind::Raw: line += HexDump(step.bytes); break;
    case CommandStep::Kind::Wait: line += step.pattern; break;
    case CommandStep::Kind::Pause: line += std::to_string(step.duration.count()); break;
    case CommandStep::Kind::Series: line += step.pattern; break;
    case CommandStep::Kind::Heartbeat: break;
    }
    return line;
}

// Gathers the patterns from the whole set, whatever their place in it, so a wait may stand above
// the series line it needs. A step whose text does not parse is passed over without a message; for
// steps from ParseCommandSet that text has already been parsed once.
std::vector<SeriesPattern> SeriesOfSet(const std::vector<CommandStep>& steps)
{
    std::vector<SeriesPattern> series;
    for (const CommandStep& step : steps) {
        std::string ignored;
        if (step.kind == CommandStep::Kind::Series)
            if (auto pattern = ParseSeriesPattern(step.pattern, &ignored))
                series.push_back(std::move(*pattern));
    }
    return series;
}

// The names a wait may use come from extra, from the set's own series steps and from the built-in
// reply time. The first wait with another name makes this return false, with that name and the
// known ones in *error. On success *error is left as it was.
bool CheckSeriesWaits(const std::vector<CommandStep>& steps, const std::vector<SeriesPattern>& extra,
                      std::string* error)
{
    std::vector<SeriesPattern> all = extra;
    std::ranges::move(SeriesOfSet(steps), std::back_inserter(all));
    std::vector<std::string> known;
    for (const SeriesPattern& pattern : all)
        for (const auto& [name, group] : pattern.names)
            known.push_back(name);
    known.emplace_back(REPLY_TIME_SERIES);
    for (const CommandStep& step : steps) {
        // Only waits with a series name are checked; a wait for a frame has step.series empty.
        if (step.kind != CommandStep::Kind::Wait || step.series.empty() ||
            std::ranges::find(known, step.series) != known.end())
            continue;
        std::string names;
        for (const std::string& name : known)
            names += (names.empty() ? "" : ", ") + name;
        *error = (step.line > 0 ? "line " + std::to_string(step.line) + ": " : std::string()) + "no series '" +
                 step.series + "' (the series here: " + names + ")";
        return false;
    }
    return true;
}

// The listener captures this, which is why the destructor has to remove it. It is called on the
// receive thread, so it only queues the frame or sets a flag and leaves the matching to the thread
// that plays the steps.
SequenceRunner::SequenceRunner(Conversation& conversation) : m_conversation(conversation)
{
    m_listener = conversation.record().addListener([this](const SessionEvent& event) {
        // Between runs nothing is kept: the texts would pile up for as long as the device talks.
        if (!m_running.load(std::memory_order_relaxed) ||
            (event.kind != EventKind::FrameReceived && event.kind != EventKind::DeviceClosed &&
             event.kind != EventKind::Connected))
            return;
        {
            std::lock_guard lock(m_mutex);
            if (event.kind == EventKind::DeviceClosed) {
                m_ended = true;
            } else if (event.kind == EventKind::Connected) {
                m_ended = false; // connected again (a reconnector's doing): later waits may be met
            } else {
                // The time kept is the frame's own from the record, so waitForSeries measures how
                // long a bound held by when frames arrived, not by when it came to look at them.
                m_received.push_back(
                    {std::string(event.payloadText()), event.replyMicroseconds,
                     std::chrono::steady_clock::time_point(std::chrono::nanoseconds(event.time.monotonicNanoseconds))});
            }
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a
        // mutex still held.
        m_changed.notify_all();
    });
}

SequenceRunner::~SequenceRunner()
{
    m_conversation.record().removeListener(m_listener);
}

void SequenceRunner::stop()
{
    {
        // Set under the mutex so that a waiter which has just tested its condition, and is about
        // to sleep, cannot miss it. It also has to come before cancelSend: sendStep looks at
        // m_stopped to tell a cancelled send from a failed one.
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_changed.notify_all();
    m_conversation.cancelSend();
}

// run() does not clear the flag itself, so a stop that arrives just before a run still ends it at
// its first step.
void SequenceRunner::reset()
{
    std::lock_guard lock(m_mutex);
    m_stopped = false;
}

// Returns true only if until was reached. A stop gives false at once, and a deadline before until
// gives false when the deadline comes: with until at 10 s and deadline at 8 s it sleeps to 8 s and
// fails. A lost connection does not cut the sleep short.
bool SequenceRunner::sleepUntil(std::chrono::steady_clock::time_point until,
                                std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    if (m_clock->waitUntil(m_changed, lock, std::min(until, deadline), [this] { return m_stopped; }))
        return false;
    return until <= deadline;
}

// Prepares the shared state, plays the steps and clears up again, whichever way they end. A stop
// set earlier is deliberately left alone.
RunOutcome SequenceRunner::run(const std::vector<CommandStep>& steps,
                               const std::function<void(const RunProgress&)>& progress,
                               std::chrono::steady_clock::time_point deadline)
{
    {
        // Forgets the frames and the closed connection of an earlier run before the listener
        // starts to keep new ones.
        std::lock_guard lock(m_mutex);
        m_ended = false;
        m_received.clear();
        m_running = true;
    }
    RunOutcome outcome;
    // A series wait that names no series fails before anything is sent.
    if (std::string why; !CheckSeriesWaits(steps, m_series, &why)) {
        const auto bad = std::ranges::find_if(steps, [](const CommandStep& step) {
            return step.kind == CommandStep::Kind::Wait && !step.series.empty();
        });
        outcome = {RunOutcome::Result::WaitTimedOut, static_cast<std::size_t>(bad - steps.begin()), why};
        m_conversation.record().note(why);
    } else {
        outcome = playSteps(steps, progress, deadline);
    }
    // A heartbeat beats for the run it was started in.
    m_heartbeat.reset();
    std::lock_guard lock(m_mutex);
    m_running = false;
    // A listener call that had already passed its m_running test may still add a frame after this.
    // The clear at the start of the next run drops it.
    m_received.clear();
    return outcome;
}

// Plays the steps in order and returns at the first that fails or is stopped. Reaching the run's
// deadline during a pause or between repeats counts as stopped, while in a wait it ends that wait
// as timed out.
RunOutcome SequenceRunner::playSteps(const std::vector<CommandStep>& steps,
                                     const std::function<void(const RunProgress&)>& progress,
                                     std::chrono::steady_clock::time_point deadline)
{
    const auto start = m_clock->now();
    RunOutcome outcome;
    // The runner's own patterns come before the set's. The order matters when two name the same
    // series, because waitForSeries takes the first that gives a number.
    std::vector<SeriesPattern> series = m_series;
    std::ranges::move(SeriesOfSet(steps), std::back_inserter(series));
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const CommandStep& step = steps[index];
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return {RunOutcome::Result::Stopped, index, "stopped at " + step.label(index)};
        }
        // Called without the lock held, before the step does anything.
        if (m_stepHook)
            m_stepHook(index, step);
        if (step.sends()) {
            // The schedule is anchored at the first send, so a late wake-up does not push the rest back.
            const auto first = m_clock->now();
            for (std::uint64_t count = 0; step.times == 0 || count < step.times; ++count) {
                // With every=1000 the sends are due at 0, 1000 and 2000 ms after the first; if the
                // second goes out at 1040, the third is still due at 2000. When a send takes
                // longer than the interval, the next time has already passed and the following
                // send comes without a pause. Without every= each due time is the first one, so
                // this only looks at stop and deadline.
                if (count > 0 && !sleepUntil(first + step.every * static_cast<std::int64_t>(count), deadline))
                    return {RunOutcome::Result::Stopped, index, "stopped at " + step.label(index)};
                if (!sendStep(step, index, &outcome))
                    return outcome;
                if (progress) {
                    progress({index, count + 1,
                              std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->now() - start)});
                }
            }
        } else if (step.kind == CommandStep::Kind::Wait && !step.series.empty()) {
            if (!waitForSeries(step, index, series, deadline, &outcome))
                return outcome;
        } else if (step.kind == CommandStep::Kind::Wait) {
            if (!waitFor(step, index, deadline, &outcome))
                return outcome;
        } else if (step.kind == CommandStep::Kind::Series) {
            // read before the run began
        } else if (step.kind == CommandStep::Kind::Heartbeat) {
            // The heartbeat works beside the steps that follow. A second heartbeat step replaces
            // the first, with the new one built before the old one is destroyed.
            m_heartbeat = std::make_unique<Heartbeat>(
                m_conversation, HeartbeatSettings{step.every, step.duration, step.bytes, step.pattern});
        } else if (!sleepUntil(m_clock->now() + step.duration, deadline)) {
            return {RunOutcome::Result::Stopped, index, "stopped at " + step.label(index)};
        }
    }
    return {};
}

// Sends once and returns true if that worked; otherwise it fills *outcome, which playSteps returns
// unchanged.
bool SequenceRunner::sendStep(const CommandStep& step, std::size_t index, RunOutcome* outcome)
{
    // Asked before each send, repeats included. A gate that says no ends the run as stopped, not
    // as a failed send.
    if (m_sendGate && !m_sendGate()) {
        *outcome = {RunOutcome::Result::Stopped, index, "stopped at " + step.label(index)};
        return false;
    }
    // ParseCommandSet has this limit too, but steps can also be built without it. Raw bytes are
    // exempt because they do not go out as a frame.
    if (step.kind != CommandStep::Kind::Raw && step.bytes.size() > MAX_SEND_PAYLOAD) {
        *outcome = {RunOutcome::Result::SendFailed, index,
                    step.label(index) + " not sent: " + std::to_string(step.bytes.size()) + " bytes, at most " +
                        std::to_string(MAX_SEND_PAYLOAD) + " fit a frame"};
        m_conversation.record().note(outcome->message);
        return false;
    }
    {
        // A reply belongs to the latest send: what came before it cannot answer a wait after it.
        std::lock_guard lock(m_mutex);
        // Cleared before the send and not after it, since a quick reply may arrive before send
        // returns and would be thrown away.
        m_received.clear();
    }
    const LinkSendResult sent =
        step.kind == CommandStep::Kind::Raw ? m_conversation.sendRaw(step.bytes) : m_conversation.send(step.bytes);
    if (sent.sent())
        return true;
    std::lock_guard lock(m_mutex);
    // stop() cancels a send in progress, which then comes back as failed. The flag tells that
    // apart from a real failure.
    if (m_stopped)
        *outcome = {RunOutcome::Result::Stopped, index, "stopped at " + step.label(index)};
    else
        *outcome = {sent.failure.error == LinkError::NotConnected ? RunOutcome::Result::NotConnected
                                                                  : RunOutcome::Result::SendFailed,
                    index, "sending " + step.label(index) + " failed: " + sent.failure.describe()};
    return false;
}

// Called with the lock held and no unexamined frame left. False means there is nothing more to
// wait for: the deadline passed or the connection ended. True can also mean a stop or an end that
// came during the wait, so callers loop back and look again; that way frames queued just before
// the connection closed are still examined.
bool SequenceRunner::awaitFrame(std::unique_lock<std::mutex>& lock, std::size_t examined,
                                std::chrono::steady_clock::time_point deadline)
{
    if (m_ended)
        return false;
    return m_clock->waitUntil(m_changed, lock, deadline,
                              [&] { return examined < m_received.size() || m_stopped || m_ended; });
}

// Goes through the frames received since the last send, then waits for new ones, until one
// matches, a stop comes or the time is up. A reply that came before the wait began therefore
// counts.
bool SequenceRunner::waitFor(const CommandStep& step, std::size_t index,
                             std::chrono::steady_clock::time_point runDeadline, RunOutcome* outcome)
{
    std::string why;
    // Compiled again from the text, as a step need not come from ParseCommandSet.
    const std::optional<Pattern> pattern = Pattern::compile(step.pattern, &why);
    if (!pattern) {
        *outcome = {RunOutcome::Result::WaitTimedOut, index,
                    step.label(index) + ": '" + step.pattern + "' is not a pattern: " + why};
        m_conversation.record().note(outcome->message);
        return false;
    }
    const auto deadline = std::min(m_clock->now() + step.duration, runDeadline);
    std::unique_lock lock(m_mutex);
    // The first texts passed over, for the message, and how many there were: a talkative device must not
    // grow this for as long as the wait lasts.
    constexpr std::size_t SHOWN = 5;
    std::vector<std::string> seen;
    std::size_t seenCount = 0;
    std::size_t examined = 0; // frames of m_received looked at
    std::string gaveUp;
    for (;;) {
        if (m_stopped) {
            *outcome = {RunOutcome::Result::Stopped, index, "stopped at " + step.label(index)};
            return false;
        }
        // Frames already queued are examined before sleeping. With B and A queued, "wait ^A"
        // passes over B, matches A at index 1 and removes only that, so a following "wait ^B"
        // finds B at index 0.
        if (examined < m_received.size()) {
            // Only the frame matched is taken: those passed over stay for a later wait ("wait ^A" then
            // "wait ^B" holds when B came first). Only the receive thread adds, at the back, so the
            // place stays right while the lock is let go.
            std::string text = m_received[examined].text;
            // Matched with the lock let go: the receive thread and Stop need it, and no match may hold
            // them up. A match is bounded, so the limit is looked at again after each.
            lock.unlock();
            const PatternMatch match = pattern->search(text);
            lock.lock();
            if (match.matched()) {
                m_received.erase(m_received.begin() + static_cast<std::ptrdiff_t>(examined));
                return true;
            }
            ++examined;
            if (match.result == PatternMatch::Result::GaveUp && gaveUp.empty())
                gaveUp = match.error;
            // Only the first five texts are kept but all are counted: after eight frames the
            // message shows five "and 3 more".
            if (++seenCount <= SHOWN)
                seen.push_back(std::move(text));
            // A device that sends faster than frames are matched would keep the loop from reaching
            // awaitFrame, so the limit is tested here as well.
            if (m_clock->now() >= deadline)
                break;
            continue;
        }
        if (!awaitFrame(lock, examined, deadline))
            break;
    }
    std::string message = step.label(index) + ": no frame matching '" + step.pattern + "' within " +
                          std::to_string(step.duration.count()) + " ms";
    if (m_ended)
        message += " (the connection ended)";
    if (!gaveUp.empty())
        message += " (" + gaveUp + ")";
    if (seen.empty()) {
        message += "; nothing arrived";
    } else {
        message += "; arrived:";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& text = seen[i];
            message += (i == 0 ? " \"" : ", \"") +
                       PrintableText(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) + "\"";
        }
        if (seenCount > SHOWN)
            message += " and " + std::to_string(seenCount - SHOWN) + " more";
    }
    *outcome = {RunOutcome::Result::WaitTimedOut, index, message};
    // Released before calling into the record, whose listener from the constructor takes the same
    // mutex for some events.
    lock.unlock();
    m_conversation.record().note(message);
    return false;
}

// Reads the series' value out of each frame and succeeds once the bound has held for step.hold.
// Frames are looked at but not removed, so two series waits in a row can be met by the same
// frames, and a later pattern wait still finds them.
bool SequenceRunner::waitForSeries(const CommandStep& step, std::size_t index, const std::vector<SeriesPattern>& series,
                                   std::chrono::steady_clock::time_point runDeadline, RunOutcome* outcome)
{
    // The series' value in a frame: the first of the patterns naming it that gives a number.
    const auto valueOf = [&](const Received& frame) -> std::optional<double> {
        // The reply time comes with the frame and not from its text. It is turned into
        // milliseconds, so 1500 microseconds compare as 1.5, and a negative value means the frame
        // has none.
        if (step.series == REPLY_TIME_SERIES)
            return frame.replyMicroseconds >= 0 ? std::optional(frame.replyMicroseconds / 1000.0) : std::nullopt;
        for (const SeriesPattern& pattern : series) {
            for (const auto& [name, group] : pattern.names) {
                if (name != step.series)
                    continue;
                const PatternMatch match = pattern.pattern.search(frame.text);
                // A group may have taken no part in the match, or its text may be no number. The
                // search then goes on to the next pattern with that name.
                if (match.matched() && group < match.groups.size() && match.groups[group])
                    if (const auto value = ReadSeriesNumber(*match.groups[group]))
                        return value;
            }
        }
        return std::nullopt;
    };
    const auto deadline = std::min(m_clock->now() + step.duration, runDeadline);
    std::unique_lock lock(m_mutex);
    std::size_t examined = 0; // frames of m_received looked at; a series wait takes none of them
    std::uint64_t points = 0;
    double last = 0;
    // The run of points that meet the bound: when its first and its latest arrived.
    bool holding = false;
    std::chrono::steady_clock::time_point heldSince{};
    std::chrono::steady_clock::duration longest{};
    for (;;) {
        if (m_stopped) {
            *outcome = {RunOutcome::Result::Stopped, index, "stopped at " + step.label(index)};
            return false;
        }
        if (examined < m_received.size()) {
            // Copied, because the listener may add to m_received while the lock is let go, and a
            // reference into it might not survive that.
            const Received frame = m_received[examined++];
            // Matched with the lock let go, as a pattern wait does.
            lock.unlock();
            const auto value = valueOf(frame);
            lock.lock();
            // A frame without this series says nothing about it, so it does not end a run that is
            // holding.
            if (!value)
                continue;
            ++points;
            last = *value;
            if (!step.bound.holds(*value)) {
                holding = false;
                continue;
            }
            // Only the first point of a run sets its start. With for=2000 and good points at 0,
            // 900 and 2100 ms, the spans are 0, 900 and 2100, and the third point succeeds; a bad
            // point at 1000 would make 2100 the new start.
            if (!holding)
                heldSince = frame.at;
            holding = true;
            longest = std::max(longest, frame.at - heldSince);
            // Tested only when a point arrives, so silence after a good point does not complete a
            // hold. Without for= the hold is 0 and the first good point is enough.
            if (frame.at - heldSince >= step.hold)
                return true;
            if (m_clock->now() >= deadline)
                break;
            continue;
        }
        if (!awaitFrame(lock, examined, deadline))
            break;
    }
    const std::string within = " within " + std::to_string(step.duration.count()) + " ms";
    std::string message = step.label(index) + ": series " + step.series;
    // For a hold the message gives the longest span reached, which tells a value that nearly
    // stayed long enough from one that did not stay at all.
    if (step.hold.count() > 0) {
        message += " did not stay " + step.bound.text() + " for " + std::to_string(step.hold.count()) + " ms" + within;
        if (points > 0)
            message += "; it held " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()) +
                       " ms at most";
    } else {
        message += " not " + step.bound.text() + within;
    }
    if (m_ended)
        message += " (the connection ended)";
    if (points == 0)
        message += "; no point of " + step.series + " arrived";
    else
        message += "; " + std::to_string(points) + (points == 1 ? " point" : " points") + ", the last " +
                   SeriesNumberText(last);
    *outcome = {RunOutcome::Result::WaitTimedOut, index, message};
    lock.unlock();
    m_conversation.record().note(message);
    return false;
}
