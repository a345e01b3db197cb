#include "socket_ops.h"

// Address parsing and naming, the same on every platform: inet_addr, inet_ntop and getaddrinfo are in
// both POSIX and Winsock.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include <cstdlib>
#include <cstring>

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

std::optional<std::string> ResolveIpv4Address(const std::string& text, std::string* error)
{
    char dotted[INET_ADDRSTRLEN] = {};
    if (const auto address = ParseIpv4Address(text.c_str(), 64)) {
        ::inet_ntop(AF_INET, &*address, dotted, sizeof dotted);
        return std::string(dotted);
    }
    static constexpr const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const bool nameLike = !text.empty() && text.size() < 254 &&
                          text.find_first_not_of(std::string(letters) + "0123456789-.") == std::string::npos &&
                          text.find_first_of(letters) != std::string::npos;
    if (!nameLike) {
        *error = "not an IPv4 address: '" + text + "'";
        return std::nullopt;
    }
    if (!SocketStartup()) {
        *error = "the socket layer did not start";
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        *error = "not an IPv4 address, nor a host name with one: '" + text + "'";
        return std::nullopt;
    }
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, dotted, sizeof dotted);
    ::freeaddrinfo(found);
    return std::string(dotted);
}

std::string DescribeTarget(const std::string& text, const std::string& dotted, std::uint16_t port)
{
    std::string described = dotted + ":" + std::to_string(port);
    if (!ParseIpv4Address(text.c_str(), 64))
        described += " (" + text + ")";
    return described;
}

std::optional<HostAndPort> SplitHostAndPort(const std::string& text, std::uint16_t defaultPort)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return HostAndPort{text, defaultPort};
    if (text.find(':', colon + 1) != std::string::npos)
        return std::nullopt;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long port = std::strtol(digits.c_str(), nullptr, 10);
    if (port < 1 || port > 65535)
        return std::nullopt;
    return HostAndPort{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}
