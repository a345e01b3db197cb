#include "socket_ops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

struct AddressCase {
    const char* name;
    std::string text;
    const char* expected; // dotted form, or nullptr when the text must be refused
};

class ParseAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ParseAddressTest, ReadsInetAddrNotationsAndRefusesTheRest)
{
    const auto parsed = ParseIpv4Address(GetParam().text.c_str(), 64);
    if (GetParam().expected == nullptr) {
        EXPECT_FALSE(parsed.has_value());
        return;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_STREQ(inet_ntoa(*parsed), GetParam().expected);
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

TEST(Socket, WaitOnInvalidOrClosedSocketFails)
{
    const WaitResult invalid = SocketWait(INVALID_SOCKET, WaitWrite, std::chrono::milliseconds(0));
    EXPECT_EQ(invalid.count, -1);
    EXPECT_EQ(errno, EBADF);

    const int closed = SocketCreate();
    SocketClose(closed);
    EXPECT_EQ(SocketWait(closed, WaitRead, std::chrono::milliseconds(0)).count, -1);
}

TEST(Socket, SendToClosedPeerFailsWithoutSignal)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    const char byte = 'x';
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    EXPECT_EQ(SocketSend(pair[0], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}

} // namespace
