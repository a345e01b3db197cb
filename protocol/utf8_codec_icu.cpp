/*
 * Converts between UTF-8 and UTF-16 through ICU, substituting U+FFFD in whole strings but
 * reporting a negative value for a single ill-formed sequence.
 */
#include "utf8_codec.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>

std::size_t DecodeUtf8(std::span<const std::uint8_t> utf8, char16_t* out, std::size_t capacity)
{
    constexpr UChar32 replacementCharacter = 0xFFFD;
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out), static_cast<std::int32_t>(capacity), &written,
                         reinterpret_cast<const char*>(utf8.data()), static_cast<std::int32_t>(utf8.size()),
                         replacementCharacter, nullptr, &status);
    // Output that fills capacity exactly only draws ICU's not-terminated warning, which U_SUCCESS
    // accepts; one unit more is an overflow and gives 0.
    return U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0;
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
    constexpr UChar32 replacementCharacter = 0xFFFD;
    // Each UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair, two units, takes four).
    std::string out(text.size() * 3, '\0');
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &written,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<std::int32_t>(text.size()),
                       replacementCharacter, nullptr, &status);
    // Cuts the worst-case size to what was written: "A€" reserves 6 bytes and keeps 4.
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
    return out;
}
