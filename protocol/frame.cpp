/*
 * Turns frame headers and payloads into wire bytes and back, and words the reasons for rejecting
 * them. BuildFrame sums the payload, then encodes a header carrying that sum and copies the
 * payload behind it. Nothing here keeps state, and decoding judges nothing: FrameHeader::check and
 * a comparison with FrameChecksum do that.
 */
#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

void WriteLittleEndian32(std::uint8_t* bytes, std::uint32_t value)
{
    // Shifting gives the same order on any host: 0x20189618 becomes 18 96 18 20.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void FrameHeader::encode(std::span<std::uint8_t, FRAME_HEADER_SIZE> out) const
{
    WriteLittleEndian32(&out[MAGIC_OFFSET], magic);
    WriteLittleEndian32(&out[LENGTH_OFFSET], static_cast<std::uint32_t>(length));
    WriteLittleEndian32(&out[CHECKSUM_OFFSET], checksum);
    std::copy(reserved.begin(), reserved.end(), &out[RESERVED_OFFSET]);
}

FrameHeader FrameHeader::decode(std::span<const std::uint8_t, FRAME_HEADER_SIZE> in)
{
    FrameHeader header;
    header.magic = ReadLittleEndian32(&in[MAGIC_OFFSET]);
    // The length is signed, so bytes FF FF FF FF read as -1, which check refuses as BadLength.
    header.length = static_cast<std::int32_t>(ReadLittleEndian32(&in[LENGTH_OFFSET]));
    header.checksum = ReadLittleEndian32(&in[CHECKSUM_OFFSET]);
    std::copy_n(&in[RESERVED_OFFSET], header.reserved.size(), header.reserved.begin());
    return header;
}

const char* describe(DiscardReason reason)
{
    switch (reason) {
    case DiscardReason::WrongMagic: return "no frame magic where a frame must start";
    case DiscardReason::BadLength: return "length field out of range";
    case DiscardReason::BadChecksum: return "bad checksum, and a frame magic inside the length it claims";
    case DiscardReason::Truncated: return "the connection ended inside a frame";
    }
    // Reached only by a value outside the enumerators.
    return "unknown reason";
}

std::string describeBadChecksum(std::uint32_t received, std::uint32_t computed)
{
    // The text is always 63 characters, plus its terminator.
    char text[80];
    std::snprintf(text, sizeof text, "bad checksum: frame says 0x%08X, payload sums to 0x%08X", received, computed);
    return text;
}

std::uint32_t FrameChecksum(std::span<const std::uint8_t> payload)
{
    // The unsigned 32-bit start value sets the sum's type; "OK" gives 0x4F + 0x4B = 0x9A.
    return std::accumulate(payload.begin(), payload.end(), std::uint32_t{0},
                           [](std::uint32_t sum, std::uint8_t byte) { return sum + byte; });
}

std::size_t BuildFrame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out)
{
    const std::size_t frameSize = FRAME_HEADER_SIZE + payload.size();
    // A larger payload would not fit the signed length field.
    if (payload.size() > static_cast<std::size_t>(INT32_MAX) || out.size() < frameSize)
        return 0;
    FrameHeader header;
    header.length = static_cast<std::int32_t>(payload.size());
    header.checksum = FrameChecksum(payload);
    header.encode(out.first<FRAME_HEADER_SIZE>());
    std::copy(payload.begin(), payload.end(), out.begin() + FRAME_HEADER_SIZE);
    return frameSize;
}
