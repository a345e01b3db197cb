// JSON lines read back by a JSON parser: the numbers they carry are the events' own.

#include "session_format.h"
#include "session_record.h"
#include "test_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>

using namespace testframes;

namespace {

// Records a send, a reply and a connection reset, formats the last two as JSON lines and parses
// them again. Comparing parsed values with the events' own catches wrong numbers as well as broken
// JSON.
TEST(SessionFormat, JsonNumbersAreTheEventsValues)
{
    SessionRecord record;
    record.frameSent(frameOf("ping"));
    EventTime reply = record.events().back().time;
    // The reply is placed relative to the send, so the expected time is exact: 12,345,678 ns is
    // 12,345 whole microseconds, written as 12.345 ms.
    reply.monotonicNanoseconds += 12'345'678;
    reply.wallMicroseconds += 12'345;
    record.frameReceived(frameOf("pong!"), reply);
    LinkFailure reset = LinkFailure::fromSystemError(ECONNRESET);
    record.deviceClosed(reset);
    const auto events = record.events();
    ASSERT_EQ(events.size(), 3u);

    const auto received = nlohmann::json::parse(FormatJsonLine(events[1], false));
    EXPECT_EQ(received["epoch_us"].get<std::int64_t>(), reply.wallMicroseconds);
    EXPECT_DOUBLE_EQ(received["reply_ms"].get<double>(), 12.345);
    // The length is that of the payload, without the frame header.
    EXPECT_EQ(received["length"].get<int>(), 5);
    EXPECT_EQ(received["time"].get<std::string>(), FormatClock(reply.wallMicroseconds));

    const auto closed = nlohmann::json::parse(FormatJsonLine(events[2], false));
    EXPECT_EQ(closed["error"], "reset");
    EXPECT_EQ(closed["errno"].get<int>(), ECONNRESET);
    EXPECT_EQ(closed["reason"], "connection reset by the device (" + DescribeSystemError(ECONNRESET) + ")");
}

} // namespace
