// Reading recordings back: captures written here byte by byte (pcap and pcapng, several link types, TCP
// segments retransmitted, reordered, overlapping and wrapping), velmora's JSON lines, and files that are
// neither.

#include "hex_converters.h"
#include "recording_reader.h"
#include "session_format.h"
#include "socket_ops.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <fstream>

using testframes::Bytes;
using testframes::concat;
using testframes::frameOf;
using testframes::withBadChecksum;

namespace {

void put16(Bytes& out, std::uint16_t value, bool big = true)
{
    if (big) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    } else {
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
}
void put32(Bytes& out, std::uint32_t value, bool big = true)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (big ? 24 - 8 * i : 8 * i)));
}

struct End {
    bool v6 = false;
    std::uint8_t last = 2; // the address's last byte: 10.0.0.last or fd00::last
    std::uint16_t port = 0;
};

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

// A TCP segment from one end to the other, as an IP packet.
Bytes ipPacket(const End& from, const End& to, std::uint32_t sequence, std::uint8_t flags, const Bytes& payload)
{
    Bytes tcp;
    put16(tcp, from.port);
    put16(tcp, to.port);
    put32(tcp, sequence);
    put32(tcp, 0);
    tcp.push_back(5 << 4);
    tcp.push_back(flags);
    put16(tcp, 65535);
    put32(tcp, 0); // checksum and urgent pointer: not read
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    Bytes ip;
    if (from.v6) {
        put32(ip, 0x60000000);
        put16(ip, static_cast<std::uint16_t>(tcp.size()));
        ip.push_back(6);
        ip.push_back(64);
        for (const End* end : {&from, &to}) {
            Bytes address(16, 0);
            address[0] = 0xFD;
            address[15] = end->last;
            ip.insert(ip.end(), address.begin(), address.end());
        }
    } else {
        ip.push_back(0x45);
        ip.push_back(0);
        put16(ip, static_cast<std::uint16_t>(20 + tcp.size()));
        put32(ip, 0x00004000); // id 0, don't fragment
        ip.push_back(64);
        ip.push_back(6);
        put16(ip, 0);
        for (const End* end : {&from, &to}) {
            const Bytes address{10, 0, 0, end->last};
            ip.insert(ip.end(), address.begin(), address.end());
        }
    }
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    return ip;
}

enum class LinkType : std::uint32_t { Ethernet = 1, Raw = 101, Sll2 = 276, User0 = 147 };

// A capture file written byte by byte: classic pcap (little-endian, microseconds) or pcapng.
class Capture {
public:
    Capture(LinkType type, bool pcapng) : m_type(type), m_pcapng(pcapng) {}

    void add(std::int64_t microseconds, const Bytes& ip, bool v6)
    {
        Bytes frame;
        if (m_type == LinkType::Ethernet) {
            frame.assign(12, 0x02);
            put16(frame, v6 ? 0x86DD : 0x0800);
        } else if (m_type == LinkType::Sll2) {
            put16(frame, v6 ? 0x86DD : 0x0800);
            put16(frame, 0);
            put32(frame, 1);
            put16(frame, 772);
            frame.push_back(0);
            frame.push_back(6);
            frame.insert(frame.end(), 8, 0);
        }
        frame.insert(frame.end(), ip.begin(), ip.end());
        m_packets.emplace_back(microseconds, std::move(frame));
    }

    Bytes bytes() const
    {
        Bytes out;
        if (!m_pcapng) {
            put32(out, 0xA1B2C3D4, false);
            put16(out, 2, false);
            put16(out, 4, false);
            put32(out, 0, false);
            put32(out, 0, false);
            put32(out, 65535, false);
            put32(out, static_cast<std::uint32_t>(m_type), false);
            for (const auto& [time, frame] : m_packets) {
                put32(out, static_cast<std::uint32_t>(time / 1000000), false);
                put32(out, static_cast<std::uint32_t>(time % 1000000), false);
                put32(out, static_cast<std::uint32_t>(frame.size()), false);
                put32(out, static_cast<std::uint32_t>(frame.size()), false);
                out.insert(out.end(), frame.begin(), frame.end());
            }
            return out;
        }
        const auto block = [&](std::uint32_t type, const Bytes& body) {
            Bytes padded = body;
            while (padded.size() % 4 != 0)
                padded.push_back(0);
            put32(out, type, false);
            put32(out, static_cast<std::uint32_t>(padded.size() + 12), false);
            out.insert(out.end(), padded.begin(), padded.end());
            put32(out, static_cast<std::uint32_t>(padded.size() + 12), false);
        };
        Bytes section;
        put32(section, 0x1A2B3C4D, false);
        put16(section, 1, false);
        put16(section, 0, false);
        put32(section, 0xFFFFFFFF, false);
        put32(section, 0xFFFFFFFF, false);
        block(0x0A0D0D0A, section);
        Bytes interface;
        put16(interface, static_cast<std::uint16_t>(m_type), false);
        put16(interface, 0, false);
        put32(interface, 65535, false);
        block(1, interface);
        for (const auto& [time, frame] : m_packets) {
            Bytes packet;
            put32(packet, 0, false);
            put32(packet, static_cast<std::uint32_t>(static_cast<std::uint64_t>(time) >> 32), false);
            put32(packet, static_cast<std::uint32_t>(time), false);
            put32(packet, static_cast<std::uint32_t>(frame.size()), false);
            put32(packet, static_cast<std::uint32_t>(frame.size()), false);
            packet.insert(packet.end(), frame.begin(), frame.end());
            block(6, packet);
        }
        return out;
    }

private:
    LinkType m_type;
    bool m_pcapng;
    std::vector<std::pair<std::int64_t, Bytes>> m_packets;
};

std::string writeFile(const std::string& name, const Bytes& bytes)
{
    const std::string path = testdevice::TestPath(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}
std::string writeFile(const std::string& name, const std::string& text)
{
    return writeFile(name, Bytes(text.begin(), text.end()));
}

// What a recording reads as, a line a piece: "1 open 10.0.0.2:50000 10.0.0.7:8899", "1 > HEX", "1 < HEX",
// "1 end device fin"; runs of one direction joined, as the stream's cut into segments is no fact of it.
struct Read {
    std::vector<std::string> lines;
    std::string error;
    std::map<std::string, std::uint64_t> skipped;
    std::map<std::string, std::uint32_t> devices;
};

Read readAll(const std::string& path, const std::string& device = {})
{
    Read out;
    RecordingOptions options;
    options.device = device;
    const auto reader = RecordingReader::open(path, options, &out.error);
    if (!reader)
        return out;
    RecordedPiece piece;
    while (reader->next(&piece)) {
        const std::string prefix = std::to_string(piece.connection) + " ";
        switch (piece.kind) {
        case RecordedPiece::Kind::Opened:
            out.lines.push_back(prefix + "open " + (piece.client.valid() ? FormatEndpoint(piece.client) : "?") + " " +
                                (piece.device.valid() ? FormatEndpoint(piece.device) : "?"));
            break;
        case RecordedPiece::Kind::ToDevice:
        case RecordedPiece::Kind::FromDevice: {
            const std::string mark = prefix + (piece.kind == RecordedPiece::Kind::ToDevice ? "> " : "< ");
            if (!out.lines.empty() && out.lines.back().starts_with(mark))
                out.lines.back() += " " + HexDump(piece.bytes);
            else
                out.lines.push_back(mark + HexDump(piece.bytes));
            break;
        }
        case RecordedPiece::Kind::Ended:
            out.lines.push_back(prefix + "end " + (piece.byDevice ? "device " : "console ") +
                                (piece.reset ? "reset" : "fin"));
            break;
        }
    }
    out.error = reader->error();
    out.skipped = reader->skipped();
    out.devices = reader->devices();
    return out;
}

std::string hexOf(const Bytes& bytes)
{
    return HexDump(bytes);
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

} // namespace

// One connection whose segments a capture saw the way real ones are seen: the first half of a command
// after its second, a reply sent twice, a later retransmission that overlaps what came, and sequence
// numbers that wrap through zero. Each byte is read once and in order, whatever the file's format.
TEST(RecordingReader, PutsEachStreamBackTogetherOnceAndInOrder)
{
    const End client{false, 2, 50000}, device{false, 7, 8899};
    const Bytes command = frameOf("MCU+"), reply = frameOf("OK\r\n");
    for (const auto& [type, pcapng] :
         {std::pair{LinkType::Ethernet, false}, std::pair{LinkType::Sll2, true}, std::pair{LinkType::Raw, false}}) {
        SCOPED_TRACE("link type " + std::to_string(static_cast<int>(type)) + (pcapng ? ", pcapng" : ", pcap"));
        Capture capture(type, pcapng);
        const std::uint32_t c = 0xFFFFFFF0, d = 0x7FFFFFF0; // the client's numbers wrap within the command
        const auto add = [&](std::int64_t t, const End& from, const End& to, std::uint32_t seq, std::uint8_t flags,
                             const Bytes& payload = {}) {
            capture.add(t, ipPacket(from, to, seq, flags, payload), false);
        };
        add(1000, client, device, c, SYN);
        add(1100, device, client, d, SYN | ACK);
        add(1200, client, device, c + 1, ACK);
        // The last third first, then the first (the middle still missing), the middle, the first again.
        add(2000, client, device, c + 1 + 16, PSH | ACK, slice(command, 16, command.size()));
        add(2100, client, device, c + 1, ACK, slice(command, 0, 8));
        add(2150, client, device, c + 1 + 8, ACK, slice(command, 8, 16));
        add(2200, client, device, c + 1, ACK, slice(command, 0, 10));
        add(3000, device, client, d + 1, PSH | ACK, slice(reply, 0, 10));
        add(3050, device, client, d + 1 + 5, PSH | ACK, slice(reply, 5, reply.size())); // overlaps, and goes on
        add(3100, device, client, d + 1, PSH | ACK, reply);                             // retransmitted whole
        add(3200, device, client, d + 1 + 5, PSH | ACK, slice(reply, 5, reply.size())); // overlapping
        add(3300, device, client, d + 1 + static_cast<std::uint32_t>(reply.size()), FIN | ACK);
        add(3400, client, device, c + 1 + static_cast<std::uint32_t>(command.size()), FIN | ACK);
        add(3500, client, device, c + 1 + static_cast<std::uint32_t>(command.size()), FIN | ACK); // FIN again
        const Read read = readAll(writeFile(pcapng ? "one.pcapng" : "one.pcap", capture.bytes()));
        EXPECT_EQ(read.error, "");
        EXPECT_EQ(read.lines, (std::vector<std::string>{"1 open 10.0.0.2:50000 10.0.0.7:8899", "1 > " + hexOf(command),
                                                        "1 < " + hexOf(reply), "1 end device fin"}));
        EXPECT_EQ(read.skipped, (std::map<std::string, std::uint64_t>{{"TCP segments sent again (taken once)", 4}}));
        EXPECT_EQ(read.devices, (std::map<std::string, std::uint32_t>{{"10.0.0.7:8899", 1}}));
    }
}

// Two connections at once, one over IPv6 and one whose handshake the capture missed (its device side is
// told by the port), each read apart and numbered in the order it began; a reset ends one at once.
TEST(RecordingReader, KeepsConnectionsApartAndNamesTheirDevices)
{
    Capture capture(LinkType::Ethernet, true);
    const End a{true, 2, 40000}, deviceA{true, 9, 9000};
    const End b{false, 3, 40001}, deviceB{false, 7, 8899};
    const Bytes one = frameOf("one"), two = frameOf("two"), late = frameOf("late");
    capture.add(10, ipPacket(a, deviceA, 100, SYN, {}), true);
    capture.add(20, ipPacket(b, deviceB, 500, ACK, two), false); // mid-connection
    capture.add(30, ipPacket(a, deviceA, 101, ACK, one), true);
    capture.add(40, ipPacket(deviceB, b, 900, ACK, late), false);
    capture.add(50, ipPacket(a, deviceA, 101 + static_cast<std::uint32_t>(one.size()), RST, {}), true);
    capture.add(60, ipPacket(a, deviceA, 999, ACK, frameOf("after the reset")), true); // a new, unknown stream
    const Read read = readAll(writeFile("two.pcapng", capture.bytes()));
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.lines, (std::vector<std::string>{"1 open [fd00::2]:40000 [fd00::9]:9000",
                                                    "2 open 10.0.0.3:40001 "
                                                    "10.0.0.7:8899",
                                                    "2 > " + hexOf(two), "1 > " + hexOf(one), "2 < " + hexOf(late),
                                                    "1 end console reset"}));
    EXPECT_EQ(read.devices, (std::map<std::string, std::uint32_t>{{"10.0.0.7:8899", 1}, {"[fd00::9]:9000", 1}}));
    EXPECT_EQ(read.skipped.at("packets of connections whose device side the capture does not show (no handshake; "
                              "--device names it)"),
              1u);
    EXPECT_EQ(read.skipped.at("connections still open when the capture ends"), 1u);

    // --device takes one device's conversations; the other's packets are passed over and counted.
    const Read only = readAll(writeFile("two.pcapng", capture.bytes()), "fd00::9");
    // Named, the device is known without a handshake: the stream after the reset is taken too.
    EXPECT_EQ(only.lines, (std::vector<std::string>{"1 open [fd00::2]:40000 [fd00::9]:9000", "1 > " + hexOf(one),
                                                    "1 end console reset", "2 open [fd00::2]:40000 [fd00::9]:9000",
                                                    "2 > " + hexOf(frameOf("after the reset"))}));
    EXPECT_EQ(only.skipped.at("packets of connections with other devices"), 2u);
    // A device named with a port the capture never saw takes nothing.
    EXPECT_EQ(readAll(writeFile("two.pcapng", capture.bytes()), "10.0.0.7:1").lines, std::vector<std::string>{});
}

// A segment that never came: what waits behind it is given up past a limit or at the end, and the lost
// bytes are counted, not made up.
TEST(RecordingReader, CountsBytesTheCaptureMissed)
{
    Capture capture(LinkType::Raw, false);
    const End client{false, 2, 50000}, device{false, 7, 8899};
    const Bytes first = frameOf("first"), lost = frameOf("lost"), last = frameOf("last");
    capture.add(1, ipPacket(client, device, 10, SYN, {}), false);
    capture.add(2, ipPacket(client, device, 11, ACK, first), false);
    capture.add(3, ipPacket(client, device, 11 + static_cast<std::uint32_t>(first.size() + lost.size()), ACK, last),
                false);
    const Read read = readAll(writeFile("gap.pcap", capture.bytes()));
    EXPECT_EQ(read.lines, (std::vector<std::string>{"1 open 10.0.0.2:50000 10.0.0.7:8899",
                                                    "1 > " + hexOf(first) + " " + hexOf(last)}));
    EXPECT_EQ(read.skipped.at("bytes the capture missed (lost from a stream; the frames around them are read as "
                              "they are)"),
              lost.size());
}

// velmora's own JSON lines: frames with their whole bytes or only their payload (a dropped one is built
// again with a checksum that fails), raw and partly sent bytes as far as they went, and how each
// connection ended.
TEST(RecordingReader, ReadsJsonLinesAsTheBytesThatWent)
{
    const Bytes good = frameOf("go"), bad = withBadChecksum(frameOf("no"));
    std::string lines;
    const auto line = [&](const std::string& text) { lines += text + "\n"; };
    line(R"({"time":"x","epoch_us":100,"kind":"connect-attempt","summary":"connecting"})");
    line(R"({"epoch_us":101,"kind":"connected","local":"127.0.0.1:40000","peer":"127.0.0.1:8899"})");
    line(R"({"epoch_us":102,"kind":"sent","payload_hex":"676f"})");
    line(R"({"epoch_us":103,"kind":"received","hex":")" + HexDump(good) + R"("})");
    line(R"({"epoch_us":104,"kind":"dropped","payload_hex":"6e6f"})");
    line(R"({"epoch_us":105,"kind":"discarded","bytes_hex":"eeee"})");
    line(R"({"epoch_us":106,"kind":"raw-sent","bytes_hex":"aabbcc","error":"reset","bytes_sent":2})");
    line(R"({"epoch_us":107,"kind":"note","text":"x"})");
    line(R"({"epoch_us":108,"kind":"device-closed","error":"reset"})");
    line("");
    line(R"({"epoch_us":200,"kind":"connected","local":"[::1]:40001","peer":"[::1]:8899"})");
    line(R"({"epoch_us":201,"kind":"send-failed","payload_hex":"676f","error":"reset","bytes_sent":3})");
    line(R"({"epoch_us":202,"kind":"stopped"})");
    Bytes rebuiltBad = frameOf("no");
    ++rebuiltBad[FrameHeader::CHECKSUM_OFFSET];
    const Read read = readAll(writeFile("record.jsonl", lines));
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.lines, (std::vector<std::string>{"1 open 127.0.0.1:40000 127.0.0.1:8899", "1 > " + hexOf(good),
                                                    "1 < " + hexOf(good) + " " + hexOf(rebuiltBad) + " EE EE",
                                                    "1 > AA BB", "1 end device reset", "2 open [::1]:40001 [::1]:8899",
                                                    "2 > " + hexOf(slice(good, 0, 3)), "2 end console fin"}));
    EXPECT_EQ(read.devices, (std::map<std::string, std::uint32_t>{{"127.0.0.1:8899", 1}, {"[::1]:8899", 1}}));
    // The file velmora writes reads back to the bytes it holds, the hex of a dropped frame included.
    SessionRecord record;
    record.connectResult("127.0.0.1:8899", true);
    record.frameSent(good);
    record.frameDropped(bad, 0, EventTime::now());
    std::string written;
    for (const SessionEvent& event : record.events())
        written += FormatJsonLine(event, true) + "\n";
    const Read back = readAll(writeFile("written.jsonl", written));
    EXPECT_EQ(back.lines, (std::vector<std::string>{"1 open ? ?", "1 > " + hexOf(good), "1 < " + hexOf(bad)}));
}

// Files that are no recording, or stop being one, say what they are and where.
TEST(RecordingReader, SaysWhatABadFileIsAndWhere)
{
    Capture capture(LinkType::Raw, false);
    const End client{false, 2, 50000}, device{false, 7, 8899};
    capture.add(1, ipPacket(client, device, 10, SYN, {}), false);
    capture.add(2, ipPacket(client, device, 11, ACK, frameOf("cut short")), false);
    Bytes truncated = capture.bytes();
    truncated.resize(truncated.size() - 5);
    Capture user(LinkType::User0, false);
    user.add(1, {1, 2, 3}, false);
    struct Case {
        std::string name;
        std::string path;
        std::string device;
        std::string opening; // what open says, or empty when it opens
        std::string reading; // what reading then says
    };
    const Case cases[] = {
        {"missing", testdevice::TestPath("none.pcap"), "", "cannot read " + testdevice::TestPath("none.pcap"), ""},
        {"empty", writeFile("empty.jsonl", std::string()), "", "empty.jsonl is empty: no recording", ""},
        {"foreign", writeFile("notes.txt", std::string("hello\n")), "",
         "notes.txt is neither a packet capture (pcap, pcapng) nor velmora's JSON lines", ""},
        {"transcript",
         writeFile("session.txt", std::string("# 2026-12-15, local time UTC+0100\n00:00:00.000 > 4 \"MCU+\"\n")), "",
         "session.txt is a velmora transcript, which is for people: it holds no reply times", ""},
        {"userLinkType", writeFile("user.pcap", user.bytes()), "",
         "user.pcap: a capture of link type 147 frames, which hold no TCP this reads", ""},
        {"badDevice", writeFile("ok.jsonl", std::string("{}\n")), "10.0.0.x",
         "--device takes an address such as 10.0.0.7", ""},
        {"truncatedCapture", writeFile("truncated.pcap", truncated), "", "", "truncated.pcap: packet 2: "},
        {"notJsonLater",
         writeFile("later.jsonl", std::string("{\"epoch_us\":1,\"kind\":\"note\"}\n\n{\"epoch_us\":2,\"kind\":")), "",
         "", "later.jsonl:3: not JSON (the file may be cut short)"},
        {"jsonButNoEvent", writeFile("other.jsonl", std::string("{\"name\":\"x\"}\n")), "", "",
         "other.jsonl:1: JSON, but no velmora event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOptions options;
        options.device = c.device;
        std::string error;
        const auto reader = RecordingReader::open(c.path, options, &error);
        if (!c.opening.empty()) {
            EXPECT_EQ(reader, nullptr);
            EXPECT_NE(error.find(c.opening), std::string::npos) << error;
            continue;
        }
        ASSERT_NE(reader, nullptr) << error;
        RecordedPiece piece;
        while (reader->next(&piece)) {
        }
        EXPECT_NE(reader->error().find(c.reading), std::string::npos) << reader->error();
    }
}
