// The same byte stream fed whole and in arbitrary splits must give the same frames, texts and count of
// discarded bytes: where TCP cuts a stream must never change what a reader sees. Resynchronising readers
// are held to this for any bytes; readers that find frames by position only for streams of frames, since
// after garbage they recover only where a read starts on a frame. Either way every byte is accounted
// for: the frames and bytes reported, in order, then the bytes still held, are the stream itself.

#include "frame_reassembler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Seen : FrameObserver {
    std::vector<std::string> events;
    std::size_t discarded = 0;
    std::vector<std::uint8_t> reported; // every byte reported, in order

    void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame) override
    {
        events.emplace_back("+" + std::string(frame.begin(), frame.end()));
        reported.insert(reported.end(), frame.begin(), frame.end());
    }
    void frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame, std::uint32_t) override
    {
        events.emplace_back("-" + std::string(frame.begin(), frame.end()));
        reported.insert(reported.end(), frame.begin(), frame.end());
    }
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason) override
    {
        discarded += bytes.size();
        reported.insert(reported.end(), bytes.begin(), bytes.end());
    }
};

struct Reading {
    Seen seen;
    std::vector<std::u16string> texts;
};

void read(const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& cuts, SyncMode mode,
          Reading& reading)
{
    FrameReassembler reassembler([&reading](std::u16string_view text) { reading.texts.emplace_back(text); });
    reassembler.setObserver(&reading.seen);
    reassembler.setSyncMode(mode);
    std::size_t begin = 0;
    for (std::size_t cut : cuts) {
        reassembler.FeedBytes(stream.data() + begin, static_cast<int>(cut - begin));
        begin = cut;
    }
    reassembler.FeedBytes(stream.data() + begin, static_cast<int>(stream.size() - begin));
    const auto held = reassembler.held();
    reading.seen.reported.insert(reading.seen.reported.end(), held.begin(), held.end());
}

// A stream of frames built from the input: payloads of the sizes it asks for, some with a bad checksum.
std::vector<std::uint8_t> framesFrom(FuzzedDataProvider& provider)
{
    std::vector<std::uint8_t> stream;
    const int count = provider.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < count && provider.remaining_bytes() > 0; ++i) {
        const auto length = provider.ConsumeIntegralInRange<std::size_t>(1, FrameReassembler::MAX_PAYLOAD);
        const auto payload = provider.ConsumeBytes<std::uint8_t>(length);
        if (payload.empty())
            break;
        std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
        BuildFrame(payload, frame);
        if (provider.ConsumeBool())
            frame[FrameHeader::CHECKSUM_OFFSET] ^= 1;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const bool resynchronise = provider.ConsumeBool();
    const auto cutCount = provider.ConsumeIntegralInRange<std::size_t>(0, 64);
    std::vector<std::size_t> cutPoints;
    for (std::size_t i = 0; i < cutCount; ++i)
        cutPoints.push_back(provider.ConsumeIntegral<std::uint16_t>());
    const std::vector<std::uint8_t> stream =
        resynchronise ? provider.ConsumeRemainingBytes<std::uint8_t>() : framesFrom(provider);

    std::vector<std::size_t> cuts;
    for (std::size_t point : cutPoints) {
        if (!stream.empty())
            cuts.push_back(point % (stream.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    const SyncMode mode = resynchronise ? SyncMode::Resynchronise : SyncMode::ByPosition;
    Reading whole;
    Reading split;
    read(stream, {}, mode, whole);
    read(stream, cuts, mode, split);
    if (whole.texts != split.texts || whole.seen.events != split.seen.events ||
        whole.seen.discarded != split.seen.discarded)
        std::abort();
    if (whole.seen.reported != stream || split.seen.reported != stream)
        std::abort();
    return 0;
}
