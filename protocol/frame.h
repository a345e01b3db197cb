#pragma once

// The wire frame that both directions use: a 20-byte header (magic, payload length, byte-sum checksum,
// eight reserved bytes, every integer little-endian) followed by the payload's UTF-8 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

inline constexpr std::uint32_t FRAME_MAGIC = 0x20189618;
inline constexpr std::size_t FRAME_HEADER_SIZE = 20;

// The sender builds each frame in a buffer of this size, which bounds what one command can carry.
inline constexpr std::size_t FRAME_BUFFER_SIZE = 4096;
inline constexpr std::size_t MAX_SEND_PAYLOAD = FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE;

// Why bytes where a frame must start are not one.
enum class DiscardReason {
    WrongMagic,  // the bytes where a frame must start are not the magic
    BadLength,   // length 0, negative, or more than the reader can ever hold
    BadChecksum, // a header whose payload fails its checksum and whose claimed length holds a frame magic
    Truncated,   // the start of a frame still held when the connection ended
};

struct FrameHeader {
    static constexpr std::size_t MAGIC_OFFSET = 0;
    static constexpr std::size_t LENGTH_OFFSET = 4;
    static constexpr std::size_t CHECKSUM_OFFSET = 8;
    static constexpr std::size_t RESERVED_OFFSET = 12;

    std::uint32_t magic = FRAME_MAGIC;
    std::int32_t length = 0;
    std::uint32_t checksum = 0;
    std::array<std::uint8_t, 8> reserved{};

    // Byte order on the wire is fixed, whatever the host's.
    void encode(std::span<std::uint8_t, FRAME_HEADER_SIZE> out) const;
    static FrameHeader decode(std::span<const std::uint8_t, FRAME_HEADER_SIZE> in);

    // Whether a frame can start with this header, for a reader that takes payloads of minPayload to
    // maxPayload bytes: nullopt when it can, otherwise why not. The checksum is judged only once the
    // payload is in. The console takes no empty payload; a reader of what the console sends must.
    // Inline: the reassembler asks it once per frame.
    std::optional<DiscardReason> check(std::int32_t maxPayload, std::int32_t minPayload = 1) const
    {
        if (magic != FRAME_MAGIC)
            return DiscardReason::WrongMagic;
        if (length < minPayload || length > maxPayload)
            return DiscardReason::BadLength;
        return std::nullopt;
    }

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// One wording for each reason, for transcripts and reports.
const char* describe(DiscardReason reason);
// "bad checksum: frame says 0x0000017C, payload sums to 0x00000126"
std::string describeBadChecksum(std::uint32_t received, std::uint32_t computed);

inline std::uint32_t ReadLittleEndian32(const std::uint8_t* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}
void WriteLittleEndian32(std::uint8_t* bytes, std::uint32_t value);

// Sum of the payload bytes taken as unsigned values, wrapping at 32 bits.
std::uint32_t FrameChecksum(std::span<const std::uint8_t> payload);

// Writes header and payload into out and returns the frame's size (payload size + 20), or 0 when out is
// too small to hold it; nothing is written then.
std::size_t BuildFrame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
