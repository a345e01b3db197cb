/*
 * Checks the demo device at three levels. Script tests parse rule text and ask for replies or
 * error messages; session tests feed frame bytes to a DeviceSession in memory and compare the
 * actions it returns; program tests start the real executable and talk to it over loopback.
 * Expected frames come from frameOf, so both sides of a comparison use the project's encoder. A
 * frame is a 20-byte header and its payload, which explains the sizes in the expected texts: a
 * two-letter reply is 22 bytes.
 */
#include "demo_device.h"

#include "child_process.h"
#include "device_link.h"
#include "loopback.h"
#include "memory_stream.h"
#include "pattern_cases.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

using namespace testframes;
using namespace testdevice;
using namespace std::chrono_literals;

namespace {

struct ScriptCase {
    const char* name;
    const char* command;
    const char* reply;
};

class ReplyScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(ReplyScriptTest, AnswersFromTheScript)
{
    // Escapes pass through two readers, first C++ and then the script parser. The path rule has
    // four backslashes here, two in the script text and one in the reply; the tab in the command
    // is likewise an escape that parse must turn into a real tab before commands can match it.
    const auto script = ReplyScript::parse("# a device\n"
                                           "MCU+ => OK\\r\\n\n"
                                           "  status   =>  ready  \n"
                                           "\n"
                                           "tab\\tcommand => tabbed\n"
                                           "path => C:\\\\dir\n"
                                           "quote => say \\\"hi\\\"\n"
                                           "hex\\x41 => \\x7Fend\n",
                                           nullptr);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->replyTo(GetParam().command), GetParam().reply);
}

// The hex reply is written as two adjacent literals because the e of "end" is itself a hex digit,
// which C++ would take into the \x7F escape. The last case matches no rule, and a script without a
// * rule answers such a command with its own text.
INSTANTIATE_TEST_SUITE_P(DemoDevice, ReplyScriptTest,
                         testing::Values(ScriptCase{"escapes", "MCU+", "OK\r\n"},
                                         ScriptCase{"trimmed", "status", "ready"},
                                         ScriptCase{"escapedCommand", "tab\tcommand", "tabbed"},
                                         ScriptCase{"backslash", "path", "C:\\dir"},
                                         ScriptCase{"quote", "quote", "say \"hi\""},
                                         ScriptCase{"hexEscapes", "hexA",
                                                    "\x7F"
                                                    "end"},
                                         ScriptCase{"unknownIsEchoed", "other", "other"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DemoDevice, ScriptFallbackAndErrors)
{
    // The * rule stands first in the script and still loses to the exact rule for ping: it is what
    // remains when nothing else matches, whatever its position.
    const auto withFallback = ReplyScript::parse("* => ERR\nping => pong\n", nullptr);
    ASSERT_TRUE(withFallback.has_value());
    EXPECT_EQ(withFallback->replyTo("ping"), "pong");
    EXPECT_EQ(withFallback->replyTo("anything"), "ERR");

    std::string error;
    EXPECT_FALSE(ReplyScript::parse("ok => fine\nno arrow here\n", &error).has_value());
    EXPECT_EQ(error, "2: expected COMMAND => REPLY");
    EXPECT_FALSE(ReplyScript::parse("# comment\n\nbad => \\x4\n", &error).has_value());
    EXPECT_EQ(error, "3: \\x needs two hex digits");
}

// The bytes a session's actions put on the wire, and the other actions in words.
Bytes sentBytes(const DeviceActions& actions)
{
    // Pauses, closes and the rest are skipped and the pieces joined, so a frame sent in several
    // parts compares equal to the same frame sent whole. Tests that care about the parts use
    // describeActions as well.
    Bytes bytes;
    for (const DeviceAction& action : actions)
        if (action.kind == DeviceAction::Kind::Send)
            bytes.insert(bytes.end(), action.bytes.begin(), action.bytes.end());
    return bytes;
}

std::string describeActions(const DeviceActions& actions)
{
    // One word per action, separated by single spaces, with a byte count after send and the
    // duration's count after pause, stall and restart. A 250 ms delay before the reply OK reads
    // "pause250 send22", as 20 header bytes and 2 payload bytes make 22.
    std::string text;
    for (const DeviceAction& action : actions) {
        if (!text.empty())
            text += " ";
        switch (action.kind) {
        case DeviceAction::Kind::Send: text += "send" + std::to_string(action.bytes.size()); break;
        case DeviceAction::Kind::Pause: text += "pause" + std::to_string(action.duration.count()); break;
        case DeviceAction::Kind::Close: text += "close"; break;
        case DeviceAction::Kind::Reset: text += "reset"; break;
        case DeviceAction::Kind::StopReading: text += "stop-reading"; break;
        case DeviceAction::Kind::Stall: text += "stall" + std::to_string(action.duration.count()); break;
        case DeviceAction::Kind::Restart: text += "restart" + std::to_string(action.duration.count()); break;
        }
    }
    return text;
}

class SessionTest : public testing::Test {
protected:
    // What the device sends for bytes, its actions reported as the server reports them when it carries
    // them out.
    Bytes receive(const Bytes& bytes)
    {
        // The session only returns what is to be done and reports an action when told to, so
        // without the loop below the report would lack its reply lines.
        const DeviceActions actions = m_session.receive(bytes.data(), static_cast<int>(bytes.size()));
        for (const DeviceAction& action : actions)
            m_session.reportAction(action);
        return sentBytes(actions);
    }
    std::string report() { return m_report.text(); }

    // m_session is constructed from the script and the stream, so both must stay declared above
    // it: members are built in this order and destroyed in reverse.
    ReplyScript m_script = *ReplyScript::parse("MCU+ => OK\n", nullptr);
    MemoryStream m_report;
    DeviceSession m_session{m_script, m_report.stream()};
};

TEST_F(SessionTest, RepliesToEachGoodFrameAndReportsIt)
{
    const Bytes both = concat({frameOf("MCU+"), frameOf("echo me")});
    // The cut at 10 falls inside the first 20-byte header, so the first read can yield nothing.
    // The second read brings the other 14 bytes of that frame and all 27 of the next, and both
    // replies must come from that one call, in order.
    EXPECT_EQ(receive(Bytes(both.begin(), both.begin() + 10)), Bytes{});
    EXPECT_EQ(receive(Bytes(both.begin() + 10, both.end())), concat({frameOf("OK"), frameOf("echo me")}));
    const std::string text = report();
    // The dump can be checked by hand: the length field reads 04 00 00 00, low byte first, and the
    // checksum field 10 01 00 00 is 0x110, the sum of the payload bytes 4D, 43, 55 and 2B.
    EXPECT_NE(
        text.find("< frame, 4 payload bytes: 18 96 18 20 04 00 00 00 10 01 00 00 00 00 00 00 00 00 00 00 4D 43 55 2B\n"
                  "  text: \"MCU+\""),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("> reply, 7 payload bytes: \"echo me\""), std::string::npos) << text;
}

TEST_F(SessionTest, TakesCommandsAsLongAsTheConsoleSendsAndKeepsRepliesWithinItsLimit)
{
    // The two directions have different limits. A command may carry 4076 payload bytes, as the
    // report line below shows, while a reply stops at FrameReassembler::MAX_PAYLOAD, so an echo of
    // the longest command cannot go back whole.
    const std::string longest(MAX_SEND_PAYLOAD, 'c');
    const Bytes replies = receive(concat({frameOf(longest), frameOf("MCU+")}));
    // The echo is cut to what the console takes; the next command is answered as usual.
    const std::string cut(static_cast<std::size_t>(FrameReassembler::MAX_PAYLOAD), 'c');
    EXPECT_EQ(replies, concat({frameOf(cut), frameOf("OK")}));
    EXPECT_NE(report().find("< frame, 4076 payload bytes"), std::string::npos);
}

TEST_F(SessionTest, ReportsBadFramesWithoutReplying)
{
    // The letters abc sum to 97 + 98 + 99 = 294, or 0x126. withBadChecksum flips bits in the low
    // byte, 0x26 to 0x7C, which gives the 0x17C in the message. Changing that mask means changing
    // the expected text.
    EXPECT_EQ(receive(withBadChecksum(frameOf("abc"))), Bytes{});
    EXPECT_EQ(receive(Bytes{'j', 'u', 'n', 'k', 0, 1, 2, 3, 4}), Bytes{});
    EXPECT_EQ(report(), "! dropped frame of 3 bytes: bad checksum: frame says 0x0000017C, payload sums to 0x00000126\n"
                        "! discarded 9 bytes: no frame magic where a frame must start\n");
}

// An empty command is a frame of its own, 20 header bytes and no payload, and is echoed as such.
// Had the session taken zero length for "nothing here", the command behind it in the same read
// would be lost. The report grows over both calls, so the checks search it instead of comparing it
// whole.
TEST_F(SessionTest, TakesAZeroLengthCommandAndNeverLosesTheFrameAfterIt)
{
    // What the console sends for an empty command field, then a command, in one read.
    EXPECT_EQ(receive(concat({frameOf(""), frameOf("MCU+")})), concat({frameOf(""), frameOf("OK")}));
    EXPECT_NE(report().find("< frame, 0 payload bytes"), std::string::npos) << report();
    // Garbage before a frame in the same read is reported, and the frame behind it still answered.
    EXPECT_EQ(receive(concat({Bytes{'x', 'y', 'z'}, frameOf("MCU+")})), frameOf("OK"));
    EXPECT_NE(report().find("! discarded 3 bytes"), std::string::npos) << report();
}

struct RuleCase {
    const char* name;
    const char* script;
    std::vector<std::string> commands; // sent one after another, each in a read of its own
    std::vector<std::string> replies;  // the payloads of the frames sent back, in order
    const char* actions;               // what else happened, as describeActions words it (last command)
};

class ReplyRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(ReplyRuleTest, RepliesAsTheRuleSays)
{
    std::string error;
    const auto script = ReplyScript::parse(GetParam().script, &error);
    ASSERT_TRUE(script.has_value()) << error;
    // One session takes all commands of a case, because {count} and {next} carry on from one
    // command to the next. A new session for each command would hide that. The null stream means
    // that this session writes no report.
    DeviceSession session(*script, nullptr);
    Bytes sent;
    DeviceActions last;
    for (const std::string& command : GetParam().commands) {
        const Bytes frame = frameOf(command);
        // last is overwritten each time while sent collects the bytes of all commands. A case with
        // several commands therefore checks every reply but the pauses and closes of its final
        // command alone.
        last = session.receive(frame.data(), static_cast<int>(frame.size()));
        const Bytes bytes = sentBytes(last);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    Bytes expected;
    for (const std::string& reply : GetParam().replies)
        expected = concat({expected, frameOf(reply)});
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(describeActions(last), GetParam().actions);
}

// Sizes in the last column are whole frames. In "captures" the reply has 13 characters, so send33;
// in "split" the 22-byte frame goes out as 10, 10 and 2 with a pause between pieces but none after
// the last. In "inTurnThenTheLast" the four reads give 1, then the pair 2 and 2b, then 3, then 3
// again, and the x between them does not move that rule's turn.
INSTANTIATE_TEST_SUITE_P(
    DemoDevice, ReplyRuleTest,
    testing::Values(
        RuleCase{
            "captures", "/^set (\\w+)=(\\d+)$/ => OK \\1=\\2\\r\\n", {"set speed=12"}, {"OK speed=12\r\n"}, "send33"},
        RuleCase{"wholeMatch", "/[0-9]+/ => got \\0", {"abc 42 def"}, {"got 42"}, "send26"},
        RuleCase{
            "exactBeforePattern", "/.*/ => pattern\nping => pong\n", {"ping", "other"}, {"pong", "pattern"}, "send27"},
        RuleCase{"patternsInOrderThenAny",
                 "* => any\n/^a/ => first\n/^ab/ => second\n",
                 {"abc", "zzz"},
                 {"first", "any"},
                 "send23"},
        RuleCase{
            "countPerRule", "/^poll$/ => n={count}\nx => y\n", {"poll", "x", "poll"}, {"n=1", "y", "n=2"}, "send23"},
        RuleCase{"commandMacro", "* => you said {command}", {"hi"}, {"you said hi"}, "send31"},
        RuleCase{"severalFrames",
                 "multi => one{then}two{then}three",
                 {"multi"},
                 {"one", "two", "three"},
                 "send23 send23 send25"},
        RuleCase{"unknownBracesStayText", "json => {\"a\":1}", {"json"}, {"{\"a\":1}"}, "send27"},
        RuleCase{"escapedBrace", "b => \\{count}", {"b"}, {"{count}"}, "send27"},
        // A brace that is no directive is text: a group and {count} inside JSON are still filled in.
        RuleCase{"jsonKeepsGroupsAndCounts",
                 "/^get (\\w+)$/ => {\"name\":\"\\1\",\"n\":{count}}",
                 {"get t"},
                 {"{\"name\":\"t\",\"n\":1}"},
                 "send38"},
        RuleCase{"delay", "slow => {delay 250}OK", {"slow"}, {"OK"}, "pause250 send22"},
        RuleCase{"split", "bits => {split 10 5}OK", {"bits"}, {"OK"}, "send10 pause5 send10 pause5 send2"},
        RuleCase{"close", "bye => {close}", {"bye"}, {}, "close"},
        // A word that shapes the frame makes one even with no text beside it.
        RuleCase{"bareMaxLength", "big => {max-length}", {"big"}, {std::string(2028, '.')}, "send2048"},
        RuleCase{"replyThenReset", "crash => dying{reset}", {"crash"}, {"dying"}, "send25 reset"},
        RuleCase{"stopReading", "deaf => {stop-reading}", {"deaf"}, {}, "stop-reading"},
        RuleCase{"stall", "hang => ok{stall 2s}", {"hang"}, {"ok"}, "send22 stall2000"},
        // A restart's bare number is seconds.
        RuleCase{"restart", "reboot => rebooting{restart 2}", {"reboot"}, {"rebooting"}, "send29 restart2000"},
        RuleCase{"restartShort", "reboot => {restart 300ms}", {"reboot"}, {}, "restart300"},
        RuleCase{"echoWithoutRule", "a => b", {"zzz"}, {"zzz"}, "send23"},
        RuleCase{"alignedArrow", "/^get (\\w+)$/     => \\1=42", {"get t"}, {"t=42"}, "send24"},
        RuleCase{"slashCommandStaysExact", "/reboot => rebooting", {"/reboot"}, {"rebooting"}, "send29"},
        // Replies in turn, each with its own words, then the last again; other rules keep their own count.
        RuleCase{"inTurnThenTheLast",
                 "read => 1 {next} {delay 40}2{then}2b {next} 3\nx => y",
                 {"read", "x", "read", "read", "read"},
                 {"1", "y", "2", "2b", "3", "3"},
                 "send21"},
        RuleCase{"inTurnSecond",
                 "read => 1 {next} {delay 40}2{then}2b",
                 {"read", "read"},
                 {"1", "2", "2b"},
                 "pause40 send21 send22"},
        RuleCase{"escapedNextIsText", "n => a\\{next}b", {"n", "n"}, {"a{next}b", "a{next}b"}, "send28"},
        RuleCase{"noneSendsNothing", "quiet => {none}\nq2 => {none}{close}", {"quiet", "q2"}, {}, "close"},
        RuleCase{
            "patternInTurn", "/^get (\\w+)$/ => \\1=1 {next} \\1=2", {"get a", "get b"}, {"a=1", "b=2"}, "send23"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemoDevice, FaultRulesBendTheFrameAsAsked)
{
    const auto script = ReplyScript::parse("bad => {bad-checksum}OK\n"
                                           "noisy => {garbage 5}OK\n"
                                           "big => {max-length}ab\n"
                                           // Shaping words alone still make their (empty) frame.
                                           "noise => {garbage 3}\n"
                                           "sum => {bad-checksum}\n",
                                           nullptr);
    ASSERT_TRUE(script.has_value());
    DeviceSession session(*script, nullptr);
    const auto reply = [&](const std::string& command) {
        const Bytes frame = frameOf(command);
        return sentBytes(session.receive(frame.data(), static_cast<int>(frame.size())));
    };
    // The letters O and K sum to 0x9A, so adding one to the low byte gives 0x9B without a carry
    // into the next byte. The empty frame further down goes from 0 to 1 in the same way.
    Bytes wrongSum = frameOf("OK");
    ++wrongSum[8]; // the checksum's low byte: one more than the payload sums to
    EXPECT_EQ(reply("bad"), wrongSum);
    // Garbage goes ahead of the frame and outside it: five 0xEE bytes, then a frame that is itself
    // correct in length and checksum.
    EXPECT_EQ(reply("noisy"), concat({Bytes(5, 0xEE), frameOf("OK")}));
    EXPECT_EQ(reply("noise"), concat({Bytes(3, 0xEE), frameOf("")}));
    Bytes emptyWrongSum = frameOf("");
    ++emptyWrongSum[8];
    EXPECT_EQ(reply("sum"), emptyWrongSum);
    // {max-length} repeats its text until the payload is full. The limit is 2028 bytes, so "ab"
    // fits 1014 times; the cut by substr keeps the expectation right for an odd limit too.
    std::string longest;
    while (longest.size() < static_cast<std::size_t>(FrameReassembler::MAX_PAYLOAD))
        longest += "ab";
    EXPECT_EQ(reply("big"), frameOf(longest.substr(0, FrameReassembler::MAX_PAYLOAD)));
}

TEST(DemoDevice, UnsolicitedRulesKeepTheirOwnSchedule)
{
    const auto script = ReplyScript::parse("every 500ms => temp={count}\nevery 2s => slow\n", nullptr);
    ASSERT_TRUE(script.has_value());
    // Time is passed in as an argument, so the test steps through two seconds without sleeping.
    // The session is given no start time of its own, and the 100 ms in the bounds below allow for
    // what passes between this reading and the start of its schedule.
    const auto start = std::chrono::steady_clock::now();
    DeviceSession session(*script, nullptr);
    ASSERT_TRUE(session.nextDue().has_value());
    EXPECT_LE(*session.nextDue(), start + 500ms + 100ms);
    EXPECT_TRUE(session.due(start).empty());
    EXPECT_EQ(sentBytes(session.due(start + 600ms)), frameOf("temp=1"));
    // A late turn sends once and keeps the schedule: no burst to catch up.
    EXPECT_EQ(sentBytes(session.due(start + 2100ms)), concat({frameOf("temp=2"), frameOf("slow")}));
    // By 2100 ms the turns at 1000, 1500 and 2000 ms had all come due, yet one frame was sent,
    // numbered 2. The next turn stays on the 500 ms grid, near 2500 ms; a schedule counted from
    // the late call would put it at 2600 ms or so.
    EXPECT_GT(*session.nextDue(), start + 2100ms);
    EXPECT_LE(*session.nextDue(), start + 2500ms + 100ms);
}

// The device's pattern rules read patterns as every front end does: the shared table.
TEST(DemoDevice, PatternRulesReadTheDialectTableAsPythonDoes)
{
    // Each pattern becomes a script of two rules, so the reply tells whether it matched: "match"
    // from the pattern, "no" from the * rule. The number in the trace is the line in the table,
    // not in this small script.
    for (const auto& c : testpatterns::DialectCases()) {
        SCOPED_TRACE("line " + std::to_string(c.line) + ": '" + c.pattern + "' in '" + c.text + "'");
        std::string error;
        const auto script = ReplyScript::parse("/" + c.pattern + "/ => match\n* => no\n", &error);
        ASSERT_TRUE(script) << error;
        EXPECT_EQ(script->replyTo(c.text), c.matches ? "match" : "no");
    }
    // Groups fill the reply, a group that took no part with nothing.
    std::string error;
    // The named group counts as \1 like a plain one. The text has no "!", so \3 adds nothing
    // before the full stop, and the key shows that \w takes letters beyond ASCII.
    const auto script = ReplyScript::parse("/^set (?P<key>\\w+)=(\\d+)(!)?$/ => OK \\1=\\2\\3.\n", &error);
    ASSERT_TRUE(script) << error;
    EXPECT_EQ(script->replyTo("set 温度=21"), "OK 温度=21.");
}

TEST(DemoDevice, BadRulesAreNamedWithTheirLine)
{
    struct Case {
        const char* script;
        const char* error;
    };
    // Each error is the beginning of the expected message, so an entry may stop before wording it
    // does not want to fix. For the reply limits every frame counts at its largest, 20 + 2028 =
    // 2048 bytes, however short its text. With 1048576 garbage bytes that is 1050624 a frame, and
    // four exceed 4194304 where three would fit. Likewise 52 frames split into single bytes could
    // make 52 * 2048 = 106496 pieces.
    const Case cases[] = {
        {"ok => fine\n/(unclosed/ => x\n", "2: bad pattern '(unclosed': "},
        {"/no arrow/\n", "1: expected COMMAND => REPLY"},
        {"every soon => x\n", "1: 'every soon' needs an interval such as 500ms or 2s"},
        {"every 0ms => x\n", "1: 'every 0ms' needs an interval such as 500ms or 2s"},
        {"a => {delay}\n", "1: {delay} takes 1 value"},
        {"a => {split 0 5}\n", "1: {split}: '0' is not a count from 1 to 1048576"},
        // Numbers have limits, checked before anything is multiplied.
        {"a => {garbage 1048577}\n", "1: {garbage}: '1048577' is not a count from 1 to 1048576"},
        {"a => {garbage 99999999999999}\n", "1: {garbage}: '99999999999999' is not a count from 1 to 1048576"},
        {"a => {delay 86400001}\n", "1: {delay}: '86400001' is not a duration (ms or s) of at most a day"},
        {"a => {delay 9223372036854775s}\n", "1: {delay}: '9223372036854775s' is not a duration"},
        {"every 86401s => x\n", "1: 'every 86401s' needs an interval such as 500ms or 2s, at most a day"},
        {"a => {stall forever}\n", "1: {stall}: 'forever' is not a duration (ms or s)"},
        {"a => {close now}\n", "1: {close} takes 0 values"},
        {"a => ok {next} {delay x}\n", "1: reply 2: {delay}: 'x' is not a duration"},
        {"a => {none}OK\n", "1: {none} sends no frame, so nothing may stand beside it"},
        {"a => {none}{bad-checksum}\n", "1: {none} sends no frame"},
        // One reply is bounded as a whole: each {then} may bring its garbage again.
        {"a => {garbage 1048576}a{then}a{then}a{then}a\n",
         "1: one reply may send at most 4194304 bytes; this one could send 4202496 (4 frames of up to 1050624 bytes)"},
        {"a => {split 1 0}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x"
         "{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x"
         "{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x"
         "{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x{then}x\n",
         "1: one reply may be sent in at most 100000 pieces; {split 1 ...} could make 106496"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ReplyScript::parse(c.script, &error).has_value()) << c.script;
        EXPECT_TRUE(error.starts_with(c.error)) << c.script << " gave " << error;
    }
}

// The real program, started on its own loopback address, answering the real link.
class DeviceProgramTest : public testing::Test, public ReassemblerOwner {
protected:
    // This runs after TearDown has already stopped the link, so LinkStop must accept a link that
    // is stopped.
    ~DeviceProgramTest() override { LinkStop(&m_link); }
    // The receive thread calls back into this fixture: it ends before the test object starts going (a
    // device that keeps sending, as an every-1ms rule does, would otherwise race the destructors).
    void TearDown() override { LinkStop(&m_link); }
    // The link is given this fixture as its owner, and through this override the received bytes
    // reach m_reassembler and end up in m_texts.
    FrameReassembler& reassembler() override { return m_reassembler; }

    // A process that has started need not be listening yet, which is why connect below tries more
    // than once.
    void start(const std::vector<std::string>& arguments)
    {
        m_device = std::make_unique<ChildProcess>(VELMORA_DEVICE_PATH, arguments);
        ASSERT_TRUE(m_device->started());
    }
    bool connect(const std::string& address)
    {
        // The sleeps add up to two seconds at most, on top of what the attempts take. A program
        // that refused its arguments never listens, so the call then ends with false.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (LinkConnect(address.c_str(), &m_link, this))
                return true;
            std::this_thread::sleep_for(20ms); // the program may still be starting
        }
        return false;
    }
    std::vector<std::u16string> waitForTexts(std::size_t count)
    {
        // Polls for about two seconds and then returns whatever is there, possibly fewer than
        // count, so callers have to check the result. The inner block releases the lock before the
        // sleep; otherwise the receive thread could hardly add the texts being waited for.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(m_mutex);
                if (m_texts.size() >= count)
                    return m_texts;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

    // Guards m_texts, which the link's receive thread fills through the callback below while the
    // test thread reads it.
    std::mutex m_mutex;
    std::vector<std::u16string> m_texts;
    FrameReassembler m_reassembler{[this](std::u16string_view text) {
        std::lock_guard lock(m_mutex);
        m_texts.emplace_back(text);
    }};
    std::unique_ptr<ChildProcess> m_device;
    DeviceLink m_link;

    void SetUp() override {}
};

TEST_F(DeviceProgramTest, AnswersTheLinkFromItsScriptAndSurvivesGarbage)
{
    const std::string scriptPath = testdevice::TestPath("device_script.txt");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the program is started to read it.
    std::ofstream(scriptPath) << "MCU+ => OK\\r\\n\n";
    start({Loopback("--address=127.0.1.30"), "-s", scriptPath}); // both forms of option getopt_long reads
    ASSERT_TRUE(connect(Loopback("127.0.1.30")));

    const std::string text = "this is no frame";
    const Bytes garbage(text.begin(), text.end());
    // SendFrame returns the size of the whole frame: 20 header bytes and 4 of payload make 24, and
    // "hello" makes 25.
    ASSERT_EQ(SendFrame(reinterpret_cast<const std::uint8_t*>("MCU+"), 4, &m_link), 24);
    ASSERT_EQ(SendFrame(reinterpret_cast<const std::uint8_t*>("hello"), 5, &m_link), 25);
    EXPECT_EQ(waitForTexts(2), (std::vector<std::u16string>{u"OK\r\n", u"hello"}));

    // Raw garbage on a second connection: reported, and the device still serves the next console.
    ASSERT_TRUE(connect(Loopback("127.0.1.30")));
    {
        // SendFrame would wrap the bytes in a valid frame, so they go straight to the socket,
        // under the link's own mutex because the link's code uses that socket too.
        std::lock_guard lock(m_link.sockMutex);
        ASSERT_GT(SocketSend(m_link.sock, garbage.data(), garbage.size()), 0);
    }
    ASSERT_TRUE(connect(Loopback("127.0.1.30")));
    ASSERT_EQ(SendFrame(reinterpret_cast<const std::uint8_t*>("again"), 5, &m_link), 25);
    // m_texts keeps its content across connections: with the two replies from the first one, the
    // answer to "again" is the third text.
    EXPECT_EQ(waitForTexts(3).back(), u"again");
}

#ifdef __linux__
// A frame every millisecond is waited for on a timer: the device sleeps between them instead of asking
// the system again and again until the next is due.
TEST_F(DeviceProgramTest, AFrameEveryMillisecondCostsASmallPartOfACore)
{
    const std::string scriptPath = testdevice::TestPath("every_ms.txt");
    std::ofstream(scriptPath) << "every 1ms => t\n";
    start({"--address", Loopback("127.0.1.29"), "--script", scriptPath});
    ASSERT_TRUE(connect(Loopback("127.0.1.29")));
    const auto cpuSeconds = [this] {
        std::ifstream stat("/proc/" + std::to_string(m_device->process()) + "/stat");
        // The whole file goes into one string so that the name in parentheses can be skipped from
        // its right end. The name may itself hold spaces or a closing parenthesis, which would
        // shift a count of fields made from the left.
        const std::string line((std::istreambuf_iterator<char>(stat)), {});
        // Fields 14 and 15, after the name in parentheses: user and system time in clock ticks.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // The text after the parenthesis and its space begins with field 3, so the count starts
        // there. Fields 14 and 15 are added up: at 100 ticks a second, 2 and 1 ticks give 0.03 s.
        for (int index = 3; fields >> field; ++index) {
            if (index == 14 || index == 15)
                ticks += std::stod(field);
            if (index == 15)
                break;
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    // Ten frames must have arrived before the first reading, which keeps the program's start-up
    // work out of the measured second.
    ASSERT_FALSE(waitForTexts(10).empty());
    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double used = cpuSeconds() - before;
    // The sleep may last longer than asked on a loaded machine, so the limit is a share of the
    // time that really passed: 0.4 s of CPU for one second, 0.8 s for two.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A busy wait used the whole core (about 1 s a second); a wait on a timer a few percent.
    EXPECT_LT(used, 0.4 * wall) << used << " s of CPU in " << wall << " s";
}
#endif

TEST_F(DeviceProgramTest, ClientThatReadsSlowlyGetsEveryReply)
{
#ifdef _WIN32
    GTEST_SKIP() << "with both programs under Wine and both buffers full, Wine moves these 2 MB in minutes";
#endif
    start({"--address", Loopback("127.0.1.31")});
    // A raw client: it sends many commands, reads nothing for three seconds, then reads everything.
    const auto address = ParseIpv4Address(Loopback("127.0.1.31").c_str(), 64);
    UniqueFd client;
    for (int attempt = 0; attempt < 100 && !client; ++attempt) {
        // Every attempt gets a new socket, and one that failed to connect is closed when candidate
        // goes out of scope. The successful one moves into client, which ends the loop.
        UniqueFd candidate(SocketCreate());
        // A blocking connect, then the non-blocking calls of the link.
        SocketSetBlocking(candidate.get(), true);
        const bool connected = SocketConnect(candidate.get(), *address, LINK_PORT) == 0;
        SocketSetBlocking(candidate.get(), false);
        if (connected)
            client = std::move(candidate);
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(client.valid());
    // 1000 bytes stay below the 2028 a reply may carry, so each echo is exactly as long as its
    // command. That is why the bytes received can be compared with commands.size(), 2000 * 1020 =
    // 2040000.
    const std::string command(1000, 'e');
    const Bytes frame = frameOf(command);
    constexpr int count = 2000; // two megabytes of echoes, far more than the socket buffers hold
    Bytes commands;
    for (int i = 0; i < count; ++i)
        commands.insert(commands.end(), frame.begin(), frame.end());
    // Writing needs a thread of its own: once the buffers are full, a send may find no room until
    // somebody reads the replies. A single thread that wrote everything first could wait for
    // itself.
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < commands.size()) {
            const ssize_t written = SocketSend(client.get(), commands.data() + sent, commands.size() - sent);
            if (written > 0)
                sent += static_cast<std::size_t>(written);
            else if (SocketWait(client.get(), WaitWrite, 10s).count <= 0)
                return;
        }
    });
    std::this_thread::sleep_for(3s);
    std::size_t received = 0;
    std::vector<std::uint8_t> buffer(65536);
    while (received < commands.size()) {
        // The limit applies to each wait, not to the whole transfer, so a slow but steady device
        // passes. A stall or a closed connection leaves received short, and the comparison at the
        // end fails.
        if (SocketWait(client.get(), WaitRead, 10s).count <= 0)
            break;
        const ssize_t count = SocketReceive(client.get(), buffer.data(), buffer.size());
        if (count <= 0)
            break;
        received += static_cast<std::size_t>(count);
    }
    // The thread refers to client and commands by reference, so it has to end before these locals
    // are destroyed.
    writer.join();
    EXPECT_EQ(received, commands.size());
}

TEST(DeviceProgram, RefusesBadArguments)
{
    // An existing directory, passed below as a script path: it is there, but it cannot be read as
    // a script and must be refused like a missing file.
    const std::string folder = testing::TempDir();
    const std::string emptyScript = testdevice::TestPath("empty_script.txt");
    std::ofstream(emptyScript) << "# only a comment\n";
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--port", "0"},
                                                      {"--port=0", "x"},
                                                      {"--script", emptyScript},
                                                      {"stray", "argument"},
                                                      {"--port", "4294976195"}, // 8899 once cut to 32 bits
                                                      {"--port", "88x"},
                                                      {"--address", "abc"},
                                                      {"--script", "/nonexistent/script"},
                                                      {"--script", ""},
                                                      {"--script", folder},
                                                      {"--clients", "0"},
                                                      {"--bogus", "1"}}) {
        ChildProcess device(VELMORA_DEVICE_PATH, arguments, STANDARD_ERROR);
        // Bad usage must end the program by itself with status 2; one that accepted its arguments
        // would go on listening instead. The failure text reads arguments[1], so every list above
        // needs at least two entries.
        EXPECT_EQ(device.wait(), 2) << arguments[0] << " " << arguments[1];
    }
    // Each message names what was wrong.
    const ProgramResult refused = RunProgram(VELMORA_DEVICE_PATH, {"--bogus", "1"}, true);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output, "velmora-device: unknown option '--bogus' (see --help)\n");
    EXPECT_EQ(RunProgram(VELMORA_DEVICE_PATH, {"--script", emptyScript}, true).output,
              "velmora-device: " + emptyScript + ": the script has no rules\n");
    // A relay: what it is told must make sense before anything listens (no name is looked up here).
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } relayCases[] = {
        {{"--record", "out.jsonl"}, "--record records a relayed conversation: it needs --relay (see --help)"},
        {{"--relay", "127.0.0.1:9", "--script", emptyScript},
         "--relay answers nothing itself, so it takes no --script (see --help)"},
        {{"--relay", "127.0.0.1:9", "--record", "out.jsonl", "--clients", "2"},
         "--record takes one client at a time, so no --clients (see --help)"},
        {{"--relay", "127.0.0.1"}, "--relay takes HOST:PORT of the device, not '127.0.0.1'"},
        {{"--relay", "127.0.0.1:9", "--record", folder + "/out.txt"},
         "--record: a recording is a capture (.pcap) or JSON lines (.jsonl), not '" + folder + "/out.txt'"},
    };
    // The whole output is compared, so the program must print this one line and nothing else.
    // Combinations that contradict each other are covered as well as malformed values: --relay
    // with --script fails although each is valid alone.
    for (const auto& relayCase : relayCases) {
        const ProgramResult result = RunProgram(VELMORA_DEVICE_PATH, relayCase.arguments, true);
        EXPECT_EQ(result.status, 2) << relayCase.said;
        EXPECT_EQ(result.output, "velmora-device: " + relayCase.said + "\n");
    }
    const ProgramResult version = RunProgram(VELMORA_DEVICE_PATH, {"--version"});
    EXPECT_EQ(version.status, 0);
    // The version macro is joined to its neighbours as adjacent string literals, so it has to
    // expand to a quoted string.
    EXPECT_EQ(version.output, "velmora-device " VELMORA_VERSION "\n");
}

} // namespace
