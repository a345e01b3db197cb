#include "command_history.h"
#include "received_log.h"

#include <gtest/gtest.h>

// NOTE: GCC 12 at -O3 warns that the string concatenations below may overlap (its bug 105651, a false
// positive for std::basic_string's operator+).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace {

const std::u16string heading(LOG_HEADING);

struct LogCase {
    const char* name;
    std::u16string current;
    std::u16string text;
    std::size_t capacity;
    std::u16string expected;
};

void PrintTo(const LogCase& c, std::ostream* out)
{
    *out << c.name;
}

class AppendToLogTest : public testing::TestWithParam<LogCase> {};

TEST_P(AppendToLogTest, KeepsHeadingAndNewestText)
{
    const LogCase& c = GetParam();
    EXPECT_EQ(AppendToLog(c.current, c.text, heading, c.capacity), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ReceivedLog, AppendToLogTest,
    testing::Values(LogCase{"appendsWithoutSeparator", heading + u"one\r\n", u"two", 4095, heading + u"one\r\ntwo"},
                    LogCase{"fillsExactlyToCapacity", heading + u"ab", u"cd", 11, heading + u"abcd"},
                    LogCase{"dropsOldestReceivedText", heading + u"abcd", u"ef", 11, heading + u"cdef"},
                    LogCase{"newTextLargerThanRoomKeepsItsEnd", heading, u"0123456789", 11, heading + u"6789"},
                    // U+1F600 is a surrogate pair; cutting between its halves would leave a broken character.
                    LogCase{"neverSplitsASurrogatePair", heading + u"a😀", u"bcd", 11, heading + u"bcd"},
                    LogCase{"unknownStartIsNotKept", u"xyzxyzxyz", u"12", 10, u"yzxyzxyz12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivedLog, DisplayShowsCrLfAsOneLineBreak)
{
    EXPECT_EQ(LogDisplayText(heading + u"a\r\nb\rc"), u"接收指令:\na\nb\rc");
}

// Each step: a key (or a command sent), what the field holds before it, what it holds after.
struct HistoryStep {
    char action; // 's' sends the field's text, 'u' Up, 'd' Down
    const char16_t* field;
    const char16_t* expected;
};

TEST(CommandHistory, WalksLikeAShellHistory)
{
    const HistoryStep steps[] = {
        {'u', u"typed", u"typed"},                                              // nothing sent yet: nowhere to go
        {'s', u"one", u""},        {'s', u"two", u""},      {'s', u"two", u""}, // a repeat of the newest is kept once
        {'s', u"", u""},                                                        // an empty command is not kept
        {'u', u"draft", u"two"},   {'u', u"two", u"one"},   {'u', u"one", u"one"}, // oldest: stays
        {'d', u"one", u"two"},     {'d', u"two", u"draft"},                        // past the newest: the draft
        {'d', u"draft", u"draft"},
    };
    CommandHistory history;
    for (const HistoryStep& step : steps) {
        SCOPED_TRACE(std::string(1, step.action));
        switch (step.action) {
        case 's': history.add(step.field); break;
        case 'u': EXPECT_EQ(history.older(step.field), step.expected); break;
        case 'd': EXPECT_EQ(history.newer(step.field), step.expected); break;
        }
    }
    EXPECT_EQ(history.count(), 2u);
}

TEST(CommandHistory, KeepsTheNewestHundred)
{
    CommandHistory history;
    for (int i = 0; i < 150; ++i)
        history.add(u"c" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + std::u16string(i, u'x'));
    EXPECT_EQ(history.count(), CommandHistory::CAPACITY);
    std::u16string oldest;
    for (std::size_t i = 0; i < CommandHistory::CAPACITY + 5; ++i)
        oldest = history.older(oldest);
    EXPECT_EQ(oldest.size(), 2u + 50u); // command 50 is the oldest kept
}

} // namespace
