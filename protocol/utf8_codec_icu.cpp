#include "utf8_codec.h"

#include "wide_scan.h"

#include <bit>
#include <climits>
#include <cstring>

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace {

constexpr UChar32 REPLACEMENT_CHARACTER = 0xFFFD;

// The code point of the three-byte sequence in the low 24 bits of word (first byte lowest).
constexpr std::uint32_t threeByteCodePoint(std::uint64_t word)
{
    return static_cast<std::uint32_t>(((word & 0x0F) << 12) | ((word >> 2) & 0x0FC0) | ((word >> 16) & 0x3F));
}

// Not an overlong form and not a surrogate: what U8_IS_VALID_LEAD3_AND_T1 checks, on the code point.
constexpr bool isThreeByteScalar(std::uint32_t c)
{
    return c >= 0x800 && (c & 0xF800) != 0xD800;
}

std::uint64_t load64(const std::uint8_t* bytes)
{
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Decodes the character at bytes[*i] (moving *i past it) into out[*written...]: ASCII and three-byte
// characters straight, anything else by ICU's U8_NEXT, so an ill-formed part becomes one U+FFFD.
inline void decodeOne(const std::uint8_t* bytes, std::int32_t length, std::int32_t* i, char16_t* out,
                      std::size_t* written)
{
    const std::uint8_t* at = bytes + *i;
    UChar32 c = at[0];
    if (c < 0x80) {
        ++*i;
    } else if (*i + 2 < length && (c & 0xF0) == 0xE0 && U8_IS_VALID_LEAD3_AND_T1(c, at[1]) && U8_IS_TRAIL(at[2])) {
        c = ((c & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
        *i += 3;
    } else {
        U8_NEXT(bytes, *i, length, c);
        if (c < 0)
            c = REPLACEMENT_CHARACTER;
    }
    if (c <= 0xFFFF) {
        out[(*written)++] = static_cast<char16_t>(c);
    } else {
        out[(*written)++] = static_cast<char16_t>(U16_LEAD(c));
        out[(*written)++] = static_cast<char16_t>(U16_TRAIL(c));
    }
}

// Up to this many bytes a text is decoded a character at a time: the runs below pay off only on
// longer ones.
constexpr std::int32_t SHORT_TEXT = 64;

} // namespace

std::size_t DecodeUtf8(std::span<const std::uint8_t> utf8, char16_t* out, std::size_t capacity)
{
    // Decoded inline: a call into the converter costs more than a short reply, and its general loop is
    // several times slower than the runs below on Chinese text. Every character that is not ASCII or
    // three bytes goes through ICU's U8_NEXT, so the result is the converter's. Each byte gives at most
    // one unit (four bytes give two), so capacity >= utf8.size() is never passed; with less, or on a host
    // that reads words the other way round, the converter does it all and says when the text does not fit.
    if (utf8.size() > capacity || utf8.size() > static_cast<std::size_t>(INT32_MAX) ||
        std::endian::native != std::endian::little) {
        std::int32_t written = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out), static_cast<std::int32_t>(capacity), &written,
                             reinterpret_cast<const char*>(utf8.data()), static_cast<std::int32_t>(utf8.size()),
                             REPLACEMENT_CHARACTER, nullptr, &status);
        return U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0;
    }
    const std::uint8_t* bytes = utf8.data();
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::size_t written = 0;
    std::int32_t i = 0;
    if (length <= SHORT_TEXT) {
        if (length >= 16 && (bytes[0] & 0xF0) == 0xE0 && WideScanAvailable()) {
            i = static_cast<std::int32_t>(WideDecodeThreeByteRun(bytes, utf8.size(), out));
            written = static_cast<std::size_t>(i / 3);
        }
        while (i < length)
            decodeOne(bytes, length, &i, out, &written);
        return written;
    }
    const bool wide = WideScanAvailable();
    while (i < length) {
        // ASCII eight bytes a read.
        for (; i + 8 <= length; i += 8) {
            const std::uint64_t word = load64(bytes + i);
            if ((word & 0x8080808080808080ULL) != 0)
                break;
            for (int k = 0; k < 8; ++k)
                out[written + static_cast<std::size_t>(k)] = static_cast<char16_t>((word >> (8 * k)) & 0xFF);
            written += 8;
        }
        // Three-byte characters four at a time where the processor can, then two a read: leads 1110xxxx,
        // trails 10xxxxxx.
        if (wide && i + 16 <= length && (bytes[i] & 0xF0) == 0xE0) {
            const auto taken = static_cast<std::int32_t>(
                WideDecodeThreeByteRun(bytes + i, static_cast<std::size_t>(length - i), out + written));
            i += taken;
            written += static_cast<std::size_t>(taken / 3);
        }
        for (; i + 8 <= length; i += 6) {
            const std::uint64_t word = load64(bytes + i);
            if ((word & 0xC0C0F0C0C0F0ULL) != 0x8080E08080E0ULL)
                break;
            const std::uint32_t first = threeByteCodePoint(word);
            const std::uint32_t second = threeByteCodePoint(word >> 24);
            if (!isThreeByteScalar(first) || !isThreeByteScalar(second))
                break;
            out[written] = static_cast<char16_t>(first);
            out[written + 1] = static_cast<char16_t>(second);
            written += 2;
        }
        if (i < length)
            decodeOne(bytes, length, &i, out, &written);
    }
    return written;
}

std::int32_t NextUtf8CodePoint(std::span<const std::uint8_t> bytes, std::size_t* index)
{
    auto position = static_cast<std::int32_t>(*index);
    UChar32 c = 0;
    // Needs *index below bytes.size() on entry. The macro advances position itself: E2 82 cut off
    // at the end gives -1 and moves it by 2.
    U8_NEXT(bytes.data(), position, static_cast<std::int32_t>(bytes.size()), c);
    *index = static_cast<std::size_t>(position);
    return c;
}

std::string EncodeUtf8(std::u16string_view text)
{
    // Each UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair, two units, takes four).
    std::string out(text.size() * 3, '\0');
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &written,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<std::int32_t>(text.size()),
                       REPLACEMENT_CHARACTER, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
    return out;
}
