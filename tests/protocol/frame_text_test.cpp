// Text from the wire: UTF-8 decoding for the console, and the one-line form transcripts write. Both
// run on the platform's own decoder, so these tables pin down what every platform must show.

#include "frame_text.h"
#include "utf8_codec.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unicode/ustring.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Copies by length, not up to a terminator, so a zero byte inside the text reaches the code under
// test.
std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Payloads with an embedded zero need the std::string constructor that takes a length; a plain
// literal would end at the zero and the case would test nothing.
struct PrintableCase {
    const char* name;
    std::string payload;
    std::string shown;
};

class PrintableTextTest : public testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableTextTest, ShowsValidUtf8AsItIsAndEscapesTheRest)
{
    EXPECT_EQ(PrintableText(bytesOf(GetParam().payload)), GetParam().shown);
}

// Escaping works on single bytes: E4 B8 opens a three-byte sequence that 'A' cannot finish, so
// both bytes are escaped and 'A' is still shown. The overlong forms C0 AF and E0 80 AF would both
// decode to '/', ED A0 80 to the surrogate U+D800 and F4 90 80 80 to U+110000, so none may pass as
// text. Some literals are split because a hex escape takes in as many hex digits as follow, and
// "\xFFb" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    FrameText, PrintableTextTest,
    testing::Values(PrintableCase{"plainAscii", "MCU+", "MCU+"},
                    PrintableCase{"lineBreaksQuotesAndBackslash", "a\r\n\t\\\"b", R"(a\r\n\t\\\"b)"},
                    PrintableCase{"controlCharacters", std::string("\x01\x1F\x7F", 3), R"(\x01\x1F\x7F)"},
                    PrintableCase{"endsAtTheFirstZeroByte", std::string("ab\0cd", 5), "ab"},
                    PrintableCase{"chinese", "中文 OK", "中文 OK"},
                    PrintableCase{"fourByteSequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    PrintableCase{"loneInvalidByte",
                                  "a\xFF"
                                  "b",
                                  R"(a\xFFb)"},
                    PrintableCase{"loneContinuationByte", "\x80", R"(\x80)"},
                    PrintableCase{"truncatedSequenceThenAscii",
                                  "\xE4\xB8"
                                  "A",
                                  R"(\xE4\xB8A)"},
                    PrintableCase{"truncatedAtTheEnd", "ok\xE4\xB8", R"(ok\xE4\xB8)"},
                    PrintableCase{"overlongTwoBytes", "\xC0\xAF", R"(\xC0\xAF)"},
                    PrintableCase{"overlongThreeBytes", "\xE0\x80\xAF", R"(\xE0\x80\xAF)"},
                    PrintableCase{"surrogateCodePoint", "\xED\xA0\x80", R"(\xED\xA0\x80)"},
                    PrintableCase{"beyondU10FFFF", "\xF4\x90\x80\x80", R"(\xF4\x90\x80\x80)"},
                    PrintableCase{"invalidBetweenValid", "中\xFF文", R"(中\xFF文)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameText, DecodedTextJoinsSurrogatePairsAndEscapesTheSame)
{
    // In UTF-16 the emoji is the pair D83D DE00, which must come out as one four-byte sequence,
    // not two three-byte ones. The explicit string view selects the overload for text that is
    // already decoded.
    EXPECT_EQ(PrintableText(std::u16string_view(u"\U0001F600 \"中\"\r\n")), "\xF0\x9F\x98\x80 \\\"中\\\"\\r\\n");
}

struct DecodeCase {
    const char* name;
    std::string utf8;
    std::u16string text;
};

class DecodeUtf8Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, ReplacesEachIllFormedPartWithOneReplacementCharacter)
{
    const auto bytes = bytesOf(GetParam().utf8);
    // One UTF-16 unit per input byte is enough room: a four-byte sequence gives two units, shorter
    // ones give one, and an ill-formed part gives one for at least one byte. The resize below
    // therefore only shrinks the string to the count returned.
    std::u16string out(bytes.size(), u'\0');
    out.resize(DecodeUtf8(bytes, out.data(), out.size()));
    EXPECT_EQ(out, GetParam().text);
}

// E6 97 is a valid beginning cut short, so it counts as one part and gives one U+FFFD. After ED,
// A0 is not an allowed second byte, so ED A0 80 falls into three parts and gives three; C0 can
// never begin a sequence, so C0 AF gives two.
INSTANTIATE_TEST_SUITE_P(FrameText, DecodeUtf8Test,
                         testing::Values(DecodeCase{"chinese", "中文", u"中文"},
                                         DecodeCase{"fourByteSequence", "\xF0\x9F\x98\x80", u"\U0001F600"},
                                         DecodeCase{"truncatedSequence", "a\xE6\x97z", u"a\uFFFDz"},
                                         DecodeCase{"loneInvalidBytes", "\xFF\xFE", u"\uFFFD\uFFFD"},
                                         DecodeCase{"surrogateCodePoint", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                                         DecodeCase{"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                                         DecodeCase{"empty", "", u""}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// Long payloads are judged many bytes at a time: a byte needing an escape is found wherever it lies in
// a block, and at the edges of one, and shown as the byte-at-a-time path shows it.
TEST(PrintableText, AnEscapeIsFoundAtEveryPlaceInALongPayload)
{
    const struct {
        std::uint8_t byte;
        const char* shown;
    } specials[] = {{0x01, "\\x01"}, {0x1F, "\\x1F"}, {'\t', "\\t"},   {0x7F, "\\x7F"},
                    {'"', "\\\""},   {'\\', "\\\\"},  {0x80, "\\x80"}, {0xFF, "\\xFF"}};
    // 150 bytes: two blocks of 64, then steps of 16, then single bytes.
    constexpr std::size_t LENGTH = 150;
    for (const auto& special : specials) {
        for (std::size_t at = 0; at < LENGTH; ++at) {
            std::vector<std::uint8_t> payload(LENGTH, 'a');
            payload[at] = special.byte;
            const std::string expected = std::string(at, 'a') + special.shown + std::string(LENGTH - 1 - at, 'a');
            EXPECT_EQ(PrintableText(payload), expected) << "byte " << int(special.byte) << " at " << at;
        }
    }
    EXPECT_EQ(PrintableText(std::vector<std::uint8_t>(LENGTH, ' ')), std::string(LENGTH, ' '));
    EXPECT_EQ(PrintableText(std::vector<std::uint8_t>(LENGTH, '~')), std::string(LENGTH, '~'));
}

// The ICU backend decodes inline, in runs (ASCII and three-byte characters many at a time, wider steps
// where the processor has them) and otherwise a character at a time; ICU's converter is the reference.
// Every sequence of four interesting bytes is decoded alone, after and inside a run of Chinese text and
// of ASCII, at each offset a run's steps can reach, and must read as the converter reads it, ill-formed
// parts included. Under Wine the system's converter takes "E0 41" followed by more text differently,
// which is the Windows backend's own matter.
#ifndef _WIN32
TEST(Utf8Decoding, DecodesAsIcusConverterDoesWhereverASequenceLies)
{
    const std::uint8_t interesting[] = {0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                        0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xB8};
    const auto reference = [](const std::vector<std::uint8_t>& text) {
        std::vector<char16_t> out(text.size() + 1);
        std::int32_t written = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()), &written,
                             reinterpret_cast<const char*>(text.data()), static_cast<std::int32_t>(text.size()), 0xFFFD,
                             nullptr, &status);
        out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
        return out;
    };
    const std::vector<std::uint8_t> chinese = [] {
        std::vector<std::uint8_t> run;
        for (int i = 0; i < 30; ++i)
            run.insert(run.end(), {0xE4, 0xB8, 0xAD}); // 中
        return run;
    }();
    const std::vector<std::uint8_t> ascii(80, 'a');
    // Where the sequence goes: alone; after 0, 1, 2 and 5 characters of a run (short texts and the
    // ends of steps); deep inside a run, past 64 bytes; and between two runs of the other kind.
    struct Placement {
        const std::vector<std::uint8_t>* before;
        std::size_t beforeBytes;
        const std::vector<std::uint8_t>* after;
    };
    std::vector<Placement> placements{{&chinese, 0, nullptr}};
    for (const std::vector<std::uint8_t>* run : {&chinese, &ascii}) {
        const std::size_t unit = run == &chinese ? 3 : 1;
        for (const std::size_t characters :
             {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, std::size_t{25}})
            placements.push_back({run, characters * unit, run});
        placements.push_back({run, 0, run});
    }
    placements.push_back({&chinese, 48, &ascii});
    placements.push_back({&ascii, 40, &chinese});
    std::vector<char16_t> decoded(256);
    int checked = 0;
    for (const std::uint8_t a : interesting)
        for (const std::uint8_t b : interesting)
            for (const std::uint8_t c : interesting)
                for (const std::uint8_t d : {std::uint8_t{0x41}, std::uint8_t{0x80}, std::uint8_t{0xBF}}) {
                    for (const Placement& placement : placements) {
                        std::vector<std::uint8_t> text(placement.before->begin(),
                                                       placement.before->begin() +
                                                           static_cast<std::ptrdiff_t>(placement.beforeBytes));
                        text.insert(text.end(), {a, b, c, d});
                        if (placement.after != nullptr)
                            text.insert(text.end(), placement.after->begin(), placement.after->end());
                        const std::size_t units = DecodeUtf8(text, decoded.data(), decoded.size());
                        const std::vector<char16_t> expected = reference(text);
                        ASSERT_EQ(std::vector<char16_t>(decoded.begin(),
                                                        decoded.begin() + static_cast<std::ptrdiff_t>(units)),
                                  expected)
                            << std::hex << int(a) << ' ' << int(b) << ' ' << int(c) << ' ' << int(d) << " after "
                            << std::dec << placement.beforeBytes << " bytes of a run, " << text.size() << " in all";
                        ++checked;
                    }
                }
    EXPECT_EQ(checked, 18 * 18 * 18 * 3 * 15);
}
#endif
