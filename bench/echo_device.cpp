// A device as fast as a loopback peer gets, for timing round trips: it accepts one connection after
// another on ADDRESS:8899 and sends back every byte it receives (a frame comes back as the same frame).
//
// usage: velmora_echo_device ADDRESS

#include "bare_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    sockaddr_in address{};
    if (!BareAddressArgument(argc, argv, &address))
        return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int enable = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
        return 3;
    std::printf("listening on %s:8899\n", argv[1]);
    std::fflush(stdout);
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable);
        char buffer[65536];
        for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t count =
                    ::send(connection, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (count <= 0)
                    break;
                sent += count;
            }
        }
        ::close(connection);
    }
}
