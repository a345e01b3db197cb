// velmora-device: a stand-in for the hardware on this machine. Listens (on 127.0.0.1:8899 unless told
// otherwise), serves one connection after another (or several at once), reports each frame the console
// sends and answers it as its script says.

#include "demo_device.h"
#include "device_link.h"
#include "device_server.h"
#include "script_learner.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A raw string, so \1 and \xNN are printed as they stand. The defaults are written out by hand and
// have to be kept in step with Options, whose port comes from LINK_PORT.
constexpr const char* USAGE =
    R"(usage: velmora-device [OPTION]...

Listens on ADDRESS:PORT (default 127.0.0.1:8899) and serves console connections. Every frame received
is printed in hex and as text, and every good frame is answered with reply frames: the same text by
default, or what the script's rule for that command gives.

  -a, --address ADDRESS   IPv4 or IPv6 address to listen on (default 127.0.0.1, this machine only;
                          ::1 for IPv6)
  -p, --port PORT         TCP port (default 8899)
  -s, --script FILE       reply script, one rule a line (# starts a comment):
                        COMMAND => REPLY            the exact command
                        /PATTERN/ => REPLY          a pattern (PCRE2); \1 to \9 in the reply
                                                    are its groups, \0 the whole match
                        * => REPLY                  any other command
                        every 500ms => REPLY        sent on its own while a client is connected
                      escapes \r \n \t \\ \" \xNN; in the reply {count} {time} {command} are
                      filled in, {then} starts a further frame, and {delay MS} {bad-checksum}
                      {split N MS} {garbage N} {max-length} {close} {reset} {stop-reading}
                      {stall MS} {restart S} misbehave on cue (see the README)
  -r, --relay HOST:PORT   answer nothing: forward every connection to the device at HOST:PORT (an
                          address or a host name), byte for byte both ways, ending each side the way
                          the other ended (a FIN or a reset) and saying so; no --script
      --record FILE       with --relay: write the relayed conversation to FILE, a capture (.pcap)
                          or JSON lines (.jsonl), as velmora-cli records its own; one client at a time
  -l, --learn RECORDING   answer as the device in RECORDING did: learn a reply script from a capture
                          (pcap, pcapng) or JSON lines (.jsonl) and serve it, saying what was learned
  -o, --output SCRIPT     with --learn: write the learned script to SCRIPT and exit, serving nothing
      --device ADDRESS    with --learn: only the conversations with the device at ADDRESS[:PORT] (a
                          recording with several devices needs it)
  -n, --connections N     exit after serving N connections (default: serve until stopped)
  -c, --clients N         serve up to N connections at once, each with its own state (default 1);
                          further clients wait their turn
  -h, --help              this help
  -V, --version           the version
Options take their value as the next word or after '=' (--port=9000).
)";
// VELMORA_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
constexpr const char* VERSION = "velmora-device " VELMORA_VERSION "\n";

// What the command line asked for, starting at the defaults. An empty string means the option was
// not given, so --relay= with nothing after it counts as no relay.
struct Options {
    std::string address = "127.0.0.1";
    int port = LINK_PORT;
    std::string scriptPath;
    // A negative count makes serve go on until it is stopped; --connections itself accepts only 1
    // or more.
    long connections = -1;
    int clients = 1;
    std::string relay;  // HOST:PORT, empty to answer as the script says
    std::string record; // with relay: where the relayed conversation goes
    std::string learn;  // a recording to answer as
    std::string output; // with learn: where the script goes instead of serving
    std::string device; // with learn: the device whose conversations to learn
};

// A whole decimal number within [low, high]; nothing else passes (no sign, no spaces, no overflow).
std::optional<long long> wholeNumber(const char* text, long long low, long long high)
{
    long long value = 0;
    const char* end = text + std::strlen(text);
    // from_chars skips no spaces and takes no '+', and for "80x" it stops at the x, short of end.
    // It does take a '-', so a negative number is turned away by low, which is 1 in every call
    // here.
    const auto [stop, error] = std::from_chars(text, end, value);
    if (stop == text || stop != end || error != std::errc() || value < low || value > high)
        return std::nullopt;
    return value;
}

// What main does next. Help and Version are returned as soon as they are met, so later words are
// not checked; Refused comes with *error set.
enum class Parsed { Run, Help, Version, Refused };

Parsed parseArguments(int argc, char** argv, Options* options, std::string* error)
{
    // Each long name gives the letter of its short form, so one switch handles both. 'R' and 'D'
    // are missing from the short option string, which leaves --record and --device without a short
    // form.
    static const option longOptions[] = {
        {"address", required_argument, nullptr, 'a'},
        {"port", required_argument, nullptr, 'p'},
        {"script", required_argument, nullptr, 's'},
        {"connections", required_argument, nullptr, 'n'},
        {"clients", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"relay", required_argument, nullptr, 'r'},
        {"record", required_argument, nullptr, 'R'},
        {"learn", required_argument, nullptr, 'l'},
        {"output", required_argument, nullptr, 'o'},
        {"device", required_argument, nullptr, 'D'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // messages are ours, so they name the option as it was written
    for (;;) {
        // getopt_long moves optind on, so the index of the word about to be read is kept for the
        // messages.
        const int previous = optind;
        // The '+' stops at the first plain word and keeps argv in its order, which previous relies
        // on. The ':' has a missing value returned as ':' and not as '?', so it gets a message of
        // its own.
        const int code = getopt_long(argc, argv, "+:a:p:s:n:c:r:l:o:hV", longOptions, nullptr);
        if (code == -1)
            break;
        const std::string written = previous < argc ? argv[previous] : "";
        // Null for -h and -V, which do not read it; the other options require a value.
        const char* value = optarg;
        switch (code) {
        case 'h': return Parsed::Help;
        case 'V': return Parsed::Version;
        case 'a': options->address = value; break;
        case 'p': {
            // Port 0 is refused, so the system is never left to pick a port of its own.
            const auto port = wholeNumber(value, 1, 65535);
            if (!port) {
                *error = "--port takes a port number from 1 to 65535, not '" + std::string(value) + "'";
                return Parsed::Refused;
            }
            options->port = static_cast<int>(*port);
            break;
        }
        case 's': {
            options->scriptPath = value;
            std::error_code ignored;
            // On Linux a directory can be opened as a stream and then reads as nothing, so it is
            // named here. With the error_code a path that does not exist raises no exception; it
            // passes, and main reports it when the file will not open.
            if (options->scriptPath.empty() || std::filesystem::is_directory(options->scriptPath, ignored)) {
                *error = "--script takes a file, not '" + options->scriptPath + "'";
                return Parsed::Refused;
            }
            break;
        }
        case 'n': {
            // The upper bound fits a 32-bit long, so the cast below loses nothing on any platform.
            const auto count = wholeNumber(value, 1, 1'000'000'000);
            if (!count) {
                *error = "--connections takes a count of 1 or more, not '" + std::string(value) + "'";
                return Parsed::Refused;
            }
            options->connections = static_cast<long>(*count);
            break;
        }
        case 'c': {
            const auto count = wholeNumber(value, 1, 1000);
            if (!count) {
                *error = "--clients takes a count from 1 to 1000, not '" + std::string(value) + "'";
                return Parsed::Refused;
            }
            options->clients = static_cast<int>(*count);
            break;
        }
        case 'r': options->relay = value; break;
        case 'R': options->record = value; break;
        case 'l': options->learn = value; break;
        case 'o': options->output = value; break;
        case 'D': options->device = value; break;
        case ':': *error = "option '" + written + "' needs a value"; return Parsed::Refused;
        // optopt holds the letter of an unknown short option, so -x is named even when it stands
        // in a group. It is 0 for an unknown long one, and then the word itself is used up to its
        // '=': --colour=red is reported as '--colour'.
        default:
            *error =
                "unknown option '" +
                (optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : written.substr(0, written.find('='))) +
                "'";
            return Parsed::Refused;
        }
    }
    // Parsing stopped at this word, so options after it were not read either.
    if (optind < argc) {
        *error = "unexpected argument '" + std::string(argv[optind]) + "'";
        return Parsed::Refused;
    }
    // The rules between options are checked after the loop, so the order they were written in does
    // not matter.
    if (!options->record.empty() && options->relay.empty()) {
        *error = "--record records a relayed conversation: it needs --relay";
        return Parsed::Refused;
    }
    // The recorder has a single reassembler per direction, so the bytes of two connections at once
    // would run into each other. Writing --clients 1 is still accepted.
    if (!options->record.empty() && options->clients != 1) {
        *error = "--record takes one client at a time, so no --clients";
        return Parsed::Refused;
    }
    // When both are given without --learn, the message names --output.
    if ((!options->output.empty() || !options->device.empty()) && options->learn.empty()) {
        *error = std::string(options->output.empty() ? "--device" : "--output") + " goes with --learn";
        return Parsed::Refused;
    }
    if (!options->learn.empty() && (!options->scriptPath.empty() || !options->relay.empty())) {
        *error = "--learn answers as the recording says, so it takes no --script or --relay";
        return Parsed::Refused;
    }
    if (!options->relay.empty() && !options->scriptPath.empty()) {
        *error = "--relay answers nothing itself, so it takes no --script";
        return Parsed::Refused;
    }
    return Parsed::Run;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // a pipe sees every report line as it happens
    Options options;
    std::string error;
    switch (parseArguments(argc, argv, &options, &error)) {
    case Parsed::Help: std::fputs(USAGE, stdout); return 0;
    case Parsed::Version: std::fputs(VERSION, stdout); return 0;
    case Parsed::Refused: std::fprintf(stderr, "velmora-device: %s (see --help)\n", error.c_str()); return 2;
    case Parsed::Run: break;
    }

    // Starts with the script that has no rules, which echoes each command. It stays in use when
    // neither --script nor --learn is given, and relies on parse accepting an empty text.
    ReplyScript script = *ReplyScript::parse("", nullptr);
    if (!options.scriptPath.empty()) {
        std::ifstream file(options.scriptPath, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "velmora-device: cannot read %s\n", options.scriptPath.c_str());
            return 2;
        }
        std::ostringstream text;
        text << file.rdbuf();
        // The text has to be in memory whole, as parse takes a string and not a stream.
        auto parsed = ReplyScript::parse(text.str(), &error);
        if (!parsed) {
            std::fprintf(stderr, "velmora-device: %s:%s\n", options.scriptPath.c_str(), error.c_str());
            return 2;
        }
        // A script without a rule would echo, as no script does: most likely the wrong file.
        if (parsed->rules().empty()) {
            std::fprintf(stderr, "velmora-device: %s: the script has no rules\n", options.scriptPath.c_str());
            return 2;
        }
        script = std::move(*parsed);
    }

    std::vector<std::string> learned;
    if (!options.learn.empty()) {
        LearnOptions learnOptions;
        learnOptions.device = options.device;
        // The name is left empty, so the script's heading names the recording by its path.
        const auto result = LearnScript(options.learn, learnOptions, &error);
        if (!result) {
            std::fprintf(stderr, "velmora-device: --learn: %s\n", error.c_str());
            return 1;
        }
        // Copied because result ends with this block, while the summary is printed only after the
        // line that says the server listens.
        learned = result->summary;
        if (!options.output.empty()) {
            std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
            out << result->text;
            // Closed before the test, so a failure to write the last buffered bytes is seen too. A
            // file that could not be opened ends in the same test.
            out.close();
            if (!out) {
                std::fprintf(stderr, "velmora-device: cannot write %s: %s\n", options.output.c_str(),
                             std::strerror(errno));
                return 1;
            }
            for (const std::string& line : learned)
                std::printf("%s\n", line.c_str());
            std::printf("wrote %s\n", options.output.c_str());
            return 0;
        }
        // The learned text goes through the same parser as a script file, so serving it directly
        // and serving what --output wrote follow the same rules.
        auto parsed = ReplyScript::parse(result->text, &error);
        if (!parsed) {
            // What the learner writes is always read back; a line that is not is the learner's fault.
            std::fprintf(stderr, "velmora-device: --learn wrote a script it cannot read back: %s\n", error.c_str());
            return 1;
        }
        script = std::move(*parsed);
    }

    // The script is moved into the server, so nothing below may use it again.
    DeviceServer server(std::move(script), stdout);
    if (!options.relay.empty()) {
        // The device is looked up once, before anything listens: a name that resolves to nothing is
        // refused at start, not at the first client.
        const auto target = SplitHostAndPort(options.relay, 0);
        std::vector<SocketAddress> addresses;
        // The 0 passed above stands for no port given, so a bare host name is refused like one
        // that cannot be resolved. In that case error is still empty and the message ends after
        // the quoted value.
        if (target && target->port != 0)
            addresses = ResolveAddresses(target->host, target->port, &error);
        if (addresses.empty()) {
            std::fprintf(stderr, "velmora-device: --relay takes HOST:PORT of the device, not '%s'%s%s\n",
                         options.relay.c_str(), error.empty() ? "" : ": ", error.c_str());
            return 2;
        }
        // Only the first address found is used: if the device does not answer there, the others
        // are not tried.
        server.relayTo(addresses.front());
    }
    std::unique_ptr<RelayRecorder> recorder;
    if (!options.record.empty()) {
        // The file is opened before the server listens, so a path that cannot be written stops the
        // start and not the first connection.
        recorder = RelayRecorder::create(options.record, &error);
        if (!recorder) {
            std::fprintf(stderr, "velmora-device: --record: %s\n", error.c_str());
            return 2;
        }
        // The server keeps a plain pointer, so the recorder has to live until serve has returned;
        // here it lives to the end of main.
        server.recordTo(recorder.get());
    }
    // parseArguments let only 1 to 65535 through, so the cast keeps the port as it is.
    if (!server.listen(options.address, static_cast<std::uint16_t>(options.port), &error)) {
        std::fprintf(stderr, "velmora-device: %s\n", error.c_str());
        // The exit code hangs on the wording of the message from listen: an address that is none
        // counts as a wrong command line (2), anything else, such as a port in use, as a failure
        // to start (1).
        return error.starts_with("not an address") ? 2 : 1;
    }
    // The first line says it is ready, whatever it serves.
    std::printf("velmora-device listening on %s%s\n", server.endpoint().c_str(),
                options.relay.empty() ? "" : (", relaying to " + options.relay).c_str());
    // Empty unless --learn was given, so otherwise nothing is printed here.
    for (const std::string& line : learned)
        std::printf("%s\n", line.c_str());
    // Blocks until the asked number of connections have been served and have ended, or the server
    // is stopped.
    server.serve(options.clients, options.connections);
    // Closed here and not left to the destructor, which throws the message away: a recording that
    // is not whole has to show in the exit code.
    if (recorder && !recorder->close(&error)) {
        std::fprintf(stderr, "velmora-device: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
