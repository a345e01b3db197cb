#pragma once

// Conversions between the link's SocketAddress and the system's socket addresses, for the backends and
// the address code only.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "connection_endpoints.h"

// Fills *native for address and returns its length (0 for an address of no family).
int ToNativeAddress(const SocketAddress& address, sockaddr_storage* native);
// The address in native, or one of no family when it is neither IPv4 nor IPv6.
SocketAddress FromNativeAddress(const sockaddr* native);
// AF_INET or AF_INET6.
int NativeFamily(SocketAddress::Family family);
