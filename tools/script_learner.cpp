/*
 * Builds a reply script as text from a recording. ReadExchanges hands each command and its answer
 * to a RuleBook, which groups them by command and folds repeated answers into runs under fixed
 * caps. LearnScript then writes the scheduled frames as `every` rules and a line per command, with
 * replyText wording each answer and ScriptPiece escaping the bytes. What the RuleBook turns away
 * or replyText shortens is counted on the way and ends in the summary.
 */
#include "script_learner.h"

#include "demo_device.h"
#include "frame_reassembler.h"
#include "recorded_exchanges.h"
#include "utf8_codec.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// What the script may hold, so a recording of any size learns in bounded memory.
constexpr std::size_t MAX_COMMANDS = 10000;
constexpr std::size_t MAX_ANSWERS_PER_COMMAND = 1000; // answers in turn ({next}) for one command
// Shared by all commands together, and counted by run: a repeat of the last answer adds nothing to
// it.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;

std::string plural(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A rule a command: its answers in the order they came, each with how often in a row.
struct Rule {
    std::string command;
    // Answers A, A, B, A become the runs (A, 2), (B, 1), (A, 1), with answers at 4: only
    // neighbours are folded, so the order survives.
    std::vector<std::pair<RecordedAnswer, std::uint64_t>> runs;
    std::uint64_t answers = 0; // the answers the runs hold
    ValueSample replyTimes;    // microseconds
};

// Groups exchanges by command. The rules stand in a vector to keep the order of first arrival, and
// m_index maps a command to its place there; a place stays right when the vector grows, where a
// pointer would not.
class RuleBook {
public:
    void add(const RecordedExchange& exchange)
    {
        auto found = m_index.find(exchange.command);
        if (found == m_index.end()) {
            // The count goes up per exchange, not per distinct command: one command past the cap
            // that is asked three times adds 3.
            if (m_rules.size() >= MAX_COMMANDS) {
                ++m_overCommands;
                return;
            }
            found = m_index.emplace(exchange.command, m_rules.size()).first;
            m_rules.push_back({exchange.command, {}, 0, {}});
        }
        Rule& rule = m_rules[found->second];
        // A negative time is left out, so it cannot pull the median down. A time is kept even when
        // the answer itself is turned away below.
        if (exchange.replyMicroseconds >= 0)
            rule.replyTimes.add(exchange.replyMicroseconds);
        const RecordedAnswer& answer = exchange.answer;
        // Tested before the caps because a repeat stores nothing new, so a run may grow without
        // end. It still counts in answers: after A came 1000 times, a first B is turned away.
        if (!rule.runs.empty() && rule.runs.back().first == answer) {
            ++rule.runs.back().second;
            ++rule.answers;
            return;
        }
        if (rule.answers >= MAX_ANSWERS_PER_COMMAND || m_answerBytes + answer.bytes() > MAX_ANSWER_BYTES) {
            ++m_overAnswers;
            return;
        }
        m_answerBytes += answer.bytes();
        ++rule.answers;
        rule.runs.emplace_back(answer, 1);
    }

    std::vector<Rule> m_rules; // in the order the commands first came
    std::uint64_t m_overCommands = 0, m_overAnswers = 0;

private:
    std::map<std::string, std::size_t> m_index;
    std::size_t m_answerBytes = 0;
};

// One answer in the rule language. What a rule cannot say is said as near as it can, and *cut counts it:
// a wait of more than a day, garbage past the most one word makes, frames past what one reply may send.
std::string replyText(const RecordedAnswer& answer, std::int64_t delayMicroseconds, std::uint64_t* cut)
{
    std::string text;
    // Rounds to the nearest millisecond: 1499 microseconds give 1, 1500 give 2, and anything under
    // 500 gives 0, which writes no {delay} at all.
    const std::int64_t delay =
        std::clamp<std::int64_t>((delayMicroseconds + 500) / 1000, 0, REPLY_MAX_DURATION_MILLISECONDS);
    if (delay > 0)
        text += "{delay " + std::to_string(delay) + "}";
    const std::size_t garbage = std::min(answer.garbage, REPLY_MAX_GARBAGE);
    if (garbage > 0)
        text += "{garbage " + std::to_string(garbage) + "}";
    // Reckons every frame at its largest size with the garbage in front of each, so this many
    // frames stay within REPLY_MAX_BYTES whatever their payloads are.
    const std::size_t most = REPLY_MAX_BYTES / (garbage + FRAME_HEADER_SIZE + FrameReassembler::MAX_PAYLOAD);
    // Rounding alone leaves delay * 1000 + 500 above the recorded wait, so the last test holds
    // only when the clamp shortened it. An answer past several limits still counts once.
    if (answer.garbage > garbage || answer.frames.size() > most || delay * 1000 + 500 < delayMicroseconds)
        ++*cut;
    // all_of is true for an empty list, so the first test keeps an answer without frames from
    // being called bad. One good frame among bad ones is enough to leave the word out.
    const bool allBad = !answer.frames.empty() &&
                        std::all_of(answer.frames.begin(), answer.frames.end(), [](auto& f) { return f.bad; });
    if (allBad)
        text += "{bad-checksum}";
    for (std::size_t i = 0; i < std::min(answer.frames.size(), most); ++i) {
        if (i > 0)
            text += "{then}";
        const auto& payload = answer.frames[i].payload;
        text += ScriptText({reinterpret_cast<const char*>(payload.data()), payload.size()}, false);
    }
    if (answer.frames.empty())
        text += "{none}";
    if (answer.end == RecordedAnswer::End::Close)
        text += "{close}";
    else if (answer.end == RecordedAnswer::End::Reset)
        text += "{reset}";
    return text;
}

// The texts of a scheduled frame as one reply: the same each time, a count from 1, or in turn.
std::string scheduledText(const std::vector<std::string>& texts)
{
    const auto bytes = [](const std::string& text) { return ScriptText(text, false); };
    // texts must hold at least one entry, since front() is read whatever the outcome.
    if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == texts.front(); }))
        return bytes(texts.front());
    // A count: the same text with the frame's number (from 1) in one place.
    const std::string first = texts.front();
    // Only the first '1' is tried as the place of the number. "T=1", "T=2", "T=3" become
    // "T={count}", and the tenth text has to be "T=10"; "CH1 1", "CH1 2" fail on the '1' of CH1
    // and are written in turn instead.
    const std::size_t at = first.find('1');
    bool counts = at != std::string::npos;
    for (std::size_t i = 0; counts && i < texts.size(); ++i)
        counts = texts[i] == first.substr(0, at) + std::to_string(i + 1) + first.substr(at + 1);
    // Only the outer ends of the two pieces are ends of the line, so a space next to {count} stays
    // a plain space.
    if (counts)
        return ScriptPiece(first.substr(0, at), false, true, false) + "{count}" +
               ScriptPiece(first.substr(at + 1), false, false, true);
    std::string text;
    // For A, B, C, C, C this stops at 3 and the reply is "A {next} B {next} C". It never goes
    // below 1, so something is always said.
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

// Walks the bytes once. Each branch either writes one byte and moves on, or falls through to the
// next test, so the order of the tests decides which escape wins.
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
        // Escaping the outermost space is enough, as trimming stops there: two spaces before x
        // give "\x20 x". A lone space is both ends at once.
        const bool edge = (i == 0 && startsLine) || (i + 1 == bytes.size() && endsLine);
        // Spaces at either end would be trimmed; a command's first character could make it a comment, a
        // pattern, `*` or `every`; "=>" would end it.
        if ((edge && (byte == ' ')) ||
            (command && i == 0 && (byte == '#' || byte == '/' || byte == '*' || text.starts_with("every "))) ||
            (command && byte == '=' && i + 1 < bytes.size() && bytes[i + 1] == '>')) {
            // A command holding "=>" is written "\x3D>", which no longer reads as the arrow.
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
            // In a reply a brace opens a word such as {delay}, so a literal one takes a backslash.
            // On the command side it is written bare.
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
        // Printable ASCII ends here. The control characters without a short escape, and 0x7F, go
        // on to the code point test and come out as \xNN.
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // Well-formed UTF-8 stays as it is (Chinese reads as Chinese), but for what breaks lines.
        std::size_t end = i;
        const std::int32_t point = NextUtf8CodePoint(bytes, &end);
        // The lower bound also shuts out the controls from U+0080 to U+009F: U+0085 is written
        // byte by byte as "\xC2\x85". U+2028 and U+2029 are the line and paragraph separators.
        const bool plain = point >= 0xA0 && point != 0x2028 && point != 0x2029;
        for (std::size_t j = i; j < end; ++j) {
            if (plain)
                out += static_cast<char>(bytes[j]);
            else
                escape(bytes[j]);
        }
        // The loop ends only because NextUtf8CodePoint moves end past i; it has to take at least
        // one byte, even of malformed input.
        i = end;
    }
    return out;
}

std::optional<LearnedScript> LearnScript(const std::string& path, const LearnOptions& options, std::string* error)
{
    RuleBook book;
    ExchangeOptions readOptions;
    readOptions.device = options.device;
    // No rule is worded until the whole recording is read: the median and the last run of a
    // command are known only then.
    const auto recording = ReadExchanges(
        path, readOptions, [&](const RecordedExchange& exchange) { book.add(exchange); }, error);
    if (!recording)
        return std::nullopt;

    LearnedScript script;
    const std::string name = options.name.empty() ? path : options.name;
    std::string& text = script.text;
    text += "# Learned by velmora-device --learn from " + name + ": " + recording->device + ", " +
            plural(recording->connections, "connection", "connections") + ".\n";
    text += "# A rule a command, answering as the device did and after its median reply time ({delay});\n"
            "# {next} gives a command's answers in the order they came, then the last one again.\n";
    std::uint64_t inTurn = 0;
    std::uint64_t cut = 0; // answers a rule could say only in part
    if (!recording->scheduled.empty())
        text += "\n# Sent on its own, at the recorded pace.\n";
    for (const ScheduledFrames& s : recording->scheduled) {
        // Rounded like a delay, but never to 0: a period of 400 microseconds becomes 1 ms.
        const std::int64_t period =
            std::clamp<std::int64_t>((s.periodMicroseconds + 500) / 1000, 1, REPLY_MAX_DURATION_MILLISECONDS);
        text += "every " + std::to_string(period) + "ms => " + scheduledText(s.texts) + "\n";
        script.summary.push_back("periodic: \"" + ScriptText(s.shape, false) + "\" every " + std::to_string(period) +
                                 " ms (" + plural(s.count, "frame", "frames") + ")");
    }
    if (!book.m_rules.empty())
        text += "\n";
    for (const auto& rule : book.m_rules) {
        // One median serves the whole rule, so each of its answers in turn waits equally long.
        const std::int64_t delay = rule.replyTimes.at(0.5);
        std::string reply;
        // Every answer in turn but the last run, which is said once and then again.
        std::size_t said = 0;
        for (std::size_t i = 0; i < rule.runs.size(); ++i) {
            // Runs (A, 2), (B, 3) give "A {next} A {next} B". The runs before the last hold at
            // most 999 answers, as add opens no new run once a command has 1000, so the cap on
            // said drops nothing.
            const std::uint64_t times = i + 1 == rule.runs.size() ? 1 : rule.runs[i].second;
            for (std::uint64_t n = 0; n < times && said < MAX_ANSWERS_PER_COMMAND; ++n, ++said)
                reply += (said > 0 ? " {next} " : "") + replyText(rule.runs[i].first, delay, &cut);
        }
        if (rule.runs.empty())
            reply = "{none}"; // asked and never answered: its answers went past a cap
        // A command that got the same answer every time has a single run, said once, and is not
        // counted here.
        if (said > 1)
            ++inTurn;
        text += ScriptText(rule.command, true) + " => " + reply + "\n";
    }

    auto& summary = script.summary;
    // The periodic lines are already in the summary, so the two headline lines are put in front of
    // them: this one first, the rule count at place 1.
    summary.insert(summary.begin(), "learned from " + name + ": " + recording->device + ", " +
                                        plural(recording->connections, "connection", "connections") + ", " +
                                        plural(recording->commands, "command", "commands") + ", " +
                                        plural(recording->replyFrames, "reply frame", "reply frames"));
    summary.insert(summary.begin() + 1, plural(book.m_rules.size(), "rule", "rules") + " (" + std::to_string(inTurn) +
                                            " answering in turn), " +
                                            plural(recording->scheduled.size(), "periodic frame", "periodic frames"));
    std::vector<std::string> faults;
    const auto fault = [&](std::uint64_t count, const char* one, const char* many) {
        if (count > 0)
            faults.push_back(plural(count, one, many));
    };
    // These totals come from the reader and cover the whole recording, including answers the
    // RuleBook turned away.
    fault(recording->badReplies, "answer with a wrong checksum", "answers with a wrong checksum");
    fault(recording->garbageReplies, "answer after garbage", "answers after garbage");
    fault(recording->closes, "connection the device closed", "connections the device closed");
    fault(recording->resets, "connection the device reset", "connections the device reset");
    if (!faults.empty()) {
        std::string line = "faults kept:";
        for (std::size_t i = 0; i < faults.size(); ++i)
            line += (i > 0 ? ", " : " ") + faults[i];
        summary.push_back(line);
    }
    // A copy, as recording is const. Counts under a reason the reader already gave are added
    // together, and the map puts the lines in order of their reasons.
    std::map<std::string, std::uint64_t> skipped = recording->skipped;
    const auto skip = [&](std::uint64_t count, const std::string& why) {
        if (count > 0)
            skipped[why] += count;
    };
    // The day, 1 MiB and 4 MiB are plain text here, not taken from the REPLY_MAX constants: a
    // change to those needs a change to this line, and likewise the 64 MiB below to
    // MAX_ANSWER_BYTES.
    skip(cut, "answers a rule says only in part (a wait past a day, garbage past 1 MiB, frames past 4 MiB)");
    skip(book.m_overCommands, "commands past the first " + std::to_string(MAX_COMMANDS) + " distinct ones");
    skip(book.m_overAnswers, "answers past " + std::to_string(MAX_ANSWERS_PER_COMMAND) +
                                 " different ones for one command, or past 64 MiB of answers in all");
    for (const auto& [why, count] : skipped)
        summary.push_back("skipped: " + std::to_string(count) + " " + why);
    return script;
}
