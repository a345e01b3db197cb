#include "demo_device.h"

#include "child_process.h"
#include "device_link.h"
#include "memory_stream.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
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

class SessionTest : public testing::Test {
protected:
    Bytes receive(const Bytes& bytes) { return m_session.receive(bytes.data(), static_cast<int>(bytes.size())); }
    std::string report() { return m_report.text(); }

    ReplyScript m_script = *ReplyScript::parse("MCU+ => OK\n", nullptr);
    MemoryStream m_report;
    DeviceSession m_session{m_script, m_report.stream()};
};

TEST_F(SessionTest, RepliesToEachGoodFrameAndReportsIt)
{
    const Bytes both = concat({frameOf("MCU+"), frameOf("echo me")});
    EXPECT_EQ(receive(Bytes(both.begin(), both.begin() + 10)), Bytes{});
    EXPECT_EQ(receive(Bytes(both.begin() + 10, both.end())), concat({frameOf("OK"), frameOf("echo me")}));
    const std::string text = report();
    EXPECT_NE(
        text.find("< frame, 4 payload bytes: 18 96 18 20 04 00 00 00 10 01 00 00 00 00 00 00 00 00 00 00 4D 43 55 2B\n"
                  "  text: \"MCU+\""),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("> reply, 7 payload bytes: \"echo me\""), std::string::npos) << text;
}

TEST_F(SessionTest, TakesCommandsAsLongAsTheConsoleSendsAndKeepsRepliesWithinItsLimit)
{
    const std::string longest(MAX_SEND_PAYLOAD, 'c');
    const Bytes replies = receive(concat({frameOf(longest), frameOf("MCU+")}));
    // The echo is cut to what the console takes; the next command is answered as usual.
    const std::string cut(static_cast<std::size_t>(FrameReassembler::MAX_PAYLOAD), 'c');
    EXPECT_EQ(replies, concat({frameOf(cut), frameOf("OK")}));
    EXPECT_NE(report().find("< frame, 4076 payload bytes"), std::string::npos);
}

TEST_F(SessionTest, ReportsBadFramesWithoutReplying)
{
    EXPECT_EQ(receive(withBadChecksum(frameOf("abc"))), Bytes{});
    EXPECT_EQ(receive(Bytes{'j', 'u', 'n', 'k', 0, 1, 2, 3, 4}), Bytes{});
    EXPECT_EQ(report(), "! dropped frame of 3 bytes: bad checksum: frame says 0x0000017C, payload sums to 0x00000126\n"
                        "! discarded 9 bytes: no frame magic where a frame must start\n");
}

// The real program, started on its own loopback address, answering the real link.
class DeviceProgramTest : public testing::Test, public ReassemblerOwner {
protected:
    ~DeviceProgramTest() override { LinkStop(&m_link); }
    FrameReassembler& reassembler() override { return m_reassembler; }

    void start(const std::vector<std::string>& arguments)
    {
        m_device = std::make_unique<ChildProcess>(VELMORA_DEVICE_PATH, arguments);
        ASSERT_TRUE(m_device->started());
    }
    bool connect(const char* address)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (LinkConnect(address, &m_link, this))
                return true;
            std::this_thread::sleep_for(20ms); // the program may still be starting
        }
        return false;
    }
    std::vector<std::u16string> waitForTexts(std::size_t count)
    {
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
    const std::string scriptPath = testing::TempDir() + "velmora_device_script.txt";
    std::ofstream(scriptPath) << "MCU+ => OK\\r\\n\n";
    start({"--address", "127.0.1.30", "--script", scriptPath});
    ASSERT_TRUE(connect("127.0.1.30"));

    const std::string text = "this is no frame";
    const Bytes garbage(text.begin(), text.end());
    ASSERT_EQ(SendFrame(reinterpret_cast<const std::uint8_t*>("MCU+"), 4, &m_link), 24);
    ASSERT_EQ(SendFrame(reinterpret_cast<const std::uint8_t*>("hello"), 5, &m_link), 25);
    EXPECT_EQ(waitForTexts(2), (std::vector<std::u16string>{u"OK\r\n", u"hello"}));

    // Raw garbage on a second connection: reported, and the device still serves the next console.
    ASSERT_TRUE(connect("127.0.1.30"));
    {
        std::lock_guard lock(m_link.sockMutex);
        ASSERT_GT(SocketSend(m_link.sock, garbage.data(), garbage.size()), 0);
    }
    ASSERT_TRUE(connect("127.0.1.30"));
    ASSERT_EQ(SendFrame(reinterpret_cast<const std::uint8_t*>("again"), 5, &m_link), 25);
    EXPECT_EQ(waitForTexts(3).back(), u"again");
}

TEST_F(DeviceProgramTest, ClientThatReadsSlowlyGetsEveryReply)
{
#ifdef _WIN32
    GTEST_SKIP() << "with both programs under Wine and both buffers full, Wine moves these 2 MB in minutes";
#endif
    start({"--address", "127.0.1.31"});
    // A raw client: it sends many commands, reads nothing for three seconds, then reads everything.
    const auto address = ParseIpv4Address("127.0.1.31", 64);
    UniqueFd client;
    for (int attempt = 0; attempt < 100 && !client; ++attempt) {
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
    const std::string command(1000, 'e');
    const Bytes frame = frameOf(command);
    constexpr int count = 2000; // two megabytes of echoes, far more than the socket buffers hold
    Bytes commands;
    for (int i = 0; i < count; ++i)
        commands.insert(commands.end(), frame.begin(), frame.end());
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
        if (SocketWait(client.get(), WaitRead, 10s).count <= 0)
            break;
        const ssize_t count = SocketReceive(client.get(), buffer.data(), buffer.size());
        if (count <= 0)
            break;
        received += static_cast<std::size_t>(count);
    }
    writer.join();
    EXPECT_EQ(received, commands.size());
}

TEST(DeviceProgram, RefusesBadArguments)
{
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--port", "0"},
                                                      {"--address", "abc"},
                                                      {"--script", "/nonexistent/script"},
                                                      {"--bogus", "1"}}) {
        ChildProcess device(VELMORA_DEVICE_PATH, arguments, STANDARD_ERROR);
        EXPECT_EQ(device.wait(), 2) << arguments[0];
    }
    // Each message names what was wrong.
    const ProgramResult refused = RunProgram(VELMORA_DEVICE_PATH, {"--bogus", "1"}, true);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output, "velmora-device: unknown option '--bogus' (see --help)\n");
}

} // namespace
