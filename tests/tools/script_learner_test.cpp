// Learning a reply script from a recording: JSON lines written here with the times that matter, so each
// test says what the device did and checks the rule the learner wrote for it, and that the script, read
// back by the demo device, answers with the recorded bytes.

#include "demo_device.h"
#include "hex_converters.h"
#include "script_learner.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using testframes::Bytes;
using testframes::concat;
using testframes::frameOf;

namespace {

// A recording written event by event, each at a time in milliseconds from its start.
class Recording {
public:
    Recording& connect(double ms, const std::string& device = "127.0.0.1:8899")
    {
        return line(ms, "connected", R"(,"local":"127.0.0.1:40000","peer":")" + device + "\"");
    }
    Recording& send(double ms, const std::string& text) { return frame(ms, "sent", text); }
    Recording& reply(double ms, const std::string& text) { return frame(ms, "received", text); }
    Recording& badReply(double ms, const std::string& text)
    {
        Bytes bytes = frameOf(text);
        ++bytes[FrameHeader::CHECKSUM_OFFSET];
        return line(ms, "dropped", ",\"hex\":\"" + HexDump(bytes) + "\"");
    }
    Recording& garbage(double ms, std::size_t count)
    {
        return line(ms, "discarded", ",\"bytes_hex\":\"" + std::string(count * 2, 'e') + "\"");
    }
    Recording& deviceEnds(double ms, bool reset)
    {
        return line(ms, "device-closed", reset ? R"(,"error":"reset")" : R"(,"error":"closed")");
    }
    Recording& stop(double ms) { return line(ms, "stopped", ""); }

    std::string write(const std::string& name) const
    {
        const std::string path = testdevice::TestPath(name);
        std::ofstream(path, std::ios::binary) << m_text;
        return path;
    }

private:
    Recording& frame(double ms, const char* kind, const std::string& text)
    {
        return line(ms, kind, ",\"hex\":\"" + HexDump(frameOf(text)) + "\"");
    }
    Recording& line(double ms, const char* kind, const std::string& rest)
    {
        m_text += "{\"epoch_us\":" + std::to_string(static_cast<std::int64_t>(1'700'000'000'000'000 + ms * 1000)) +
                  ",\"kind\":\"" + kind + "\"" + rest + "}\n";
        return *this;
    }
    std::string m_text;
};

// The rule lines of a script: what follows its comments.
std::vector<std::string> rules(const std::string& script)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < script.size()) {
        const std::size_t end = script.find('\n', start);
        const std::string line = script.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
        start = end == std::string::npos ? script.size() : end + 1;
    }
    return out;
}

LearnedScript learn(const Recording& recording, const std::string& name = "learn.jsonl", const std::string& device = {})
{
    std::string error;
    LearnOptions options;
    options.device = device;
    options.name = "rec.jsonl";
    const auto script = LearnScript(recording.write(name), options, &error);
    EXPECT_TRUE(script.has_value()) << error;
    return script.value_or(LearnedScript{});
}

// The payloads the script's device sends for commands, one connection, each command in a read of its own.
std::vector<std::string> replay(const std::string& text, const std::vector<std::string>& commands)
{
    std::string error;
    const auto script = ReplyScript::parse(text, &error);
    EXPECT_TRUE(script.has_value()) << error << "\n" << text;
    if (!script)
        return {};
    DeviceSession session(*script, nullptr);
    std::vector<std::string> out;
    for (const std::string& command : commands) {
        const Bytes frame = frameOf(command);
        for (const DeviceAction& action : session.receive(frame.data(), static_cast<int>(frame.size()))) {
            if (action.kind == DeviceAction::Kind::Send && action.bytes.size() >= FRAME_HEADER_SIZE)
                out.emplace_back(action.bytes.begin() + FRAME_HEADER_SIZE, action.bytes.end());
            else if (action.kind != DeviceAction::Kind::Send)
                out.push_back(action.kind == DeviceAction::Kind::Close ? "<close>"
                              : action.kind == DeviceAction::Kind::Reset
                                  ? "<reset>"
                                  : "<pause " + std::to_string(action.duration.count()) + ">");
        }
    }
    return out;
}

} // namespace

// Answers that differ come back in the order they came, then the last again; an answer of several frames
// stays one; a command answered by nothing, while the device stayed quiet, answers nothing.
TEST(ScriptLearner, AnswersInTheRecordedOrderThenTheLastAgain)
{
    Recording recording;
    recording.connect(0)
        .send(10, "read")
        .reply(10.2, "21")
        .send(200, "read")
        .reply(200.2, "22")
        .send(400, "read")
        .reply(400.2, "22")
        .send(600, "read")
        .reply(600.2, "23")
        .send(800, "two")
        .reply(800.1, "one")
        .reply(800.2, "two")
        .send(1000, "quiet")
        .send(1500, "read")
        .reply(1500.2, "23")
        .stop(1600);
    const LearnedScript learned = learn(recording);
    EXPECT_EQ(rules(learned.text), (std::vector<std::string>{"read => 21 {next} 22 {next} 22 {next} 23",
                                                             "two => one{then}two", "quiet => {none}"}));
    EXPECT_EQ(replay(learned.text, {"read", "read", "read", "read", "read", "two", "quiet"}),
              (std::vector<std::string>{"21", "22", "22", "23", "23", "one", "two"}));
    EXPECT_EQ(learned.summary.front(), "learned from rec.jsonl: 127.0.0.1:8899, 1 connection, 7 commands, 7 reply "
                                       "frames");
    EXPECT_EQ(learned.summary.at(1), "3 rules (1 answering in turn), 0 periodic frames");
}

// Commands sent together before any answer came share out the frames that follow in the order they were
// asked, each taking as many as it took when it was sent alone.
TEST(ScriptLearner, CommandsSentTogetherShareTheAnswersInOrder)
{
    Recording recording;
    recording.connect(0)
        .send(10, "two")
        .reply(10.1, "a")
        .reply(10.2, "b")
        .send(200, "none")
        .send(500, "one")
        .reply(500.1, "x")
        // Then all at once, as velmora-cli sends a list of commands.
        .send(1000, "one")
        .send(1000, "two")
        .send(1000, "none")
        .send(1000, "one")
        .reply(1000.3, "x")
        .reply(1000.4, "a")
        .reply(1000.5, "b")
        .reply(1000.6, "x")
        .stop(1200);
    const LearnedScript learned = learn(recording);
    EXPECT_EQ(rules(learned.text), (std::vector<std::string>{"two => a{then}b", "none => {none}", "one => x"}));
}

// A command sent while an earlier one's slow answer is still to come is not alone: the frames after it
// are not all its own, and it does not learn to take the slow answer's frame too.
TEST(ScriptLearner, ACommandBehindASlowAnswerIsNotAlone)
{
    Recording recording;
    recording.connect(0)
        .send(0, "name")
        .send(1, "later")
        .reply(1.2, "velmora")
        .send(2, "bell")
        .reply(30, "late")
        .reply(30.1, "ding")
        .send(700, "seq")
        .send(700, "status")
        .reply(700.2, "b")
        .reply(700.3, "ready")
        .stop(900);
    EXPECT_EQ(rules(learn(recording).text),
              (std::vector<std::string>{"name => {delay 1}velmora", "later => {delay 29}late", "bell => ding",
                                        "seq => b", "status => ready"}));
}

// Faults are kept as they were: a wrong checksum, garbage before an answer, a connection the device
// closed or reset after one; and each rule waits its median reply time.
TEST(ScriptLearner, KeepsFaultsAndTheMedianReplyTime)
{
    Recording recording;
    recording.connect(0)
        .send(10, "slow")
        .reply(40, "s") // 30 ms
        .send(100, "slow")
        .reply(112, "s") // 12 ms
        .send(200, "slow")
        .reply(210, "s") // 10 ms
        .send(300, "sum")
        .badReply(300.1, "no")
        .send(400, "noisy")
        .garbage(400.1, 7)
        .reply(400.1, "ok")
        .send(500, "bye")
        .reply(500.1, "bye")
        .deviceEnds(500.2, false)
        .connect(1000)
        .send(1010, "crash")
        .deviceEnds(1010.5, true);
    const LearnedScript learned = learn(recording);
    EXPECT_EQ(rules(learned.text),
              (std::vector<std::string>{"slow => {delay 12}s", "sum => {bad-checksum}no", "noisy => {garbage 7}ok",
                                        "bye => bye{close}", "crash => {none}{reset}"}));
    EXPECT_EQ(learned.summary.at(2), "faults kept: 1 answer with a wrong checksum, 1 answer after garbage, 1 "
                                     "connection the device closed, 1 connection the device reset");
    // The demo device reads the faults back as they were learned.
    Bytes wrong = frameOf("no");
    ++wrong[FrameHeader::CHECKSUM_OFFSET];
    const auto script = ReplyScript::parse(learned.text, nullptr);
    ASSERT_TRUE(script.has_value());
    DeviceSession session(*script, nullptr);
    const Bytes sum = frameOf("sum");
    const DeviceActions actions = session.receive(sum.data(), static_cast<int>(sum.size()));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].bytes, wrong);
    EXPECT_EQ(replay(learned.text, {"slow", "bye"}), (std::vector<std::string>{"<pause 12>", "s", "bye", "<close>"}));
}

// Frames the device sends on its own at a steady pace become an every rule with that period, counted when
// they count; they are no part of the answers that fall between them. A greeting before any command,
// sent once, is counted as skipped.
TEST(ScriptLearner, FramesOnAScheduleBecomeEveryRules)
{
    Recording recording;
    recording.connect(0).reply(1, "hello");
    for (int i = 1; i <= 8; ++i) {
        recording.reply(i * 250.0 + (i == 3 ? 0.6 : 0), "tick " + std::to_string(i));
        // A command between the ticks, at another pace, whose answer is its own.
        recording.send(i * 250.0 + 90 + i * 17, "read").reply(i * 250.0 + 90.2 + i * 17, "21");
    }
    recording.stop(2300);
    const LearnedScript learned = learn(recording);
    EXPECT_EQ(rules(learned.text), (std::vector<std::string>{"every 250ms => tick {count}", "read => 21"}));
    EXPECT_EQ(learned.summary.at(2), "periodic: \"tick #\" every 250 ms (8 frames)");
    EXPECT_NE(std::find(learned.summary.begin(), learned.summary.end(),
                        "skipped: 1 device frames before any command and not on a schedule (a greeting, say)"),
              learned.summary.end());
}

// Told apart by how their time since the last command spreads: ticks that fall anywhere between the
// commands of a fast poller are on a schedule, though none came before the first command; the second
// frame of a slow poller's answer, as regular as the ticks but always as long after its command, is part
// of the answer.
TEST(ScriptLearner, ScheduleOrAnswerIsToldByTheTimeSinceTheCommand)
{
    Recording fast;
    fast.connect(0);
    int tick = 0;
    for (double t = 0; t < 1000; t += 7) {
        fast.send(t, "read").reply(t + 0.2, "21");
        // A tick each 100 ms, landing wherever it lands between two commands.
        if (static_cast<int>((t + 7) / 100) > static_cast<int>(t / 100) && t + 7 < 1000)
            fast.reply(std::floor((t + 7) / 100) * 100, "tick " + std::to_string(++tick));
    }
    fast.stop(1000);
    EXPECT_EQ(rules(learn(fast, "fast.jsonl").text),
              (std::vector<std::string>{"every 100ms => tick {count}", "read => 21"}));

    Recording slow;
    slow.connect(0);
    for (int i = 0; i < 10; ++i)
        slow.send(i * 100.0 + 5, "status").reply(i * 100.0 + 5.2, "a").reply(i * 100.0 + 5.4, "b");
    slow.stop(1000);
    EXPECT_EQ(rules(learn(slow, "slow.jsonl").text), (std::vector<std::string>{"status => a{then}b"}));
}

// Whatever the bytes of a command or a reply, the script gives them back exactly: text that would read as
// a comment, a pattern, `*`, `every`, an arrow, a word in braces, a group, spaces at the ends, line
// breaks, bytes that are not UTF-8, Chinese and a zero byte inside a reply.
TEST(ScriptLearner, ScriptTextGivesBackEveryByte)
{
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"#not a comment", "{count}"},
        {"/^a/ => b", "\\1 and \\0"},
        {"*", " padded "},
        {"every 5s", "line\r\nbreak\ttab \"quoted\""},
        {" both ends ", std::string("\x80\xFF\xC3", 3)},
        {"温度?", std::string("温度=21\0after", 15)},
        {"a => b => c", "{next} {then}"},
        {"{braces}", "\xE2\x80\xA8 and \xC2\x85"},
    };
    Recording recording;
    recording.connect(0);
    double at = 10;
    for (const auto& [command, reply] : exchanges) {
        recording.send(at, command).reply(at + 0.1, reply);
        at += 200;
    }
    recording.stop(at);
    const LearnedScript learned = learn(recording);
    std::vector<std::string> commands, expected;
    for (const auto& [command, reply] : exchanges) {
        commands.push_back(command);
        expected.push_back(reply);
    }
    EXPECT_EQ(replay(learned.text, commands), expected) << learned.text;
    EXPECT_EQ(rules(learned.text).size(), exchanges.size()) << learned.text;
    // Chinese stays readable; only what would break the line is escaped.
    EXPECT_NE(learned.text.find("温度? => 温度=21\\x00after"), std::string::npos) << learned.text;
}

// A recording the learner cannot make a script of says what it holds, never an empty script.
TEST(ScriptLearner, SaysWhyNothingCanBeLearned)
{
    Recording twoDevices;
    twoDevices.connect(0, "10.0.0.7:8899").send(1, "a").reply(2, "b").stop(3);
    twoDevices.connect(10, "10.0.0.8:8899").send(11, "a").reply(11.1, "c").stop(13);
    twoDevices.connect(20, "10.0.0.8:8899").send(21, "a").stop(22);
    Recording noFrames;
    noFrames.connect(0).garbage(1, 30).stop(2);
    struct Case {
        const char* name;
        std::string path;
        std::string device;
        std::string error;
    };
    const Case cases[] = {
        {"severalDevices", twoDevices.write("two.jsonl"), "",
         "two.jsonl holds conversations with 2 devices: 10.0.0.7:8899 (1 connection) 10.0.0.8:8899 (2 "
         "connections); name one with --device ADDRESS"},
        {"noFrame", noFrames.write("none.jsonl"), "", "none.jsonl holds no frame of this protocol"},
        {"notARecording", testdevice::TestPath("missing.jsonl"), "", "cannot read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        LearnOptions options;
        options.device = c.device;
        EXPECT_FALSE(LearnScript(c.path, options, &error).has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // One device named: its conversations alone.
    const LearnedScript one = learn(twoDevices, "two-again.jsonl", "10.0.0.8");
    EXPECT_EQ(rules(one.text), (std::vector<std::string>{"a => c {next} {none}"}));
}
