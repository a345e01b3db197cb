/*
 * Converts between UTF-16 and a named charset through ICU, and picks the name that stands for the
 * locale's own. Each conversion opens its own converter, sizes the output for the worst case,
 * converts in one call and trims to the length ICU reports. The converter is closed on every
 * return path.
 */
#include "hex_converters.h"

// The narrow character sets on Linux: the locale's, as nl_langinfo names it, converted by ICU.

#include <cstring>
#include <langinfo.h>
#include <memory>

#include <unicode/ucnv.h>

namespace {

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter openConverter(const char* charset)
{
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(charset, &status));
    // ICU warnings, such as an ambiguous alias, do not count as failure, so the converter is still
    // used.
    if (U_FAILURE(status))
        return nullptr;
    return converter;
}

} // namespace

std::string SystemNarrowCharset()
{
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
        std::strcmp(codeset, "ASCII") == 0 || std::strcmp(codeset, "US-ASCII") == 0)
        return "UTF-8";
    // Returned as a string of its own, since a later nl_langinfo or setlocale call may overwrite
    // the buffer.
    return codeset;
}

std::optional<std::string> ToNarrow(std::u16string_view text, const char* charset)
{
    const Converter converter = openConverter(charset);
    if (!converter)
        return std::nullopt;
    // The macro adds ten units of headroom for shift sequences: 3 units at 3 bytes each reserve 39
    // bytes, not 9.
    std::string out(UCNV_GET_MAX_BYTES_FOR_STRING(text.size(), ucnv_getMaxCharSize(converter.get())), '\0');
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written =
        ucnv_fromUChars(converter.get(), out.data(), static_cast<std::int32_t>(out.size()),
                        reinterpret_cast<const UChar*>(text.data()), static_cast<std::int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::u16string> FromNarrow(std::string_view bytes, const char* charset)
{
    const Converter converter = openConverter(charset);
    if (!converter)
        return std::nullopt;
    // Every byte decodes to at most two UTF-16 units.
    std::u16string out(2 * bytes.size() + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written =
        ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()),
                      bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // The reported length leaves out the terminating zero, for which the extra unit was reserved.
    out.resize(static_cast<std::size_t>(written));
    return out;
}
