#pragma once

#include <array>
#include <cstdint>
#include <cstring>

// An IPv4 or IPv6 address with its port, as the link, the record and the capture pass it around, free of
// any platform's socket headers.
struct SocketAddress {
    enum class Family : std::uint8_t { None, Ipv4, Ipv6 };

    Family family = Family::None;
    std::array<std::uint8_t, 16> bytes{}; // network order; an IPv4 address takes the first four
    std::uint32_t scopeId = 0;            // the interface of an IPv6 link-local address, 0 when none
    std::uint16_t port = 0;

    bool valid() const { return family != Family::None; }
    bool isIpv6() const { return family == Family::Ipv6; }
    // An IPv4 address in host order (0 for IPv6).
    std::uint32_t ipv4() const
    {
        if (family != Family::Ipv4)
            return 0;
        return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    }
    static SocketAddress fromIpv4(std::uint32_t hostOrder, std::uint16_t port)
    {
        SocketAddress address;
        address.family = Family::Ipv4;
        address.bytes[0] = static_cast<std::uint8_t>(hostOrder >> 24);
        address.bytes[1] = static_cast<std::uint8_t>(hostOrder >> 16);
        address.bytes[2] = static_cast<std::uint8_t>(hostOrder >> 8);
        address.bytes[3] = static_cast<std::uint8_t>(hostOrder);
        address.port = port;
        return address;
    }
    static SocketAddress fromIpv6(const std::uint8_t (&networkOrder)[16], std::uint16_t port, std::uint32_t scope = 0)
    {
        SocketAddress address;
        address.family = Family::Ipv6;
        std::memcpy(address.bytes.data(), networkOrder, 16);
        address.scopeId = scope;
        address.port = port;
        return address;
    }
    bool operator==(const SocketAddress&) const = default;
};

// Where a connection runs between: the console's address and port and the device's. Not valid when the
// system would not say.
struct ConnectionEndpoints {
    SocketAddress local;
    SocketAddress peer;

    bool known() const { return peer.valid() && local.valid() && local.port != 0; }
};
