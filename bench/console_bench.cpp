// The console as a whole: its CPU per received frame, unpaced, with the traffic window showing the
// stream, against velmora-cli's on the same stream (both in this process, against the same device; the
// device's own thread is left out); and how often it wakes when idle.

#include "bench_device.h"
#include "bench_ratio.h"
#include "console_dialog.h"
#include "velmora_cli.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* STREAM_ADDRESS = "127.0.9.10";

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Frames of payloadSize bytes, 100 to a send, enough for a measurable stream.
std::vector<std::vector<std::uint8_t>> streamOf(std::size_t payloadSize, int frames)
{
    const std::string payload(payloadSize, 's');
    std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payloadSize);
    BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
    std::vector<std::vector<std::uint8_t>> batches;
    for (int i = 0; i < frames; ++i) {
        if (i % 100 == 0)
            batches.emplace_back();
        batches.back().insert(batches.back().end(), frame.begin(), frame.end());
    }
    return batches;
}

// A device that sends the stream to each client as it connects, then waits for it to leave.
struct StreamDevice {
    explicit StreamDevice(std::vector<std::vector<std::uint8_t>> stream)
        : batches(std::move(stream)), device(STREAM_ADDRESS, [this](int connection, int wakeFd) {
              for (const auto& batch : batches)
                  if (!SendAllWaiting(connection, batch))
                      return true;
              std::uint8_t rest[256];
              for (;;) {
                  const WaitResult ready = SocketWait(connection, WaitRead, NO_TIME_LIMIT, wakeFd);
                  if (ready.count < 0 || ready.woken)
                      return false;
                  if (SocketReceive(connection, rest, sizeof rest) <= 0)
                      return true;
              }
          })
    {}
    double deviceCpu() { return ThreadCpuSeconds(device.thread()); }
    std::vector<std::vector<std::uint8_t>> batches;
    BenchDevice device;
};

int framesFor(std::int64_t payloadSize)
{
    return payloadSize <= 64 ? 100000 : 10000;
}

void BM_ConsoleUnpacedPerFrame(benchmark::State& state)
{
    const int frames = framesFor(state.range(0));
    StreamDevice device(streamOf(static_cast<std::size_t>(state.range(0)), frames));
    std::FILE* null = std::fopen("/dev/null", "w"); // stdout, as when nobody reads it
    CvelmoraDlg dialog;
    dialog.setPaced(false);
    dialog.reassembler().setDiagnosticStream(null);
    dialog.link().diagnostics = nullptr;
    dialog.show();
    dialog.showTraffic();
    QApplication::processEvents();
    for (auto _ : state) {
        dialog.record().clear();
        const double before = processCpuSeconds() - device.deviceCpu();
        dialog.model().connect(STREAM_ADDRESS);
        while (dialog.record().stats().framesReceived < static_cast<std::uint64_t>(frames))
            QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
        // The last batch reaches the log and the traffic window.
        QEventLoop settle;
        QTimer::singleShot(120, &settle, &QEventLoop::quit);
        settle.exec();
        state.SetIterationTime((processCpuSeconds() - device.deviceCpu() - before) / frames);
    }
    dialog.close();
    std::fclose(null);
}

void BM_CliPerFrame(benchmark::State& state)
{
    const int frames = framesFor(state.range(0));
    StreamDevice device(streamOf(static_cast<std::size_t>(state.range(0)), frames));
    std::FILE* null = std::fopen("/dev/null", "r+");
    for (auto _ : state) {
        const double before = processCpuSeconds() - device.deviceCpu();
        RunCli({"--wait", "0.1", STREAM_ADDRESS}, null, null, null);
        state.SetIterationTime((processCpuSeconds() - device.deviceCpu() - before) / frames);
    }
    std::fclose(null);
}

BENCHMARK(BM_ConsoleUnpacedPerFrame)->Arg(16)->Arg(2028)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CliPerFrame)->Arg(16)->Arg(2028)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
VELMORA_RATIO("BM_ConsoleUnpacedPerFrame/16/iterations:3/manual_time", "BM_CliPerFrame/16/iterations:3/manual_time",
              1.5);
VELMORA_RATIO("BM_ConsoleUnpacedPerFrame/2028/iterations:3/manual_time", "BM_CliPerFrame/2028/iterations:3/manual_time",
              1.5);

// Context switches of every thread of this process so far: each is a wake-up after a wait.
long contextSwitches()
{
    long total = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.find("ctxt_switches:") != std::string::npos)
                    total += std::stol(line.substr(line.find(':') + 1));
        }
        ::closedir(tasks);
    }
    return total;
}

// The console open, connected to nothing, for two seconds: wake-ups per second (the one that ends the
// measurement is the benchmark's own and is not counted).
void BM_IdleConsoleWakeups(benchmark::State& state)
{
    CvelmoraDlg dialog;
    dialog.show();
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit); // start-up's own work settles
    loop.exec();
    for (auto _ : state) {
        const long before = contextSwitches();
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
        const long wakeups = std::max(0L, contextSwitches() - before - 1);
        state.SetIterationTime(static_cast<double>(wakeups) / 2.0);
        state.counters["wakeups/s"] = static_cast<double>(wakeups) / 2.0;
    }
}

BENCHMARK(BM_IdleConsoleWakeups)->UseManualTime()->Iterations(1);
VELMORA_BOUND("BM_IdleConsoleWakeups/iterations:1/manual_time", 0.0);

} // namespace
