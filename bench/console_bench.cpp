// The console as a whole: its CPU for a stream, unpaced, with the traffic window showing it, against the
// velmora-cli process on the same stream (the device's own thread is left out), interleaved; how late it
// answers a click while a fast stream arrives; and how often it wakes when idle.

#include "bench_device.h"
#include "bench_ratio.h"
#include "console_dialog.h"
#include "velmora_cli.h"

#include <QApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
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
              return WaitForClientToLeave(connection, wakeFd);
          })
    {}
    double deviceCpu() { return ThreadCpuSeconds(device.thread()); }
    std::vector<std::vector<std::uint8_t>> batches;
    BenchDevice device;
};

int framesFor(std::int64_t payloadSize)
{
    return payloadSize <= 64 ? 100000 : 40000;
}

// The console unpaced, its diagnostic lines going to /dev/null (stdout, as when nobody reads it), with
// the traffic window open.
struct StreamingConsole {
    StreamingConsole()
    {
        dialog.setPaced(false);
        dialog.reassembler().setDiagnosticStream(null);
        dialog.link().diagnostics = nullptr;
        dialog.show();
        dialog.showTraffic();
    }
    ~StreamingConsole() { dialog.close(); }
    // Closed only after the dialog is gone: its receive thread may still be writing lines to it when
    // the console closes mid-stream, and the model flushes it as it ends.
    struct NullFile {
        ~NullFile() { std::fclose(file); }
        std::FILE* file = std::fopen("/dev/null", "w");
    } nullFile;
    std::FILE* null = nullFile.file;
    CvelmoraDlg dialog;
};

// The console's CPU for the whole stream: connects, waits until every frame is in the record (looking
// every 10 ms: a look takes the record's lock, which the receive thread needs) and the last batch
// reached the log and the traffic window. The record keeps what earlier rounds left, as a console that
// has run a while holds its budget's worth of history.
double consoleCpuSeconds(StreamingConsole& console, StreamDevice& device, int frames)
{
    CvelmoraDlg& dialog = console.dialog;
    const std::uint64_t target = dialog.record().stats().framesReceived + static_cast<std::uint64_t>(frames);
    const double before = processCpuSeconds() - device.deviceCpu();
    dialog.model().connect(STREAM_ADDRESS);
    // The window's own event loop runs meanwhile, as in the console (processEvents with a time limit
    // does not wait for events: a loop of it would spin and count its spinning against the console).
    QEventLoop streaming;
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, &streaming, [&] {
        if (dialog.record().stats().framesReceived >= target)
            streaming.quit();
    });
    look.start();
    streaming.exec();
    QEventLoop settle;
    QTimer::singleShot(120, &settle, &QEventLoop::quit);
    settle.exec();
    const double used = processCpuSeconds() - device.deviceCpu() - before;
    // The device serves one client at a time: the console leaves for the CLI's turn.
    dialog.model().conversation().close();
    return used;
}

// One round: the console and the real velmora-cli process read the same stream, in an order that
// alternates round by round; the figure is the console's CPU over the CLI's in that round.
void BM_ConsoleOverCli(benchmark::State& state)
{
    const int frames = framesFor(state.range(0));
    StreamDevice device(streamOf(static_cast<std::size_t>(state.range(0)), frames));
    StreamingConsole console;
    QApplication::processEvents();
    // Rounds that are not measured: the console's record fills to its budget, as in a long session.
    for (int round = 0; round < 2; ++round)
        consoleCpuSeconds(console, device, frames);
    bool consoleFirst = true;
    double consoleTotal = 0;
    double cliTotal = 0;
    for (auto _ : state) {
        double consoleCpu = 0;
        double cliCpu = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == consoleFirst)
                consoleCpu = consoleCpuSeconds(console, device, frames);
            else
                cliCpu = ChildCpuSeconds(VELMORA_CLI_PATH, {"--wait", "0.1", STREAM_ADDRESS});
        }
        consoleFirst = !consoleFirst;
        if (cliCpu <= 0) {
            state.SkipWithError("cannot run velmora-cli");
            return;
        }
        state.SetIterationTime(consoleCpu / cliCpu);
        consoleTotal += consoleCpu;
        cliTotal += cliCpu;
    }
    state.counters["console us/frame"] =
        benchmark::Counter(consoleTotal * 1e6 / frames, benchmark::Counter::kAvgIterations);
    state.counters["cli us/frame"] = benchmark::Counter(cliTotal * 1e6 / frames, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ConsoleOverCli)->Arg(16)->Arg(2028)->UseManualTime()->Iterations(4);
VELMORA_BOUND("BM_ConsoleOverCli/16/iterations:4/manual_time", 1.4);
VELMORA_BOUND("BM_ConsoleOverCli/2028/iterations:4/manual_time", 1.4);

constexpr const char* PACED_ADDRESS = "127.0.9.11";
constexpr int PACED_FRAMES_PER_SECOND = 400000;
constexpr auto PACED_STREAM_TIME = std::chrono::seconds(3);

// A device that sends 16-byte frames at PACED_FRAMES_PER_SECOND, a millisecond's worth at a time, for
// PACED_STREAM_TIME, then waits for the client to leave.
struct PacedDevice {
    PacedDevice()
        : device(PACED_ADDRESS, [](int connection, int wakeFd) {
              const std::string payload(16, 's');
              std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
              BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
              std::vector<std::uint8_t> burst;
              for (int i = 0; i < PACED_FRAMES_PER_SECOND / 1000; ++i)
                  burst.insert(burst.end(), frame.begin(), frame.end());
              const auto start = std::chrono::steady_clock::now();
              auto next = start;
              while (next - start < PACED_STREAM_TIME &&
                     SocketWait(wakeFd, WaitRead, std::chrono::milliseconds(0)).count == 0) {
                  if (!SendAllWaiting(connection, burst))
                      return true;
                  next += std::chrono::milliseconds(1);
                  std::this_thread::sleep_until(next);
              }
              return WaitForClientToLeave(connection, wakeFd);
          })
    {}
    BenchDevice device;
};

// While 400k frames a second arrive, a click (mouse press and release posted from another thread, as
// the window system delivers them) on the window's ASCII-to-hex button every 50 ms: the longest time
// from a click to the button's answer. The traffic window shows the stream meanwhile.
void BM_ConsoleClickUnderStream(benchmark::State& state)
{
    PacedDevice device;
    StreamingConsole console;
    CvelmoraDlg& dialog = console.dialog;
    auto* button = dialog.findChild<QPushButton*>(QStringLiteral("IDC_ASCII2HEX"));
    const QPointF where = QRectF(button->rect()).center();
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> clickedAt{0};
    Clock::duration longest{};
    std::atomic<int> answered{0};
    QObject::connect(button, &QPushButton::clicked, [&] {
        longest = std::max(longest, Clock::now() - Clock::time_point(Clock::duration(clickedAt.load())));
        ++answered;
    });
    QApplication::processEvents();
    for (auto _ : state) {
        dialog.record().clear();
        longest = {};
        answered = 0;
        dialog.model().connect(PACED_ADDRESS);
        std::atomic<bool> streaming{true};
        int clicks = 0;
        std::thread clicker([&] {
            const auto end = Clock::now() + PACED_STREAM_TIME;
            while (Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                clickedAt = Clock::now().time_since_epoch().count();
                // Queued behind whatever the window has still to do, as input from the window system is;
                // the events themselves are made on the window's thread, which owns the pointing device.
                QMetaObject::invokeMethod(
                    button,
                    [button, where] {
                        const QPointingDevice* mouse = QPointingDevice::primaryPointingDevice();
                        QMouseEvent press(QEvent::MouseButtonPress, where, where, where, Qt::LeftButton, Qt::LeftButton,
                                          Qt::NoModifier, mouse);
                        QMouseEvent release(QEvent::MouseButtonRelease, where, where, where, Qt::LeftButton,
                                            Qt::NoButton, Qt::NoModifier, mouse);
                        QApplication::sendEvent(button, &press);
                        QApplication::sendEvent(button, &release);
                    },
                    Qt::QueuedConnection);
                ++clicks;
                // The next click only after this one was answered, so each is timed alone.
                while (Clock::now() < end + std::chrono::seconds(1) && answered < clicks)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            streaming = false;
        });
        while (streaming)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
        clicker.join();
        QApplication::processEvents();
        const auto frames = static_cast<double>(dialog.record().stats().framesReceived);
        state.SetIterationTime(std::chrono::duration<double>(longest).count());
        state.counters["clicks"] = clicks;
        state.counters["answered"] = answered.load();
        state.counters["frames/s"] = frames / std::chrono::duration<double>(PACED_STREAM_TIME).count();
    }
}

BENCHMARK(BM_ConsoleClickUnderStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
VELMORA_LIMIT("BM_ConsoleClickUnderStream/iterations:1/manual_time", 0.1);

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
// measurement is the benchmark's own and is not counted). With 1, the traffic window is open too.
void BM_IdleConsoleWakeups(benchmark::State& state)
{
    // A focused field's blinking cursor is the desktop's setting, not the console's work.
    QApplication::setCursorFlashTime(0);
    CvelmoraDlg dialog;
    dialog.show();
    if (state.range(0) == 1)
        dialog.showTraffic();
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

BENCHMARK(BM_IdleConsoleWakeups)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);
VELMORA_BOUND("BM_IdleConsoleWakeups/0/iterations:1/manual_time", 0.0);
VELMORA_STABLE("BM_IdleConsoleWakeups/0/iterations:1/manual_time"); // counted, not timed
VELMORA_BOUND("BM_IdleConsoleWakeups/1/iterations:1/manual_time", 0.0);
VELMORA_STABLE("BM_IdleConsoleWakeups/1/iterations:1/manual_time");

} // namespace
