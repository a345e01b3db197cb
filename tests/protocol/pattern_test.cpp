#include "pattern.h"

#include "pattern_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Pattern, TheDialectTableGivesPythonsAnswers)
{
    const auto cases = testpatterns::DialectCases();
    ASSERT_GE(cases.size(), 15u);
    for (const auto& c : cases) {
        std::string error;
        const auto pattern = Pattern::compile(c.pattern, &error);
        ASSERT_TRUE(pattern) << "line " << c.line << ": " << error;
        EXPECT_EQ(pattern->search(c.text).matched(), c.matches)
            << "line " << c.line << ": '" << c.pattern << "' in '" << c.text << "'";
    }
}

TEST(Pattern, GroupsAreTheTextTheyCaught)
{
    std::string error;
    const auto pattern = Pattern::compile(R"((?P<key>\w+)=(\d+)(x)?)", &error);
    ASSERT_TRUE(pattern) << error;
    EXPECT_EQ(pattern->groupCount(), 3u);
    const std::string text = "set 速度=42 now";
    const PatternMatch match = pattern->search(text);
    ASSERT_TRUE(match.matched());
    ASSERT_EQ(match.groups.size(), 4u);
    EXPECT_EQ(match.groups[0], "速度=42");
    EXPECT_EQ(match.groups[1], "速度");
    EXPECT_EQ(match.groups[2], "42");
    EXPECT_FALSE(match.groups[3].has_value()) << "a group that took no part";
}

TEST(Pattern, ABadPatternSaysWhatAndWhere)
{
    const struct {
        const char* pattern;
        const char* error;
    } cases[] = {
        {"(abc", "missing closing parenthesis at offset 4"},
        {"a{2,1}", "numbers out of order in {} quantifier at offset 5"},
        {"\\C", "using \\C is disabled by the application at offset 2"},
        {"(?<=a+)b", "lookbehind assertion is not fixed length at offset 0"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Pattern::compile(c.pattern, &error)) << c.pattern;
        EXPECT_EQ(error, c.error) << c.pattern;
    }
}

// What a hostile user or device can throw at it ends, with an answer, and never takes the stack down.
TEST(Pattern, NoPatternAndNoTextRunsAwayOrOverflows)
{
    std::string error;
    // Exponential backtracking on a reply that almost matches.
    const auto nested = Pattern::compile(R"(^(\w+\s?)+$)", &error);
    ASSERT_TRUE(nested) << error;
    const PatternMatch gaveUp = nested->search(std::string(61, 'a') + "!");
    EXPECT_EQ(gaveUp.result, PatternMatch::Result::GaveUp);
    EXPECT_EQ(gaveUp.error, "pattern gave up after 1000000 steps");

    // A group repeated over a whole command: std::regex recursed per character here.
    const auto repeated = Pattern::compile("(a|b)*", &error);
    ASSERT_TRUE(repeated) << error;
    std::string command(4076, 'a');
    for (std::size_t i = 0; i < command.size(); i += 3)
        command[i] = 'b';
    const PatternMatch whole = repeated->search(command);
    ASSERT_NE(whole.result, PatternMatch::Result::NoMatch);
    if (whole.matched()) {
        EXPECT_EQ(whole.groups[0]->size(), command.size());
    }

    // Very long and very deep patterns are refused with a reason.
    EXPECT_FALSE(Pattern::compile(std::string(200000, 'a'), &error));
    EXPECT_EQ(error, "the pattern is 200000 bytes long, more than the 65536 a pattern may have");
    EXPECT_FALSE(Pattern::compile(std::string(30000, '(') + std::string(30000, ')'), &error));
    EXPECT_FALSE(error.empty());

    // A repeat count beyond what fits is an error, not a pattern that matches anything.
    EXPECT_FALSE(Pattern::compile("x{2147483648}", &error));
    EXPECT_NE(error.find("offset"), std::string::npos) << error;

    // Text that is not UTF-8 is matched around its bad bytes.
    const auto word = Pattern::compile(R"(\w+$)", &error);
    ASSERT_TRUE(word) << error;
    const PatternMatch around = word->search("\xff\xfe ok");
    ASSERT_TRUE(around.matched());
    EXPECT_EQ(around.groups[0], "ok");
}

} // namespace
