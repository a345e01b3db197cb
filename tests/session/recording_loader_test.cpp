// A saved recording opened again: the events the record had, as the traffic window and the transcript
// show them, their times and reply times included, from JSON lines and from a capture.

#include "recording_loader.h"
#include "session_capture.h"
#include "session_format.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <fstream>

using testframes::Bytes;
using testframes::concat;
using testframes::frameOf;
using testframes::withBadChecksum;

namespace {

// A session with something of every kind a console records; its garbage let go for discarded's reason.
void play(SessionRecord& record, DiscardReason discarded = DiscardReason::WrongMagic)
{
    ConnectionEndpoints endpoints{SocketAddress::fromIpv4(0x7F000001, 40000),
                                  SocketAddress::fromIpv4(0x7F000001, 8899)};
    record.connectAttempt("127.0.0.1:8899 (localhost)");
    record.connectResult("127.0.0.1:8899 (localhost)", true, {}, endpoints);
    record.frameSent(frameOf("MCU+"));
    const auto arrival = [] { return EventTime::now(); };
    record.frameReceived(frameOf("OK\r\n"), arrival());
    record.frameDropped(withBadChecksum(frameOf("no")), FrameChecksum(Bytes{'n', 'o'}), arrival());
    record.bytesDiscarded(Bytes{0xEE, 0xEE, 0xEE}, discarded, arrival());
    record.note("a note \"quoted\" 温度");
    LinkFailure partial = LinkFailure::of(LinkError::Reset);
    partial.systemError = 104;
    partial.bytesSent = 2;
    record.bytesSent(Bytes{0xAA, 0xBB, 0xCC}, partial);
    record.deviceClosed(LinkFailure::of(LinkError::Reset));
    LinkFailure waited = LinkFailure::of(LinkError::TimedOut);
    waited.milliseconds = 15000;
    record.connectAttempt("10.0.0.9:8899");
    record.connectResult("10.0.0.9:8899", false, waited);
    record.finish();
}

std::vector<std::string> lines(const SessionRecord& record)
{
    std::vector<std::string> out;
    for (const SessionEvent& event : record.events())
        out.push_back(FormatTranscriptLine(event, true) + " reply=" + std::to_string(event.replyMicroseconds));
    return out;
}

} // namespace

// JSON lines, written with and without the frames' hex, open as the very events they were written from.
TEST(RecordingLoader, JsonLinesOpenAsTheEventsTheyWereWrittenFrom)
{
    SessionRecord live;
    play(live, DiscardReason::BadLength); // not the default: the reason is read back, not assumed
    for (const bool withHex : {true, false}) {
        SCOPED_TRACE(withHex ? "with hex" : "without hex");
        const std::string path = testdevice::TestPath(withHex ? "hex.jsonl" : "plain.jsonl");
        {
            std::ofstream out(path, std::ios::binary);
            for (const SessionEvent& event : live.events())
                out << FormatJsonLine(event, withHex) << "\n";
        }
        SessionRecord opened;
        std::string error;
        ASSERT_TRUE(LoadRecording(path, opened, &error)) << error;
        auto expected = lines(live);
        if (!withHex) {
            // The dropped frame's checksum is not in a line without hex: it is built again failing.
            Bytes rebuilt = frameOf("no");
            ++rebuilt[FrameHeader::CHECKSUM_OFFSET];
            SessionEvent dropped(EventKind::FrameDropped, live.events()[4].time, rebuilt);
            dropped.setChecksums(ReadLittleEndian32(rebuilt.data() + FrameHeader::CHECKSUM_OFFSET),
                                 FrameChecksum(Bytes{'n', 'o'}));
            expected[4] = FormatTranscriptLine(dropped, true) + " reply=-1";
        }
        EXPECT_EQ(lines(opened), expected);
        const SessionStats was = live.stats(), is = opened.stats();
        EXPECT_EQ(is.framesSent, was.framesSent);
        EXPECT_EQ(is.framesReceived, was.framesReceived);
        EXPECT_EQ(is.framesDropped, was.framesDropped);
        EXPECT_EQ(is.bytesDiscarded, was.bytesDiscarded);
        EXPECT_EQ(is.medianReplyMicroseconds, was.medianReplyMicroseconds);
        EXPECT_EQ(opened.events()[1].endpoints().peer, live.events()[1].endpoints().peer);
    }
}

// A capture holds the bytes that crossed the wire: opened, they are the frames and faults the console
// recorded, at the times the capture stamped (to the microsecond), and the connection's end.
TEST(RecordingLoader, ACaptureOpensAsTheConsoleRecordedIt)
{
    SessionRecord live;
    play(live);
    const std::string path = testdevice::TestPath("session.pcap");
    std::string error;
    ASSERT_TRUE(WriteCapture(path, live.events(), &error)) << error;
    SessionRecord opened;
    ASSERT_TRUE(LoadRecording(path, opened, &error)) << error;
    std::vector<std::string> wire;
    for (const SessionEvent& event : live.events())
        if (event.isFrame() || event.kind == EventKind::BytesDiscarded || event.kind == EventKind::BytesSent)
            wire.push_back(FormatTranscriptLine(event, true));
    // The raw bytes went out in part: the capture holds the part.
    wire.back() =
        FormatTranscriptLine(SessionEvent(EventKind::BytesSent, live.events()[7].time, Bytes{0xAA, 0xBB}), true);
    std::vector<std::string> read;
    std::vector<EventKind> ends;
    for (const SessionEvent& event : opened.events()) {
        if (event.isFrame() || event.kind == EventKind::BytesDiscarded || event.kind == EventKind::BytesSent)
            read.push_back(FormatTranscriptLine(event, true));
        else
            ends.push_back(event.kind);
    }
    EXPECT_EQ(read, wire);
    EXPECT_EQ(ends, (std::vector<EventKind>{EventKind::ConnectAttempt, EventKind::Connected, EventKind::DeviceClosed}));
    EXPECT_EQ(opened.events().back().failure().error, LinkError::Reset);
    EXPECT_EQ(opened.events()[1].endpoints().local.port, 40000);
}

TEST(RecordingLoader, SaysWhereAFileStopsBeingARecording)
{
    const std::string path = testdevice::TestPath("cut.jsonl");
    std::ofstream(path, std::ios::binary) << R"({"epoch_us":1,"kind":"note","note":"first"})"
                                             "\n"
                                          << R"({"epoch_us":2,"kind":"sent","payload_hex":"6)";
    SessionRecord opened;
    std::string error;
    EXPECT_FALSE(LoadRecording(path, opened, &error));
    EXPECT_EQ(error, path + ":2: not JSON (the file may be cut short)");
    // What came before the fault is kept.
    ASSERT_EQ(opened.events().size(), 1u);
    EXPECT_EQ(opened.events()[0].text(), "first");
    EXPECT_FALSE(LoadRecording(testdevice::TestPath("none.jsonl"), opened, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}
