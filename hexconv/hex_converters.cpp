/*
 * Turns hex digits into bytes and bytes into hex, leniently for the text conversions and strictly
 * in ParseHexBytes, and lays out dumps. Hex2AsciiText and Ascii2HexText share one path: narrow the
 * input to the charset, cut it at the first zero byte, run the chosen converter, cut again and
 * decode back. No state is kept between calls.
 */
#include "hex_converters.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// The digit value of c by range, in 8-bit arithmetic; anything outside 0..15 is a bad digit.
int digitValue(char c)
{
    // Bytes from 0x80 up turn negative and take the last branch. Even where the subtraction wraps,
    // the result misses 0..15: 0x80 is -128, and -176 wraps to 80.
    const auto value = static_cast<std::int8_t>(c);
    std::int8_t digit = 0;
    if (value > 0x60)
        digit = static_cast<std::int8_t>(value - 87);
    else if (value > 0x40)
        digit = static_cast<std::int8_t>(value - 55);
    else
        digit = static_cast<std::int8_t>(value - 48);
    return digit;
}

// The text before the first zero byte, as a zero-terminated buffer would hold it.
std::string_view untilZero(std::string_view bytes)
{
    // find gives npos when there is no zero byte, and min turns that into the full length.
    return bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
}

} // namespace

std::size_t HexToBytes(std::string_view text, std::string& out)
{
    std::size_t produced = 0;
    for (std::size_t i = 0; 2 * i < text.size(); ++i) {
        const char highDigit = text[2 * i];
        const char lowDigit = 2 * i + 1 < text.size() ? text[2 * i + 1] : '\0';
        const int high = digitValue(highDigit);
        const int low = digitValue(lowDigit);
        if (high < 0 || high > 15 || low < 0 || low > 15)
            return 0;
        out += static_cast<char>(high * 16 + low);
        ++produced;
    }
    return produced;
}

std::size_t BytesToHex(std::string_view bytes, std::string& out)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would shift to a negative index; unsigned, it
        // gives 14 and 9.
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return 2 * bytes.size();
}

namespace {

template <typename Convert>
std::u16string convertThroughCharset(std::u16string_view input, const char* charset, Convert convert)
{
    const auto narrow = ToNarrow(input, charset);
    if (!narrow)
        return {};
    std::string result;
    // The returned count is ignored, so what was converted before a bad pair is still shown:
    // "41zz" gives "A" in an ASCII-based charset.
    convert(untilZero(*narrow), result);
    return FromNarrow(untilZero(result), charset).value_or(std::u16string());
}

} // namespace

std::u16string Hex2AsciiText(std::u16string_view input, const char* charset)
{
    return convertThroughCharset(input, charset, HexToBytes);
}

std::u16string Ascii2HexText(std::u16string_view input, const char* charset)
{
    return convertThroughCharset(input, charset, BytesToHex);
}

std::string HexDump(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t byte : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text)
{
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        // Blanks are skipped only between pairs, so "4 D" fails on its second character and "4D 4"
        // on its missing one. Empty or blank text never gets here and yields an empty vector, not
        // nullopt.
        if (i + 1 >= text.size() || value(text[i]) < 0 || value(text[i + 1]) < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value(text[i]) * 16 + value(text[i + 1])));
        i += 2;
    }
    return bytes;
}

std::string HexDumpBlock(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    constexpr std::size_t perLine = 16;
    std::string out;
    for (std::size_t offset = 0; offset < bytes.size(); offset += perLine) {
        char prefix[24];
        // Four digits are a minimum: offsets past FFFF widen the column, and 24 characters hold
        // even a 64-bit offset.
        std::snprintf(prefix, sizeof prefix, "%04zX  ", offset);
        out += prefix;
        const std::size_t count = std::min(perLine, bytes.size() - offset);
        for (std::size_t i = 0; i < perLine; ++i) {
            if (i < count) {
                out += digits[bytes[offset + i] >> 4];
                out += digits[bytes[offset + i] & 0x0F];
                out += ' ';
            } else {
                out += "   ";
            }
            if (i == 7)
                out += ' ';
        }
        out += ' ';
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t byte = bytes[offset + i];
            out += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
        }
        if (offset + perLine < bytes.size())
            out += '\n';
    }
    return out;
}
