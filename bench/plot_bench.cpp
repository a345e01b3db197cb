// The plot window's share of the GUI thread, on a display that paints (run under Xvfb, never Qt's
// offscreen platform): eight series at 10,000 points a second each (one frame a point of each, 10,000
// frames a second), taken in every 50 ms tick with the traffic window beside it, against the same
// console without the plot window, interleaved. The figures are the worst tick (16 ms: one frame of a
// 60 Hz display), a click on a point until its frame's row is selected and painted (100 ms), and the
// points held once the record is full against those held twice as long later (memory flat).

#include "bench_ratio.h"
#include "frame.h"
#include "plot_window.h"
#include "session_record.h"
#include "traffic_window.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTableView>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

void BenchSetUp(int& argc, char** argv)
{
    // Lives until the process ends: widgets of the benchmarks must never outlive it.
    new QApplication(argc, argv);
}

namespace {

constexpr int PER_TICK = 500; // 10,000 frames a second, a tick every 50 ms
constexpr int TOTAL = 200000; // twice what the record holds: the plot must stay as large as it was
const QString PATTERN = QStringLiteral(R"(a=(?P<a>-?[\d.]+) b=(?P<b>-?[\d.]+) c=(?P<c>-?[\d.]+) d=(?P<d>-?[\d.]+) )"
                                       R"(e=(?P<e>-?[\d.]+) f=(?P<f>-?[\d.]+) g=(?P<g>-?[\d.]+) h=(?P<h>-?[\d.]+))");

std::vector<std::vector<std::uint8_t>> sensorFrames()
{
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 1000; ++i) {
        std::string payload;
        for (int series = 0; series < 8; ++series)
            payload += std::string(series == 0 ? "" : " ") + static_cast<char>('a' + series) + "=" +
                       std::to_string(series * 10 + (i * (series + 3)) % 97 / 10.0);
        std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
        BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Frames arrive as a device sends them, 0.1 ms apart, and each tick takes in what came.
struct Session {
    SessionRecord record;
    TrafficWindow window{record};
    PlotWindow* plot = nullptr;
    std::vector<std::vector<std::uint8_t>> frames = sensorFrames();
    std::int64_t clock = EventTime::now().monotonicNanoseconds;
    int sent = 0;

    explicit Session(bool withPlot)
    {
        window.resize(900, 520);
        window.show();
        if (withPlot) {
            plot = window.showPlot();
            plot->resize(900, 520);
            plot->setPattern(PATTERN);
        }
        QApplication::processEvents();
    }
    // Another tick's frames, then the tick itself: the seconds it took, painting included.
    double tick()
    {
        const EventTime now = EventTime::now();
        for (int i = 0; i < PER_TICK; ++i, ++sent) {
            clock += 100000;
            record.frameReceived(frames[static_cast<std::size_t>(sent) % frames.size()],
                                 {now.wallMicroseconds + i * 100, clock});
        }
        const auto start = std::chrono::steady_clock::now();
        window.refresh();
        QApplication::processEvents(); // layout and paint of what changed, in both windows
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

void worstTick(benchmark::State& state, bool withPlot)
{
    for (auto _ : state) {
        Session session(withPlot);
        double worst = 0;
        while (session.sent < TOTAL)
            worst = std::max(worst, session.tick());
        state.SetIterationTime(worst);
        if (session.plot != nullptr)
            state.counters["points"] = static_cast<double>(session.plot->model().pointCount(0) * 9);
    }
}

void BM_PlotWorstTick(benchmark::State& state)
{
    worstTick(state, true);
}
void BM_PlotWorstTickWithoutPlot(benchmark::State& state)
{
    worstTick(state, false);
}

// A click on a point of a full plot until its frame's row is current and painted.
void BM_PlotClickAnswer(benchmark::State& state)
{
    for (auto _ : state) {
        Session session(true);
        while (session.sent < 100000)
            session.tick();
        session.plot->model().setFollowing(false);
        PlotCanvas* canvas = session.plot->canvas();
        double worst = 0;
        for (int click = 0; click < 10; ++click) {
            const PlotScene scene = session.plot->model().scene(canvas->metrics(), canvas->width(), canvas->height());
            const auto& line = scene.lines[static_cast<std::size_t>(click) % scene.lines.size()].points;
            const auto point = line[line.size() * static_cast<std::size_t>(click + 1) / 12];
            const QPointF at(point.first, point.second);
            const auto start = std::chrono::steady_clock::now();
            QMouseEvent press(QEvent::MouseButtonPress, at, canvas->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier);
            QApplication::sendEvent(canvas, &press);
            QMouseEvent release(QEvent::MouseButtonRelease, at, canvas->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier);
            QApplication::sendEvent(canvas, &release);
            QApplication::processEvents();
            worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!session.window.table()->currentIndex().isValid())
                state.SkipWithError("the click selected no row");
        }
        state.SetIterationTime(worst);
    }
}

// Points held after twice the record's length, against those held when it first filled: 1.0 is flat.
void BM_PlotPointsHeldLongSession(benchmark::State& state)
{
    for (auto _ : state) {
        Session session(true);
        while (session.sent < static_cast<int>(SessionRecord::DEFAULT_CAPACITY))
            session.tick();
        const double full = static_cast<double>(session.plot->model().pointCount(0));
        while (session.sent < TOTAL)
            session.tick();
        state.SetIterationTime(static_cast<double>(session.plot->model().pointCount(0)) / full);
        state.counters["let_go"] = static_cast<double>(session.plot->model().letGo());
    }
}

BENCHMARK(BM_PlotWorstTick)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotWorstTickWithoutPlot)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotClickAnswer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotPointsHeldLongSession)->UseManualTime()->Iterations(1);
VELMORA_LIMIT("BM_PlotWorstTick/iterations:1/manual_time", 16e-3);
VELMORA_LIMIT("BM_PlotClickAnswer/iterations:1/manual_time", 100e-3);
VELMORA_BOUND("BM_PlotPointsHeldLongSession/iterations:1/manual_time", 1.0);
VELMORA_STABLE("BM_PlotPointsHeldLongSession/iterations:1/manual_time"); // counted, not timed
// What the plot adds to the worst tick, the console without it measured in the same run.
VELMORA_RATIO("BM_PlotWorstTick/iterations:1/manual_time", "BM_PlotWorstTickWithoutPlot/iterations:1/manual_time", 8.0);

} // namespace
