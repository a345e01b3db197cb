// Command sets: how a set file reads, and the runner playing one against fake devices on loopback
// addresses of their own (127.0.5.30 and up).

#include "command_set.h"
#include "fake_device.h"
#include "loopback.h"
#include "pattern_cases.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;

namespace {

// The error is compared in full, so rewording a parser message means changing its case here too.
struct ParseCase {
    const char* name;
    const char* text;
    const char* error; // nullptr when the text must read
};

class CommandSetParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandSetParseTest, ReadsWhatIsWrittenAndNamesTheLineOfAFault)
{
    std::string error;
    const auto steps = ParseCommandSet(GetParam().text, &error);
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(steps) << error;
        // What is written out reads back as the same steps.
        std::string again;
        for (const CommandStep& step : *steps)
            again += FormatCommandStep(step) + "\n";
        const auto reread = ParseCommandSet(again, &error);
        ASSERT_TRUE(reread) << again << error;
        ASSERT_EQ(reread->size(), steps->size());
        for (std::size_t i = 0; i < steps->size(); ++i) {
            EXPECT_EQ((*reread)[i].bytes, (*steps)[i].bytes) << again;
            EXPECT_EQ((*reread)[i].pattern, (*steps)[i].pattern);
            EXPECT_EQ((*reread)[i].times, (*steps)[i].times);
            EXPECT_EQ((*reread)[i].every, (*steps)[i].every);
            EXPECT_EQ((*reread)[i].duration, (*steps)[i].duration);
            EXPECT_EQ((*reread)[i].series, (*steps)[i].series);
            EXPECT_EQ((*reread)[i].bound.text(), (*steps)[i].bound.text());
            EXPECT_EQ((*reread)[i].hold, (*steps)[i].hold);
        }
    } else {
        EXPECT_FALSE(steps);
        EXPECT_EQ(error, GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandSet, CommandSetParseTest,
    testing::Values(
        ParseCase{"everyKind",
                  "# a device's commands\n\nsend: MCU+\r\nwait timeout=200: ^OK\npause: 50\nhex: 4D 43 55 2B\n"
                  "raw: 18 96 18 20 05\nsend name=poll every=50 times=20: STATUS?\\r\\n\nsend every=10: x: y\n",
                  nullptr},
        ParseCase{"noColon", "send MCU+\n", "line 1: no ':' after the step's kind"},
        ParseCase{"unknownKind", "\n# c\nshout: hi\n",
                  "line 3: unknown step 'shout' (send, hex, raw, wait, pause, heartbeat or series)"},
        ParseCase{"series",
                  "series: temp=(?P<temp>-?\\d+(\\.\\d+)?)C\nwait series=temp <= 80 timeout=10000 for=3000\n"
                  "wait name=cool series=temp>-0.5e1\nwait series=reply_ms != 0x1F timeout=50\n",
                  nullptr},
        ParseCase{"seriesWithoutName", "series: temp=(-?\\d+)\n",
                  "line 1: a series needs a named group, such as (?P<temp>-?\\d+(\\.\\d+)?), in 'temp=(-?\\d+)'"},
        ParseCase{"seriesWaitWithoutBound", "wait series=temp timeout=100\n",
                  "line 1: a series wait is 'wait series=NAME OP NUMBER timeout=MS for=MS' (OP one of < <= > >= == "
                  "!=), as in 'wait series=temp <= 80 timeout=10000'"},
        ParseCase{"seriesWaitNotANumber", "wait series=temp <= 8O\n",
                  "line 1: a series wait is 'wait series=NAME OP NUMBER timeout=MS for=MS' (OP one of < <= > >= == "
                  "!=), as in 'wait series=temp <= 80 timeout=10000'"},
        ParseCase{"seriesWaitHoldsLongerThanItWaits", "wait series=temp < 1 timeout=100 for=200\n",
                  "line 1: for=200 is longer than the wait's timeout (100 ms)"},
        ParseCase{"seriesWaitBadOption", "wait series=temp < 1 every=5\n",
                  "line 1: 'every=5' is not an option of a series wait (name=, timeout=, for=)"},
        ParseCase{"heartbeat", "heartbeat every=1000 timeout=500: PING\\r\\n => ^PONG\nheartbeat: x => y\n", nullptr},
        ParseCase{"heartbeatWithoutArrow", "heartbeat: PING\n",
                  "line 1: a heartbeat needs ' => ' between the frame and the reply's pattern"},
        ParseCase{"heartbeatLongerWaitThanBeat", "heartbeat every=100 timeout=500: a => b\n",
                  "line 1: a heartbeat's timeout (500 ms) must not be longer than its interval (100 ms)"},
        ParseCase{"heartbeatBadOption", "heartbeat every=0: a => b\n",
                  "line 1: 'every=0' is not an option of heartbeat (every=MS, timeout=MS, 1 ms to a day)"},
        ParseCase{"heartbeatBadPattern", "heartbeat: a => (x\n",
                  "line 1: '(x' is not a pattern: missing closing parenthesis at offset 2"},
        ParseCase{"badOption", "send every=fast: x\n", "line 1: 'every=fast' is not an option of send"},
        ParseCase{"optionOfAnotherKind", "pause timeout=5: 10\n", "line 1: 'timeout=5' is not an option of pause"},
        ParseCase{"waitOfNoTime", "wait timeout=0: ^OK\n",
                  "line 1: 'timeout=0': a wait takes at least 1 ms (without timeout=, 5000 ms)"},
        ParseCase{"badHex", "hex: 4D 4\n", "line 1: '4D 4' is not hex byte pairs"},
        ParseCase{"badEscape", "send: a\\xZZ\n", "line 1: a \\x escape needs two hex digits"},
        ParseCase{"badPattern", "wait: (unclosed\n",
                  "line 1: '(unclosed' is not a pattern: missing closing parenthesis at offset 9"},
        ParseCase{"badPause", "pause: soon\n", "line 1: pause takes milliseconds, not 'soon'"},
        // Times have a range, so no deadline can overflow.
        ParseCase{"pauseTooLong", "pause: 86400001\n", "line 1: pause: at most 86400000 ms (a day)"},
        ParseCase{"everyTooLong", "send every=99999999999999: x\n",
                  "line 1: 'every=99999999999999': at most 86400000 ms (a day)"},
        ParseCase{"timeoutTooLong", "wait timeout=18446744073709551615: x\n",
                  "line 1: 'timeout=18446744073709551615': at most 86400000 ms (a day)"},
        // A byte order mark is skipped, as the console skips it; text that is not UTF-8 is refused.
        ParseCase{"byteOrderMark", "\xEF\xBB\xBFsend: MCU+\n", nullptr},
        ParseCase{"notUtf8", "send: ok\nsend: caf\xE9\n", "line 2: byte 10 is not UTF-8"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The space after the colon is not part of the payload, and the escapes become the single bytes 0D
// and 0A. Without options a send happens once, while times == 0 stands for no limit. label() takes
// a zero-based index and prints it one higher, so index 2 reads as step 3; the line number comes
// from the step itself.
TEST(CommandSet, ReadsPayloadsOptionsAndDefaults)
{
    std::string error;
    const auto steps = ParseCommandSet("send: a\\r\\n\nsend every=50: b\nwait: ^OK\nhex: 4d 43\n", &error);
    ASSERT_TRUE(steps) << error;
    EXPECT_EQ((*steps)[0].bytes, (Bytes{'a', '\r', '\n'}));
    EXPECT_EQ((*steps)[0].times, 1u);
    EXPECT_EQ((*steps)[1].times, 0u) << "every without times repeats until stopped";
    EXPECT_EQ((*steps)[2].duration, DEFAULT_WAIT_LIMIT);
    EXPECT_EQ((*steps)[2].label(2), "step 3 (line 3)");
    EXPECT_EQ((*steps)[3].bytes, (Bytes{0x4D, 0x43}));
}

class RunnerTest : public testing::Test {
protected:
    // A failed ASSERT here leaves only this helper, not the calling test. connect() on the
    // conversation returns something that tests false on success, hence ASSERT_FALSE.
    void connect(FakeDevice& device)
    {
        ASSERT_TRUE(device.listening());
        ASSERT_FALSE(m_conversation.connect(device.address(), device.address() + ":8899"));
        ASSERT_TRUE(device.accept());
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Text that does
    // not parse fails the test and yields an empty list.
    std::vector<CommandStep> steps(const std::string& text)
    {
        std::string error;
        auto parsed = ParseCommandSet(text, &error);
        EXPECT_TRUE(parsed) << error;
        return parsed ? *parsed : std::vector<CommandStep>{};
    }

    // The order matters: the conversation is built on the record and the runner on the
    // conversation. Members are destroyed in reverse, so each is gone before the one it uses.
    SessionRecord m_record;
    Conversation m_conversation{m_record};
    SequenceRunner m_runner{m_conversation};
};

TEST_F(RunnerTest, SendWaitSendRunsAndAStepWhoseReplyNeverComesStopsTheRun)
{
    FakeDevice device(Loopback("127.0.5.30"));
    connect(device);
    const auto set = steps("send: MCU+\nwait timeout=2000: ^OK\nsend: next\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    ASSERT_EQ(device.receive(24), frameOf("MCU+"));
    ASSERT_TRUE(device.send(frameOf("OK\r\n")));
    EXPECT_EQ(device.receive(24), frameOf("next"));
    EXPECT_TRUE(run.get().ok());

    // The reply is not the one waited for: the run stops at the wait and says what came instead.
    const auto failing = steps("send: MCU+\nwait timeout=200: ^OK\nsend: never\n");
    run = std::async(std::launch::async, [&] { return m_runner.run(failing); });
    ASSERT_EQ(device.receive(24), frameOf("MCU+"));
    ASSERT_TRUE(device.send(frameOf("ERR 5")));
    const RunOutcome outcome = run.get();
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut);
    EXPECT_EQ(outcome.step, 1u);
    EXPECT_EQ(outcome.message, "step 2 (line 2): no frame matching '^OK' within 200 ms; arrived: \"ERR 5\"");
    EXPECT_TRUE(device.quiet(100ms)) << "nothing after the failed step is sent";
    EXPECT_EQ(m_record.events().back().text(), outcome.message);
}

// The gate is asked before every send, not once a run: a reservation lost after the first send stops
// the run before the second.
// A heartbeat step beats for the rest of the run; a beat without its reply ends the connection, saying
// so, as the device's end would be (a reconnector then bridges it).
TEST_F(RunnerTest, AHeartbeatMissedEndsTheConnection)
{
    FakeDevice device(Loopback("127.0.5.50"));
    connect(device);
    const auto set = steps("heartbeat every=100 timeout=50: PING => ^PONG\npause: 1000\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    ASSERT_EQ(device.receive(24), frameOf("PING"));
    ASSERT_TRUE(device.send(frameOf("PONG 1")));
    // The second beat is not answered.
    ASSERT_EQ(device.receive(24), frameOf("PING"));
    EXPECT_TRUE(device.sawClose(2s));
    const RunOutcome outcome = run.get();
    EXPECT_EQ(outcome.result, RunOutcome::Result::Finished);
    std::vector<std::string> notes;
    LinkFailure ended;
    for (const SessionEvent& event : m_record.events()) {
        if (event.kind == EventKind::Note)
            notes.emplace_back(event.text());
        if (event.kind == EventKind::DeviceClosed)
            ended = event.failure();
    }
    EXPECT_EQ(notes, std::vector<std::string>{"heartbeat missed: no frame matching '^PONG' within 50 ms of \"PING\""});
    EXPECT_EQ(ended.error, LinkError::HeartbeatMissed);
    EXPECT_EQ(ended.describe(), "the device missed its heartbeat");
}

TEST_F(RunnerTest, TheSendGateIsAskedBeforeEverySend)
{
    FakeDevice device(Loopback("127.0.5.47"));
    connect(device);
    int asked = 0;
    m_runner.setSendGate([&] { return ++asked < 2; });
    const RunOutcome outcome = m_runner.run(steps("send: one\nsend: two\n"));
    EXPECT_EQ(outcome.result, RunOutcome::Result::Stopped);
    EXPECT_EQ(outcome.step, 1u);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(device.receive(23), frameOf("one"));
    EXPECT_TRUE(device.quiet(100ms)) << "the second send went out";
}

// A set's wait reads patterns as every front end does: the shared table, through a real connection.
TEST_F(RunnerTest, WaitsReadTheDialectTableAsPythonDoes)
{
    FakeDevice device(Loopback("127.0.5.36"));
    connect(device);
    for (const auto& c : testpatterns::DialectCases()) {
        SCOPED_TRACE("line " + std::to_string(c.line) + ": '" + c.pattern + "' in '" + c.text + "'");
        const auto set =
            steps("send: go\nwait timeout=" + std::string(c.matches ? "5000" : "100") + ": " + c.pattern + "\n");
        ASSERT_EQ(set.size(), 2u);
        ASSERT_EQ(set[1].pattern, c.pattern);
        auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
        ASSERT_EQ(device.receive(22), frameOf("go"));
        ASSERT_TRUE(device.send(frameOf(c.text)));
        const RunOutcome outcome = run.get();
        EXPECT_EQ(outcome.ok(), c.matches) << outcome.message;
    }
}

// A pattern that would backtrack for ever gives up on each text and says so; the wait still ends on time.
TEST_F(RunnerTest, AWaitOnARunawayPatternGivesUpAndSaysWhy)
{
    FakeDevice device(Loopback("127.0.5.37"));
    connect(device);
    const auto set = steps("send: go\nwait timeout=300: ^(\\w+\\s?)+$\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    ASSERT_EQ(device.receive(22), frameOf("go"));
    const std::string almost = std::string(61, 'a') + "!";
    ASSERT_TRUE(device.send(frameOf(almost)));
    const RunOutcome outcome = run.get();
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut);
    EXPECT_EQ(outcome.message, "step 2 (line 2): no frame matching '^(\\w+\\s?)+$' within 300 ms (pattern gave up "
                               "after 1000000 steps); arrived: \"" +
                                   almost + "\"");
}

// A wait takes only the frame it matched: one passed over is there for the next wait.
TEST_F(RunnerTest, AWaitConsumesOnlyTheFrameItMatched)
{
    FakeDevice device(Loopback("127.0.5.38"));
    connect(device);
    const auto set = steps("send: go\nwait timeout=3000: ^A\nwait timeout=3000: ^B\nwait timeout=100: ^A\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    ASSERT_EQ(device.receive(22), frameOf("go"));
    ASSERT_TRUE(device.send(concat({frameOf("B first"), frameOf("A second")})));
    const RunOutcome outcome = run.get();
    // The third wait fails: the A was taken by the first, the B by the second.
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut) << outcome.message;
    EXPECT_EQ(outcome.step, 3u);
    EXPECT_EQ(outcome.message, "step 4 (line 4): no frame matching '^A' within 100 ms; nothing arrived");
}

// A series wait reads the values its frames carry: the first point meeting the bound meets it, a
// frame whose checksum failed gives no point, and with for= the bound must hold over that long.
TEST_F(RunnerTest, ASeriesWaitIsMetByAPointThatMeetsItsBound)
{
    FakeDevice device(Loopback("127.0.5.52"));
    connect(device);
    const std::string series = "series: temp=(?P<temp>-?\\d+(\\.\\d+)?)C\n";
    auto run = std::async(std::launch::async, [&] {
        return m_runner.run(steps(series + "send: read temp\nwait series=temp <= 80 timeout=5000\nsend: cool\n"));
    });
    ASSERT_EQ(device.receive(29), frameOf("read temp"));
    Bytes badChecksum = frameOf("temp=20C");
    badChecksum[8] ^= 1;
    ASSERT_TRUE(device.send(concat({frameOf("temp=95.5C"), frameOf("no value"), badChecksum, frameOf("temp=79.5C")})));
    EXPECT_EQ(device.receive(24), frameOf("cool"));
    EXPECT_TRUE(run.get().ok());

    // Never met: the message says what the points were; the dropped frame's 20 is not one of them.
    run = std::async(std::launch::async, [&] {
        return m_runner.run(steps(series + "send: read temp\nwait series=temp < 50 timeout=300\nsend: never\n"));
    });
    ASSERT_EQ(device.receive(29), frameOf("read temp"));
    ASSERT_TRUE(device.send(concat({frameOf("temp=95.5C"), badChecksum, frameOf("temp=81C")})));
    RunOutcome outcome = run.get();
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut);
    EXPECT_EQ(outcome.step, 2u);
    EXPECT_EQ(outcome.message, "step 3 (line 3): series temp not < 50 within 300 ms; 2 points, the last 81");
    EXPECT_TRUE(device.quiet(100ms)) << "nothing after the failed step is sent";

    // A series the set does not have fails before anything is sent.
    outcome = m_runner.run(steps("send: x\nwait series=pressure > 1\n"));
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut);
    EXPECT_EQ(outcome.step, 1u);
    EXPECT_EQ(outcome.message, "line 2: no series 'pressure' (the series here: reply_ms)");
    EXPECT_TRUE(device.quiet(100ms));
}

TEST_F(RunnerTest, ASeriesWaitWithForNeedsTheBoundToHoldThatLong)
{
    FakeDevice device(Loopback("127.0.5.53"));
    connect(device);
    // The runner's own series count as the set's would.
    std::string error;
    m_runner.setSeries({*ParseSeriesPattern("v=(?P<v>\\d+)", &error)});
    const auto set = steps("send: go\nwait series=v >= 10 timeout=3000 for=300\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    ASSERT_EQ(device.receive(22), frameOf("go"));
    const auto sent = std::chrono::steady_clock::now();
    // Met, broken, then met for good: the hold counts from the last break.
    for (const char* value : {"v=12", "v=3", "v=11", "v=15", "v=14", "v=13"}) {
        ASSERT_TRUE(device.send(frameOf(value)));
        std::this_thread::sleep_for(120ms);
    }
    EXPECT_TRUE(run.get().ok());
    // From v=11 to v=13, three gaps of 120 ms: it cannot have been met before the sixth frame.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 5 * 120ms);

    run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    ASSERT_EQ(device.receive(22), frameOf("go"));
    ASSERT_TRUE(device.send(frameOf("v=12")));
    device.closeConnection();
    const RunOutcome outcome = run.get();
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut);
    EXPECT_EQ(outcome.message, "step 2 (line 2): series v did not stay >= 10 for 300 ms within 3000 ms; it held 0 ms "
                               "at most (the connection ended); 1 point, the last 12");
}

TEST_F(RunnerTest, AWaitIsAnsweredOnlyByFramesOfItsOwnRun)
{
    FakeDevice device(Loopback("127.0.5.35"));
    connect(device);
    ASSERT_TRUE(device.send(frameOf("OK from before")));
    const auto arrived = std::chrono::steady_clock::now() + 5s;
    while (m_record.stats().framesReceived == 0 && std::chrono::steady_clock::now() < arrived)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(m_record.stats().framesReceived, 1u);
    const RunOutcome outcome = m_runner.run(steps("wait timeout=100: ^OK\n"));
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut) << outcome.message;
}

TEST_F(RunnerTest, RepeatPutsEveryFrameOnTheWireAtItsPace)
{
    FakeDevice device(Loopback("127.0.5.31"));
    connect(device);
    const auto set = steps("send every=50 times=20: tick\n");
    const auto start = std::chrono::steady_clock::now();
    std::vector<RunProgress> seen;
    const RunOutcome outcome = m_runner.run(set, [&](const RunProgress& progress) { seen.push_back(progress); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.ok()) << outcome.message;
    Bytes expected;
    for (int i = 0; i < 20; ++i)
        expected = concat({expected, frameOf("tick")});
    EXPECT_EQ(device.receive(expected.size()), expected);
    EXPECT_TRUE(device.quiet(100ms));
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen.back().count, 20u);
    // Nineteen intervals lie between the first send and the last.
    EXPECT_GE(took, 19 * 50ms);
}

// A clock that never waits: every reading of the time moves it on (each send takes a while), and a
// wait jumps to the time asked for and notes it.
class SteppingClock : public RunnerClock {
public:
    explicit SteppingClock(std::chrono::microseconds step) : m_step(step) {}
    TimePoint now() override { return m_now += m_step; }
    bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint until,
                   const std::function<bool()>& done) override
    {
        if (done())
            return true;
        wakeUps.push_back(until);
        m_now = std::max(m_now, until);
        return done();
    }
    std::vector<TimePoint> wakeUps;

private:
    std::chrono::microseconds m_step;
    TimePoint m_now{};
};

// The repeat schedule is anchored at the first send: however long each send and wake-up take, the n-th
// send is due n intervals after the first, not an interval after the one before.
TEST_F(RunnerTest, RepeatKeepsItsScheduleHoweverLongSendsTake)
{
    FakeDevice device(Loopback("127.0.5.43"));
    connect(device);
    SteppingClock clock(3ms);
    m_runner.setClock(&clock);
    std::vector<RunProgress> seen;
    const RunOutcome outcome = m_runner.run(steps("send every=10 times=6: tick\n"),
                                            [&](const RunProgress& progress) { seen.push_back(progress); });
    EXPECT_TRUE(outcome.ok()) << outcome.message;
    ASSERT_EQ(clock.wakeUps.size(), 5u);
    for (std::size_t i = 1; i < clock.wakeUps.size(); ++i)
        EXPECT_EQ(clock.wakeUps[i] - clock.wakeUps[i - 1], 10ms) << "wake-up " << i;
    // Progress tells the time since the run began, on the same clock.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_GE(seen.back().elapsed, 50ms);
    EXPECT_LT(seen.back().elapsed, 60ms);
    const Bytes tick = frameOf("tick");
    EXPECT_EQ(device.receive(6 * tick.size()), concat({tick, tick, tick, tick, tick, tick}));
}

TEST_F(RunnerTest, StopEndsARepeatWithinOneInterval)
{
    FakeDevice device(Loopback("127.0.5.32"));
    connect(device);
    const auto set = steps("send every=2000: tick\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    device.receive(24);
    const auto stopped = std::chrono::steady_clock::now();
    m_runner.stop();
    const RunOutcome outcome = run.get();
    // At once, not at the next send 2 s on; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_EQ(outcome.result, RunOutcome::Result::Stopped);
    EXPECT_EQ(outcome.message, "stopped at step 1 (line 1)");
    m_runner.reset();
    EXPECT_TRUE(m_runner.run(steps("send: again\n")).ok());
}

// Stop ends a send that waits for room at once: the device stopped reading, and the send would wait out
// its retry wait (3 s) and its limit (15 s).
TEST_F(RunnerTest, StopCancelsASendWaitingForRoom)
{
    FakeDevice device(Loopback("127.0.5.39")); // accepts, never reads
    connect(device);
    m_conversation.link().sendRetryWait = 10; // a send that waits would take 10 s
    const auto set = steps("send times=0: " + std::string(MAX_SEND_PAYLOAD, 'x') + "\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    // Loopback's buffers fill within milliseconds; then a send waits for room.
    std::this_thread::sleep_for(1s);
    const auto stopped = std::chrono::steady_clock::now();
    m_runner.stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_EQ(run.get().result, RunOutcome::Result::Stopped);
}

TEST_F(RunnerTest, HexPayloadsAndRawBytesGoOutExactly)
{
    FakeDevice device(Loopback("127.0.5.33"));
    connect(device);
    EXPECT_TRUE(m_runner.run(steps("hex: 4D 43 55 2B\nraw: 01 02 03 04 05\n")).ok());
    EXPECT_EQ(device.receive(24 + 5), concat({frameOf("MCU+"), Bytes{1, 2, 3, 4, 5}}));
    EXPECT_TRUE(device.quiet(100ms));
    const auto events = m_record.events();
    EXPECT_EQ(events.back().kind, EventKind::BytesSent);
    EXPECT_EQ(events.back().bytes().size(), 5u);
}

TEST_F(RunnerTest, ADeadConnectionEndsTheRun)
{
    FakeDevice device(Loopback("127.0.5.34"));
    connect(device);
    const auto set = steps("send: one\nwait timeout=5000: ^OK\n");
    auto run = std::async(std::launch::async, [&] { return m_runner.run(set); });
    device.receive(23);
    device.closeConnection();
    const RunOutcome outcome = run.get();
    EXPECT_EQ(outcome.result, RunOutcome::Result::WaitTimedOut);
    EXPECT_NE(outcome.message.find("(the connection ended)"), std::string::npos) << outcome.message;
    const RunOutcome after = m_runner.run(steps("send: two\n"));
    EXPECT_EQ(after.result, RunOutcome::Result::NotConnected);
    EXPECT_EQ(after.message, "sending step 1 (line 1) failed: not connected");
}

} // namespace
