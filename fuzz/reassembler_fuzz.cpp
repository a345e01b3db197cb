// Feeds arbitrary chunk sequences to the reassembler, with every path switched on that a front end uses:
// the observer, the diagnostic line, the display pause (a sleeper that may ask to stop) and either sync
// mode. AddressSanitizer catches any overrun of the receive buffer; the checks below catch a held count
// that leaves the buffer's range or reports that do not add up.

#include "frame_reassembler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

class CheckingObserver : public FrameObserver {
public:
    void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override
    {
        check(header, frame);
        m_pendingText = true;
    }
    void frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame, std::uint32_t computed) override
    {
        check(header, frame);
        if (computed == header.checksum)
            std::abort();
    }
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason) override
    {
        if (bytes.empty() || bytes.size() > FrameReassembler::BUFFER_SIZE)
            std::abort();
    }
    // The text of an accepted frame follows its report, and only then.
    void textArrived()
    {
        if (!m_pendingText)
            std::abort();
        m_pendingText = false;
    }

private:
    static void check(const FrameHeader& header, std::span<const std::uint8_t> frame)
    {
        if (header.check(FrameReassembler::MAX_PAYLOAD) ||
            frame.size() != FRAME_HEADER_SIZE + static_cast<std::size_t>(header.length))
            std::abort();
    }
    bool m_pendingText = false;
};

std::FILE* nullStream()
{
    static std::FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    CheckingObserver observer;
    FrameReassembler reassembler([&observer](std::u16string_view) { observer.textArrived(); });
    reassembler.setObserver(&observer);
    reassembler.setSyncMode(provider.ConsumeBool() ? SyncMode::Resynchronise : SyncMode::ByPosition);
    if (provider.ConsumeBool()) {
        reassembler.setDiagnosticStream(nullStream());
        reassembler.setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
        const std::uint8_t stopAfter = provider.ConsumeIntegral<std::uint8_t>();
        int pauses = 0;
        reassembler.setSleeper(
            [stopAfter, pauses](std::chrono::milliseconds) mutable { return ++pauses != stopAfter; });
    }

    while (provider.remaining_bytes() > 0) {
        const auto chunkSize = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
        const auto chunk = provider.ConsumeBytes<std::uint8_t>(chunkSize);
        if (chunk.empty())
            break;
        const int result = reassembler.FeedBytes(chunk.data(), static_cast<int>(chunk.size()));
        if (result != 0 && result != -1)
            std::abort();
        if (reassembler.index() < 0 || reassembler.index() > static_cast<std::int32_t>(FrameReassembler::BUFFER_SIZE))
            std::abort();
    }
    return 0;
}
