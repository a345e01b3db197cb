/*
 * Drives a session record through its recording calls and checks what comes out: the stored
 * events, what listeners hear, the counters, the reply times and the transcript and JSON lines.
 * Most tests feed the record directly with made-up times, so that differences can be checked
 * exactly; the receiver tests go through a reassembler whose observer writes into the record. A
 * send may be recorded in two steps, a begin that returns a ticket and an end that takes it, and
 * events recorded in between wait for the end. Bytes discarded in a row gather into one event, so
 * several tests call finish() before they read the events.
 */
#include "session_format.h"
#include "session_receiver.h"
#include "session_record.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace testframes;
using namespace std::chrono_literals;

namespace {

// The transcript lines of the record's events, without their timestamps (which must be HH:MM:SS.mmm).
std::vector<std::string> linesOf(const std::vector<SessionEvent>& events, bool withHex = false)
{
    std::vector<std::string> lines;
    // The dot matches no line break, so an event that spilled over several lines would come back
    // marked as unstamped and fail the comparison.
    const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d\d\d (.*)$)");
    for (const SessionEvent& event : events) {
        const std::string line = FormatTranscriptLine(event, withHex);
        std::smatch match;
        lines.push_back(std::regex_match(line, match, stamped) ? match[1].str() : "unstamped: " + line);
    }
    return lines;
}

// One scenario: play makes the recording calls, and lines are the transcript lines expected once
// the record is finished. The name becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores.
struct RecordCase {
    const char* name;
    std::function<void(SessionRecord&)> play;
    std::vector<std::string> lines;
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of RecordCase.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* out)
{
    *out << c.name;
}

class SessionRecordTest : public testing::TestWithParam<RecordCase> {};

// The listener is added before play runs, so that it misses nothing. finish() comes before the
// comparison because a run of discarded bytes at the end of a case is still open for more until
// then.
TEST_P(SessionRecordTest, ReadsAsTheTranscriptSays)
{
    SessionRecord record;
    std::vector<std::string> heard;
    record.addListener([&heard](const SessionEvent& event) { heard.push_back(FormatTranscriptLine(event, false)); });
    GetParam().play(record);
    record.finish();
    EXPECT_EQ(linesOf(record.events()), GetParam().lines);
    // The listener hears every event once, in order, as the record holds it.
    EXPECT_EQ(heard.size(), GetParam().lines.size());
}

// One fixed time, taken before the test bodies run, for events whose time does not matter to the
// test.
const EventTime now = EventTime::now();

INSTANTIATE_TEST_SUITE_P(
    Session, SessionRecordTest,
    testing::Values(
        RecordCase{"exchange",
                   [](SessionRecord& record) {
                       // The number in a frame's line counts payload bytes, not the characters
                       // shown: OK, carriage return and line feed are 4 bytes, though their
                       // escapes take more room.
                       record.connectAttempt("127.0.0.1:8899");
                       record.connectResult("127.0.0.1:8899", true);
                       record.frameSent(frameOf("MCU+"));
                       record.frameReceived(frameOf("OK\r\n"), EventTime::now());
                       record.connectionStopped();
                   },
                   {"! connecting to 127.0.0.1:8899", "! connected to 127.0.0.1:8899", "> 4 \"MCU+\"",
                    "< 4 \"OK\\r\\n\"", "! connection stopped"}},
        RecordCase{"problems",
                   [](SessionRecord& record) {
                       // 0x126 is the true sum of the payload: 97 + 98 + 99 = 294 for "abc". The
                       // line shows it beside the value the frame itself claims.
                       record.frameDropped(withBadChecksum(frameOf("abc")), 0x126, now);
                       record.bytesDiscarded(Bytes(9, 0xAA), DiscardReason::WrongMagic, now);
                       record.urgentData();
                       record.deviceClosed();
                   },
                   {"! dropped frame of 3 bytes: bad checksum: frame says 0x0000017C, payload sums to 0x00000126",
                    "! discarded 9 bytes: no frame magic where a frame must start",
                    "! urgent data from the device (read and dropped)", "! connection closed by the device"}},
        RecordCase{"discardsInARowAreOneRun",
                   [](SessionRecord& record) {
                       // The first two calls have the same reason and merge into 2048 + 2048 =
                       // 4096 bytes, although their contents differ. A new reason starts a new
                       // run, and so does a frame in between: the last single byte is not added to
                       // the 7 before the frame.
                       record.bytesDiscarded(Bytes(2048, 1), DiscardReason::WrongMagic, now);
                       record.bytesDiscarded(Bytes(2048, 2), DiscardReason::WrongMagic, now);
                       record.bytesDiscarded(Bytes(7, 3), DiscardReason::BadLength, now);
                       record.frameReceived(frameOf("x"), now);
                       record.bytesDiscarded(Bytes(1, 4), DiscardReason::BadLength, now);
                   },
                   {"! discarded 4096 bytes: no frame magic where a frame must start",
                    "! discarded 7 bytes: length field out of range", "< 1 \"x\"",
                    "! discarded 1 bytes: length field out of range"}},
        RecordCase{"textIsOneLineOfValidUtf8",
                   [](SessionRecord& record) {
                       // The payload is 15 bytes: 8 for "bad ", three stray bytes and a space, 3
                       // for the quoted q, 1 for the tab and 3 for the last character. E4 B8 opens
                       // a three-byte UTF-8 sequence that a space cuts short, so both bytes are
                       // escaped, while the complete character at the end stays as it is.
                       record.frameSent(frameOf("bad \xFF\xE4\xB8 \"q\"\t中"));
                       // The explicit length carries the zero byte into the payload. The line
                       // counts all 5 bytes but shows the text only up to that zero.
                       record.frameReceived(frameOf(std::string_view("ab\0cd", 5)), now);
                       record.note("command 2 not sent");
                   },
                   {"> 15 \"bad \\xFF\\xE4\\xB8 \\\"q\\\"\\t中\"", "< 5 \"ab\"", "! command 2 not sent"}},
        RecordCase{
            "failedSend",
            [](SessionRecord& record) {
                // No failure is given in this case, so the lines end without a reason.
                record.connectAttempt("127.0.0.2:8899");
                record.connectResult("127.0.0.2:8899", false);
                record.sendFailed(frameOf("MCU+"));
            },
            {"! connecting to 127.0.0.2:8899", "! cannot connect to 127.0.0.2:8899", "! sending failed: 4 \"MCU+\""}},
        RecordCase{
            "failuresSayWhy",
            [](SessionRecord& record) {
                // The system's own wording differs between platforms, so the expected lines are
                // built with DescribeSystemError instead of a fixed text.
                LinkFailure refused = LinkFailure::fromSystemError(ECONNREFUSED);
                record.connectResult("127.0.0.2:8899", false, refused);
                LinkFailure stalled = LinkFailure::of(LinkError::TimedOut);
                // The numbers fit the frame: a 20-byte header and the 4 bytes of "MCU+" make 24 to
                // send. Time and progress both appear in the reason.
                stalled.milliseconds = 3004;
                stalled.bytesSent = 7;
                stalled.bytesToSend = 24;
                record.sendFailed(frameOf("MCU+"), stalled);
                // With a failure the line says the connection ended and why; the call without one,
                // in the case "problems", says the device closed it.
                record.deviceClosed(stalled);
                record.deviceClosed(LinkFailure::fromSystemError(ECONNRESET));
            },
            {"! cannot connect to 127.0.0.2:8899: connection refused (" + DescribeSystemError(ECONNREFUSED) + ")",
             "! sending failed: 4 \"MCU+\": timed out after 3004 ms; 7 of 24 bytes sent",
             "! connection ended: timed out after 3004 ms; 7 of 24 bytes sent",
             "! connection ended: connection reset by the device (" + DescribeSystemError(ECONNRESET) + ")"}},
        // A reply can be recorded while its command's send call has not returned: the send
        // keeps its place and the listener hears the two in that order.
        RecordCase{"replyDuringTheSend",
                   [](SessionRecord& record) {
                       const auto ticket = record.beginSend(frameOf("MCU+"));
                       record.frameReceived(frameOf("OK"), EventTime::now());
                       // An empty failure means that the send went through. Ending it also lets
                       // the reply recorded meanwhile come out behind it.
                       record.endSend(ticket, {});
                   },
                   {"> 4 \"MCU+\"", "< 2 \"OK\""}},
        RecordCase{"sendThatFailsIsNoSentFrame",
                   [](SessionRecord& record) {
                       // The outcome decides what the event becomes: the place taken by beginSend
                       // is filled by a failed send, and no sent frame appears.
                       const auto ticket = record.beginSend(frameOf("MCU+"));
                       record.endSend(ticket, LinkFailure::of(LinkError::NotConnected));
                   },
                   {"! sending failed: 4 \"MCU+\": not connected"}}),
    [](const auto& info) { return std::string(info.param.name); });

// beginSend takes the frame's place and time but shows nothing yet. Whatever is recorded after it
// waits, for listeners, readers and counters alike, until endSend settles whether the frame was
// sent; then all of it comes out in order.
TEST(SessionRecord, SendUnderWayHoldsBackWhatFollowsUntilItEnds)
{
    SessionRecord record;
    std::vector<std::string> first;
    std::vector<std::string> second;
    record.addListener([&first](const SessionEvent& event) { first.push_back(EventSummary(event)); });
    // This listener sits between the two others, so the test also shows that taking it out leaves
    // its neighbours in place.
    const int removed = record.addListener([](const SessionEvent&) { ADD_FAILURE() << "removed listener heard"; });
    record.addListener([&second](const SessionEvent& event) { second.push_back(EventSummary(event)); });
    record.removeListener(removed);

    record.frameSent(frameOf("a"));
    const auto ticket = record.beginSend(frameOf("slow"));
    const EventTime reply = EventTime::now();
    record.frameReceived(frameOf("echo"), reply);
    // Neither the unfinished send nor the reply behind it has been told: the reply would otherwise
    // be heard before its own command.
    EXPECT_EQ(first, std::vector<std::string>{"1 \"a\""});
    EXPECT_EQ(record.endSequence(), 1u); // readers see only what is final
    EXPECT_EQ(record.stats().framesSent, 1u);

    record.endSend(ticket, {});
    const std::vector<std::string> expected{"1 \"a\"", "4 \"slow\"", "4 \"echo\""};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    const auto events = record.events();
    ASSERT_EQ(events.size(), 3u);
    // The reply is timed from the moment the send began, not from when its call returned.
    EXPECT_EQ(events[2].replyMicroseconds, (reply.monotonicNanoseconds - events[1].time.monotonicNanoseconds) / 1000);
    EXPECT_EQ(record.stats().framesSent, 2u);
    // Bytes are counted with the 20-byte header: 20 + 1 for "a" and 20 + 4 for "slow". The reply
    // is counted apart, as received.
    EXPECT_EQ(record.stats().bytesSent, 21u + 24u);
}

// A listener that gathers what it hears hands it on at caughtUp: once a burst (a chunk's frames) ends,
// after each event otherwise, and never with something heard and not yet handed on.
TEST(SessionRecord, CaughtUpComesOncePerBurstAndAfterEveryEventOutsideOne)
{
    SessionRecord record;
    std::vector<std::string> gathered;
    std::vector<std::vector<std::string>> handedOn;
    // exchange takes what was gathered and leaves an empty list, so each entry of handedOn stands
    // for one caughtUp call. A call with nothing gathered would add an empty entry and upset the
    // size checks below.
    record.addListener([&](const SessionEvent& event) { gathered.push_back(EventSummary(event)); },
                       [&] { handedOn.push_back(std::exchange(gathered, {})); });

    record.frameSent(frameOf("a"));
    EXPECT_EQ(handedOn, (std::vector<std::vector<std::string>>{{"1 \"a\""}}));

    record.beginBurst();
    record.frameReceived(frameOf("b1"), now);
    record.frameReceived(frameOf("b2"), now);
    // An event that does not come from the chunk still joins the burst, in the order it was
    // recorded, and waits for its end.
    record.note("from another thread, in the middle");
    EXPECT_EQ(handedOn.size(), 1u) << "handed on before the burst ended";
    record.endBurst();
    ASSERT_EQ(handedOn.size(), 2u);
    EXPECT_EQ(handedOn[1], (std::vector<std::string>{"2 \"b1\"", "2 \"b2\"", "from another thread, in the middle"}));

    // A burst with nothing told, and a send under way holding back what follows, hand nothing on.
    record.beginBurst();
    record.endBurst();
    const auto ticket = record.beginSend(frameOf("slow"));
    record.frameReceived(frameOf("echo"), now);
    // Still 2: the empty burst caused no call, and the reply is held back behind the unfinished
    // send.
    EXPECT_EQ(handedOn.size(), 2u);
    record.endSend(ticket, {});
    ASSERT_EQ(handedOn.size(), 3u);
    // endSend releases two events, but they are handed on together in one call, not one by one.
    EXPECT_EQ(handedOn[2], (std::vector<std::string>{"4 \"slow\"", "4 \"echo\""}));
    EXPECT_TRUE(gathered.empty());
}

// A failed send must not become the starting point for reply times: the frame "late" is timed from
// "first", the last send that went through, and "second" is not counted as sent.
TEST(SessionRecord, FailedSendLeavesTheCountersAndTheReplyReference)
{
    SessionRecord record;
    record.frameSent(frameOf("first"));
    const SessionEvent sent = record.events().back();
    const auto ticket = record.beginSend(frameOf("second"));
    record.endSend(ticket, LinkFailure::of(LinkError::TimedOut));
    const EventTime reply = EventTime::now();
    record.frameReceived(frameOf("late"), reply);
    EXPECT_EQ(record.stats().framesSent, 1u);
    EXPECT_EQ(record.events().back().replyMicroseconds,
              (reply.monotonicNanoseconds - sent.time.monotonicNanoseconds) / 1000);
}

TEST(SessionRecord, HexFollowsFramesSentAndReceived)
{
    SessionRecord record;
    record.frameSent(frameOf("MCU+"));
    // The hex covers the whole frame: 20 header bytes, then 4D 43 55 2B for "MCU+". The text
    // before the bar shows the payload alone.
    EXPECT_EQ(linesOf(record.events(), true),
              std::vector<std::string>{
                  "> 4 \"MCU+\" | 18 96 18 20 04 00 00 00 10 01 00 00 00 00 00 00 00 00 00 00 4D 43 55 2B"});
}

// With room for 3 events, sending 0 to 4 lets go of numbers 0 and 1. Sequence numbers are not
// reused or shifted, so the oldest event held is 2 and the end, one past the newest, is 5.
TEST(SessionRecord, RingKeepsTheNewestAndCountsWhatItLetGo)
{
    SessionRecord record(3);
    for (int i = 0; i < 5; ++i)
        record.frameSent(frameOf(std::to_string(i)));
    EXPECT_EQ(record.firstSequence(), 2u);
    EXPECT_EQ(record.endSequence(), 5u);
    EXPECT_EQ(record.droppedCount(), 2u);
    EXPECT_EQ(linesOf(record.events()), (std::vector<std::string>{"> 1 \"2\"", "> 1 \"3\"", "> 1 \"4\""}));
    // The range is half open: it takes in event 3 and leaves out event 4.
    EXPECT_EQ(linesOf(record.events(3, 4)), std::vector<std::string>{"> 1 \"3\""});
    // Event 1 has left the ring, and read reports that by returning false.
    EXPECT_FALSE(record.read(1, [](const SessionEvent&) {}));
    // Counters cover the whole session, not only what the ring still holds.
    EXPECT_EQ(record.stats().framesSent, 5u);

    // Clearing empties the ring and sets the counters and the dropped count back to zero, but not
    // the numbering. A reader that remembers a sequence number can therefore not mistake a new
    // event for an old one.
    record.clear();
    EXPECT_TRUE(record.events().empty());
    EXPECT_EQ(record.droppedCount(), 0u);
    EXPECT_EQ(record.stats().framesSent, 0u);
    record.frameSent(frameOf("after"));
    EXPECT_EQ(record.firstSequence(), 5u); // numbering goes on
    EXPECT_EQ(linesOf(record.events()), std::vector<std::string>{"> 5 \"after\""});
}

TEST(SessionRecord, ReplyTimesRunFromTheLastFrameSent)
{
    SessionRecord record;
    // Nothing has been sent yet, so this frame has no reply time and is marked -1. It still counts
    // as a received frame.
    record.frameReceived(frameOf("unasked"), EventTime::now());
    record.frameSent(frameOf("ping"));
    const EventTime sent = record.events().back().time;
    EventTime fast = sent;
    fast.monotonicNanoseconds += 2'000'000;
    EventTime slow = sent;
    slow.monotonicNanoseconds += 9'000'000;
    // The three replies are given times 2, 9 and 2 ms after the same send. Each is measured from
    // that send, not from the reply before it, and one send may have several replies.
    record.frameReceived(frameOf("a"), fast);
    record.frameReceived(frameOf("b"), slow);
    record.frameReceived(frameOf("c"), fast);
    const auto events = record.events();
    EXPECT_EQ(events[0].replyMicroseconds, -1);
    EXPECT_EQ(events[2].replyMicroseconds, 2000);
    EXPECT_EQ(events[3].replyMicroseconds, 9000);
    const SessionStats stats = record.stats();
    // The median of 2000, 9000 and 2000 is 2000, where a mean would be 4333. The unasked frame's
    // -1 must stay out of it.
    EXPECT_EQ(stats.medianReplyMicroseconds, 2000);
    EXPECT_EQ(stats.worstReplyMicroseconds, 9000);
    EXPECT_EQ(stats.framesReceived, 4u);
    // Four headers of 20 bytes, 7 bytes for "unasked" and one for each of the three replies.
    EXPECT_EQ(stats.bytesReceived, 4u * 20 + 7 + 3);
}

// A note quotes device text escaped already: the transcript escapes it no second time, and still keeps
// the line one line.
TEST(SessionFormat, NotesAreEscapedOnce)
{
    SessionRecord record;
    record.note("step 2: no frame matching '^OK'; arrived: \"NOPE\\r\\n\"");
    record.note("two\nlines");
    const auto events = record.events();
    EXPECT_EQ(EventSummary(events[0]), "step 2: no frame matching '^OK'; arrived: \"NOPE\\r\\n\"");
    EXPECT_EQ(EventSummary(events[1]), "two\\nlines");
}

// The milliseconds of the time of day in this zone, as a transcript writes them.
std::int64_t MillisecondsOfDay(std::chrono::system_clock::time_point when)
{
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    std::tm local{};
#ifdef _WIN32
    // The two platforms take the same arguments in opposite order.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    // For example, 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The
    // milliseconds can come straight from the time since the epoch, as the zone shifts the time by
    // whole seconds.
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + sinceEpoch % 1000;
}

// Each line's time of day is the clock's when its event happened, to the millisecond, in the local zone:
// between readings of the clock taken just before and just after, in the transcript and in JSON alike.
TEST(SessionFormat, TimesOfDayAreTheClocksWhenTheEventHappened)
{
    for (int round = 0; round < 20; ++round) {
        SessionRecord record;
        const auto before = std::chrono::system_clock::now();
        record.note("now");
        const auto after = std::chrono::system_clock::now();
        const std::int64_t first = MillisecondsOfDay(before);
        const std::int64_t last = MillisecondsOfDay(after);
        if (last < first)
            continue; // midnight came between
        const SessionEvent event = record.events().back();
        const std::string line = FormatTranscriptLine(event, false);
        int hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
        // All four fields must be read; fewer means the line does not start with a full time of
        // day, and the values below would mean nothing.
        ASSERT_EQ(std::sscanf(line.c_str(), "%2d:%2d:%2d.%3d", &hours, &minutes, &seconds, &milliseconds), 4) << line;
        const std::int64_t stamped = ((hours * 60 + minutes) * 60 + seconds) * 1000 + milliseconds;
        EXPECT_GE(stamped, first) << line;
        EXPECT_LE(stamped, last) << line;
        // The first 12 characters are HH:MM:SS.mmm, and the JSON line must carry exactly the same
        // text.
        EXPECT_NE(FormatJsonLine(event, false).find("\"time\":\"" + line.substr(0, 12) + "\""), std::string::npos)
            << FormatJsonLine(event, false);
        // The pause grows from 300 to 2903 microseconds over the rounds, so the samples fall at
        // different points within a millisecond and a rounding error has more chances to show.
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 137 * round)); // other milliseconds too
    }
}

TEST(SessionRecord, ARawSendStartsAReplyTimeAsAFrameDoes)
{
    SessionRecord record;
    record.frameSent(frameOf("ping"));
    const std::vector<std::uint8_t> raw{1, 2, 3};
    record.bytesSent(raw);
    const EventTime rawSent = record.events().back().time;
    EventTime reply = rawSent;
    reply.monotonicNanoseconds += 4'000'000;
    record.frameReceived(frameOf("pong"), reply);
    EXPECT_EQ(record.events().back().replyMicroseconds, 4000) << "timed from the raw bytes, not the frame before";

    // Raw bytes that did not go out at all start nothing.
    LinkFailure refused = LinkFailure::of(LinkError::NotConnected);
    // Three bytes were to go and none is marked as sent, which makes this a send that never left.
    refused.bytesToSend = 3;
    record.bytesSent(raw, refused);
    reply.monotonicNanoseconds += 1'000'000;
    record.frameReceived(frameOf("late"), reply);
    // 4 ms and then 1 ms more give 5000 microseconds, counted from the raw send that went out. The
    // refused attempt in between did not restart the timing.
    EXPECT_EQ(record.events().back().replyMicroseconds, 5000);
}

// Memory stays within the byte budget whatever arrives: the oldest events go, every one still told to
// the listeners and counted, and the newest always kept.
TEST(SessionRecord, TheByteBudgetLetsTheOldestEventsGo)
{
    constexpr std::size_t budget = 256 * 1024;
    SessionRecord record(SessionRecord::DEFAULT_CAPACITY, budget);
    std::uint64_t heard = 0;
    std::uint64_t heardBytes = 0;
    record.addListener([&](const SessionEvent& event) {
        ++heard;
        heardBytes += event.count;
    });
    const std::vector<std::uint8_t> garbage(4096, 0x55);
    constexpr int chunks = 4096; // 16 MiB of garbage, 256 runs of 64 KiB
    for (int i = 0; i < chunks; ++i) {
        record.bytesDiscarded(garbage, DiscardReason::WrongMagic, EventTime::now());
        // The open run is allowed on top of the budget, so the limit while garbage pours in is the
        // budget and one full run. After finish() the budget alone is the limit.
        ASSERT_LE(record.bytesHeld(), budget + SessionRecord::MAX_DISCARD_RUN) << "chunk " << i;
    }
    record.frameReceived(frameOf("still here"), EventTime::now());
    record.finish();
    EXPECT_LE(record.bytesHeld(), budget);
    // No more than four runs of 64 KiB fit into 256 KiB, so about 252 of the 256 must have gone.
    // The bound of 240 leaves some slack.
    EXPECT_GT(record.droppedCount(), 240u);
    // The transcript says so first.
    const std::string transcript = FormatTranscript(record);
    EXPECT_EQ(transcript.substr(0, transcript.find('\n')),
              "# " + std::to_string(record.droppedCount()) +
                  " older events let go: the record keeps the newest 100000 events and 256 KiB");
    // The braces make the product 64 bits wide. The counter covers all the garbage, although most
    // of its events have left the record.
    EXPECT_EQ(record.stats().bytesDiscarded, std::uint64_t{chunks} * garbage.size());
    EXPECT_EQ(heardBytes, std::uint64_t{chunks} * garbage.size()) << "every byte told before it went";
    // Numbering starts at 0, so the end sequence is the number of events ever recorded; the
    // listener heard as many, including those let go.
    EXPECT_EQ(heard, record.endSequence());
    EXPECT_EQ(linesOf(record.events(record.endSequence() - 1, record.endSequence())),
              std::vector<std::string>{"< 10 \"still here\""});

    // A single event larger than the budget is kept: the record never stands empty.
    SessionRecord small(10, 16);
    small.frameReceived(frameOf("longer than sixteen bytes"), EventTime::now());
    EXPECT_EQ(small.events().size(), 1u);
}

// A new connection cuts the link between a send and what arrives later. The events are, from 0:
// attempt, result, ping, attempt, result, unsolicited, ping, pong; hence the indexes 5 and 7
// below.
TEST(SessionRecord, RepliesAreTimedOnlyWithinTheirConnection)
{
    SessionRecord record;
    record.connectAttempt("127.0.0.1:8899");
    record.connectResult("127.0.0.1:8899", true);
    record.frameSent(frameOf("ping"));
    record.connectAttempt("127.0.0.2:8899");
    record.connectResult("127.0.0.2:8899", true);
    record.frameReceived(frameOf("unsolicited"), EventTime::now());
    record.frameSent(frameOf("ping"));
    const EventTime sent = record.events().back().time;
    EventTime reply = sent;
    reply.monotonicNanoseconds += 3'000'000;
    record.frameReceived(frameOf("pong"), reply);
    const auto events = record.events();
    EXPECT_EQ(events[5].replyMicroseconds, -1); // the command went to the previous device
    EXPECT_EQ(events[7].replyMicroseconds, 3000);
    // Worst and median agree because pong is the one timed reply; the unsolicited frame adds
    // nothing to either.
    EXPECT_EQ(record.stats().worstReplyMicroseconds, 3000);
    EXPECT_EQ(record.stats().medianReplyMicroseconds, 3000);
}

// A chunk the system stamped earlier than it was read takes the stamp's time, on both clocks; a stamp
// that lies behind the previous chunk's never moves the monotonic time back.
TEST(SessionReceiver, AChunkTakesTheSystemsArrivalStamp)
{
    SessionRecord record;
    // The reassembler reports to the observer, which writes into the record. Declared in this
    // order, they are destroyed in reverse, so neither outlives what it reports to.
    RecordingObserver observer(record);
    FrameReassembler reassembler;
    reassembler.setObserver(&observer);
    const auto feed = [&](const char* text, std::int64_t stamp) {
        // The arrival must be announced before the bytes are fed, since the frames found in them
        // take the time set here.
        observer.chunkArrived(stamp);
        const Bytes frame = frameOf(text);
        reassembler.FeedBytes(frame.data(), static_cast<int>(frame.size()));
        return record.events().back().time;
    };
    // No chunk can come before the observer began: the stamp lies between then and now.
    std::this_thread::sleep_for(100ms);
    const EventTime before = EventTime::now();
    // A stamp is wall-clock time in nanoseconds, while the event keeps microseconds, hence the
    // factor of 1000 here and the division below.
    const std::int64_t stamp = before.wallMicroseconds * 1000 - 80'000'000; // 80 ms before
    const EventTime first = feed("a", stamp);
    EXPECT_EQ(first.wallMicroseconds, stamp / 1000);
    // Taken back by the stamp's 80 ms, give or take the moments between the calls.
    EXPECT_LT(first.monotonicNanoseconds, before.monotonicNanoseconds - 70'000'000);
    EXPECT_GT(first.monotonicNanoseconds, before.monotonicNanoseconds - 90'000'000);
    // Stamped before the first: its wall time is its own, its monotonic time not before the first's.
    const EventTime second = feed("b", stamp - 10'000'000);
    // The stamp lies 10 ms before the first one. The wall time follows it back, but the monotonic
    // time is held, so that differences between events do not turn negative.
    EXPECT_EQ(second.wallMicroseconds, (stamp - 10'000'000) / 1000);
    EXPECT_GE(second.monotonicNanoseconds, first.monotonicNanoseconds);
    // No stamp: now.
    const EventTime third = feed("c", 0);
    EXPECT_GE(third.wallMicroseconds, before.wallMicroseconds);
    EXPECT_GE(third.monotonicNanoseconds, before.monotonicNanoseconds);
}

TEST(SessionReceiver, FramesOfOneChunkShareItsArrivalTime)
{
    SessionRecord record;
    RecordingObserver observer(record);
    FrameReassembler reassembler;
    reassembler.setObserver(&observer);
    // A reader that pauses after each frame, as the console does, must not move the times.
    reassembler.setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
    // Stands in for the display pause with a real but short wait. Times taken per frame instead of
    // per chunk would then differ by at least 5 ms and fail the checks below.
    reassembler.setSleeper([](std::chrono::milliseconds) {
        std::this_thread::sleep_for(5ms);
        return true;
    });
    // Two whole frames and three bytes that start no frame, fed as one chunk. The three bytes
    // become the discarded event, which the frame of the second chunk follows.
    const Bytes first = concat({frameOf("a"), frameOf("b"), Bytes{1, 2, 3}});
    observer.chunkArrived();
    reassembler.FeedBytes(first.data(), static_cast<int>(first.size()));
    // Keeps the second chunk's time clearly later, as the last check asks for strictly greater.
    std::this_thread::sleep_for(5ms);
    const Bytes second = frameOf("c");
    observer.chunkArrived();
    reassembler.FeedBytes(second.data(), static_cast<int>(second.size()));

    const auto events = record.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].time.monotonicNanoseconds, events[1].time.monotonicNanoseconds);
    EXPECT_EQ(events[2].kind, EventKind::BytesDiscarded);
    EXPECT_EQ(events[2].time.monotonicNanoseconds, events[0].time.monotonicNanoseconds);
    EXPECT_GT(events[3].time.monotonicNanoseconds, events[0].time.monotonicNanoseconds);
}

TEST(SessionFormat, JsonLinesCarryEveryField)
{
    SessionRecord record;
    record.frameSent(frameOf("a\"b"));
    record.bytesDiscarded(Bytes{0x01, 0x02, 0x03}, DiscardReason::BadLength, EventTime::now());
    // Closes the run of discarded bytes, so that it is among the events read next.
    record.finish();
    const auto events = record.events();
    const std::string sent = FormatJsonLine(events[0], true);
    EXPECT_NE(sent.find(R"("direction":"sent")"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("length":3)"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("checksum":"good")"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("text":"a\"b")"), std::string::npos) << sent;
    // The search text has no closing quote because it checks just the first bytes of the longer
    // hex string.
    EXPECT_NE(sent.find(R"("hex":"18 96 18 20)"), std::string::npos) << sent;
    const std::string discarded = FormatJsonLine(events[1], false);
    EXPECT_NE(discarded.find(R"("kind":"discarded")"), std::string::npos) << discarded;
    EXPECT_NE(discarded.find(R"("length":3)"), std::string::npos) << discarded;
}

// After the ring has let events go, what it still holds keeps its own lengths and numbers.
TEST(SessionRecord, LengthsSurviveTheRingWrapping)
{
    SessionRecord record(4);
    // Payload lengths climb from 0 to 600 in steps of 100 and start again at 0 for i = 7, so
    // events that take over a slot differ in length from those they replace.
    for (int i = 0; i < 11; ++i)
        record.frameSent(frameOf(std::string(static_cast<std::size_t>(i * 100 % 700), 'a' + static_cast<char>(i))));
    const auto events = record.events();
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t k = 0; k < events.size(); ++k) {
        // 11 events in a ring of 4 leave numbers 7 to 10, with payloads of 0, 100, 200 and 300
        // bytes. The first of them checks that an empty payload survives too.
        const int i = 7 + static_cast<int>(k);
        EXPECT_EQ(events[k].sequence, static_cast<std::uint64_t>(i));
        EXPECT_EQ(events[k].payload().size(), static_cast<std::size_t>(i * 100 % 700));
        EXPECT_EQ(events[k].bytes().size(), FRAME_HEADER_SIZE + static_cast<std::size_t>(i * 100 % 700));
    }
    // The total covers all 11 frames, not just the 4 still held: 2700 payload bytes and 11 headers
    // of 20 make 2920.
    EXPECT_EQ(record.stats().bytesSent, [] {
        std::uint64_t total = 0;
        for (int i = 0; i < 11; ++i)
            total += FRAME_HEADER_SIZE + static_cast<std::uint64_t>(i * 100 % 700);
        return total;
    }());
}

} // namespace
