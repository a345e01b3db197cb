#include "velmora_cli.h"

#include "cli_junit.h"
#include "cli_transcript.h"
#include "command_set.h"
#include "conversation.h"
#include "device_link.h"
#include "device_lock.h"
#include "frame_text.h"
#include "pattern.h"
#include "reconnector.h"
#include "redis_lease.h"
#include "series.h"
#include "session_capture.h"
#include "session_record.h"

#include <getopt.h>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr const char* VERSION = "velmora-cli " VELMORA_VERSION "\n";

// A raw string, so that the backslash escapes it describes are printed as they stand.
constexpr const char* USAGE = R"(usage: velmora-cli [OPTION]... ADDRESS [COMMAND]...

Connects to the device at ADDRESS (an IPv4 or IPv6 address or a host name, with :PORT after it when
the port is not 8899 or --port's: 127.0.0.1:9000, [::1]:9000) over TCP, sends each COMMAND
as one frame, in order, and writes every frame the device sends until it has been quiet for --wait
seconds; then disconnects. Without COMMAND arguments, commands are read from standard input, one per
line (blank lines are skipped). Options go before ADDRESS; everything after it is a command, even when
it begins with '-'. '--' ends the options.

Transcript, one line per event:
  HH:MM:SS.mmm > LENGTH "TEXT"     a frame going out (LENGTH: payload bytes)
  HH:MM:SS.mmm < LENGTH "TEXT"     a frame received; its text ends at the first zero byte
  HH:MM:SS.mmm ! ...               connecting, a frame or bytes the receiver dropped, a failed or
                                   refused send, the device closing
Control characters, quotes, backslashes and bytes that are not UTF-8 are escaped in TEXT
(\r, \n, \", \\, \xNN; C1 controls and U+2028/U+2029 as \uXXXX). The first line, and a line whenever
the date changes, gives the date: "# 2026-12-15, local time UTC+0100". Every line is written when its
event happens.

Options:
  -w, --wait SECONDS     quiet period that ends the session (default 2; fractions allowed)
  -t, --timeout SECONDS  end the session after this long whatever the device does (exit status 5)
  -p, --port PORT        TCP port of the device (default 8899)
  -x, --hex              add each frame's bytes in hex to its line
  -l, --log FILE         also write the transcript to FILE, flushed line by line
      --pcap FILE        also write the conversation as a packet capture (pcap) to FILE: each
                         connection its own TCP stream, every byte that crossed the wire
      --expect PATTERN   after each command, a frame whose text matches the regular expression
                         PATTERN must arrive (within --timeout, or 5 s without one); a command
                         written CMD=>PATTERN carries its own expectation
      --repeat N         send each command N times (default 1)
      --interval MS      milliseconds between the starts of repeated sends (default: at once)
      --payload-hex      commands are a frame's payload in hex byte pairs ("4D 43 55 2B")
      --raw              commands are bytes in hex pairs sent as they are, without a frame header
      --set FILE         run the command set in FILE (sends, waits, pauses; see velmora-cli(1))
                         instead of commands
      --lock URL         reserve the device for the run, as the pytest plugin does (file:DIR,
                         redis://HOST:PORT[/DB] or unix:///PATH; also from VELMORA_LOCK): wait in
                         turn while another holds it, saying who, every 10 s
      --lock-timeout S   wait at most S seconds for a reserved device (default 300)
      --keepalive S      a device silent for S seconds (TCP keep-alive unanswered) has gone
                         (default 4, at least 4; 0 turns keep-alive off)
      --reconnect[=N]    stay connected: after a hang-up, a reset or a failed connect, connect
                         again (at most N tries a gap), tries 100 ms apart for the first 3 s of a
                         gap, then each wait doubling up to 2 s; commands wait for the connection
      --reconnect-wait FIRST[:LONGEST]
                         the quick tries' wait and the longest, in ms (default 100:2000)
      --heartbeat BEAT   'every=1000 timeout=500: PING => ^PONG': send PING every second; a reply
                         matching ^PONG must come within 500 ms, or the connection is ended ("the
                         device missed its heartbeat"; with --reconnect, a gap begins)
      --against RECORDING
                         send the commands of RECORDING (a capture or JSON lines) again and compare
                         every answer with the recorded one (bytes, checksum verdict, frame count,
                         the connection's end, reply time); each difference said; exit 7 if any
      --pace recorded|fast
                         with --against: at the recorded pace (default), or each command as soon as
                         the last answer is in
      --tolerance MSms,PCT%|off
                         with --against: how far a reply time may stray, the larger of the two
                         (default 2ms,10%); off compares no times
      --device ADDRESS   with --against: the recorded device, when the recording holds several
      --series PATTERN   a series of values read from each good frame the device sends: each named
                         group of PATTERN ('temp=(?P<temp>-?\d+(\.\d+)?)C'); repeatable; the
                         reply times are the series reply_ms; a set's series lines count too,
                         and its 'wait series=NAME <= N' steps read them
      --junit FILE       write the run as a JUnit XML report: a testcase per set step, or per
                         command with its expectation; a failure names the step and what arrived;
                         each testcase's transcript lines; the device and its reply times
      --series-csv FILE  write every point to FILE: time,epoch_us,series,value,connection,frame;
                         with -f jsonl, each frame's points are in its line too ("series")
  -f, --format FORMAT    text (the default) or jsonl: one JSON object per event, for scripts
  -s, --strict-sync      find frames only where the last one ended, as the console does; by default
                         the receiver looks for the next frame magic after bytes that are not a
                         frame, so frames behind garbage still show
  -h, --help             show this text
  -V, --version          show the version

Exit status: 0 connected, every command sent and every expectation met; 2 bad arguments; 3 connection
failed; 4 a send failed; 5 the --timeout ended the session, or the output was held up past it (4
when a send had failed before); 6 the transcript, the log or the capture could not be written whole
(a full disk, a closed output), when nothing above applies; 7 an expectation was not met (the message
names the command or step and says what arrived instead), or an answer differed from the recording
(--against); 8 the Redis lease on the device was lost during the run (nothing more was sent; the
message says when and who holds it now). The --timeout bounds the whole run, connecting, reading
commands, sending and writing included. An output slower than the device slows
the run down: the device's frames wait for it.
)";

// Accepts 0 to 86400 and only if the whole text is a number: "1.5" gives 1.5, while "1.5s" leaves
// end at the 's' and gives nullopt. strtod also reads "inf" and "nan", which the finite check
// refuses.
std::optional<double> parseSeconds(const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 || value > 86400)
        return std::nullopt;
    return value;
}

// getopt_long keeps its state in globals; runs in one process (tests) take turns.
std::mutex& getoptMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::optional<CliOptions> ParseCliArguments(const std::vector<std::string>& arguments, std::string* error)
{
    static const option longOptions[] = {
        {"wait", required_argument, nullptr, 'w'},
        {"timeout", required_argument, nullptr, 't'},
        {"port", required_argument, nullptr, 'p'},
        {"hex", no_argument, nullptr, 'x'},
        {"log", required_argument, nullptr, 'l'},
        {"format", required_argument, nullptr, 'f'},
        {"strict-sync", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"pcap", required_argument, nullptr, 'P'},
        {"expect", required_argument, nullptr, 'E'},
        {"repeat", required_argument, nullptr, 'R'},
        {"interval", required_argument, nullptr, 'I'},
        {"payload-hex", no_argument, nullptr, 'H'},
        {"raw", no_argument, nullptr, 'Q'},
        {"set", required_argument, nullptr, 'S'},
        {"lock", required_argument, nullptr, 'L'},
        {"lock-timeout", required_argument, nullptr, 'O'},
        {"keepalive", required_argument, nullptr, 'K'},
        {"reconnect", optional_argument, nullptr, 'C'},
        {"heartbeat", required_argument, nullptr, 'B'},
        {"reconnect-wait", required_argument, nullptr, 'W'},
        {"against", required_argument, nullptr, 'G'},
        {"pace", required_argument, nullptr, 'A'},
        {"tolerance", required_argument, nullptr, 'T'},
        {"device", required_argument, nullptr, 'D'},
        {"series", required_argument, nullptr, 'Y'},
        {"series-csv", required_argument, nullptr, 'Z'},
        {"junit", required_argument, nullptr, 'J'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<std::string> storage{"velmora-cli"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    CliOptions options;
    bool againstOnly = false; // an option that means something with --against only
    std::lock_guard lock(getoptMutex());
    optind = 0; // start afresh, whatever an earlier run left
    opterr = 0; // messages are ours, so they name the option as it was written
    // '+': options end at the first operand, so commands after the address are never options.
    for (;;) {
        const int previous = optind == 0 ? 1 : optind;
        const int code = getopt_long(argc, argv.data(), "+:w:t:p:xl:f:shV", longOptions, nullptr);
        if (code == -1)
            break;
        const std::string written = previous < argc ? storage[static_cast<std::size_t>(previous)] : "";
        const std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
        case 'w':
        case 't': {
            const auto seconds = parseSeconds(value);
            if (!seconds) {
                *error = std::string(code == 'w' ? "--wait" : "--timeout") + " takes a number of seconds, not '" +
                         value + "'";
                return std::nullopt;
            }
            (code == 'w' ? options.waitSeconds : options.timeoutSeconds.emplace()) = *seconds;
            break;
        }
        case 'p': {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 1 || port > 65535) {
                *error = "--port takes a port number from 1 to 65535, not '" + value + "'";
                return std::nullopt;
            }
            options.port = static_cast<std::uint16_t>(port);
            break;
        }
        case 'x': options.hex = true; break;
        case 'l':
        case 'P':
        case 'S':
            // An empty name would quietly mean "no file" and the run would do less than it was told.
            if (value.empty()) {
                *error = "option '" + written.substr(0, written.find('=')) + "' needs a file name";
                return std::nullopt;
            }
            (code == 'l' ? options.logPath : code == 'P' ? options.capturePath : options.setPath) = value;
            break;
        case 'E': options.expect = value; break;
        case 'Y': {
            auto series = ParseSeriesPattern(value, error);
            if (!series) {
                *error = "--series: " + *error;
                return std::nullopt;
            }
            options.series.push_back(std::move(*series));
            break;
        }
        case 'Z':
        case 'J':
            if (value.empty()) {
                *error = "option '" + written.substr(0, written.find('=')) + "' needs a file name";
                return std::nullopt;
            }
            (code == 'Z' ? options.seriesCsvPath : options.junitPath) = value;
            break;
        case 'L': options.lockUrl = value; break;
        case 'O': {
            const auto seconds = parseSeconds(value);
            if (!seconds || *seconds > 86400) {
                *error = "--lock-timeout takes a number of seconds up to a day, not '" + value + "'";
                return std::nullopt;
            }
            options.lockTimeoutSeconds = *seconds;
            break;
        }
        case 'K': {
            const auto seconds = parseSeconds(value);
            if (!seconds || (*seconds > 0 && *seconds < 4)) {
                *error = "--keepalive takes 0 (off) or 4 to 86400 seconds, not '" + value + "'";
                return std::nullopt;
            }
            options.keepAliveSeconds = *seconds;
            break;
        }
        case 'W': {
            // FIRST or FIRST:LONGEST, whole milliseconds from 1 to a minute, FIRST no longer than LONGEST.
            const auto colon = value.find(':');
            const auto read = [](const std::string& text) -> std::optional<std::int64_t> {
                if (text.empty() || text.size() > 5 ||
                    !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return std::nullopt;
                const std::int64_t ms = std::stoll(text);
                return ms >= 1 && ms <= 60000 ? std::optional(ms) : std::nullopt;
            };
            const auto first = read(value.substr(0, colon));
            const auto longest = colon == std::string::npos
                                     ? std::optional<std::int64_t>(std::max<std::int64_t>(first.value_or(0), 2000))
                                     : read(value.substr(colon + 1));
            if (!first || !longest || *first > *longest) {
                *error = "--reconnect-wait takes FIRST[:LONGEST] in milliseconds (1 to 60000, FIRST no longer), "
                         "not '" +
                         value + "'";
                return std::nullopt;
            }
            options.reconnectFirstWait = std::chrono::milliseconds(*first);
            options.reconnectLongestWait = std::chrono::milliseconds(*longest);
            break;
        }
        case 'B': {
            std::string why;
            options.heartbeat = ParseHeartbeat(value, &why);
            if (!options.heartbeat) {
                *error = "--heartbeat: " + why;
                return std::nullopt;
            }
            break;
        }
        case 'C': {
            const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || value.size() > 9 || (!value.empty() && std::stoull(value) == 0)) {
                *error = "--reconnect takes a number of tries from 1 to 999999999, not '" + value + "'";
                return std::nullopt;
            }
            options.reconnectTries = value.empty() ? 0 : std::stoull(value);
            break;
        }
        case 'H':
        case 'Q': {
            // The two say different things about the same commands: both at once is refused, not decided.
            const CommandPayload payload = code == 'H' ? CommandPayload::Hex : CommandPayload::Raw;
            if (options.payload != CommandPayload::Text && options.payload != payload) {
                *error = "--payload-hex and --raw cannot be given together: a command is a payload or raw bytes";
                return std::nullopt;
            }
            options.payload = payload;
            break;
        }
        case 'R':
        case 'I': {
            char* end = nullptr;
            const long long count = std::strtoll(value.c_str(), &end, 10);
            const bool repeat = code == 'R';
            // Digits only: strtoll would also take " 5" and "+5".
            const bool digits =
                !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || *end != '\0' || count < (repeat ? 1 : 0) || count > 100000000) {
                *error = std::string(repeat ? "--repeat takes a count from 1, not '"
                                            : "--interval takes milliseconds, not '") +
                         value + "'";
                return std::nullopt;
            }
            (repeat ? options.repeat : options.intervalMilliseconds) = static_cast<std::uint64_t>(count);
            break;
        }
        case 'f':
            if (value == "text" || value == "jsonl") {
                options.jsonLines = value == "jsonl";
            } else {
                *error = "--format takes text or jsonl, not '" + value + "'";
                return std::nullopt;
            }
            break;
        case 's': options.syncMode = SyncMode::ByPosition; break;
        case 'G':
            if (value.empty()) {
                *error = "--against takes a recording (a capture or JSON lines)";
                return std::nullopt;
            }
            options.againstPath = value;
            break;
        case 'A':
            if (value != "recorded" && value != "fast") {
                *error = "--pace takes recorded or fast, not '" + value + "'";
                return std::nullopt;
            }
            options.recordedPace = value == "recorded";
            againstOnly = true;
            break;
        case 'T': {
            const auto tolerance = ParseTolerance(value, error);
            if (!tolerance)
                return std::nullopt;
            options.tolerance = *tolerance;
            againstOnly = true;
            break;
        }
        case 'D':
            options.againstDevice = value;
            againstOnly = true;
            break;
        case 'h': options.help = true; return options;
        case 'V': options.version = true; return options;
        case ':': *error = "option '" + written + "' needs a value"; return std::nullopt;
        default:
            *error =
                "unknown option '" + (optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : written) + "'";
            return std::nullopt;
        }
    }
    if (optind >= argc) {
        *error = "no device address given";
        return std::nullopt;
    }
    options.address = storage[static_cast<std::size_t>(optind)];
    // "host:port", as the console's address field takes it; its port wins over --port.
    if (const auto split = SplitHostAndPort(options.address, options.port)) {
        options.address = split->host;
        options.port = split->port;
    } else {
        *error = "ADDRESS is a host or host:port (a port from 1 to 65535), not '" + options.address + "'";
        return std::nullopt;
    }
    options.commands.assign(storage.begin() + optind + 1, storage.end());
    if (!options.setPath.empty() && !options.commands.empty()) {
        *error = "--set runs the file's steps: no commands after ADDRESS";
        return std::nullopt;
    }
    // A set says for itself what to expect, repeat and send as bytes: options that would change it are
    // refused rather than ignored, so a check never passes that was not made.
    if (!options.setPath.empty() && (!options.expect.empty() || options.repeat != 1 ||
                                     options.intervalMilliseconds != 0 || options.payload != CommandPayload::Text)) {
        *error = "--set runs the file's steps as written: --expect, --repeat, --interval, --payload-hex and --raw "
                 "do not apply (write wait, every=, times=, hex: and raw: steps in the file)";
        return std::nullopt;
    }
    if (!options.series.empty() && options.seriesCsvPath.empty() && !options.jsonLines && options.setPath.empty()) {
        *error = "--series writes its points with --series-csv FILE, or into -f jsonl lines, or serves a set's "
                 "series waits";
        return std::nullopt;
    }
    if (options.againstPath.empty() && againstOnly) {
        *error = "--device, --pace and --tolerance go with --against";
        return std::nullopt;
    }
    // The recording says what to send and what to expect: nothing else may say it too.
    if (!options.againstPath.empty() &&
        (!options.commands.empty() || !options.setPath.empty() || !options.expect.empty() || options.repeat != 1 ||
         options.intervalMilliseconds != 0 || options.payload != CommandPayload::Text || options.heartbeat ||
         options.reconnectTries)) {
        *error = "--against sends the recording's commands and expects its answers: no commands, --set, --expect, "
                 "--repeat, --interval, --payload-hex, --raw, --heartbeat or --reconnect";
        return std::nullopt;
    }
    options.commandsFromInput = options.commands.empty() && options.setPath.empty() && options.againstPath.empty();
    return options;
}

namespace {

// What ADDRESS names, looked up before anything else happens: an address written as numbers (IPv4 in
// any notation the link reads, or IPv6), or a host name with every address it resolves to. Text that
// is neither, and a name that does not resolve, are refused before a socket exists.
struct Target {
    std::vector<SocketAddress> addresses;
    std::string described; // as the error lines name it
};

std::optional<Target> resolveTarget(const std::string& text, std::uint16_t port, std::string* error)
{
    std::vector<SocketAddress> addresses = ResolveAddresses(text, port, error);
    if (addresses.empty())
        return std::nullopt;
    const std::string described =
        addresses.size() == 1 ? DescribeTarget(text, addresses.front()) : JoinHostAndPort(text, port);
    return Target{std::move(addresses), described};
}

// The session's end: the device quiet long enough, the device gone, or the overall limit reached. Every
// arrival restarts the quiet period; the conversation says when the device hangs up.
class Session : public ConversationListener {
public:
    enum class End { Quiet, DeviceClosed, TimedOut };

    void bytesArrived(std::size_t) override { markActivity(); }

    void connectionEnded(const LinkFailure&) override { abandon(); }

    // Back after a gap: the quiet period starts again, as after an arrival.
    void reconnected() override { markActivity(); }

    // Ends the wait for the session's end at once, as a hang-up does.
    void abandon()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    // A new connection after the last one ended (--against replays each recorded connection anew).
    void reopen()
    {
        std::lock_guard lock(m_mutex);
        m_closed = false;
        m_lastActivity = std::chrono::steady_clock::now();
    }

    // No wake-up: the waiter looks at the time of the last activity when its quiet period would end.
    void markActivity()
    {
        std::lock_guard lock(m_mutex);
        m_lastActivity = std::chrono::steady_clock::now();
    }

    End waitForEnd(std::chrono::steady_clock::duration quiet, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_closed)
                return End::DeviceClosed;
            const auto now = std::chrono::steady_clock::now();
            // Quiet for as long as asked is quiet, even when the deadline has come too.
            const auto quietEnd = m_lastActivity + quiet;
            if (now >= quietEnd)
                return End::Quiet;
            if (now >= deadline)
                return End::TimedOut;
            m_changed.wait_until(lock, std::min(quietEnd, deadline));
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::chrono::steady_clock::time_point m_lastActivity = std::chrono::steady_clock::now();
    bool m_closed = false;
};

// Drops the result of fclose, so a log whose last write matters is closed by hand in RunCli, where
// the result is checked.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Commands from standard input, a line at a time, waiting no longer than the session's deadline.
class LineReader {
public:
    enum class Result { Line, End, TimedOut };

    explicit LineReader(std::FILE* in) : m_in(in), m_fd(descriptorOf(in)) {}

    // Bytes beyond the first newline stay in m_buffer for the next call, and the buffer is
    // searched before more is read. Input "a\r\nb" gives "a", then "b" although no newline follows
    // it, then End. An empty line is a Line too; skipping it is up to the caller. On TimedOut a
    // partial line stays buffered.
    Result next(std::string* line, std::chrono::steady_clock::time_point deadline)
    {
        line->clear();
        for (;;) {
            const auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                line->assign(m_buffer, 0, newline);
                m_buffer.erase(0, newline + 1);
                break;
            }
            if (m_ended) {
                if (m_buffer.empty())
                    return Result::End;
                // line was cleared above, so the swap hands over the unfinished last line and the
                // next call finds the buffer empty and returns End.
                line->swap(m_buffer);
                m_buffer.clear();
                break;
            }
            if (!fill(deadline))
                return Result::TimedOut;
        }
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        return Result::Line;
    }

private:
    static int descriptorOf(std::FILE* in)
    {
#ifdef _WIN32
        (void)in;
        return -1; // Windows cannot wait on a console or pipe with a limit here: reads block
#else
        // The descriptor is read directly, past the stream's own buffer, so nothing may have been
        // read through the FILE before; bytes held there would not be seen.
        return ::fileno(in);
#endif
    }

    // Reads what is there; false when the deadline passed first.
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        if (m_fd < 0) {
            // One byte at a time, since a larger blocking read could sit on a complete line while
            // waiting for more. The deadline has no effect in this branch.
            const int c = std::fgetc(m_in);
            if (c == EOF)
                m_ended = true;
            else
                m_buffer.push_back(static_cast<char>(c));
            return true;
        }
#ifndef _WIN32
        for (;;) {
            // A negative timeout makes poll wait without limit, which is what a deadline of max()
            // asks for.
            int timeout = -1;
            if (deadline != std::chrono::steady_clock::time_point::max()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // The remaining time is rounded up, so 0.4 ms left becomes a wait of 1 ms.
                // Rounding down would give 0 and report a timeout before the deadline.
                if (left.count() <= 0)
                    return false;
                // poll takes an int, so a longer wait is capped.
                timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
            }
            pollfd wanted{m_fd, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, timeout);
            // A signal interrupted the wait. Starting over computes the remaining time again, so
            // repeated signals cannot stretch the deadline.
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                return false;
            char chunk[4096];
            // A failed poll is treated like a failed read, and both end the input just as the end
            // of the file does. Only EINTR is tried again.
            const ssize_t count = ready < 0 ? -1 : ::read(m_fd, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                m_ended = true;
            else
                m_buffer.append(chunk, static_cast<std::size_t>(count));
            return true;
        }
#else
        (void)deadline;
        return true;
#endif
    }

    std::FILE* m_in;
    int m_fd;
    std::string m_buffer;
    bool m_ended = false;
};

// Calls onDeadline (from its own thread) when the session's deadline passes before it is destroyed.
class DeadlineWatchdog {
public:
    DeadlineWatchdog(std::chrono::steady_clock::time_point deadline, std::function<void()> onDeadline)
    {
        // Without a deadline no thread is started, which is why the destructor asks whether there
        // is one to join.
        if (deadline == std::chrono::steady_clock::time_point::max())
            return;
        m_thread = std::thread([this, deadline, onDeadline = std::move(onDeadline)] {
            std::unique_lock lock(m_mutex);
            // wait_until returns false only if m_done is still unset at the deadline. onDeadline
            // then runs with m_mutex held, so the destructor waits for it to return; the callback
            // must not destroy the watchdog itself.
            if (!m_changed.wait_until(lock, deadline, [this] { return m_done; }))
                onDeadline();
        });
    }
    ~DeadlineWatchdog()
    {
        {
            // The flag is set under the mutex, so the thread cannot miss it between testing the
            // condition and going to sleep. After the join the callback can no longer run, and
            // whatever it refers to may go away.
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    DeadlineWatchdog(const DeadlineWatchdog&) = delete;
    DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

// Callers pass values that parseSeconds has limited to a day, which keeps the conversion in range;
// 0.25 becomes 250 ms.
std::chrono::steady_clock::duration secondsOf(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Seconds as people write them ("2 s", "2.5 s"), in every locale.
std::string FormatSeconds(double seconds)
{
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, seconds);
    return (error == std::errc() ? std::string(text, end) : std::to_string(seconds)) + " s";
}

} // namespace

namespace {

// The steps one command asks for: its send (text, a hex payload or raw bytes, repeated as --repeat and
// --interval say), then a wait for its expectation. nullopt with *error when the command is malformed.
std::optional<std::vector<CommandStep>> CommandSteps(const CliOptions& options, const std::string& written, int number,
                                                     std::string* error)
{
    const std::string label = "command " + std::to_string(number);
    // CMD=>PATTERN: the command and its own expectation.
    std::string command = written;
    std::string pattern = options.expect;
    if (const auto arrow = written.find("=>"); arrow != std::string::npos) {
        command = written.substr(0, arrow);
        pattern = written.substr(arrow + 2);
    }
    CommandStep send;
    send.name = label;
    switch (options.payload) {
    case CommandPayload::Text:
        send.kind = CommandStep::Kind::Send;
        send.bytes.assign(command.begin(), command.end());
        break;
    case CommandPayload::Hex:
    case CommandPayload::Raw: {
        send.kind = options.payload == CommandPayload::Hex ? CommandStep::Kind::Hex : CommandStep::Kind::Raw;
        std::string parseError;
        const auto parsed =
            ParseCommandSet((options.payload == CommandPayload::Hex ? "hex: " : "raw: ") + command, &parseError);
        if (!parsed || parsed->size() != 1) {
            *error = label + ": '" + command + "' is not hex byte pairs";
            return std::nullopt;
        }
        send.bytes = parsed->front().bytes;
        break;
    }
    }
    send.times = options.repeat;
    send.every = std::chrono::milliseconds(options.intervalMilliseconds);
    std::vector<CommandStep> steps{send};
    if (!pattern.empty()) {
        if (std::string why; !Pattern::compile(pattern, &why)) {
            *error = label + ": '" + pattern + "' is not a pattern: " + why;
            return std::nullopt;
        }
        CommandStep wait;
        wait.kind = CommandStep::Kind::Wait;
        wait.name = label;
        wait.pattern = pattern;
        // Within --timeout (the run's deadline cuts it to what is left), or the default limit without one.
        wait.duration = options.timeoutSeconds
                            ? std::chrono::ceil<std::chrono::milliseconds>(secondsOf(*options.timeoutSeconds))
                            : DEFAULT_WAIT_LIMIT;
        steps.push_back(wait);
    }
    return steps;
}

} // namespace

int RunCli(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err, bool* outputHeldUp)
{
    std::string error;
    const auto options = ParseCliArguments(arguments, &error);
    if (!options) {
        std::fprintf(err, "velmora-cli: %s (see --help)\n", error.c_str());
        return CliBadArguments;
    }
    if (options->help || options->version) {
        std::fputs(options->help ? USAGE : VERSION, out);
        return std::fflush(out) == 0 ? CliSuccess : CliWriteFailed;
    }
    const auto connectStart = std::chrono::steady_clock::now();
    const auto target = resolveTarget(options->address, options->port, &error);
    // The device is held for the whole run, released when the run ends however it ends.
    std::unique_ptr<DeviceLock> reservation;
    std::unique_ptr<RedisLease> lease;
    const char* labLock = std::getenv("VELMORA_LOCK");
    const std::string lockUrl = !options->lockUrl.empty() ? options->lockUrl : labLock != nullptr ? labLock : "";
    const std::string device = JoinHostAndPort(options->address, options->port);
    if (target && !lockUrl.empty()) {
        const auto lockTimeout =
            std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(options->lockTimeoutSeconds));
        // A CI log that only stops says nothing: the wait says who it waits for, every 10 s.
        const auto report = [err, &device](const std::string& holder) {
            std::fprintf(err, "velmora-cli: waiting for %s, held by %s\n", device.c_str(), holder.c_str());
            std::fflush(err);
        };
        const bool redis =
            lockUrl.starts_with("redis://") || lockUrl.starts_with("rediss://") || lockUrl.starts_with("unix://");
        if (redis) {
            lease = RedisLease::acquire(lockUrl, device, "velmora-cli", lockTimeout, &error, report);
        } else {
            reservation = DeviceLock::acquire(lockUrl, device, lockTimeout, &error, report);
        }
        if (!reservation && !lease) {
            std::fprintf(err, "velmora-cli: cannot reserve %s: %s\n", device.c_str(), error.c_str());
            return CliConnectFailed;
        }
    }
    if (!target) {
        std::fprintf(err, "velmora-cli: %s\n", error.c_str());
        return CliBadArguments;
    }
    std::unique_ptr<std::FILE, FileCloser> log;
    if (!options->logPath.empty()) {
        log.reset(std::fopen(options->logPath.c_str(), "w"));
        if (!log) {
            std::fprintf(err, "velmora-cli: cannot write the log file %s: %s\n", options->logPath.c_str(),
                         std::strerror(errno));
            return CliBadArguments;
        }
    }
    // Series: one CSV row a point, as its frame becomes final in the record.
    std::unique_ptr<std::FILE, FileCloser> seriesCsv;
    std::optional<SeriesReader> seriesReader;
    bool seriesWriteFailed = false;
    if (!options->seriesCsvPath.empty()) {
        seriesCsv.reset(std::fopen(options->seriesCsvPath.c_str(), "w"));
        if (!seriesCsv || std::fputs(SeriesCsvHeader().c_str(), seriesCsv.get()) < 0) {
            std::fprintf(err, "velmora-cli: cannot write the series %s: %s\n", options->seriesCsvPath.c_str(),
                         std::strerror(errno));
            return CliBadArguments;
        }
    }
    std::unique_ptr<CaptureFile> capture;
    if (!options->capturePath.empty()) {
        capture = CaptureFile::create(options->capturePath, &error);
        if (!capture) {
            std::fprintf(err, "velmora-cli: cannot write the capture %s: %s\n", options->capturePath.c_str(),
                         error.c_str());
            return CliBadArguments;
        }
    }

    // A set file is read, and every command checked, before anything is connected.
    std::vector<CommandStep> steps;
    if (!options->setPath.empty()) {
        std::ifstream file(options->setPath, std::ios::binary);
        std::error_code ignored;
        if (!file || std::filesystem::is_directory(options->setPath, ignored)) {
            std::fprintf(err, "velmora-cli: cannot read the command set %s\n", options->setPath.c_str());
            return CliBadArguments;
        }
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto parsed = ParseCommandSet(text, &error);
        if (!parsed) {
            std::fprintf(err, "velmora-cli: %s: %s\n", options->setPath.c_str(), error.c_str());
            return CliBadArguments;
        }
        steps = std::move(*parsed);
        if (!CheckSeriesWaits(steps, options->series, &error)) {
            std::fprintf(err, "velmora-cli: %s: %s\n", options->setPath.c_str(), error.c_str());
            return CliBadArguments;
        }
    }
    // The set's series lines are read as --series are, after them.
    std::vector<SeriesPattern> series = options->series;
    std::ranges::move(SeriesOfSet(steps), std::back_inserter(series));
    if (seriesCsv || (!series.empty() && options->jsonLines))
        seriesReader.emplace(series);
    // A golden conversation is read whole, and found sound, before anything is connected.
    std::optional<GoldenConversation> golden;
    if (!options->againstPath.empty()) {
        golden = LoadGoldenConversation(options->againstPath, options->againstDevice, &error);
        if (!golden) {
            std::fprintf(err, "velmora-cli: --against: %s\n", error.c_str());
            return CliBadArguments;
        }
    }
    for (std::size_t i = 0; i < options->commands.size(); ++i) {
        if (!CommandSteps(*options, options->commands[i], static_cast<int>(i) + 1, &error)) {
            std::fprintf(err, "velmora-cli: %s (see --help)\n", error.c_str());
            return CliBadArguments;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = options->timeoutSeconds ? start + secondsOf(*options->timeoutSeconds)
                                                  : std::chrono::steady_clock::time_point::max();
    // The transcript is written as events become final; the record need not keep a long history.
    SessionRecord record(CLI_RECORD_CAPACITY, CLI_RECORD_BYTE_BUDGET);
    TranscriptWriter writer(out, log.get(), options->hex,
                            options->jsonLines ? TranscriptFormat::JsonLines : TranscriptFormat::Text,
                            "the log file " + options->logPath);
    // The JUnit report gathers each testcase's transcript lines as they become final.
    std::optional<JunitReport> junit;
    if (!options->junitPath.empty())
        junit.emplace();
    record.addListener(
        [&](const SessionEvent& event) {
            if (junit)
                junit->addLine(FormatTranscriptLine(event, options->hex));
            const std::vector<SeriesPoint> points =
                seriesReader ? seriesReader->read(event) : std::vector<SeriesPoint>{};
            writer.write(event, points);
            if (capture)
                capture->add(event);
            for (const SeriesPoint& point : points) {
                if (!seriesCsv)
                    break;
                const std::string row = SeriesCsvRow(point);
                seriesWriteFailed |= std::fwrite(row.data(), 1, row.size(), seriesCsv.get()) != row.size();
            }
        },
        [&] { writer.handOn(); });
    // A slow output slows the run down; with --timeout it may hold the transcript up no longer than the
    // run may last, and a little grace for the last lines.
    const auto outputDeadline = options->timeoutSeconds ? deadline + CLI_OUTPUT_GRACE : deadline;
    writer.setDeadline(outputDeadline);
    // What ends the run once the session is over: a write that failed turns success into a failure, and
    // an output held up past the deadline is the timeout's doing.
    const auto finish = [&](int status) {
        record.finish();
        const bool drained = writer.drain(
            options->timeoutSeconds ? std::max(outputDeadline, std::chrono::steady_clock::now()) : outputDeadline);
        std::vector<std::string> failures;
        if (std::string failure = writer.failure(); !failure.empty())
            failures.push_back(failure);
        if (seriesCsv && (std::fclose(seriesCsv.release()) != 0 || seriesWriteFailed))
            failures.push_back("cannot write the series " + options->seriesCsvPath + " whole");
        if (capture && !capture->close(&error))
            failures.push_back(error);
        if (junit) {
            const SessionStats stats = record.stats();
            const auto milliseconds = [](std::optional<std::int32_t> micro) {
                char text[32] = "none";
                if (micro)
                    std::snprintf(text, sizeof text, "%.3f", *micro / 1000.0);
                return std::string(text);
            };
            junit->addProperty("device", target ? target->described : options->address);
            junit->addProperty("address", options->address);
            junit->addProperty("reply_median_ms", milliseconds(stats.medianReplyMicroseconds));
            junit->addProperty("reply_worst_ms", milliseconds(stats.worstReplyMicroseconds));
            junit->addProperty("frames_sent", std::to_string(stats.framesSent));
            junit->addProperty("frames_received", std::to_string(stats.framesReceived));
            junit->addProperty("frames_dropped", std::to_string(stats.framesDropped));
            if (!junit->write(options->junitPath, "velmora-cli " + options->address, &error))
                failures.push_back(error);
        }
        if (!drained) {
            // The writer thread may still be in a write to the log: the file stays open for it.
            (void)log.release();
            if (outputHeldUp != nullptr)
                *outputHeldUp = true;
        }
        for (const std::string& failure : failures)
            std::fprintf(err, "velmora-cli: %s\n", failure.c_str());
        if (log && std::fclose(log.release()) != 0 && failures.empty()) {
            std::fprintf(err, "velmora-cli: cannot write the log file %s: %s\n", options->logPath.c_str(),
                         std::strerror(errno));
            failures.emplace_back("log");
        }
        if (!failures.empty() && status == CliSuccess)
            return static_cast<int>(CliWriteFailed);
        if (const std::uint64_t dropped = writer.droppedLines(); dropped > 0 || !drained) {
            if (dropped > 0)
                std::fprintf(err, "velmora-cli: the output was held up past --timeout: %llu lines not written\n",
                             static_cast<unsigned long long>(dropped));
            else
                std::fprintf(err, "velmora-cli: the output was held up past --timeout: the transcript is not "
                                  "written whole\n");
            if (status == CliSuccess)
                return static_cast<int>(CliTimedOut);
        }
        return status;
    };

    Session session;
    Conversation conversation(record);
    conversation.setListener(&session);
    conversation.reassembler().setSyncMode(options->syncMode);
    // The transcript is written from the record's bytes: the payloads need no decoding on the way.
    conversation.reassembler().setDecodesText(false);
    DeviceLink& link = conversation.link();
    link.port = options->port;
    link.setKeepAliveLimit(std::chrono::milliseconds(static_cast<std::int64_t>(options->keepAliveSeconds * 1000)));
    // With --reconnect the connection is kept up by a reconnector, which passes the end of a connection
    // on to the session only once it gives up.
    std::unique_ptr<Reconnector> reconnector;
    if (options->reconnectTries) {
        ReconnectPolicy policy;
        policy.tries = *options->reconnectTries;
        policy.firstWait = options->reconnectFirstWait;
        policy.longestWait = options->reconnectLongestWait;
        reconnector = std::make_unique<Reconnector>(conversation, policy, &session);
        reconnector->setTarget(options->address, target->addresses);
    }
    bool connectBoundByTimeout = false; // the connect's limit is --timeout's, not the link's own
    if (options->timeoutSeconds) {
        // The connect waits no longer than the session may last.
        const auto limit = std::chrono::ceil<std::chrono::milliseconds>(secondsOf(*options->timeoutSeconds));
        link.connectTimeoutMilliseconds =
            static_cast<std::int32_t>(std::clamp<std::int64_t>(limit.count(), 1, link.connectTimeout * 1000));
        connectBoundByTimeout = limit.count() < std::int64_t{link.connectTimeout} * 1000;
    }
    std::string reason;
    LinkFailure failure = conversation.connectToAny(options->address, target->addresses, &reason, connectStart);
    if (failure && reconnector && failure.error != LinkError::Cancelled) {
        reconnector->beginGap(failure);
        if (reconnector->waitConnected(deadline))
            failure = {};
        else
            reason = "gave up reconnecting: " + failure.describe();
        if (failure)
            reconnector->stop();
    }
    if (failure) {
        std::fprintf(err, "velmora-cli: cannot connect to %s: %s\n", target->described.c_str(), reason.c_str());
        // A connect that ran out of --timeout's time is the timeout's doing, even when its own clock
        // (started a moment before the run's) ends a millisecond short of the deadline.
        const bool timedOutByLimit = failure.error == LinkError::TimedOut && options->timeoutSeconds &&
                                     (connectBoundByTimeout || std::chrono::steady_clock::now() >= deadline);
        return finish(timedOutByLimit ? CliTimedOut : CliConnectFailed);
    }

    int status = CliSuccess;
    // Beats from the connection on, through the whole session.
    std::unique_ptr<Heartbeat> heartbeat;
    if (options->heartbeat)
        heartbeat = std::make_unique<Heartbeat>(conversation, *options->heartbeat);
    SequenceRunner runner(conversation);
    runner.setSeries(options->series);
    // A set's steps are its testcases: each begins one; series lines only name series.
    if (junit && !steps.empty()) {
        runner.setStepHook([&](std::size_t index, const CommandStep& step) {
            if (step.kind != CommandStep::Kind::Series)
                junit->beginCase(step.label(index) + ": " + FormatCommandStep(step));
        });
    }
    // The step that failed fails its testcase; the steps after it did not run.
    const auto noteInReport = [&](const RunOutcome& outcome, const std::vector<CommandStep>& played) {
        junit->fail(outcome.message);
        if (played.size() < 2 || outcome.step >= played.size())
            return; // a command's steps are one testcase
        for (std::size_t index = outcome.step + 1; index < played.size(); ++index)
            if (played[index].kind != CommandStep::Kind::Series)
                junit->addSkipped(played[index].label(index) + ": " + FormatCommandStep(played[index]),
                                  "not run: the run stopped at " + played[outcome.step].label(outcome.step));
    };
    // A lost lease stops the run at once: nothing more goes to a device another run may hold.
    if (lease) {
        lease->setOnLost([&] {
            runner.stop();
            conversation.cancelSend();
            session.abandon();
        });
    }
    const auto leaseLost = [&] { return lease && !lease->check(); };
    // Every send waits for the connection through a gap, bounded by --timeout and the tries.
    runner.setSendGate([&] { return !leaseLost() && (!reconnector || reconnector->waitConnected(deadline)); });
    // What the callback uses ends before the lease does: the callback goes first.
    struct ForgetOnLost {
        RedisLease* lease;
        ~ForgetOnLost()
        {
            if (lease)
                lease->setOnLost({});
        }
    } forgetOnLost{lease.get()};
    const auto timedOut = [&] { return std::chrono::steady_clock::now() >= deadline; };
    // Plays steps; a failure says why on standard error and sets the status. A run the deadline cut
    // short is the timeout's doing, told as such below.
    bool expectations = false; // some step waited for a reply, and every one so far got it
    const auto play = [&](const std::vector<CommandStep>& steps) {
        expectations = expectations || std::ranges::any_of(steps, [](const CommandStep& step) {
                           return step.kind == CommandStep::Kind::Wait;
                       });
        session.markActivity();
        if (leaseLost())
            return false;
        // Commands wait for the connection through a gap (bounded by --timeout and the tries).
        if (reconnector && !reconnector->waitConnected(deadline)) {
            if (!timedOut()) {
                std::fprintf(err, "velmora-cli: cannot reconnect to %s; commands left unsent\n",
                             target->described.c_str());
                status = CliConnectFailed;
            }
            return false;
        }
        const RunOutcome outcome = runner.run(
            steps, [&](const RunProgress&) { session.markActivity(); }, deadline);
        if (junit && !outcome.ok())
            noteInReport(outcome, steps);
        if (lease && lease->lost())
            return false;
        session.markActivity();
        if (outcome.ok())
            return true;
        // An expectation not met by the deadline is still not met; anything else the deadline cut short
        // is the timeout's doing.
        if (outcome.result != RunOutcome::Result::WaitTimedOut &&
            (timedOut() || outcome.result == RunOutcome::Result::Stopped))
            return false;
        std::fprintf(err, "velmora-cli: %s\n", outcome.message.c_str());
        status = outcome.result == RunOutcome::Result::WaitTimedOut ? CliExpectationFailed : CliSendFailed;
        return false;
    };
    // Each recorded command sent again at its pace, its answer compared with the recorded one; every
    // difference is said in the transcript and on standard error.
    const auto playAgainst = [&] {
        GoldenReplay replay(*golden, record);
        GoldenReplay::Hooks hooks;
        int exchange = 0;
        hooks.send = [&](std::span<const std::uint8_t> payload, std::string* why) {
            // Each recorded exchange is a testcase of the report: its command, its answer compared.
            if (junit)
                junit->beginCase("exchange " + std::to_string(++exchange) + ": \"" + PrintableText(payload) + "\"");
            CommandStep step;
            step.kind = CommandStep::Kind::Send;
            step.bytes.assign(payload.begin(), payload.end());
            const RunOutcome outcome = runner.run({step}, {}, deadline);
            session.markActivity();
            *why = outcome.message;
            return outcome.ok();
        };
        hooks.reconnect = [&](std::string* why) {
            conversation.close(Conversation::StopNote::Omitted);
            session.reopen();
            std::string reason;
            if (!conversation.connectToAny(options->address, target->addresses, &reason))
                return true;
            *why = "cannot connect to " + target->described + " again: " + reason;
            return false;
        };
        hooks.differs = [&](const std::string& line) {
            if (junit)
                junit->fail("differs: " + line);
            record.note("differs: " + line);
            std::fprintf(err, "velmora-cli: differs: %s\n", line.c_str());
        };
        ReplayOptions replayOptions;
        replayOptions.recordedPace = options->recordedPace;
        replayOptions.tolerance = options->tolerance;
        replayOptions.deadline = deadline;
        ReplayOutcome outcome = replay.run(replayOptions, hooks);
        if (outcome.result == ReplayOutcome::Result::SendFailed ||
            outcome.result == ReplayOutcome::Result::ConnectFailed) {
            std::fprintf(err, "velmora-cli: %s\n", outcome.message.c_str());
            status = outcome.result == ReplayOutcome::Result::SendFailed ? CliSendFailed : CliConnectFailed;
        }
        // What comes after the last answer, within --wait, is more than the recording has too.
        session.waitForEnd(secondsOf(options->waitSeconds), deadline);
        if (!timedOut())
            replay.finish(&outcome, hooks);
        const std::string summary = outcome.summary(options->againstPath, *golden);
        record.note(summary);
        if (outcome.differed > 0 && status == CliSuccess) {
            std::fprintf(err, "velmora-cli: %s\n", summary.c_str());
            status = CliExpectationFailed;
        }
    };
    int number = 0;
    const auto stepsFor = [&](const std::string& written) {
        std::string problem;
        // A command and its expectation are one testcase.
        if (junit)
            junit->beginCase("command " + std::to_string(number + 1) + ": " + written +
                             (options->expect.empty() ? std::string() : " => " + options->expect));
        auto steps = CommandSteps(*options, written, ++number, &problem);
        if (!steps) {
            record.note(problem);
            std::fprintf(err, "velmora-cli: %s\n", problem.c_str());
            status = CliBadArguments;
        }
        return steps;
    };

    {
        // The runner keeps the deadline itself; a send waiting for room is cut short from here.
        DeadlineWatchdog watchdog(deadline, [&conversation] { conversation.cancelSend(); });
        if (golden) {
            playAgainst();
        } else if (!steps.empty()) {
            play(steps);
        } else if (options->commandsFromInput) {
            LineReader reader(in);
            std::string line;
            while (status == CliSuccess && !timedOut() && reader.next(&line, deadline) == LineReader::Result::Line) {
                if (line.empty())
                    continue;
                if (const auto lineSteps = stepsFor(line); !lineSteps || !play(*lineSteps))
                    break;
            }
        } else {
            for (const auto& command : options->commands) {
                if (timedOut())
                    break;
                if (const auto commandSteps = stepsFor(command); !commandSteps || !play(*commandSteps))
                    break;
            }
        }
    }

    // Once every expectation was met, a device that keeps talking cannot fail the run: it ends --wait
    // after the last step at the latest, quiet or not.
    const bool allMet = expectations && status == CliSuccess && !timedOut();
    const auto wait = secondsOf(options->waitSeconds);
    const auto waitEnd = allMet ? std::min(deadline, std::chrono::steady_clock::now() + wait) : deadline;
    const Session::End end = session.waitForEnd(wait, waitEnd);
    // A heartbeat the device missed ended its connection: without --reconnect to bridge it, the run
    // failed what it was asked to check.
    if (heartbeat && heartbeat->missed() > 0 && !reconnector && status == CliSuccess) {
        std::fprintf(err, "velmora-cli: the device missed its heartbeat (no frame matching '%s' within %lld ms)\n",
                     options->heartbeat->pattern.c_str(), static_cast<long long>(options->heartbeat->timeout.count()));
        status = CliExpectationFailed;
    }
    heartbeat.reset();
    if (reconnector)
        reconnector->stop();
    // The transcript ends where the session ends; a closing line would only repeat that.
    conversation.close(Conversation::StopNote::Omitted);
    if (lease && lease->lost()) {
        record.note(lease->lostMessage());
        std::fprintf(err, "velmora-cli: %s\n", lease->lostMessage().c_str());
        return finish(CliLeaseLost);
    }
    if (allMet && end == Session::End::TimedOut && waitEnd < deadline) {
        record.note("every expectation met; the session ended " + FormatSeconds(options->waitSeconds) +
                    " after the last, the device still talking");
    } else if (end == Session::End::TimedOut || timedOut()) {
        record.note("session ended by --timeout after " + FormatSeconds(*options->timeoutSeconds));
        if (status == CliSuccess)
            status = CliTimedOut;
    }
    return finish(status);
}
