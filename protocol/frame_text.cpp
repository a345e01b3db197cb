#include "frame_text.h"

#include "utf8_codec.h"
#include "wide_scan.h"

#include <cctype>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

void appendByteEscape(std::string& out, std::uint8_t byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// Appends c, escaped when it would break the line or the quoting.
void appendEscaped(std::string& out, char32_t c)
{
    switch (c) {
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\t': out += "\\t"; return;
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        appendByteEscape(out, static_cast<std::uint8_t>(c));
        return;
    }
    // C1 controls and the Unicode line and paragraph separators break lines too, in terminals and in
    // editors; as code points (not stray bytes) they read as \uXXXX.
    if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
        static constexpr char digits[] = "0123456789ABCDEF";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += digits[(c >> shift) & 0x0F];
        return;
    }
    // UTF-8 encoding of one code point.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

namespace {

// Printable ASCII that needs no escape: shown as it is.
constexpr bool isPlainByte(std::uint8_t byte)
{
    return byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"';
}

// True when no byte needs an escape or decoding (and so none is zero). Written without early exit so it
// vectorises: most payloads are plain text and are then copied whole.
bool isPlainText(std::span<const std::uint8_t> bytes)
{
    std::size_t i = 0;
    if (bytes.size() >= 64 && WideScanAvailable()) {
        bool plain = true;
        i = WidePlainCheck(bytes.data(), bytes.size(), &plain);
        if (!plain)
            return false;
    }
#if defined(__SSE2__)
    // Sixteen bytes a step, four steps at a time. Adding 0x60 moves 0x20..0x7E to 0x80..0xDE, which as
    // signed bytes are exactly those below -33: one compare tells printable ASCII from everything else.
    const __m128i shift = _mm_set1_epi8(0x60);
    const __m128i limit = _mm_set1_epi8(static_cast<char>(0xDF));
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    __m128i printable = _mm_set1_epi8(-1);
    __m128i quoting = _mm_setzero_si128();
    const auto step = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
        printable = _mm_and_si128(printable, _mm_cmplt_epi8(_mm_add_epi8(v, shift), limit));
        quoting = _mm_or_si128(quoting, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    for (; i + 64 <= bytes.size(); i += 64) {
        step(i);
        step(i + 16);
        step(i + 32);
        step(i + 48);
    }
    for (; i + 16 <= bytes.size(); i += 16)
        step(i);
    if (_mm_movemask_epi8(printable) != 0xFFFF || _mm_movemask_epi8(quoting) != 0)
        return false;
#endif
    unsigned other = 0;
    for (; i < bytes.size(); ++i)
        other |= static_cast<unsigned>(!isPlainByte(bytes[i]));
    return other == 0;
}

} // namespace

std::string PrintableText(std::span<const std::uint8_t> payload)
{
    std::string out;
    AppendPrintableText(out, payload);
    return out;
}

void AppendPrintableText(std::string& out, std::span<const std::uint8_t> payload)
{
    if (isPlainText(payload)) {
        out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
        return;
    }
    out.reserve(out.size() + payload.size());
    const auto* bytes = payload.data();
    const std::size_t length = payload.size();
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t byte = bytes[i];
        if (byte == 0)
            break;
        // Printable ASCII, nearly all of what devices send, needs no decoding and no escape: a run of it
        // is copied at once.
        if (isPlainByte(byte)) {
            std::size_t end = i + 1;
            while (end < length && isPlainByte(bytes[end]))
                ++end;
            out.append(reinterpret_cast<const char*>(bytes + i), static_cast<std::size_t>(end - i));
            i = end;
            continue;
        }
        const std::size_t start = i;
        const std::int32_t c = NextUtf8CodePoint(payload, &i);
        if (c < 0) {
            // Not UTF-8: each byte of the ill-formed sequence is shown as an escape.
            for (std::size_t k = start; k < i; ++k)
                appendByteEscape(out, bytes[k]);
            continue;
        }
        appendEscaped(out, static_cast<char32_t>(c));
    }
}

std::string PrintableText(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The decoder never leaves a lone surrogate; a pair becomes one code point.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        appendEscaped(out, c);
    }
    return out;
}

std::optional<std::string> UnescapeText(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            const std::string digits(text.substr(i + 1, 2));
            if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[1])))
                return std::nullopt;
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            i += 2;
            break;
        }
        default:
            out += '\\';
            out += text[i];
            break;
        }
    }
    return out;
}
