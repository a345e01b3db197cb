#include "frame_reassembler.h"

#include "utf8_codec.h"
#include "wide_scan.h"

#include <algorithm>
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t HEADER_PREFIX_TO_JUDGE = 8; // magic and length

bool isMagicPrefix(std::span<const std::uint8_t> bytes)
{
    std::array<std::uint8_t, 4> magic{};
    WriteLittleEndian32(magic.data(), FRAME_MAGIC);
    const std::size_t count = std::min(bytes.size(), magic.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count), magic.begin());
}

} // namespace

FrameReassembler::FrameReassembler(TextSink sink, std::size_t bufferSize)
    : m_recvBuf(std::max(bufferSize, FRAME_HEADER_SIZE + 1)), m_text(m_recvBuf.size()), m_sink(std::move(sink)),
      m_sleep([](std::chrono::milliseconds pause) {
          std::this_thread::sleep_for(pause);
          return true;
      })
{}

int FrameReassembler::FeedBytes(const std::uint8_t* bytes, int n)
{
    if (bytes == nullptr || n <= 0)
        return 0;
    int result = 0;
    m_stopped = false;
    auto remaining = static_cast<std::size_t>(n);
    // A chunk that does not fit behind the held bytes is taken in parts: fill the buffer, take the frames
    // off, then go on with the rest. A full buffer always holds a complete frame or gets discarded, so
    // every round makes room.
    while (remaining > 0) {
        const std::size_t room = m_recvBuf.size() - static_cast<std::size_t>(m_index);
        const std::size_t part = std::min(remaining, room);
        // With nothing held, the frames are read where they lie and only an unfinished one is copied;
        // otherwise the part joins what is held. Either way the same bytes are judged the same way.
        const std::uint8_t* base = bytes;
        if (m_index > 0) {
            std::memcpy(m_recvBuf.data() + m_index, bytes, part);
            base = m_recvBuf.data();
        }
        m_index += static_cast<std::int32_t>(part);
        bytes += part;
        remaining -= part;
        if (takeFrames(base) < 0)
            result = -1;
        if (m_stopped) {
            m_index = 0;
            break;
        }
    }
    return result;
}

int FrameReassembler::takeFrames(const std::uint8_t* base)
{
    int result = 0;
    std::size_t start = 0;
    while (m_index > 0) {
        const std::span<const std::uint8_t> held{base + start, static_cast<std::size_t>(m_index)};
        // A header that is not complete yet is judged only on the bytes that are there, so a frame that
        // TCP splits inside its header survives.
        if (held.size() < HEADER_PREFIX_TO_JUDGE) {
            if (isMagicPrefix(held)) {
                keepFrom(base, start);
                return result;
            }
            start += dropUnframed(base, start, DiscardReason::WrongMagic);
            result = -1;
            continue;
        }
        // Magic and length decide whether a frame starts here; the rest of the header can wait.
        FrameHeader leading;
        leading.magic = ReadLittleEndian32(held.data());
        leading.length = static_cast<std::int32_t>(ReadLittleEndian32(held.data() + FrameHeader::LENGTH_OFFSET));
        if (const auto reason = leading.check(maxPayload(), m_minPayload)) {
            start += dropUnframed(base, start, *reason);
            result = -1;
            continue;
        }
        const std::int32_t length = leading.length;
        if (held.size() < FRAME_HEADER_SIZE + static_cast<std::size_t>(length)) {
            keepFrom(base, start);
            return result;
        }

        const std::uint32_t claimed = ReadLittleEndian32(held.data() + FrameHeader::CHECKSUM_OFFSET);
        const auto payload = held.subspan(FRAME_HEADER_SIZE, static_cast<std::size_t>(length));
        const auto frame = held.first(FRAME_HEADER_SIZE + payload.size());
        // Without decoding only the checksum is needed, which the scan's text-widening loop would cost.
        const PayloadScan scan = m_decodesText ? scanPayload(payload) : PayloadScan{FrameChecksum(payload), 0, true};
        const std::uint32_t checksum = scan.checksum;
        if (checksum != claimed && m_syncMode == SyncMode::Resynchronise) {
            // A header that lies about its length would take the frames inside that length with it: the
            // search for the next frame starts right after this one's magic instead.
            if (const std::size_t next = nextMagicWithin(frame, FrameHeader::LENGTH_OFFSET); next < frame.size()) {
                start += next;
                m_index -= static_cast<std::int32_t>(next);
                result = -1;
                if (m_observer != nullptr)
                    m_observer->bytesDiscarded(frame.first(next), DiscardReason::BadChecksum);
                continue;
            }
        }
        // The whole header is decoded only for an observer, which takes it.
        if (checksum == claimed) {
            if (m_observer != nullptr)
                m_observer->frameAccepted(FrameHeader::decode(held.first<FRAME_HEADER_SIZE>()), frame);
            deliverText(payload, scan);
            if (m_displayPause.count() > 0)
                m_stopped = !pauseAfterFrame();
        } else if (m_observer != nullptr) {
            m_observer->frameRejected(FrameHeader::decode(held.first<FRAME_HEADER_SIZE>()), frame, checksum);
        }

        start += frame.size();
        m_index -= static_cast<std::int32_t>(frame.size());
        // Through the stream's own buffering: a system call per frame would cost more than the frame.
        // Whoever owns the stream flushes it (a terminal's stdout flushes each line by itself).
        if (m_diagnostics != nullptr)
            writeIndexLine();
        if (m_stopped)
            return result;
    }
    return result;
}

void FrameReassembler::writeIndexLine()
{
    // "m_index N \r\n", put together by hand: parsing a printf format costs more than a small frame.
    char line[32] = "m_index ";
    constexpr std::size_t prefix = 8;
    const auto written = std::to_chars(line + prefix, line + sizeof line - 3, m_index);
    std::memcpy(written.ptr, " \r\n", 3);
    std::fwrite(line, 1, static_cast<std::size_t>(written.ptr + 3 - line), m_diagnostics);
}

bool FrameReassembler::pauseAfterFrame()
{
    return !m_sleep || m_sleep(m_displayPause);
}

std::size_t FrameReassembler::nextMagicWithin(std::span<const std::uint8_t> bytes, std::size_t from)
{
    for (std::size_t offset = from; offset < bytes.size(); ++offset) {
        if (isMagicPrefix(bytes.subspan(offset)))
            return offset;
    }
    return bytes.size();
}

std::size_t FrameReassembler::dropUnframed(const std::uint8_t* base, std::size_t start, DiscardReason reason)
{
    const std::span<const std::uint8_t> held{base + start, static_cast<std::size_t>(m_index)};
    std::size_t count = held.size();
    if (m_syncMode == SyncMode::Resynchronise) {
        // A frame may begin at the next magic: after the first byte for wrong magic, after the magic and
        // length judged for a bad length. A magic cut off at the end of what is held is kept as well.
        // NOTE: the skip must not depend on how much is held, or frames found would depend on where TCP
        // happened to cut the stream.
        const std::size_t skip = reason == DiscardReason::WrongMagic ? 1 : HEADER_PREFIX_TO_JUDGE;
        for (std::size_t offset = skip; offset < held.size(); ++offset) {
            if (isMagicPrefix(held.subspan(offset))) {
                count = offset;
                break;
            }
        }
    }
    m_index -= static_cast<std::int32_t>(count);
    if (m_observer != nullptr)
        m_observer->bytesDiscarded(held.first(count), reason);
    return count;
}

void FrameReassembler::keepFrom(const std::uint8_t* base, std::size_t start)
{
    if (base + start != m_recvBuf.data())
        std::memmove(m_recvBuf.data(), base + start, static_cast<std::size_t>(m_index));
}

inline FrameReassembler::PayloadScan FrameReassembler::scanPayload(std::span<const std::uint8_t> payload)
{
    // One pass sums the payload, widens it for the common case of plain ASCII text ("MCU+", "OK"), where
    // each byte is its own UTF-16 unit, and notes any byte that is not ASCII and any zero byte.
    std::uint32_t sum = 0;
    bool highBit = false;
    bool zero = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Short payloads (the common commands and replies) sixteen bytes a step, reduced once at the end:
    // the compiler's vectorised loop below spends most of a 16-byte payload in its set-up and
    // reductions, and wins only on long ones.
    if (payload.size() < 16) {
        // Shorter than a step ("OK", one byte): no vector set-up or reduction at all. The loop is the
        // same as the tail's below, kept apart: one shared tail made one-byte payloads 20 % slower.
        for (; i < payload.size(); ++i) {
            const std::uint8_t byte = payload[i];
            sum += byte;
            highBit |= byte >= 0x80;
            zero |= byte == 0;
            m_text[i] = byte;
        }
    } else if (payload.size() < 128) {
        const __m128i none = _mm_setzero_si128();
        __m128i sums = none;
        int highBits = 0;
        int zeros = 0;
        for (; i + 16 <= payload.size(); i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload.data() + i));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, none));
            highBits |= _mm_movemask_epi8(bytes);
            zeros |= _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, none));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(m_text.data() + i), _mm_unpacklo_epi8(bytes, none));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(m_text.data() + i + 8), _mm_unpackhi_epi8(bytes, none));
        }
        sum = static_cast<std::uint32_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
        highBit = highBits != 0;
        zero = zeros != 0;
        for (; i < payload.size(); ++i) {
            const std::uint8_t byte = payload[i];
            sum += byte;
            highBit |= byte >= 0x80;
            zero |= byte == 0;
            m_text[i] = byte;
        }
    } else if (WideScanAvailable()) {
        // Long payloads 32 bytes a step where the processor has AVX2.
        std::uint64_t wideSum = 0;
        i = WideScanPayload(payload.data(), payload.size(), m_text.data(), &wideSum, &highBit, &zero);
        sum = static_cast<std::uint32_t>(wideSum);
    }
#endif
    if (i < payload.size()) {
        // Written without early exits so the compiler vectorises it.
        std::uint8_t seen = 0;
        std::uint8_t smallest = 0xFF; // a zero byte makes it 0
        for (; i < payload.size(); ++i) {
            const std::uint8_t byte = payload[i];
            sum += byte;
            seen |= byte;
            smallest = std::min(smallest, byte);
            m_text[i] = byte;
        }
        highBit = highBit || (seen & 0x80) != 0;
        zero = zero || smallest == 0;
    }
    PayloadScan scan;
    scan.checksum = sum;
    scan.textBytes = payload.size();
    scan.ascii = !highBit;
    if (zero) {
        // The text ends at the payload's first zero byte; only the bytes before it count as text.
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
        scan.textBytes = static_cast<std::size_t>(end - payload.data());
        scan.ascii = std::all_of(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(scan.textBytes),
                                 [](std::uint8_t byte) { return byte < 0x80; });
    }
    return scan;
}

inline void FrameReassembler::deliverText(std::span<const std::uint8_t> payload, const PayloadScan& scan)
{
    std::size_t unitCount = scan.textBytes; // widened by the scan already
    if (!scan.ascii) {
        // Each UTF-8 byte yields at most one UTF-16 unit, so the scratch buffer always suffices.
        unitCount = DecodeUtf8(payload.first(scan.textBytes), m_text.data(), m_text.size());
    }
    if (m_sink)
        m_sink(std::u16string_view{m_text.data(), unitCount});
}

int OnLinkData(void* user, const std::uint8_t* bytes, int n)
{
    if (user != nullptr)
        static_cast<ReassemblerOwner*>(user)->reassembler().FeedBytes(bytes, n);
    return 0;
}
