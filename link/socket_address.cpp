#include "socket_ops.h"

// NOTE: after socket_ops.h, whose INVALID_SOCKET Winsock's headers would otherwise turn into a macro.
#include "socket_address_native.h"

// Address parsing and naming, the same on every platform: inet_addr, getaddrinfo and getnameinfo are in
// both POSIX and Winsock.

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Letters, digits, hyphens and dots, with a letter: the only texts handed to the resolver as names.
bool looksLikeName(const std::string& text)
{
    return !text.empty() && text.size() < 254 &&
           text.find_first_not_of(std::string(LETTERS) + "0123456789-.") == std::string::npos &&
           text.find_first_of(LETTERS) != std::string::npos;
}

} // namespace

int NativeFamily(SocketAddress::Family family)
{
    return family == SocketAddress::Family::Ipv6 ? AF_INET6 : AF_INET;
}

int ToNativeAddress(const SocketAddress& address, sockaddr_storage* native)
{
    std::memset(native, 0, sizeof *native);
    if (address.family == SocketAddress::Family::Ipv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(native);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    if (address.family == SocketAddress::Family::Ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(native);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        v6->sin6_scope_id = address.scopeId;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

SocketAddress FromNativeAddress(const sockaddr* native)
{
    SocketAddress address;
    if (native->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(native);
        address.family = SocketAddress::Family::Ipv4;
        std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        address.port = ntohs(v4->sin_port);
    } else if (native->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(native);
        address.family = SocketAddress::Family::Ipv6;
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        address.scopeId = v6->sin6_scope_id;
        address.port = ntohs(v6->sin6_port);
    }
    return address;
}

std::optional<in_addr> ParseIpv4Address(const char* text, std::size_t capacity)
{
    if (text == nullptr || ::strnlen(text, capacity) >= capacity)
        return std::nullopt;
    // NOTE: inet_addr stops at the first space after the address and accepts what came before, so
    // "127.0.0.1 garbage" would connect to 127.0.0.1: only the characters of its notations may appear.
    // Empty text is refused here too, because some inet_addr versions read it as 0.0.0.0.
    if (*text == '\0' || ::strspn(text, "0123456789abcdefABCDEFxX.") != ::strlen(text))
        return std::nullopt;
    // Its failure value is the broadcast address, which is refused anyway.
    in_addr address{};
    address.s_addr = ::inet_addr(text);
    if (address.s_addr == INADDR_NONE)
        return std::nullopt;
    return address;
}

std::optional<SocketAddress> ParseNumericAddress(const std::string& text, std::uint16_t port)
{
    if (const auto v4 = ParseIpv4Address(text.c_str(), 64))
        return Ipv4SocketAddress(*v4, port);
    // An IPv6 literal has a colon; a zone after '%' names an interface. Nothing else goes to the resolver,
    // which would read "1:2" or "::1 x" its own ways on some systems.
    const std::size_t zone = text.find('%');
    const std::string digits = text.substr(0, zone);
    if (text.size() >= 64 || digits.find(':') == std::string::npos ||
        digits.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
        return std::nullopt;
    if (zone != std::string::npos &&
        (zone + 1 == text.size() ||
         text.find_first_not_of(std::string(LETTERS) + "0123456789_-.", zone + 1) != std::string::npos))
        return std::nullopt;
    if (!SocketStartup())
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    SocketAddress address = FromNativeAddress(found->ai_addr);
    ::freeaddrinfo(found);
    if (!address.isIpv6())
        return std::nullopt;
    address.port = port;
    return address;
}

std::vector<SocketAddress> ResolveAddresses(const std::string& host, std::uint16_t port, std::string* error,
                                            bool* noAddress)
{
    if (noAddress != nullptr)
        *noAddress = false;
    if (const auto address = ParseNumericAddress(host, port))
        return {*address};
    if (!looksLikeName(host)) {
        *error = "not an address: '" + host + "'";
        if (noAddress != nullptr)
            *noAddress = true;
        return {};
    }
    if (!SocketStartup()) {
        *error = "the socket layer did not start";
        return {};
    }
    std::vector<SocketAddress> addresses;
    for (SocketAddress address : ActiveNameLookup()(host)) {
        address.port = port;
        if (address.valid() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    if (addresses.empty())
        *error = "name not resolved: " + host;
    return addresses;
}

std::vector<SocketAddress> SystemNameLookup(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return {};
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
        addresses.push_back(FromNativeAddress(entry->ai_addr));
    ::freeaddrinfo(found);
    return addresses;
}

NameLookup& ActiveNameLookup()
{
    static NameLookup lookup = &SystemNameLookup;
    return lookup;
}

std::string FormatAddress(const SocketAddress& address)
{
    sockaddr_storage native{};
    const int size = ToNativeAddress(address, &native);
    char text[NI_MAXHOST] = {};
    // NOTE: getnameinfo writes a link-local address's zone as its interface name, which reads back.
    if (size == 0 || !SocketStartup() ||
        ::getnameinfo(reinterpret_cast<const sockaddr*>(&native), static_cast<socklen_t>(size), text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return text;
}

std::string FormatEndpoint(const SocketAddress& address)
{
    return JoinHostAndPort(FormatAddress(address), address.port);
}

std::string JoinHostAndPort(const std::string& host, std::uint16_t port)
{
    // NOTE: built by appending: GCC 12 warns falsely (-Wrestrict) about "[" + a string.
    const bool bracketed = host.find(':') != std::string::npos;
    std::string joined;
    if (bracketed)
        joined.push_back('[');
    joined.append(host);
    if (bracketed)
        joined.push_back(']');
    joined.push_back(':');
    joined.append(std::to_string(port));
    return joined;
}

std::string DescribeTarget(const std::string& text, const SocketAddress& address)
{
    std::string described = FormatEndpoint(address);
    if (!ParseNumericAddress(text, address.port))
        described += " (" + text + ")";
    return described;
}

std::optional<HostAndPort> SplitHostAndPort(const std::string& text, std::uint16_t defaultPort)
{
    std::string host;
    std::string portText;
    bool portGiven = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
            portGiven = true;
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            // Two colons or more: an IPv6 literal without brackets, which can carry no port.
            host = text;
        } else if (colon != std::string::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            portGiven = true;
        } else {
            host = text;
        }
    }
    if (host.empty() && (portGiven || (!text.empty() && text.front() == '[')))
        return std::nullopt;
    if (!portGiven)
        return HostAndPort{host, defaultPort};
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    if (port < 1 || port > 65535)
        return std::nullopt;
    return HostAndPort{host, static_cast<std::uint16_t>(port)};
}
