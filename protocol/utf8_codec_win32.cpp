#include "utf8_codec.h"

#include <windows.h>

#include <algorithm>
#include <array>

namespace {

// The length of the sequence a lead byte starts; 0 for a byte no well-formed sequence starts with.
std::size_t sequenceLength(std::uint8_t lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// The UTF-16 units of one sequence, strictly judged by the system; 0 when it is ill-formed.
int decodeStrictly(const std::uint8_t* sequence, std::size_t length, wchar_t* units)
{
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(sequence),
                                 static_cast<int>(length), units, 2);
}

// How many bytes of an ill-formed sequence one U+FFFD stands for: its maximal subpart, the longest start
// of it that some continuation would make well-formed. From the second byte on, 0x80 continues any
// well-formed start, so a start is tried by padding it with 0x80 bytes.
std::size_t maximalSubpart(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t length)
{
    for (std::size_t count = std::min(length, bytes.size() - start) - 1; count >= 2; --count) {
        std::array<std::uint8_t, 4> padded{0x80, 0x80, 0x80, 0x80};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), count, padded.begin());
        wchar_t units[2];
        if (decodeStrictly(padded.data(), length, units) > 0)
            return count;
    }
    return 1;
}

} // namespace

std::int32_t NextUtf8CodePoint(std::span<const std::uint8_t> bytes, std::size_t* index)
{
    const std::size_t start = *index;
    const std::size_t length = sequenceLength(bytes[start]);
    if (length == 0) {
        *index = start + 1;
        return -1;
    }
    wchar_t units[2] = {};
    const int count = start + length <= bytes.size() ? decodeStrictly(bytes.data() + start, length, units) : 0;
    if (count == 0) {
        *index = start + maximalSubpart(bytes, start, length);
        return -1;
    }
    *index = start + length;
    if (count == 1)
        return static_cast<std::int32_t>(units[0]);
    return 0x10000 + ((static_cast<std::int32_t>(units[0]) - 0xD800) << 10) +
           (static_cast<std::int32_t>(units[1]) - 0xDC00);
}

std::size_t DecodeUtf8(std::span<const std::uint8_t> utf8, char16_t* out, std::size_t capacity)
{
    if (utf8.empty())
        return 0;
    // Well-formed text, nearly all of it, is decoded in one call.
    const int whole = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(utf8.data()),
                                            static_cast<int>(utf8.size()), reinterpret_cast<wchar_t*>(out),
                                            static_cast<int>(capacity));
    if (whole > 0)
        return static_cast<std::size_t>(whole);
    // NOTE: the system's own replacement counts U+FFFD differently from one version to the next; one per
    // maximal subpart is what Unicode recommends and what the Linux build shows.
    std::size_t written = 0;
    for (std::size_t i = 0; i < utf8.size() && written < capacity;) {
        const std::int32_t c = NextUtf8CodePoint(utf8, &i);
        if (c < 0) {
            out[written++] = u'\uFFFD';
        } else if (c < 0x10000) {
            out[written++] = static_cast<char16_t>(c);
        } else if (written + 1 < capacity) {
            out[written++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            break;
        }
    }
    return written;
}

std::string EncodeUtf8(std::u16string_view text)
{
    if (text.empty())
        return {};
    // Windows replaces lone surrogates with U+FFFD when no flags are given.
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
    return out;
}
