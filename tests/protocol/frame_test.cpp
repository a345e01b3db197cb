/*
 * Checks the wire frame: the checksum as a plain sum of payload bytes, the building of a frame
 * into a caller's buffer, the header's byte order, and the verdict on whether a header can start a
 * frame. Two tables of cases drive the parameterized tests, each row pairing an input with its
 * answer; the other tests set up their own buffers. The wire bytes are written out as literals, so
 * an error made alike in encoding and decoding still shows. The tests share no mutable state and
 * can run in any order.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    // The range comes from a string_view, so a literal's terminating zero is left out: "MCU+"
    // gives 4 bytes.
    return {text.begin(), text.end()};
}

struct ChecksumCase {
    // Becomes the test's name suffix, so it must be unique in its table and hold only letters and
    // digits.
    const char* name;
    std::vector<std::uint8_t> payload;
    std::uint32_t expected;
};

class FrameChecksumTest : public testing::TestWithParam<ChecksumCase> {};

TEST_P(FrameChecksumTest, SumsUnsignedBytes)
{
    EXPECT_EQ(FrameChecksum(GetParam().payload), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Frame, FrameChecksumTest,
                         testing::Values(ChecksumCase{"abc", bytesOf("abc"), 0x126}, ChecksumCase{"empty", {}, 0},
                                         ChecksumCase{"highByteIsUnsigned", {0xE6}, 230},
                                         ChecksumCase{"oddLengthCountsLastByte", {1, 2, 3, 4, 5}, 15},
                                         ChecksumCase{"mcuPlus", bytesOf("MCU+"), 0x110}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, ChecksumWrapsAtThirtyTwoBits)
{
    // 2^32 / 255 + 1 bytes of 0xFF overflow the sum once.
    const std::vector<std::uint8_t> payload(16843010, 0xFF);
    // 16843009 bytes of 0xFF sum to exactly 2^32 - 1; the one more byte wraps the sum to 254.
    EXPECT_EQ(FrameChecksum(payload), static_cast<std::uint32_t>(16843010ull * 255));
}

TEST(Frame, ChecksumCountsEveryByteAtEveryLengthAndAlignment)
{
    // The sum goes 64, then 16 bytes a step, then byte by byte: every length around those steps, from
    // every alignment, must count each byte exactly once (high bytes included).
    std::vector<std::uint8_t> bytes(200 + 16);
    // 37 is odd, so the 216 values are all different, and a skipped or doubled byte shifts the sum
    // unless its value is 0.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 0x80);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        // Length 95, for example, takes one step of 64, one of 16 and 15 single bytes. The
        // furthest read ends at 15 + 200 = 215, within the 216 bytes.
        for (std::size_t length = 0; length <= 200; ++length) {
            std::uint32_t expected = 0;
            for (std::size_t i = 0; i < length; ++i)
                expected += bytes[offset + i];
            ASSERT_EQ(FrameChecksum({bytes.data() + offset, length}), expected)
                << "length " << length << " at offset " << offset;
        }
    }
}

TEST(Frame, BuildsMcuPlusExactlyAsOnTheWire)
{
    std::array<std::uint8_t, FRAME_BUFFER_SIZE> out{};
    const auto payload = bytesOf("MCU+");
    ASSERT_EQ(BuildFrame(payload, out), 24u);
    // Little-endian fields: magic 0x20189618, length 4, checksum 0x110 (0x4D + 0x43 + 0x55 +
    // 0x2B), then eight reserved zeros and the payload.
    const std::vector<std::uint8_t> expected{0x18, 0x96, 0x18, 0x20, 0x04, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0x4D, 0x43, 0x55, 0x2B};
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 24), expected);
}

TEST(Frame, EmptyPayloadGivesBareHeader)
{
    std::array<std::uint8_t, FRAME_HEADER_SIZE> out{};
    // Filled with non-zero bytes so that the header's zero fields pass only if BuildFrame writes
    // them itself.
    out.fill(0xAA);
    ASSERT_EQ(BuildFrame({}, out), FRAME_HEADER_SIZE);
    const auto header = FrameHeader::decode(std::span<const std::uint8_t, FRAME_HEADER_SIZE>(out));
    EXPECT_EQ(header, FrameHeader{});
}

TEST(Frame, RefusesOutputTooSmallAndWritesNothing)
{
    // One byte short: "abcd" needs the 20-byte header plus 4. A return of 0 can only mean refusal,
    // as even an empty payload gives 20.
    std::vector<std::uint8_t> out(FRAME_HEADER_SIZE + 3, 0xAA);
    EXPECT_EQ(BuildFrame(bytesOf("abcd"), out), 0u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(FRAME_HEADER_SIZE + 3, 0xAA));

    const std::vector<std::uint8_t> largest(MAX_SEND_PAYLOAD, 'x');
    std::vector<std::uint8_t> buffer(FRAME_BUFFER_SIZE);
    // The largest payload plus its header fills the buffer exactly, which ties the three size
    // constants together.
    EXPECT_EQ(BuildFrame(largest, buffer), FRAME_BUFFER_SIZE);
}

TEST(Frame, HeaderRoundTripsInLittleEndian)
{
    FrameHeader header;
    // A negative length must survive as signed: -2 is 0xFFFFFFFE, so byte 4 is 0xFE and byte 7 is
    // 0xFF.
    header.length = -2;
    header.checksum = 0x01020304;
    header.reserved = {1, 2, 3, 4, 5, 6, 7, 8};
    std::array<std::uint8_t, FRAME_HEADER_SIZE> wire{};
    header.encode(wire);
    EXPECT_EQ(wire[4], 0xFE);
    EXPECT_EQ(wire[7], 0xFF);
    EXPECT_EQ(wire[8], 0x04);
    EXPECT_EQ(wire[11], 0x01);
    EXPECT_EQ(FrameHeader::decode(wire), header);
}

struct HeaderCheckCase {
    const char* name;
    std::uint32_t magic;
    std::int32_t length;
    // nullopt means that a frame can start here.
    std::optional<DiscardReason> expected;
};

class FrameHeaderCheckTest : public testing::TestWithParam<HeaderCheckCase> {};

TEST_P(FrameHeaderCheckTest, SaysWhyAFrameCannotStartHere)
{
    FrameHeader header;
    header.magic = GetParam().magic;
    header.length = GetParam().length;
    // The limit is inclusive: 2028 passes and 2029 is BadLength.
    EXPECT_EQ(header.check(2028), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Frame, FrameHeaderCheckTest,
                         testing::Values(HeaderCheckCase{"oneByte", FRAME_MAGIC, 1, std::nullopt},
                                         HeaderCheckCase{"largest", FRAME_MAGIC, 2028, std::nullopt},
                                         HeaderCheckCase{"oneTooMany", FRAME_MAGIC, 2029, DiscardReason::BadLength},
                                         HeaderCheckCase{"empty", FRAME_MAGIC, 0, DiscardReason::BadLength},
                                         HeaderCheckCase{"negative", FRAME_MAGIC, -1, DiscardReason::BadLength},
                                         HeaderCheckCase{"wrongMagic", 0x20189619, 4, DiscardReason::WrongMagic},
                                         // The magic is judged first: a header wrong in both is wrong magic.
                                         HeaderCheckCase{"wrongMagicAndLength", 0, -5, DiscardReason::WrongMagic}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, EachReasonHasOneWording)
{
    EXPECT_STREQ(describe(DiscardReason::WrongMagic), "no frame magic where a frame must start");
    EXPECT_STREQ(describe(DiscardReason::BadLength), "length field out of range");
    // The frame's own value comes first and the computed sum second, each padded to eight hex
    // digits.
    EXPECT_EQ(describeBadChecksum(0x17C, 0x126), "bad checksum: frame says 0x0000017C, payload sums to 0x00000126");
}

} // namespace
