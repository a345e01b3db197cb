#pragma once

// Frame bytes for tests, built with the project's own encoder so tests speak exactly what the console does.

#include "frame.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace testframes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frameOf(std::string_view payload)
{
    Bytes out(FRAME_HEADER_SIZE + payload.size());
    BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, out);
    return out;
}

inline Bytes withLength(Bytes frame, std::int32_t length)
{
    WriteLittleEndian32(frame.data() + FrameHeader::LENGTH_OFFSET, static_cast<std::uint32_t>(length));
    return frame;
}

inline Bytes withBadChecksum(Bytes frame)
{
    frame[FrameHeader::CHECKSUM_OFFSET] ^= 0x5A;
    return frame;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace testframes
