// velmora-cli against an in-process fake device and against the demo device, on 127.0.1.40 and up.

#include "velmora_cli.h"

#include "child_process.h"
#include "cli_transcript.h"
#include "device_lock.h"
#include "fake_device.h"
#include "loopback.h"
#include "memory_stream.h"
#include "pattern_cases.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;

namespace {

// Output captured in memory; read only after the program has returned.
class Capture : public MemoryStream {
public:
    // The lines after the two that say where the session connected.
    std::vector<std::string> exchange()
    {
        auto all = lines();
        // Removed only when both lines are there, so a session that never connected keeps its
        // first line and fails the comparison visibly.
        if (all.size() >= 2 && all[0].starts_with("! connecting to ") && all[1].starts_with("! connected to "))
            all.erase(all.begin(), all.begin() + 2);
        return all;
    }
    // The lines without their timestamps, which must be HH:MM:SS.mmm, and without the date lines.
    std::vector<std::string> lines()
    {
        // A line without a valid timestamp is kept with "unstamped: " in front, so it cannot equal
        // an expected line. The tests thus check the stamps without knowing the time.
        std::vector<std::string> result;
        std::istringstream stream(text());
        std::string line;
        const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d\d\d (.*)$)");
        while (std::getline(stream, line)) {
            std::smatch match;
            if (!std::regex_match(line, DATE_LINE))
                result.push_back(std::regex_match(line, match, stamped) ? match[1].str() : "unstamped: " + line);
        }
        return result;
    }
    inline static const std::regex DATE_LINE{R"(^# \d{4}-\d\d-\d\d, local time UTC[+-]\d{4}$)"};
};

// status must stay the last member. Members are destroyed in reverse order, and a future from
// std::async waits for its thread, so the program has ended before the streams it writes to go
// away, even when a failed ASSERT leaves the test early.
struct CliRun {
    Capture out;
    Capture err;
    std::future<int> status;
};

// Starts the program on its own thread, so the test can play the device meanwhile.
void start(CliRun& run, std::vector<std::string> arguments, std::FILE* in = nullptr)
{
    // The thread keeps a reference to run, which must therefore stay where it is until status is
    // ready; the arguments are moved into the lambda and need no such care. A null in means the
    // test program's own standard input.
    run.status = std::async(std::launch::async, [&run, arguments = std::move(arguments), in] {
        return RunCli(arguments, in != nullptr ? in : stdin, run.out.stream(), run.err.stream());
    });
}

TEST(Cli, TranscribesCommandsAndRepliesInBothDirections)
{
    FakeDevice device(Loopback("127.0.1.40"));
    CliRun run;
    start(run, {"--wait", "0.3", Loopback("127.0.1.40"), "MCU+", "状态"});
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(24 + 26), concat({frameOf("MCU+"), frameOf("状态")}));
    ASSERT_TRUE(device.send(concat({frameOf("OK\r\n"), frameOf(std::string_view("ab\0c", 4))})));
    ASSERT_EQ(run.status.get(), CliSuccess);
    EXPECT_EQ(run.out.lines(), (std::vector<std::string>{Loopback("! connecting to 127.0.1.40:8899"),
                                                         Loopback("! connected to 127.0.1.40:8899"), "> 4 \"MCU+\"",
                                                         "> 6 \"状态\"", "< 4 \"OK\\r\\n\"", "< 4 \"ab\""}));
    EXPECT_TRUE(device.sawClose());
}

TEST(Cli, ReportsEverythingTheReceiverDrops)
{
    FakeDevice device(Loopback("127.0.1.41"));
    CliRun run;
    start(run, {"--wait", "0.3", "--hex", Loopback("127.0.1.41"), "x"});
    ASSERT_TRUE(device.accept());
    device.receive(21);
    ASSERT_TRUE(device.send(concat({withBadChecksum(frameOf("abc")), frameOf("y")})));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(device.send(Bytes{'j', 'u', 'n', 'k'}));
    ASSERT_EQ(run.status.get(), CliSuccess);
    EXPECT_EQ(run.out.exchange(),
              (std::vector<std::string>{
                  "> 1 \"x\" | 18 96 18 20 01 00 00 00 78 00 00 00 00 00 00 00 00 00 00 00 78",
                  "! dropped frame of 3 bytes: bad checksum: frame says 0x0000017C, payload sums to 0x00000126 | "
                  "18 96 18 20 03 00 00 00 7C 01 00 00 00 00 00 00 00 00 00 00 61 62 63",
                  "< 1 \"y\" | 18 96 18 20 01 00 00 00 79 00 00 00 00 00 00 00 00 00 00 00 79",
                  "! discarded 4 bytes: no frame magic where a frame must start | 6A 75 6E 6B"}));
}

TEST(Cli, FindsFramesBehindGarbageUnlessToldToKeepStrictly)
{
    FakeDevice device(Loopback("127.0.1.48"));
    // A megabyte of noise and a little more, so no read is likely to start on a frame, then 200 frames
    // directly behind it.
    Bytes stream((1 << 20) + 7, 0x55);
    for (int i = 0; i < 200; ++i) {
        const Bytes frame = frameOf("reading " + std::to_string(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "--strict-sync" : "resynchronising");
        CliRun run;
        std::vector<std::string> arguments{"--wait", "0.3", Loopback("127.0.1.48")};
        if (strict)
            arguments.insert(arguments.begin(), "--strict-sync");
        start(run, arguments);
        ASSERT_TRUE(device.accept());
        ASSERT_TRUE(device.send(stream));
        ASSERT_EQ(run.status.get(), CliSuccess);
        const auto lines = run.out.exchange();
        const auto received =
            std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("< "); });
        if (strict) {
            // Frames are looked for only where a read starts; these rarely start on one.
            EXPECT_LT(received, 200);
            continue;
        }
        // The noise comes first, in runs of at most MAX_DISCARD_RUN bytes, every byte of it counted.
        std::size_t discarded = 0;
        std::size_t runs = 0;
        const std::string prefix = "! discarded ";
        while (runs < lines.size() && lines[runs].starts_with(prefix)) {
            EXPECT_TRUE(lines[runs].ends_with(" bytes: no frame magic where a frame must start")) << lines[runs];
            discarded += std::stoul(lines[runs].substr(prefix.size()));
            ++runs;
        }
        EXPECT_EQ(discarded, (1u << 20) + 7);
        ASSERT_EQ(lines.size(), runs + 200);
        EXPECT_EQ(received, 200);
        EXPECT_EQ(lines[runs], "< 9 \"reading 0\"");
        EXPECT_EQ(lines.back(), "< 11 \"reading 199\"");
    }
}

TEST(Cli, ReadsCommandsFromStandardInputAndWritesTheLog)
{
    FakeDevice device(Loopback("127.0.1.42"));
    const std::string input = "first\r\n\nsecond\nlast";
    std::FILE* in = OpenInput(input);
    const std::string logPath = testdevice::TestPath("cli_transcript.log");
    CliRun run;
    start(run, {"--wait", "0.2", "--log", logPath, Loopback("127.0.1.42")}, in);
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(25 + 26 + 24), concat({frameOf("first"), frameOf("second"), frameOf("last")}));
    ASSERT_EQ(run.status.get(), CliSuccess);
    std::fclose(in);
    const std::string text = run.out.text();
    EXPECT_EQ(run.out.exchange(), (std::vector<std::string>{"> 5 \"first\"", "> 6 \"second\"", "> 4 \"last\""}));
    std::ifstream log(logPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), text);
}

TEST(Cli, NotesWhenTheDeviceHangsUp)
{
    FakeDevice device(Loopback("127.0.1.43"));
    CliRun run;
    start(run, {"--wait", "30", Loopback("127.0.1.43"), "bye"});
    ASSERT_TRUE(device.accept());
    device.receive(23);
    device.closeConnection();
    ASSERT_EQ(run.status.wait_for(5s), std::future_status::ready); // not the 30-second quiet period
    EXPECT_EQ(run.status.get(), CliSuccess);
    EXPECT_EQ(run.out.exchange().back(), "! connection closed by the device");
}

TEST(Cli, FailedSendEndsTheSessionAndIsTranscribed)
{
    FakeDevice device(Loopback("127.0.1.47"));
    InputPipe input;
    ASSERT_NE(input.reader(), nullptr);
    CliRun run;
    start(run, {"--wait", "0.1", Loopback("127.0.1.47")}, input.reader());
    ASSERT_TRUE(input.write("one\n"));
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(23), frameOf("one"));
    device.closeConnection();
    std::this_thread::sleep_for(300ms); // the receive thread sees the hang-up and closes its socket
    ASSERT_TRUE(input.write("two\nthree\n"));
    input.closeWriter();
    EXPECT_EQ(run.status.get(), CliSendFailed);
    const auto lines = run.out.exchange();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"> 3 \"one\"", "! connection closed by the device",
                                        "! sending failed: 3 \"two\": not connected"}));
    EXPECT_EQ(run.err.text(), "velmora-cli: sending command 2 failed: not connected\n");
}

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ExitCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class CliExitTest : public testing::TestWithParam<ExitCase> {};

TEST_P(CliExitTest, FailsWithItsOwnCodeAndOneLine)
{
    FakeDevice device(Loopback("127.0.1.44")); // for the cases that get as far as sending
    Capture out;
    Capture err;
    const int status = RunCli(GetParam().arguments, stdin, out.stream(), err.stream());
    EXPECT_EQ(status, GetParam().status);
    const std::string message = err.text();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliExitTest,
    testing::Values(
        ExitCase{"noAddress", {"--hex"}, CliBadArguments, "no device address"},
        ExitCase{"unknownOption", {"--fast", Loopback("127.0.1.44")}, CliBadArguments, "unknown option '--fast'"},
        ExitCase{"badWait", {"--wait", "soon", Loopback("127.0.1.44")}, CliBadArguments, "--wait"},
        ExitCase{"unwritableLog",
                 {"--log", "/nonexistent/dir/log", Loopback("127.0.1.44")},
                 CliBadArguments,
                 "cannot write the log file /nonexistent/dir/log: No such file or directory"},
        ExitCase{"repeatWithASpace", {"--repeat", " 5", Loopback("127.0.1.44")}, CliBadArguments, "not ' 5'"},
        ExitCase{"repeatWithASign", {"--repeat", "+5", Loopback("127.0.1.44")}, CliBadArguments, "not '+5'"},
        ExitCase{"hexAndRaw",
                 {"--payload-hex", "--raw", Loopback("127.0.1.44"), "41"},
                 CliBadArguments,
                 "--payload-hex and --raw cannot be given together"},
        ExitCase{"nothingListens",
                 {Loopback("127.0.1.45"), "x"},
                 CliConnectFailed,
                 Loopback("cannot connect to 127.0.1.45")},
        ExitCase{"notAnAddress", {"a b", "x"}, CliBadArguments, "not an address: 'a b'"},
        ExitCase{"badHexCommand",
                 {"--payload-hex", Loopback("127.0.1.44"), "4D 4"},
                 CliBadArguments,
                 "command 1: '4D 4' is not hex byte pairs"},
        ExitCase{"badExpectation",
                 {"--expect", "(", Loopback("127.0.1.44"), "x"},
                 CliBadArguments,
                 "command 1: '(' is not a pattern: missing closing parenthesis at offset 1"},
        ExitCase{"setWithCommands",
                 {"--set", "f", Loopback("127.0.1.44"), "x"},
                 CliBadArguments,
                 "--set runs the file's steps: no commands after ADDRESS"},
        ExitCase{"repeatZero", {"--repeat", "0", Loopback("127.0.1.44")}, CliBadArguments, "--repeat takes a count"},
        ExitCase{"unreadableSet",
                 {"--set", "/nonexistent/set.txt", Loopback("127.0.1.44")},
                 CliBadArguments,
                 "cannot read the command set /nonexistent/set.txt"},
        ExitCase{"setIsAFolder",
                 {"--set", testing::TempDir(), Loopback("127.0.1.44")},
                 CliBadArguments,
                 "cannot read the command set "},
        ExitCase{"emptySetName", {"--set=", Loopback("127.0.1.44")}, CliBadArguments, "'--set' needs a file name"},
        ExitCase{"emptyCaptureName",
                 {"--pcap", "", Loopback("127.0.1.44"), "x"},
                 CliBadArguments,
                 "'--pcap' needs a file name"},
        // A set's steps say what to expect; an --expect beside it would be ignored, so it is refused.
        ExitCase{"setWithExpect",
                 {"--set", "f", "--expect", "^OK", Loopback("127.0.1.44")},
                 CliBadArguments,
                 "--set runs the file's steps as written"},
        ExitCase{"setWithRaw", {"--raw", "--set", "f", Loopback("127.0.1.44")}, CliBadArguments, "do not apply"},
        ExitCase{"commandTooLong",
                 {"--wait", "0", Loopback("127.0.1.44"), "ok", std::string(4077, 'x')},
                 CliSendFailed,
                 "command 2 not sent: 4077 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, ResolvesAHostNameAndSaysWhichAddressItUsed)
{
    // localhost is 127.0.0.1, which other programs may use on port 8899: this test takes a free port.
    FakeDevice device("127.0.0.1", 16, 0);
    ASSERT_TRUE(device.listening());
    const std::string port = std::to_string(device.port());
    CliRun run;
    start(run, {"--wait", "0.2", "--port", port, "localhost", "MCU+"});
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
    ASSERT_EQ(run.status.get(), CliSuccess);
    // Where localhost is ::1 as well, that address is tried first, refused and recorded: left out here.
    std::vector<std::string> lines;
    for (const std::string& line : run.out.lines())
        if (line.find("[::1]:" + port) == std::string::npos)
            lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    // The transcript begins with the date its times of day belong to.
    const std::string first = run.out.text().substr(0, run.out.text().find('\n'));
    EXPECT_TRUE(std::regex_match(first, Capture::DATE_LINE)) << first;
    EXPECT_EQ(lines[0], "! connecting to 127.0.0.1:" + port + " (localhost)");
    EXPECT_EQ(lines[1], "! connected to 127.0.0.1:" + port + " (localhost)");
}

TEST(Cli, EndsAsSoonAsTheDeviceCloses)
{
    FakeDevice device(Loopback("127.0.1.49"));
    CliRun run;
    start(run, {"--wait", "30", Loopback("127.0.1.49"), "bye"});
    ASSERT_TRUE(device.accept());
    device.receive(23);
    const auto closed = std::chrono::steady_clock::now();
    device.closeConnection();
    ASSERT_EQ(run.status.wait_for(5s), std::future_status::ready);
    // Measured in microseconds by the benchmark; here only far from the 50 ms of polling and the 30 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 500ms);
    EXPECT_EQ(run.status.get(), CliSuccess);
}

TEST(Cli, JsonLinesCarryEveryEvent)
{
    FakeDevice device(Loopback("127.0.1.50"));
    const std::string path = testdevice::TestPath("cli.jsonl");
    CliRun run;
    start(run, {"--wait", "0.3", "--format", "jsonl", "-x", "--log", path, Loopback("127.0.1.50"), "MCU+"});
    ASSERT_TRUE(device.accept());
    device.receive(24);
    ASSERT_TRUE(device.send(concat({frameOf("OK"), withBadChecksum(frameOf("abc")), Bytes{1, 2, 3}})));
    ASSERT_EQ(run.status.get(), CliSuccess);
    EXPECT_NE(run.out.text().find(R"("hex":"18 96 18 20 04 00 00 00 10 01)"), std::string::npos);
#ifdef _WIN32
    GTEST_SKIP() << "Python, the judge of the JSON below, is not there under Wine";
#endif
    // Python's json module is the judge of what JSON is.
    const ProgramResult judged = RunProgram(
        "python3", {"-c", "import json,sys; print('|'.join(json.loads(l)['kind'] for l in open(sys.argv[1])))", path});
    ASSERT_EQ(judged.status, 0);
    EXPECT_EQ(judged.output, "connect-attempt|connected|sent|received|dropped|discarded\n");
}

struct AddressCase {
    const char* name;
    std::string address;
};

// The address is the only thing that varies. Several of the texts begin with the address the
// test's device listens on, so a parser that ignored what follows it would reach that device.
class CliAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(CliAddressTest, TextThatIsNoAddressIsRefusedBeforeAnySocket)
{
    FakeDevice device(Loopback("127.0.1.51"));
    Capture out;
    Capture err;
    EXPECT_EQ(RunCli({GetParam().address, "x"}, stdin, out.stream(), err.stream()), CliBadArguments);
    EXPECT_EQ(err.text(), "velmora-cli: not an address: '" + GetParam().address + "'\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(device.accept(100ms));
}

INSTANTIATE_TEST_SUITE_P(Cli, CliAddressTest,
                         testing::Values(AddressCase{"empty", ""}, AddressCase{"partTooLarge", "300.1.1.1"},
                                         AddressCase{"trailingText", Loopback("127.0.1.51 garbage")},
                                         AddressCase{"trailingDot", Loopback("127.0.1.51.")},
                                         AddressCase{"broadcast", "255.255.255.255"},
                                         AddressCase{"punctuation", Loopback("127.0.1.51;x")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, InvalidUtf8FromInputIsEscapedAndRefusedCommandsAreTranscribed)
{
    FakeDevice device(Loopback("127.0.1.52"));
    const std::string input = "ok\nbad \xFF\xC3 end\n" + std::string(4077, 'y') + "\n";
    std::FILE* in = OpenInput(input);
    const std::string logPath = testdevice::TestPath("cli_refused.log");
    CliRun run;
    start(run, {"--wait", "0.1", "--log", logPath, Loopback("127.0.1.52")}, in);
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(22 + 30), concat({frameOf("ok"), frameOf("bad \xFF\xC3 end")}));
    EXPECT_EQ(run.status.get(), CliSendFailed);
    std::fclose(in);
    const std::vector<std::string> expected{"> 2 \"ok\"", "> 10 \"bad \\xFF\\xC3 end\"",
                                            "! command 3 not sent: 4077 bytes, at most 4076 fit a frame"};
    EXPECT_EQ(run.out.exchange(), expected);
    std::ifstream log(logPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), run.out.text());
}

TEST(Cli, TimeoutEndsASessionTheDeviceKeepsBusy)
{
    FakeDevice device(Loopback("127.0.1.53"));
    CliRun run;
    start(run, {"--wait", "1", "--timeout", "0.5", Loopback("127.0.1.53")}, nullptr);
    ASSERT_TRUE(device.accept());
    // A reply every 50 ms: the quiet period never elapses.
    const auto start = std::chrono::steady_clock::now();
    while (run.status.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() - start < 5s)
        device.send(frameOf("tick"));
    EXPECT_EQ(run.status.get(), CliTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(run.out.exchange().back(), "! session ended by --timeout after 0.5 s") << run.out.text();
}

// Every expectation met: a device that keeps talking does not fail the run, which ends --wait later.
TEST(Cli, AChattyDeviceCannotFailARunWhoseExpectationsWereMet)
{
    FakeDevice device(Loopback("127.0.1.78"));
    CliRun run;
    start(run, {"--wait", "0.2", "--timeout", "20", Loopback("127.0.1.78"), "MCU+=>^OK"}, nullptr);
    ASSERT_TRUE(device.accept());
    ASSERT_EQ(device.receive(24), frameOf("MCU+"));
    ASSERT_TRUE(device.send(frameOf("OK")));
    const auto start = std::chrono::steady_clock::now();
    while (run.status.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() - start < 15s)
        device.send(frameOf("tick"));
    EXPECT_EQ(run.status.get(), CliSuccess) << run.err.text();
    EXPECT_EQ(run.out.exchange().back(),
              "! every expectation met; the session ended 0.2 s after the last, the device still talking");
}

// When a send failed and the --timeout then ended the session, the earlier failure is the status.
TEST(Cli, FailedSendOutranksTheTimeoutInTheExitStatus)
{
    FakeDevice device(Loopback("127.0.1.62"));
    CliRun run;
    start(run, {"--wait", "1", "--timeout", "0.3", Loopback("127.0.1.62"), std::string(MAX_SEND_PAYLOAD + 1, 'x')},
          nullptr);
    ASSERT_TRUE(device.accept());
    const auto start = std::chrono::steady_clock::now();
    while (run.status.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() - start < 5s)
        device.send(frameOf("tick"));
    EXPECT_EQ(run.status.get(), CliSendFailed);
    EXPECT_TRUE(run.out.exchange().back().starts_with("! session ended by --timeout")) << run.out.text();
}

// A command line and what must come of it: either check accepts the parsed options, or check is
// empty and error is the exact message.
struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    std::function<bool(const CliOptions&)> check; // empty when the arguments must be refused
    const char* error = "";
};

void PrintTo(const OptionCase& c, std::ostream* out)
{
    *out << c.name;
}

class CliOptionTest : public testing::TestWithParam<OptionCase> {};

TEST_P(CliOptionTest, ReadsOptionsTheWayUnixToolsDo)
{
    std::string error;
    const auto options = ParseCliArguments(GetParam().arguments, &error);
    // An empty std::function converts to false, which is how a case says that its arguments must
    // be refused.
    if (!GetParam().check) {
        ASSERT_FALSE(options.has_value());
        EXPECT_EQ(error, GetParam().error);
        return;
    }
    ASSERT_TRUE(options.has_value()) << error;
    EXPECT_TRUE(GetParam().check(*options));
}

using Commands = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cli, CliOptionTest,
    testing::Values(
        OptionCase{"defaults",
                   {"h"},
                   [](const CliOptions& o) {
                       return o.waitSeconds == 2.0 && !o.timeoutSeconds && o.port == 8899 && !o.hex && !o.jsonLines &&
                              o.syncMode == SyncMode::Resynchronise && o.address == "h" && o.commandsFromInput;
                   }},
        OptionCase{"shortForms",
                   {"-w", "0.5", "-x", "-l", "f.log", "-p", "9000", "-t", "3", "-s", "h"},
                   [](const CliOptions& o) {
                       return o.waitSeconds == 0.5 && o.hex && o.logPath == "f.log" && o.port == 9000 &&
                              o.timeoutSeconds == 3.0 && o.syncMode == SyncMode::ByPosition;
                   }},
        OptionCase{
            "clusteredShortForms",
            {"-xs", "-w0", "h"},
            [](const CliOptions& o) { return o.hex && o.syncMode == SyncMode::ByPosition && o.waitSeconds == 0; }},
        OptionCase{"longFormsWithEquals",
                   {"--wait=1.5", "--format=jsonl", "--port=1", "h"},
                   [](const CliOptions& o) { return o.waitSeconds == 1.5 && o.jsonLines && o.port == 1; }},
        OptionCase{"commandsAfterTheAddressStayCommands",
                   {"-x", "h", "-w", "--hex", "--", "x"},
                   [](const CliOptions& o) {
                       return o.hex && o.waitSeconds == 2.0 && o.commands == Commands{"-w", "--hex", "--", "x"} &&
                              !o.commandsFromInput;
                   }},
        OptionCase{"doubleDashEndsOptions",
                   {"--", "-address-like", "cmd"},
                   [](const CliOptions& o) { return o.address == "-address-like" && o.commands == Commands{"cmd"}; }},
        OptionCase{"version", {"--version"}, [](const CliOptions& o) { return o.version; }},
        OptionCase{"help", {"-h"}, [](const CliOptions& o) { return o.help; }},
        OptionCase{"unknownLong", {"--fast", "h"}, {}, "unknown option '--fast'"},
        OptionCase{"unknownShort", {"-q", "h"}, {}, "unknown option '-q'"},
        OptionCase{"optionAfterTheAddressIsACommand",
                   {"h", "x", "--wait"},
                   [](const CliOptions& o) {
                       return o.commands == Commands{"x", "--wait"};
                   }},
        OptionCase{"missingValueBeforeAddress", {"--wait"}, {}, "option '--wait' needs a value"},
        OptionCase{"badWait", {"-w", "soon", "h"}, {}, "--wait takes a number of seconds, not 'soon'"},
        OptionCase{"negativeTimeout", {"--timeout=-1", "h"}, {}, "--timeout takes a number of seconds, not '-1'"},
        OptionCase{"portZero", {"-p", "0", "h"}, {}, "--port takes a port number from 1 to 65535, not '0'"},
        OptionCase{
            "portTooLarge", {"--port", "65536", "h"}, {}, "--port takes a port number from 1 to 65535, not '65536'"},
        OptionCase{"badFormat", {"-f", "xml", "h"}, {}, "--format takes text or jsonl, not 'xml'"},
        // Staying connected: without the option a run ends with its connection; a bare one tries for
        // as long as the run may last.
        OptionCase{"reconnectDefaults",
                   {"h"},
                   [](const CliOptions& o) { return !o.reconnectTries && o.keepAliveSeconds == 4; }},
        OptionCase{
            "reconnectUnbounded", {"--reconnect", "h"}, [](const CliOptions& o) { return o.reconnectTries == 0u; }},
        OptionCase{"reconnectTries",
                   {"--reconnect=5", "--keepalive", "10", "h"},
                   [](const CliOptions& o) { return o.reconnectTries == 5u && o.keepAliveSeconds == 10; }},
        OptionCase{"keepAliveOff", {"--keepalive=0", "h"}, [](const CliOptions& o) { return o.keepAliveSeconds == 0; }},
        OptionCase{"reconnectWaits",
                   {"--reconnect-wait", "250:5000", "h"},
                   [](const CliOptions& o) {
                       return o.reconnectFirstWait == std::chrono::milliseconds(250) &&
                              o.reconnectLongestWait == std::chrono::milliseconds(5000);
                   }},
        OptionCase{"reconnectWaitFirstOnly",
                   {"--reconnect-wait=50", "h"},
                   [](const CliOptions& o) {
                       return o.reconnectFirstWait == std::chrono::milliseconds(50) &&
                              o.reconnectLongestWait == std::chrono::milliseconds(2000);
                   }},
        OptionCase{"reconnectWaitBackwards",
                   {"--reconnect-wait=3000:1000", "h"},
                   {},
                   "--reconnect-wait takes FIRST[:LONGEST] in milliseconds (1 to 60000, FIRST no longer), not "
                   "'3000:1000'"},
        OptionCase{"reconnectZeroTries",
                   {"--reconnect=0", "h"},
                   {},
                   "--reconnect takes a number of tries from 1 to 999999999, not '0'"},
        OptionCase{"reconnectSigned",
                   {"--reconnect=+3", "h"},
                   {},
                   "--reconnect takes a number of tries from 1 to 999999999, not '+3'"},
        OptionCase{"keepAliveTooShort",
                   {"--keepalive", "2", "h"},
                   {},
                   "--keepalive takes 0 (off) or 4 to 86400 seconds, not '2'"},
        OptionCase{"noAddress", {"-x"}, {}, "no device address given"},
        OptionCase{"portInTheAddressWins",
                   {"-p", "9000", "device.lab:9100", "x"},
                   [](const CliOptions& o) { return o.address == "device.lab" && o.port == 9100; }},
        OptionCase{"badPortInTheAddress",
                   {"127.0.0.1:0"},
                   {},
                   "ADDRESS is a host or host:port (a port from 1 to 65535), not '127.0.0.1:0'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, HelpDescribesUsageAndExitCodes)
{
    Capture out;
    Capture err;
    // Help that was asked for is output, not an error: it goes to standard output and the run
    // succeeds.
    EXPECT_EQ(RunCli({"--help"}, stdin, out.stream(), err.stream()), CliSuccess);
    const std::string text = out.text();
    for (const char* expected : {"usage: velmora-cli", "--wait", "--hex", "--log", "standard input", "Exit status"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

TEST(Cli, TalksToTheDemoDevice)
{
    const std::string scriptPath = testdevice::TestPath("cli_script.txt");
    std::ofstream(scriptPath) << "MCU+ => OK\\r\\n\n";
    ChildProcess device(VELMORA_DEVICE_PATH, {"--address", Loopback("127.0.1.46"), "--script", scriptPath});
    ASSERT_TRUE(device.started());
    std::string output;
    for (int attempt = 0; attempt < 50 && output.empty(); ++attempt) {
        const ProgramResult run =
            RunProgram(VELMORA_CLI_PATH, {"--wait", "0.3", Loopback("127.0.1.46"), "MCU+", "ping"});
        output = run.status == 0 ? run.output : ""; // the device may still be starting
        if (output.empty())
            std::this_thread::sleep_for(20ms);
    }
    // Replies may arrive between the two sends; each direction keeps its own order.
    std::vector<std::string> sent;
    std::vector<std::string> received;
    std::istringstream lines(output);
    std::string line;
    const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d\d\d ([<>!] .*)$)");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, Capture::DATE_LINE))
            continue;
        ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
        if (match[1].str()[0] == '!')
            continue; // connecting, connected
        (match[1].str()[0] == '>' ? sent : received).push_back(match[1].str());
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"> 4 \"MCU+\"", "> 4 \"ping\""}));
    EXPECT_EQ(received, (std::vector<std::string>{"< 4 \"OK\\r\\n\"", "< 4 \"ping\""}));
}

// Series from a device that answers with known values: the CSV holds exactly those, in order, with the
// frames' times and numbers as the JSON lines have them; a frame that failed its checksum gives none.
TEST(Cli, SeriesCsvHoldsTheValuesTheDeviceSent)
{
    const std::string scriptPath = testdevice::TestPath("series_script.txt");
    std::ofstream(scriptPath) << "read temp => temp=20.5C {next} temp=21C {next} {bad-checksum}temp=99C {next} "
                                 "temp=-3.25C\n";
    ChildProcess device(VELMORA_DEVICE_PATH, {"--address", Loopback("127.0.1.54"), "--script", scriptPath});
    ASSERT_TRUE(device.started());
    const std::string csv = testdevice::TestPath("series.csv");
    ProgramResult run;
    for (int attempt = 0; attempt < 50; ++attempt) {
        run = RunProgram(VELMORA_CLI_PATH, {"--wait", "0.3", "-f", "jsonl", "--series",
                                            R"(temp=(?P<temp>-?\d+(\.\d+)?)C)", "--series-csv", csv, "--interval", "20",
                                            "--repeat", "4", Loopback("127.0.1.54"), "read temp"});
        if (run.status == 0)
            break;
        std::this_thread::sleep_for(20ms); // the device may still be starting
    }
    ASSERT_EQ(run.status, 0) << run.output;
    std::ifstream file(csv);
    std::vector<std::string> rows;
    for (std::string line; std::getline(file, line);)
        rows.push_back(line);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "time,epoch_us,series,value,connection,frame");
    // The received frames of the JSON lines, by their order in the record.
    std::vector<std::string> received;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"kind\":\"received\"") != std::string::npos)
            received.push_back(line);
    ASSERT_EQ(received.size(), 3u) << run.output;
    std::vector<std::string> temps;
    std::vector<std::string> replies;
    for (const std::string& row : std::vector<std::string>(rows.begin() + 1, rows.end())) {
        std::vector<std::string> fields;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, ',');)
            fields.push_back(cell);
        ASSERT_EQ(fields.size(), 6u) << row;
        EXPECT_EQ(fields[4], "1") << row;
        (fields[2] == "temp" ? temps : replies).push_back(fields[3] + "@" + fields[1]);
        EXPECT_TRUE(fields[2] == "temp" || fields[2] == "reply_ms") << row;
    }
    // Each value at its frame's time, as the JSON line of the frame says it.
    const auto epochOf = [](const std::string& line) {
        const std::size_t at = line.find("\"epoch_us\":") + 11;
        return line.substr(at, line.find(',', at) - at);
    };
    EXPECT_EQ(temps, (std::vector<std::string>{"20.5@" + epochOf(received[0]), "21@" + epochOf(received[1]),
                                               "-3.25@" + epochOf(received[2])}));
    EXPECT_EQ(replies.size(), 3u);
    // The JSON line of each frame carries its points too.
    EXPECT_NE(received[0].find("\"series\":{\"temp\":20.5,\"reply_ms\":"), std::string::npos) << received[0];
    EXPECT_NE(received[2].find("\"series\":{\"temp\":-3.25,"), std::string::npos) << received[2];
    EXPECT_EQ(received[0].back(), '}');
}

// velmora-cli with its errors, run again while the device it talks to is still starting (exit 3).
ProgramResult RunOnceConnected(const std::vector<std::string>& arguments)
{
    ProgramResult run;
    for (int attempt = 0; attempt < 50; ++attempt) {
        run = RunProgram(VELMORA_CLI_PATH, arguments, true);
        if (run.status != 3)
            break;
        std::this_thread::sleep_for(20ms);
    }
    return run;
}

// A set's series line serves its series waits and the CSV alike; the wait after the bad-checksum answer
// fails at its own step, exit 7, and the bad frame gives no point.
TEST(Cli, ASetsSeriesWaitPassesAndFailsAtItsStep)
{
    const std::string scriptPath = testdevice::TestPath("series_wait_script.txt");
    std::ofstream(scriptPath) << "read temp => temp=20.5C {next} temp=21C {next} {bad-checksum}temp=9C\n";
    const std::string setPath = testdevice::TestPath("series_wait.set");
    std::ofstream(setPath) << "series: temp=(?P<temp>-?\\d+(\\.\\d+)?)C\n"
                              "send: read temp\nwait series=temp <= 21 timeout=3000\n"
                              "send: read temp\nwait series=temp > 20.5 timeout=3000\n"
                              "send: read temp\nwait name=cooled series=temp < 10 timeout=300\n"
                              "send: never\n";
    ChildProcess device(VELMORA_DEVICE_PATH, {"--address", Loopback("127.0.1.55"), "--script", scriptPath});
    ASSERT_TRUE(device.started());
    const std::string csv = testdevice::TestPath("series_wait.csv");
    ProgramResult run = RunOnceConnected({"--series-csv", csv, "--set", setPath, Loopback("127.0.1.55")});
    ASSERT_EQ(run.status, 7) << run.output;
    EXPECT_NE(run.output.find("cooled: series temp not < 10 within 300 ms; no point of temp arrived"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("never"), std::string::npos) << run.output;
    std::ifstream file(csv);
    std::vector<std::string> temps;
    for (std::string line; std::getline(file, line);)
        if (line.find(",temp,") != std::string::npos)
            temps.push_back(line.substr(line.find(",temp,") + 6,
                                        line.find(',', line.find(",temp,") + 6) - line.find(",temp,") - 6));
    EXPECT_EQ(temps, (std::vector<std::string>{"20.5", "21"}));

    // A wait on a series the set does not have is refused before anything is connected.
    std::ofstream(setPath) << "send: read temp\nwait series=pressure > 1\n";
    run = RunProgram(VELMORA_CLI_PATH, {"--set", setPath, Loopback("127.0.1.55")}, true);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(": line 2: no series 'pressure' (the series here: reply_ms)"), std::string::npos)
        << run.output;
}

// --junit: a testcase a set step; the third fails, naming itself and what arrived instead (device text
// with markup and control bytes, carried as text); the fourth did not run; each testcase holds its own
// transcript lines; the suite names the device. The report is valid against the JUnit schema.
TEST(Cli, AJunitReportHasATestcaseAStepAndNamesTheFailingOne)
{
    const std::string scriptPath = testdevice::TestPath("junit_script.txt");
    std::ofstream(scriptPath) << "status => busy <script>alert(1)</script> ]]>\\x01\nMCU+ => OK\\r\\n\n";
    const std::string setPath = testdevice::TestPath("junit.set");
    std::ofstream(setPath) << "send: status\nsend: MCU+\nwait timeout=300: ^ready\nsend: bye\n";
    ChildProcess device(VELMORA_DEVICE_PATH, {"--address", Loopback("127.0.1.57"), "--script", scriptPath});
    ASSERT_TRUE(device.started());
    const std::string report = testdevice::TestPath("report.xml");
    const ProgramResult run = RunOnceConnected({"--junit", report, "--set", setPath, Loopback("127.0.1.57")});
    ASSERT_EQ(run.status, 7) << run.output;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(report.c_str())) << report;
    const pugi::xml_node suite = document.child("testsuites").child("testsuite");
    EXPECT_STREQ(suite.attribute("tests").value(), "4");
    EXPECT_STREQ(suite.attribute("failures").value(), "1");
    EXPECT_STREQ(suite.attribute("skipped").value(), "1");
    EXPECT_STREQ(suite.attribute("name").value(), ("velmora-cli " + Loopback("127.0.1.57")).c_str());
    std::map<std::string, std::string> properties;
    for (const pugi::xml_node property : suite.child("properties").children("property"))
        properties[property.attribute("name").value()] = property.attribute("value").value();
    EXPECT_EQ(properties["address"], Loopback("127.0.1.57"));
    EXPECT_EQ(properties["frames_received"], "2");
    EXPECT_NE(properties["reply_median_ms"], "none");
    std::vector<pugi::xml_node> cases;
    for (const pugi::xml_node testcase : suite.children("testcase"))
        cases.push_back(testcase);
    ASSERT_EQ(cases.size(), 4u);
    EXPECT_STREQ(cases[0].attribute("name").value(), "step 1 (line 1): send: status");
    EXPECT_STREQ(cases[2].attribute("name").value(), "step 3 (line 3): wait timeout=300: ^ready");
    const pugi::xml_node failure = cases[2].child("failure");
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure.attribute("message").value(),
                 "step 3 (line 3): no frame matching '^ready' within 300 ms; arrived: \"busy "
                 "<script>alert(1)</script> ]]>\\x01\", \"OK\\r\\n\"");
    EXPECT_FALSE(cases[0].child("failure"));
    EXPECT_TRUE(cases[3].child("skipped"));
    EXPECT_STREQ(cases[3].child("skipped").attribute("message").value(), "not run: the run stopped at step 3 (line 3)");
    // Each testcase's own lines: the first holds the status frame going out, the second the MCU+.
    const std::string first = cases[0].child("system-out").text().get();
    EXPECT_NE(first.find("> 6 \"status\""), std::string::npos) << first;
    EXPECT_EQ(first.find("MCU+"), std::string::npos) << first;
    EXPECT_NE(std::string(cases[1].child("system-out").text().get()).find("\"MCU+\""), std::string::npos);
    // The device's markup is text in the file, never markup.
    std::ifstream file(report);
    const std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(xml.find("<script>"), std::string::npos);
#ifndef _WIN32
    const ProgramResult valid =
        RunProgram("/usr/bin/xmllint", {"--noout", "--schema", VELMORA_JUNIT_SCHEMA, report}, true);
    EXPECT_EQ(valid.status, 0) << valid.output;
#endif
}

// IPv6 end to end: the demo device on ::1 and velmora-cli given "[::1]:PORT". ::1 is the one IPv6
// loopback address, so the port is one the system had free a moment before.
TEST(Cli, TalksToTheDemoDeviceOverIpv6)
{
    std::uint16_t port = 0;
    {
        FakeDevice probe("::1", 16, 0);
        ASSERT_TRUE(probe.listening());
        port = probe.port();
    }
    const std::string scriptPath = testdevice::TestPath("cli_ipv6_script.txt");
    std::ofstream(scriptPath) << "MCU+ => OK\\r\\n\n";
    ChildProcess device(VELMORA_DEVICE_PATH,
                        {"--address", "::1", "--port", std::to_string(port), "--script", scriptPath});
    ASSERT_TRUE(device.started());
    const std::string target = "[::1]:" + std::to_string(port);
    ProgramResult run;
    for (int attempt = 0; attempt < 50; ++attempt) {
        run = RunProgram(VELMORA_CLI_PATH, {"--wait", "0.3", target, "MCU+"});
        if (run.status == 0)
            break;
        std::this_thread::sleep_for(20ms); // the device may still be starting
    }
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("! connected to " + target + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("> 4 \"MCU+\"\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("< 4 \"OK\\r\\n\"\n"), std::string::npos) << run.output;
}

} // namespace

namespace {

#ifndef _WIN32
// Services, CI jobs and nohup runs start programs with standard input closed.
TEST(CliProgram, ConnectsWithStandardInputClosed)
{
    FakeDevice device(Loopback("127.0.1.60")); // the kernel completes the handshake; nobody need accept
    ASSERT_TRUE(device.listening());
    const ProgramResult run = RunProgram(
        "/bin/sh", {"-c", std::string("exec \"") + VELMORA_CLI_PATH + Loopback("\" --wait 0.1 127.0.1.60 MCU+ <&-")},
        true);
    EXPECT_EQ(run.status, CliSuccess) << run.output;
    EXPECT_NE(run.output.find(Loopback("! connected to 127.0.1.60:8899")), std::string::npos) << run.output;
}
#endif

TEST(Cli, ConnectedComesBeforeAnythingReceivedInEveryRun)
{
    FloodingDevice device(Loopback("127.0.1.61"), concat({Bytes(300, 0x55), frameOf("hello")}));
    const std::vector<std::string> expected{Loopback("! connecting to 127.0.1.61:8899"),
                                            Loopback("! connected to 127.0.1.61:8899"),
                                            "! discarded 300 bytes: no frame magic where a frame must start",
                                            "< 5 \"hello\"", "! connection closed by the device"};
    for (int run = 0; run < CONNECTION_RACE_RUNS; ++run) {
        Capture out;
        Capture err;
        InputPipe noCommands;
        noCommands.closeWriter();
        ASSERT_EQ(RunCli({"--wait", "5", Loopback("127.0.1.61")}, noCommands.reader(), out.stream(), err.stream()),
                  CliSuccess);
        ASSERT_EQ(out.lines(), expected) << "run " << run;
    }
}

} // namespace

#ifndef _WIN32
// Whatever velmora-cli waits on, --timeout 1 ends the run within 1.5 s: an idle standard input, a send
// the device never makes room for, a device that never accepts, standard output nobody reads.
struct WaitCase {
    const char* name;
    std::function<void(std::vector<std::string>& arguments)> setUp; // adds the commands, if any
    std::string address;
    std::string input = {}; // standard input, which otherwise stays open and says nothing
    std::vector<int> statuses = {CliTimedOut};
};

class CliTimeoutTest : public testing::TestWithParam<WaitCase> {};

// A sanitizer slows the program's start and its threads several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds RUN_LIMIT{3000};
#else
constexpr std::chrono::milliseconds RUN_LIMIT{1500};
#endif

// Runs velmora-cli with standard output on a pipe nobody reads; returns its exit status and how long it
// ran, or -1 when it outlived limit.
std::pair<int, std::chrono::milliseconds> runWithStuckOutput(const std::vector<std::string>& arguments,
                                                             const std::string& inputText,
                                                             std::chrono::milliseconds limit)
{
    const std::string inputPath = testdevice::TestPath("cli_timeout_input.txt");
    if (!inputText.empty())
        std::ofstream(inputPath) << inputText;
    int output[2];
    int input[2];
    if (::pipe(output) != 0 || ::pipe(input) != 0)
        return {-1, {}};
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        if (inputText.empty())
            ::dup2(input[0], 0);
        else
            ::dup2(::open(inputPath.c_str(), O_RDONLY), 0);
        ::dup2(output[1], 1);
        std::vector<char*> argv{const_cast<char*>(VELMORA_CLI_PATH)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(VELMORA_CLI_PATH, argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(input[0]);
    int status = -1;
    while (std::chrono::steady_clock::now() - start < limit) {
        if (::waitpid(child, &status, WNOHANG) == child)
            break;
        std::this_thread::sleep_for(10ms);
    }
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (ran >= limit) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        status = -1;
    }
    ::close(output[0]);
    ::close(input[1]);
    return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, ran};
}

// The devices for the cases above, for as long as the test program runs: never destroyed, so the
// threads that accept for them may still be waiting when the program ends.
void startTimeoutDevices()
{
    static const bool ready = [] {
        static FakeDevice& idle = *new FakeDevice(Loopback("127.0.1.63"));
        std::thread([] { idle.accept(60s); }).detach();
        static FakeDevice& stalled = *new FakeDevice(Loopback("127.0.1.64"), 16);
        std::thread([] { stalled.accept(60s); }).detach();
        static FloodingDevice flooding(Loopback("127.0.1.65"), [] {
            Bytes burst;
            for (int i = 0; i < 20000; ++i) {
                const Bytes frame = frameOf("flood " + std::to_string(i));
                burst.insert(burst.end(), frame.begin(), frame.end());
            }
            return burst;
        }());
        static SilentDevice silent(Loopback("127.0.1.66"));
        return silent.ready();
    }();
    ASSERT_TRUE(ready);
}

TEST_P(CliTimeoutTest, EndsTheRunWithinTheLimit)
{
    startTimeoutDevices();
    const WaitCase& which = GetParam();
    // The quiet period of 30 s is far beyond the limit, so it cannot be what ends a run in time.
    std::vector<std::string> arguments{"--wait", "30", "--timeout", "1", which.address};
    which.setUp(arguments);
    // The child is given 5 s, more than RUN_LIMIT, so a run that is merely too slow reports its
    // real status and duration instead of being killed at the limit.
    const auto [status, ran] = runWithStuckOutput(arguments, which.input, 5s);
    EXPECT_NE(std::find(which.statuses.begin(), which.statuses.end(), status), which.statuses.end()) << status;
    EXPECT_LT(ran, RUN_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliTimeoutTest,
                         testing::Values(
                             // Standard input stays open and says nothing.
                             WaitCase{"idleInput", [](std::vector<std::string>&) {}, Loopback("127.0.1.63")},
                             // The device never reads, so the socket fills and the send waits for room.
                             WaitCase{"sendWaitingForRoom", [](std::vector<std::string>&) {}, Loopback("127.0.1.64"),
                                      [] {
                                          std::string commands;
                                          for (int i = 0; i < 4000; ++i)
                                              commands += std::string(MAX_SEND_PAYLOAD, 'x') + "\n";
                                          return commands;
                                      }()},
                             // The device floods and hangs up, and nobody reads the transcript: the output is
                             // held up past the timeout, which is the timeout's doing.
                             WaitCase{"outputNobodyReads", [](std::vector<std::string>&) {}, Loopback("127.0.1.65")},
                             // The device's accept queue is full: the connect would wait 15 s.
                             WaitCase{"connectNeverAnswered", [](std::vector<std::string>&) {},
                                      Loopback("127.0.1.66")}),
                         [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

#endif

#ifndef _WIN32
// A reader slower than the device slows velmora-cli down instead of losing lines: with standard output
// unread for a while, a flood several times the writer's queue still ends with every frame's line
// written, in order, and exit 0.
TEST(Cli, ASlowOutputSlowsTheRunDownAndLosesNoLine)
{
    constexpr int FRAMES = 60000;
    const std::string padding(130, '.');
    FakeDevice device(Loopback("127.0.1.68"));
    std::thread flood([&] {
        if (!device.accept(5s) || device.receive(24).size() != 24)
            return;
        Bytes burst;
        for (int i = 0; i < FRAMES; ++i) {
            const Bytes frame = frameOf(std::to_string(i) + padding);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        device.send(burst, 20s);
        device.closeConnection();
    });
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], 1);
        const std::string address = Loopback("127.0.1.68");
        ::execl(VELMORA_CLI_PATH, VELMORA_CLI_PATH, "--wait", "10", address.c_str(), "MCU+", nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    // Long enough for the device's flood to fill the writer's queue many times over, were it dropped.
    std::this_thread::sleep_for(1500ms);
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(output[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    flood.join();
    ASSERT_GT(text.size(), 2 * TranscriptWriter::QUEUE_LIMIT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CliSuccess) << status;
    int next = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t quote = line.find('"');
        if (line.find(" < ") == std::string::npos || quote == std::string::npos)
            continue;
        if (line.compare(quote + 1, std::string::npos, std::to_string(next) + padding + "\"") != 0) {
            ADD_FAILURE() << "frame " << next << " missing; next line: " << line;
            break;
        }
        ++next;
    }
    EXPECT_EQ(next, FRAMES);
}

// An output held up past the deadline drops lines instead of queueing them without bound, and counts
// every line it dropped: the hand-on that meets the deadline and all after it, none before.
TEST(Cli, AnOutputHeldUpPastTheDeadlineDropsAndCountsLines)
{
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    // Nobody reads: the writer thread is soon stuck in its write, and stays so. Both ends are left open
    // for the rest of the program, as a writer left to a blocked write needs.
    std::FILE* out = ::fdopen(output[1], "w");
    ASSERT_NE(out, nullptr);
    const std::string text(60000, 'x');
    const SessionEvent line(EventKind::Note, EventTime::now(),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    auto writer = std::make_unique<TranscriptWriter>(out, nullptr, false, TranscriptFormat::JsonLines);
    // Its thread stays in a write nobody reads: a writer that gave up leaves it behind, but one that
    // never gave up would wait for it for ever, so that one is left undestroyed.
    struct Leave {
        std::unique_ptr<TranscriptWriter>& writer;
        ~Leave()
        {
            if (writer->droppedLines() == 0)
                (void)writer.release();
        }
    } leave{writer};
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    writer->setDeadline(deadline);
    // Enough hand-ons to fill the queue many times over.
    constexpr int HAND_ONS = 400;
    int firstDropped = -1;
    std::uint64_t dropped = 0;
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < HAND_ONS; ++i) {
        writer->write(line);
        const auto start = std::chrono::steady_clock::now();
        writer->handOn();
        const auto took = std::chrono::steady_clock::now() - start;
        const std::uint64_t now = writer->droppedLines();
        if (firstDropped < 0 && now > 0) {
            firstDropped = i;
            // The hand-on that found the queue full waited for room until the deadline, no longer.
            EXPECT_GE(std::chrono::steady_clock::now(), deadline);
        } else if (firstDropped >= 0) {
            slowest = std::max(slowest, took);
        }
        // Each hand-on from the first dropped on is dropped, and counted once.
        EXPECT_EQ(now - dropped, firstDropped >= 0 ? 1u : 0u) << i;
        dropped = now;
    }
    ASSERT_GT(firstDropped, 0) << "the queue never filled";
    // What was queued filled the queue, and no more than its limit and one line's worth beyond.
    const std::size_t lineSize = FormatJsonLine(line, false).size() + 1;
    EXPECT_GE((firstDropped + 1) * lineSize, TranscriptWriter::QUEUE_LIMIT);
    EXPECT_LT(firstDropped * lineSize, 2 * TranscriptWriter::QUEUE_LIMIT) << "queued past its limit";
    EXPECT_EQ(writer->droppedLines(), static_cast<std::uint64_t>(HAND_ONS - firstDropped));
    // Once held up, a line is dropped at once rather than waiting again.
    EXPECT_LT(slowest, 50ms);
    EXPECT_FALSE(writer->drain(std::chrono::steady_clock::now() + 50ms));
}

// A write that fails is a failure of the run, said on standard error, never a success.
TEST(Cli, AFullDiskFailsTheRunLoudly)
{
    FakeDevice device(Loopback("127.0.1.67"));
    std::thread acceptor([&device] {
        for (int i = 0; i < 2; ++i) {
            if (device.accept())
                device.receive(24, 500ms);
        }
    });
    {
        SCOPED_TRACE("--log /dev/full");
        CliRun run;
        start(run, {"--wait", "0.1", "--log", "/dev/full", Loopback("127.0.1.67"), "MCU+"});
        EXPECT_EQ(run.status.get(), CliWriteFailed);
        EXPECT_NE(run.err.text().find("cannot write the log file /dev/full: No space left on device"),
                  std::string::npos)
            << run.err.text();
    }
    {
        SCOPED_TRACE("standard output on /dev/full");
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        MemoryStream err;
        EXPECT_EQ(RunCli({"--wait", "0.1", Loopback("127.0.1.67"), "MCU+"}, stdin, full, err.stream()), CliWriteFailed);
        std::fclose(full);
        EXPECT_NE(err.text().find("cannot write standard output"), std::string::npos) << err.text();
    }
    acceptor.join();
}
#endif

#ifndef _WIN32
// With commands typed slowly, a reply shows while the program still waits for the next line.
TEST(Cli, ARepliesShowsWhileInputIsIdle)
{
    FakeDevice device(Loopback("127.0.1.68"));
    InputPipe input;
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    std::FILE* out = ::fdopen(output[1], "w");
    std::mutex mutex;
    std::string shown;
    std::thread reader([&] {
        char buffer[256];
        ssize_t count = 0;
        while ((count = ::read(output[0], buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(mutex);
            shown.append(buffer, static_cast<std::size_t>(count));
        }
    });
    MemoryStream err;
    auto status = std::async(std::launch::async, [&] {
        return RunCli({"--wait", "5", Loopback("127.0.1.68")}, input.reader(), out, err.stream());
    });
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(input.write("MCU+\n"));
    ASSERT_EQ(device.receive(24), frameOf("MCU+"));
    ASSERT_TRUE(device.send(frameOf("OK")));
    const auto sent = std::chrono::steady_clock::now();
    bool replied = false;
    while (!replied && std::chrono::steady_clock::now() - sent < 2s) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mutex);
        replied = shown.find("< 2 \"OK\"") != std::string::npos;
    }
    const auto delay = std::chrono::steady_clock::now() - sent;
    input.closeWriter();
    device.closeConnection();
    EXPECT_EQ(status.get(), CliSuccess);
    std::fclose(out);
    reader.join();
    ::close(output[0]);
    EXPECT_TRUE(replied) << "the reply waited for more input";
    EXPECT_LT(delay, 1s);
}
#endif

#ifndef _WIN32
// What the device does besides frames is all in the transcript: urgent data, a frame cut off by the end
// of the connection, and a reset told apart from a close.
TEST(Cli, TranscribesUrgentDataACutFrameAndAReset)
{
    FakeDevice device(Loopback("127.0.1.69"));
    CliRun run;
    start(run, {"--wait", "2", Loopback("127.0.1.69")}, nullptr);
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(device.sendUrgent('!'));
    std::this_thread::sleep_for(50ms);
    const Bytes frame = frameOf("cut short");
    ASSERT_TRUE(device.send(Bytes(frame.begin(), frame.begin() + 12)));
    std::this_thread::sleep_for(50ms);
    const linger abort{1, 0};
    ::setsockopt(device.connection(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    device.closeConnection();
    EXPECT_EQ(run.status.get(), CliSuccess);
    const auto lines = run.out.exchange();
    ASSERT_EQ(lines.size(), 3u) << run.out.text();
    EXPECT_EQ(lines[0], "! urgent data from the device (read and dropped)");
    EXPECT_EQ(lines[1], "! discarded 12 bytes: the connection ended inside a frame");
    EXPECT_TRUE(lines[2].starts_with("! connection ended: connection reset by the device")) << lines[2];
}
#endif

// A set file runs unchanged from the command line, with the console's result: every step in order, and a
// step whose reply never comes ends the run with status 7 and a message naming it.
TEST(Cli, RunsACommandSetAndFailsOnAnExpectationNotMet)
{
    FakeDevice device(Loopback("127.0.1.71"));
    const std::string path = testdevice::TestPath("cli_set.txt");
    std::ofstream(path) << "# three steps\nsend: MCU+\nwait timeout=300: ^OK\nsend: next\n";
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "not answered");
        CliRun run;
        start(run, {"--wait", "0.1", "--set", path, Loopback("127.0.1.71")});
        ASSERT_TRUE(device.accept());
        ASSERT_EQ(device.receive(24), frameOf("MCU+"));
        ASSERT_TRUE(device.send(frameOf(answered ? "OK\r\n" : "NO")));
        if (answered) {
            EXPECT_EQ(device.receive(24), frameOf("next"));
            EXPECT_EQ(run.status.get(), CliSuccess);
            EXPECT_EQ(run.out.exchange(),
                      (std::vector<std::string>{"> 4 \"MCU+\"", "< 4 \"OK\\r\\n\"", "> 4 \"next\""}));
        } else {
            EXPECT_EQ(run.status.get(), CliExpectationFailed);
            EXPECT_EQ(run.err.text(),
                      "velmora-cli: step 2 (line 3): no frame matching '^OK' within 300 ms; arrived: \"NO\"\n");
            EXPECT_TRUE(device.receive(1, 100ms).empty()) << "the step after the failed one is not sent";
        }
    }
}

// Expectations on the command line: CMD=>PATTERN for one command, --expect for every one.
TEST(Cli, ExpectationsPerCommandAndForAll)
{
    FakeDevice device(Loopback("127.0.1.72"));
    {
        CliRun run;
        start(run, {"--wait", "0.1", "--timeout", "3", Loopback("127.0.1.72"), "MCU+=>^OK", "free"});
        ASSERT_TRUE(device.accept());
        ASSERT_EQ(device.receive(24), frameOf("MCU+"));
        ASSERT_TRUE(device.send(frameOf("OK")));
        EXPECT_EQ(device.receive(24), frameOf("free"));
        EXPECT_EQ(run.status.get(), CliSuccess);
    }
    {
        CliRun run;
        start(run, {"--wait", "0.1", "--timeout", "0.5", "--expect", "^YES", Loopback("127.0.1.72"), "a", "b"});
        ASSERT_TRUE(device.accept());
        ASSERT_EQ(device.receive(21), frameOf("a"));
        ASSERT_TRUE(device.send(frameOf("NO")));
        EXPECT_EQ(run.status.get(), CliExpectationFailed);
        EXPECT_TRUE(run.err.text().starts_with("velmora-cli: command 1: no frame matching '^YES' within "))
            << run.err.text();
        EXPECT_TRUE(device.receive(1, 100ms).empty()) << "command 2 is not sent after command 1's failed";
    }
}

// --lock reserves the device as the pytest plugin does: a held device is waited for, with its holder
// named, and taken once free.
TEST(Cli, ALockedDeviceIsWaitedForAndItsHolderNamed)
{
    FakeDevice device(Loopback("127.0.1.79"));
    const std::string url = "file:" + testdevice::TestPath("locks");
    std::string error;
    auto held = DeviceLock::acquire(url, Loopback("127.0.1.79:8899"), 1s, &error);
    ASSERT_TRUE(held) << error;
    {
        CliRun run;
        start(run, {"--lock", url, "--lock-timeout", "0.2", Loopback("127.0.1.79"), "x"});
        EXPECT_EQ(run.status.get(), CliConnectFailed);
        // Who holds it is said when the wait begins, and again when it ends in failure.
        const std::string holder = "pid " + std::to_string(LockProcessId()) + " of ";
        std::vector<std::string> lines;
        std::istringstream err(run.err.text());
        for (std::string line; std::getline(err, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u) << run.err.text();
        EXPECT_TRUE(lines[0].starts_with(Loopback("velmora-cli: waiting for 127.0.1.79:8899, held by ") + holder))
            << lines[0];
        EXPECT_TRUE(lines[1].starts_with(Loopback("velmora-cli: cannot reserve 127.0.1.79:8899: 127.0.1.79:8899 is "
                                                  "held by ") +
                                         holder))
            << lines[1];
        EXPECT_NE(lines[1].find(", velmora-cli, for "), std::string::npos) << lines[1];
    }
    EXPECT_FALSE(device.accept(100ms)) << "nothing was sent to a device held by another";
    held.reset();
    CliRun run;
    start(run, {"--wait", "0", "--lock", url, Loopback("127.0.1.79"), "x"});
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(21), frameOf("x"));
    EXPECT_EQ(run.status.get(), CliSuccess) << run.err.text();
    // Released with the run.
    EXPECT_TRUE(DeviceLock::acquire(url, Loopback("127.0.1.79:8899"), 0ms, &error)) << error;
}

#ifndef _WIN32
// A lock folder someone prepared so that the run would write through a link is refused before anything
// is written or sent.
TEST(Cli, RefusesALockFileThatIsALinkAndLeavesItsTargetAlone)
{
    FakeDevice device(Loopback("127.0.1.78"));
    const std::string folder = testdevice::TestPath("linked-locks");
    const std::string victim = testdevice::TestPath("precious.txt");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(victim) << "keep me";
    const std::string lockFile = folder + "/" + LockFileName(Loopback("127.0.1.78:8899"));
    ASSERT_EQ(::symlink(victim.c_str(), lockFile.c_str()), 0);
    CliRun run;
    start(run, {"--lock", "file:" + folder, Loopback("127.0.1.78"), "x"});
    EXPECT_EQ(run.status.get(), CliConnectFailed);
    EXPECT_EQ(run.err.text(), Loopback("velmora-cli: cannot reserve 127.0.1.78:8899: the lock file ") + lockFile +
                                  " is a symbolic link, which velmora never makes: remove it\n");
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_FALSE(device.accept(100ms)) << "nothing is sent without the reservation";
}
#endif

// --expect reads patterns as every front end does: the shared table.
TEST(Cli, ExpectationsReadTheDialectTableAsPythonDoes)
{
    FakeDevice device(Loopback("127.0.1.76"));
    for (const auto& c : testpatterns::DialectCases()) {
        SCOPED_TRACE("line " + std::to_string(c.line) + ": '" + c.pattern + "' in '" + c.text + "'");
        CliRun run;
        start(run, {"--wait", "0", "--timeout", c.matches ? "10" : "0.2", "--expect", c.pattern, Loopback("127.0.1.76"),
                    "go"});
        ASSERT_TRUE(device.accept());
        ASSERT_EQ(device.receive(22), frameOf("go"));
        ASSERT_TRUE(device.send(frameOf(c.text)));
        EXPECT_EQ(run.status.get(), c.matches ? CliSuccess : CliExpectationFailed) << run.err.text();
    }
}

// A pattern that backtracks without end on a long reply gives up and ends the run within its timeout.
TEST(Cli, ARunawayExpectationGivesUpWithinTheTimeout)
{
    FakeDevice device(Loopback("127.0.1.77"));
    CliRun run;
    start(run, {"--wait", "0", "-t", "1", "--expect", "^(\\w+\\s?)+$", Loopback("127.0.1.77"), "go"});
    ASSERT_TRUE(device.accept());
    ASSERT_EQ(device.receive(22), frameOf("go"));
    ASSERT_TRUE(device.send(frameOf(std::string(61, 'a') + "!")));
    // Well past the timeout, so only a hang fails here.
    ASSERT_EQ(run.status.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.status.get(), CliExpectationFailed);
    EXPECT_NE(run.err.text().find("(pattern gave up after 1000000 steps)"), std::string::npos) << run.err.text();
}

// Repeats, hex payloads and raw bytes put exactly what they say on the wire.
TEST(Cli, RepeatsHexPayloadsAndRawBytes)
{
    FakeDevice device(Loopback("127.0.1.73"));
    struct Case {
        std::vector<std::string> options;
        std::string command;
        Bytes wire;
    };
    const Bytes tick = frameOf("tick");
    for (const Case& which :
         {Case{{"--repeat", "5", "--interval", "20"}, "tick", concat({tick, tick, tick, tick, tick})},
          Case{{"--payload-hex"}, "4D 43 55 2B", frameOf("MCU+")},
          Case{{"--raw"}, "01 02 03 04 05", Bytes{1, 2, 3, 4, 5}}}) {
        SCOPED_TRACE(which.command);
        std::vector<std::string> arguments{"--wait", "0.1"};
        arguments.insert(arguments.end(), which.options.begin(), which.options.end());
        arguments.insert(arguments.end(), {Loopback("127.0.1.73"), which.command});
        CliRun run;
        start(run, arguments);
        ASSERT_TRUE(device.accept());
        EXPECT_EQ(device.receive(which.wire.size()), which.wire);
        EXPECT_TRUE(device.quiet(50ms));
        EXPECT_EQ(run.status.get(), CliSuccess);
    }
}

#ifndef _WIN32
// velmora-cli with arguments against the demo device playing an example script on address.
ProgramResult RunAgainstDemoDevice(const std::string& address, const char* script, std::vector<std::string> arguments)
{
    ChildProcess device(VELMORA_DEVICE_PATH,
                        {"--address", address, "--script", std::string(VELMORA_EXAMPLES_DIR "/") + script});
    EXPECT_TRUE(device.started());
    ProgramResult run;
    for (int attempt = 0; attempt < 50; ++attempt) {
        run = RunProgram(VELMORA_CLI_PATH, arguments, true);
        if (run.status != CliConnectFailed)
            break;
        std::this_thread::sleep_for(20ms); // the device may still be starting
    }
    return run;
}

// The example command set runs as it is against the demo device with the example replies.
TEST(Cli, TheExampleSetPassesAgainstTheDemoDevice)
{
    const ProgramResult run = RunAgainstDemoDevice(
        Loopback("127.0.1.74"), "demo-replies.txt",
        {"--wait", "0.1", "--set", VELMORA_EXAMPLES_DIR "/demo-check.txt", Loopback("127.0.1.74")});
    EXPECT_EQ(run.status, CliSuccess) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '>'), 7) << run.output;
}

// The example script of a misbehaving device, as the README shows it: pattern rules, several frames,
// a wrong checksum, garbage before a frame, a frame in pieces and a zero-length command, each written
// down as it happened.
TEST(Cli, SurvivesTheMisbehavingExampleDeviceAndRecordsEachFault)
{
    const ProgramResult run = RunAgainstDemoDevice(
        Loopback("127.0.1.75"), "misbehaving-replies.txt",
        {"--wait", "0.4", Loopback("127.0.1.75"), "set speed=12", "bad", "twice", "noisy", "", "MCU+", "slow"});
    EXPECT_EQ(run.status, CliSuccess) << run.output;
    std::vector<std::string> received;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 13 && (line[13] == '<' || line.substr(13, 3) == "! d"))
            received.push_back(line.substr(13));
    EXPECT_EQ(received,
              (std::vector<std::string>{
                  "< 13 \"OK speed=12\\r\\n\"",
                  "! dropped frame of 4 bytes: bad checksum: frame says 0x000000B2, payload sums to 0x000000B1",
                  "< 7 \"first\\r\\n\"",
                  "< 8 \"second\\r\\n\"",
                  "! discarded 7 bytes: no frame magic where a frame must start",
                  "< 18 \"OK after garbage\\r\\n\"",
                  "< 21 \"ERR unknown command\\r\\n\"",
                  "< 4 \"OK\\r\\n\"",
                  "< 15 \"OK, in pieces\\r\\n\"",
              }))
        << run.output;
}
#endif
