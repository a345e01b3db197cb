// How well a command set's repeat keeps its schedule: a step sending every 10 ms for 10 s, against a
// device on loopback (127.0.9.20) that reads everything. The achieved intervals come from the record's
// own send times. Each figure is reported as the iteration time, in units of its allowance, so its
// limit is 1: the median interval within 1 ms of the one asked, and the last send within 2 ms of where
// the schedule puts it (no drift over the run).

#include "bench_device.h"
#include "bench_ratio.h"
#include "command_set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

constexpr const char* REPEAT_ADDRESS = "127.0.9.20";
constexpr std::chrono::milliseconds INTERVAL{10};
constexpr int SENDS = 1000;

struct Schedule {
    double medianErrorMs = 0; // |median interval - INTERVAL|
    double p99Ms = 0;         // the 99th percentile interval
    double driftMs = 0;       // |last send - (first send + (SENDS - 1) × INTERVAL)|
};

// The run is made once and read by both benchmarks below.
const std::optional<Schedule>& measuredSchedule()
{
    static const std::optional<Schedule> schedule = []() -> std::optional<Schedule> {
        BenchDevice device(REPEAT_ADDRESS, [](int connection, int wakeFd) {
            std::uint8_t buffer[4096];
            for (;;) {
                const WaitResult ready = SocketWait(connection, WaitRead, NO_TIME_LIMIT, wakeFd);
                if (ready.count < 0 || ready.woken || SocketReceive(connection, buffer, sizeof buffer) <= 0)
                    return !ready.woken;
            }
        });
        SessionRecord record(SENDS + 16);
        Conversation conversation(record);
        if (conversation.connect(REPEAT_ADDRESS, REPEAT_ADDRESS))
            return std::nullopt;
        SequenceRunner runner(conversation);
        std::string error;
        const auto steps = ParseCommandSet("send every=" + std::to_string(INTERVAL.count()) +
                                               " times=" + std::to_string(SENDS) + ": STATUS?\n",
                                           &error);
        if (!steps || !runner.run(*steps).ok())
            return std::nullopt;
        conversation.close();
        std::vector<std::int64_t> sent;
        for (const SessionEvent& event : record.events()) {
            if (event.kind == EventKind::FrameSent)
                sent.push_back(event.time.monotonicNanoseconds);
        }
        if (sent.size() != static_cast<std::size_t>(SENDS))
            return std::nullopt;
        std::vector<double> intervals;
        for (std::size_t i = 1; i < sent.size(); ++i)
            intervals.push_back(static_cast<double>(sent[i] - sent[i - 1]) / 1e6);
        std::sort(intervals.begin(), intervals.end());
        const double asked = static_cast<double>(INTERVAL.count());
        Schedule result;
        result.medianErrorMs = std::abs(intervals[intervals.size() / 2] - asked);
        result.p99Ms = intervals[intervals.size() * 99 / 100];
        result.driftMs = std::abs(static_cast<double>(sent.back() - sent.front()) / 1e6 - asked * (SENDS - 1));
        return result;
    }();
    return schedule;
}

void report(benchmark::State& state, double figure, double allowance)
{
    const auto& schedule = measuredSchedule();
    for (auto _ : state) {
        if (!schedule) {
            state.SkipWithError("the repeat did not run");
            return;
        }
        state.counters["median_error_ms"] = schedule->medianErrorMs;
        state.counters["p99_ms"] = schedule->p99Ms;
        state.counters["drift_ms"] = schedule->driftMs;
        state.SetIterationTime(figure / allowance);
    }
}

void BM_RepeatMedianInterval(benchmark::State& state)
{
    report(state, measuredSchedule() ? measuredSchedule()->medianErrorMs : 0, 1.0);
}

void BM_RepeatDrift(benchmark::State& state)
{
    report(state, measuredSchedule() ? measuredSchedule()->driftMs : 0, 2.0);
}

} // namespace

BENCHMARK(BM_RepeatMedianInterval)->UseManualTime()->Iterations(1);
BENCHMARK(BM_RepeatDrift)->UseManualTime()->Iterations(1);
VELMORA_BOUND("BM_RepeatMedianInterval/iterations:1/manual_time", 1.0);
VELMORA_BOUND("BM_RepeatDrift/iterations:1/manual_time", 1.0);
