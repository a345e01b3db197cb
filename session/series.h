#pragma once

// Series: values read out of the frames a device sends, each point a frame that was checked, timed and
// recorded. A series is a named group of a pattern ("temp=(?P<temp>-?\d+(\.\d+)?)C" gives the series
// temp), matched with the one pattern dialect on each good received frame's text; several patterns and
// groups give several series. Every reply's reply time is the built-in series "reply_ms". A frame that
// failed its checksum gives no point.
//
// Numbers are read one way on every platform and in every locale: an optional sign, digits with a
// decimal point, an optional exponent ("-21.5", "+3", ".5", "1e-3"); or hex after 0x ("0x1F"). Nothing
// else is a number (no "inf", no "nan", no thousands separators, no comma for a point).

#include "pattern.h"
#include "session_record.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* REPLY_TIME_SERIES = "reply_ms";

struct SeriesPattern {
    Pattern pattern;
    std::vector<std::pair<std::string, std::uint32_t>> names; // the series and their groups
};

// The pattern's series, or nullopt with *error when it does not compile or names no group (a series
// needs a name: "(?P<temp>...)").
std::optional<SeriesPattern> ParseSeriesPattern(std::string_view text, std::string* error);

// text as a series reads a number, or nullopt when it is none.
std::optional<double> ReadSeriesNumber(std::string_view text);

struct SeriesPoint {
    std::string series;
    double value = 0;
    std::int64_t wallMicroseconds = 0;
    std::uint64_t sequence = 0;   // the frame's event number in its session record
    std::uint32_t connection = 0; // from 1, counted by the reader of the record
};

// Reads the points of a record's events in order: a group whose text is no number gives no point.
class SeriesReader {
public:
    explicit SeriesReader(std::vector<SeriesPattern> patterns) : m_patterns(std::move(patterns)) {}
    // The points event gives (none for events other than good received frames).
    std::vector<SeriesPoint> read(const SessionEvent& event);
    // Every series the reader can give, in order: the patterns' groups, then reply_ms.
    std::vector<std::string> names() const;

private:
    std::vector<SeriesPattern> m_patterns;
    std::uint32_t m_connection = 0;
};

// The points of a record's frames from when it is made on, gathered as they become final (it listens to
// the record, so a reader that never looks misses none), at most limit of them: the oldest go first and
// are counted. It must go before the record does.
class SeriesCollector {
public:
    static constexpr std::size_t DEFAULT_LIMIT = 100000;
    SeriesCollector(SessionRecord& record, std::vector<SeriesPattern> patterns, std::size_t limit = DEFAULT_LIMIT);
    ~SeriesCollector();
    SeriesCollector(const SeriesCollector&) = delete;
    SeriesCollector& operator=(const SeriesCollector&) = delete;

    std::vector<SeriesPoint> points() const;
    std::uint64_t dropped() const;
    std::vector<std::string> names() const { return m_reader.names(); }

private:
    SessionRecord& m_record;
    SeriesReader m_reader; // used by the record's listener only, under the record's lock
    std::size_t m_limit;
    int m_listener = -1;
    mutable std::mutex m_mutex;
    std::deque<SeriesPoint> m_points;
    std::uint64_t m_dropped = 0;
};

// One CSV row a point: "time,epoch_us,series,value,connection,frame" (the time of day, the wall clock,
// the series, the value as the shortest text that reads back to it, the connection from 1 and the
// frame's event number).
std::string SeriesCsvHeader();
std::string SeriesCsvRow(const SeriesPoint& point);

// A bound a series is held to ("<= 80"): a comparison and a number, as a set's series wait writes it.
struct SeriesBound {
    enum class Comparison { Less, LessOrEqual, Greater, GreaterOrEqual, Equal, NotEqual };
    Comparison comparison = Comparison::LessOrEqual;
    double value = 0;

    bool holds(double point) const;
    std::string text() const; // "<= 80"
};

// Reads "<= 80" (or "<=80") from the front of text: the bound and what is left after it, or nullopt
// when text does not begin with one of < <= > >= == != and a number as series read them.
std::optional<std::pair<SeriesBound, std::string_view>> ReadSeriesBound(std::string_view text);

// value as the shortest text that reads back to it ("21.5", "-3", "1e-07").
std::string SeriesNumberText(double value);
