#include "reconnector.h"

#include "fake_device.h"
#include "loopback.h"
#include "record_lines.h"
#include "session_format.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;

namespace {

// Quick tries at first (a device back within a second is found within a try), then waits that double
// up to the longest, never past it however long the device stays away.
TEST(ReconnectPolicy, WaitsStartShortThenDoubleUpToTheLongest)
{
    const ReconnectPolicy policy;
    const std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> cases{
        {0, 100ms}, {1, 200ms}, {2, 400ms}, {3, 800ms}, {4, 1600ms}, {5, 2000ms}, {6, 2000ms}, {1000000, 2000ms}};
    for (const auto& [late, wait] : cases)
        EXPECT_EQ(policy.waitBefore(late), wait) << late;
}

class ReconnectorTest : public testing::Test {
protected:
    SessionRecord m_record;
    Conversation m_conversation{m_record};
};

// Out of tries, the reconnector says so in the record and passes the end on; a send in the gap fails as
// not connected and is recorded, never held for later.
TEST_F(ReconnectorTest, GivesUpAfterItsTriesAndSendsInTheGapFail)
{
    FakeDevice device(Loopback("127.0.5.48"));
    ASSERT_TRUE(device.listening());
    struct Ended : ConversationListener {
        std::atomic<int> ends{0};
        std::atomic<int> tries{0};
        void connectionEnded(const LinkFailure&) override { ++ends; }
        void reconnectTry(std::uint64_t) override { ++tries; }
    } inner;
    ReconnectPolicy policy;
    policy.firstWait = 20ms;
    policy.tries = 3;
    Reconnector reconnector(m_conversation, policy, &inner);
    const SocketAddress address = *ParseNumericAddress(Loopback("127.0.5.48"), 8899);
    reconnector.setTarget(Loopback("127.0.5.48"), {address});
    ASSERT_FALSE(m_conversation.connect(address, Loopback("127.0.5.48:8899")));
    ASSERT_TRUE(device.accept());
    device.stopListening();
    device.closeConnection();
    // Until the receive thread has seen the hang-up, the connection still counts as up.
    const auto noticed = std::chrono::steady_clock::now() + 2s;
    while (reconnector.state() == Reconnector::State::Connected && std::chrono::steady_clock::now() < noticed)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(reconnector.waitConnected(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(reconnector.state(), Reconnector::State::GaveUp);
    EXPECT_EQ(inner.tries, 3);
    EXPECT_EQ(inner.ends, 1) << "the end is passed on once, when no more tries will be made";
    EXPECT_EQ(reconnector.lastGap().tries, 3u);
    const std::uint8_t payload[] = {'x'};
    EXPECT_EQ(m_conversation.send(payload).failure.error, LinkError::NotConnected);
    const std::vector<std::string> lines = RecordLines(m_record);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reconnecting (at most 3 tries)"), lines.end());
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("gave up reconnecting after 3 tries in 0."))
        << lines[lines.size() - 2];
    EXPECT_TRUE(lines.back().starts_with("sending failed: 1 \"x\": not connected")) << lines.back();
}

// A front end about to connect by itself ends the gap first: no try of the reconnector's comes after.
TEST_F(ReconnectorTest, EndingAGapStopsItsTriesAtOnce)
{
    ReconnectPolicy policy;
    policy.firstWait = 10ms;
    Reconnector reconnector(m_conversation, policy, nullptr);
    const SocketAddress nobody = *ParseNumericAddress(Loopback("127.0.5.49"), 8899);
    reconnector.setTarget(Loopback("127.0.5.49"), {nobody});
    reconnector.beginGap(LinkFailure::of(LinkError::Refused));
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    reconnector.endGap();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(reconnector.state(), Reconnector::State::Stopped);
    const std::size_t events = m_record.events().size();
    EXPECT_GT(events, 2u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_record.events().size(), events) << "a try after the gap ended";
}

} // namespace
