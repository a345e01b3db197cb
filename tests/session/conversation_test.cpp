// The conversation every front end uses, against fake devices on loopback addresses of their own
// (127.0.5.x): what it records, in which order, and what it tells its listener.

#include "conversation.h"
#include "fake_device.h"
#include "loopback.h"
#include "record_lines.h"
#include "session_format.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;

namespace {

// Keeps what a conversation reports so that a test can wait for it and then look at it. The test
// thread blocks in waitFor while the callbacks come in on another thread, so both callbacks change
// the fields under m_mutex and then wake the waiter.
class Listener : public ConversationListener {
public:
    void frameReceived(std::span<const std::uint8_t> frame, std::u16string_view text) override
    {
        std::lock_guard lock(m_mutex);
        // The span and the string view only point at the caller's data, so the frame and its text
        // are copied here to outlive the callback. Both vectors grow together: the same index
        // gives a frame and its text.
        frames.emplace_back(frame.begin(), frame.end());
        texts.emplace_back(text);
        m_changed.notify_all();
    }
    void connectionEnded(const LinkFailure& reason) override
    {
        std::lock_guard lock(m_mutex);
        // A later end would overwrite an earlier one, so this field shows that the connection
        // ended, not how often. A test that cares about the number of ends has to count lines in
        // the record.
        ended = reason;
        m_changed.notify_all();
    }
    // Calls done with m_mutex held, so done may read the fields directly but must not call a
    // method of this class, which would lock the same mutex again.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 2s)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before the first wait, so an event that came in earlier is not
        // missed. On a timeout its last value is returned, which makes false mean that the event
        // never came.
        return m_changed.wait_for(lock, timeout, done);
    }
    std::vector<Bytes> frames;
    std::vector<std::u16string> texts;
    std::optional<LinkFailure> ended;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

TEST(Conversation, ConnectedIsRecordedBeforeAnyReceivedByte)
{
    // The 300 bytes of 0x55 stand in front of a valid frame. The expected record reports them as
    // one discarded run and still shows the frame after them.
    FloodingDevice device(Loopback("127.0.5.1"), concat({Bytes(300, 0x55), frameOf("hello")}));
    SessionRecord record;
    Listener listener;
    Conversation conversation(record);
    conversation.setListener(&listener);
    conversation.reassembler().setSyncMode(SyncMode::Resynchronise);
    const std::vector<std::string> expected{Loopback("connecting to 127.0.5.1:8899"),
                                            Loopback("connected to 127.0.5.1:8899"),
                                            "discarded 300 bytes: no frame magic where a frame must start",
                                            "5 \"hello\"", "connection closed by the device"};
    // The order under test depends on how the connecting and receiving sides interleave, so one
    // pass proves little; the repeats give a wrong order many chances to show.
    for (int run = 0; run < 1000; ++run) {
        record.clear();
        // Without this reset the end left by the previous run would satisfy waitFor at once, and
        // the record would be compared before this run had finished.
        listener.ended.reset();
        // A connect result converts to true when it holds a failure, so ASSERT_FALSE means that
        // the connection was made.
        ASSERT_FALSE(conversation.connect(Loopback("127.0.5.1"), Loopback("127.0.5.1:8899")));
        ASSERT_TRUE(listener.waitFor([&] { return listener.ended.has_value(); }));
        // The device has already ended the connection, so this close must add no line: the
        // expected list stops at the device's own close.
        conversation.close();
        ASSERT_EQ(RecordLines(record), expected) << "run " << run;
    }
}

// A name that resolves to several addresses: each is tried in turn and recorded, within one limit.
TEST(Conversation, EachAddressOfANameIsTriedAndRecordedWithinTheConnectLimit)
{
    SilentDevice silent(Loopback("127.0.5.40"));
    ASSERT_TRUE(silent.ready());
    FakeDevice live(Loopback("127.0.5.42"));
    ASSERT_TRUE(live.listening());
    const SocketAddress silentAddress = *ParseNumericAddress(Loopback("127.0.5.40"), 8899);
    const SocketAddress refusing = *ParseNumericAddress(Loopback("127.0.5.41"), 8899);
    const SocketAddress liveAddress = *ParseNumericAddress(Loopback("127.0.5.42"), 8899);

    SessionRecord record;
    Conversation conversation(record);
    // Shared by three addresses this leaves the silent one about 1000 ms. The refusal takes almost
    // no time, so the whole call should end well inside the 2500 ms checked below.
    conversation.link().connectTimeoutMilliseconds = 3000;
    std::string reason;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(conversation.connectToAny("device.lab", {silentAddress, refusing, liveAddress}, &reason)) << reason;
    // The silent address had a third of the limit, not all of it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    ASSERT_TRUE(live.accept());
    const std::vector<std::string> lines = RecordLines(record);
    // Two lines for an address, the attempt and its outcome, make six for three addresses.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], Loopback("connecting to 127.0.5.40:8899 (device.lab)"));
    // About a third of the limit (what the link waited, so a little more or less), not all of it.
    const std::string timedOut = Loopback("cannot connect to 127.0.5.40:8899 (device.lab): timed out after ");
    EXPECT_EQ(lines[1].substr(0, timedOut.size()), timedOut);
    // std::stoi reads the leading digits and stops at the first other character, so the text
    // behind the number does not matter.
    EXPECT_GE(std::stoi(lines[1].substr(timedOut.size())), 900) << lines[1];
    EXPECT_LE(std::stoi(lines[1].substr(timedOut.size())), 1500) << lines[1];
    EXPECT_EQ(lines[2], Loopback("connecting to 127.0.5.41:8899 (device.lab)"));
    // The system's wording for a refusal differs between platforms, so the expected text is built
    // from the error code instead of being written out.
    EXPECT_EQ(lines[3], Loopback("cannot connect to 127.0.5.41:8899 (device.lab): ") +
                            LinkFailure::fromSystemError(ECONNREFUSED).describe());
    EXPECT_EQ(lines[4], Loopback("connecting to 127.0.5.42:8899 (device.lab)"));
    EXPECT_EQ(lines[5], Loopback("connected to 127.0.5.42:8899 (device.lab)"));
    // Two addresses failed on the way, but a call that connects in the end leaves no reason
    // behind.
    EXPECT_TRUE(reason.empty());
    conversation.close();

    // When none answers, the reason names each address with what it did.
    record.clear();
    // The same address given twice is tried twice and not merged, so the reason holds its text two
    // times, joined by a semicolon.
    EXPECT_EQ(conversation.connectToAny("device.lab", {refusing, refusing}, &reason).error, LinkError::Refused);
    EXPECT_EQ(reason, Loopback("127.0.5.41:8899: ") + LinkFailure::fromSystemError(ECONNREFUSED).describe() +
                          Loopback("; 127.0.5.41:8899: ") + LinkFailure::fromSystemError(ECONNREFUSED).describe());
    EXPECT_EQ(conversation.link().connectTimeoutMilliseconds, 3000) << "the link's own limit is put back";
}

// The resolver, swapped for one that answers as a test needs: names with several families, silent ones.
class ResolverScope {
public:
    // m_saved takes the current lookup in the initialiser list, before the body replaces it; the
    // destructor depends on that order.
    explicit ResolverScope(std::vector<SocketAddress> addresses) : m_saved(ActiveNameLookup())
    {
        answers() = std::move(addresses);
        // The lambda ignores the name and returns a copy of the list, so whatever name is looked
        // up in this scope gets the same addresses.
        ActiveNameLookup() = [](const std::string&) { return answers(); };
    }
    // Runs also when a failed ASSERT returns early from the test, so later tests get the previous
    // lookup back.
    ~ResolverScope() { ActiveNameLookup() = m_saved; }
    ResolverScope(const ResolverScope&) = delete;
    ResolverScope& operator=(const ResolverScope&) = delete;

private:
    // The list is static because the installed lambda captures nothing and has no object to read
    // from. It is shared by all instances, so only one scope should be active at a time.
    static std::vector<SocketAddress>& answers()
    {
        static std::vector<SocketAddress> addresses;
        return addresses;
    }
    NameLookup m_saved;
};

TEST(Conversation, ANameGivesEachOfItsAddressesAnEqualPartOfWhatIsLeft)
{
    SilentDevice first(Loopback("127.0.5.44"));
    SilentDevice second(Loopback("127.0.5.45"));
    ASSERT_TRUE(first.ready() && second.ready());
    FakeDevice live(Loopback("127.0.5.46"));
    ASSERT_TRUE(live.listening());
    // The resolver gives its addresses with port 0. The port in the record, 8899, is the one
    // passed to connectTo.
    const ResolverScope resolver({*ParseNumericAddress(Loopback("127.0.5.44"), 0),
                                  *ParseNumericAddress(Loopback("127.0.5.45"), 0),
                                  *ParseNumericAddress(Loopback("127.0.5.46"), 0)});
    SessionRecord record;
    Conversation conversation(record);
    // The first wait takes 3000 / 3 = 1000 ms, the second 2000 / 2 = 1000 ms, and the live device
    // still has the last 1000 ms.
    conversation.link().connectTimeoutMilliseconds = 3000;
    std::string reason;
    ASSERT_FALSE(conversation.connectTo("rack.lab", 8899, &reason)) << reason;
    ASSERT_TRUE(live.accept());
    const std::vector<std::string> lines = RecordLines(record);
    ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
    // A third of 3 s, then half of the 2 s left: 1000 ms each (what the link waited, a little more or less).
    for (const auto& [line, address] : {std::pair{1, "127.0.5.44"}, std::pair{3, "127.0.5.45"}}) {
        const std::string timedOut =
            Loopback(std::string("cannot connect to ") + address + ":8899 (rack.lab): timed out after ");
        // This has to stop the test on a mismatch: the lines below cut the prefix off and parse a
        // number, and both steps throw if the line has another form.
        ASSERT_EQ(lines[line].substr(0, timedOut.size()), timedOut) << lines[line];
        EXPECT_GE(std::stoi(lines[line].substr(timedOut.size())), 900) << lines[line];
        EXPECT_LE(std::stoi(lines[line].substr(timedOut.size())), 1500) << lines[line];
    }
    EXPECT_EQ(lines[5], Loopback("connected to 127.0.5.46:8899 (rack.lab)"));
    conversation.close();
}

TEST(Conversation, ANameWithOnlyAnIpv6AddressConnectsThere)
{
    // Port 0 lets the system pick a free port, so the test asks device.port() for it instead of
    // using a fixed number.
    FakeDevice device("::1", 16, 0);
    ASSERT_TRUE(device.listening());
    const ResolverScope resolver({*ParseNumericAddress("::1", 0)});
    SessionRecord record;
    Conversation conversation(record);
    std::string reason;
    ASSERT_FALSE(conversation.connectTo("v6only.lab", device.port(), &reason)) << reason;
    ASSERT_TRUE(device.accept());
    // An IPv6 address is written in brackets, which keeps its own colons apart from the one before
    // the port.
    EXPECT_EQ(RecordLines(record).back(), "connected to [::1]:" + std::to_string(device.port()) + " (v6only.lab)");
    conversation.close();
}

TEST(Conversation, ANameThatDoesNotResolveIsRecordedAndSaidAsSuch)
{
    SessionRecord record;
    Conversation conversation(record);
    std::string reason;
    // The .invalid domain is reserved and never resolves, so the test needs no replaced resolver.
    // With no address to try, the record names the host itself and holds a single attempt.
    EXPECT_EQ(conversation.connectTo("no-such-device.invalid", 9000, &reason).error, LinkError::NameNotResolved);
    EXPECT_EQ(reason, "name not resolved: no-such-device.invalid");
    EXPECT_EQ(RecordLines(record),
              (std::vector<std::string>{"connecting to no-such-device.invalid:9000",
                                        "cannot connect to no-such-device.invalid:9000: name not resolved"}));
}

TEST(Conversation, Ipv6ConnectionsAreRecordedWithBothEnds)
{
    FakeDevice device("::1", 16, 0);
    ASSERT_TRUE(device.listening());
    SessionRecord record;
    Conversation conversation(record);
    std::string reason;
    // A numeric address needs no lookup, so the recorded line carries no name in parentheses,
    // unlike the connections made by name.
    ASSERT_FALSE(conversation.connectTo("::1", device.port(), &reason)) << reason;
    ASSERT_TRUE(device.accept());
    const std::string endpoint = "[::1]:" + std::to_string(device.port());
    const std::vector<SessionEvent> events = record.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(EventSummary(events[1]), "connected to " + endpoint);
    EXPECT_EQ(FormatEndpoint(events[1].endpoints().peer), endpoint);
    const std::string json = FormatJsonLine(events[1], false);
    EXPECT_NE(json.find("\"peer\":\"" + endpoint + "\""), std::string::npos) << json;
    // The system picks the local port, so only the address in front of it can be compared, while
    // the peer is checked in full.
    EXPECT_NE(json.find("\"local\":\"[::1]:"), std::string::npos) << json;
}

TEST(Conversation, SendsAreRecordedAsWhatReallyHappened)
{
    FakeDevice device(Loopback("127.0.5.2"));
    SessionRecord record;
    Listener listener;
    Conversation conversation(record);
    conversation.setListener(&listener);
    const std::string command = "MCU+";
    const std::span<const std::uint8_t> payload{reinterpret_cast<const std::uint8_t*>(command.data()), command.size()};

    // Sending before connecting fails, but it still leaves a line, which is why the expected
    // record starts with a failed send.
    EXPECT_EQ(conversation.send(payload).failure.error, LinkError::NotConnected);
    ASSERT_FALSE(conversation.connect(device.address(), "device"));
    ASSERT_TRUE(device.accept());
    // The result counts the bytes of the whole frame, not just the payload: 4 bytes of command and
    // 20 of framing make 24.
    EXPECT_EQ(conversation.send(payload).result, 24);
    EXPECT_EQ(device.receive(24), frameOf(command));
    // The text is 9 bytes in UTF-8, 3 for each Chinese character and 3 for the rest, which is the
    // 9 in the record. The listener gets the same text as 5 UTF-16 units.
    ASSERT_TRUE(device.send(frameOf("中文 OK")));
    ASSERT_TRUE(listener.waitFor([&] { return !listener.frames.empty(); }));
    EXPECT_EQ(listener.texts, std::vector<std::u16string>{u"中文 OK"});
    EXPECT_EQ(listener.frames.front(), frameOf("中文 OK"));
    // One byte over the limit is refused before anything goes out: the record below has no line
    // for it, and the connection lives on until close.
    const std::string oversized(MAX_SEND_PAYLOAD + 1, 'x');
    EXPECT_FALSE(conversation.send({reinterpret_cast<const std::uint8_t*>(oversized.data()), oversized.size()}).sent());
    conversation.close();

    EXPECT_EQ(RecordLines(record),
              (std::vector<std::string>{"sending failed: 4 \"MCU+\": not connected", "connecting to device",
                                        "connected to device", "4 \"MCU+\"", "9 \"中文 OK\"", "connection stopped"}));
    // Only the send that reached the device counts; the one without a connection, the oversized
    // one and the received frame do not.
    EXPECT_EQ(record.stats().framesSent, 1u);
    EXPECT_FALSE(conversation.connected());
}

TEST(Conversation, DeviceThatHangsUpEndsTheConversationOnce)
{
    FakeDevice device(Loopback("127.0.5.3"));
    SessionRecord record;
    Listener listener;
    Conversation conversation(record);
    conversation.setListener(&listener);
    ASSERT_FALSE(conversation.connect(device.address(), "device"));
    ASSERT_TRUE(device.accept());
    EXPECT_TRUE(conversation.connected());
    device.closeConnection();
    ASSERT_TRUE(listener.waitFor([&] { return listener.ended.has_value(); }));
    EXPECT_EQ(listener.ended->error, LinkError::Closed);
    // The conversation must know by itself that the connection is gone, so this is checked before
    // close is called.
    EXPECT_FALSE(conversation.connected());
    conversation.close(); // nothing to stop: no second end in the record
    EXPECT_EQ(RecordLines(record).back(), "connection closed by the device");
    // Connecting, connected and closed by the device: a fourth line would mean that close had
    // recorded a second end.
    EXPECT_EQ(RecordLines(record).size(), 3u);
}

} // namespace

namespace {

// The conversation's own queue: posted sends go out in order; one that fails cancels those behind it,
// each recorded as not sent and told so; after the next connect the queue serves that connection.
TEST(Conversation, PostedSendsGoOutInOrderAndAFailureCancelsThoseBehindIt)
{
    FakeDevice device(Loopback("127.0.5.51"));
    ASSERT_TRUE(device.listening());
    SessionRecord record;
    Conversation conversation(record);
    ASSERT_FALSE(conversation.connect(Loopback("127.0.5.51"), Loopback("127.0.5.51:8899")));
    ASSERT_TRUE(device.accept());
    std::mutex mutex;
    std::vector<std::pair<std::string, LinkError>> results;
    const auto post = [&](const std::string& text, bool raw = false) {
        // The callback runs after post has returned, when the string made for the call may be
        // gone, so text is captured by value. The mutex and results are captured by reference and
        // must outlive the queued sends.
        conversation.post(Bytes(text.begin(), text.end()), raw, [&, text](const LinkSendResult& result) {
            std::lock_guard lock(mutex);
            results.emplace_back(text, result.sent() ? LinkError::None : result.failure.error);
        });
    };
    for (const char* text : {"one", "two", "three"})
        post(text);
    // The checks read results without the lock, which relies on this wait returning only after the
    // last callback has run.
    conversation.waitForSends();
    // Each frame is its text plus 20 bytes, so 23, 23 and 25. Comparing them as one run of bytes
    // checks their order as well.
    EXPECT_EQ(device.receive(23 + 23 + 25), concat({frameOf("one"), frameOf("two"), frameOf("three")}));

    // A send with no connection fails; those queued behind it are cancelled, not sent later.
    conversation.close();
    results.clear();
    for (const char* text : {"lost", "behind", "too"})
        post(text);
    conversation.waitForSends();
    ASSERT_EQ(results.size(), 3u);
    // Nothing is queued in front of the first send, so it can only fail for lack of a connection.
    EXPECT_EQ(results[0], (std::pair<std::string, LinkError>{"lost", LinkError::NotConnected}));
    // The first failed: the others may have been cancelled behind it, or have failed alike.
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_TRUE(results[i].second == LinkError::Cancelled || results[i].second == LinkError::NotConnected)
            << results[i].first;
    const std::vector<std::string> lines = RecordLines(record);
    // The record still holds the lines of the first connection, so only the two failure prefixes
    // are counted: one line for each of the three posts, whichever way it failed.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("sending failed: ") || line.starts_with("not sent: ");
                            }),
              3)
        << testing::PrintToString(lines);

    // The next connection is served by the same queue.
    ASSERT_FALSE(conversation.connect(Loopback("127.0.5.51"), Loopback("127.0.5.51:8899")));
    ASSERT_TRUE(device.accept());
    // An earlier failure must not stay with the queue: this post goes out as 5 + 20 = 25 bytes,
    // and nothing of the cancelled texts comes before it.
    post("again");
    conversation.waitForSends();
    EXPECT_EQ(device.receive(25), frameOf("again"));
}

} // namespace
