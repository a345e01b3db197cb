// A command round trip through the link (send a frame, the device echoes it, its text reaches the sink)
// against raw blocking sockets playing the same ping-pong of the same bytes; and how long LinkStop takes
// with a live connection.

#include "bench_device.h"
#include "bench_ratio.h"
#include "device_link.h"
#include "frame_reassembler.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

constexpr const char* ECHO_ADDRESS = "127.0.9.1";
constexpr const char* STOP_ADDRESS = "127.0.9.2";
constexpr const char* BURST_ADDRESS = "127.0.9.4";

// Echoes every byte back until the client leaves.
bool echo(int connection, int wakeFd)
{
    std::uint8_t buffer[4096];
    for (;;) {
        const WaitResult ready = SocketWait(connection, WaitRead, NO_TIME_LIMIT, wakeFd);
        if (ready.count < 0 || ready.woken)
            return false;
        const ssize_t received = SocketReceive(connection, buffer, sizeof buffer);
        if (received <= 0)
            return true;
        SocketSend(connection, buffer, static_cast<std::size_t>(received));
    }
}

class CountingOwner : public ReassemblerOwner {
public:
    // With a link, the owner pauses after each shown frame as the console does.
    explicit CountingOwner(DeviceLink* pausingLink = nullptr)
    {
        m_reassembler.setTextSink([this](std::u16string_view) {
            m_texts.fetch_add(1, std::memory_order_release);
            m_texts.notify_one();
        });
        if (pausingLink != nullptr) {
            m_reassembler.setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
            m_reassembler.setSleeper(
                [pausingLink](std::chrono::milliseconds pause) { return LinkPause(pausingLink, pause); });
        }
    }
    FrameReassembler& reassembler() override { return m_reassembler; }
    void waitForText(std::uint64_t count)
    {
        for (auto seen = m_texts.load(std::memory_order_acquire); seen < count;
             seen = m_texts.load(std::memory_order_acquire))
            m_texts.wait(seen);
    }

private:
    FrameReassembler m_reassembler;
    std::atomic<std::uint64_t> m_texts{0};
};

const std::uint8_t COMMAND[] = {'M', 'C', 'U', '+'};

void BM_LinkRoundTrip(benchmark::State& state)
{
    BenchDevice device(ECHO_ADDRESS, echo);
    CountingOwner owner;
    DeviceLink link;
    link.diagnostics = nullptr;
    if (!LinkConnect(ECHO_ADDRESS, &link, &owner)) {
        state.SkipWithError("connect failed");
        return;
    }
    std::uint64_t sent = 0;
    for (auto _ : state) {
        if (SendFrame(COMMAND, sizeof COMMAND, &link) != 24) {
            state.SkipWithError("send failed");
            break;
        }
        owner.waitForText(++sent);
    }
    LinkStop(&link);
}

void BM_RawSocketRoundTrip(benchmark::State& state)
{
    BenchDevice device(ECHO_ADDRESS, echo);
    const UniqueFd socket(SocketCreate());
    const int sock = socket.get();
    if (SocketConnect(sock, *ParseIpv4Address(ECHO_ADDRESS, 64), LINK_PORT) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    std::uint8_t frame[24];
    BuildFrame(COMMAND, frame);
    std::uint8_t reply[24];
    for (auto _ : state) {
        SocketSend(sock, frame, sizeof frame);
        std::size_t received = 0;
        while (received < sizeof reply) {
            SocketWait(sock, WaitRead, NO_TIME_LIMIT);
            const ssize_t count = SocketReceive(sock, reply + received, sizeof reply - received);
            if (count <= 0)
                break;
            received += static_cast<std::size_t>(count);
        }
    }
    SocketShutdown(sock);
}

void BM_LinkStopWithLiveConnection(benchmark::State& state)
{
    BenchDevice device(STOP_ADDRESS, echo);
    CountingOwner owner;
    DeviceLink link;
    link.diagnostics = nullptr;
    for (auto _ : state) {
        if (!LinkConnect(STOP_ADDRESS, &link, &owner)) {
            state.SkipWithError("connect failed");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // let the thread settle into its wait
        const auto start = std::chrono::steady_clock::now();
        LinkStop(&link);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// Sends 97 one-byte frames in one segment, which the console would show over 9.7 s, then waits for the
// client to leave.
bool burst(int connection, int wakeFd)
{
    std::uint8_t frames[97 * 21];
    const std::uint8_t payload[] = {'x'};
    for (std::size_t i = 0; i < 97; ++i)
        BuildFrame(payload, std::span<std::uint8_t>(frames + i * 21, 21));
    SocketSend(connection, frames, sizeof frames);
    return echo(connection, wakeFd);
}

// How long closing the window takes while a burst is being shown with its display pauses.
void BM_LinkStopMidBurst(benchmark::State& state)
{
    BenchDevice device(BURST_ADDRESS, burst);
    DeviceLink link;
    link.diagnostics = nullptr;
    for (auto _ : state) {
        CountingOwner owner(&link);
        if (!LinkConnect(BURST_ADDRESS, &link, &owner)) {
            state.SkipWithError("connect failed");
            break;
        }
        owner.waitForText(1); // the first frame is shown; its pause has begun
        const auto start = std::chrono::steady_clock::now();
        LinkStop(&link);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

BENCHMARK(BM_LinkRoundTrip)->UseRealTime();
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime();
// A fixed count: each iteration sleeps 2 ms for 60 us of measured time, so a time-based count would
// take minutes.
BENCHMARK(BM_LinkStopWithLiveConnection)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_LinkStopMidBurst)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
VELMORA_LIMIT("BM_LinkStopWithLiveConnection/iterations:200/manual_time", 10e-3);
VELMORA_LIMIT("BM_LinkStopMidBurst/iterations:20/manual_time", 10e-3);
VELMORA_RATIO("BM_LinkRoundTrip/real_time", "BM_RawSocketRoundTrip/real_time", 1.5);

} // namespace
