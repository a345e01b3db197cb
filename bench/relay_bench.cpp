// What the relay (velmora-device --relay) adds to a round trip: the same frame to the demo device's echo
// and back, once directly and once through the relay, interleaved in every iteration; the figure is
// the relayed round trip's extra time (goal: a fraction of a millisecond, at most 0.5 ms).

#include "bench_ratio.h"
#include "conversation.h"
#include "device_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr const char* ECHO_ADDRESS = "127.0.9.24";
constexpr const char* RELAY_ADDRESS = "127.0.9.25";

class Replies : public ConversationListener {
public:
    void frameReceived(std::span<const std::uint8_t>, std::u16string_view) override
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    bool waitFor(std::uint64_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_count = 0;
};

struct Client {
    SessionRecord record{256, 1 << 20};
    Conversation conversation{record};
    Replies replies;
    std::uint64_t sent = 0;

    bool connect(const char* address)
    {
        conversation.setListener(&replies);
        return !conversation.connect(address, address);
    }
    // One round trip's time.
    std::chrono::steady_clock::duration roundTrip()
    {
        static const std::uint8_t payload[] = {'p', 'i', 'n', 'g'};
        const auto start = std::chrono::steady_clock::now();
        conversation.send(payload);
        replies.waitFor(++sent);
        return std::chrono::steady_clock::now() - start;
    }
};

void BM_RelayExtraPerRoundTrip(benchmark::State& state)
{
    std::string error;
    DeviceServer echo(*ReplyScript::parse("", nullptr), nullptr);
    DeviceServer relay(*ReplyScript::parse("", nullptr), nullptr);
    if (!echo.listen(ECHO_ADDRESS, 8899, &error) || !relay.listen(RELAY_ADDRESS, 8899, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    relay.relayTo(*ParseNumericAddress(ECHO_ADDRESS, 8899));
    echo.start(2, -1);
    relay.start(1, -1);
    Client direct;
    Client relayed;
    if (!direct.connect(ECHO_ADDRESS) || !relayed.connect(RELAY_ADDRESS)) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        const auto straight = direct.roundTrip();
        const auto through = relayed.roundTrip();
        state.SetIterationTime(std::chrono::duration<double>(through - straight).count());
    }
}

BENCHMARK(BM_RelayExtraPerRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
VELMORA_LIMIT("BM_RelayExtraPerRoundTrip/iterations:2000/manual_time", 0.5e-3);

} // namespace
