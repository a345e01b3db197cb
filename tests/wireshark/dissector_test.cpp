// Decodes a capture with tshark and the project's dissector. The capture is made offline: text2pcap
// wraps bytes from the project's own frame builder in TCP headers on port 8899, one packet per segment.

#include "command_output.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

using namespace testframes;

namespace {

enum class Direction { FromDevice, ToDevice };

// One packet of the capture. Its bytes need not be a whole frame, and may hold several.
struct Segment {
    Direction direction;
    Bytes bytes;
};

class DissectorTest : public testing::Test {
protected:
    // Writes the segments as a capture; text2pcap's inbound packets come from the device's port.
    void capture(const std::vector<Segment>& segments, int devicePort = 8899)
    {
        const std::string stem = testdevice::TestPath("dissector");
        const std::string dump = stem + ".txt";
        m_capture = stem + ".pcap";
        std::ofstream out(dump);
        for (const Segment& segment : segments) {
            out << (segment.direction == Direction::FromDevice ? "I\n" : "O\n");
            for (std::size_t i = 0; i < segment.bytes.size(); ++i) {
                if (i % 16 == 0)
                    out << (i ? "\n" : "") << std::hex << std::setw(6) << std::setfill('0') << i << ' ';
                out << ' ' << std::hex << std::setw(2) << std::setfill('0') << int{segment.bytes[i]};
            }
            out << "\n\n";
        }
        out.close();
        const std::string command = "text2pcap -q -D -4 127.0.0.2,127.0.0.1 -T " + std::to_string(devicePort) +
                                    ",40000 " + dump + " " + m_capture + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // One row per packet: the fields, all occurrences joined with commas.
    std::vector<std::vector<std::string>> decode(const std::string& extra = "")
    {
        return testdevice::TabSeparatedRows(testdevice::CommandOutput(
            "tshark -r " + m_capture + " -X lua_script:" VELMORA_DISSECTOR_PATH + extra +
            " -T fields -e frame.number -e velmora.length -e velmora.checksum.status"
            " -e velmora.checksum.expected -e velmora.text -e velmora.not_frame -e velmora.reserved"
            " -E occurrence=a 2>/dev/null"));
    }
    std::string verbose()
    {
        return testdevice::CommandOutput("tshark -r " + m_capture +
                                         " -X lua_script:" VELMORA_DISSECTOR_PATH " -V 2>&1");
    }

    std::string m_capture;
};

// Indexes into a row from decode(), in the order of its -e options. A new field has to be added in
// both places.
enum Column { Number, Length, ChecksumStatus, ChecksumExpected, Text, NotFrame, Reserved };

TEST_F(DissectorTest, ReassemblesSplitFramesAndSeveralFramesPerSegment)
{
    // Four characters of three bytes each and six of one make the 18 bytes expected below. The cut
    // after 10 bytes falls inside the header.
    const Bytes split = frameOf("连接成功 hello");
    capture({{Direction::FromDevice, Bytes(split.begin(), split.begin() + 10)},
             {Direction::FromDevice, Bytes(split.begin() + 10, split.end())},
             {Direction::FromDevice, concat({frameOf("ab"), frameOf("xyz")})},
             {Direction::ToDevice, frameOf("MCU+")}});
    const auto rows = decode();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][Length], ""); // only a part of the frame so far
    // The packet that completes the frame carries its fields.
    EXPECT_EQ(rows[1][Length], "18");
    EXPECT_EQ(rows[1][Text], "连接成功 hello");
    EXPECT_EQ(rows[1][ChecksumStatus], "1");
    EXPECT_EQ(rows[1][Reserved], "0000000000000000");
    // Two frames in one packet give two values in each cell.
    EXPECT_EQ(rows[2][Length], "2,3");
    EXPECT_EQ(rows[2][Text], "ab,xyz");
    EXPECT_EQ(rows[3][Text], "MCU+");
}

TEST_F(DissectorTest, ShowsBadChecksumWithExpectedValue)
{
    capture({{Direction::FromDevice, concat({withBadChecksum(frameOf("abc")), frameOf("next")})}});
    const auto rows = decode();
    ASSERT_EQ(rows.size(), 1u);
    // Status 0 is a bad checksum and 1 a good one. The bad frame's length is still sound, so the
    // next frame is found behind it.
    EXPECT_EQ(rows[0][ChecksumStatus], "0,1");
    // The sum of the payload bytes: 97 + 98 + 99 = 294, which is 0x126. The good frame adds no
    // expected value.
    EXPECT_EQ(rows[0][ChecksumExpected], "0x00000126");
    EXPECT_EQ(rows[0][Text], "abc,next");
}

TEST_F(DissectorTest, MarksWhatIsNotAFrame)
{
    const Bytes garbage{'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e'};
    const std::string large(3000, 'L');
    // 3000 bytes are refused from the device but accepted towards it, so the same frame is tried
    // both ways.
    capture({{Direction::FromDevice, garbage},
             {Direction::FromDevice, withLength(frameOf("abc"), 0)},
             {Direction::FromDevice, withLength(frameOf("abc"), -7)},
             {Direction::FromDevice, frameOf(large)}, // more than the console accepts from a device
             {Direction::ToDevice, frameOf(large)},   // but a command may be that long
             {Direction::FromDevice, concat({frameOf("ok"), Bytes{1, 2, 3}})}});
    const auto rows = decode();
    ASSERT_EQ(rows.size(), 6u);
    // The eleven garbage bytes in hex, nothing left out.
    EXPECT_EQ(rows[0][NotFrame], "6e6f742061206672616d65");
    for (int row : {1, 2, 3})
        EXPECT_FALSE(rows[row][NotFrame].empty()) << "packet " << row + 1;
    EXPECT_TRUE(rows[4][NotFrame].empty());
    EXPECT_EQ(rows[4][Length], "3000");
    EXPECT_EQ(rows[5][Text], "ok");
    // The stray bytes behind a good frame are marked without costing the frame its text.
    EXPECT_EQ(rows[5][NotFrame], "010203");

    const std::string text = verbose();
    EXPECT_EQ(text.find("Lua Error"), std::string::npos) << text;
    EXPECT_NE(text.find("Not a frame where a frame must start"), std::string::npos);
}

// Behind garbage the next frame is found, in the same segment or the next, as velmora-cli finds it: only
// the garbage is marked.
TEST_F(DissectorTest, FindsTheFrameBehindGarbage)
{
    const Bytes garbage{'j', 'u', 'n', 'k', 0x18, 0x96};
    const Bytes lying = withLength(frameOf("abc"), 100000); // a magic, but no frame
    const Bytes cut = frameOf("second");
    capture({{Direction::FromDevice, concat({garbage, frameOf("first")})},
             {Direction::FromDevice, concat({lying, Bytes(cut.begin(), cut.begin() + 2)})},
             {Direction::FromDevice, Bytes(cut.begin() + 2, cut.end())}});
    const auto rows = decode();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][NotFrame], "6a756e6b1896");
    EXPECT_EQ(rows[0][Text], "first");
    EXPECT_EQ(rows[0][ChecksumStatus], "1");
    EXPECT_FALSE(rows[1][NotFrame].empty());
    EXPECT_EQ(rows[2][Text], "second");
    EXPECT_TRUE(rows[2][NotFrame].empty());
}

TEST_F(DissectorTest, TextEndsAtTheFirstZeroByte)
{
    // The lengths are explicit because a string_view made from a bare literal would stop at the
    // zero byte.
    capture({{Direction::FromDevice,
              concat({frameOf(std::string_view("ab\0cd", 5)), frameOf(std::string_view("\0x", 2))})}});
    const auto rows = decode();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][Length], "5,2");
    // The length counts the whole payload, while the text stops early: "ab" for the first frame
    // and nothing for the second, joined by the comma.
    EXPECT_EQ(rows[0][Text], "ab,");
}

TEST_F(DissectorTest, DecodeAsWorksOnOtherPorts)
{
    capture({{Direction::FromDevice, frameOf("MCU+")}}, 9000);
    // On port 9000 the dissector is not called unless told to, which shows that the option below
    // makes the difference.
    EXPECT_EQ(decode()[0][Text], "");
    EXPECT_EQ(decode(" -d tcp.port==9000,velmora")[0][Text], "MCU+");
}

TEST_F(DissectorTest, PortPreferenceAndHeuristicFindOtherPorts)
{
    capture({{Direction::FromDevice, frameOf("MCU+")}, {Direction::ToDevice, frameOf("")}}, 9000);
    EXPECT_EQ(decode(" -o velmora.tcp_port:9000")[0][Text], "MCU+");
    // The heuristic is off unless asked for; on, it finds the magic at the start of a payload.
    EXPECT_EQ(decode()[0][Text], "");
    const auto rows = decode(" -o velmora.heuristic:TRUE");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][Text], "MCU+");
    // An empty payload has no text to compare, so the length shows that the second frame was
    // found.
    EXPECT_EQ(rows[1][Length], "0");
}

TEST_F(DissectorTest, EmptyCommandTowardsTheDeviceIsAFrame)
{
    capture({{Direction::ToDevice, frameOf("")}, {Direction::FromDevice, frameOf("")}});
    const auto rows = decode();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][Length], "0");
    EXPECT_TRUE(rows[0][NotFrame].empty());
    // The checksum of an empty payload is 0, and it is verified like any other.
    EXPECT_EQ(rows[0][ChecksumStatus], "1");
    EXPECT_FALSE(rows[1][NotFrame].empty()); // the console never takes an empty frame from a device
}

TEST_F(DissectorTest, InfoAndTreeTextsStayOnOneLine)
{
    capture({{Direction::FromDevice, frameOf("OK\r\nnext\tcol\x01\\")}});
    const std::string info = testdevice::CommandOutput(
        "tshark -r " + m_capture + " -X lua_script:" VELMORA_DISSECTOR_PATH " -T fields -e _ws.col.Info 2>/dev/null");
    EXPECT_EQ(info, "velmora \"OK\\r\\nnext\\tcol\\x01\\\\\"\n");
    const std::string tree = verbose();
    EXPECT_NE(tree.find("Text: OK\\r\\nnext\\tcol\\x01\\\\\n"), std::string::npos) << tree;
    // The field keeps the real text for filters.
    EXPECT_EQ(decode(" -Y 'velmora.text contains \"next\"'").size(), 1u);
}

// Text that is not UTF-8 shows whole, its stray bytes escaped as velmora-cli escapes them, and so do
// the characters that would break a line.
TEST_F(DissectorTest, TextThatIsNotUtf8ShowsWholeAndEscaped)
{
    // FF never occurs in UTF-8, and C3 needs a continuation byte but meets a space. C2 85 and E2
    // 80 A8 are valid, but they are the line breaks U+0085 and U+2028.
    capture({{Direction::FromDevice, frameOf("bad \xFF\xC3 not utf-8 \xC2\x85 \xE2\x80\xA8 中")}});
    const std::string info = testdevice::CommandOutput(
        "tshark -r " + m_capture + " -X lua_script:" VELMORA_DISSECTOR_PATH " -T fields -e _ws.col.Info 2>/dev/null");
    EXPECT_EQ(info, "velmora \"bad \\xFF\\xC3 not utf-8 \\u0085 \\u2028 中\"\n");
    const auto rows = decode();
    ASSERT_EQ(rows.size(), 1u);
    // For such a payload the field holds the escaped text too, unlike the valid text in the test
    // before.
    EXPECT_EQ(rows[0][Text], "bad \\xFF\\xC3 not utf-8 \\u0085 \\u2028 中");
}

TEST_F(DissectorTest, FilterVelmoraFindsWhatIsNotAFrame)
{
    capture({{Direction::FromDevice, Bytes{'j', 'u', 'n', 'k', '!', '!', '!', '!', '!'}},
             {Direction::FromDevice, frameOf("ok")}});
    const auto rows = decode(" -Y velmora");
    // Both packets pass the filter, so garbage still counts as the protocol's traffic and is not
    // hidden from someone filtering for it.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][NotFrame], "6a756e6b2121212121");
}

} // namespace
