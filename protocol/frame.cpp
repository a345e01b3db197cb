/*
 * Converts frame headers to and from wire bytes, sums payloads and assembles whole frames.
 * BuildFrame checks the sizes, takes the sum from FrameChecksum, fills a FrameHeader and lets
 * encode write it ahead of the payload. decode only reads the fields back: judging them is left to
 * FrameHeader::check and to the caller that compares checksums.
 */
#include "frame.h"

#include "wide_scan.h"

#include <algorithm>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Shifting gives the same byte order on any host: FRAME_MAGIC, 0x20189618, goes out as 18 96 18
// 20.
void WriteLittleEndian32(std::uint8_t* bytes, std::uint32_t value)
{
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
    // The cast keeps the bit pattern, so FF FF FF FF becomes -1 and check() refuses it as
    // BadLength.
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
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about a reason left without wording.
    return "unknown reason";
}

std::string describeBadChecksum(std::uint32_t received, std::uint32_t computed)
{
    // The text always takes 63 characters and a terminator, so it is never cut.
    char text[80];
    std::snprintf(text, sizeof text, "bad checksum: frame says 0x%08X, payload sums to 0x%08X", received, computed);
    return text;
}

std::uint32_t FrameChecksum(std::span<const std::uint8_t> payload)
{
    std::uint64_t sum = 0;
    std::size_t i = 0;
    if (payload.size() >= 128 && WideScanAvailable())
        i = WideSumBytes(payload.data(), payload.size(), &sum);
#if defined(__SSE2__)
    // Sixteen bytes a step summed by the unit made for it (each half's bytes into one 64-bit lane):
    // the compiler's own vectorised loop widens every byte to 32 bits first, at a quarter the speed.
    // 2 lanes of 64 bits do not overflow below 2^56 bytes.
    const __m128i none = _mm_setzero_si128();
    __m128i sums = none;
    // Each loop goes on from the i the last one left: 100 bytes are one step of 64, two of 16 and
    // four single bytes.
    for (; i + 64 <= payload.size(); i += 64) {
        const auto* at = reinterpret_cast<const __m128i*>(payload.data() + i);
        const __m128i a = _mm_sad_epu8(_mm_loadu_si128(at), none);
        const __m128i b = _mm_sad_epu8(_mm_loadu_si128(at + 1), none);
        const __m128i c = _mm_sad_epu8(_mm_loadu_si128(at + 2), none);
        const __m128i d = _mm_sad_epu8(_mm_loadu_si128(at + 3), none);
        sums = _mm_add_epi64(sums, _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d)));
    }
    for (; i + 16 <= payload.size(); i += 16)
        sums = _mm_add_epi64(sums,
                             _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(payload.data() + i)), none));
    // Added, not assigned, since sum may already hold what WideSumBytes counted.
    sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < payload.size(); ++i)
        sum += payload[i];
    // The sum is taken modulo 2^32, as the header holds it.
    return static_cast<std::uint32_t>(sum);
}

std::size_t BuildFrame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out)
{
    const std::size_t frameSize = FRAME_HEADER_SIZE + payload.size();
    // Tested before anything is written; the length field is a signed 32-bit integer, hence the
    // upper bound.
    if (payload.size() > static_cast<std::size_t>(INT32_MAX) || out.size() < frameSize)
        return 0;
    FrameHeader header;
    header.length = static_cast<std::int32_t>(payload.size());
    header.checksum = FrameChecksum(payload);
    // Written before the payload is copied, so a payload lying in the first 20 bytes of out would
    // be overwritten.
    header.encode(out.first<FRAME_HEADER_SIZE>());
    std::copy(payload.begin(), payload.end(), out.begin() + FRAME_HEADER_SIZE);
    return frameSize;
}
