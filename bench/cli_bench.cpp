// velmora-cli's receive path (link, reassembler, transcript to /dev/null) against a raw reader that only
// counts the bytes, both taking the same burst of 10,000 small frames from a device that sends 100
// frames per send call. What is compared is the CPU time of the thread that reads, so the device's own
// work counts for neither.

#include "bench_device.h"
#include "bench_ratio.h"
#include "cli_transcript.h"
#include "conversation.h"
#include "device_link.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr const char* BURST_ADDRESS = "127.0.9.3";
constexpr int BURST_FRAMES = 10000;
constexpr int FRAMES_PER_SEND = 100;

// Answers every request with the burst.
class BurstDevice {
public:
    BurstDevice()
    {
        for (int i = 0; i < BURST_FRAMES; ++i) {
            const std::string payload = "reading " + std::to_string(i);
            std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
            BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
            m_burstSize += frame.size();
            if (i % FRAMES_PER_SEND == 0)
                m_batches.emplace_back();
            m_batches.back().insert(m_batches.back().end(), frame.begin(), frame.end());
        }
        m_device = std::make_unique<BenchDevice>(
            BURST_ADDRESS, [this](int connection, int wakeFd) { return serve(connection, wakeFd); });
    }
    std::size_t burstSize() const { return m_burstSize; }

private:
    // Sends the burst per request until the client leaves (true) or the device is told to stop (false).
    bool serve(int connection, int wakeFd)
    {
        const int noDelay = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        return AnswerEachRequest(connection, wakeFd, [this, connection] {
            for (const auto& batch : m_batches) {
                if (!SendAllWaiting(connection, batch))
                    return false;
            }
            return true;
        });
    }

    std::vector<std::vector<std::uint8_t>> m_batches;
    std::size_t m_burstSize = 0;
    std::unique_ptr<BenchDevice> m_device; // last: it serves from the members above
};

// Counts what the transcribing receiver has taken, so the benchmark knows when the burst is done.
struct CountingReceiver : ConversationListener {
    void bytesArrived(std::size_t count) override
    {
        bytes.fetch_add(count, std::memory_order_release);
        bytes.notify_one();
    }
    std::atomic<std::size_t> bytes{0};
};

void BM_TranscribeBurst(benchmark::State& state)
{
    BurstDevice device;
    std::FILE* sink = std::fopen("/dev/null", "w");
    SessionRecord record(CLI_RECORD_CAPACITY);
    TranscriptWriter writer(sink, nullptr, false);
    record.addListener([&writer](const SessionEvent& event) { writer.write(event); }, [&writer] { writer.handOn(); });
    CountingReceiver receiver;
    Conversation conversation(record);
    conversation.setListener(&receiver);
    conversation.reassembler().setSyncMode(SyncMode::Resynchronise); // as velmora-cli finds frames
    DeviceLink& link = conversation.link();
    if (conversation.connect(BURST_ADDRESS, BURST_ADDRESS)) {
        state.SkipWithError("connect failed");
        std::fclose(sink);
        return;
    }
    std::size_t expected = 0;
    const std::uint8_t request = 'g';
    const pthread_t reader = link.thread.native_handle();
    for (auto _ : state) {
        const double cpuBefore = ThreadCpuSeconds(reader);
        SendFrame(&request, 1, &link);
        expected += device.burstSize();
        for (auto seen = receiver.bytes.load(std::memory_order_acquire); seen < expected;
             seen = receiver.bytes.load(std::memory_order_acquire))
            receiver.bytes.wait(seen);
        state.SetIterationTime(ThreadCpuSeconds(reader) - cpuBefore);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BURST_FRAMES, benchmark::Counter::kIsRate);
    // The conversation writes its last events to the transcript: it ends before the file does.
    conversation.close();
    record.finish();
    writer.drain(std::chrono::steady_clock::time_point::max());
    std::fclose(sink);
}

void BM_RawReaderCountingBytes(benchmark::State& state)
{
    BurstDevice device;
    const UniqueFd socket(SocketCreate());
    const int sock = socket.get();
    if (SocketConnect(sock, *ParseIpv4Address(BURST_ADDRESS, 64), LINK_PORT) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    std::uint8_t buffer[LINK_RECEIVE_BUFFER_SIZE];
    const std::uint8_t request = 'g';
    const pthread_t reader = pthread_self();
    for (auto _ : state) {
        const double cpuBefore = ThreadCpuSeconds(reader);
        SocketSend(sock, &request, 1);
        std::size_t received = 0;
        while (received < device.burstSize()) {
            SocketWait(sock, WaitRead, NO_TIME_LIMIT);
            const ssize_t count = SocketReceive(sock, buffer, sizeof buffer);
            if (count <= 0)
                break;
            received += static_cast<std::size_t>(count);
        }
        state.SetIterationTime(ThreadCpuSeconds(reader) - cpuBefore);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BURST_FRAMES, benchmark::Counter::kIsRate);
    SocketShutdown(sock);
}

BENCHMARK(BM_TranscribeBurst)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReaderCountingBytes)->UseManualTime()->Unit(benchmark::kMillisecond);
VELMORA_RATIO("BM_TranscribeBurst/manual_time", "BM_RawReaderCountingBytes/manual_time", 2.0);

} // namespace
