#include "series.h"

#include "session_format.h"

#include <charconv>
#include <cmath>

std::optional<SeriesPattern> ParseSeriesPattern(std::string_view text, std::string* error)
{
    auto pattern = Pattern::compile(text, error);
    if (!pattern)
        return std::nullopt;
    auto names = pattern->groupNames();
    if (names.empty()) {
        *error = "a series needs a named group, such as (?P<temp>-?\\d+(\\.\\d+)?), in '" + std::string(text) + "'";
        return std::nullopt;
    }
    for (const auto& [name, group] : names) {
        if (name == REPLY_TIME_SERIES) {
            *error = std::string("'") + REPLY_TIME_SERIES + "' is the reply times' own series";
            return std::nullopt;
        }
    }
    return SeriesPattern{std::move(*pattern), std::move(names)};
}

std::optional<double> ReadSeriesNumber(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, fault] = std::from_chars(text.data() + 2, end, value, 16);
        if (fault != std::errc() || stop != end)
            return std::nullopt;
        return negative ? -static_cast<double>(value) : static_cast<double>(value);
    }
    // from_chars reads "inf", "nan" and hex floats too; a series reads digits with a point only.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
        return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (fault != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

std::vector<SeriesPoint> SeriesReader::read(const SessionEvent& event)
{
    std::vector<SeriesPoint> points;
    if (event.kind == EventKind::Connected)
        ++m_connection;
    if (event.kind != EventKind::FrameReceived)
        return points; // a dropped frame failed its checksum: no point
    const auto point = [&](const std::string& series, double value) {
        points.push_back({series, value, event.time.wallMicroseconds, event.sequence, std::max(m_connection, 1u)});
    };
    const std::string_view text = event.payloadText();
    for (const SeriesPattern& series : m_patterns) {
        const PatternMatch match = series.pattern.search(text);
        if (!match.matched())
            continue;
        for (const auto& [name, group] : series.names) {
            if (group < match.groups.size() && match.groups[group])
                if (const auto value = ReadSeriesNumber(*match.groups[group]))
                    point(name, *value);
        }
    }
    if (event.replyMicroseconds >= 0)
        point(REPLY_TIME_SERIES, event.replyMicroseconds / 1000.0);
    return points;
}

std::vector<std::string> SeriesReader::names() const
{
    std::vector<std::string> out;
    for (const SeriesPattern& series : m_patterns)
        for (const auto& [name, group] : series.names)
            out.push_back(name);
    out.emplace_back(REPLY_TIME_SERIES);
    return out;
}

SeriesCollector::SeriesCollector(SessionRecord& record, std::vector<SeriesPattern> patterns, std::size_t limit)
    : m_record(record), m_reader(std::move(patterns)), m_limit(std::max<std::size_t>(limit, 1))
{
    m_listener = record.addListener([this](const SessionEvent& event) {
        std::vector<SeriesPoint> points = m_reader.read(event);
        if (points.empty())
            return;
        std::lock_guard lock(m_mutex);
        for (SeriesPoint& point : points) {
            if (m_points.size() == m_limit) {
                m_points.pop_front();
                ++m_dropped;
            }
            m_points.push_back(std::move(point));
        }
    });
}

SeriesCollector::~SeriesCollector()
{
    m_record.removeListener(m_listener);
}

std::vector<SeriesPoint> SeriesCollector::points() const
{
    std::lock_guard lock(m_mutex);
    return {m_points.begin(), m_points.end()};
}

std::uint64_t SeriesCollector::dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::string SeriesCsvHeader()
{
    return "time,epoch_us,series,value,connection,frame\n";
}

std::string SeriesNumberText(double value)
{
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

std::string SeriesCsvRow(const SeriesPoint& point)
{
    // A series name is a group name: letters, digits and underscores, never a comma or a quote.
    return FormatClock(point.wallMicroseconds) + "," + std::to_string(point.wallMicroseconds) + "," + point.series +
           "," + SeriesNumberText(point.value) + "," + std::to_string(point.connection) + "," +
           std::to_string(point.sequence) + "\n";
}

namespace {

struct ComparisonWord {
    std::string_view word;
    SeriesBound::Comparison comparison;
};
// Two-character words first, so "<=" is not read as "<" and a number "=80".
constexpr ComparisonWord COMPARISONS[] = {
    {"<=", SeriesBound::Comparison::LessOrEqual}, {">=", SeriesBound::Comparison::GreaterOrEqual},
    {"==", SeriesBound::Comparison::Equal},       {"!=", SeriesBound::Comparison::NotEqual},
    {"<", SeriesBound::Comparison::Less},         {">", SeriesBound::Comparison::Greater},
};

} // namespace

bool SeriesBound::holds(double point) const
{
    switch (comparison) {
    case Comparison::Less: return point < value;
    case Comparison::LessOrEqual: return point <= value;
    case Comparison::Greater: return point > value;
    case Comparison::GreaterOrEqual: return point >= value;
    case Comparison::Equal: return point == value;
    case Comparison::NotEqual: return point != value;
    }
    return false;
}

std::string SeriesBound::text() const
{
    for (const ComparisonWord& word : COMPARISONS)
        if (word.comparison == comparison)
            return std::string(word.word) + " " + SeriesNumberText(value);
    return {};
}

std::optional<std::pair<SeriesBound, std::string_view>> ReadSeriesBound(std::string_view text)
{
    for (const ComparisonWord& word : COMPARISONS) {
        if (!text.starts_with(word.word))
            continue;
        std::string_view rest = text.substr(word.word.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::string_view number = rest.substr(0, rest.find(' '));
        const auto value = ReadSeriesNumber(number);
        if (!value)
            return std::nullopt;
        return std::pair{SeriesBound{word.comparison, *value}, rest.substr(number.size())};
    }
    return std::nullopt;
}
