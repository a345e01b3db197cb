/*
 * Tries the socket helpers one at a time: address texts are parsed and compared in dotted form,
 * waits run on unusable descriptors and beside a wake-up, and bytes go to a peer that has hung up.
 * A wait can end for its socket or for the wake-up descriptor passed with it, and a wake-up stays
 * signalled until it is cleared.
 */
#include "socket_ops.h"

#include "fake_device.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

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
    testdevice::FakeDevice device("127.0.1.60");
    ASSERT_TRUE(device.listening());
    const UniqueFd client(SocketCreate());
    SocketConnect(client.get(), *ParseIpv4Address("127.0.1.60", 64), 8899);
    // A non-blocking connect may still be under way when it returns; the socket turns writable
    // once it is settled.
    ASSERT_EQ(SocketWait(client.get(), WaitWrite, 2s).count, 1);
    ASSERT_TRUE(device.accept());
    device.closeConnection();
    // The first send after the hang-up may still be taken; the peer's reset makes a later one fail.
    // Without MSG_NOSIGNAL a failing send would end the test program with SIGPIPE.
    const char byte = 'x';
    ssize_t sent = 0;
    // Up to 100 tries 10 ms apart give the peer's reset about a second to arrive.
    for (int attempt = 0; attempt < 100 && sent >= 0; ++attempt) {
        sent = SocketSend(client.get(), &byte, 1);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sent, -1);
    // Which error appears depends on whether the reset is reported by this send or was already
    // taken note of before.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET || errno == ECONNABORTED) << errno;
}

} // namespace
