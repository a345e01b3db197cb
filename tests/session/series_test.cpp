// Series read out of frames: numbers one way everywhere, a point per named group of each good frame,
// the reply times as their own series, and the CSV rows velmora-cli writes.

#include "series.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <clocale>

using testframes::frameOf;
using testframes::withBadChecksum;

// Tests how numbers are read from text and how series points are drawn from a session's events.
// Patterns are parsed first, the parsed ones go into a reader, and the reader is asked for the
// points of one recorded event at a time. The record supplies the sequence and connection numbers
// the points carry, so the order of calls on it fixes the expected results.
TEST(Series, ReadsNumbersOneWayInEveryLocale)
{
    // A locale whose decimal point is a comma reads them the same.
    const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // The whole text must be a number: "21,5" is refused rather than read as 21, and so is a
    // leading space. Hex is for whole numbers with an optional sign, and 1e999 is refused because
    // it overflows a double.
    const Case cases[] = {
        {"21.5", 21.5},
        {"-21.5", -21.5},
        {"+3", 3.0},
        {".5", 0.5},
        {"1e-3", 0.001},
        {"2E3", 2000.0},
        {"0x1F", 31.0},
        {"-0x10", -16.0},
        {"0", 0.0},
        {"21,5", std::nullopt},
        {"", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 5", std::nullopt},
        {"1e999", std::nullopt},
        {"0x1.8p1", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadSeriesNumber(c.text), c.value) << c.text;
    // setlocale gives null when the locale is not installed; nothing was changed then, so nothing
    // is put back.
    if (german != nullptr)
        std::setlocale(LC_NUMERIC, "C");
}

TEST(Series, APointPerNamedGroupOfEachGoodFrame)
{
    std::string error;
    auto temp = ParseSeriesPattern(R"(temp=(?P<temp>-?\d+(\.\d+)?)C)", &error);
    auto pair = ParseSeriesPattern(R"(v=(?P<volts>\S+) i=(?P<amps>\S+))", &error);
    ASSERT_TRUE(temp && pair) << error;
    SeriesReader reader({*temp, *pair});
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"temp", "volts", "amps", "reply_ms"}));
    SessionRecord record;
    record.connectResult("127.0.0.1:8899", true);
    // Numbering starts at 0 with the connect result, so this send is 1, the good replies are 2, 4
    // and 5, and the dropped frame takes 3.
    record.frameSent(frameOf("read"));
    record.frameReceived(frameOf("temp=21.5C"), EventTime::now());
    record.frameDropped(withBadChecksum(frameOf("temp=99C")), 0, EventTime::now());
    record.frameReceived(frameOf("v=3.3 i=oops"), EventTime::now()); // a group that is no number: no point
    record.frameReceived(frameOf("temp=-4C v=0x10 i=1e-3"), EventTime::now());
    record.finish();
    std::vector<std::string> read;
    // Reply times come from the real clock here, so they are kept out of the fixed list.
    for (const SessionEvent& event : record.events())
        for (const SeriesPoint& point : reader.read(event))
            if (point.series != REPLY_TIME_SERIES)
                read.push_back(point.series + "=" + std::to_string(point.value) + "@" + std::to_string(point.sequence) +
                               "/" + std::to_string(point.connection));
    EXPECT_EQ(read, (std::vector<std::string>{"temp=21.500000@2/1", "volts=3.300000@4/1", "temp=-4.000000@5/1",
                                              "volts=16.000000@5/1", "amps=0.001000@5/1"}));
    // The reply time of each reply, in milliseconds, is a series of its own.
    const SessionEvent reply = record.events()[2];
    // A reader without patterns still yields the reply time.
    const auto points = SeriesReader({}).read(reply);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].series, "reply_ms");
    EXPECT_DOUBLE_EQ(points[0].value, reply.replyMicroseconds / 1000.0);
    // The last two columns reverse the initializer's order: 7, 2 is written 2,7.
    EXPECT_EQ(SeriesCsvRow({"temp", 21.5, 1700000000123456, 7, 2}).substr(12), ",1700000000123456,temp,21.5,2,7\n");
}

TEST(Series, PatternsWithoutANameAreRefused)
{
    std::string error;
    EXPECT_FALSE(ParseSeriesPattern(R"(temp=(\d+))", &error));
    EXPECT_EQ(error, R"(a series needs a named group, such as (?P<temp>-?\d+(\.\d+)?), in 'temp=(\d+)')");
    // The reader adds this series itself, so a pattern may not claim its name.
    EXPECT_FALSE(ParseSeriesPattern("(?P<reply_ms>\\d+)", &error));
    EXPECT_EQ(error, "'reply_ms' is the reply times' own series");
    EXPECT_FALSE(ParseSeriesPattern("(?P<x>", &error));
    EXPECT_FALSE(error.empty());
}
