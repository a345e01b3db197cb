/*
 * Exercises the conversions between text, bytes and hex digits, plus the two hex dump layouts. A
 * table of cases drives the text-level converters: each row names a direction and a charset, and a
 * single parameterized body picks the converter and compares UTF-16 strings. Separate tests cover
 * the byte-level functions, whose return values and output strings are checked independently, and
 * the charset taken from the system. The rows share one long digit string, and the locale test
 * changes process-wide state that it puts back before checking its results.
 */
#include "hex_converters.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

enum class Direction { Hex2Ascii, Ascii2Hex };

struct ConversionCase {
    // Becomes part of the test's name, so it must be unique among the rows and hold only ASCII
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    Direction direction;
    // Names the encoding of the bytes behind the hex digits: the same 中 is E4B8AD in UTF-8 but
    // D6D0 in GBK.
    const char* charset;
    std::u16string input;
    std::u16string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConversionCase. Without it, parameters would be printed as a raw byte dump of the struct.
void PrintTo(const ConversionCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConverterTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConverterTest, ShowsWhatTheButtonShows)
{
    const ConversionCase& c = GetParam();
    const std::u16string shown =
        c.direction == Direction::Hex2Ascii ? Hex2AsciiText(c.input, c.charset) : Ascii2HexText(c.input, c.charset);
    EXPECT_EQ(shown, c.expected);
}

// Holds 3000 digits, which stand for 1500 bytes of 0x41, or 'A'. It serves as input in one
// direction and as expected output in the other, so a conversion that cuts long data short fails
// either way.
const std::u16string longDigits = [] {
    std::u16string digits;
    for (int i = 0; i < 1500; ++i)
        digits += u"41";
    return digits;
}();

// Hex input is read in pairs up to the first non-digit, and what was decoded before it is still
// shown. The characters ':' to '?' follow '9' and count as 10 to 15, so "4:4?" gives 0x4A 0x4F,
// "JO". Failures differ by direction: undecodable bytes become U+FFFD, an unrepresentable
// character becomes byte 1A, and an unknown charset yields an empty string.
INSTANTIATE_TEST_SUITE_P(
    HexConverters, ConverterTest,
    testing::Values(
        ConversionCase{"pairs", Direction::Hex2Ascii, "UTF-8", u"4142", u"AB"},
        ConversionCase{"stopsAtSpace", Direction::Hex2Ascii, "UTF-8", u"4142 43", u"AB"},
        ConversionCase{"oddLengthDropsLastDigit", Direction::Hex2Ascii, "UTF-8", u"414", u"A"},
        ConversionCase{"lowerCase", Direction::Hex2Ascii, "UTF-8", u"6162", u"ab"},
        ConversionCase{"lowerCaseDigits", Direction::Hex2Ascii, "UTF-8", u"6a6B", u"jk"},
        ConversionCase{"colonToQuestionMarkCountAsTenToFifteen", Direction::Hex2Ascii, "UTF-8", u"4:4?", u"JO"},
        // The characters just outside each digit range end the conversion.
        ConversionCase{"atSignIsNoDigit", Direction::Hex2Ascii, "UTF-8", u"41@1", u"A"},
        ConversionCase{"slashIsNoDigit", Direction::Hex2Ascii, "UTF-8", u"41/1", u"A"},
        ConversionCase{"backquoteIsNoDigit", Direction::Hex2Ascii, "UTF-8", u"41`1", u"A"},
        ConversionCase{"upperGIsNoDigit", Direction::Hex2Ascii, "UTF-8", u"41G1", u"A"},
        ConversionCase{"lowerGIsNoDigit", Direction::Hex2Ascii, "UTF-8", u"41g1", u"A"},
        ConversionCase{"leadingZeroByteShowsNothing", Direction::Hex2Ascii, "UTF-8", u"0041", u""},
        ConversionCase{"emptyHex", Direction::Hex2Ascii, "UTF-8", u"", u""},
        ConversionCase{"gbkBytesShowTheirCharacter", Direction::Hex2Ascii, "GBK", u"D6D0", u"中"},
        ConversionCase{"utf8BytesShowTheirCharacter", Direction::Hex2Ascii, "UTF-8", u"E4B8AD", u"中"},
        ConversionCase{"utf8BytesInWindows1252AreThreeCharacters", Direction::Hex2Ascii, "windows-1252", u"E4B8AD",
                       u"ä¸\u00AD"},
        ConversionCase{"undecodableBytesAreReplaced", Direction::Hex2Ascii, "UTF-8", u"41FF42", u"A\uFFFDB"},
        ConversionCase{"longHexIsConvertedWhole", Direction::Hex2Ascii, "UTF-8", longDigits,
                       std::u16string(1500, u'A')},
        ConversionCase{"text", Direction::Ascii2Hex, "UTF-8", u"AB", u"4142"},
        ConversionCase{"emptyText", Direction::Ascii2Hex, "UTF-8", u"", u""},
        ConversionCase{"gbkCharacter", Direction::Ascii2Hex, "GBK", u"中", u"D6D0"},
        // The ANSI code page of a Chinese Windows, by the name SystemNarrowCharset gives it there.
        ConversionCase{"codePage936Character", Direction::Ascii2Hex, "CP936", u"中文", u"D6D0CEC4"},
        ConversionCase{"codePage936BytesShowTheirCharacters", Direction::Hex2Ascii, "CP936", u"D6D0CEC4", u"中文"},
        ConversionCase{"utf8Character", Direction::Ascii2Hex, "UTF-8", u"中", u"E4B8AD"},
        ConversionCase{"windows1252Character", Direction::Ascii2Hex, "windows-1252", u"é", u"E9"},
        ConversionCase{"unrepresentableBecomesSubstitute", Direction::Ascii2Hex, "windows-1252", u"a中", u"611A"},
        ConversionCase{"longTextIsConvertedWhole", Direction::Ascii2Hex, "UTF-8", std::u16string(1500, u'A'),
                       longDigits},
        ConversionCase{"unknownCharsetShowsNothing", Direction::Ascii2Hex, "no-such-charset", u"AB", u""}),
    [](const auto& info) { return std::string(info.param.name); });

// The return value is the byte count only when the whole input was converted; otherwise it is 0,
// while the bytes decoded before the stop remain in the output. Callers therefore can't take 0 to
// mean that nothing was written.
TEST(HexConverters, HexToBytesReportsWhereItStopped)
{
    std::string out;
    EXPECT_EQ(HexToBytes("4142", out), 2u);
    EXPECT_EQ(out, "AB");
    out.clear();
    EXPECT_EQ(HexToBytes("41G2", out), 0u);
    EXPECT_EQ(out, "A");
    out.clear();
    EXPECT_EQ(HexToBytes("41424", out), 0u); // the last digit pairs with the terminating zero
    EXPECT_EQ(out, "AB");
    // The literals below are split because a hex escape takes in every hex digit that follows:
    // "\xE60" would be read as one oversized escape instead of a byte and the digit '0'.
    out.clear();
    // A byte above 0x7F is negative as a signed 8-bit value, so never a digit.
    EXPECT_EQ(HexToBytes("\xE6"
                         "0",
                         out),
              0u);
    // 0x7F maps to 40 in the lower-case range: too large.
    EXPECT_EQ(HexToBytes("\x7F"
                         "0",
                         out),
              0u);
}

// Uses plain ASCII letters because the charset depends on the machine, and these encode to the
// same bytes in ASCII-compatible charsets. The charset is streamed so that a failure shows which
// one was in use.
TEST(HexConverters, TheSystemCharsetIsOneTheConvertersKnow)
{
    const std::string charset = SystemNarrowCharset();
    EXPECT_EQ(ToNarrow(u"AB", charset.c_str()), "AB") << charset;
    EXPECT_EQ(FromNarrow("AB", charset.c_str()), u"AB") << charset;
}

#ifndef _WIN32
// Windows has no locale charset: the converters follow the ANSI code page there.
TEST(HexConverters, PlainCLocaleMeansUtf8)
{
    // Copied into a string because a later setlocale call may overwrite the buffer that the
    // returned pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    // Must be read while the "C" locale is active; the previous locale is restored right after, so
    // later tests don't inherit the change.
    const std::string charset = SystemNarrowCharset();
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(charset, "UTF-8");
    EXPECT_EQ(Ascii2HexText(u"中", charset.c_str()), u"E4B8AD");
}
#endif

// Single spaces separate the pairs, with none at the end, and a small value keeps its leading
// zero, as in 0A.
TEST(HexConverters, HexDumpSpacesUpperCasePairs)
{
    const std::uint8_t bytes[] = {0x18, 0x96, 0x0A, 0xFF};
    EXPECT_EQ(HexDump(bytes), "18 96 0A FF");
    EXPECT_EQ(HexDump({}), "");
}

TEST(HexConverters, HexDumpBlockShowsOffsetHexAndAscii)
{
    std::vector<std::uint8_t> bytes{0x18, 0x96, 0x18, 0x20, 0x04, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Going through std::string leaves out the literal's terminating zero, which a loop over the
    // literal itself would append as an extra byte.
    for (char c : std::string("MCU+"))
        bytes.push_back(static_cast<std::uint8_t>(c));
    // The 24 bytes fill one row of 16 and a second of 8, whose offset is therefore 0010 in hex. An
    // extra space splits each row after eight bytes, and the short row is padded so the text
    // column stays aligned. Bytes such as 18 and 96 show as dots, while 20 shows as a real space.
    EXPECT_EQ(HexDumpBlock(bytes), "0000  18 96 18 20 04 00 00 00  10 01 00 00 00 00 00 00  ... ............\n"
                                   "0010  00 00 00 00 4D 43 55 2B                           ....MCU+");
    EXPECT_EQ(HexDumpBlock({}), "");
}

// Includes the zero byte, which must survive here although a leading 00 makes the text-level
// conversion show nothing.
TEST(HexConverters, EveryByteValueRoundTrips)
{
    std::string bytes;
    // The counter is an int because an 8-bit one would wrap after 255 and the loop would never
    // end.
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    std::string digits;
    EXPECT_EQ(BytesToHex(bytes, digits), 512u);
    EXPECT_EQ(digits.substr(0, 6), "000102");
    // Each byte takes two digits, so offset 506 is where byte 253, FD, begins.
    EXPECT_EQ(digits.substr(506), "FDFEFF");
    std::string back;
    EXPECT_EQ(HexToBytes(digits, back), 256u);
    EXPECT_EQ(back, bytes);
}

} // namespace
