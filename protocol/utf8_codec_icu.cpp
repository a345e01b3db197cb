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
