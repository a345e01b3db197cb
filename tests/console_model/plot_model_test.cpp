// The plot's rules without a window: points from a record's frames, the axes, decimation, hit-testing a
// point back to its frame, and the points that go with their frames.

#include "plot_model.h"
#include "session_format.h"
#include "test_frames.h"
#include "ui_text.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace testframes;

namespace {

constexpr PlotMetrics METRICS{8, 16};
constexpr int WIDTH = 800;
constexpr int HEIGHT = 400;
constexpr std::int64_t WALL = 1'767'225'600'000'000; // 2026-01-01 00:00:00 UTC
const std::string TEMP = R"(temp=(?P<temp>-?\d+(\.\d+)?)C)";

// A frame received at seconds after the start, or one that failed its checksum.
void receive(SessionRecord& record, double seconds, const std::string& text, bool good = true)
{
    const auto at = static_cast<std::int64_t>(seconds * 1e6);
    const EventTime time{WALL + at, 5'000'000'000 + at * 1000};
    const Bytes frame = frameOf(text);
    if (good)
        record.frameReceived(frame, time);
    else
        record.frameDropped(frame, 0, time);
}

PlotModel plotOf(const SessionRecord& record, const std::string& pattern = TEMP)
{
    PlotModel plot(record);
    std::string error;
    EXPECT_TRUE(plot.setPatterns({pattern}, &error)) << error;
    return plot;
}

} // namespace

TEST(PlotModel, EveryGoodFrameIsAPointAndAClickOnItFindsItsFrame)
{
    SessionRecord record;
    receive(record, 0, "temp=20.5C");
    receive(record, 1, "temp=99C", false); // failed its checksum: no point
    receive(record, 2, "status ok");
    receive(record, 3, "temp=-3.25C");
    PlotModel plot = plotOf(record);
    ASSERT_EQ(plot.seriesCount(), 2u);
    EXPECT_EQ(plot.seriesName(0), "temp");
    EXPECT_EQ(plot.seriesName(1), "reply_ms");
    EXPECT_EQ(plot.pointCount(0), 2u);
    // A session shorter than the span is seen whole.
    EXPECT_EQ(plot.timeRange(), (std::pair<double, double>{0, 3}));

    // Following, the newest point is at the right edge; the automatic scale holds both values.
    const PlotScene scene = plot.scene(METRICS, WIDTH, HEIGHT);
    ASSERT_EQ(scene.lines.size(), 1u);
    const auto& line = scene.lines[0].points;
    ASSERT_EQ(line.size(), 2u);
    EXPECT_EQ(line.back().first, scene.area.left + scene.area.width);
    EXPECT_LT(line.front().second, line.back().second) << "20.5 is drawn above -3.25";
    EXPECT_EQ(scene.lines[0].colour, PlotSeriesColour(0));
    // The frame that failed its checksum is marked where it arrived, a third of the way along.
    ASSERT_EQ(scene.dropped.size(), 1u);
    EXPECT_EQ(scene.dropped[0], scene.area.left + scene.area.width / 3);

    // A click near the second point selects the frame it came from (the fourth event: number 3).
    const auto hit = plot.hit(METRICS, WIDTH, HEIGHT, line.back().first - 2, line.back().second + 3, 6);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->series, "temp");
    EXPECT_EQ(hit->value, -3.25);
    EXPECT_EQ(hit->sequence, 3u);
    EXPECT_EQ(hit->wallMicroseconds, WALL + 3'000'000);
    EXPECT_FALSE(plot.hit(METRICS, WIDTH, HEIGHT, line.back().first - 40, line.back().second, 6));
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    EXPECT_EQ(plot.crosshairText(METRICS, WIDTH, HEIGHT, line.front().first, line.front().second, 6),
              "temp = 20.5 · frame 0 · " + FormatClock(WALL));

    // Hidden in the legend, a series is neither drawn nor hit.
    const auto entry = plot.legendAt(METRICS, WIDTH, HEIGHT, scene.legend[0].box.left + 1, scene.legend[0].box.top + 1);
    ASSERT_EQ(entry, 0u);
    plot.setShown(0, false);
    EXPECT_TRUE(plot.scene(METRICS, WIDTH, HEIGHT).lines.empty());
    EXPECT_FALSE(plot.hit(METRICS, WIDTH, HEIGHT, line.back().first, line.back().second, 6));

    // The CSV is velmora-cli's.
    EXPECT_EQ(plot.csv(), "time,epoch_us,series,value,connection,frame\n" + FormatClock(WALL) + "," +
                              std::to_string(WALL) + ",temp,20.5,1,0\n" + FormatClock(WALL + 3'000'000) + "," +
                              std::to_string(WALL + 3'000'000) + ",temp,-3.25,1,3\n");

    // New frames come in at the next refresh, and only then.
    EXPECT_FALSE(plot.refresh());
    receive(record, 4, "temp=1C");
    EXPECT_TRUE(plot.refresh());
    EXPECT_EQ(plot.pointCount(0), 3u);
}

TEST(PlotModel, ALineKeepsEveryPeakOfTheThousandsOfPointsOnAColumn)
{
    SessionRecord record;
    // Read a block of points at a time where one falls on a column: the peaks inside blocks still show.
    for (int i = 0; i < 100000; ++i)
        receive(record, i * 0.0006, "temp=" + std::to_string(i == 12345 ? 500 : i == 777 ? -500 : i % 7) + "C");
    PlotModel plot = plotOf(record);
    const PlotScene scene = plot.scene(METRICS, WIDTH, HEIGHT);
    ASSERT_EQ(scene.lines.size(), 1u);
    const auto& line = scene.lines[0].points;
    // At most four vertices a column, however many points fall on it.
    EXPECT_LE(line.size(), 4u * (scene.area.width + 2));
    // The one spike is the top of the scale and is drawn there.
    const auto top = std::min_element(line.begin(), line.end(), [](auto a, auto b) { return a.second < b.second; });
    EXPECT_LE(top->second, scene.area.top + scene.area.height / 20);
    // And the one dip the bottom; every value between is drawn somewhere in the column it falls on.
    const auto bottom = std::max_element(line.begin(), line.end(), [](auto a, auto b) { return a.second < b.second; });
    EXPECT_GE(bottom->second, scene.area.top + scene.area.height - scene.area.height / 20);
    EXPECT_EQ(plot.shownValueRange().second - plot.shownValueRange().first, 1000 * 1.1);
}

TEST(PlotModel, PointsGoWithTheFramesTheRecordLetsGo)
{
    SessionRecord record(10);
    for (int i = 0; i < 25; ++i)
        receive(record, i, "temp=" + std::to_string(i) + "C");
    PlotModel plot = plotOf(record);
    EXPECT_EQ(plot.pointCount(0), 10u);
    for (int i = 25; i < 30; ++i)
        receive(record, i, "temp=" + std::to_string(i) + "C");
    plot.refresh();
    EXPECT_EQ(plot.pointCount(0), 10u);
    EXPECT_EQ(plot.letGo(), 5u);
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    EXPECT_EQ(plot.letGoText(), "5 older points let go (their frames left the record)");
}

TEST(PlotModel, PanningStopsFollowingAndZoomingKeepsThePointUnderTheMouse)
{
    SessionRecord record;
    for (int i = 0; i <= 120; ++i)
        receive(record, i, "temp=" + std::to_string(i) + "C");
    PlotModel plot = plotOf(record);
    EXPECT_EQ(plot.timeRange(), (std::pair<double, double>{60, 120}));
    // Following, a zoom keeps the newest point on the right.
    plot.zoom(2, 0, 0, METRICS, WIDTH, HEIGHT, false);
    EXPECT_EQ(plot.timeRange(), (std::pair<double, double>{90, 120}));
    const PlotRect area = plot.scene(METRICS, WIDTH, HEIGHT).area;
    plot.pan(area.width / 3, 0, METRICS, WIDTH, HEIGHT);
    EXPECT_FALSE(plot.following());
    EXPECT_NEAR(plot.timeRange().second, 110, 0.1);
    // Zoomed about the middle, the middle stays.
    const double middle = (plot.timeRange().first + plot.timeRange().second) / 2;
    plot.zoom(0.5, area.left + area.width / 2, 0, METRICS, WIDTH, HEIGHT, false);
    EXPECT_NEAR((plot.timeRange().first + plot.timeRange().second) / 2, middle, 0.1);
    EXPECT_NEAR(plot.span(), 60, 1e-9);
    // A fixed value scale holds whatever arrives; Home is following and automatic again.
    plot.setValueRange(std::pair{0.0, 50.0});
    EXPECT_EQ(plot.shownValueRange(), (std::pair{0.0, 50.0}));
    plot.resetView();
    EXPECT_TRUE(plot.following());
    EXPECT_GT(plot.shownValueRange().second, 120);
}

TEST(PlotModel, TicksAreRoundAndTheirLabelsTheSameInEveryLocale)
{
    EXPECT_EQ(PlotValueTicks(0, 10, 5), (std::vector<double>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(PlotValueTicks(-0.3, 0.3, 3), (std::vector<double>{-0.2, 0, 0.2}));
    double step = 0;
    EXPECT_EQ(PlotTimeTicks(0, 60, 5, &step), (std::vector<double>{0, 15, 30, 45, 60}));
    EXPECT_EQ(step, 15);
    PlotTimeTicks(0, 0.05, 6, &step);
    EXPECT_EQ(step, 0.01);
    // A comma locale changes nothing (if the machine has one).
    const char* was = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = was ? was : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(PlotValueLabel(0.25, 0.05), "0.25");
    EXPECT_EQ(PlotValueLabel(-0.0001, 0.1), "0.0");
    EXPECT_EQ(PlotValueLabel(1500, 500), "1500");
    std::setlocale(LC_NUMERIC, saved.c_str());

    // A pattern without a named group is refused, and the series stay as they were.
    SessionRecord record;
    PlotModel plot = plotOf(record);
    std::string error;
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    EXPECT_FALSE(plot.setPatterns({"temp=(\\d+)"}, &error));
    EXPECT_EQ(error.rfind("Not a series: a series needs a named group", 0), 0u) << error;
    EXPECT_EQ(plot.seriesName(0), "temp");
    // More series than a plot tells apart are refused too: each would hold a point a frame.
    std::string many;
    for (int i = 0; i < 16; ++i)
        many += "(?P<s" + std::to_string(i) + ">\\d)";
    EXPECT_FALSE(plot.setPatterns({many}, &error));
    EXPECT_EQ(error, "A plot draws at most 16 series (reply times included); this pattern gives 17");
    EXPECT_EQ(plot.seriesCount(), 2u);
}
