#include "pattern.h"

#include <algorithm>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>

namespace {

constexpr std::uint32_t HEAP_LIMIT_KIB = 16384;
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 1024 * 1024;

std::string errorText(int code)
{
    PCRE2_UCHAR buffer[256] = {};
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
        return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer);
}

// What one match runs with: the limits, a JIT stack of bounded size and match data to reuse. A compiled
// pattern is shared between threads; these are not, so each match takes one from a pool and gives it
// back (a thread_local would do, but mingw runs thread_local destructors after their storage is gone).
class MatchState {
public:
    MatchState()
    {
        m_context = pcre2_match_context_create(nullptr);
        if (m_context == nullptr)
            return;
        pcre2_set_match_limit(m_context, Pattern::MATCH_LIMIT);
        pcre2_set_depth_limit(m_context, Pattern::DEPTH_LIMIT);
        pcre2_set_heap_limit(m_context, HEAP_LIMIT_KIB);
        m_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
        if (m_stack != nullptr)
            pcre2_jit_stack_assign(m_context, nullptr, m_stack);
    }
    ~MatchState()
    {
        pcre2_match_data_free(m_data);
        pcre2_jit_stack_free(m_stack);
        pcre2_match_context_free(m_context);
    }
    MatchState(const MatchState&) = delete;
    MatchState& operator=(const MatchState&) = delete;

    pcre2_match_context* context() const { return m_context; }
    // Match data with room for pairs offsets, or nullptr when memory ran out.
    pcre2_match_data* data(std::uint32_t pairs)
    {
        if (m_data != nullptr && pcre2_get_ovector_count(m_data) >= pairs)
            return m_data;
        pcre2_match_data_free(m_data);
        m_data = pcre2_match_data_create(pairs, nullptr);
        return m_data;
    }

private:
    pcre2_match_context* m_context = nullptr;
    pcre2_jit_stack* m_stack = nullptr;
    pcre2_match_data* m_data = nullptr;
};

// As many states as threads ever matched at once, reused.
class MatchStates {
public:
    std::unique_ptr<MatchState> take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                std::unique_ptr<MatchState> state = std::move(m_free.back());
                m_free.pop_back();
                return state;
            }
        }
        return std::make_unique<MatchState>();
    }
    void give(std::unique_ptr<MatchState> state)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(state));
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<MatchState>> m_free;
};

MatchStates& matchStates()
{
    static MatchStates states;
    return states;
}

// A state taken for the length of one match.
class MatchLease {
public:
    MatchLease() : m_state(matchStates().take()) {}
    ~MatchLease() { matchStates().give(std::move(m_state)); }
    MatchLease(const MatchLease&) = delete;
    MatchLease& operator=(const MatchLease&) = delete;
    MatchState& state() { return *m_state; }

private:
    std::unique_ptr<MatchState> m_state;
};

} // namespace

struct Pattern::Code {
    pcre2_code* code = nullptr;
    std::uint32_t groups = 0;
    ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::shared_ptr<const Code> code, std::string text) : m_code(std::move(code)), m_text(std::move(text))
{}

std::optional<Pattern> Pattern::compile(std::string_view pattern, std::string* error)
{
    if (pattern.size() > MAX_LENGTH) {
        *error = "the pattern is " + std::to_string(pattern.size()) + " bytes long, more than the " +
                 std::to_string(MAX_LENGTH) + " a pattern may have";
        return std::nullopt;
    }
    // UTF with Unicode properties, so ".", "\w" and "{2}" count characters as Python's re does; \C, which
    // would split a character, is refused.
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
    int code = 0;
    PCRE2_SIZE offset = 0;
    auto compiled = std::make_shared<Code>();
    compiled->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset, nullptr);
    if (compiled->code == nullptr) {
        *error = errorText(code) + " at offset " + std::to_string(offset);
        return std::nullopt;
    }
    // Without JIT (a platform that lacks it, or memory that cannot be made executable) the interpreter
    // matches, under the same limits.
    pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
    pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &compiled->groups);
    return Pattern(std::move(compiled), std::string(pattern));
}

std::uint32_t Pattern::groupCount() const
{
    return m_code->groups;
}

std::vector<std::pair<std::string, std::uint32_t>> Pattern::groupNames() const
{
    std::uint32_t count = 0;
    std::uint32_t entrySize = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(m_code->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(m_code->code, PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
    pcre2_pattern_info(m_code->code, PCRE2_INFO_NAMETABLE, &table);
    std::vector<std::pair<std::string, std::uint32_t>> names;
    // Each entry: the group's number in two bytes, most significant first, then its name and a zero.
    for (std::uint32_t i = 0; i < count && table != nullptr; ++i) {
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entrySize;
        names.emplace_back(reinterpret_cast<const char*>(entry + 2),
                           static_cast<std::uint32_t>(entry[0] << 8 | entry[1]));
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return names;
}

PatternMatch Pattern::search(std::string_view text) const
{
    PatternMatch match;
    MatchLease lease;
    MatchState& state = lease.state();
    pcre2_match_data* data = state.data(m_code->groups + 1);
    if (state.context() == nullptr || data == nullptr) {
        match.result = PatternMatch::Result::GaveUp;
        match.error = "pattern gave up: out of memory";
        return match;
    }
    const int result =
        pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, state.context());
    if (result == PCRE2_ERROR_NOMATCH)
        return match;
    if (result < 0) {
        match.result = PatternMatch::Result::GaveUp;
        switch (result) {
        case PCRE2_ERROR_MATCHLIMIT:
            match.error = "pattern gave up after " + std::to_string(MATCH_LIMIT) + " steps";
            break;
        case PCRE2_ERROR_DEPTHLIMIT:
            match.error = "pattern gave up at a depth of " + std::to_string(DEPTH_LIMIT);
            break;
        case PCRE2_ERROR_HEAPLIMIT:
            match.error = "pattern gave up: it needed more than " + std::to_string(HEAP_LIMIT_KIB) + " KiB";
            break;
        case PCRE2_ERROR_JIT_STACKLIMIT:
            match.error =
                "pattern gave up: it needed more than " + std::to_string(JIT_STACK_MAX / 1024) + " KiB of stack";
            break;
        default: match.error = "pattern gave up: " + errorText(result); break;
        }
        return match;
    }
    match.result = PatternMatch::Result::Matched;
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
    match.groups.reserve(m_code->groups + 1);
    for (std::uint32_t group = 0; group <= m_code->groups; ++group) {
        const PCRE2_SIZE start = offsets[2 * group];
        const PCRE2_SIZE end = offsets[2 * group + 1];
        if (static_cast<int>(group) >= result || start == PCRE2_UNSET || end < start)
            match.groups.emplace_back(std::nullopt);
        else
            match.groups.emplace_back(text.substr(start, end - start));
    }
    return match;
}
