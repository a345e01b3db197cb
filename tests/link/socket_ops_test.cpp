#include "link_failure.h"
#include "socket_ops.h"

#include "fake_device.h"
#include "loopback.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The dotted form of an address, read from its bytes in network order.
std::string dotted(in_addr address)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

struct AddressCase {
    const char* name;
    std::string text;
    const char* expected; // dotted form, or nullptr when the text must be refused
};

class ParseAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ParseAddressTest, ReadsInetAddrNotationsAndRefusesTheRest)
{
    // The text has to end within these 64 bytes, or it is refused whatever it says.
    const auto parsed = ParseIpv4Address(GetParam().text.c_str(), 64);
    if (GetParam().expected == nullptr) {
        EXPECT_FALSE(parsed.has_value());
        return;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(dotted(*parsed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Socket, ParseAddressTest,
                         testing::Values(AddressCase{"dotted", "127.0.1.1", "127.0.1.1"},
                                         AddressCase{"twoParts", "127.1", "127.0.0.1"},
                                         AddressCase{"hexAndOctal", "0x7f.0.0.010", "127.0.0.8"},
                                         AddressCase{"threeLetters", "abc", nullptr}, AddressCase{"empty", "", nullptr},
                                         AddressCase{"partTooLarge", "256.1.1.1", nullptr},
                                         AddressCase{"fiveParts", "1.2.3.4.5", nullptr},
                                         AddressCase{"broadcast", "255.255.255.255", nullptr},
                                         AddressCase{"trailingText", "127.0.0.1 garbage", nullptr},
                                         AddressCase{"trailingSpace", "127.0.0.1 ", nullptr},
                                         AddressCase{"leadingSpace", " 127.0.0.1", nullptr},
                                         // Valid as written, but it does not end within the 64-byte buffer.
                                         AddressCase{"overlong", "127.0.0.1" + std::string(60, ' '), nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the address field, velmora-cli, Python and the device read as an address written in numbers, and
// how it reads back: IPv4 in every inet_addr notation, IPv6 literals with or without a zone; anything
// else (names too) is nothing here.
TEST(Socket, NumericAddressesOfBothFamiliesReadAndFormatBack)
{
    const struct {
        const char* text;
        const char* formatted; // nullptr: refused
        const char* endpoint;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1:9000"},
        {"0x7f.1", "127.0.0.1", "127.0.0.1:9000"},
        {"::1", "::1", "[::1]:9000"},
        {"0:0:0:0:0:0:0:1", "::1", "[::1]:9000"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:9000"},
        {"2001:db8::7", "2001:db8::7", "[2001:db8::7]:9000"},
        {"1:2", nullptr, nullptr},
        {"::1 x", nullptr, nullptr},
        {"::g", nullptr, nullptr},
        {"[::1]", nullptr, nullptr},
        {"fe80::1%", nullptr, nullptr},
        {"fe80::1%no-such-interface", nullptr, nullptr},
        {"localhost", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseNumericAddress(c.text, 9000);
        ASSERT_EQ(parsed.has_value(), c.formatted != nullptr) << c.text;
        if (!parsed)
            continue;
        EXPECT_EQ(FormatAddress(*parsed), c.formatted) << c.text;
        EXPECT_EQ(FormatEndpoint(*parsed), c.endpoint) << c.text;
        EXPECT_EQ(ParseNumericAddress(FormatAddress(*parsed), 9000), parsed) << c.text;
    }
    // A zone reads as its interface number and writes as the system names it ("%lo" on Linux, "%1" on
    // Windows), which reads back to the same address.
    const auto zoned = ParseNumericAddress("fe80::1%1", 9000);
    ASSERT_TRUE(zoned);
    EXPECT_EQ(zoned->scopeId, 1u);
    EXPECT_EQ(FormatAddress(*zoned).substr(0, 8), "fe80::1%");
    EXPECT_EQ(ParseNumericAddress(FormatAddress(*zoned), 9000), zoned);
    const std::string endpoint = FormatEndpoint(*zoned);
    EXPECT_EQ(endpoint.substr(0, 9), "[fe80::1%");
    EXPECT_EQ(endpoint.substr(endpoint.size() - 6), "]:9000");

    const auto v6 = ParseNumericAddress("::1", 1);
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->isIpv6());
    EXPECT_EQ(v6->bytes[15], 1);
    EXPECT_EQ(ParseNumericAddress("127.0.0.2", 1)->ipv4(), 0x7F000002u);
}

// A failure's number says whose it is, so a Windows user does not read a Linux errno into Winsock's.
TEST(Socket, FailuresNameTheirNumbersOnEachSystem)
{
#ifdef _WIN32
    EXPECT_EQ(LinkFailure::fromSystemError(ECONNREFUSED).describe(), "connection refused (WSAECONNREFUSED 10061)");
    EXPECT_EQ(LinkFailure::fromSystemError(ECONNRESET).describe(),
              "connection reset by the device (WSAECONNRESET 10054)");
    EXPECT_EQ(DescribeSystemError(ETIMEDOUT), "WSAETIMEDOUT 10060");
    // Not one of Winsock's: the C library's own number.
    EXPECT_EQ(DescribeSystemError(EMSGSIZE), "errno " + std::to_string(EMSGSIZE));
#else
    EXPECT_EQ(LinkFailure::fromSystemError(ECONNREFUSED).describe(), "connection refused (errno 111)");
    EXPECT_EQ(LinkFailure::fromSystemError(ECONNRESET).describe(), "connection reset by the device (errno 104)");
    EXPECT_EQ(DescribeSystemError(ETIMEDOUT), "errno 110");
#endif
}

// Each system error a connection can end with has its own words: a reset is not said as a close.
TEST(Socket, SystemErrorsBecomeTheFailureTheyAre)
{
    const struct {
        int error;
        LinkError expected;
        const char* words;
    } cases[] = {
        {ECONNREFUSED, LinkError::Refused, "connection refused"},
        {ECONNRESET, LinkError::Reset, "connection reset by the device"},
        {ECONNABORTED, LinkError::Reset, "connection reset by the device"},
        {EPIPE, LinkError::Closed, "connection closed by the device"},
        {ENOTCONN, LinkError::NotConnected, "not connected"},
        {ETIMEDOUT, LinkError::TimedOut, "timed out"},
        {ENETUNREACH, LinkError::NetworkUnreachable, "network unreachable"},
        {EHOSTUNREACH, LinkError::HostUnreachable, "host unreachable"},
        {EMFILE, LinkError::SystemError, "system error"},
    };
    for (const auto& each : cases) {
        const LinkFailure failure = LinkFailure::fromSystemError(each.error);
        EXPECT_EQ(failure.error, each.expected) << each.error;
        EXPECT_EQ(failure.describe(), std::string(each.words) + " (" + DescribeSystemError(each.error) + ")");
    }
}

TEST(Socket, ResolvingSaysWhetherTextIsNoAddressOrANameNobodyKnows)
{
    std::string error;
    bool noAddress = false;
    const auto numeric = ResolveAddresses("::1", 9000, &error, &noAddress);
    ASSERT_EQ(numeric.size(), 1u);
    EXPECT_EQ(FormatEndpoint(numeric.front()), "[::1]:9000");

    // localhost has 127.0.0.1 on every machine, perhaps ::1 as well; each address once.
    const auto local = ResolveAddresses("localhost", 9000, &error);
    ASSERT_FALSE(local.empty()) << error;
    EXPECT_NE(std::find(local.begin(), local.end(), *ParseNumericAddress("127.0.0.1", 9000)), local.end());
    for (std::size_t i = 1; i < local.size(); ++i)
        EXPECT_EQ(std::find(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(i), local[i]),
                  local.begin() + static_cast<std::ptrdiff_t>(i));

    EXPECT_TRUE(ResolveAddresses("a b", 9000, &error, &noAddress).empty());
    EXPECT_TRUE(noAddress);
    EXPECT_EQ(error, "not an address: 'a b'");
    EXPECT_TRUE(ResolveAddresses("no-such-device.invalid", 9000, &error, &noAddress).empty());
    EXPECT_FALSE(noAddress);
    EXPECT_EQ(error, "name not resolved: no-such-device.invalid");
}

TEST(Socket, WaitOnInvalidOrClosedSocketFails)
{
    // poll() skips negative descriptors, so a wait that merely passed this one on would report a
    // timeout, 0, and not an error.
    const WaitResult invalid = SocketWait(INVALID_SOCKET, WaitWrite, std::chrono::milliseconds(0));
    EXPECT_EQ(invalid.count, -1);
    EXPECT_EQ(errno, EBADF);

    const int closed = SocketCreate();
    SocketClose(closed);
    EXPECT_EQ(SocketWait(closed, WaitRead, std::chrono::milliseconds(0)).count, -1);
}

TEST(Socket, WakeupStaysSignalledUntilClearedAndEndsWaitsAtOnce)
{
    const UniqueFd wake(WakeupCreate());
    ASSERT_TRUE(wake.valid());
    EXPECT_FALSE(WakeupWait(wake.get(), 0ms));
    WakeupSignal(wake.get());
    // Signals do not add up: the single clear further down takes back both.
    WakeupSignal(wake.get());
    EXPECT_TRUE(WakeupWait(wake.get(), 0ms));
    EXPECT_TRUE(WakeupWait(wake.get(), 0ms)) << "waiting must not take the signal";
    const UniqueFd socket(SocketCreate());
    // The signal was given before this wait began and still ends it.
    EXPECT_TRUE(SocketWait(socket.get(), WaitRead, 10s, wake.get()).woken);
    WakeupClear(wake.get());
    EXPECT_FALSE(WakeupWait(wake.get(), 0ms));
    EXPECT_FALSE(SocketWait(socket.get(), WaitRead, 0ms, wake.get()).woken);

    // Another thread's signal ends a long wait early.
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        WakeupSignal(wake.get());
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WakeupWait(wake.get(), 10s));
    // The signal comes after about 20 ms; 5 s is generous for a slow machine yet well short of the
    // 10 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    signaller.join();
}

TEST(Socket, SendToClosedPeerFailsWithoutSignal)
{
    testdevice::FakeDevice device(testdevice::Loopback("127.0.1.60"));
    ASSERT_TRUE(device.listening());
    const UniqueFd client(SocketCreate());
    SocketConnect(client.get(), *ParseIpv4Address(testdevice::Loopback("127.0.1.60").c_str(), 64), 8899);
    ASSERT_EQ(SocketWait(client.get(), WaitWrite, 2s).count, 1);
    ASSERT_TRUE(device.accept());
    device.closeConnection();
    // The first send after the hang-up may still be taken; the peer's reset makes a later one fail.
    // Without MSG_NOSIGNAL a failing send would end the test program with SIGPIPE.
    const char byte = 'x';
    ssize_t sent = 0;
    for (int attempt = 0; attempt < 100 && sent >= 0; ++attempt) {
        sent = SocketSend(client.get(), &byte, 1);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET || errno == ECONNABORTED) << errno;
}

} // namespace
