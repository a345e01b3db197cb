#pragma once

// The plot window without a window toolkit: the series read out of a record's frames (series.h), kept
// while their frames are, and everything a view needs to draw them and answer the mouse: the axes'
// ranges (following the newest point, or where the user put them; scales automatic or fixed), tick
// values and their labels, each line decimated to the plot's pixel columns, the legend, hit-testing a
// point to the frame it came from, and the crosshair's words. The Qt view paints a PlotScene with
// QPainter and the Win32 view with GDI; neither decides anything about a plot.

#include "series.h"
#include "session_record.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

struct PlotRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool contains(int x, int y) const { return x >= left && x < left + width && y >= top && y < top + height; }
};

struct PlotTick {
    int at = 0; // a pixel column (time) or row (value)
    std::string label;
};

struct PlotLine {
    std::uint32_t colour = 0; // 0xRRGGBB
    std::vector<std::pair<int, int>> points;
};

struct PlotLegendEntry {
    std::string name;
    std::uint32_t colour = 0;
    bool shown = true;
    PlotRect box; // where it is drawn: a click there hides or shows the series
};

// What the view draws, in pixels of its canvas.
struct PlotScene {
    PlotRect area; // where the lines go; the axes run along its left and bottom
    std::vector<PlotTick> timeTicks;
    std::vector<PlotTick> valueTicks;
    std::vector<PlotLine> lines;
    std::vector<PlotLegendEntry> legend;
    // The pixel columns of frames that failed their checksum: they give no point, and are marked
    // (PLOT_DROPPED_COLOUR) along the bottom of the plot instead.
    std::vector<int> dropped;
    std::string empty; // said in the middle when there is nothing to draw
};

inline constexpr std::uint32_t PLOT_DROPPED_COLOUR = 0xC00000;

// How big the view's text is, so margins fit the labels at any DPI.
struct PlotMetrics {
    int charWidth = 7;
    int lineHeight = 16;
};

struct PlotHit {
    std::string series;
    double value = 0;
    std::int64_t wallMicroseconds = 0;
    std::uint64_t sequence = 0; // the frame's event number in the record
    std::pair<int, int> at;     // the point's pixel
};

// Tick values for a range: round steps (1, 2 or 5 times a power of ten), at most about maxTicks.
std::vector<double> PlotValueTicks(double low, double high, int maxTicks);
// Tick times (seconds) for a range of seconds: steps a clock reads (1 ms .. 5 ms .. 1 s, 2 s, 5 s, 10 s,
// 15 s, 30 s, 1 min ... 1 h ... 1 day), at most about maxTicks; step says which was chosen.
std::vector<double> PlotTimeTicks(double low, double high, int maxTicks, double* step = nullptr);
// A value tick's label with as many decimals as the step needs, the same in every locale ("0.25").
std::string PlotValueLabel(double value, double step);
// The series' colour by its place: eight that stay apart from each other and from the background.
std::uint32_t PlotSeriesColour(std::size_t index);

// The keys of a plot, as each view reads them from its toolkit.
enum class PlotKey { ZoomIn, ZoomOut, Earlier, Later, Higher, Lower, PauseOrFollow, Reset };

class PlotModel {
public:
    // Each series keeps at most this many points, whatever the record still holds.
    static constexpr std::size_t MAX_POINTS_PER_SERIES = 1u << 20;
    static constexpr double DEFAULT_SPAN_SECONDS = 60;
    // Lines a plot can tell apart, reply times included; a pattern giving more is refused, so the points
    // held stay within this many times the record's frames.
    static constexpr std::size_t MAX_SERIES = 16;

    explicit PlotModel(const SessionRecord& record);

    // The patterns whose named groups are the series ("" for reply times alone); every point is read
    // again from the record. False with *error, in the windows' language, for a pattern that gives no
    // series; the series stay as they were.
    bool setPatterns(const std::vector<std::string>& patterns, std::string* error);
    const std::vector<std::string>& patterns() const { return m_patterns; }

    // Takes in the record's new events; true when anything a view shows changed. Points whose frames the
    // record let go go with them (counted).
    bool refresh();

    std::size_t seriesCount() const { return m_series.size(); }
    const std::string& seriesName(std::size_t index) const { return m_series[index].name; }
    std::size_t pointCount(std::size_t index) const { return m_series[index].points.size(); }
    void setShown(std::size_t index, bool shown);
    bool shown(std::size_t index) const { return m_series[index].shown; }
    // Points let go so far, and the sentence a view shows for it ("" when none were).
    std::uint64_t letGo() const { return m_letGo; }
    std::string letGoText() const;

    // Following: the time axis ends at the newest point. Panning or zooming time stops it.
    bool following() const { return m_following; }
    void setFollowing(bool following);
    // The longest the time axis gets while following (seconds); its length now when not.
    double span() const { return m_span; }
    // Fixed value scale (low < high), or nullopt for automatic.
    void setValueRange(std::optional<std::pair<double, double>> range);
    std::optional<std::pair<double, double>> valueRange() const { return m_valueRange; }
    // The fixed scale as typed in the view's two fields: both empty for automatic, else two numbers as
    // series read them, the first below the second. False with *error, in the windows' language.
    bool setValueRangeText(std::string_view from, std::string_view to, std::string* error);
    // The fields' texts for the scale now: empty while automatic.
    std::pair<std::string, std::string> valueRangeText() const;
    // The ranges on show now (seconds since the first point, values).
    std::pair<double, double> timeRange() const;
    std::pair<double, double> shownValueRange() const;

    // Zooms by factor (> 1 nearer) about the pixel x of a canvas width wide; the value axis too when
    // values is set (then fixed at the zoomed range).
    void zoom(double factor, int x, int y, const PlotMetrics& metrics, int width, int height, bool values);
    // Moves the view by pixels (dragged right shows earlier times; dragged down, higher values).
    void pan(int dx, int dy, const PlotMetrics& metrics, int width, int height);
    // Back to following, the default span and an automatic value scale.
    void resetView();

    // What the mouse and keys do, the same in both views: a wheel step zooms time by a quarter (values
    // with Ctrl); a key zooms or moves a tenth of the plot; a click on a legend entry hides or shows
    // its series, and one on a point gives its frame's event number.
    void wheel(int steps, int x, int y, bool values, const PlotMetrics& metrics, int width, int height);
    void press(PlotKey key, bool values, const PlotMetrics& metrics, int width, int height);
    std::optional<std::uint64_t> click(int x, int y, int radius, const PlotMetrics& metrics, int width, int height);
    // A press that moves further than this many pixels is a drag, not a click.
    static int dragThreshold(const PlotMetrics& metrics) { return std::max(3, metrics.lineHeight / 4); }
    // The pixels a click may miss a point by: about half a line of text at any DPI.
    static int hitRadius(const PlotMetrics& metrics) { return std::max(4, metrics.lineHeight / 2); }

    PlotScene scene(const PlotMetrics& metrics, int width, int height) const;
    // The point nearest the pixel within radius pixels, among the series shown.
    std::optional<PlotHit> hit(const PlotMetrics& metrics, int width, int height, int x, int y, int radius) const;
    // Which series' legend entry is at the pixel.
    std::optional<std::size_t> legendAt(const PlotMetrics& metrics, int width, int height, int x, int y) const;
    // The crosshair's words at the pixel: the time and value there, and the point under it if any.
    std::string crosshairText(const PlotMetrics& metrics, int width, int height, int x, int y, int radius) const;

    // Every point kept, in velmora-cli's CSV.
    std::string csv() const;

private:
    struct Point {
        double time = 0; // seconds since m_origin
        double value = 0;
        std::uint64_t sequence = 0;
        std::int64_t wallMicroseconds = 0;
        std::uint32_t connection = 0;
    };
    struct Dropped {
        double time = 0;
        std::uint64_t sequence = 0;
    };
    struct Series {
        std::string name;
        bool shown = true;
        std::deque<Point> points;
        // The lowest and highest value of each aligned run of BLOCK points, by the number of its first
        // point counted from the series' start: where a whole run falls on one pixel column, the plot
        // reads it instead of its points, so a million points cost a repaint some thousands of steps.
        static constexpr std::size_t BLOCK = 64;
        std::deque<std::pair<double, double>> blocks;
        std::uint64_t popped = 0; // points let go from the front

        void push(const Point& point);
        void popFront();
        void clear();
        // The block starting at points[index], when a whole one does.
        const std::pair<double, double>* blockAt(std::size_t index) const;
    };

    void readAll();
    void take(const SessionEvent& event);
    double timeOf(const SessionEvent& event);
    std::size_t seriesIndex(const std::string& name);
    PlotRect areaOf(const PlotMetrics& metrics, int width, int height) const;
    std::vector<PlotLegendEntry> legend(const PlotMetrics& metrics, const PlotRect& area) const;
    double newest() const;
    double oldest() const;

    const SessionRecord& m_record;
    std::vector<std::string> m_patterns;
    std::optional<SeriesReader> m_reader;
    std::vector<Series> m_series;
    std::deque<Dropped> m_dropped; // frames that failed their checksum, while the record holds them
    std::uint64_t m_next = 0;      // the record's next event to read
    std::uint64_t m_seenVersion = UINT64_MAX;
    bool m_haveOrigin = false;
    std::int64_t m_originNanoseconds = 0; // the monotonic time of the first point
    std::int64_t m_originWall = 0;
    std::uint64_t m_letGo = 0;
    bool m_following = true;
    double m_span = DEFAULT_SPAN_SECONDS;
    double m_end = DEFAULT_SPAN_SECONDS; // the time axis's end while not following
    std::optional<std::pair<double, double>> m_valueRange;
};
