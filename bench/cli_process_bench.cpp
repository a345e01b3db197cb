// velmora-cli as a process against socat, the tool engineers reach for to dump a TCP stream, and against
// a bare C reader that checks and prints every frame: all read the same 100,000 frames of 1 KB (sent 100
// per send call, then the device hangs up) and write to /dev/null. The figures are the processes' own
// CPU time (user + system, from wait4), interleaved. Goals: the CLI, which cuts out, checks, records and
// transcribes every frame, costs at most 2 times what socat costs to copy the bytes, and at most 1.3
// times the bare reader.
// Also: how long a session takes to end once the device hangs up (goal: 10 ms).

#include "bench_device.h"
#include "bench_ratio.h"
#include "frame.h"
#include "velmora_cli.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* PROCESS_ADDRESS = "127.0.9.7";
constexpr const char* CLOSE_ADDRESS = "127.0.9.8";
constexpr int FRAMES = 100000;
constexpr int FRAMES_PER_SEND = 100;

std::vector<std::uint8_t> batchOfKilobyteFrames()
{
    std::string payload;
    while (payload.size() < 1024)
        payload += "temperature=21.5C humidity=40% pressure=1013hPa; ";
    payload.resize(1024);
    std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
    BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < FRAMES_PER_SEND; ++i)
        batch.insert(batch.end(), frame.begin(), frame.end());
    return batch;
}

// Sends the whole stream to each client as soon as it connects, then hangs up.
bool sendStream(int connection, const std::vector<std::uint8_t>& batch)
{
    for (int sent = 0; sent < FRAMES / FRAMES_PER_SEND; ++sent) {
        if (!SendAllWaiting(connection, batch))
            return true;
    }
    return true;
}

// One round runs velmora-cli and the baseline on the same stream, in an order that alternates round by
// round; the figure is the CLI's CPU time over the baseline's in that round.
void runAgainstBaseline(benchmark::State& state, const std::string& baseline, const std::vector<std::string>& arguments)
{
    const auto batch = batchOfKilobyteFrames();
    BenchDevice device(PROCESS_ADDRESS, [&batch](int connection, int) { return sendStream(connection, batch); });
    const std::vector<std::string> cliArguments{"--wait", "10", PROCESS_ADDRESS};
    bool cliFirst = true;
    double cliTotal = 0;
    double otherTotal = 0;
    for (auto _ : state) {
        double cli = 0;
        double other = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == cliFirst)
                cli = ChildCpuSeconds(VELMORA_CLI_PATH, cliArguments);
            else
                other = ChildCpuSeconds(baseline, arguments);
        }
        cliFirst = !cliFirst;
        if (cli <= 0 || other <= 0) {
            state.SkipWithError(("cannot run velmora-cli or " + baseline).c_str());
            return;
        }
        state.SetIterationTime(cli / other);
        cliTotal += cli;
        otherTotal += other;
    }
    state.counters["cli_ms"] = benchmark::Counter(cliTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["baseline_ms"] = benchmark::Counter(otherTotal * 1e3, benchmark::Counter::kAvgIterations);
}

// socat with the buffer it would be given for speed (its 8 KB default makes it a weak baseline): it
// only copies bytes.
void BM_CliProcessOverSocat(benchmark::State& state)
{
    runAgainstBaseline(state, "socat",
                       {"-u", "-b", "65536", std::string("TCP:") + PROCESS_ADDRESS + ":8899", "OPEN:/dev/null"});
}

// The bare C reader that checks and prints every frame (bench/frame_printer.cpp): the same work.
void BM_CliProcessOverFramePrinter(benchmark::State& state)
{
    runAgainstBaseline(state, VELMORA_FRAME_PRINTER_PATH, {PROCESS_ADDRESS});
}

BENCHMARK(BM_CliProcessOverSocat)->UseManualTime()->Iterations(6);
BENCHMARK(BM_CliProcessOverFramePrinter)->UseManualTime()->Iterations(6);
VELMORA_BOUND("BM_CliProcessOverSocat/iterations:6/manual_time", 2.0);
VELMORA_BOUND("BM_CliProcessOverFramePrinter/iterations:6/manual_time", 1.3);

// From the device hanging up to velmora-cli's session having ended (run in this process, so process
// start-up does not count).
void BM_CliEndsAfterHangUp(benchmark::State& state)
{
    std::atomic<std::int64_t> closedAt{0};
    BenchDevice device(CLOSE_ADDRESS, [&closedAt](int connection, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the session settles into its wait
        // Noted before the hang-up: the session may end before this thread runs again.
        closedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        SocketShutdown(connection);
        return true;
    });
    std::FILE* null = std::fopen("/dev/null", "r+");
    for (auto _ : state) {
        RunCli({"--wait", "30", CLOSE_ADDRESS}, null, null, null);
        const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
        state.SetIterationTime(static_cast<double>(ended - closedAt.load()) * std::chrono::steady_clock::period::num /
                               std::chrono::steady_clock::period::den);
    }
    std::fclose(null);
}

BENCHMARK(BM_CliEndsAfterHangUp)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
VELMORA_LIMIT("BM_CliEndsAfterHangUp/iterations:20/manual_time", 10e-3);

} // namespace
