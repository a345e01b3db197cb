// The device's faults on cue against the conversation every front end stands on: each fault is served
// by the demo device's own server, in process, on a loopback address of its own (127.0.1.32 to .39 and .90 to .92),
// and the conversation must survive it and record exactly what happened.

#include "command_output.h"
#include "conversation.h"
#include "device_server.h"
#include "loopback.h"
#include "memory_stream.h"
#include "session_capture.h"
#include "session_format.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

using namespace testframes;
using testdevice::Loopback;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Ended : public ConversationListener {
public:
    void frameReceived(std::span<const std::uint8_t>, std::u16string_view) override {}
    void connectionEnded(const LinkFailure&) override
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 3s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_ended; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
};

// A device that plays script on address, and a conversation connected to it.
class FaultTest : public testing::Test {
protected:
    void start(const std::string& address, const std::string& script, int clients = 1)
    {
        std::string error;
        auto parsed = ReplyScript::parse(script, &error);
        ASSERT_TRUE(parsed.has_value()) << error;
        m_server = std::make_unique<DeviceServer>(std::move(*parsed), nullptr);
        ASSERT_TRUE(m_server->listen(address, LINK_PORT, &error)) << error;
        m_server->start(clients);
        m_conversation.setListener(&m_ended);
        m_conversation.link().diagnostics = nullptr;
        ASSERT_FALSE(m_conversation.connect(address, address + ":8899"));
    }
    void send(const std::string& command)
    {
        ASSERT_TRUE(
            m_conversation.send({reinterpret_cast<const std::uint8_t*>(command.data()), command.size()}).sent());
    }
    // The record's lines after "connecting" and "connected".
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (const SessionEvent& event : m_record.events())
            out.push_back(EventSummary(event));
        return out.size() > 2 ? std::vector<std::string>(out.begin() + 2, out.end()) : std::vector<std::string>{};
    }
    bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = 3s)
    {
        const auto deadline = Clock::now() + timeout;
        while (lines().size() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return lines().size() >= count;
    }

    SessionRecord m_record;
    Ended m_ended;
    Conversation m_conversation{m_record};
    std::unique_ptr<DeviceServer> m_server;
};

struct FaultCase {
    const char* name;
    std::string address;
    const char* rule;
    std::vector<std::string> record; // what the record says after the command went out
};

class DeviceFaultTest : public FaultTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFaultTest, TheConversationSurvivesAndRecordsIt)
{
#ifdef _WIN32
    if (std::string(GetParam().name) == "reset")
        GTEST_SKIP() << "Wine ends a socket closed with a zero linger time with a FIN, not a reset";
#endif
    start(GetParam().address, GetParam().rule);
    send("go");
    const std::vector<std::string>& expected = GetParam().record;
    ASSERT_TRUE(waitForLines(expected.size() + 1)) << testing::PrintToString(lines());
    std::vector<std::string> record = lines();
    EXPECT_EQ(record.front(), "2 \"go\"");
    // Each line as expected; a system's error number may follow.
    ASSERT_EQ(record.size(), expected.size() + 1) << testing::PrintToString(record);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(record[i + 1].starts_with(expected[i])) << record[i + 1];
}

INSTANTIATE_TEST_SUITE_P(
    DemoDevice, DeviceFaultTest,
    testing::Values(
        FaultCase{"badChecksum",
                  Loopback("127.0.1.32"),
                  "go => {bad-checksum}OK",
                  {"dropped frame of 2 bytes: bad checksum: frame says 0x0000009B, payload sums to 0x0000009A"}},
        // Pieces of three bytes 10 ms apart still make one frame.
        FaultCase{"split", Loopback("127.0.1.33"), "go => {split 3 10}OK\\r\\n", {"4 \"OK\\r\\n\""}},
        FaultCase{
            "close", Loopback("127.0.1.34"), "go => bye{close}", {"3 \"bye\"", "connection closed by the device"}},
        FaultCase{
            "reset", Loopback("127.0.1.35"), "go => {reset}", {"connection ended: connection reset by the device"}},
        FaultCase{"severalFramesAfterADelay",
                  Loopback("127.0.1.36"),
                  "go => {delay 50}one{then}two",
                  {"3 \"one\"", "3 \"two\""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, GarbageBeforeAFrameIsAccountedForByteByByte)
{
    start(Loopback("127.0.1.37"), "go => {garbage 5}OK");
    send("go");
    ASSERT_TRUE(waitForLines(2));
    // The console finds frames by position: the garbage takes the frame with it when both come in one
    // read. Either way every byte is in the record, and nothing is shown that the device did not send.
    std::size_t accounted = 0;
    for (const SessionEvent& event : m_record.events()) {
        if (event.kind == EventKind::BytesDiscarded)
            accounted += event.count;
        if (event.kind == EventKind::FrameReceived)
            accounted += event.bytes().size();
    }
    EXPECT_EQ(accounted, 5u + 22u) << testing::PrintToString(lines());
}

TEST_F(FaultTest, FrameOfTheLongestLengthArrivesWhole)
{
    start(Loopback("127.0.1.38"), "go => {max-length}0123456789");
    send("go");
    ASSERT_TRUE(waitForLines(2));
    const auto events = m_record.events();
    const SessionEvent& reply = events.back();
    ASSERT_EQ(reply.kind, EventKind::FrameReceived);
    EXPECT_EQ(reply.payload().size(), static_cast<std::size_t>(FrameReassembler::MAX_PAYLOAD));
}

TEST_F(FaultTest, StallAndUnsolicitedFramesKeepTheirTimes)
{
    start(Loopback("127.0.1.39"), "every 40ms => tick {count}\nhang => {stall 300ms}\nping => pong");
    ASSERT_TRUE(waitForLines(2)); // two ticks
    EXPECT_EQ(lines()[0], "6 \"tick 1\"");
    EXPECT_EQ(lines()[1], "6 \"tick 2\"");
    send("hang");
    const auto stalled = Clock::now();
    send("ping");
    // The device neither reads nor sends for 300 ms, so the reply comes after the stall.
    const auto deadline = Clock::now() + 3s;
    const auto ponged = [this] {
        const std::vector<std::string> record = lines();
        return std::find(record.begin(), record.end(), "4 \"pong\"") != record.end();
    };
    while (Clock::now() < deadline && !ponged())
        std::this_thread::sleep_for(2ms);
    EXPECT_GE(Clock::now() - stalled, 290ms);
    const std::vector<std::string> record = lines();
    const auto pong = std::ranges::find(record, "4 \"pong\"");
    ASSERT_NE(pong, record.end());
    const auto hang = std::ranges::find(record, "4 \"hang\"");
    // A tick may cross the command on its way; none is sent while the device stalls (7 would fit).
    EXPECT_LE(std::count_if(hang, pong, [](const std::string& line) { return line.starts_with("6 \"tick"); }), 1);
}

TEST_F(FaultTest, ADeviceThatStopsReadingMakesSendsFailWithTheirReason)
{
    start(Loopback("127.0.1.90"), "deaf => {stop-reading}");
    m_conversation.link().sendTimeout = 1;
    m_conversation.link().sendRetryWait = 1;
    send("deaf");
    const std::string payload(MAX_SEND_PAYLOAD, 's');
    LinkSendResult result;
    for (int i = 0; i < 5000; ++i) {
        result = m_conversation.send({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
        if (!result.sent())
            break;
    }
    ASSERT_FALSE(result.sent());
    const std::vector<std::string> record = lines();
    const auto failed =
        std::ranges::find_if(record, [](const std::string& line) { return line.starts_with("sending failed"); });
    ASSERT_NE(failed, record.end());
    EXPECT_NE(failed->find("timed out"), std::string::npos) << *failed;

    // The deaf client leaves with its bytes still queued; the device (one client at a time) notices at
    // once and answers the next. Before, it waited on the deaf connection until the system gave up.
    m_conversation.close();
    // Whether the last send stopped partway (which ends the connection then) or went out not at all (the
    // close ends it), the record and the capture say the reset came from this side.
    const std::string end = lines().back();
    EXPECT_TRUE(end == "connection stopped with a reset: the device was not reading" ||
                end.ends_with("; reset from this side, the device was not reading"))
        << end;
#ifdef _WIN32
    GTEST_SKIP() << "Wine ends a socket closed with a zero linger time with a FIN, not a reset";
#endif
    std::string error;
    const std::string capture = testdevice::TestPath("deaf.pcap");
    ASSERT_TRUE(WriteCapture(capture, m_record.events(), &error)) << error;
    if (!testdevice::CommandOutput("command -v tshark").empty()) {
        EXPECT_EQ(testdevice::CommandOutput("tshark -r " + capture +
                                            " -Y tcp.flags.reset==1 -T fields -e ip.src 2>/dev/null"),
                  "127.0.0.1\n")
            << "one reset, from the console's side";
    }
    SessionRecord nextRecord;
    Conversation next(nextRecord);
    ASSERT_FALSE(next.connect(Loopback("127.0.1.90"), Loopback("127.0.1.90:8899")));
    const std::string ping = "ping";
    ASSERT_TRUE(next.send({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}).sent());
    const auto deadline = Clock::now() + 5s;
    while (nextRecord.stats().framesReceived == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(nextRecord.stats().framesReceived, 1u) << "the next client was not answered";
}

TEST(DeviceServer, ServesSeveralClientsAtOnceEachWithItsOwnCounters)
{
    for (const int clients : {1, 2}) {
        SCOPED_TRACE(clients);
        const std::string address = clients == 1 ? Loopback("127.0.1.91") : Loopback("127.0.1.92");
        DeviceServer server(*ReplyScript::parse("/^get$/ => n={count}", nullptr), nullptr);
        std::string error;
        ASSERT_TRUE(server.listen(address, LINK_PORT, &error)) << error;
        server.start(clients);
        SessionRecord firstRecord;
        SessionRecord secondRecord;
        Conversation first(firstRecord);
        Conversation second(secondRecord);
        ASSERT_FALSE(first.connect(address, address));
        ASSERT_FALSE(second.connect(address, address)); // the listen queue takes it either way
        const std::string get = "get";
        const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(get.data()), get.size()};
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(first.send(bytes).sent());
            ASSERT_TRUE(second.send(bytes).sent());
        }
        const auto replies = [](const SessionRecord& record) {
            std::vector<std::string> out;
            for (const SessionEvent& event : record.events())
                if (event.kind == EventKind::FrameReceived)
                    out.push_back(EventSummary(event));
            return out;
        };
        const std::vector<std::string> own{"3 \"n=1\"", "3 \"n=2\""};
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline &&
               (replies(firstRecord) != own || (clients == 2 && replies(secondRecord) != own)))
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(replies(firstRecord), own);
        if (clients == 2) {
            EXPECT_EQ(replies(secondRecord), own);
        } else {
            // One at a time: the second waits until the first leaves, then gets counters of its own.
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(replies(secondRecord).empty());
            first.close();
            const auto later = Clock::now() + 2s;
            while (Clock::now() < later && replies(secondRecord) != own)
                std::this_thread::sleep_for(5ms);
            EXPECT_EQ(replies(secondRecord), own);
        }
    }
}

#ifndef _WIN32
// A blocking client of the device at address with a small receive window, so what it does not read stays
// in the device's socket; it has sent "go". Left invalid when it could not.
void sayGoWithASmallWindow(const std::string& address, UniqueFd* client)
{
    UniqueFd connection(SocketCreate());
    const int small = 2048;
    ASSERT_EQ(::setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(SocketConnect(connection.get(), *ParseNumericAddress(address, LINK_PORT)), 0);
    SocketSetBlocking(connection.get(), true);
    const Bytes go = frameOf("go");
    ASSERT_EQ(SocketSend(connection.get(), go.data(), go.size()), static_cast<ssize_t>(go.size()));
    *client = std::move(connection);
}
#endif

#ifndef _WIN32
// A client that reads nothing is dropped once not a byte went out for the limit, and the report says so.
TEST(DeviceServer, AClientThatReadsNothingIsDroppedAfterTheLimit)
{
    const std::string address = Loopback("127.0.1.95");
    MemoryStream report;
    {
        // A reply bigger than the socket buffers hold: three frames, each behind a megabyte of garbage.
        DeviceServer server(*ReplyScript::parse("go => {garbage 1048576}x{then}x{then}x\n", nullptr), report.stream());
        server.slowClientLimit = 1s;
        std::string error;
        ASSERT_TRUE(server.listen(address, LINK_PORT, &error)) << error;
        server.start();
        UniqueFd client;
        sayGoWithASmallWindow(address, &client);
        ASSERT_TRUE(client.valid());
        const auto start = Clock::now();
        while (server.accepted() < 1 && Clock::now() - start < 5s)
            std::this_thread::sleep_for(10ms);
        // Dropped within the limit and a little: not after minutes (a limit read as seconds for ms).
        const auto deadline = start + 10s;
        std::string text;
        while (Clock::now() < deadline && (text = report.text()).find("connection 1 closed") == std::string::npos)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(text.find("the client read nothing for 1 s; dropping it\nconnection 1 closed"), std::string::npos)
            << text;
        EXPECT_LT(Clock::now() - start, 5s);
        server.stop();
    }
}
#endif

#ifdef __linux__
// A {reset} throws away what the socket holds: the replies before it are given time to reach the client,
// and what a client that reads nothing leaves behind is reported byte for byte.
TEST(DeviceServer, AResetLetsTheRepliesBeforeItLeaveOrSaysWhatItDiscards)
{
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "a client that reads" : "a client that reads nothing");
        const std::string address = Loopback(reads ? "127.0.1.93" : "127.0.1.94");
        MemoryStream report;
        {
            DeviceServer server(*ReplyScript::parse("go => {max-length}a{then}{max-length}b{then}bye{reset}", nullptr),
                                report.stream());
            server.resetDrainLimit = 300ms;
            std::string error;
            ASSERT_TRUE(server.listen(address, LINK_PORT, &error)) << error;
            server.start();
            UniqueFd client;
            sayGoWithASmallWindow(address, &client);
            ASSERT_TRUE(client.valid());
            if (!reads)
                std::this_thread::sleep_for(600ms); // past the drain limit: the reset has gone
            std::size_t received = 0;
            std::uint8_t buffer[65536];
            for (;;) {
                const ssize_t count = ::recv(client.get(), buffer, sizeof buffer, 0);
                if (count <= 0)
                    break;
                received += static_cast<std::size_t>(count);
            }
            const std::size_t sent = 2 * (FRAME_HEADER_SIZE + 4076) + FRAME_HEADER_SIZE + 3;
            server.stop();
            const std::string text = report.text();
            if (reads) {
                // Everything crossed the wire before the reset. What the client's system had taken but
                // the client not yet read, at most its receive buffer, some systems drop at the reset.
                int buffered = 0;
                socklen_t size = sizeof buffered;
                ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &buffered, &size), 0);
                EXPECT_GE(received + static_cast<std::size_t>(buffered), sent)
                    << "replies reported as sent were thrown away by the reset";
                EXPECT_EQ(text.find("the reset discards"), std::string::npos) << text;
            } else {
                // The count is what the device's socket still held; the client's system may also drop
                // what it had taken but not yet handed on when the reset arrived.
                const std::string said = "> resetting the connection\nthe reset discards ";
                const auto at = text.find(said);
                ASSERT_NE(at, std::string::npos) << text;
                const std::size_t discarded = std::stoul(text.substr(at + said.size()));
                EXPECT_GT(discarded, 0u);
                EXPECT_LE(discarded, sent - received) << text;
                EXPECT_NE(text.find(" bytes the client had not taken\n", at), std::string::npos) << text;
            }
        }
    }
}
#endif

} // namespace
