// The demo device as a relay (velmora-device --relay): in process, between a conversation and the demo
// device's own server, on loopback addresses of their own (127.0.1.110 to .115). What the conversation
// records through the relay must be what it records talking to the device directly, faults included,
// and each side must end as the other ended.

#include "conversation.h"
#include "device_server.h"
#include "loopback.h"
#include "memory_stream.h"
#include "session_format.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using testdevice::Loopback;
using namespace std::chrono_literals;

namespace {

class Ended : public ConversationListener {
public:
    void connectionEnded(const LinkFailure& reason) override
    {
        std::lock_guard lock(m_mutex);
        m_reason = reason;
        m_changed.notify_all();
    }
    std::optional<LinkFailure> wait(std::chrono::milliseconds timeout = 3s)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [this] { return m_reason.has_value(); });
        return m_reason;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<LinkFailure> m_reason;
};

std::unique_ptr<DeviceServer> serve(const std::string& address, const std::string& script, std::FILE* report = nullptr)
{
    auto server = std::make_unique<DeviceServer>(*ReplyScript::parse(script, nullptr), report);
    std::string error;
    if (!server->listen(address, 8899, &error))
        return nullptr;
    server->start(1, -1);
    return server;
}

// What a conversation records when it sends command (if any) to address and the device ends the connection:
// every line after "connecting" and "connected", and how it ended.
std::pair<std::vector<std::string>, LinkError> talk(const std::string& address, const std::string& command)
{
    SessionRecord record;
    Conversation conversation(record);
    Ended ended;
    conversation.setListener(&ended);
    conversation.reassembler().setSyncMode(SyncMode::Resynchronise);
    if (conversation.connect(address, address))
        return {{"cannot connect"}, LinkError::None};
    if (!command.empty())
        conversation.send({reinterpret_cast<const std::uint8_t*>(command.data()), command.size()});
    const auto reason = ended.wait();
    conversation.close();
    std::vector<std::string> lines;
    for (const SessionEvent& event : record.events())
        lines.push_back(EventSummary(event));
    lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
    return {lines, reason ? reason->error : LinkError::None};
}

// Byte for byte both ways: garbage, a bad checksum and a frame in pieces arrive through the relay as
// they arrive directly, and the device's FIN reaches the client as a FIN, its reset as a reset.
TEST(Relay, PassesEveryByteAndEachEndAsItCame)
{
    const std::string script = "go => {garbage 5}OK{then}{bad-checksum}X{then}{split 3 5}pieces{close}\n"
                               "crash => dying{reset}\n";
    const auto device = serve(Loopback("127.0.1.110"), script);
    ASSERT_TRUE(device);
    MemoryStream report;
    auto relay = serve(Loopback("127.0.1.111"), "x => y\n", report.stream());
    ASSERT_TRUE(relay);
    relay->relayTo(*ParseNumericAddress(Loopback("127.0.1.110"), 8899));
    for (const char* command : {"go", "crash"}) {
        SCOPED_TRACE(command);
        const auto direct = talk(Loopback("127.0.1.110"), command);
        const auto relayed = talk(Loopback("127.0.1.111"), command);
        EXPECT_EQ(relayed.first, direct.first);
        EXPECT_EQ(relayed.second, direct.second);
        ASSERT_GE(direct.first.size(), 3u);
    }
    EXPECT_EQ(talk(Loopback("127.0.1.111"), "go").second, LinkError::Closed);
#ifndef _WIN32 // Wine ends a socket closed with a zero linger time with a FIN, not a reset
    EXPECT_EQ(talk(Loopback("127.0.1.111"), "crash").second, LinkError::Reset);
#endif
    relay.reset();
    const std::string said = report.text();
    EXPECT_NE(said.find("relaying to " + Loopback("127.0.1.110:8899")), std::string::npos) << said;
    EXPECT_NE(said.find("the device closed its side; closing the client's"), std::string::npos) << said;
#ifndef _WIN32
    EXPECT_NE(said.find("the device reset the connection; resetting the client's side"), std::string::npos) << said;
#endif
}

// With no device behind it, the relay resets the client at once and says why.
TEST(Relay, ADeviceThatCannotBeReachedIsSaidAndTheClientReset)
{
    MemoryStream report;
    auto relay = serve(Loopback("127.0.1.112"), "x => y\n", report.stream());
    ASSERT_TRUE(relay);
    relay->relayTo(*ParseNumericAddress(Loopback("127.0.1.113"), 8899)); // nothing listens there
    const auto started = std::chrono::steady_clock::now();
    // Nothing is sent: a send racing the reset could end the connection in its own words.
    const auto [lines, ended] = talk(Loopback("127.0.1.112"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
#ifndef _WIN32 // Wine ends a socket closed with a zero linger time with a FIN, not a reset
    EXPECT_EQ(ended, LinkError::Reset);
#else
    EXPECT_NE(ended, LinkError::None);
#endif
    relay.reset();
    EXPECT_NE(report.text().find("cannot reach the device at " + Loopback("127.0.1.113:8899") + ": connection refused"),
              std::string::npos)
        << report.text();
}

} // namespace
