// A capture written from a real conversation's record, read back by tshark with the project's
// dissector: each connection its own TCP stream between the ends it really had, every byte that crossed
// the wire in it, nothing that did not. Fake devices on 127.0.5.20 and 127.0.5.21.

#include "command_output.h"
#include "conversation.h"
#include "fake_device.h"
#include "loopback.h"
#include "session_capture.h"
#include "test_frames.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;

namespace {

// The view borrows the characters, so the text must outlive its use. The string literals passed
// below do.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The console's port of the connection a fake device holds.
std::uint16_t consolePortOf(const FakeDevice& device)
{
    sockaddr_in peer{};
    // getpeername reads size as the room available, so it must start as the size of peer.
    socklen_t size = sizeof peer;
    ::getpeername(device.connection(), reinterpret_cast<sockaddr*>(&peer), &size);
    // The port comes in network byte order. Because peer starts zeroed, a lookup that fails yields
    // port 0.
    return ntohs(peer.sin_port);
}

// One row of tshark's output. texts and notFrame join several values with commas when a packet
// holds several, so tests search them instead of comparing them whole.
struct Packet {
    int stream = 0;
    std::string source, destination;
    int sourcePort = 0, destinationPort = 0;
    bool syn = false, fin = false, reset = false;
    int length = 0;
    std::string texts, notFrame;
};

// Reads tshark's rows by position: the order of the -e options is the order of the cell indexes
// below, so the two must change together. Standard error is dropped so that a message is not taken
// for a row.
std::vector<Packet> packetsOf(const std::string& capture)
{
    const std::string output = testdevice::CommandOutput(
        "tshark -r " + capture + " -X lua_script:" VELMORA_DISSECTOR_PATH +
        " -T fields -E occurrence=a -e tcp.stream -e ip.src -e ip.dst -e tcp.srcport -e tcp.dstport"
        " -e tcp.flags.syn -e tcp.flags.fin -e tcp.flags.reset -e tcp.len -e velmora.text -e velmora.not_frame"
        " 2>/dev/null");
    std::vector<Packet> packets;
    for (std::vector<std::string> cells : testdevice::TabSeparatedRows(output)) {
        // Eleven fields are asked for, and resizing makes cells 0 to 10 exist even when a row is
        // shorter. An empty number cell still makes std::stoi throw.
        cells.resize(11);
        Packet packet;
        packet.stream = std::stoi(cells[0]);
        packet.source = cells[1];
        packet.destination = cells[2];
        packet.sourcePort = std::stoi(cells[3]);
        packet.destinationPort = std::stoi(cells[4]);
        // Depending on its version, tshark prints a set flag as 1 or as True.
        packet.syn = cells[5] == "1" || cells[5] == "True";
        packet.fin = cells[6] == "1" || cells[6] == "True";
        packet.reset = cells[7] == "1" || cells[7] == "True";
        packet.length = std::stoi(cells[8]);
        packet.texts = cells[9];
        packet.notFrame = cells[10];
        packets.push_back(packet);
    }
    return packets;
}

// What tshark's own dissectors (IP, TCP; not ours, whose "Not a frame" is meant) warn about or call an
// error in a capture: a wrong length, checksum or sequence number shows here. Empty when nothing.
std::string expertWarnings(const std::string& path)
{
    return testdevice::CommandOutput("tshark -r " + path + " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE" +
                                     " -Y '_ws.expert.severity >= 0x600000' -T fields -e frame.number" +
                                     " -e _ws.expert.message 2>/dev/null");
}

TEST(Capture, EachConnectionIsItsOwnStreamWithEveryByteThatCrossedTheWire)
{
    if (testdevice::CommandOutput("command -v tshark").empty())
        GTEST_SKIP() << "tshark is not installed";
    SessionRecord record;
    Conversation conversation(record);

    // The first device answers behind garbage, then hangs up inside a frame.
    FakeDevice first(Loopback("127.0.5.20"));
    ASSERT_FALSE(conversation.connect(Loopback("127.0.5.20"), Loopback("127.0.5.20:8899")));
    ASSERT_TRUE(first.accept());
    const std::uint16_t firstPort = consolePortOf(first);
    ASSERT_TRUE(conversation.send(bytesOf("MCU+")).sent());
    first.receive(24);
    const Bytes garbage{'j', 'u', 'n', 'k'};
    const Bytes reply = frameOf("OK\r\n");
    const Bytes cut(reply.begin(), reply.begin() + 10);
    ASSERT_TRUE(first.send(concat({garbage, reply})));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(first.send(cut));
    std::this_thread::sleep_for(50ms);
    first.closeConnection();
    for (int i = 0; i < 200 && conversation.connected(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(conversation.connected());

    // The second answers once; the console hangs up, and a send after that fails.
    FakeDevice second(Loopback("127.0.5.21"));
    ASSERT_FALSE(conversation.connect(Loopback("127.0.5.21"), Loopback("127.0.5.21:8899")));
    ASSERT_TRUE(second.accept());
    const std::uint16_t secondPort = consolePortOf(second);
    ASSERT_TRUE(second.send(frameOf("hi")));
    for (int i = 0; i < 200 && record.stats().framesReceived < 2; ++i)
        std::this_thread::sleep_for(10ms);
    conversation.close();
    EXPECT_FALSE(conversation.send(bytesOf("lost")).sent());

    const std::string path = testdevice::TestPath("two_connections.pcap");
    std::string error;
    ASSERT_TRUE(WriteCapture(path, record.events(), &error)) << error;
    const auto packets = packetsOf(path);
    ASSERT_FALSE(packets.empty());
    // Sequence and acknowledgement numbers add up: tshark's TCP analysis finds nothing to flag.
    EXPECT_EQ(
        testdevice::CommandOutput("tshark -r " + path + " -Y tcp.analysis.flags -T fields -e frame.number 2>/dev/null"),
        "");
    EXPECT_EQ(expertWarnings(path), "") << "lengths, checksums and numbers as tshark expects them";

    std::map<int, int> fromDevice; // payload bytes per stream
    for (const Packet& packet : packets) {
        SCOPED_TRACE("packet of stream " + std::to_string(packet.stream) + " from " + packet.source);
        ASSERT_TRUE(packet.stream == 0 || packet.stream == 1);
        const std::string device = packet.stream == 0 ? Loopback("127.0.5.20") : Loopback("127.0.5.21");
        const int consolePort = packet.stream == 0 ? firstPort : secondPort;
        const bool deviceSends = packet.source == device;
        EXPECT_EQ(deviceSends ? packet.destination : packet.source, "127.0.0.1");
        EXPECT_EQ(deviceSends ? packet.destinationPort : packet.sourcePort, consolePort);
        EXPECT_EQ(deviceSends ? packet.sourcePort : packet.destinationPort, 8899);
        if (deviceSends)
            fromDevice[packet.stream] += packet.length;
        EXPECT_FALSE(packet.reset);
        // The device ended the first connection, the console the second: each FIN from its own side.
        if (packet.fin) {
            EXPECT_EQ(deviceSends, packet.stream == 0);
        }
        EXPECT_EQ(packet.texts.find("lost"), std::string::npos) << "a failed send is not on the wire";
    }
    EXPECT_EQ(fromDevice[0], static_cast<int>(garbage.size() + reply.size() + cut.size()));
    EXPECT_EQ(fromDevice[1], static_cast<int>(frameOf("hi").size()));
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return p.fin; }), 2);
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return p.syn; }), 4);
    EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const Packet& p) {
        return p.stream == 0 && !p.notFrame.empty();
    })) << "the garbage is marked as not a frame";
    EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const Packet& p) {
        return p.stream == 0 && p.texts.find("MCU+") != std::string::npos;
    }));
}

// An IPv6 conversation is written as IPv6 packets: one TCP stream between the real ends, checksums that
// tshark verifies, every byte each way.
TEST(Capture, AnIpv6ConnectionIsOneStreamOfIpv6Packets)
{
    if (testdevice::CommandOutput("command -v tshark").empty())
        GTEST_SKIP() << "tshark is not installed";
    FakeDevice device("::1", 16, 0);
    ASSERT_TRUE(device.listening());
    SessionRecord record;
    Conversation conversation(record);
    ASSERT_FALSE(conversation.connectTo("::1", device.port()));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(conversation.send(bytesOf("MCU+")).sent());
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
    const Bytes reply = frameOf("你好");
    ASSERT_TRUE(device.send(reply));
    for (int i = 0; i < 200 && record.stats().framesReceived < 1; ++i)
        std::this_thread::sleep_for(10ms);
    device.closeConnection();
    for (int i = 0; i < 200 && conversation.connected(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(conversation.connected());

    const std::string path = testdevice::TestPath("ipv6_") + std::to_string(device.port()) + ".pcap";
    std::string error;
    ASSERT_TRUE(WriteCapture(path, record.events(), &error)) << error;
    const std::string output = testdevice::CommandOutput(
        "tshark -r " + path + " -X lua_script:" VELMORA_DISSECTOR_PATH +
        " -o velmora.tcp_port:" + std::to_string(device.port()) +
        " -o tcp.check_checksum:TRUE -T fields -E occurrence=a -e tcp.stream -e ipv6.src -e ipv6.dst"
        " -e tcp.srcport -e tcp.dstport -e tcp.len -e tcp.checksum.status -e velmora.text 2>/dev/null");
    EXPECT_EQ(
        testdevice::CommandOutput("tshark -r " + path + " -Y tcp.analysis.flags -T fields -e frame.number 2>/dev/null"),
        "")
        << "no TCP analysis warnings";
    EXPECT_EQ(expertWarnings(path), "") << "IPv6 payload lengths, checksums and numbers as tshark expects them";
    std::remove(path.c_str());
    const auto rows = testdevice::TabSeparatedRows(output);
    ASSERT_GE(rows.size(), 5u) << output; // handshake, command, reply, FIN
    int fromConsole = 0, fromDevice = 0;
    std::string texts;
    for (std::vector<std::string> cells : rows) {
        cells.resize(8);
        SCOPED_TRACE(output);
        EXPECT_EQ(cells[0], "0");
        EXPECT_EQ(cells[1], "::1");
        EXPECT_EQ(cells[2], "::1");
        EXPECT_EQ(cells[6], "1") << "a good TCP checksum";
        const bool deviceSends = std::stoi(cells[3]) == device.port();
        EXPECT_EQ(std::stoi(deviceSends ? cells[3] : cells[4]), device.port());
        (deviceSends ? fromDevice : fromConsole) += std::stoi(cells[5]);
        texts += cells[7];
    }
    EXPECT_EQ(fromConsole, 24);
    EXPECT_EQ(fromDevice, static_cast<int>(reply.size()));
    EXPECT_NE(texts.find("MCU+"), std::string::npos);
    EXPECT_NE(texts.find("你好"), std::string::npos);
}

TEST(Capture, AFullDiskIsAFailure)
{
    SessionRecord record;
    for (int i = 0; i < 100; ++i)
        record.frameReceived(frameOf(std::string(1000, 'x')), EventTime::now());
    std::string error;
    EXPECT_FALSE(WriteCapture("/dev/full", record.events(), &error));
    // Said as what it is; a device is not removed.
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));

    // A file cut short by a limit on its size is removed, and the message says so.
    const std::string path = testdevice::TestPath("cut-short.pcap");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16384;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteCapture(path, record.events(), &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "cannot write " + path + ": File too large; the partial capture was removed");
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
