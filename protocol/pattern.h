#pragma once

// The one regular expression engine of velmora: velmora-cli's expectations, a command set's waits and the
// demo device's reply rules all compile and match through this class.
//
// Patterns come from users and texts from devices, so neither may run away: PCRE2 in UTF mode (a dot is
// one character, \d \w \s are Unicode's, as in Python's re) with a limit on the steps and the depth of
// every match and on the length of a pattern. A match that reaches a limit gives up and says so; it never
// hangs and never overflows a stack. Texts that are not UTF-8 are matched as far as they are valid.
// A compiled pattern is immutable and may be matched from several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PatternMatch {
    enum class Result : std::uint8_t { Matched, NoMatch, GaveUp };
    Result result = Result::NoMatch;
    // Matched: the whole match, then each group; nullopt for a group that took no part.
    std::vector<std::optional<std::string_view>> groups;
    // GaveUp: why, in words ("pattern gave up after 1000000 steps").
    std::string error;

    bool matched() const { return result == Result::Matched; }
};

class Pattern {
public:
    static constexpr std::uint32_t MATCH_LIMIT = 1000000; // steps of one match
    static constexpr std::uint32_t DEPTH_LIMIT = 10000;   // nested backtracking points of one match
    static constexpr std::size_t MAX_LENGTH = 65536;      // bytes of a pattern

    // The compiled pattern, or nullopt with *error saying what is wrong and where
    // ("missing closing parenthesis at offset 4").
    static std::optional<Pattern> compile(std::string_view pattern, std::string* error);

    // The first match anywhere in text (as Python's re.search).
    PatternMatch search(std::string_view text) const;
    const std::string& text() const { return m_text; }
    // Groups the pattern has, without the whole match.
    std::uint32_t groupCount() const;
    // The named groups ("(?P<temp>...)") and their numbers, in the order of their numbers.
    std::vector<std::pair<std::string, std::uint32_t>> groupNames() const;

private:
    struct Code;
    explicit Pattern(std::shared_ptr<const Code> code, std::string text);

    std::shared_ptr<const Code> m_code;
    std::string m_text;
};
