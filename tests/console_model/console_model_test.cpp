// The console's rules without a window: a recording view stands in for the dialog, and fake devices on
// loopback addresses of their own (127.0.4.x) stand in for the device.

#include "console_model.h"
#include "device_server.h"
#include "fake_device.h"
#include "loopback.h"
#include "recording_view.h"
#include "session_format.h"
#include "socket_ops.h"
#include "test_frames.h"
#include "ui_text.h"
#include "utf8_codec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

using namespace testdevice;
using namespace testframes;
using Clock = std::chrono::steady_clock;

namespace {

class ConsoleModelTest : public testing::Test {
protected:
    ConsoleModelTest()
    {
        m_model.reassembler().setDisplayPause(0ms);
        m_model.reassembler().setDiagnosticStream(nullptr);
        m_model.link().diagnostics = nullptr;
    }

    void connectTo(FakeDevice& device)
    {
        ASSERT_TRUE(device.listening());
        m_model.connect(device.address());
        ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
        ASSERT_EQ(m_model.status(), ConnectionStatus::Connected);
        ASSERT_TRUE(device.accept());
    }

    std::vector<std::string> transcript()
    {
        std::vector<std::string> lines;
        for (const SessionEvent& event : m_model.record().events())
            lines.push_back(EventSummary(event));
        return lines;
    }

    RecordingView m_view;
    ConsoleModel m_model{m_view};
};

TEST_F(ConsoleModelTest, StartsWithTheHeadingAndNoConnection)
{
    EXPECT_EQ(m_model.log(), LOG_HEADING);
    EXPECT_EQ(m_model.status(), ConnectionStatus::None);
    EXPECT_TRUE(m_model.paced());
}

TEST_F(ConsoleModelTest, SendWithoutAConnectionShowsTheMessageAndIsRecordedAsFailed)
{
    m_model.send(u"MCU+");
    EXPECT_EQ(m_view.calls, std::vector<std::string>{"send failed"});
    EXPECT_EQ(transcript(), std::vector<std::string>{"sending failed: 4 \"MCU+\": not connected"});
    EXPECT_EQ(m_model.counters().framesSent, 0u);
    EXPECT_EQ(m_model.history().count(), 1u); // kept, so it can be retried
}

TEST_F(ConsoleModelTest, CommandsAreCheckedByTheirUtf8Size)
{
    struct Case {
        std::u16string command;
        const char* message; // nullptr: sent
    };
    // U+4E2D takes three UTF-8 bytes: 1359 of them are 4077 bytes, one more than a frame carries.
    const Case cases[] = {
        {std::u16string(1359, u'\u4E2D'), "too long: 4077 > 4076"},
        {std::u16string(1358, u'\u4E2D') + u"ab", nullptr}, // 4076 bytes: exactly a frame's worth
        // Text after a zero character is not part of the command.
        {std::u16string(u"ok") + u'\0' + std::u16string(5000, u'x'), nullptr},
        {std::u16string(4076, u'a'), nullptr},
    };
    FakeDevice device(Loopback("127.0.4.1"));
    connectTo(device);
    for (const Case& c : cases) {
        m_view.calls.clear();
        m_model.send(c.command);
        m_model.waitForSends();
        if (c.message != nullptr)
            EXPECT_EQ(m_view.calls, std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(m_view.calls.empty());
    }
    EXPECT_EQ(device.receive(4096).size(), 4096u);
    EXPECT_EQ(device.receive(22), frameOf("ok"));
    EXPECT_EQ(device.receive(4096).size(), 4096u);
}

TEST_F(ConsoleModelTest, HexAndRawModesPutExactlyTheTypedBytesOnTheWire)
{
    struct Case {
        CommandMode mode;
        std::u16string command;
        Bytes wire;          // what the device receives
        const char* message; // nullptr: sent
    };
    const Case cases[] = {
        {CommandMode::Hex, u"4D 43 55 2B", frameOf("MCU+"), nullptr},
        {CommandMode::Hex, u"4d43552b", frameOf("MCU+"), nullptr},
        {CommandMode::Hex, u"", frameOf(""), nullptr},
        {CommandMode::Raw, u"18 96 00 FF 41", Bytes{0x18, 0x96, 0x00, 0xFF, 0x41}, nullptr},
        // A half pair or a stray character is refused whole: nothing partial goes out.
        {CommandMode::Hex, u"4D 4", {}, "not hex"},
        {CommandMode::Raw, u"4D 43 5 5", {}, "not hex"},
        {CommandMode::Raw, u"MCU+", {}, "not hex"},
        {CommandMode::Hex, u"４D", {}, "not hex"}, // a full-width digit is no hex digit
        {CommandMode::Text, u"4D", frameOf("4D"), nullptr},
    };
    FakeDevice device(Loopback("127.0.4.10"));
    connectTo(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(EncodeUtf8(c.command));
        m_view.calls.clear();
        m_model.setCommandMode(c.mode);
        m_model.send(c.command);
        m_model.waitForSends();
        if (c.message != nullptr) {
            EXPECT_EQ(m_view.calls, std::vector<std::string>{c.message});
            continue;
        }
        EXPECT_TRUE(m_view.calls.empty());
        EXPECT_EQ(device.receive(c.wire.size()), c.wire);
    }
    // Every press is in the history as typed, whatever its mode, the refused ones too (the empty one is
    // never kept).
    EXPECT_EQ(m_model.history().count(), std::size(cases) - 1);
    CommandMode oldestMode = CommandMode::Text;
    EXPECT_EQ(HistoryEntryCommand(m_model.history().commands().back(), &oldestMode), u"4D 43 55 2B");
    EXPECT_EQ(oldestMode, CommandMode::Hex);
    const std::vector<std::string> lines = transcript();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "raw bytes sent: 5"), lines.end());
}

TEST_F(ConsoleModelTest, RawSendWithoutAConnectionIsRecordedWithItsBytes)
{
    m_model.setCommandMode(CommandMode::Raw);
    m_model.send(u"01 02 03");
    EXPECT_EQ(m_view.calls, std::vector<std::string>{"send failed"});
    const auto events = m_model.record().events();
    ASSERT_EQ(events.size(), 1u);
    const SessionEvent& event = events.front();
    EXPECT_EQ(EventSummary(event), "raw bytes not all sent: 0 of 3: not connected");
    EXPECT_EQ(Bytes(event.bytes().begin(), event.bytes().end()), (Bytes{1, 2, 3}));
}

TEST_F(ConsoleModelTest, OverlongAddressFailsWithoutContactingAnyone)
{
    FakeDevice device(Loopback("127.0.4.2"));
    m_model.connect(device.address() + std::string(LINK_ADDRESS_CAPACITY - device.address().size(), ' '));
    EXPECT_FALSE(m_model.connecting());
    EXPECT_EQ(m_view.calls, std::vector<std::string>{"failed: not an address"});
    EXPECT_FALSE(device.accept(200ms));
}

TEST(HostAndPort, AnAddressMayNameItsPort)
{
    const struct {
        const char* text;
        const char* host; // nullptr: refused
        std::uint16_t port;
    } cases[] = {
        {"127.0.4.20", "127.0.4.20", 8899},
        {"127.0.0.1:9000", "127.0.0.1", 9000},
        {"localhost:1", "localhost", 1},
        {"device.lab:65535", "device.lab", 65535},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:90x", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        // IPv6 literals: bare ones carry no port, bracketed ones may.
        {"::1", "::1", 8899},
        {"fe80::1%eth0", "fe80::1%eth0", 8899},
        {"[::1]", "::1", 8899},
        {"[::1]:9000", "::1", 9000},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
        {"[::1]9000", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[]:9000", nullptr, 0},
        {"[::1]:", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto split = SplitHostAndPort(c.text, 8899);
        ASSERT_EQ(split.has_value(), c.host != nullptr) << c.text;
        if (split) {
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        }
    }
}

TEST_F(ConsoleModelTest, ConnectsToAPortAndAHostNameAndSaysWhenANameDoesNotResolve)
{
    // localhost is 127.0.0.1, which other programs may use on port 8899: this test takes a free port.
    auto device = std::make_unique<FakeDevice>("127.0.0.1", 16, 0);
    const std::uint16_t port = device->port();
    ASSERT_TRUE(device->listening());
    m_model.connect("localhost:" + std::to_string(port));
    ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
    ASSERT_EQ(m_model.status(), ConnectionStatus::Connected) << m_model.failureReason();
    ASSERT_TRUE(device->accept());
    EXPECT_EQ(transcript().back(), "connected to 127.0.0.1:" + std::to_string(port) + " (localhost)");

    // IPv6, bracketed with its port.
    FakeDevice v6("::1", 16, 0);
    ASSERT_TRUE(v6.listening());
    const std::string v6Endpoint = "[::1]:" + std::to_string(v6.port());
    m_model.connect(v6Endpoint);
    ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
    ASSERT_EQ(m_model.status(), ConnectionStatus::Connected) << m_model.failureReason();
    ASSERT_TRUE(v6.accept());
    EXPECT_EQ(transcript().back(), "connected to " + v6Endpoint);

    m_model.connect("no-such-device.invalid");
    ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }, 20s));
    EXPECT_EQ(m_model.status(), ConnectionStatus::Failed);
    EXPECT_EQ(m_model.failureReason(), "name not resolved: no-such-device.invalid");
    EXPECT_EQ(transcript().back(), "cannot connect to no-such-device.invalid:8899: name not resolved");

    m_model.connect(Loopback("127.0.4.83:99999"));
    ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
    EXPECT_EQ(m_model.failureReason(), "not an address");
}

TEST_F(ConsoleModelTest, ConnectRunsInTheBackgroundAndSaysWhyItFailed)
{
    m_model.connect(Loopback("127.0.4.3")); // nothing listens there
    EXPECT_EQ(m_view.calls, std::vector<std::string>{"connect started"});
    ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
    EXPECT_EQ(m_model.status(), ConnectionStatus::Failed);
    EXPECT_EQ(m_model.failureReason(), "connection refused (" + DescribeSystemError(ECONNREFUSED) + ")");
    EXPECT_EQ(transcript(),
              (std::vector<std::string>{Loopback("connecting to 127.0.4.3:8899"),
                                        Loopback("cannot connect to 127.0.4.3:8899: connection refused (") +
                                            DescribeSystemError(ECONNREFUSED) + ")"}));
}

TEST_F(ConsoleModelTest, ReceivedTextIsShownAtOnceWhenPacedAndInBatchesOtherwise)
{
    FakeDevice device(Loopback("127.0.4.4"));
    connectTo(device);
    // Paced, each frame posts its own flush: a frame at a time, so no flush is still on its way when the
    // log already shows its text (the one before may have taken it along).
    ASSERT_TRUE(device.send(frameOf("one\r\n")));
    ASSERT_TRUE(m_view.runUntil([this] { return m_model.log() == std::u16string(LOG_HEADING) + u"one\r\n"; }));
    ASSERT_TRUE(device.send(frameOf("第二")));
    ASSERT_TRUE(m_view.runUntil([this] { return m_model.log() == std::u16string(LOG_HEADING) + u"one\r\n第二"; }));
    EXPECT_EQ(m_view.shownLog, m_model.log());

    m_model.setPaced(false);
    ASSERT_TRUE(device.send(concat({frameOf("three"), frameOf("four"), frameOf("five")})));
    const auto received = [this](std::uint64_t count) {
        return [this, count] { return m_model.counters().framesReceived == count; };
    };
    // A chunk's texts join the pending log once its frames are all recorded.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((m_model.counters().framesReceived < 5 || m_view.postedCount() == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Unpaced, one request for a flush a batch interval later, however many frames come meanwhile.
    EXPECT_EQ(m_view.postedCount(), 1u);
    ASSERT_TRUE(m_view.runUntil(received(5)));
    EXPECT_EQ(m_view.flushRequests, std::vector<std::chrono::milliseconds>{ConsoleModel::LOG_BATCH_INTERVAL});
    EXPECT_EQ(m_model.log(), std::u16string(LOG_HEADING) + u"one\r\n第二");
    m_model.flushPendingLog(); // the view's timer
    EXPECT_EQ(m_model.log(), std::u16string(LOG_HEADING) + u"one\r\n第二threefourfive");
    // The next frame asks again; with nothing arriving, nothing is asked.
    ASSERT_TRUE(device.send(frameOf("six")));
    ASSERT_TRUE(m_view.runUntil([this] { return m_view.flushRequests.size() == 2; }));
    m_model.flushPendingLog();
    EXPECT_EQ(m_model.log(), std::u16string(LOG_HEADING) + u"one\r\n第二threefourfivesix");
    EXPECT_FALSE(m_view.runUntil([this] { return m_view.flushRequests.size() > 2; }, 100ms));

    m_model.clearLog();
    EXPECT_EQ(m_view.shownLog, LOG_HEADING);
}

// A reply's time is its arrival, not the moment the paced reader took it after a pause.
TEST_F(ConsoleModelTest, RepliesAreTimedAtTheirArrivalWhateverThePace)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows stamps no TCP arrivals: the time of the receive stands for them";
#endif
    m_model.reassembler().setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
    FakeDevice device(Loopback("127.0.4.97"));
    connectTo(device);
    m_model.send(u"MCU+");
    m_model.waitForSends();
    ASSERT_EQ(device.receive(24), frameOf("MCU+"));
    // Three replies a millisecond apart: the paced reader shows the first, pauses 100 ms after it, and
    // only then reads the others.
    for (const char* text : {"a", "b", "c"}) {
        ASSERT_TRUE(device.send(frameOf(text)));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(m_view.runUntil([this] { return m_model.counters().framesReceived == 3; }, 5s));
    const EventTime now = EventTime::now();
    std::vector<std::int32_t> replies;
    EventTime sent;
    EventTime previous;
    for (const SessionEvent& event : m_model.record().events()) {
        if (event.kind == EventKind::FrameSent)
            sent = previous = event.time;
        if (event.kind != EventKind::FrameReceived)
            continue;
        replies.push_back(event.replyMicroseconds);
        // The stamp is read in the right units: on both clocks after the command and before now, in order.
        EXPECT_GE(event.time.wallMicroseconds, sent.wallMicroseconds);
        EXPECT_LE(event.time.wallMicroseconds, now.wallMicroseconds);
        EXPECT_GE(event.time.monotonicNanoseconds, previous.monotonicNanoseconds);
        EXPECT_LE(event.time.monotonicNanoseconds, now.monotonicNanoseconds);
        previous = event.time;
    }
    ASSERT_EQ(replies.size(), 3u);
    for (const std::int32_t reply : replies) {
        EXPECT_GE(reply, 0);
        // Read after a pause of 100 ms or 200 ms, they were timed 100 or 200 ms late.
        EXPECT_LT(reply, 50000) << testing::PrintToString(replies);
    }
}

TEST_F(ConsoleModelTest, DiagnosticLinesGoOutWithTheBatchNotOneWriteAFrame)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows' C runtime reports a stream's bytes as in the file before any flush, so the "
                    "check tells nothing there";
#endif
    // A file stands in for stdout sent to a file or pipe: fully buffered, as the C library makes it.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
    const auto written = [out] {
        struct stat info {};
        ::fstat(::fileno(out), &info);
        return static_cast<std::size_t>(info.st_size);
    };
    m_model.reassembler().setDiagnosticStream(out);
    m_model.setPaced(false);
    FakeDevice device(Loopback("127.0.4.11"));
    connectTo(device);
    ASSERT_TRUE(device.send(concat({frameOf("a"), frameOf("b"), frameOf("c")})));
    while (m_model.counters().framesReceived < 3)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(written(), 0u); // nothing written per frame
    ASSERT_TRUE(m_view.runUntil([this] { return !m_view.flushRequests.empty(); }));
    m_model.flushPendingLog(); // the batch
    EXPECT_EQ(written(), std::strlen("m_index 42 \r\nm_index 21 \r\nm_index 0 \r\n"));
    m_model.conversation().close();
    m_model.reassembler().setDiagnosticStream(nullptr);
    std::fclose(out);
}

TEST_F(ConsoleModelTest, StatusSaysDisconnectedOnceTheDeviceHangsUp)
{
    FakeDevice device(Loopback("127.0.4.7"));
    connectTo(device);
    m_view.calls.clear();
    device.closeConnection();
    ASSERT_TRUE(m_view.runUntil([this] { return m_model.status() == ConnectionStatus::Disconnected; }));
    EXPECT_EQ(m_view.calls, std::vector<std::string>{"disconnected: connection closed by the device"});
    // Stopping the connection ourselves is no hang-up.
    FakeDevice other(Loopback("127.0.4.8"));
    connectTo(other);
    m_view.calls.clear();
    m_model.connect(Loopback("127.0.4.9")); // nothing listens there; the old connection is stopped first
    ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
    EXPECT_EQ(m_view.calls.size(), 2u);
    EXPECT_EQ(m_view.calls.front(), "connect started");
}

// Staying connected, a hang-up is bridged: the status counts the tries, the next connection comes up
// by itself, and sends go to it; the record says how long the device was away.
TEST_F(ConsoleModelTest, StayingConnectedBridgesAHangUp)
{
    FakeDevice device(Loopback("127.0.4.120"));
    m_model.setStayConnected(true);
    connectTo(device);
    m_view.calls.clear();
    device.closeConnection();
    // What the status says as the view hears of the try (the connection may be back in the same turn).
    std::string during;
    m_view.onReconnecting = [&] {
        if (during.empty())
            during = m_model.statusText();
    };
    ASSERT_TRUE(
        m_view.runUntil([&] { return m_model.status() == ConnectionStatus::Connected && !m_view.calls.empty(); }));
    m_view.onReconnecting = {};
    EXPECT_EQ(during, UiFormat(UiText::Reconnecting, {"1"}));
    // The hang-up is not shown as the end: a try, then the connection.
    EXPECT_EQ(m_view.calls, (std::vector<std::string>{"reconnecting", "connected"}));
    ASSERT_TRUE(device.accept());
    m_model.send(u"after");
    m_model.waitForSends();
    EXPECT_EQ(device.receive(25), frameOf("after"));
    const std::vector<std::string> lines = transcript();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reconnecting"), lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("reconnected after 0.1"); }),
              lines.end())
        << testing::PrintToString(lines);
    // Turned off, a hang-up ends the connection as before.
    m_model.setStayConnected(false);
    m_view.calls.clear();
    device.closeConnection();
    ASSERT_TRUE(m_view.runUntil([this] { return m_model.status() == ConnectionStatus::Disconnected; }));
    EXPECT_EQ(m_view.calls, std::vector<std::string>{"disconnected: connection closed by the device"});
}

// Against the demo device's restart, the console is connected again within 150 ms of the port
// reopening (tries 100 ms apart), and a command typed then reaches the device.
TEST_F(ConsoleModelTest, StayingConnectedIsBackSoonAfterTheDevicesPortReopens)
{
    DeviceServer server(*ReplyScript::parse("reboot => rebooting{restart 350ms}\n", nullptr), nullptr);
    std::string error;
    ASSERT_TRUE(server.listen(Loopback("127.0.4.121"), 8899, &error)) << error;
    server.start(1, -1);
    m_model.setStayConnected(true);
    m_model.connect(Loopback("127.0.4.121"));
    ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
    ASSERT_EQ(m_model.status(), ConnectionStatus::Connected);
    m_model.send(u"reboot");
    ASSERT_TRUE(m_view.runUntil([this] { return m_model.status() == ConnectionStatus::Reconnecting; }));
    ASSERT_TRUE(m_view.runUntil([this] { return m_model.status() == ConnectionStatus::Connected; }, 5s));
    // The record's time of the second connection against the device's own.
    std::vector<std::int64_t> connected;
    for (const SessionEvent& event : m_model.record().events())
        if (event.kind == EventKind::Connected)
            connected.push_back(event.time.monotonicNanoseconds);
    ASSERT_EQ(connected.size(), 2u);
    const auto late = std::chrono::nanoseconds(connected[1]) - server.listenedAt().time_since_epoch();
    EXPECT_GE(late, -10ms);
    EXPECT_LT(late, 150ms) << std::chrono::duration_cast<std::chrono::microseconds>(late).count() << " us";
}

TEST_F(ConsoleModelTest, SendNeverWaitsForADeviceThatStopsReading)
{
    FakeDevice device(Loopback("127.0.4.5"));
    connectTo(device);
    m_model.link().sendTimeout = 1;
    m_model.link().sendRetryWait = 1;
    const std::u16string command(MAX_SEND_PAYLOAD, u's');
    auto slowest = Clock::duration::zero();
    // The device never reads: the socket buffers fill after a few megabytes, then the sends stall.
    for (int i = 0; i < 3000; ++i) {
        const auto start = Clock::now();
        m_model.send(command);
        slowest = std::max(slowest, Clock::now() - start);
    }
    // A send that waited would take the 1 s retry wait; half of it leaves room for a loaded machine.
    EXPECT_LT(slowest, 500ms);
    ASSERT_TRUE(m_view.runUntil(
        [this] { return std::find(m_view.calls.begin(), m_view.calls.end(), "send failed") != m_view.calls.end(); },
        30s));
    const SessionStats stats = m_model.counters();
    EXPECT_LT(stats.framesSent, 3000u);
}

TEST_F(ConsoleModelTest, ConnectedComesBeforeAnythingReceivedInEveryRun)
{
    FloodingDevice device(Loopback("127.0.4.6"), concat({Bytes(300, 0x55), frameOf("hello")}));
    // The console finds frames by position: the garbage takes the frame behind it in the same read.
    const std::vector<std::string> expected{Loopback("connecting to 127.0.4.6:8899"),
                                            Loopback("connected to 127.0.4.6:8899")};
    for (int run = 0; run < CONNECTION_RACE_RUNS; ++run) {
        m_model.record().clear();
        m_model.connect(Loopback("127.0.4.6"));
        ASSERT_TRUE(m_view.runUntil([this] { return !m_model.connecting(); }));
        ASSERT_TRUE(m_view.runUntil([this] {
            const auto lines = transcript();
            return !lines.empty() && lines.back() == "connection closed by the device";
        }));
        const auto lines = transcript();
        ASSERT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected) << "run " << run;
    }
}

TEST_F(ConsoleModelTest, UpAndDownRecallEachCommandWithItsFormat)
{
    const struct {
        CommandMode mode;
        std::u16string command;
    } sent[] = {{CommandMode::Text, u"MCU+"},
                {CommandMode::Hex, u"4D 43"},
                {CommandMode::Raw, u"18 96"},
                {CommandMode::Text, u"\u0001odd"}};
    for (const auto& entry : sent) {
        m_model.setCommandMode(entry.mode);
        m_model.send(entry.command); // not connected: kept all the same
    }
    m_model.setCommandMode(CommandMode::Text);
    std::u16string field = u"draft";
    for (int i = 3; i >= 0; --i) {
        field = m_model.olderCommand(field);
        EXPECT_EQ(field, sent[i].command);
        EXPECT_EQ(m_model.commandMode(), sent[i].mode) << i;
    }
    for (int i = 1; i < 4; ++i) {
        field = m_model.newerCommand(field);
        EXPECT_EQ(m_model.commandMode(), sent[i].mode) << i;
    }
    // Past the newest, the draft comes back with the format it was typed in.
    EXPECT_EQ(m_model.newerCommand(field), u"draft");
    EXPECT_EQ(m_model.commandMode(), CommandMode::Text);

    // Kept between runs, a history from before formats existed reads as text.
    CommandMode mode = CommandMode::Raw;
    EXPECT_EQ(HistoryEntryCommand(u"plain", &mode), u"plain");
    EXPECT_EQ(mode, CommandMode::Text);
    EXPECT_EQ(HistoryEntryCommand(HistoryEntryText(u"\u0001hex 41", CommandMode::Text), &mode), u"\u0001hex 41");
    EXPECT_EQ(mode, CommandMode::Text);
}

} // namespace
