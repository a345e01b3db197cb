// Faults below the socket, driven through the real link code: the POSIX backend's system calls are
// replaced for the link's own socket (socket_call_stub.h), while the fake device on loopback gets the
// real ones. Addresses 127.0.1.200 and up belong to these tests.

#include "device_link.h"

#include "chunk_recorder.h"
#include "fake_device.h"
#include "loopback.h"
#include "socket_call_stub.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;

namespace {

// The link's end-of-connection report.
struct EndWatcher {
    static void onEvent(void*, LinkEvent event, const LinkFailure& reason)
    {
        if (event != LinkEvent::PeerClosed)
            return;
        EndWatcher& watcher = instance();
        std::lock_guard lock(watcher.mutex);
        watcher.reason = reason;
        watcher.ended = true;
        watcher.changed.notify_all();
    }
    static EndWatcher& instance()
    {
        static EndWatcher watcher;
        return watcher;
    }
    bool waitForEnd(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return ended; });
    }
    void reset()
    {
        std::lock_guard lock(mutex);
        ended = false;
        reason = {};
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    LinkFailure reason;
};

class LinkFaultTest : public testing::Test {
protected:
    LinkFaultTest()
    {
        EndWatcher::instance().reset();
        m_link.diagnostics = nullptr;
        m_link.onEvent = &EndWatcher::onEvent;
    }
    ~LinkFaultTest() override { LinkStop(&m_link); } // before the stand-ins go

    void connectTo(FakeDevice& device)
    {
        ASSERT_TRUE(device.listening());
        ASSERT_TRUE(LinkConnect(device.address().c_str(), &m_link, ChunkRecorder::record, &m_recorder));
        ASSERT_TRUE(device.accept());
        socketstub::script().target = m_link.sock.load();
    }
    LinkSendResult sendFrame(std::string_view payload)
    {
        return LinkSendFrame(&m_link, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    }

    socketstub::Scope m_stub; // first: the link's thread must never outlive it
    ChunkRecorder m_recorder;
    DeviceLink m_link;
};

TEST_F(LinkFaultTest, PartialAndInterruptedSendsResumeWhereTheyStopped)
{
    FakeDevice device(Loopback("127.0.1.200"));
    connectTo(device);
    // Seven bytes a call, and every third call interrupted: the frame must still arrive whole, in order.
    socketstub::script().sendLimit = 7;
    socketstub::script().interruptEverySend = 3;
    std::string payload;
    for (int i = 0; i < 100; ++i)
        payload += static_cast<char>('A' + i % 26);
    const LinkSendResult result = sendFrame(payload);
    EXPECT_EQ(result.result, 120);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(device.receive(120), frameOf(payload));
    EXPECT_EQ(socketstub::script().sendCalls.load(), 18 + 8); // 18 calls of seven bytes, 8 interrupted
}

TEST_F(LinkFaultTest, FullSocketBeforeTheFirstByteFailsWithoutEndingTheConnection)
{
    FakeDevice device(Loopback("127.0.1.201"));
    connectTo(device);
    socketstub::script().sendBudget = 0;
    socketstub::script().neverWritable = true;
    const LinkSendResult result = sendFrame("MCU+");
    EXPECT_EQ(result.result, SEND_ERROR);
    EXPECT_EQ(result.failure.error, LinkError::TimedOut);
    EXPECT_EQ(result.failure.bytesSent, 0u);
    EXPECT_EQ(result.failure.describe().find("0 of 24 bytes sent") != std::string::npos, true);

    // Nothing went out, so the device can still find frames: the connection stays and later sends work.
    socketstub::script().sendBudget = INT_MAX;
    socketstub::script().neverWritable = false;
    EXPECT_EQ(sendFrame("MCU+").result, 24);
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
    EXPECT_FALSE(EndWatcher::instance().waitForEnd(50ms));
}

TEST_F(LinkFaultTest, SendThatStopsMidFrameEndsTheConnectionWithItsReason)
{
    FakeDevice device(Loopback("127.0.1.202"));
    connectTo(device);
    socketstub::script().sendBudget = 7; // then the device "stops reading"
    socketstub::script().neverWritable = true;
    const LinkSendResult result = sendFrame("MCU+");
    EXPECT_EQ(result.result, SEND_ERROR);
    EXPECT_EQ(result.failure.error, LinkError::TimedOut);
    EXPECT_TRUE(result.failure.leftPartialFrame());
    EXPECT_EQ(result.failure.bytesSent, 7u);
    EXPECT_EQ(result.failure.bytesToSend, 24u);

    // The device saw seven bytes and then the end of the stream; the link reported why it ended.
    const Bytes frame = frameOf("MCU+");
    EXPECT_EQ(device.receive(24), Bytes(frame.begin(), frame.begin() + 7));
    EXPECT_TRUE(device.sawClose());
    ASSERT_TRUE(EndWatcher::instance().waitForEnd(2s));
    EXPECT_EQ(EndWatcher::instance().reason.error, LinkError::TimedOut);
    EXPECT_EQ(EndWatcher::instance().reason.bytesSent, 7u);

    // Nothing later may be reported as sent.
    socketstub::script().sendBudget = INT_MAX;
    socketstub::script().neverWritable = false;
    const LinkSendResult later = sendFrame("MCU+");
    EXPECT_EQ(later.result, SEND_ERROR);
    EXPECT_TRUE(later.failure.leftPartialFrame()); // the reason the connection ended
}

TEST_F(LinkFaultTest, ShortReceivesAndInterruptedWaitsLoseNothing)
{
    FakeDevice device(Loopback("127.0.1.203"));
    connectTo(device);
    socketstub::script().receiveLimit = 3;
    socketstub::script().interruptNextPolls = 5;
    const Bytes stream = concat({frameOf("one"), frameOf("two"), frameOf("three")});
    ASSERT_TRUE(device.send(stream));
    const auto chunks = m_recorder.waitForBytes(stream.size(), 2s);
    Bytes received;
    for (const auto& chunk : chunks) {
        EXPECT_LE(chunk.size(), 3u);
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(received, stream);
}

// While the device keeps sending, a receive that filled its buffer is followed by another at once, not
// by a wait: a wait per chunk is a system call per chunk a fast device does not need.
TEST_F(LinkFaultTest, AReceiveThatFillsItsBufferIsFollowedByTheNextWithoutAWait)
{
    FakeDevice device(Loopback("127.0.1.206"));
    m_link.receiveChunk = 1000;
    connectTo(device);
    Bytes stream;
    for (int i = 0; stream.size() < (1u << 20); ++i) {
        const Bytes frame = frameOf("burst " + std::to_string(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(device.send(stream, 10s));
    const auto chunks = m_recorder.waitForBytes(stream.size(), 10s);
    Bytes received;
    for (const auto& chunk : chunks)
        received.insert(received.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(received, stream);
    EXPECT_GT(socketstub::script().fullReceives.load(), 100);
    EXPECT_EQ(socketstub::script().waitsAfterFullReceive.load(), 0);
}

// With a reply window, the receive thread looks for the reply to a send without going to sleep, so a
// fast device's answer wakes no thread; without one (the default) it sleeps until the reply comes. A
// stop ends the window at once.
TEST_F(LinkFaultTest, AReplyWindowKeepsTheReceiveThreadAwakeUntilTheReplyComes)
{
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "with a reply window" : "without one");
        FakeDevice device(Loopback(window ? "127.0.1.207" : "127.0.1.208"));
        // Far longer than any reply takes, however loaded the machine.
        m_link.replySpin = window ? std::chrono::microseconds(std::chrono::seconds(30)) : std::chrono::microseconds(0);
        connectTo(device);
        // The recorder keeps the chunks of both connections.
        std::size_t expected = 0;
        for (const auto& chunk : m_recorder.chunks())
            expected += chunk.size();
        const auto exchange = [&] {
            ASSERT_TRUE(sendFrame("ask").sent());
            ASSERT_EQ(device.receive(frameOf("ask").size()).size(), frameOf("ask").size());
            // The device takes its time, as a real one does: the receive thread has long been waiting.
            std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(device.send(frameOf("reply")));
            expected += frameOf("reply").size();
            m_recorder.waitForBytes(expected, 5s);
        };
        exchange();
        socketstub::script().sleepingReadWaits = 0;
        constexpr int ROUNDS = 20;
        for (int round = 0; round < ROUNDS; ++round)
            exchange();
        if (window)
            EXPECT_EQ(socketstub::script().sleepingReadWaits.load(), 0);
        else
            EXPECT_GE(socketstub::script().sleepingReadWaits.load(), ROUNDS);
        const auto stopping = std::chrono::steady_clock::now();
        LinkStop(&m_link);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s) << "the stop waited for the window";
    }
}

TEST_F(LinkFaultTest, DeviceResetIsReportedAsAReset)
{
    FakeDevice device(Loopback("127.0.1.204"));
    connectTo(device);
    // Closing with a zero linger time sends a reset instead of a FIN.
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(device.connection(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    device.closeConnection();
    ASSERT_TRUE(EndWatcher::instance().waitForEnd(2s));
    EXPECT_EQ(EndWatcher::instance().reason.error, LinkError::Reset);
    EXPECT_EQ(EndWatcher::instance().reason.systemError, ECONNRESET);
}

TEST_F(LinkFaultTest, FailingPendingErrorQueryIsAFailedConnect)
{
    FakeDevice device(Loopback("127.0.1.205"));
    socketstub::script().pendingErrorQuery = ENOBUFS;
    EXPECT_FALSE(LinkConnect(device.address().c_str(), &m_link, ChunkRecorder::record, &m_recorder));
    EXPECT_EQ(m_link.connectFailure.error, LinkError::SystemError);
    EXPECT_EQ(m_link.connectFailure.systemError, ENOBUFS);
    EXPECT_EQ(m_link.sock, INVALID_SOCKET);
}

// Connect failures say why, each as the front ends will show it.
TEST(LinkFailures, ConnectSaysWhyItFailed)
{
    DeviceLink link;
    link.diagnostics = nullptr;
    EXPECT_FALSE(LinkConnect(Loopback("127.0.1.206").c_str(), &link, nullptr, nullptr)); // nothing listens there
    EXPECT_EQ(link.connectFailure.error, LinkError::Refused);
    EXPECT_EQ(link.connectFailure.describe(), "connection refused (errno 111)");

    EXPECT_FALSE(LinkConnect(Loopback("127.0.1.x").c_str(), &link, nullptr, nullptr));
    EXPECT_EQ(link.connectFailure.error, LinkError::BadAddress);

    SilentDevice silent(Loopback("127.0.1.207"));
    ASSERT_TRUE(silent.ready());
    link.connectTimeoutMilliseconds = 300;
    EXPECT_FALSE(LinkConnect(Loopback("127.0.1.207").c_str(), &link, nullptr, nullptr));
    EXPECT_EQ(link.connectFailure.error, LinkError::TimedOut);
    EXPECT_GE(link.connectFailure.milliseconds, 290);
    EXPECT_LT(link.connectFailure.milliseconds, 2000);
}

// With standard input closed, the next descriptor the process opens is 0, and it is a valid one.
TEST(LinkDescriptors, ConnectsWhenTheWakeUpGetsDescriptorZero)
{
    FakeDevice device(Loopback("127.0.1.208"));
    ASSERT_TRUE(device.listening());
    const int savedInput = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    bool connected = false;
    int wakeFd = -1;
    {
        DeviceLink link;
        link.diagnostics = nullptr;
        wakeFd = link.wakeFd.get();
        connected = LinkConnect(device.address().c_str(), &link, nullptr, nullptr);
    }
    ::dup2(savedInput, 0);
    ::close(savedInput);
    EXPECT_EQ(wakeFd, 0);
    EXPECT_TRUE(connected);
}

} // namespace
