#pragma once

// The one argument of the bare programs beside the benchmarks: an IPv4 address, port 8899, parsed the
// plain way, without the project's link.

#include <arpa/inet.h>
#include <netinet/in.h>

// The address given as argv[1] of a program that takes exactly one argument; false when it is not.
inline bool BareAddressArgument(int argc, char** argv, sockaddr_in* address)
{
    if (argc != 2)
        return false;
    *address = {};
    address->sin_family = AF_INET;
    address->sin_port = htons(8899);
    return ::inet_pton(AF_INET, argv[1], &address->sin_addr) == 1;
}
