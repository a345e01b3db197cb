#include "velmora_cli.h"

#include "cli_transcript.h"
#include "device_link.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr const char* USAGE =
    R"(usage: velmora-cli [--wait SECONDS] [--hex] [--log FILE] [--strict-sync] ADDRESS [COMMAND ...]

Connects to the device at ADDRESS (IPv4) on TCP port 8899, sends each COMMAND as one frame, in order,
and writes every frame the device sends until it has been quiet for --wait seconds; then disconnects.
Without COMMAND arguments, commands are read from standard input, one per line (blank lines are skipped).
Arguments after ADDRESS are all commands.

Transcript, one line per frame:
  HH:MM:SS.mmm > LENGTH "TEXT"     a frame going out (LENGTH: payload bytes)
  HH:MM:SS.mmm < LENGTH "TEXT"     a frame received; its text ends at the first zero byte
  HH:MM:SS.mmm ! ...               a frame or bytes the receiver dropped, a failed send, or the
                                   device closing
Control characters, quotes and backslashes in TEXT are escaped (\r, \n, \", \\, \xNN).

Options:
  --wait SECONDS   quiet period that ends the session (default 2; fractions allowed)
  --hex            add each frame's bytes in hex to its line
  --log FILE       also write the transcript to FILE, flushed line by line
  --strict-sync    find frames only where the last one ended, as the console does; by default the
                   receiver looks for the next frame magic after bytes that are not a frame, so
                   frames behind garbage still show
  --help           show this text

Exit status: 0 connected and every command sent; 2 bad arguments; 3 connection failed; 4 a send failed.
)";

struct Options {
    double waitSeconds = 2.0;
    bool hex = false;
    SyncMode syncMode = SyncMode::Resynchronise;
    std::string logPath;
    std::string address;
    std::vector<std::string> commands;
    bool commandsFromInput = true;
};

std::optional<Options> parseArguments(const std::vector<std::string>& arguments, std::string* error)
{
    Options options;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.rfind("--", 0) != 0)
            break;
        if (argument == "--hex") {
            options.hex = true;
            continue;
        }
        if (argument == "--strict-sync") {
            options.syncMode = SyncMode::ByPosition;
            continue;
        }
        if (argument != "--wait" && argument != "--log") {
            *error = "unknown option " + argument;
            return std::nullopt;
        }
        if (i + 1 >= arguments.size()) {
            *error = argument + " needs a value";
            return std::nullopt;
        }
        const std::string& value = arguments[++i];
        if (argument == "--log") {
            options.logPath = value;
            continue;
        }
        char* end = nullptr;
        options.waitSeconds = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(options.waitSeconds >= 0) || options.waitSeconds > 86400) {
            *error = "--wait takes a number of seconds, not " + value;
            return std::nullopt;
        }
    }
    if (i >= arguments.size()) {
        *error = "no device address given";
        return std::nullopt;
    }
    options.address = arguments[i++];
    options.commands.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    options.commandsFromInput = options.commands.empty();
    return options;
}

// Received bytes go to the transcript; every arrival restarts the quiet period.
class Session {
public:
    Session(Transcript& transcript, SyncMode syncMode) : m_receiver(transcript, syncMode) {}

    static int onData(void* user, const std::uint8_t* bytes, int count)
    {
        auto* session = static_cast<Session*>(user);
        TranscribingReceiver::onData(&session->m_receiver, bytes, count);
        std::lock_guard lock(session->m_mutex);
        session->m_lastActivity = std::chrono::steady_clock::now();
        session->m_activity.notify_all();
        return 0;
    }

    // Once the receive thread has ended: writes what the receiver still holds back.
    void finish() { m_receiver.finish(); }

    void markActivity()
    {
        std::lock_guard lock(m_mutex);
        m_lastActivity = std::chrono::steady_clock::now();
    }

    // Returns once nothing has arrived for quiet, or the link's connection has closed.
    bool waitForQuiet(std::chrono::steady_clock::duration quiet, const DeviceLink& link)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            const auto deadline = m_lastActivity + quiet;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return true;
            if (link.sock == INVALID_SOCKET)
                return false;
            // Look at the connection now and then: the device may hang up while nothing arrives.
            m_activity.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
        }
    }

private:
    TranscribingReceiver m_receiver;
    std::mutex m_mutex;
    std::condition_variable m_activity;
    std::chrono::steady_clock::time_point m_lastActivity = std::chrono::steady_clock::now();
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool readLine(std::FILE* in, std::string* line)
{
    line->clear();
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n')
        line->push_back(static_cast<char>(c));
    if (c == EOF && line->empty())
        return false;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

} // namespace

int RunCli(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err)
{
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, out);
            return CliSuccess;
        }
        if (argument == "--")
            break;
    }
    std::string error;
    const auto options = parseArguments(arguments, &error);
    if (!options) {
        std::fprintf(err, "velmora-cli: %s (see --help)\n", error.c_str());
        return CliBadArguments;
    }
    std::unique_ptr<std::FILE, FileCloser> log;
    if (!options->logPath.empty()) {
        log.reset(std::fopen(options->logPath.c_str(), "w"));
        if (!log) {
            std::fprintf(err, "velmora-cli: cannot write the log file %s\n", options->logPath.c_str());
            return CliBadArguments;
        }
    }

    Transcript transcript(out, log.get(), options->hex);
    Session session(transcript, options->syncMode);
    DeviceLink link;
    link.diagnostics = err; // urgent data from the device is reported beside the transcript
    if (!LinkConnect(options->address.c_str(), &link, Session::onData, &session)) {
        std::fprintf(err, "velmora-cli: cannot connect to %s port %d\n", options->address.c_str(), LINK_PORT);
        return CliConnectFailed;
    }

    int status = CliSuccess;
    int number = 0;
    const auto send = [&](const std::string& command) {
        ++number;
        if (command.size() > MAX_SEND_PAYLOAD) {
            std::fprintf(err, "velmora-cli: command %d not sent: %zu bytes, at most %zu fit a frame\n", number,
                         command.size(), MAX_SEND_PAYLOAD);
            return false;
        }
        const auto* payload = reinterpret_cast<const std::uint8_t*>(command.data());
        std::uint8_t frame[FRAME_BUFFER_SIZE];
        const std::size_t frameSize = BuildFrame({payload, command.size()}, frame);
        // The line goes first: a reply can arrive before the send call returns, and must not appear
        // above the command that caused it.
        transcript.sent({frame, frameSize});
        session.markActivity();
        if (SendFrame(payload, static_cast<int>(command.size()), &link) != static_cast<int>(frameSize)) {
            transcript.note("sending command " + std::to_string(number) + " failed");
            std::fprintf(err, "velmora-cli: sending command %d failed\n", number);
            return false;
        }
        return true;
    };

    if (options->commandsFromInput) {
        std::string line;
        while (status == CliSuccess && readLine(in, &line)) {
            if (!line.empty() && !send(line))
                status = CliSendFailed;
        }
    } else {
        for (const auto& command : options->commands) {
            if (!send(command)) {
                status = CliSendFailed;
                break;
            }
        }
    }

    const auto quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options->waitSeconds));
    const bool quietEnded = session.waitForQuiet(quiet, link);
    LinkStop(&link);
    session.finish();
    if (!quietEnded)
        transcript.note("connection closed by the device");
    return status;
}
