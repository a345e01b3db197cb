// Comparing an answer with the recorded one: each difference in its own words, naming the command, what
// was expected, what arrived and where they part.

#include "golden_replay.h"

#include <gtest/gtest.h>

namespace {

// Gives the characters as bytes, without a terminating zero, so lengths and byte positions in the
// expected messages match the visible text.
std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Builds an exchange whose payload is the command text itself. The reply time is in microseconds,
// while the messages show milliseconds, and an exchange with no end given is one where the device
// kept the connection open.
RecordedExchange recorded(const std::string& command, std::vector<RecordedFrame> frames, std::int64_t replyUs,
                          RecordedAnswer::End end = RecordedAnswer::End::None)
{
    RecordedExchange exchange;
    exchange.command = command;
    exchange.payload = bytesOf(command);
    exchange.replyMicroseconds = replyUs;
    exchange.answer.frames = std::move(frames);
    exchange.answer.end = end;
    return exchange;
}

} // namespace

TEST(Against, NamesEachDifferenceWithWhatWasExpectedAndWhatArrived)
{
    const ReplyTolerance tolerance; // max(2 ms, 10 %)
    // At 10000 µs, which is 10 ms, ten percent is only 1 ms, so the 2 ms floor applies: a reply
    // after 10.9 ms passes and one after 13.5 ms is reported.
    const RecordedExchange temp = recorded("read temp", {{bytesOf("temp=21.5C"), false}}, 10000);
    // The true on the second frame marks it as recorded with a wrong checksum, so a good checksum
    // in the answer counts as a difference.
    const RecordedExchange two = recorded("two", {{bytesOf("a"), false}, {bytesOf("b"), true}}, 100);
    struct Case {
        const char* name;
        // Held by reference, so the exchanges above must live as long as the table.
        const RecordedExchange& exchange;
        std::vector<ArrivedFrame> arrived;
        RecordedAnswer::End ended;
        std::vector<std::string> differences;
    };
    // Positions in the messages count from one: "temp=21.5C" and "temp=22.5C" part at index 6,
    // reported as byte 7. When the number of frames differs, the first missing or extra frame is
    // quoted, and a difference in how the connection ended follows as a message of its own.
    const Case cases[] = {
        {"same, within the tolerance", temp, {{bytesOf("temp=21.5C"), false, 10900}}, RecordedAnswer::End::None, {}},
        {"a byte",
         temp,
         {{bytesOf("temp=22.5C"), false, 10000}},
         RecordedAnswer::End::None,
         {"\"read temp\": expected \"temp=21.5C\", arrived \"temp=22.5C\"; first differing byte 7: 0x32, expected "
          "0x31"}},
        {"longer",
         temp,
         {{bytesOf("temp=21.5C!!"), false, 10000}},
         RecordedAnswer::End::None,
         {"\"read temp\": expected \"temp=21.5C\", arrived \"temp=21.5C!!\"; arrived 2 bytes more after byte 10"}},
        {"shorter",
         temp,
         {{bytesOf("temp"), false, 10000}},
         RecordedAnswer::End::None,
         {"\"read temp\": expected \"temp=21.5C\", arrived \"temp\"; arrived ends after byte 4 of 10"}},
        {"late",
         temp,
         {{bytesOf("temp=21.5C"), false, 13500}},
         RecordedAnswer::End::None,
         {"\"read temp\": replied in 13.5 ms, expected 10.0 ms ± 2.0 ms"}},
        {"missing frame and its verdict",
         two,
         {{bytesOf("a"), false, 100}},
         RecordedAnswer::End::None,
         {"\"two\": expected 2 frames, arrived 1; the first missing: \"b\""}},
        {"checksum verdict",
         two,
         {{bytesOf("a"), false, 100}, {bytesOf("b"), false, 150}},
         RecordedAnswer::End::None,
         {"\"two\" frame 2: expected a wrong checksum, arrived a good one"}},
        {"extra frame and a close",
         temp,
         {{bytesOf("temp=21.5C"), false, 10000}, {bytesOf("bye"), false, 10100}},
         RecordedAnswer::End::Close,
         {"\"read temp\": expected 1 frame, arrived 2; the first extra: \"bye\"",
          "\"read temp\": expected the device to have kept the connection open, it closed the connection"}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the rows share one comparison.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompareAnswer(c.exchange, c.arrived, c.ended, tolerance), c.differences);
    }
    // A reset recorded and a device that stays open; the reply time not compared when the tolerance is off.
    ReplyTolerance off;
    // The reply below takes 900 ms against a recorded 1 ms and must go unreported, while the
    // ending is still compared.
    off.off = true;
    const RecordedExchange crash = recorded("crash", {{bytesOf("x"), false}}, 1000, RecordedAnswer::End::Reset);
    EXPECT_EQ(CompareAnswer(crash, {{bytesOf("x"), false, 900000}}, RecordedAnswer::End::None, off),
              std::vector<std::string>{"\"crash\": expected the device to have reset the connection, it kept it open"});
}

TEST(Against, ReadsTolerancesInMillisecondsAndPercent)
{
    std::string error;
    const auto both = ParseTolerance("5ms,20%", &error);
    ASSERT_TRUE(both);
    // The larger of the two parts wins: 20% of 10 ms is 2 ms, so 5 ms holds, but 20% of 100 ms is
    // 20 ms.
    EXPECT_DOUBLE_EQ(both->allowedMilliseconds(10), 5);
    EXPECT_DOUBLE_EQ(both->allowedMilliseconds(100), 20);
    const auto percent = ParseTolerance("50%", &error);
    ASSERT_TRUE(percent);
    EXPECT_DOUBLE_EQ(percent->allowedMilliseconds(10), 5);
    const auto bare = ParseTolerance("3", &error);
    ASSERT_TRUE(bare);
    // A bare number means milliseconds and leaves no percentage in force: the default 10% would
    // have allowed 10 ms here.
    EXPECT_DOUBLE_EQ(bare->allowedMilliseconds(100), 3);
    EXPECT_TRUE(ParseTolerance("off", &error)->off);
    // Besides plain nonsense these cover input a loose number parser would let through: a negative
    // value, an empty part after the comma, a doubled percent sign and "nan".
    for (const char* bad : {"", "fast", "-2ms", "2ms,", "10%%", "nan"}) {
        EXPECT_FALSE(ParseTolerance(bad, &error)) << bad;
        EXPECT_NE(error.find("--tolerance takes milliseconds and a percentage"), std::string::npos) << bad;
    }
}
