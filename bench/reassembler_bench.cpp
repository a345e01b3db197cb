// Reassembly cost per chunk as the receive loop delivers it (at most 2048 bytes), against the same work
// done the straightforward way: moving the remainder to the front after every frame.

#include "bench_ratio.h"
#include "frame_reassembler.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> chunkOfFrames(int frameCount)
{
    std::vector<std::uint8_t> chunk;
    const int payloadSize = static_cast<int>(FrameReassembler::BUFFER_SIZE) / frameCount - 20;
    const std::string payload(static_cast<std::size_t>(payloadSize), 'p');
    std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
    for (int i = 0; i < frameCount; ++i) {
        BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame);
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    return chunk;
}

// The straightforward algorithm: check, consume one frame, move the remainder, repeat.
class MovingReassembler {
public:
    explicit MovingReassembler(FrameReassembler& decoder) : m_decoder(decoder) {}
    void feed(const std::uint8_t* bytes, int n)
    {
        std::memcpy(m_buffer + m_index, bytes, static_cast<std::size_t>(n));
        m_index += n;
        while (m_index >= 20 && ReadLittleEndian32(m_buffer) == FRAME_MAGIC) {
            const auto length = static_cast<int>(ReadLittleEndian32(m_buffer + 4));
            if (length <= 0 || m_index - 20 < length)
                break;
            if (FrameChecksum({m_buffer + 20, static_cast<std::size_t>(length)}) == ReadLittleEndian32(m_buffer + 8))
                m_decoder.FeedBytes(m_buffer, 20 + length); // decode and deliver exactly as the real one
            m_index -= 20 + length;
            std::memmove(m_buffer, m_buffer + 20 + length, static_cast<std::size_t>(m_index));
        }
    }

private:
    FrameReassembler& m_decoder;
    std::uint8_t m_buffer[FrameReassembler::BUFFER_SIZE]{};
    int m_index = 0;
};

FrameReassembler quietReassembler(std::size_t& delivered)
{
    FrameReassembler reassembler([&delivered](std::u16string_view text) { delivered += text.size(); });
    return reassembler;
}

void BM_FeedBytes(benchmark::State& state)
{
    const auto chunk = chunkOfFrames(static_cast<int>(state.range(0)));
    std::size_t delivered = 0;
    FrameReassembler reassembler = quietReassembler(delivered);
    for (auto _ : state)
        reassembler.FeedBytes(chunk.data(), static_cast<int>(chunk.size()));
    benchmark::DoNotOptimize(delivered);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

void BM_MoveAfterEveryFrame(benchmark::State& state)
{
    const auto chunk = chunkOfFrames(static_cast<int>(state.range(0)));
    std::size_t delivered = 0;
    FrameReassembler decoder = quietReassembler(delivered);
    MovingReassembler reassembler(decoder);
    for (auto _ : state)
        reassembler.feed(chunk.data(), static_cast<int>(chunk.size()));
    benchmark::DoNotOptimize(delivered);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

BENCHMARK(BM_FeedBytes)->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(BM_MoveAfterEveryFrame)->Arg(1)->Arg(16)->Arg(64);
VELMORA_RATIO("BM_FeedBytes/1", "BM_MoveAfterEveryFrame/1", 1.2);
VELMORA_RATIO("BM_FeedBytes/16", "BM_MoveAfterEveryFrame/16", 1.2);
VELMORA_RATIO("BM_FeedBytes/64", "BM_MoveAfterEveryFrame/64", 1.2);

} // namespace
