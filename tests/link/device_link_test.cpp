/*
 * Drives a DeviceLink against fake devices on loopback and checks connecting, sending, receiving,
 * stopping and reconnecting from both ends. The fixture connects the link and the device accepts;
 * bytes then go from send() to device.receive(), or from device.send() through the link's receive
 * thread into the recorder. The later tests put a TextCollector in the recorder's place, whose
 * reassembler turns the chunks into texts and pauses through LinkPause. Test thread and receive
 * thread share the link, the recorder or collector and the diagnostics stream, so what the
 * callback uses must stay alive until the link is stopped.
 */
#include "device_link.h"
#include "frame_reassembler.h"

#include "chunk_recorder.h"
#include "fake_device.h"
#include "loopback.h"
#include "memory_stream.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Cuts down to whole milliseconds: 49.9 ms reads as 49, so a lower bound of 50 ms passes only when
// the full time has gone by.
std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A link with a recording callback, connected to a fake device of its own address.
class LinkTest : public testing::Test {
protected:
    LinkTest() { m_link.diagnostics = m_diagnostics.stream(); }
    // Members are destroyed in reverse order, the recorder before the link. Without this stop the
    // receive thread could still record into a recorder that is gone.
    ~LinkTest() override { LinkStop(&m_link); }

    // The recorder travels as the callback's context pointer, so chunks from successive
    // connections of one test collect in the same place.
    bool connect(const std::string& address)
    {
        return LinkConnect(address.c_str(), &m_link, ChunkRecorder::record, &m_recorder);
    }
    // Connects to device and accepts on its side.
    void connectTo(FakeDevice& device)
    {
        // A failed ASSERT leaves only this helper; the calling test records the failure and runs
        // on.
        ASSERT_TRUE(device.listening());
        ASSERT_TRUE(connect(device.address().c_str()));
        ASSERT_TRUE(device.accept());
    }
    // Returns the frame's size on the wire, 20 bytes more than the payload: "MCU+" gives 24.
    // Without a connection, or with too long a payload, it is -1.
    int send(std::string_view payload)
    {
        return SendFrame(reinterpret_cast<const std::uint8_t*>(payload.data()), static_cast<int>(payload.size()),
                         &m_link);
    }
    // What the receive thread wrote; read only after it has ended.
    std::string diagnostics() { return m_diagnostics.text(); }
    // Takes the socket turning INVALID_SOCKET as the sign of the end. The final check decides, so
    // an end that comes right at the timeout still counts.
    bool waitForThreadEnd(std::chrono::milliseconds timeout)
    {
        const auto start = Clock::now();
        while (m_link.sock != INVALID_SOCKET && since(start) < timeout)
            std::this_thread::sleep_for(5ms);
        return m_link.sock == INVALID_SOCKET;
    }

    MemoryStream m_diagnostics; // outlives the link, whose thread writes to it
    DeviceLink m_link;
    ChunkRecorder m_recorder;
};

TEST_F(LinkTest, ConnectsAndStartsTheReceiveThread)
{
    FakeDevice device(Loopback("127.0.1.1"));
    connectTo(device);
    EXPECT_TRUE(m_link.running);
    EXPECT_TRUE(m_link.thread.joinable());
    EXPECT_FALSE(m_link.stopRequested);
    EXPECT_GE(m_link.sock, 0);
}

// Every connection asks the system for keep-alive with the link's times, on Windows too, so a silent
// device is noticed within seconds.
TEST_F(LinkTest, EveryConnectionKeepsItselfAlive)
{
    FakeDevice device(Loopback("127.0.1.100"));
    // The limit is split into an idle time and three probes: 2 s + 3 × 2 s = 8 s, which is what
    // the read-back below expects.
    m_link.setKeepAliveLimit(std::chrono::seconds(8));
    connectTo(device);
    EXPECT_TRUE(m_link.keepAliveApplied);
#ifdef _WIN32
    // Skipping returns from the test, so nothing below runs on Windows; keepAliveApplied above
    // carries the check there.
    GTEST_SKIP() << "Windows (and Wine) cannot read back the times of SIO_KEEPALIVE_VALS";
#endif
    KeepAliveSettings settings;
    ASSERT_TRUE(SocketKeepAliveSettings(m_link.sock, &settings));
    EXPECT_TRUE(settings.on);
    EXPECT_EQ(settings.idleMilliseconds, 2000);
    EXPECT_EQ(settings.intervalMilliseconds, 2000);
    EXPECT_EQ(settings.count, 3);
    // The default: four seconds of silence at most.
    DeviceLink defaults;
    EXPECT_EQ(defaults.keepAliveIdle + defaults.keepAliveInterval * defaults.keepAliveProbes, std::chrono::seconds(4));
    // Off when asked.
    LinkStop(&m_link);
    m_link.setKeepAliveLimit(std::chrono::milliseconds(0));
    connectTo(device);
    ASSERT_TRUE(SocketKeepAliveSettings(m_link.sock, &settings));
    EXPECT_FALSE(settings.on);
}

TEST_F(LinkTest, ConnectsOverIpv6AndKnowsBothEnds)
{
    FakeDevice device("::1", 16, 0);
    ASSERT_TRUE(device.listening());
    // IPv6 loopback is the single address ::1, so this device cannot be told apart by address as
    // the others are. The link gets the device's port instead, and needs it before connecting.
    m_link.port = device.port();
    ASSERT_TRUE(connect("::1")) << m_link.connectFailure.describe();
    ASSERT_TRUE(device.accept());
    EXPECT_TRUE(m_link.endpoints.peer.isIpv6());
    EXPECT_EQ(FormatEndpoint(m_link.endpoints.peer), "[::1]:" + std::to_string(device.port()));
    EXPECT_EQ(FormatAddress(m_link.endpoints.local), "::1");
    EXPECT_NE(m_link.endpoints.local.port, 0);

    ASSERT_EQ(send("MCU+"), 24);
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
    ASSERT_TRUE(device.send(frameOf("OK")));
    // TCP may deliver one frame in several pieces, so the chunks are joined before comparing.
    Bytes arrived;
    for (const auto& chunk : m_recorder.waitForBytes(frameOf("OK").size(), 2s))
        arrived.insert(arrived.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(arrived, frameOf("OK"));
}

// On loopback a port without a listener answers with a reset, so the attempt ends at once instead
// of running into the connect timeout.
TEST_F(LinkTest, RefusedConnectionFailsFast)
{
    const auto start = Clock::now();
    EXPECT_FALSE(connect(Loopback("127.0.1.2"))); // nothing listens there
    EXPECT_LT(since(start), 1s);
    EXPECT_EQ(m_link.sock, INVALID_SOCKET);
    EXPECT_FALSE(m_link.thread.joinable());
}

TEST_F(LinkTest, TimesOutWhenTheDeviceDropsConnectionAttempts)
{
    SilentDevice device(Loopback("127.0.1.3"));
    ASSERT_TRUE(device.ready());
    m_link.connectTimeout = 3; // three waits of one second
    const auto start = Clock::now();
    EXPECT_FALSE(connect(Loopback("127.0.1.3")));
    // Three waits make 3000 ms; the bound leaves 100 ms for timer slack.
    EXPECT_GE(since(start), 2900ms);
    EXPECT_LT(since(start), 6s);
    EXPECT_EQ(m_link.sock, INVALID_SOCKET);
}

TEST_F(LinkTest, CancelEndsAConnectAttemptAtOnceUntilTheNextStop)
{
    SilentDevice device(Loopback("127.0.1.15"));
    ASSERT_TRUE(device.ready());
    // The 100 ms let connect() reach its wait first. An earlier cancel would fail the connect too,
    // as the second attempt below shows, but without interrupting anything.
    std::thread canceller([this] {
        std::this_thread::sleep_for(100ms);
        LinkCancel(&m_link);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(connect(Loopback("127.0.1.15"))); // would take 15 s
    EXPECT_LT(since(start), 1s);
    // Joined before the LinkStop below, so that a late cancel cannot set the request again after
    // the stop has cleared it.
    canceller.join();
    EXPECT_EQ(m_link.sock, INVALID_SOCKET);

    // The request holds until a stop clears it.
    EXPECT_FALSE(connect(Loopback("127.0.1.15")));
    LinkStop(&m_link);
    FakeDevice live(Loopback("127.0.1.16"));
    connectTo(live);
}

TEST_F(LinkTest, BadAddressTextsFailWithoutAnyConnectionAttempt)
{
    FakeDevice device(Loopback("127.0.1.4"));
    const std::string overlong = Loopback("127.0.1.4") + std::string(60, ' '); // parses, but exceeds the 64-byte buffer
    // The broadcast address is well formed, but its value equals the error value of inet_addr, and
    // it is refused like the others.
    for (const std::string& text : {std::string("abc"), overlong, std::string("255.255.255.255")}) {
        const auto start = Clock::now();
        EXPECT_FALSE(connect(text.c_str())) << text;
        EXPECT_LT(since(start), 1s) << text; // a connect attempt would wait up to 15 s
    }
    // A connection made by mistake would be waiting here, also one from the overlong text, which
    // begins with this device's address.
    EXPECT_FALSE(device.accept(200ms));
}

TEST_F(LinkTest, ReconnectToALiveDeviceReplacesTheConnection)
{
    FakeDevice device(Loopback("127.0.1.5"));
    connectTo(device);
    // Counted with one receive thread running. The same count after the reconnect shows that the
    // new thread replaced the old one instead of joining it.
    const int threadsWhileConnected = threadCount();

    ASSERT_TRUE(connect(Loopback("127.0.1.5")));
    EXPECT_TRUE(device.sawClose()); // the first thread shut down and closed its socket
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(threadCount(), threadsWhileConnected);

    EXPECT_EQ(send("again"), 25);
    EXPECT_EQ(device.receive(25), frameOf("again"));
}

TEST_F(LinkTest, ReconnectToAFailingAddressLeavesNoConnection)
{
    FakeDevice device(Loopback("127.0.1.6"));
    connectTo(device);
    // The old connection is given up even when the new address cannot be read, so a caller cannot
    // fall back on it after a failed connect.
    EXPECT_FALSE(connect("abc"));
    EXPECT_TRUE(device.sawClose());
    EXPECT_EQ(m_link.sock, INVALID_SOCKET);
    EXPECT_FALSE(m_link.thread.joinable());
    EXPECT_FALSE(m_link.running);
    EXPECT_EQ(send("MCU+"), -1);
}

TEST_F(LinkTest, SendPutsExactFramesOnTheWire)
{
    FakeDevice device(Loopback("127.0.1.7"));
    connectTo(device);

    EXPECT_EQ(send("MCU+"), 24);
    // Spelled out rather than built with frameOf(), so this comparison does not depend on the
    // helper the others use.
    const Bytes mcu{0x18, 0x96, 0x18, 0x20, 0x04, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00,
                    0,    0,    0,    0,    0,    0,    0,    0,    0x4D, 0x43, 0x55, 0x2B};
    EXPECT_EQ(device.receive(24), mcu);

    // An empty payload still makes a frame: the 20 bytes that precede any payload.
    EXPECT_EQ(send(""), 20);
    EXPECT_EQ(device.receive(20), frameOf(""));

    // The largest frame is 4096 bytes, which leaves 4096 - 20 = 4076 for the payload.
    const std::string largest(MAX_SEND_PAYLOAD, 'z');
    EXPECT_EQ(send(largest), 4096);
    EXPECT_EQ(device.receive(4096), frameOf(largest));

    // One byte more than a frame can carry: nothing is sent.
    EXPECT_EQ(send(largest + "z"), -1);
    EXPECT_TRUE(device.quiet(100ms));
}

TEST_F(LinkTest, SendWithoutConnectionFailsAtOnce)
{
    const auto start = Clock::now();
    EXPECT_EQ(send("MCU+"), -1);
    EXPECT_LT(since(start), 1s); // a send that waited would take its 15 s limit
}

TEST_F(LinkTest, NegativeBudgetTimesOutWithoutTouchingTheSocket)
{
    FakeDevice device(Loopback("127.0.1.8"));
    connectTo(device);
    std::lock_guard lock(m_link.sockMutex); // as SendFrame does, so the thread cannot close under us
    // A negative budget is one already used up, unlike zero, which means no limit. It is answered
    // with -2, where a stalled send gives -1.
    std::int32_t remaining = -1;
    const Bytes frame = frameOf("never");
    EXPECT_EQ(SendWithTimeout(m_link.sock, &remaining, frame.data(), static_cast<int>(frame.size())), -2);
    EXPECT_TRUE(device.quiet(100ms));
}

TEST_F(LinkTest, SendBudgetLosesTheSecondsSpent)
{
    FakeDevice device(Loopback("127.0.1.8"));
    connectTo(device);
    std::lock_guard lock(m_link.sockMutex);
    // The budget counts in seconds. A send that takes a few milliseconds costs nothing, so 7 stays
    // 7.
    std::int32_t remaining = 7;
    const Bytes frame = frameOf("quick");
    EXPECT_EQ(SendWithTimeout(m_link.sock, &remaining, frame.data(), static_cast<int>(frame.size())), 25);
    EXPECT_EQ(remaining, 7); // well under a second
    // Zero must stay zero: taking spent seconds off it would turn "no limit" into a used-up
    // budget.
    std::int32_t unlimited = 0;
    EXPECT_EQ(SendWithTimeout(m_link.sock, &unlimited, frame.data(), static_cast<int>(frame.size())), 25);
    EXPECT_EQ(unlimited, 0);
}

TEST_F(LinkTest, DeviceThatStopsReadingMakesTheSendFailWithinItsLimits)
{
    FakeDevice device(Loopback("127.0.1.9"));
    connectTo(device);
    m_link.sendTimeout = 1;
    m_link.sendRetryWait = 1;
    const std::string payload(MAX_SEND_PAYLOAD, 's');
    int result = 0;
    // Overwritten on each pass, so after the loop it holds the time of the send that failed. If
    // none fails, the loop still ends after 20000 frames of 4096 bytes, about 82 MB.
    std::chrono::milliseconds lastSend{};
    // The device never reads; the socket buffers fill after a few megabytes.
    for (int i = 0; i < 20000 && result != -1; ++i) {
        const auto start = Clock::now();
        result = send(payload);
        lastSend = since(start);
    }
    EXPECT_EQ(result, -1);
    EXPECT_LT(lastSend, 3s);
}

TEST_F(LinkTest, StalledSendWaitsTheRetryWaitInSecondsBeforeGivingUp)
{
    FakeDevice device(Loopback("127.0.1.19"));
    connectTo(device);
    std::lock_guard lock(m_link.sockMutex);
    // Far more than the socket buffers hold: the first send goes through in part, then the device
    // never reads, so the send waits for room once and gives up.
    const Bytes data(16 * 1024 * 1024, 'w');
    // With no budget, only the retry wait of one second, the last argument below, can end the
    // call.
    std::int32_t unlimited = 0;
    const auto start = Clock::now();
    EXPECT_EQ(SendWithTimeout(m_link.sock, &unlimited, data.data(), static_cast<int>(data.size()), 1), -1);
    // A wait of 1 taken as milliseconds would end far too early for this bound.
    EXPECT_GE(since(start), 950ms);
    EXPECT_LT(since(start), 3s);
}

TEST_F(LinkTest, FramesInOneSegmentArriveInOneCallback)
{
    FakeDevice device(Loopback("127.0.1.10"));
    connectTo(device);
    // 23 + 23 + 25 = 71 bytes. The callback gets the bytes as received, not one call per frame;
    // finding the frames is the reassembler's work.
    const Bytes three = concat({frameOf("one"), frameOf("two"), frameOf("three")});
    ASSERT_TRUE(device.send(three));
    const auto chunks = m_recorder.waitForBytes(three.size(), 2s);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks.front(), three);
}

TEST_F(LinkTest, UrgentDataIsReportedOnceAndOrdinaryDataStillArrives)
{
    FakeDevice device(Loopback("127.0.1.11"));
    connectTo(device);
    ASSERT_TRUE(device.sendUrgent('!'));
    // Gives the receive thread time to meet the urgent byte on its own, before ordinary data
    // arrives.
    std::this_thread::sleep_for(50ms);
    const Bytes frame = frameOf("after urgent");
    ASSERT_TRUE(device.send(frame));
    const auto chunks = m_recorder.waitForBytes(frame.size(), 2s);
    // Let a spinning loop show itself before looking at the diagnostics.
    std::this_thread::sleep_for(100ms);
    LinkStop(&m_link);

    // An exact match: a thread that reported the urgent byte on every pass would repeat the line
    // and fail here.
    EXPECT_EQ(diagnostics(), "Error on socket, continue\n");
    Bytes received;
    for (const auto& chunk : chunks)
        received.insert(received.end(), chunk.begin(), chunk.end());
    // The '!' is out-of-band data and must not show up among the ordinary bytes.
    EXPECT_EQ(received, frame);
}

// Counts the CPU time of all threads in the process, so a spinning receive thread shows even while
// the test thread sleeps.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(LinkTest, DeviceClosingEndsTheThreadWithoutSpinning)
{
    FakeDevice device(Loopback("127.0.1.12"));
    connectTo(device);
    device.closeConnection();
    EXPECT_TRUE(waitForThreadEnd(1s));

    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(500ms);
    // A spinning thread would use up to 0.5 s of CPU during the sleep; a tenth of that already
    // fails.
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.05);
    // The end of the stream must not reach the callback as an empty chunk.
    EXPECT_TRUE(m_recorder.chunks().empty());
    EXPECT_EQ(send("MCU+"), -1);
}

TEST_F(LinkTest, StopEndsAnIdleThreadPromptly)
{
    FakeDevice device(Loopback("127.0.1.13"));
    connectTo(device);
    std::this_thread::sleep_for(50ms); // the thread now sits in its two-second wait
    const auto start = Clock::now();
    LinkStop(&m_link);
    EXPECT_LT(since(start), 1s); // not at the end of the 2 s idle wait
    EXPECT_FALSE(m_link.thread.joinable());
    EXPECT_EQ(m_link.sock, INVALID_SOCKET);
    EXPECT_TRUE(device.sawClose());
}

TEST(Link, DestroyingAConnectedLinkClosesTheConnection)
{
    FakeDevice device(Loopback("127.0.1.14"));
    // Declared outside the block so that it outlives the link, whose thread may call into it until
    // the destructor has run.
    ChunkRecorder recorder;
    {
        auto link = std::make_unique<DeviceLink>();
        link->diagnostics = nullptr;
        ASSERT_TRUE(LinkConnect(Loopback("127.0.1.14").c_str(), link.get(), ChunkRecorder::record, &recorder));
        ASSERT_TRUE(device.accept());
    }
    EXPECT_TRUE(device.sawClose());
}

// A reassembler owner the way the console has one: texts collected, the display pause on the link.
class TextCollector : public ReassemblerOwner {
public:
    explicit TextCollector(DeviceLink& link)
    {
        m_reassembler.setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
        // LinkPause returns false once a stop or cancel is requested, which tells the reassembler
        // that its pause was cut short. The link is held by reference and must outlive the use of
        // this sleeper.
        m_reassembler.setSleeper([&link](std::chrono::milliseconds pause) { return LinkPause(&link, pause); });
        // Runs on the link's receive thread while the test thread reads through texts(), hence the
        // lock. The view is copied into a string of its own.
        m_reassembler.setTextSink([this](std::u16string_view text) {
            std::lock_guard lock(m_mutex);
            m_texts.emplace_back(text);
        });
    }
    FrameReassembler& reassembler() override { return m_reassembler; }
    std::vector<std::u16string> texts()
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    bool waitForTexts(std::size_t count, std::chrono::milliseconds timeout)
    {
        const auto start = Clock::now();
        while (texts().size() < count && since(start) < timeout)
            std::this_thread::sleep_for(2ms);
        return texts().size() >= count;
    }

private:
    FrameReassembler m_reassembler;
    std::mutex m_mutex;
    std::vector<std::u16string> m_texts;
};

TEST(LinkPause, StopInTheMiddleOfABurstDoesNotWaitForTheRestOfItsPauses)
{
    FakeDevice device(Loopback("127.0.1.17"));
    DeviceLink link;
    link.diagnostics = nullptr;
    TextCollector collector(link);
    ASSERT_TRUE(LinkConnect(Loopback("127.0.1.17").c_str(), &link, &collector));
    ASSERT_TRUE(device.accept());
    Bytes burst;
    for (int i = 0; i < 97; ++i)
        burst = concat({burst, frameOf("x")}); // 97 × 21 bytes: one receive
    ASSERT_TRUE(device.send(burst));
    // Puts the stop inside the burst: one text is out, up to 96 are left, and at 100 ms each they
    // make the 9.6 s named below.
    ASSERT_TRUE(collector.waitForTexts(1, 2s));

    const auto start = Clock::now();
    LinkStop(&link); // showing the rest would take 9.6 s
    EXPECT_LT(since(start), 500ms);
    EXPECT_LT(collector.texts().size(), 97u);
    EXPECT_TRUE(device.sawClose());
}

TEST(LinkPause, IdleLinkPausesForTheWholeTime)
{
    DeviceLink link;
    // This link was never connected, so the flag is cleared by hand; a pending stop would end the
    // pause early.
    link.stopRequested = false;
    const auto start = Clock::now();
    EXPECT_TRUE(LinkPause(&link, 50ms));
    EXPECT_GE(since(start), 50ms);
    LinkCancel(&link);
    // The cancel came before this pause began and still ends it: the request is remembered, not
    // just signalled to waits in progress.
    EXPECT_FALSE(LinkPause(&link, 10s));
}

TEST(LinkReconnect, NewConnectionStartsWithNothingHeldFromTheOldOne)
{
    FakeDevice device(Loopback("127.0.1.18"));
    DeviceLink link;
    link.diagnostics = nullptr;
    TextCollector collector(link);
    collector.reassembler().setDisplayPause(0ms);
    ASSERT_TRUE(LinkConnect(Loopback("127.0.1.18").c_str(), &link, &collector));
    ASSERT_TRUE(device.accept());
    // 20 + 9 = 29 bytes, of which 25 are sent. If the new connection kept them, the first 4 bytes
    // of the "whole" frame would be taken as the missing rest.
    const Bytes first = frameOf("cut short");
    ASSERT_TRUE(device.send(Bytes(first.begin(), first.begin() + 25)));
    std::this_thread::sleep_for(50ms); // the half frame is held
    device.closeConnection();

    ASSERT_TRUE(LinkConnect(Loopback("127.0.1.18").c_str(), &link, &collector));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(device.send(concat({frameOf("whole"), frameOf("next")})));
    ASSERT_TRUE(collector.waitForTexts(2, 2s));
    EXPECT_EQ(collector.texts(), (std::vector<std::u16string>{u"whole", u"next"}));
    // The collector is declared after the link and destroyed first, so the thread that calls into
    // it has to end here.
    LinkStop(&link);
}

} // namespace
