// Shared main for the benchmarks: runs them as usual, then prints each measured figure as a ratio to the
// baseline it names, both measured in this run, so the figures mean the same on any machine.

#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct RatioRequest {
    std::string measured;
    std::string baseline;
    double target;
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
            const std::string name = run.benchmark_name();
            const bool wallClock = name.ends_with("/real_time") || name.ends_with("/manual_time");
            const double total = wallClock ? run.real_accumulated_time : run.cpu_accumulated_time;
            m_times[name] = total / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_times;
};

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

    std::printf("\nRatios against baselines measured in this run (CPU time unless named real or manual time;\n"
                "goal: at most the given ratio)\n");
    for (const auto& request : ratioRequests()) {
        const auto measured = reporter.m_times.find(request.measured);
        const auto baseline = reporter.m_times.find(request.baseline);
        if (measured == reporter.m_times.end() || baseline == reporter.m_times.end() || baseline->second <= 0)
            continue;
        const double ratio = measured->second / baseline->second;
        std::printf("  %-40s / %-40s = %6.2f  (goal <= %.2f) %s\n", request.measured.c_str(), request.baseline.c_str(),
                    ratio, request.target, ratio <= request.target ? "ok" : "MISSED");
    }
    if (!limitRequests().empty())
        std::printf("\nFigures against their limits\n");
    for (const auto& request : limitRequests()) {
        const auto measured = reporter.m_times.find(request.measured);
        if (measured == reporter.m_times.end())
            continue;
        std::printf("  %-50s = %9.3f%s  (goal <= %.3f%s) %s\n", request.measured.c_str(),
                    measured->second * request.scale, request.unit, request.limit * request.scale, request.unit,
                    measured->second <= request.limit ? "ok" : "MISSED");
    }
    std::fflush(stdout);
    return 0;
}
