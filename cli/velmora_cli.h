#pragma once

// velmora-cli: connects with the link's own connect, sends commands as frames and writes a transcript of
// every frame in both directions until the device has been quiet for a while.

#include "device_link.h"
#include "frame_reassembler.h"
#include "golden_replay.h"
#include "heartbeat.h"
#include "series.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

enum CliExit : int {
    CliSuccess = 0,
    CliBadArguments = 2,
    CliConnectFailed = 3,
    CliSendFailed = 4,
    CliTimedOut = 5,
    CliWriteFailed = 6,
    CliExpectationFailed = 7,
    CliLeaseLost = 8,
};

// What a command on the command line or standard input is.
enum class CommandPayload { Text, Hex, Raw };

// How long the transcript may still take to be written once the --timeout has ended the session.
inline constexpr std::chrono::milliseconds CLI_OUTPUT_GRACE{250};

// What the command line asks for.
struct CliOptions {
    double waitSeconds = 2.0;
    std::optional<double> timeoutSeconds;
    std::uint16_t port = LINK_PORT;
    bool hex = false;
    bool jsonLines = false;
    SyncMode syncMode = SyncMode::Resynchronise;
    std::string logPath;
    std::string capturePath;
    std::string expect;  // the pattern every command's reply must match, empty for none
    std::string setPath; // a command set file to run instead of commands
    std::string lockUrl; // where the device is reserved for the run ("file:DIR"), empty for no reservation
    double lockTimeoutSeconds = 300;
    double keepAliveSeconds = 4; // silence after which the device counts as gone; 0 for no keep-alive
    // After a hang-up, a reset or a failed connect, connect again: at most this many tries a gap (0: as
    // many as the run's time allows); nullopt: the run ends with the connection, as without the option.
    std::optional<std::uint64_t> reconnectTries;
    // --reconnect-wait FIRST[:LONGEST]: the quick tries' wait and the longest, in milliseconds.
    std::chrono::milliseconds reconnectFirstWait{100};
    std::chrono::milliseconds reconnectLongestWait{2000};
    std::optional<HeartbeatSettings> heartbeat; // --heartbeat: beats for the whole session
    CommandPayload payload = CommandPayload::Text;
    // --against: the recording whose commands are sent and whose answers are expected.
    std::string againstPath;
    std::string againstDevice; // --device: which of the recording's devices
    bool recordedPace = true;  // --pace recorded (else fast)
    ReplyTolerance tolerance;
    std::vector<SeriesPattern> series; // --series: values read from the frames
    std::string seriesCsvPath;         // --series-csv: where their points go
    std::string junitPath;             // --junit: where the JUnit XML report goes
    std::uint64_t repeat = 1;
    std::uint64_t intervalMilliseconds = 0;
    std::string address;
    std::vector<std::string> commands;
    bool commandsFromInput = true;
    bool help = false;
    bool version = false;
};

// Reads arguments (without the program name); nullopt with *error naming the problem.
std::optional<CliOptions> ParseCliArguments(const std::vector<std::string>& arguments, std::string* error);

// Runs the program with arguments (without the program name); commands come from in when none are given.
// *outputHeldUp (if given) becomes true when the transcript could not be written before the deadline: a
// thread is then still blocked in a write to out, and the program should end without flushing it.
int RunCli(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err,
           bool* outputHeldUp = nullptr);
