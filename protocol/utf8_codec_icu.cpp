#include "utf8_codec.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace {

// Up to this many bytes, DecodeUtf8 works inline.
constexpr std::size_t SHORT_TEXT = 64;

} // namespace

std::size_t DecodeUtf8(std::span<const std::uint8_t> utf8, char16_t* out, std::size_t capacity)
{
    constexpr UChar32 replacementCharacter = 0xFFFD;
    // Short texts, most replies, are decoded with ICU's inline macros: a call into the converter costs
    // more than a dozen characters. The result is the same: one U+FFFD for each maximal ill-formed part.
    if (utf8.size() <= SHORT_TEXT && utf8.size() <= capacity) {
        const auto length = static_cast<std::int32_t>(utf8.size());
        std::size_t written = 0;
        for (std::int32_t i = 0; i < length;) {
            const std::uint8_t* at = utf8.data() + i;
            UChar32 c = at[0];
            if (c < 0x80) {
                ++i;
            } else if (i + 2 < length && (c & 0xF0) == 0xE0 && U8_IS_VALID_LEAD3_AND_T1(c, at[1]) &&
                       U8_IS_TRAIL(at[2])) {
                // Three bytes, as every Chinese character takes: put together without the general path.
                c = ((c & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
                i += 3;
            } else {
                U8_NEXT(utf8.data(), i, length, c);
                if (c < 0)
                    c = replacementCharacter;
            }
            // Each byte gives at most one unit (four bytes give two), so capacity is never passed.
            if (c <= 0xFFFF) {
                out[written++] = static_cast<char16_t>(c);
            } else {
                out[written++] = static_cast<char16_t>(U16_LEAD(c));
                out[written++] = static_cast<char16_t>(U16_TRAIL(c));
            }
        }
        return written;
    }
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out), static_cast<std::int32_t>(capacity), &written,
                         reinterpret_cast<const char*>(utf8.data()), static_cast<std::int32_t>(utf8.size()),
                         replacementCharacter, nullptr, &status);
    return U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0;
}

std::int32_t NextUtf8CodePoint(std::span<const std::uint8_t> bytes, std::size_t* index)
{
    auto position = static_cast<std::int32_t>(*index);
    UChar32 c = 0;
    U8_NEXT(bytes.data(), position, static_cast<std::int32_t>(bytes.size()), c);
    *index = static_cast<std::size_t>(position);
    return c;
}

std::string EncodeUtf8(std::u16string_view text)
{
    constexpr UChar32 replacementCharacter = 0xFFFD;
    // Each UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair, two units, takes four).
    std::string out(text.size() * 3, '\0');
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &written,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<std::int32_t>(text.size()),
                       replacementCharacter, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
    return out;
}
