// velmora-device: a stand-in for the hardware on this machine. Listens (on 127.0.0.1:8899 unless told
// otherwise), takes one connection after another, reports each frame the console sends and answers it.

#include "demo_device.h"
#include "device_link.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* USAGE =
    R"(usage: velmora-device [--address ADDRESS] [--port PORT] [--script FILE] [--connections N]

Listens on ADDRESS:PORT (default 127.0.0.1:8899) and serves one console connection after another.
Every frame received is printed in hex and as text, and every good frame is answered with a reply frame:
the same text by default, or the reply that the script gives for that command.

  --address ADDRESS   IPv4 address to listen on (default 127.0.0.1, this machine only)
  --port PORT         TCP port (default 8899)
  --script FILE       reply script: lines of `COMMAND => REPLY`; `* => REPLY` answers any other
                      command; \r \n \t \\ \" \xNN are escapes; lines starting with # are comments
  --connections N     exit after serving N connections (default: serve until stopped)
)";

struct Options {
    std::string address = "127.0.0.1";
    int port = LINK_PORT;
    std::string scriptPath;
    long connections = -1;
};

bool parseArguments(int argc, char** argv, Options* options, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (argument != "--address" && argument != "--port" && argument != "--script" && argument != "--connections") {
            *error = "unknown option '" + argument + "'";
            return false;
        }
        if (i + 1 >= argc) {
            *error = "option '" + argument + "' needs a value";
            return false;
        }
        const char* value = argv[++i];
        char* end = nullptr;
        if (argument == "--address") {
            options->address = value;
        } else if (argument == "--port") {
            options->port = static_cast<int>(std::strtol(value, &end, 10));
            if (*end != '\0' || options->port < 1 || options->port > 65535) {
                *error = "--port takes a port number from 1 to 65535, not '" + std::string(value) + "'";
                return false;
            }
        } else if (argument == "--script") {
            options->scriptPath = value;
        } else if (argument == "--connections") {
            options->connections = std::strtol(value, &end, 10);
            if (*end != '\0' || options->connections < 1) {
                *error = "--connections takes a count of 1 or more, not '" + std::string(value) + "'";
                return false;
            }
        }
    }
    return true;
}

// A reply that has been reported as sent must reach the client: partial sends go on where they stopped,
// and a client that reads slowly is waited for, up to a generous limit, rather than dropped.
constexpr auto SLOW_CLIENT_LIMIT = std::chrono::seconds(60);

bool sendAll(int connection, const std::vector<std::uint8_t>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = SocketSend(connection, bytes.data() + sent, bytes.size() - sent);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const WaitResult room = SocketWait(connection, WaitWrite, SLOW_CLIENT_LIMIT);
        if (room.count <= 0 || room.broken) {
            std::fprintf(stderr, "velmora-device: the client read nothing for %lld s; dropping it\n",
                         static_cast<long long>(SLOW_CLIENT_LIMIT.count()));
            return false;
        }
    }
    return true;
}

void serve(int connection, const ReplyScript& script)
{
    DeviceSession session(script, stdout);
    std::uint8_t buffer[4096];
    for (;;) {
        if (SocketWait(connection, WaitRead, NO_TIME_LIMIT).count < 0)
            return;
        const ssize_t received = SocketReceive(connection, buffer, sizeof buffer);
        if (received == 0)
            return;
        if (received < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return;
        }
        const auto replies = session.receive(buffer, static_cast<int>(received));
        if (!sendAll(connection, replies))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // a pipe sees every report line as it happens
    Options options;
    std::string error;
    if (!parseArguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "velmora-device: %s (see --help)\n", error.c_str());
        return 2;
    }

    ReplyScript script = *ReplyScript::parse("", nullptr);
    if (!options.scriptPath.empty()) {
        std::ifstream file(options.scriptPath, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "velmora-device: cannot read %s\n", options.scriptPath.c_str());
            return 2;
        }
        std::ostringstream text;
        text << file.rdbuf();
        auto parsed = ReplyScript::parse(text.str(), &error);
        if (!parsed) {
            std::fprintf(stderr, "velmora-device: %s:%s\n", options.scriptPath.c_str(), error.c_str());
            return 2;
        }
        script = std::move(*parsed);
    }

    const auto address = ParseIpv4Address(options.address.c_str(), LINK_ADDRESS_CAPACITY);
    if (!address) {
        std::fprintf(stderr, "velmora-device: not an IPv4 address: %s\n", options.address.c_str());
        return 2;
    }
    const UniqueFd listener(SocketListen(*address, static_cast<std::uint16_t>(options.port), 4));
    if (!listener) {
        std::fprintf(stderr, "velmora-device: cannot listen on %s:%d: %s\n", options.address.c_str(), options.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("velmora-device listening on %s:%d\n", options.address.c_str(), options.port);

    long served = 0;
    while (options.connections < 0 || served < options.connections) {
        UniqueFd connection(SocketAccept(listener.get()));
        if (!connection) {
            std::fprintf(stderr, "velmora-device: accept failed: %s\n", std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // e.g. out of descriptors: don't spin
            continue;
        }
        ++served;
        std::printf("connection %ld opened\n", served);
        serve(connection.get(), script);
        connection.reset();
        std::printf("connection %ld closed\n", served);
    }
    return 0;
}
