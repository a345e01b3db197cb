#pragma once

// Asks the benchmark main to print measured / baseline after the run, with the target it should meet.
int RegisterRatio(const char* measured, const char* baseline, double target);

#define VELMORA_RATIO_CONCAT2(a, b) a##b
#define VELMORA_RATIO_CONCAT(a, b) VELMORA_RATIO_CONCAT2(a, b)
#define VELMORA_RATIO(measured, baseline, target)                                                                      \
    [[maybe_unused]] static const int VELMORA_RATIO_CONCAT(velmoraRatio, __LINE__) =                                   \
        RegisterRatio(measured, baseline, target)

// Asks the benchmark main to print measured's time per iteration against an absolute limit in seconds,
// for goals that are a latency the user feels rather than a cost relative to a baseline.
int RegisterLimit(const char* measured, double limitSeconds);

#define VELMORA_LIMIT(measured, limitSeconds)                                                                          \
    [[maybe_unused]] static const int VELMORA_RATIO_CONCAT(velmoraLimit, __LINE__) =                                   \
        RegisterLimit(measured, limitSeconds)

// The same for a plain number that a benchmark reports as its manual iteration time (a ratio it computed
// itself, such as memory per event against what is allowed).
int RegisterBound(const char* measured, double bound);

#define VELMORA_BOUND(measured, bound)                                                                                 \
    [[maybe_unused]] static const int VELMORA_RATIO_CONCAT(velmoraBound, __LINE__) = RegisterBound(measured, bound)

// Marks the goal of measured (against baseline, for a ratio; registered above it) as one that holds on a
// loaded 2-core machine too, so CI gates on it (VELMORA_BENCH_GATE=stable); the others are reported
// there and fail only `make bench`.
int MarkStable(const char* measured, const char* baseline = nullptr);

#define VELMORA_STABLE(...)                                                                                            \
    [[maybe_unused]] static const int VELMORA_RATIO_CONCAT(velmoraStable, __LINE__) = MarkStable(__VA_ARGS__)

// Called by the benchmark main before anything else runs.
void BenchSetUp(int& argc, char** argv);
