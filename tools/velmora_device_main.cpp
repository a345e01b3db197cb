// velmora-device: a stand-in for the hardware on this machine. Listens (on 127.0.0.1:8899 unless told
// otherwise), serves one connection after another (or several at once), reports each frame the console
// sends and answers it as its script says.

#include "demo_device.h"
#include "device_link.h"
#include "device_server.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* USAGE =
    R"(usage: velmora-device [--address ADDRESS] [--port PORT] [--script FILE] [--connections N] [--clients N]

Listens on ADDRESS:PORT (default 127.0.0.1:8899) and serves console connections. Every frame received
is printed in hex and as text, and every good frame is answered with reply frames: the same text by
default, or what the script's rule for that command gives.

  --address ADDRESS   IPv4 or IPv6 address to listen on (default 127.0.0.1, this machine only; ::1 for IPv6)
  --port PORT         TCP port (default 8899)
  --script FILE       reply script, one rule a line (# starts a comment):
                        COMMAND => REPLY            the exact command
                        /PATTERN/ => REPLY          a regular expression; \1 to \9 in the reply
                                                    are its groups, \0 the whole match
                        * => REPLY                  any other command
                        every 500ms => REPLY        sent on its own while a client is connected
                      escapes \r \n \t \\ \" \xNN; in the reply {count} {time} {command} are
                      filled in, {then} starts a further frame, and {delay MS} {bad-checksum}
                      {split N MS} {garbage N} {max-length} {close} {reset} {stop-reading}
                      {stall MS} misbehave on cue (see the README)
  --connections N     exit after serving N connections (default: serve until stopped)
  --clients N         serve up to N connections at once, each with its own state (default 1)
)";

struct Options {
    std::string address = "127.0.0.1";
    int port = LINK_PORT;
    std::string scriptPath;
    long connections = -1;
    int clients = 1;
};

// A whole decimal number within [low, high]; nothing else passes (no sign, no spaces, no overflow).
std::optional<long long> wholeNumber(const char* text, long long low, long long high)
{
    long long value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (stop == text || stop != end || error != std::errc() || value < low || value > high)
        return std::nullopt;
    return value;
}

bool parseArguments(int argc, char** argv, Options* options, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (argument != "--address" && argument != "--port" && argument != "--script" && argument != "--connections" &&
            argument != "--clients") {
            *error = "unknown option '" + argument + "'";
            return false;
        }
        if (i + 1 >= argc) {
            *error = "option '" + argument + "' needs a value";
            return false;
        }
        const char* value = argv[++i];
        if (argument == "--address") {
            options->address = value;
        } else if (argument == "--port") {
            const auto port = wholeNumber(value, 1, 65535);
            if (!port) {
                *error = "--port takes a port number from 1 to 65535, not '" + std::string(value) + "'";
                return false;
            }
            options->port = static_cast<int>(*port);
        } else if (argument == "--script") {
            options->scriptPath = value;
            std::error_code ignored;
            if (options->scriptPath.empty() || std::filesystem::is_directory(options->scriptPath, ignored)) {
                *error = "--script takes a file, not '" + options->scriptPath + "'";
                return false;
            }
        } else if (argument == "--connections") {
            const auto count = wholeNumber(value, 1, 1'000'000'000);
            if (!count) {
                *error = "--connections takes a count of 1 or more, not '" + std::string(value) + "'";
                return false;
            }
            options->connections = static_cast<long>(*count);
        } else if (argument == "--clients") {
            const auto count = wholeNumber(value, 1, 1000);
            if (!count) {
                *error = "--clients takes a count from 1 to 1000, not '" + std::string(value) + "'";
                return false;
            }
            options->clients = static_cast<int>(*count);
        }
    }
    return true;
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

    DeviceServer server(std::move(script), stdout);
    if (!server.listen(options.address, static_cast<std::uint16_t>(options.port), &error)) {
        std::fprintf(stderr, "velmora-device: %s\n", error.c_str());
        return error.starts_with("not an address") ? 2 : 1;
    }
    std::printf("velmora-device listening on %s\n", server.endpoint().c_str());
    server.serve(options.clients, options.connections);
    return 0;
}
