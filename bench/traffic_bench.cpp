// The traffic window's share of the GUI thread: 100,000 received frames arrive in the record at 10,000
// a second, and each 50 ms tick takes in the new ones (model insertion, filter, view). The figure is the
// worst tick, against the 16 ms a frame of a 60 Hz display allows.

#include "bench_ratio.h"
#include "frame.h"
#include "session_record.h"
#include "traffic_window.h"

#include <QApplication>
#include <QTableView>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

void BenchSetUp(int& argc, char** argv)
{
    // Lives until the process ends: widgets of the benchmarks must never outlive it.
    new QApplication(argc, argv);
}

namespace {

void BM_TrafficWindowWorstBatch(benchmark::State& state)
{
    constexpr int total = 100000;
    constexpr int perBatch = 500; // 10,000 frames a second, a tick every 50 ms
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 100; ++i) {
        const std::string payload = "reading " + std::to_string(i) + " of the sensor\r\n";
        std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
        BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
        frames.push_back(std::move(frame));
    }
    for (auto _ : state) {
        SessionRecord record;
        TrafficWindow window(record);
        window.show();
        QApplication::processEvents();
        double worst = 0;
        for (int sent = 0; sent < total; sent += perBatch) {
            for (int i = 0; i < perBatch; ++i)
                record.frameReceived(frames[static_cast<std::size_t>(sent + i) % frames.size()], EventTime::now());
            const auto start = std::chrono::steady_clock::now();
            window.refresh();
            QApplication::processEvents(); // layout and paint of what changed
            worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetIterationTime(worst);
        state.counters["rows"] = window.table()->model()->rowCount();
    }
}

BENCHMARK(BM_TrafficWindowWorstBatch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
VELMORA_LIMIT("BM_TrafficWindowWorstBatch/iterations:1/manual_time", 16e-3);

} // namespace
