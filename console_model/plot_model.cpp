#include "plot_model.h"

#include "session_format.h"
#include "ui_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

namespace {

// Steps a clock reads, in seconds.
constexpr double TIME_STEPS[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,  0.2,  0.5,  1,     2,     5,     10,   15,
                                 30,    60,    120,   300,  600,  900,  1800, 3600, 7200, 10800, 21600, 43200, 86400};
constexpr double SHORTEST_SPAN = 0.01;      // seconds: ten milliseconds across the plot at most
constexpr double LONGEST_SPAN = 7 * 86400.; // a week
constexpr int TICK_SPACING_CHARS = 14;      // a time label and some room

// A pixel for a coordinate, kept well inside int for points far outside the range shown. Rounded by
// hand: a call to lround for each of a million points is a tenth of a repaint.
int pixelOf(double offset)
{
    const double kept = std::clamp(offset, -1e6, 1e6);
    return static_cast<int>(kept >= 0 ? kept + 0.5 : kept - 0.5);
}

// The automatic scale for values from low to high: a twentieth of room either side; a single value
// in the middle; 0 to 1 when there are none.
std::pair<double, double> paddedRange(double low, double high)
{
    if (low > high)
        return {0, 1};
    if (low == high) {
        const double margin = low == 0 ? 1 : std::abs(low) * 0.1;
        return {low - margin, high + margin};
    }
    const double margin = (high - low) * 0.05;
    return {low - margin, high + margin};
}

// Where times and values land on the canvas: the one mapping the lines are drawn by, points are hit by
// and the crosshair reads.
class Axes {
public:
    Axes(const PlotRect& area, std::pair<double, double> times) : m_area(area), m_from(times.first), m_to(times.second)
    {
        m_timeScale = area.width / (m_to - m_from);
    }
    void setValues(std::pair<double, double> values)
    {
        std::tie(m_low, m_high) = values;
        m_valueScale = m_area.height / (m_high - m_low);
    }
    double from() const { return m_from; }
    double to() const { return m_to; }
    double low() const { return m_low; }
    double high() const { return m_high; }
    // Pixels a second along the time axis.
    double timeScale() const { return m_timeScale; }
    int column(double time) const { return m_area.left + pixelOf((time - m_from) * m_timeScale); }
    int row(double value) const { return m_area.top + m_area.height - pixelOf((value - m_low) * m_valueScale); }
    double timeAt(int x) const { return m_from + (m_to - m_from) * (x - m_area.left) / m_area.width; }
    double valueAt(int y) const { return m_low + (m_high - m_low) * (m_area.top + m_area.height - y) / m_area.height; }

private:
    PlotRect m_area;
    double m_from, m_to, m_timeScale;
    double m_low = 0, m_high = 1, m_valueScale = 1;
};

// A pixel column of a line: its first, lowest, highest and last value.
struct ColumnValues {
    int column = 0;
    double first = 0, lowest = 0, highest = 0, last = 0;
};

std::size_t codePoints(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

} // namespace

std::vector<double> PlotValueTicks(double low, double high, int maxTicks)
{
    std::vector<double> ticks;
    if (!(high > low) || maxTicks < 1 || !std::isfinite(high - low))
        return ticks;
    const double rough = (high - low) / maxTicks;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power * 10;
    for (const double multiple : {1.0, 2.0, 5.0, 10.0}) {
        if (power * multiple >= rough) {
            step = power * multiple;
            break;
        }
    }
    for (double tick = std::ceil(low / step) * step; tick <= high + step * 1e-9; tick += step)
        ticks.push_back(std::abs(tick) < step * 1e-9 ? 0.0 : tick);
    return ticks;
}

std::vector<double> PlotTimeTicks(double low, double high, int maxTicks, double* chosen)
{
    std::vector<double> ticks;
    if (!(high > low) || maxTicks < 1)
        return ticks;
    double step = TIME_STEPS[std::size(TIME_STEPS) - 1];
    for (const double candidate : TIME_STEPS) {
        if ((high - low) / candidate <= maxTicks) {
            step = candidate;
            break;
        }
    }
    if (chosen != nullptr)
        *chosen = step;
    for (double tick = std::ceil(low / step) * step; tick <= high && ticks.size() <= 1000; tick += step)
        ticks.push_back(tick);
    return ticks;
}

std::string PlotValueLabel(double value, double step)
{
    const int decimals = step > 0 ? std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 12) : 0;
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return SeriesNumberText(value);
    std::string label(text, result.ptr);
    // A value that rounds to zero is no negative number.
    if (label.front() == '-' && label.find_first_not_of("-0.") == std::string::npos)
        label.erase(0, 1);
    return label;
}

std::uint32_t PlotSeriesColour(std::size_t index)
{
    // Blue, orange, green, red, purple, brown, pink and olive: told apart in most kinds of colour blindness
    // by their lightness as well.
    constexpr std::uint32_t COLOURS[] = {0x1F77B4, 0xFF7F0E, 0x2CA02C, 0xD62728,
                                         0x9467BD, 0x8C564B, 0xE377C2, 0x7F7F00};
    return COLOURS[index % std::size(COLOURS)];
}

PlotModel::PlotModel(const SessionRecord& record) : m_record(record)
{
    std::string ignored;
    setPatterns({}, &ignored);
}

bool PlotModel::setPatterns(const std::vector<std::string>& patterns, std::string* error)
{
    // The same patterns again (a field left unchanged) read nothing again: new ones read every frame
    // the record holds.
    if (m_reader && patterns == m_patterns)
        return true;
    std::vector<SeriesPattern> compiled;
    for (const std::string& text : patterns) {
        if (text.empty())
            continue;
        std::string why;
        auto pattern = ParseSeriesPattern(text, &why);
        if (!pattern) {
            *error = UiFormat(UiText::PlotBadPattern, {why});
            return false;
        }
        compiled.push_back(std::move(*pattern));
    }
    SeriesReader reader(std::move(compiled));
    if (const std::size_t count = reader.names().size(); count > MAX_SERIES) {
        *error = UiFormat(UiText::PlotTooManySeries, {std::to_string(MAX_SERIES), std::to_string(count)});
        return false;
    }
    m_patterns = patterns;
    m_reader.emplace(std::move(reader));
    // The legend keeps a hidden series hidden when the patterns still give it.
    std::vector<Series> before = std::move(m_series);
    m_series.clear();
    for (const std::string& name : m_reader->names()) {
        Series series;
        series.name = name;
        for (const Series& old : before)
            if (old.name == name)
                series.shown = old.shown;
        m_series.push_back(std::move(series));
    }
    readAll();
    return true;
}

void PlotModel::readAll()
{
    for (Series& series : m_series)
        series.clear();
    m_dropped.clear();
    m_next = m_record.firstSequence();
    m_letGo = 0;
    m_haveOrigin = false;
    m_seenVersion = UINT64_MAX;
    refresh();
}

void PlotModel::Series::push(const Point& point)
{
    if ((popped + points.size()) % BLOCK == 0)
        blocks.emplace_back(point.value, point.value);
    else
        blocks.back() = {std::min(blocks.back().first, point.value), std::max(blocks.back().second, point.value)};
    points.push_back(point);
}

void PlotModel::Series::popFront()
{
    points.pop_front();
    if (++popped % BLOCK == 0)
        blocks.pop_front();
}

void PlotModel::Series::clear()
{
    points.clear();
    blocks.clear();
    popped = 0;
}

const std::pair<double, double>* PlotModel::Series::blockAt(std::size_t index) const
{
    const std::uint64_t number = popped + index;
    if (number % BLOCK != 0 || index + BLOCK > points.size())
        return nullptr;
    return &blocks[static_cast<std::size_t>(number / BLOCK - popped / BLOCK)];
}

std::size_t PlotModel::seriesIndex(const std::string& name)
{
    for (std::size_t i = 0; i < m_series.size(); ++i)
        if (m_series[i].name == name)
            return i;
    return m_series.size();
}

double PlotModel::timeOf(const SessionEvent& event)
{
    if (!m_haveOrigin) {
        m_haveOrigin = true;
        m_originNanoseconds = event.time.monotonicNanoseconds;
        m_originWall = event.time.wallMicroseconds;
    }
    return static_cast<double>(event.time.monotonicNanoseconds - m_originNanoseconds) / 1e9;
}

void PlotModel::take(const SessionEvent& event)
{
    if (event.kind == EventKind::FrameDropped) {
        m_dropped.push_back({timeOf(event), event.sequence});
        if (m_dropped.size() > MAX_POINTS_PER_SERIES)
            m_dropped.pop_front();
    }
    for (SeriesPoint& point : m_reader->read(event)) {
        const std::size_t index = seriesIndex(point.series);
        if (index == m_series.size())
            continue;
        Series& series = m_series[index];
        if (series.points.size() == MAX_POINTS_PER_SERIES) {
            series.popFront();
            ++m_letGo;
        }
        const double time = timeOf(event);
        // Arrival order is time order; a recording whose clock stepped back is drawn in order still.
        const double last = series.points.empty() ? time : series.points.back().time;
        series.push({std::max(time, last), point.value, point.sequence, point.wallMicroseconds, point.connection});
    }
}

bool PlotModel::refresh()
{
    const std::uint64_t version = m_record.version();
    if (version == m_seenVersion)
        return false;
    m_seenVersion = version;
    bool changed = false;
    // A point goes with its frame: one the record let go can no longer be shown in the traffic window.
    const std::uint64_t first = m_record.firstSequence();
    for (Series& series : m_series) {
        while (!series.points.empty() && series.points.front().sequence < first) {
            series.popFront();
            ++m_letGo;
            changed = true;
        }
    }
    while (!m_dropped.empty() && m_dropped.front().sequence < first)
        m_dropped.pop_front();
    m_next = std::max(m_next, first);
    const std::uint64_t end = m_record.endSequence();
    if (m_next < end) {
        for (const SessionEvent& event : m_record.events(m_next, end))
            take(event);
        m_next = end;
        changed = true;
    }
    return changed;
}

void PlotModel::setShown(std::size_t index, bool shown)
{
    if (index < m_series.size())
        m_series[index].shown = shown;
}

std::string PlotModel::letGoText() const
{
    return m_letGo == 0 ? std::string() : UiFormat(UiText::PlotLetGo, {std::to_string(m_letGo)});
}

void PlotModel::setFollowing(bool following)
{
    if (following == m_following)
        return;
    if (!following) {
        // Paused where it was: the range shown stays.
        const auto [from, to] = timeRange();
        m_span = to - from;
        m_end = to;
    }
    m_following = following;
}

void PlotModel::setValueRange(std::optional<std::pair<double, double>> range)
{
    if (range && !(range->second > range->first && std::isfinite(range->second - range->first)))
        return;
    m_valueRange = range;
}

bool PlotModel::setValueRangeText(std::string_view from, std::string_view to, std::string* error)
{
    const auto trim = [](std::string_view text) {
        const auto first = text.find_first_not_of(' ');
        return first == std::string_view::npos ? std::string_view()
                                               : text.substr(first, text.find_last_not_of(' ') - first + 1);
    };
    from = trim(from);
    to = trim(to);
    if (from.empty() && to.empty()) {
        m_valueRange.reset();
        return true;
    }
    const auto low = ReadSeriesNumber(from);
    const auto high = ReadSeriesNumber(to);
    if (!low || !high) {
        *error = UiFormat(UiText::PlotBadBound, {!low ? from : to});
        return false;
    }
    if (!(*high > *low)) {
        *error = UiFormat(UiText::PlotBadRange, {from, to});
        return false;
    }
    m_valueRange = std::pair{*low, *high};
    return true;
}

std::pair<std::string, std::string> PlotModel::valueRangeText() const
{
    if (!m_valueRange)
        return {};
    // As precise as a hundredth of the range: a zoomed scale shows no fifteen digits.
    const double step = (m_valueRange->second - m_valueRange->first) / 100;
    return {PlotValueLabel(m_valueRange->first, step), PlotValueLabel(m_valueRange->second, step)};
}

double PlotModel::newest() const
{
    double newest = 0;
    for (const Series& series : m_series)
        if (!series.points.empty())
            newest = std::max(newest, series.points.back().time);
    return newest;
}

double PlotModel::oldest() const
{
    double oldest = std::numeric_limits<double>::infinity();
    for (const Series& series : m_series)
        if (!series.points.empty())
            oldest = std::min(oldest, series.points.front().time);
    return std::isfinite(oldest) ? oldest : 0;
}

std::pair<double, double> PlotModel::timeRange() const
{
    if (!m_following)
        return {m_end - m_span, m_end};
    // Following, the axis holds every point until they span more than it does: a recording or a new
    // session is seen whole, a long one scrolls.
    const double end = newest();
    const double extent = end - oldest();
    const double shown = extent >= SHORTEST_SPAN ? std::min(extent, m_span) : std::min(1.0, m_span);
    return {end - shown, end};
}

std::pair<double, double> PlotModel::shownValueRange() const
{
    if (m_valueRange)
        return *m_valueRange;
    const auto [from, to] = timeRange();
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const Series& series : m_series) {
        if (!series.shown)
            continue;
        auto at = std::lower_bound(series.points.begin(), series.points.end(), from,
                                   [](const Point& point, double time) { return point.time < time; });
        for (; at != series.points.end() && at->time <= to; ++at) {
            low = std::min(low, at->value);
            high = std::max(high, at->value);
        }
    }
    return paddedRange(low, high);
}

PlotRect PlotModel::areaOf(const PlotMetrics& metrics, int width, int height) const
{
    PlotRect area;
    area.left = metrics.charWidth * 10;
    area.top = metrics.lineHeight * 2;
    area.width = std::max(1, width - area.left - metrics.charWidth * 3);
    area.height = std::max(1, height - area.top - metrics.lineHeight * 2);
    return area;
}

void PlotModel::zoom(double factor, int x, int y, const PlotMetrics& metrics, int width, int height, bool values)
{
    if (!(factor > 0) || !std::isfinite(factor))
        return;
    const PlotRect area = areaOf(metrics, width, height);
    if (values) {
        const auto [low, high] = shownValueRange();
        const double fraction = std::clamp(double(area.top + area.height - y) / area.height, 0.0, 1.0);
        const double at = low + (high - low) * fraction;
        const double range = (high - low) / factor;
        setValueRange(std::pair{at - range * fraction, at - range * fraction + range});
        return;
    }
    const auto [from, to] = timeRange();
    const double span = std::clamp((to - from) / factor, SHORTEST_SPAN, LONGEST_SPAN);
    if (m_following) {
        m_span = span; // the newest point stays on the right
        return;
    }
    const double fraction = std::clamp(double(x - area.left) / area.width, 0.0, 1.0);
    const double at = from + (to - from) * fraction;
    m_end = at - span * fraction + span;
    m_span = span;
}

void PlotModel::pan(int dx, int dy, const PlotMetrics& metrics, int width, int height)
{
    const PlotRect area = areaOf(metrics, width, height);
    if (dx != 0) {
        const auto [from, to] = timeRange();
        m_end = to - (to - from) * dx / area.width;
        m_following = false;
    }
    if (dy != 0) {
        const auto [low, high] = shownValueRange();
        const double shift = (high - low) * dy / area.height;
        setValueRange(std::pair{low + shift, high + shift});
    }
}

void PlotModel::wheel(int steps, int x, int y, bool values, const PlotMetrics& metrics, int width, int height)
{
    if (steps != 0)
        zoom(std::pow(1.25, std::clamp(steps, -20, 20)), x, y, metrics, width, height, values);
}

void PlotModel::press(PlotKey key, bool values, const PlotMetrics& metrics, int width, int height)
{
    const PlotRect area = areaOf(metrics, width, height);
    const int middleX = area.left + area.width / 2;
    const int middleY = area.top + area.height / 2;
    switch (key) {
    case PlotKey::ZoomIn: zoom(1.25, middleX, middleY, metrics, width, height, values); break;
    case PlotKey::ZoomOut: zoom(0.8, middleX, middleY, metrics, width, height, values); break;
    case PlotKey::Earlier: pan(std::max(1, area.width / 10), 0, metrics, width, height); break;
    case PlotKey::Later: pan(-std::max(1, area.width / 10), 0, metrics, width, height); break;
    case PlotKey::Higher: pan(0, std::max(1, area.height / 10), metrics, width, height); break;
    case PlotKey::Lower: pan(0, -std::max(1, area.height / 10), metrics, width, height); break;
    case PlotKey::PauseOrFollow: setFollowing(!m_following); break;
    case PlotKey::Reset: resetView(); break;
    }
}

std::optional<std::uint64_t> PlotModel::click(int x, int y, int radius, const PlotMetrics& metrics, int width,
                                              int height)
{
    if (const auto entry = legendAt(metrics, width, height, x, y)) {
        setShown(*entry, !shown(*entry));
        return std::nullopt;
    }
    if (const auto point = hit(metrics, width, height, x, y, radius))
        return point->sequence;
    return std::nullopt;
}

void PlotModel::resetView()
{
    m_following = true;
    m_span = DEFAULT_SPAN_SECONDS;
    m_valueRange.reset();
}

std::vector<PlotLegendEntry> PlotModel::legend(const PlotMetrics& metrics, const PlotRect& area) const
{
    // A row above the plot, an entry a series, each a swatch and its name.
    std::vector<PlotLegendEntry> entries;
    int x = area.left;
    for (std::size_t i = 0; i < m_series.size(); ++i) {
        const int wide = metrics.charWidth * static_cast<int>(codePoints(m_series[i].name) + 4);
        entries.push_back({m_series[i].name,
                           PlotSeriesColour(i),
                           m_series[i].shown,
                           {x, metrics.lineHeight / 3, wide, metrics.lineHeight + 2}});
        x += wide + metrics.charWidth * 2;
    }
    return entries;
}

PlotScene PlotModel::scene(const PlotMetrics& metrics, int width, int height) const
{
    PlotScene scene;
    scene.area = areaOf(metrics, width, height);
    const PlotRect& area = scene.area;

    scene.legend = legend(metrics, area);

    Axes axes(area, timeRange());
    const double from = axes.from();
    const double to = axes.to();
    const auto column = [&axes](double time) { return axes.column(time); };

    // Each line decimated to the pixel columns in one pass over its points: per column the first,
    // lowest, highest and last value, so every peak stays however many points fall on one column. The
    // same pass finds the automatic scale's range (points within the time range only).
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    std::vector<std::pair<std::size_t, std::vector<ColumnValues>>> decimated;
    for (std::size_t i = 0; i < m_series.size(); ++i) {
        const Series& series = m_series[i];
        if (!series.shown || series.points.empty())
            continue;
        std::vector<ColumnValues> columns;
        auto at = std::lower_bound(series.points.begin(), series.points.end(), from,
                                   [](const Point& point, double time) { return point.time < time; });
        if (at != series.points.begin())
            --at; // the point before the range, so the line enters from the left edge
        for (; at != series.points.end(); ++at) {
            const int px = column(at->time);
            const double value = at->value;
            // A whole block inside the range on this column: its lowest and highest stand for its points.
            const auto index = static_cast<std::size_t>(at - series.points.begin());
            if (const auto* block = series.blockAt(index);
                block != nullptr && !columns.empty() && columns.back().column == px && at->time >= from) {
                const Point& end = series.points[index + Series::BLOCK - 1];
                if (end.time <= to && column(end.time) == px) {
                    ColumnValues& current = columns.back();
                    current.lowest = std::min(current.lowest, block->first);
                    current.highest = std::max(current.highest, block->second);
                    current.last = end.value;
                    low = std::min(low, block->first);
                    high = std::max(high, block->second);
                    at += Series::BLOCK - 1;
                    continue;
                }
            }
            if (columns.empty() || columns.back().column != px) {
                columns.push_back({px, value, value, value, value});
            } else {
                ColumnValues& current = columns.back();
                current.lowest = std::min(current.lowest, value);
                current.highest = std::max(current.highest, value);
                current.last = value;
            }
            if (at->time > to)
                break; // the point after the range, so the line leaves at the right edge
            if (at->time >= from) {
                low = std::min(low, value);
                high = std::max(high, value);
            }
        }
        decimated.emplace_back(i, std::move(columns));
    }
    axes.setValues(m_valueRange ? *m_valueRange : paddedRange(low, high));
    low = axes.low();
    high = axes.high();
    const auto row = [&axes](double value) { return axes.row(value); };

    double step = 1;
    const int timeTickCount = std::max(1, area.width / (metrics.charWidth * TICK_SPACING_CHARS));
    for (const double tick : PlotTimeTicks(from, to, timeTickCount, &step)) {
        const std::int64_t wall = m_originWall + static_cast<std::int64_t>(std::llround(tick * 1e6));
        std::string label = FormatClock(wall);
        if (step >= 1)
            label.resize(8); // whole seconds: no milliseconds to show
        scene.timeTicks.push_back({column(tick), std::move(label)});
    }
    const auto values = PlotValueTicks(low, high, std::max(2, area.height / (metrics.lineHeight * 3)));
    const double valueStep = values.size() > 1 ? values[1] - values[0] : 1;
    for (const double tick : values)
        scene.valueTicks.push_back({row(tick), PlotValueLabel(tick, valueStep)});

    bool any = false;
    for (const auto& [index, columns] : decimated) {
        PlotLine line{PlotSeriesColour(index), {}};
        line.points.reserve(columns.size() * 2);
        for (const ColumnValues& values : columns) {
            const int first = row(values.first);
            // Rows grow downwards: the lowest value has the largest row.
            const int lowest = row(values.lowest);
            const int highest = row(values.highest);
            const int last = row(values.last);
            line.points.emplace_back(values.column, first);
            if (lowest != first)
                line.points.emplace_back(values.column, lowest);
            if (highest != lowest)
                line.points.emplace_back(values.column, highest);
            if (last != highest)
                line.points.emplace_back(values.column, last);
        }
        any = any || !line.points.empty();
        scene.lines.push_back(std::move(line));
    }
    for (auto at = std::lower_bound(m_dropped.begin(), m_dropped.end(), from,
                                    [](const Dropped&dropped, double time) { return dropped.time < time; });
         at != m_dropped.end() && at->time <= to; ++at)
        if (scene.dropped.empty() || scene.dropped.back() != column(at->time))
            scene.dropped.push_back(column(at->time));
    if (!any)
        scene.empty = UiString(m_patterns.empty() ? UiText::PlotNoPattern : UiText::PlotNoPoints);
    return scene;
}

std::optional<PlotHit> PlotModel::hit(const PlotMetrics& metrics, int width, int height, int x, int y, int radius) const
{
    Axes axes(areaOf(metrics, width, height), timeRange());
    axes.setValues(shownValueRange());
    const double reach = radius / axes.timeScale();
    const double atTime = axes.timeAt(x);
    std::optional<PlotHit> best;
    long long bestDistance = static_cast<long long>(radius) * radius;
    for (std::size_t i = 0; i < m_series.size(); ++i) {
        const Series& series = m_series[i];
        if (!series.shown)
            continue;
        auto at = std::lower_bound(series.points.begin(), series.points.end(), atTime - reach,
                                   [](const Point& point, double time) { return point.time < time; });
        for (; at != series.points.end() && at->time <= atTime + reach; ++at) {
            const int px = axes.column(at->time);
            const int py = axes.row(at->value);
            const long long distance =
                static_cast<long long>(px - x) * (px - x) + static_cast<long long>(py - y) * (py - y);
            if (distance <= bestDistance) {
                bestDistance = distance;
                best = PlotHit{series.name, at->value, at->wallMicroseconds, at->sequence, {px, py}};
            }
        }
    }
    return best;
}

std::optional<std::size_t> PlotModel::legendAt(const PlotMetrics& metrics, int width, int height, int x, int y) const
{
    const std::vector<PlotLegendEntry> entries = legend(metrics, areaOf(metrics, width, height));
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].box.contains(x, y))
            return i;
    return std::nullopt;
}

std::string PlotModel::crosshairText(const PlotMetrics& metrics, int width, int height, int x, int y, int radius) const
{
    const PlotRect area = areaOf(metrics, width, height);
    // The newest point sits on the right edge: the crosshair reaches a little past the plot's edges.
    const PlotRect reach{area.left - radius, area.top - radius, area.width + 2 * radius, area.height + 2 * radius};
    if (!reach.contains(x, y))
        return {};
    if (const auto point = hit(metrics, width, height, x, y, radius))
        return UiFormat(UiText::PlotPointText, {point->series, SeriesNumberText(point->value),
                                                std::to_string(point->sequence), FormatClock(point->wallMicroseconds)});
    Axes axes(area, timeRange());
    axes.setValues(shownValueRange());
    const double time = axes.timeAt(x);
    const double value = axes.valueAt(y);
    const auto ticks = PlotValueTicks(axes.low(), axes.high(), std::max(2, area.height / 2));
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : (axes.high() - axes.low()) / 100;
    return UiFormat(UiText::PlotCrosshair,
                    {FormatClock(m_originWall + std::llround(time * 1e6)), PlotValueLabel(value, step)});
}

std::string PlotModel::csv() const
{
    // One row a point in the order the frames arrived, as velmora-cli writes them.
    std::vector<SeriesPoint> points;
    for (const Series& series : m_series)
        for (const Point& point : series.points)
            points.push_back({series.name, point.value, point.wallMicroseconds, point.sequence, point.connection});
    std::stable_sort(points.begin(), points.end(),
                     [](const SeriesPoint& a, const SeriesPoint& b) { return a.sequence < b.sequence; });
    std::string text = SeriesCsvHeader();
    for (const SeriesPoint& point : points)
        text += SeriesCsvRow(point);
    return text;
}
