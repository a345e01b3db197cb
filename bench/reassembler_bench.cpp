// Reassembly cost per chunk as the receive loop delivers it (at most 2048 bytes of frames), against two
// baselines that share no code with the reassembler: the physical floor (copy the bytes once and sum
// them, which any reader must at least do) and a naive reassembler written separately, which moves the
// remainder to the front after every frame and decodes every payload with ICU.

#include "bench_ratio.h"
#include "frame_reassembler.h"

#include <benchmark/benchmark.h>

#include <unicode/ustring.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Frames of payloadSize bytes, as many as fit in one receive buffer (at least one).
std::vector<std::uint8_t> chunkOfFrames(std::size_t payloadSize, char fill)
{
    std::string payload(payloadSize, fill);
    if (fill != 'p') {
        // Three-byte characters: "中" repeated, cut to the size.
        payload.clear();
        while (payload.size() + 3 <= payloadSize)
            payload += "\xE4\xB8\xAD";
        payload.resize(payloadSize, 'p');
    }
    const std::size_t frameSize = FRAME_HEADER_SIZE + payloadSize;
    const std::size_t count = std::max<std::size_t>(1, FrameReassembler::BUFFER_SIZE / frameSize);
    std::vector<std::uint8_t> chunk(count * frameSize);
    for (std::size_t i = 0; i < count; ++i)
        BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()},
                   std::span<std::uint8_t>(chunk.data() + i * frameSize, frameSize));
    return chunk;
}

// The naive way: check, decode, consume one frame, move the remainder, repeat.
class NaiveReassembler {
public:
    std::size_t feed(const std::uint8_t* bytes, std::size_t n)
    {
        std::memcpy(m_buffer + m_count, bytes, n);
        m_count += n;
        std::size_t units = 0;
        while (m_count >= 20) {
            std::uint32_t magic = 0;
            std::int32_t length = 0;
            std::uint32_t checksum = 0;
            std::memcpy(&magic, m_buffer, 4); // little-endian host
            std::memcpy(&length, m_buffer + 4, 4);
            std::memcpy(&checksum, m_buffer + 8, 4);
            if (magic != 0x20189618 || length <= 0 || length > 2028) {
                m_count = 0;
                break;
            }
            const std::size_t frameSize = 20 + static_cast<std::size_t>(length);
            if (m_count < frameSize)
                break;
            std::uint32_t sum = 0;
            for (std::size_t i = 20; i < frameSize; ++i)
                sum += m_buffer[i];
            if (sum == checksum) {
                std::int32_t written = 0;
                UErrorCode status = U_ZERO_ERROR;
                u_strFromUTF8WithSub(m_text, 2048, &written, reinterpret_cast<const char*>(m_buffer + 20), length,
                                     0xFFFD, nullptr, &status);
                units += static_cast<std::size_t>(written);
            }
            m_count -= frameSize;
            std::memmove(m_buffer, m_buffer + frameSize, m_count);
        }
        return units;
    }

private:
    std::uint8_t m_buffer[2048]{};
    UChar m_text[2048]{};
    std::size_t m_count = 0;
};

char fillOf(const benchmark::State& state)
{
    return state.range(1) == 0 ? 'p' : 'u';
}

void BM_FeedBytes(benchmark::State& state)
{
    const auto chunk = chunkOfFrames(static_cast<std::size_t>(state.range(0)), fillOf(state));
    std::size_t delivered = 0;
    FrameReassembler reassembler([&delivered](std::u16string_view text) { delivered += text.size(); });
    for (auto _ : state)
        reassembler.FeedBytes(chunk.data(), static_cast<int>(chunk.size()));
    benchmark::DoNotOptimize(delivered);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

void BM_NaiveReassembler(benchmark::State& state)
{
    const auto chunk = chunkOfFrames(static_cast<std::size_t>(state.range(0)), fillOf(state));
    NaiveReassembler reassembler;
    std::size_t delivered = 0;
    for (auto _ : state)
        delivered += reassembler.feed(chunk.data(), chunk.size());
    benchmark::DoNotOptimize(delivered);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

// The least any reader does: one copy of the bytes and one pass over them.
void BM_CopyAndSum(benchmark::State& state)
{
    const auto chunk = chunkOfFrames(static_cast<std::size_t>(state.range(0)), fillOf(state));
    std::vector<std::uint8_t> buffer(chunk.size());
    std::uint32_t sum = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), chunk.data(), chunk.size());
        benchmark::ClobberMemory();
        sum += std::accumulate(buffer.begin(), buffer.end(), std::uint32_t{0});
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

// Arguments: payload bytes, and 0 for ASCII text or 1 for Chinese UTF-8 text.
void payloads(benchmark::internal::Benchmark* benchmark)
{
    for (const std::int64_t size : {1, 16, 256, 2028})
        benchmark->Args({size, 0});
    benchmark->Args({256, 1});
    benchmark->Args({2028, 1});
}

BENCHMARK(BM_FeedBytes)->Apply(payloads);
BENCHMARK(BM_NaiveReassembler)->Apply(payloads);
BENCHMARK(BM_CopyAndSum)->Apply(payloads);

// Against the floor: ASCII text, the common case, at least half the floor's speed.
VELMORA_RATIO("BM_FeedBytes/256/0", "BM_CopyAndSum/256/0", 2.0);
VELMORA_RATIO("BM_FeedBytes/2028/0", "BM_CopyAndSum/2028/0", 2.0);
// Against the naive reassembler: never slower on ASCII text; on other text both spend their time in
// ICU's decoder, so within a tenth.
VELMORA_RATIO("BM_FeedBytes/1/0", "BM_NaiveReassembler/1/0", 1.0);
VELMORA_RATIO("BM_FeedBytes/16/0", "BM_NaiveReassembler/16/0", 1.0);
VELMORA_RATIO("BM_FeedBytes/256/0", "BM_NaiveReassembler/256/0", 1.0);
VELMORA_RATIO("BM_FeedBytes/2028/0", "BM_NaiveReassembler/2028/0", 1.0);
VELMORA_RATIO("BM_FeedBytes/256/1", "BM_NaiveReassembler/256/1", 1.1);
VELMORA_RATIO("BM_FeedBytes/2028/1", "BM_NaiveReassembler/2028/1", 1.1);

} // namespace
