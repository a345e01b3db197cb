// Feeds arbitrary chunk sequences to the reassembler. AddressSanitizer catches any overrun of the
// receive buffer; the checks below catch a held count that leaves the buffer's range.

#include "frame_reassembler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    std::size_t delivered = 0;
    FrameReassembler reassembler([&delivered](std::u16string_view text) { delivered += text.size(); });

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
