// Staying connected through a device's restart: the demo device's {restart} closes its connection and its
// port for 250 to 350 ms (so the port reopens at every point between two tries), and the reconnector
// must have the next connection up soon after the port is back. The
// figure is the time from the device listening again to the conversation being connected again (goal:
// within 150 ms, one quick try's wait and a connect). A fresh connect to a listening port is measured
// beside it, for what a connect costs by itself.

#include "bench_ratio.h"
#include "device_server.h"
#include "reconnector.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr const char* RESTART_ADDRESS = "127.0.9.22";

class Reconnected : public ConversationListener {
public:
    void reconnected() override
    {
        std::lock_guard lock(m_mutex);
        m_at = std::chrono::steady_clock::now();
        m_changed.notify_all();
    }
    // When the next reconnect after since came, or nullopt after a few seconds.
    std::optional<std::chrono::steady_clock::time_point> wait(std::chrono::steady_clock::time_point since)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_at > since; }))
            return std::nullopt;
        return m_at;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::chrono::steady_clock::time_point m_at{};
};

void BM_ReconnectAfterRestart(benchmark::State& state)
{
    DeviceServer server(*ReplyScript::parse("r0 => {restart 250ms}\nr1 => {restart 275ms}\nr2 => {restart 300ms}\n"
                                            "r3 => {restart 325ms}\nr4 => {restart 350ms}\n",
                                            nullptr),
                        nullptr);
    std::string error;
    if (!server.listen(RESTART_ADDRESS, 8899, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    server.start(1, -1);
    SessionRecord record(256, 1 << 20);
    Conversation conversation(record);
    Reconnected heard;
    Reconnector reconnector(conversation, ReconnectPolicy{}, &heard);
    const SocketAddress address = *ParseNumericAddress(RESTART_ADDRESS, 8899);
    reconnector.setTarget(RESTART_ADDRESS, {address});
    if (conversation.connect(address, RESTART_ADDRESS)) {
        state.SkipWithError("cannot connect to the demo device");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        const std::uint8_t reboot[] = {'r', static_cast<std::uint8_t>('0' + round++ % 5)};
        const auto sent = std::chrono::steady_clock::now();
        conversation.send(reboot);
        const auto back = heard.wait(sent);
        if (!back) {
            state.SkipWithError("no reconnect within 5 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*back - server.listenedAt()).count());
    }
    reconnector.stop();
}

BENCHMARK(BM_ReconnectAfterRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
VELMORA_LIMIT("BM_ReconnectAfterRestart/iterations:5/manual_time", 0.150);
// A try every 100 ms leaves room for a loaded machine's scheduling.
VELMORA_STABLE("BM_ReconnectAfterRestart/iterations:5/manual_time");

// What a connect to a port that is listening costs by itself.
void BM_FreshConnect(benchmark::State& state)
{
    DeviceServer server(*ReplyScript::parse("x => y\n", nullptr), nullptr);
    std::string error;
    if (!server.listen("127.0.9.23", 8899, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    server.start(1, -1);
    SessionRecord record(256, 1 << 20);
    Conversation conversation(record);
    const SocketAddress address = *ParseNumericAddress("127.0.9.23", 8899);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (conversation.connect(address, "127.0.9.23")) {
            state.SkipWithError("cannot connect to the demo device");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        conversation.close();
    }
}

BENCHMARK(BM_FreshConnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
