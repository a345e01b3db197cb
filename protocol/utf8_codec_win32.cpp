#include "utf8_codec.h"

#include <windows.h>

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

} // namespace

std::size_t DecodeUtf8(std::span<const std::uint8_t> utf8, char16_t* out, std::size_t capacity)
{
    if (utf8.empty())
        return 0;
    // Without MB_ERR_INVALID_CHARS, code page 65001 replaces ill-formed sequences with U+FFFD.
    const int written =
        ::MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(utf8.data()), static_cast<int>(utf8.size()),
                              reinterpret_cast<wchar_t*>(out), static_cast<int>(capacity));
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

std::int32_t NextUtf8CodePoint(std::span<const std::uint8_t> bytes, std::size_t* index)
{
    const std::size_t start = *index;
    const std::size_t length = sequenceLength(bytes[start]);
    // Whatever is ill-formed gives up its first byte only: the bytes after it are looked at afresh, and
    // a continuation byte never starts a sequence, so the result is the same as skipping the whole
    // ill-formed part at once.
    *index = start + 1;
    if (length == 0 || start + length > bytes.size())
        return -1;
    wchar_t units[2] = {};
    const int count =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(bytes.data() + start),
                              static_cast<int>(length), units, 2);
    if (count == 1) {
        *index = start + length;
        return static_cast<std::int32_t>(units[0]);
    }
    if (count == 2) {
        *index = start + length;
        return 0x10000 + ((static_cast<std::int32_t>(units[0]) - 0xD800) << 10) +
               (static_cast<std::int32_t>(units[1]) - 0xDC00);
    }
    return -1;
}
