// Shared main for the benchmarks: runs them as usual, then prints each measured figure as a ratio to the
// baseline it names, both measured in this run, so the figures mean the same on any machine. With
// --benchmark_repetitions=N each repetition gives a ratio (measured and baseline of the same repetition),
// and the table shows their minimum, median and maximum; a goal is met by the median, not by one lucky
// run.

#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct RatioRequest {
    std::string measured;
    std::string baseline;
    double target;
    bool stable = false; // holds on a loaded 2-core machine too: a gate in CI
};

std::vector<RatioRequest>& ratioRequests()
{
    static std::vector<RatioRequest> requests;
    return requests;
}

struct LimitRequest {
    std::string measured;
    double limit;
    double scale;     // shown as value × scale
    const char* unit; // after the shown value
    bool stable = false;
};

std::vector<LimitRequest>& limitRequests()
{
    static std::vector<LimitRequest> requests;
    return requests;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            // Seconds per iteration, whatever unit each benchmark displays in: CPU time, unless the
            // benchmark measures waiting (real time) or times itself (manual time).
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0)
                continue;
            // The name without the repetition count, so repeated runs gather under one name.
            std::string name = run.benchmark_name();
            if (const auto repeats = name.find("/repeats:"); repeats != std::string::npos)
                name.erase(repeats, name.find('/', repeats + 1) == std::string::npos
                                        ? std::string::npos
                                        : name.find('/', repeats + 1) - repeats);
            const bool wallClock = name.ends_with("/real_time") || name.ends_with("/manual_time");
            const double total = wallClock ? run.real_accumulated_time : run.cpu_accumulated_time;
            m_times[name].push_back(total / static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> m_times; // per repetition, in order
};

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

} // namespace

// Programs that need more (an application object for widgets) define their own.
[[gnu::weak]] void BenchSetUp(int&, char**) {}

int RegisterRatio(const char* measured, const char* baseline, double target)
{
    ratioRequests().push_back({measured, baseline, target});
    return 0;
}

int RegisterLimit(const char* measured, double limitSeconds)
{
    limitRequests().push_back({measured, limitSeconds, 1e3, " ms"});
    return 0;
}

int MarkStable(const char* measured, const char* baseline)
{
    for (auto& request : ratioRequests())
        if (request.measured == measured && baseline != nullptr && request.baseline == baseline)
            request.stable = true;
    for (auto& request : limitRequests())
        if (request.measured == measured && baseline == nullptr)
            request.stable = true;
    return 0;
}

int RegisterBound(const char* measured, double bound)
{
    limitRequests().push_back({measured, bound, 1.0, ""});
    return 0;
}

int main(int argc, char** argv)
{
    BenchSetUp(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Every missed goal fails the run; with VELMORA_BENCH_GATE=stable (CI, on a loaded machine) only the
    // goals marked stable do, and the others are reported.
    const char* gate = std::getenv("VELMORA_BENCH_GATE");
    const bool stableOnly = gate != nullptr && std::string(gate) == "stable";
    int failing = 0;
    std::printf("\nRatios against baselines measured in this run (CPU time unless named real or manual time),\n"
                "min / median / max over the repetitions; the goal is met by the median\n");
    for (const auto& request : ratioRequests()) {
        const auto measured = reporter.m_times.find(request.measured);
        const auto baseline = reporter.m_times.find(request.baseline);
        if (measured == reporter.m_times.end() || baseline == reporter.m_times.end())
            continue;
        std::vector<double> ratios;
        const std::size_t count = std::min(measured->second.size(), baseline->second.size());
        for (std::size_t i = 0; i < count; ++i)
            if (baseline->second[i] > 0)
                ratios.push_back(measured->second[i] / baseline->second[i]);
        if (ratios.empty())
            continue;
        const Spread spread = spreadOf(ratios);
        std::printf("  %-40s / %-40s = %6.2f %6.2f %6.2f  (goal <= %.2f) %s\n", request.measured.c_str(),
                    request.baseline.c_str(), spread.min, spread.median, spread.max, request.target,
                    spread.median <= request.target ? "ok" : "MISSED");
        if (spread.median > request.target && (request.stable || !stableOnly))
            ++failing;
    }
    if (!limitRequests().empty())
        std::printf("\nFigures against their limits, min / median / max over the repetitions\n");
    for (const auto& request : limitRequests()) {
        const auto measured = reporter.m_times.find(request.measured);
        if (measured == reporter.m_times.end() || measured->second.empty())
            continue;
        const Spread spread = spreadOf(measured->second);
        std::printf("  %-50s = %9.3f %9.3f %9.3f%s  (goal <= %.3f%s) %s\n", request.measured.c_str(),
                    spread.min * request.scale, spread.median * request.scale, spread.max * request.scale, request.unit,
                    request.limit * request.scale, request.unit, spread.median <= request.limit ? "ok" : "MISSED");
        if (spread.median > request.limit && (request.stable || !stableOnly))
            ++failing;
    }
    if (failing > 0)
        std::printf("\n%d goal%s missed%s\n", failing, failing == 1 ? "" : "s",
                    stableOnly ? " among the stable ones" : "");
    std::fflush(stdout);
    return failing > 0 ? 1 : 0;
}
