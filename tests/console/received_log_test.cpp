/*
 * Checks how new text joins the console's log and how the log is displayed: each table row runs
 * AppendToLog once and compares the whole result, so the heading, the cut point and the kept text
 * are tested together.
 */
#include "received_log.h"

#include <gtest/gtest.h>

namespace {

const QString heading = QStringLiteral("接收指令:\r\n");

struct LogCase {
    const char* name;
    QString current;
    QString text;
    qsizetype capacity;
    QString expected;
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

// The heading is 7 UTF-16 units, so capacity 11 leaves 4: "abcd" plus "ef" keeps "cdef". In the
// surrogate case the last 4 units would begin with half a pair, so only "bcd" stays, one unit
// under capacity.
INSTANTIATE_TEST_SUITE_P(
    ReceivedLog, AppendToLogTest,
    testing::Values(LogCase{"appendsWithoutSeparator", heading + "one\r\n", "two", 4095, heading + "one\r\ntwo"},
                    LogCase{"fillsExactlyToCapacity", heading + "ab", "cd", 11, heading + "abcd"},
                    LogCase{"dropsOldestReceivedText", heading + "abcd", "ef", 11, heading + "cdef"},
                    LogCase{"newTextLargerThanRoomKeepsItsEnd", heading, "0123456789", 11, heading + "6789"},
                    // U+1F600 is a surrogate pair; cutting between its halves would leave a broken character.
                    LogCase{"neverSplitsASurrogatePair", heading + "a" + QString::fromUtf8("😀"), "bcd", 11,
                            heading + "bcd"},
                    LogCase{"unknownStartIsNotKept", "xyzxyzxyz", "12", 10, "yzxyzxyz12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivedLog, DisplayShowsCrLfAsOneLineBreak)
{
    EXPECT_EQ(LogDisplayText(heading + "a\r\nb"), QStringLiteral("接收指令:\na\nb"));
}

} // namespace
