/*
 * Parses a script of command => reply rules into reply plans, then plays them for one session as a
 * list of actions such as sending bytes, pausing or closing. Received bytes go through the
 * reassembler, which calls back with each accepted frame; the session picks a rule for its command
 * and queues the reply. Timed rules take the same path from due() instead of from a frame. Both
 * entry points fill one shared action list and hand it to the caller. Once a plan closes, resets,
 * restarts or stops reading, the session is ended and queues nothing more.
 */
#include "demo_device.h"

#include "frame_text.h"
#include "hex_converters.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a device might emit between frames: never the first byte of the frame magic.
constexpr std::uint8_t GARBAGE_BYTE = 0xEE;

// The carriage return counts as blank, so scripts with CRLF line ends parse like others. Text of
// blanks alone gives an empty string.
std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Accepts a non-negative decimal number that fills the whole text. "12x" is refused because
// parsing stops before the x, and a value too large for long comes back as an error from
// from_chars.
std::optional<long> number(std::string_view text)
{
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

constexpr long MAX_DURATION_MILLISECONDS = REPLY_MAX_DURATION_MILLISECONDS;
constexpr long MAX_GARBAGE_BYTES = 1L << 20;
// What one reply may make in all, so no script can make the device hold more for one command.
constexpr std::size_t MAX_REPLY_BYTES = REPLY_MAX_BYTES;
// Each piece becomes an action of its own, mostly with a pause before it, so this bounds the
// length of the action list where the byte limit alone would not.
constexpr std::size_t MAX_REPLY_PIECES = 100000;

// "500ms", "2s" or a bare count of milliseconds, up to a day.
std::optional<std::chrono::milliseconds> duration(std::string_view text)
{
    // "ms" has to be tested before "s", since "500ms" ends in both: taking off only the "s" would
    // leave "500m", which number() refuses.
    long scale = 1;
    if (text.ends_with("ms")) {
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
        scale = 1000;
    }
    const auto value = number(text);
    // Compared before multiplying, so no value can overflow.
    if (!value || *value > MAX_DURATION_MILLISECONDS / scale)
        return std::nullopt;
    // "2s" arrives here as value 2 and scale 1000 and gives 2000 ms; a bare "500" keeps scale 1
    // and gives 500 ms.
    return std::chrono::milliseconds(*value * scale);
}

// Runs of whitespace count as one separator, so no word is ever empty; blank text gives no words,
// which directive() takes as "not a directive".
std::vector<std::string> words(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> out;
    for (std::string word; stream >> word;)
        out.push_back(word);
    return out;
}

// Reads a directive in braces into plan (or a part of the frame being built); false when it is no
// directive or macro, so the braces stay text. *error is set for a directive with bad arguments.
bool directive(const std::string& inside, ReplyPlan* plan, std::vector<ReplyPart>* frame, std::string* error)
{
    const std::vector<std::string> argv = words(inside);
    if (argv.empty())
        return false;
    const std::string& name = argv[0];
    // A wrong number of values sets *error, but directive() still returns true. That is how the
    // caller tells a misused directive, which fails the script, from braces that are plain text.
    const auto wants = [&](std::size_t count) {
        if (argv.size() != count + 1)
            *error = "{" + name + "} takes " + std::to_string(count) + (count == 1 ? " value" : " values");
        return argv.size() == count + 1;
    };
    // The zero returned for a bad duration is only a placeholder: parsePlan gives up as soon as
    // *error is set, so the value is never played.
    const auto milliseconds = [&](const std::string& text) {
        const auto value = duration(text);
        if (!value)
            *error = "{" + name + "}: '" + text + "' is not a duration (ms or s) of at most a day";
        return value.value_or(std::chrono::milliseconds{});
    };
    // Zero is refused because the plan uses it to mean "no garbage" and "not split".
    const auto count = [&](const std::string& text) {
        const auto value = number(text);
        if (!value || *value == 0 || *value > MAX_GARBAGE_BYTES)
            *error = "{" + name + "}: '" + text + "' is not a count from 1 to " + std::to_string(MAX_GARBAGE_BYTES);
        return static_cast<std::size_t>(value.value_or(0));
    };
    // These become parts rather than text, because their values are known only when the reply is
    // played.
    if (name == "count" || name == "time" || name == "command") {
        if (wants(0)) {
            ReplyPart part;
            part.kind = name == "count"  ? ReplyPart::Kind::Count
                        : name == "time" ? ReplyPart::Kind::Time
                                         : ReplyPart::Kind::Command;
            frame->push_back(part);
        }
    } else if (name == "then") {
        // Growing plan->frames may move its elements, which leaves the frame pointer dangling. It
        // is not used after this, and parsePlan takes a new one for each brace.
        if (wants(0))
            plan->frames.emplace_back();
    } else if (name == "delay") {
        if (wants(1))
            plan->delay = milliseconds(argv[1]);
    } else if (name == "bad-checksum") {
        // The result of the check is the flag itself: with a stray value it stays false and *error
        // is set.
        plan->badChecksum = wants(0);
    } else if (name == "split") {
        if (wants(2)) {
            plan->splitSize = count(argv[1]);
            plan->splitPause = milliseconds(argv[2]);
        }
    } else if (name == "garbage") {
        if (wants(1))
            plan->garbage = count(argv[1]);
    } else if (name == "max-length") {
        plan->maxLength = wants(0);
    } else if (name == "none") {
        plan->silent = wants(0);
    } else if (name == "close" || name == "reset" || name == "stop-reading") {
        // A plan holds one closing action, so the last such directive wins: "{close}{reset}"
        // resets.
        if (wants(0))
            plan->after = name == "close"   ? DeviceAction::Kind::Close
                          : name == "reset" ? DeviceAction::Kind::Reset
                                            : DeviceAction::Kind::StopReading;
    } else if (name == "stall" || name == "restart") {
        if (wants(1)) {
            // A bare number means seconds for restart but milliseconds for stall: "{restart 5}" is
            // read as "5s" and gives 5000 ms, "{stall 5}" gives 5 ms. A restart time with its own
            // unit ends in a letter and is left as it is.
            const bool bare = !argv[1].empty() && std::isdigit(static_cast<unsigned char>(argv[1].back()));
            plan->after = name == "stall" ? DeviceAction::Kind::Stall : DeviceAction::Kind::Restart;
            plan->stall = milliseconds(name == "restart" && bare ? argv[1] + "s" : argv[1]);
        }
    } else {
        return false;
    }
    return true;
}

// The reply side of a rule: text with escapes, captures and words in braces.
std::optional<ReplyPlan> parsePlan(const std::string& text, std::string* error)
{
    // The plan starts with one empty frame, so frames.back() is valid from the first character on.
    ReplyPlan plan;
    plan.frames.emplace_back();
    std::string raw; // literal text not yet unescaped
    // Turns the literal text gathered so far into a Text part. It must run before any other part
    // is added, or the parts would end up out of order. Empty text adds no part, so a frame
    // without content can be recognised later by its empty part list.
    const auto flush = [&]() -> bool {
        if (raw.empty())
            return true;
        const auto literal = UnescapeText(raw);
        if (!literal) {
            *error = "\\x needs two hex digits";
            return false;
        }
        raw.clear();
        plan.frames.back().push_back({ReplyPart::Kind::Text, *literal, 0});
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only one digit is read, so "\12" is capture 1 followed by the text "2". This test comes
        // before the general escape, which would pass the digit on to UnescapeText.
        if (c == '\\' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            if (!flush())
                return std::nullopt;
            plan.frames.back().push_back({ReplyPart::Kind::Capture, {}, text[i + 1] - '0'});
            ++i;
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '}')) {
            // The backslash is dropped here and the brace skipped as text, so "\{count}" sends
            // "{count}" literally.
            raw += text[++i];
        } else if (c == '\\' && i + 1 < text.size()) {
            // Both characters are consumed together. After two backslashes, a following {count} is
            // therefore still read as a macro and not as an escaped brace.
            raw += c;
            raw += text[++i]; // the escape stays whole for UnescapeText
        } else if (c == '{' && text.find('}', i) != std::string::npos) {
            const std::size_t close = text.find('}', i);
            // The text before the brace has to be stored first, because {then} changes which frame
            // is the last. In "a{then}b" the "a" goes into the first frame, then the second is
            // added and receives the "b".
            if (!flush())
                return std::nullopt;
            std::vector<ReplyPart>* frame = &plan.frames.back();
            if (!directive(text.substr(i + 1, close - i - 1), &plan, frame, error)) {
                // Not a directive (JSON, say): the brace is text, and what follows it is read as usual,
                // so \1 and {count} inside still work.
                raw += c;
                continue;
            }
            // A directive that was recognised but misused returns true with *error set. This
            // relies on the caller passing in an empty error string.
            if (!error->empty())
                return std::nullopt;
            i = close;
        } else {
            raw += c;
        }
    }
    if (!flush())
        return std::nullopt;
    // "{close}" alone sends nothing; an empty reply ("ping =>") still sends an empty frame, and so does
    // a word that shapes the frame ("{max-length}", "{bad-checksum}", ...).
    const bool shaped = plan.maxLength || plan.badChecksum || plan.garbage > 0 || plan.splitSize > 0;
    // {none} may still stand beside words that add no frame content, such as {delay} or {close}.
    // Its own empty frame is removed just below.
    if (plan.silent && (shaped || std::any_of(plan.frames.begin(), plan.frames.end(),
                                              [](const std::vector<ReplyPart>& parts) { return !parts.empty(); }))) {
        *error = "{none} sends no frame, so nothing may stand beside it";
        return std::nullopt;
    }
    // Besides the lone {close}, this drops the empty frames around {then}: "a{then}" sends one
    // frame, not two.
    if (!text.empty() && !shaped)
        std::erase_if(plan.frames, [](const std::vector<ReplyPart>& parts) { return parts.empty(); });
    // One reply is bounded as a whole, not only each word in it: every frame may carry its garbage and a
    // payload of the most the console takes.
    const std::size_t most = plan.frames.size() * (plan.garbage + FRAME_HEADER_SIZE + FrameReassembler::MAX_PAYLOAD);
    if (most > MAX_REPLY_BYTES) {
        *error = "one reply may send at most " + std::to_string(MAX_REPLY_BYTES) + " bytes; this one could send " +
                 std::to_string(most) + " (" + std::to_string(plan.frames.size()) + " frames of up to " +
                 std::to_string(plan.garbage + FRAME_HEADER_SIZE + FrameReassembler::MAX_PAYLOAD) + " bytes)";
        return std::nullopt;
    }
    // The test for a split size above zero also guards the division.
    if (plan.splitSize > 0 && most / plan.splitSize > MAX_REPLY_PIECES) {
        *error = "one reply may be sent in at most " + std::to_string(MAX_REPLY_PIECES) + " pieces; {split " +
                 std::to_string(plan.splitSize) + " ...} could make " + std::to_string(most / plan.splitSize);
        return std::nullopt;
    }
    return plan;
}

// A rule's reply side cut at each {next}: the replies it gives in turn. A brace after a backslash is
// text, as everywhere in a reply.
std::vector<std::string> splitReplies(const std::string& text)
{
    static constexpr std::string_view NEXT = "{next}";
    // Starting with one element means that text without {next}, even empty text, still gives one
    // reply.
    std::vector<std::string> replies(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            // The escape is copied with its backslash, because parsePlan reads it again. Taking
            // both characters at once is also what keeps "\{next}" from cutting the reply.
            replies.back() += text.substr(i, 2);
            ++i;
        } else if (std::string_view(text).substr(i).starts_with(NEXT)) {
            replies.emplace_back();
            // Skips one less than the word's length, as the loop adds the last step.
            i += NEXT.size() - 1;
        } else {
            replies.back() += text[i];
        }
    }
    return replies;
}

// Gives the local wall clock time as HH:MM:SS.mmm.
std::string localTime()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
#ifdef _WIN32
    // The two platforms take the same arguments in opposite order; both fill the caller's own
    // struct instead of a shared one.
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    // time_t carries no fraction here, so the milliseconds are taken from the same clock reading.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// The result is a view into text, not a copy, so the string must outlive it and stay unchanged
// while it is used.
std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

// Stops at the first bad line and returns no script at all. The error begins with that line's
// number, counted from 1, and may be null if the caller does not want it.
std::optional<ReplyScript> ReplyScript::parse(const std::string& text, std::string* error)
{
    ReplyScript script;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    std::string problem;
    const auto fail = [&](const std::string& message) -> std::optional<ReplyScript> {
        if (error != nullptr)
            *error = std::to_string(number) + ": " + message;
        return std::nullopt;
    };
    while (std::getline(lines, line)) {
        // Counted before blank lines and comments are skipped, so the number matches the script as
        // an editor shows it.
        ++number;
        const std::string content = trim(line);
        if (content.empty() || content.front() == '#')
            continue;
        Rule rule;
        rule.line = number;
        std::size_t arrow = std::string::npos;
        // A pattern ends at the first slash that only spaces part from the arrow; a line that starts with
        // a slash but has none ("/reboot => OK") is an exact command, as it always was.
        std::size_t end = std::string::npos;
        // In "/a/b/ => x" the slash after "a" is passed over, because "b/ => x" does not start
        // with the arrow. The one after "b" is taken, which gives the pattern "a/b".
        for (std::size_t slash = content.find('/', 1); content.front() == '/' && slash != std::string::npos;
             slash = content.find('/', slash + 1)) {
            if (trim(content.substr(slash + 1)).starts_with("=>")) {
                end = slash;
                break;
            }
        }
        if (end != std::string::npos) {
            std::string why;
            rule.pattern = Pattern::compile(content.substr(1, end - 1), &why);
            if (!rule.pattern)
                return fail("bad pattern '" + content.substr(1, end - 1) + "': " + why);
            rule.match = Rule::Match::Pattern;
            // The search starts at the closing slash, so a "=>" inside the pattern is not mistaken
            // for the arrow.
            arrow = content.find("=>", end);
        } else {
            // The first arrow divides the line, so the reply may contain "=>" but an exact command
            // may not.
            arrow = content.find("=>");
            if (arrow == std::string::npos)
                return fail("expected COMMAND => REPLY");
            const std::string left = trim(content.substr(0, arrow));
            if (left == "*") {
                rule.match = Rule::Match::Any;
            } else if (left.starts_with("every ")) {
                const auto interval = duration(trim(left.substr(6)));
                // A zero interval must be refused: the loop in due() that advances the schedule
                // would never end.
                if (!interval || interval->count() == 0)
                    return fail("'" + left + "' needs an interval such as 500ms or 2s, at most a day");
                rule.match = Rule::Match::Every;
                rule.every = *interval;
            } else {
                // Blanks are trimmed before the escapes are resolved, so a command can begin or
                // end with a space written as \x20.
                const auto command = UnescapeText(left);
                if (!command)
                    return fail("\\x needs two hex digits");
                rule.command = *command;
            }
        }
        const std::vector<std::string> replies = splitReplies(trim(content.substr(arrow + 2)));
        for (std::size_t i = 0; i < replies.size(); ++i) {
            // parsePlan takes a non-empty error as a failure, so each reply has to start with a
            // clean one.
            problem.clear();
            auto plan = parsePlan(trim(replies[i]), &problem);
            if (!plan)
                return fail(replies.size() > 1 ? "reply " + std::to_string(i + 1) + ": " + problem : problem);
            if (i == 0)
                rule.plan = std::move(*plan);
            else
                rule.later.push_back(std::move(*plan));
        }
        // A later line with the same command overwrites the entry, so the last one wins. The size
        // before push_back is the index this rule is about to get; an index stays right when the
        // vector grows, where a pointer would not.
        if (rule.match == Rule::Match::Exact)
            script.m_exact[rule.command] = script.m_rules.size();
        script.m_rules.push_back(std::move(rule));
    }
    return script;
}

// An exact command goes first, then the patterns in script order, then a * rule. Timed rules are
// never returned. The result points into m_rules, which frameAccepted uses to work out the rule's
// index; null means no rule fits and the command is echoed.
const ReplyScript::Rule* ReplyScript::ruleFor(const std::string& command, PatternMatch* match,
                                              std::string* gaveUp) const
{
    if (const auto found = m_exact.find(command); found != m_exact.end())
        return &m_rules[found->second];
    for (const Rule& rule : m_rules) {
        if (rule.match != Rule::Match::Pattern)
            continue;
        *match = rule.pattern->search(command);
        if (match->matched())
            return &rule;
        // A pattern that gave up counts as not matching, and the search goes on. If several give
        // up, the text names the last one.
        if (match->result == PatternMatch::Result::GaveUp && gaveUp != nullptr)
            *gaveUp = "the pattern of line " + std::to_string(rule.line) + " " + match->error.substr(8);
    }
    // The last * rule wins, as a later exact line does.
    for (auto rule = m_rules.rbegin(); rule != m_rules.rend(); ++rule)
        if (rule->match == Rule::Match::Any)
            return &*rule;
    return nullptr;
}

// Gives the text of a rule's first frame without a session. There is no count or clock to draw on,
// so {count} and {time} add nothing, and neither does a capture that the match lacks.
std::string ReplyScript::replyTo(const std::string& command) const
{
    PatternMatch match;
    const Rule* rule = ruleFor(command, &match);
    if (rule == nullptr)
        return command;
    std::string text;
    for (const ReplyPart& part : rule->plan.frames.front()) {
        if (part.kind == ReplyPart::Kind::Text)
            text += part.text;
        else if (part.kind == ReplyPart::Kind::Capture && static_cast<std::size_t>(part.capture) < match.groups.size())
            text += match.groups[static_cast<std::size_t>(part.capture)].value_or(std::string_view());
        else if (part.kind == ReplyPart::Kind::Command)
            text += command;
    }
    return text;
}

// Commands may be as long as the console and velmora-cli send; replies stay within what the console takes.
// A zero-length command is a command like any other, and the device finds frames again after garbage.
DeviceSession::DeviceSession(const ReplyScript& script, std::FILE* report, std::string prefix)
    : m_script(script), m_report(report), m_prefix(std::move(prefix)), m_reassembler({}, FRAME_BUFFER_SIZE),
      m_counts(script.rules().size()), m_nextDue(script.rules().size())
{
    // The reassembler calls back into this object, so the session has to stay at the same address
    // while it is in use.
    m_reassembler.setObserver(this);
    m_reassembler.setAcceptEmptyFrames(true);
    m_reassembler.setSyncMode(SyncMode::Resynchronise);
    const auto now = Clock::now();
    // Filled for every rule, timed or not, so one index serves the rules, the counts and the due
    // times. A timed rule first fires a full interval after the session starts.
    for (std::size_t i = 0; i < script.rules().size(); ++i)
        m_nextDue[i] = now + script.rules()[i].every;
}

// Feeding the bytes calls frameAccepted for each completed frame, and that queues the actions
// returned here. One call may give replies to several frames, or none while a frame is still
// incomplete.
DeviceActions DeviceSession::receive(const std::uint8_t* bytes, int count)
{
    m_actions.clear();
    if (!m_ended)
        m_reassembler.FeedBytes(bytes, count);
    // Moving leaves the list in an unspecified state, which is why receive() and due() both clear
    // it before they start.
    return std::move(m_actions);
}

// Plays each timed rule whose moment has come, in script order, and stops when one of them ends
// the session.
DeviceActions DeviceSession::due(Clock::time_point now)
{
    m_actions.clear();
    const auto& rules = m_script.rules();
    for (std::size_t i = 0; i < rules.size() && !m_ended; ++i) {
        if (rules[i].match != ReplyScript::Rule::Match::Every || now < m_nextDue[i])
            continue;
        // Anchored to its own schedule; a late turn does not push the later ones back, nor catch up.
        while (m_nextDue[i] <= now)
            m_nextDue[i] += rules[i].every;
        // One late turn counts once. With an interval of 500 ms, a due time of 1000 and now at
        // 2300, the rule plays once and is next due at 2500.
        const std::uint64_t count = ++m_counts[i];
        // No command caused this reply, so {command} and captures come out empty.
        play(count, rules[i].planFor(count), {}, nullptr);
    }
    return std::move(m_actions);
}

// Gives the earliest moment at which due() has work, or nothing when the script has no timed rules
// or the session has ended.
std::optional<Clock::time_point> DeviceSession::nextDue() const
{
    std::optional<Clock::time_point> next;
    const auto& rules = m_script.rules();
    for (std::size_t i = 0; i < rules.size() && !m_ended; ++i)
        if (rules[i].match == ReplyScript::Rule::Match::Every && (!next || m_nextDue[i] < *next))
            next = m_nextDue[i];
    return next;
}

// Puts the prefix before each line of a text that may have several, and writes them in a single
// call so they stay together.
void DeviceSession::report(const std::string& line)
{
    if (m_report == nullptr)
        return;
    std::string text;
    for (std::size_t start = 0; start < line.size();) {
        // The last line has no newline after it, so find() returns npos and the minimum turns that
        // into the end of the text.
        const std::size_t end = std::min(line.find('\n', start), line.size());
        text += m_prefix + line.substr(start, end - start) + "\n";
        start = end + 1;
    }
    std::fputs(text.c_str(), m_report);
}

void DeviceSession::frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame)
{
    const auto payload = frame.subspan(FRAME_HEADER_SIZE);
    report("< frame, " + std::to_string(payload.size()) + " payload bytes: " + HexDump(frame) + "\n  text: \"" +
           PrintableText(payload) + "\"");
    // One received block can hold more frames after the one that ended the session. They are still
    // reported above, but get no reply and do not count.
    if (m_ended)
        return;
    // The command ends at the first zero byte: a payload of "ab\0cd" is looked up as "ab". Without
    // a zero byte the whole payload is the command.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
    const std::string command(payload.begin(),
                              end != nullptr ? payload.begin() + (end - payload.data()) : payload.end());
    PatternMatch match;
    std::string gaveUp;
    const ReplyScript::Rule* rule = m_script.ruleFor(command, &match, &gaveUp);
    if (!gaveUp.empty())
        report("! " + gaveUp);
    // The echo runs through play() like a scripted reply, so it gets the same length limit and
    // report. It belongs to no rule, so no count is raised.
    if (rule == nullptr) {
        ReplyPlan echo;
        echo.frames.push_back({{ReplyPart::Kind::Command, {}, 0}});
        play(1, echo, command, nullptr);
        return;
    }
    // The rule points into the script's own vector, so its distance from the start is its index in
    // m_counts.
    const std::uint64_t count = ++m_counts[static_cast<std::size_t>(rule - m_script.rules().data())];
    // The match is handed on only for pattern rules. A * rule is reached after the patterns have
    // failed, and match may still hold what the last of them left.
    play(count, rule->planFor(count), command, rule->match == ReplyScript::Rule::Match::Pattern ? &match : nullptr);
}

// Queues one plan: the delay once at the front, then each frame, whole or in pieces, and the
// closing action last. Nothing is sent here. Callers check m_ended first, since the end of this
// method would otherwise overwrite it.
void DeviceSession::play(std::uint64_t count, const ReplyPlan& plan, const std::string& command,
                         const PatternMatch* match)
{
    if (plan.delay.count() > 0)
        m_actions.push_back({DeviceAction::Kind::Pause, {}, plan.delay, {}});
    for (const std::vector<ReplyPart>& parts : plan.frames) {
        std::string reply;
        for (const ReplyPart& part : parts) {
            switch (part.kind) {
            case ReplyPart::Kind::Text: reply += part.text; break;
            case ReplyPart::Kind::Capture:
                if (match != nullptr && static_cast<std::size_t>(part.capture) < match->groups.size())
                    reply += match->groups[static_cast<std::size_t>(part.capture)].value_or(std::string_view());
                break;
            case ReplyPart::Kind::Count: reply += std::to_string(count); break;
            case ReplyPart::Kind::Time: reply += localTime(); break;
            case ReplyPart::Kind::Command: reply += command; break;
            }
        }
        const auto limit = static_cast<std::size_t>(FrameReassembler::MAX_PAYLOAD); // the most the console takes
        if (plan.maxLength) {
            // The unit is a copy, as the reply grows while it is repeated. An empty reply is
            // filled with dots. A unit of three bytes can overshoot the limit by up to two, which
            // the resize below cuts off.
            const std::string unit = reply.empty() ? std::string(".") : reply;
            while (reply.size() < limit)
                reply += unit;
        }
        if (reply.size() > limit)
            reply.resize(limit);
        // Garbage and frame share one buffer, so {split} cuts through both as one run of bytes.
        std::vector<std::uint8_t> bytes(plan.garbage, GARBAGE_BYTE);
        const std::size_t frameStart = bytes.size();
        bytes.resize(frameStart + FRAME_HEADER_SIZE + reply.size());
        BuildFrame(bytesOf(reply), std::span(bytes).subspan(frameStart));
        std::string note;
        if (plan.garbage > 0)
            note += ", after " + std::to_string(plan.garbage) + " garbage bytes";
        if (plan.badChecksum) {
            // Adding one to the right checksum always gives a different value, even where it wraps
            // to zero. It has to happen after BuildFrame has written the right one.
            const std::uint32_t wrong = ReadLittleEndian32(&bytes[frameStart + FrameHeader::CHECKSUM_OFFSET]) + 1;
            WriteLittleEndian32(&bytes[frameStart + FrameHeader::CHECKSUM_OFFSET], wrong);
            note += ", with a wrong checksum";
        }
        if (plan.splitSize > 0)
            note += ", in pieces of " + std::to_string(plan.splitSize) + " bytes " +
                    std::to_string(plan.splitPause.count()) + " ms apart";
        std::string told = "> reply, " + std::to_string(reply.size()) + " payload bytes: \"" +
                           PrintableText(bytesOf(reply)) + "\"" + note;
        if (plan.splitSize == 0) {
            m_actions.push_back({DeviceAction::Kind::Send, std::move(bytes), {}, std::move(told)});
            continue;
        }
        // Pauses go only between pieces: 25 bytes split by 10 are sent as 10, 10 and 5 with two
        // pauses.
        for (std::size_t offset = 0; offset < bytes.size(); offset += plan.splitSize) {
            if (offset > 0)
                m_actions.push_back({DeviceAction::Kind::Pause, {}, plan.splitPause, {}});
            const std::size_t size = std::min(plan.splitSize, bytes.size() - offset);
            // Only the first piece carries the note, so a split reply is reported once.
            m_actions.push_back({DeviceAction::Kind::Send,
                                 {bytes.begin() + offset, bytes.begin() + offset + size},
                                 {},
                                 offset == 0 ? std::move(told) : std::string()});
        }
    }
    if (plan.after) {
        m_actions.push_back({*plan.after, {}, plan.stall, {}});
        // A stall only holds things up, and the session answers again afterwards. Every other
        // closing action ends it for good.
        m_ended = *plan.after != DeviceAction::Kind::Stall;
    }
}

// Reports an action apart from planning it: play() stores the text in the note, and it is printed
// when this is called. Pauses, and pieces without a note, print nothing.
void DeviceSession::reportAction(const DeviceAction& action)
{
    if (!action.note.empty())
        report(action.note);
    switch (action.kind) {
    case DeviceAction::Kind::Close: report("> closing the connection"); break;
    case DeviceAction::Kind::Reset: report("> resetting the connection"); break;
    case DeviceAction::Kind::StopReading: report("> no longer reading"); break;
    case DeviceAction::Kind::Stall: report("> stalling for " + std::to_string(action.duration.count()) + " ms"); break;
    case DeviceAction::Kind::Restart:
        report("> restarting: every connection ends, and the port is closed for " +
               std::to_string(action.duration.count()) + " ms");
        break;
    default: break;
    }
}

// A frame with a bad checksum is only reported. It gets no reply and raises no rule's count.
void DeviceSession::frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame,
                                  std::uint32_t computedChecksum)
{
    report("! dropped frame of " + std::to_string(frame.size() - FRAME_HEADER_SIZE) +
           " bytes: " + describeBadChecksum(header.checksum, computedChecksum));
}

// Discarded bytes are likewise only reported, with the reassembler's reason, and queue no action.
void DeviceSession::bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason)
{
    report("! discarded " + std::to_string(bytes.size()) + " bytes: " + describe(reason));
}
