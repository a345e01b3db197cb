// What the session record costs: the receive thread with the record attached against the same thread
// without it, and the memory each stored event takes against the frame's own bytes.

#include "bench_device.h"
#include "bench_ratio.h"
#include "device_link.h"
#include "frame_reassembler.h"
#include "session_receiver.h"
#include "session_record.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <string>
#include <vector>

namespace {

constexpr const char* RECORD_ADDRESS = "127.0.9.5";
constexpr const char* RAW_ADDRESS = "127.0.9.9";
constexpr int BURST_FRAMES = 10000;
constexpr int FRAMES_PER_SEND = 100;

// Answers each request byte with a burst of frames, 100 frames per send call.
bool sendBursts(int connection, int wakeFd, const std::vector<std::uint8_t>& batch)
{
    return AnswerEachRequest(connection, wakeFd, [connection, &batch] {
        for (int sent = 0; sent < BURST_FRAMES / FRAMES_PER_SEND; ++sent) {
            if (!SendAllWaiting(connection, batch))
                return false;
        }
        return true;
    });
}

// A frame of payloadSize bytes, and a send's worth of them.
std::vector<std::uint8_t> frameOf(std::int64_t payloadSize)
{
    const std::string payload(static_cast<std::size_t>(payloadSize), 'r');
    std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
    BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
    return frame;
}

std::vector<std::uint8_t> batchOf(const std::vector<std::uint8_t>& frame)
{
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < FRAMES_PER_SEND; ++i)
        batch.insert(batch.end(), frame.begin(), frame.end());
    return batch;
}

// A front end's receiving side: the reassembler, and the record when asked for.
struct Receiver {
    explicit Receiver(bool recorded) : observer(record)
    {
        if (recorded)
            reassembler.setObserver(&observer);
        reassembler.setTextSink([this](std::u16string_view text) { characters += text.size(); });
    }
    static int onData(void* user, const std::uint8_t* bytes, int count)
    {
        auto* self = static_cast<Receiver*>(user);
        self->observer.chunkArrived();
        self->reassembler.FeedBytes(bytes, count);
        self->bytes.fetch_add(static_cast<std::size_t>(count), std::memory_order_release);
        self->bytes.notify_one();
        return 0;
    }
    SessionRecord record;
    RecordingObserver observer;
    FrameReassembler reassembler;
    std::size_t characters = 0;
    std::atomic<std::size_t> bytes{0};
};

// The receive thread's CPU time for a burst of 10,000 frames from a loopback device: the socket reads,
// the reassembly and, when state.range(1) is 1, the record of every frame; 2 is the same with the
// record's ring full from the start, so every event also lets the oldest go (a long session's case).
void BM_ReceivePath(benchmark::State& state)
{
    const std::vector<std::uint8_t> frame = frameOf(state.range(0));
    const std::vector<std::uint8_t> batch = batchOf(frame);
    BenchDevice device(RECORD_ADDRESS,
                       [&batch](int connection, int wakeFd) { return sendBursts(connection, wakeFd, batch); });
    Receiver receiver(state.range(1) >= 1);
    if (state.range(1) == 2) {
        for (std::size_t i = 0; i < receiver.record.capacity(); ++i)
            receiver.record.frameReceived(frame, EventTime::now());
    }
    DeviceLink link;
    link.diagnostics = nullptr;
    if (!LinkConnect(RECORD_ADDRESS, &link, Receiver::onData, &receiver)) {
        state.SkipWithError("connect failed");
        return;
    }
    const pthread_t reader = link.thread.native_handle();
    const std::uint8_t request = 'g';
    std::size_t expected = 0;
    for (auto _ : state) {
        const double before = ThreadCpuSeconds(reader);
        SendFrame(&request, 1, &link);
        expected += frame.size() * BURST_FRAMES;
        for (auto seen = receiver.bytes.load(std::memory_order_acquire); seen < expected;
             seen = receiver.bytes.load(std::memory_order_acquire))
            receiver.bytes.wait(seen);
        state.SetIterationTime(ThreadCpuSeconds(reader) - before);
    }
    LinkStop(&link);
}

BENCHMARK(BM_ReceivePath)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({64, 2})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
VELMORA_RATIO("BM_ReceivePath/4/1/manual_time", "BM_ReceivePath/4/0/manual_time", 1.2);
VELMORA_RATIO("BM_ReceivePath/64/1/manual_time", "BM_ReceivePath/64/0/manual_time", 1.2);
VELMORA_RATIO("BM_ReceivePath/1000/1/manual_time", "BM_ReceivePath/1000/0/manual_time", 1.2);
VELMORA_RATIO("BM_ReceivePath/64/2/manual_time", "BM_ReceivePath/64/0/manual_time", 1.2);
VELMORA_RATIO("BM_ReceivePath/1000/2/manual_time", "BM_ReceivePath/1000/0/manual_time", 1.2);

// The floor of any receiver: a thread that reads the same bursts from a plain blocking socket and
// touches each byte once, sharing no code with the link.
void BM_RawSocketLoop(benchmark::State& state)
{
    const std::vector<std::uint8_t> frame = frameOf(state.range(0));
    const std::vector<std::uint8_t> batch = batchOf(frame);
    BenchDevice device(RAW_ADDRESS,
                       [&batch](int connection, int wakeFd) { return sendBursts(connection, wakeFd, batch); });
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(8899);
    ::inet_pton(AF_INET, RAW_ADDRESS, &target.sin_addr);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        state.SkipWithError("connect failed");
        ::close(client);
        return;
    }
    std::vector<std::uint8_t> buffer(2048);
    std::uint32_t sum = 0;
    for (auto _ : state) {
        const double before = ThreadCpuSeconds(::pthread_self());
        const std::uint8_t request = 'g';
        if (::send(client, &request, 1, 0) != 1)
            break;
        std::size_t expected = frame.size() * BURST_FRAMES;
        while (expected > 0) {
            const ssize_t count = ::recv(client, buffer.data(), std::min(buffer.size(), expected), 0);
            if (count <= 0)
                break;
            for (ssize_t i = 0; i < count; ++i)
                sum += buffer[static_cast<std::size_t>(i)];
            expected -= static_cast<std::size_t>(count);
        }
        state.SetIterationTime(ThreadCpuSeconds(::pthread_self()) - before);
    }
    benchmark::DoNotOptimize(sum);
    ::close(client);
}

BENCHMARK(BM_RawSocketLoop)->Arg(64)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
// The whole receive path with its record against the floor; printed for the record, a goal of 2.
VELMORA_RATIO("BM_ReceivePath/64/1/manual_time", "BM_RawSocketLoop/64/manual_time", 2.0);
VELMORA_RATIO("BM_ReceivePath/1000/1/manual_time", "BM_RawSocketLoop/1000/manual_time", 2.0);

// Heap bytes in use per event of a full record, against 2 × the frame's bytes + 64. The iteration
// time is that ratio (in seconds, for the report), so its limit is 1.
void BM_RecordMemoryPerEvent(benchmark::State& state)
{
    const auto payloadSize = static_cast<std::size_t>(state.range(0));
    const std::string payload(payloadSize, 'm');
    std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payloadSize);
    BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
    // Small blocks come from the heap, large ones (the ring itself) are mapped apart: count both.
    const auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    for (auto _ : state) {
        const std::size_t before = inUse();
        {
            SessionRecord record;
            for (std::size_t i = 0; i < record.capacity(); ++i)
                record.frameReceived(frame, EventTime::now());
            const std::size_t used = inUse() - before;
            const double perEvent = static_cast<double>(used) / static_cast<double>(record.capacity());
            const double allowed = 2.0 * static_cast<double>(frame.size()) + 64.0;
            state.counters["bytes/event"] = perEvent;
            state.counters["allowed"] = allowed;
            state.SetIterationTime(perEvent / allowed);
        }
    }
}

BENCHMARK(BM_RecordMemoryPerEvent)->Arg(4)->Arg(64)->Arg(1000)->UseManualTime()->Iterations(1);
VELMORA_BOUND("BM_RecordMemoryPerEvent/4/iterations:1/manual_time", 1.0);
VELMORA_BOUND("BM_RecordMemoryPerEvent/64/iterations:1/manual_time", 1.0);
VELMORA_BOUND("BM_RecordMemoryPerEvent/1000/iterations:1/manual_time", 1.0);
VELMORA_STABLE("BM_RecordMemoryPerEvent/4/iterations:1/manual_time"); // counted, not timed
VELMORA_STABLE("BM_RecordMemoryPerEvent/64/iterations:1/manual_time");
VELMORA_STABLE("BM_RecordMemoryPerEvent/1000/iterations:1/manual_time");

} // namespace
