// Reassembly cost per chunk as the receive loop delivers it (at most 2048 bytes of frames), against two
// baselines that share no code with the reassembler: the physical floor (copy the bytes once and sum
// them, which any reader must at least do) and a plain reassembler written separately, the way one
// writes it first: it moves the remainder to the front after every frame, widens ASCII text byte by
// byte and decodes other text with a straightforward UTF-8 decoder of its own (no ICU).

#include "bench_ratio.h"
#include "frame_reassembler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

// A plain UTF-8 decoder: each well-formed sequence to its code point, anything else to U+FFFD.
std::size_t plainDecodeUtf8(const std::uint8_t* bytes, std::size_t n, char16_t* out)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        std::uint32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool good = length > 0 && i + length <= n;
        for (std::size_t k = 1; good && k < length; ++k) {
            good = (bytes[i + k] & 0xC0) == 0x80;
            point = (point << 6) | (bytes[i + k] & 0x3F);
        }
        if (!good || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            out[written++] = 0xFFFD;
            ++i;
            continue;
        }
        if (point >= 0x10000) {
            out[written++] = static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out[written++] = static_cast<char16_t>(point);
        }
        i += length;
    }
    return written;
}

// The plain way, written straightforwardly: check each frame where it lies, decode it, hand the text
// to the sink as the reassembler does, step past it, and move what is left to the front once per chunk.
class NaiveReassembler {
public:
    explicit NaiveReassembler(TextSink sink) : m_sink(std::move(sink)) {}
    std::size_t feed(const std::uint8_t* bytes, std::size_t n)
    {
        std::memcpy(m_buffer + m_count, bytes, n);
        m_count += n;
        std::size_t units = 0;
        std::size_t start = 0;
        while (m_count - start >= 20) {
            const std::uint8_t* frame = m_buffer + start;
            std::uint32_t magic = 0;
            std::int32_t length = 0;
            std::uint32_t checksum = 0;
            std::memcpy(&magic, frame, 4); // little-endian host
            std::memcpy(&length, frame + 4, 4);
            std::memcpy(&checksum, frame + 8, 4);
            if (magic != 0x20189618 || length <= 0 || length > 2028) {
                start = m_count;
                break;
            }
            const std::size_t frameSize = 20 + static_cast<std::size_t>(length);
            if (m_count - start < frameSize)
                break;
            std::uint32_t sum = 0;
            for (std::size_t i = 20; i < frameSize; ++i)
                sum += frame[i];
            if (sum == checksum) {
                const std::uint8_t* payload = frame + 20;
                const std::size_t size = static_cast<std::size_t>(length);
                const bool ascii = std::all_of(payload, payload + size, [](std::uint8_t byte) { return byte < 0x80; });
                std::size_t decoded = size;
                if (ascii) {
                    for (std::size_t i = 0; i < size; ++i)
                        m_text[i] = payload[i];
                } else {
                    decoded = plainDecodeUtf8(payload, size, m_text);
                }
                units += decoded;
                m_sink(std::u16string_view{m_text, decoded});
            }
            start += frameSize;
        }
        m_count -= start;
        std::memmove(m_buffer, m_buffer + start, m_count);
        return units;
    }

private:
    std::uint8_t m_buffer[2048]{};
    char16_t m_text[2048]{};
    std::size_t m_count = 0;
    TextSink m_sink;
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
    std::size_t delivered = 0;
    NaiveReassembler reassembler([&delivered](std::u16string_view text) { delivered += text.size(); });
    for (auto _ : state)
        reassembler.feed(chunk.data(), chunk.size());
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
    benchmark->Args({16, 1});
    benchmark->Args({256, 1});
    benchmark->Args({2028, 1});
}

BENCHMARK(BM_FeedBytes)->Apply(payloads);
BENCHMARK(BM_NaiveReassembler)->Apply(payloads);
BENCHMARK(BM_CopyAndSum)->Apply(payloads);

// Against the floor, ASCII text: at least 0.35 of its speed at 16-byte payloads, 0.6 at 256, 0.7 at 2028.
VELMORA_RATIO("BM_FeedBytes/16/0", "BM_CopyAndSum/16/0", 1 / 0.35);
VELMORA_RATIO("BM_FeedBytes/256/0", "BM_CopyAndSum/256/0", 1 / 0.6);
VELMORA_RATIO("BM_FeedBytes/2028/0", "BM_CopyAndSum/2028/0", 1 / 0.7);
// Against the plain reassembler (straightforward, handing each text to a sink as this one does): never
// slower on ASCII, and at least 1.3 times as fast on Chinese text, at every size.
VELMORA_RATIO("BM_FeedBytes/1/0", "BM_NaiveReassembler/1/0", 1.0);
VELMORA_RATIO("BM_FeedBytes/16/0", "BM_NaiveReassembler/16/0", 1.0);
VELMORA_RATIO("BM_FeedBytes/256/0", "BM_NaiveReassembler/256/0", 1.0);
VELMORA_RATIO("BM_FeedBytes/2028/0", "BM_NaiveReassembler/2028/0", 1.0);
// From 16-byte payloads on, the margin on ASCII is 1.7 to 4 times: a gate even under load. One-byte
// payloads are at par, a figure to report only.
VELMORA_STABLE("BM_FeedBytes/16/0", "BM_NaiveReassembler/16/0");
VELMORA_STABLE("BM_FeedBytes/256/0", "BM_NaiveReassembler/256/0");
VELMORA_STABLE("BM_FeedBytes/2028/0", "BM_NaiveReassembler/2028/0");
VELMORA_RATIO("BM_FeedBytes/16/1", "BM_NaiveReassembler/16/1", 1 / 1.3);
VELMORA_RATIO("BM_FeedBytes/256/1", "BM_NaiveReassembler/256/1", 1 / 1.3);
VELMORA_RATIO("BM_FeedBytes/2028/1", "BM_NaiveReassembler/2028/1", 1 / 1.3);

} // namespace
