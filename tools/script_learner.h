#pragma once

// Learns a reply script from a recorded conversation (its exchanges, as ReadExchanges gives them): a
// rule per distinct command, answering as the device did. A command whose answers differed gets them in
// the recorded order with {next} (then the last one again); frames the device sent on its own at a
// steady pace become `every` rules with the recorded period; each rule waits the median of its recorded
// reply times; a wrong checksum, garbage before a reply and a connection the device closed or reset
// after an answer are kept as the faults they were. What cannot be said in a rule is counted in the
// summary. What it holds is what the script will say, never the recording: the answers kept per command
// and their bytes are capped, and what goes past a cap is counted as skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct LearnOptions {
    std::string device; // ADDRESS[:PORT]: only the conversations with it
    std::string name;   // how the script's heading names the recording (its path when empty)
};

struct LearnedScript {
    std::string text;                 // the reply script, comments first
    std::vector<std::string> summary; // what was learned and what was skipped, a line each
};

// The learned script, or nullopt with *error saying what the recording holds and where when no script
// can be learned from it (no file, not a recording, no frame of the protocol, several devices).
std::optional<LearnedScript> LearnScript(const std::string& path, const LearnOptions& options, std::string* error);

// Text as a reply script writes it: escapes for what would break the line or be read as a word, so the
// script gives back exactly these bytes. command: the left side of a rule (nothing read as a pattern,
// a comment, `*` or `every`).
std::string ScriptText(std::string_view bytes, bool command);
// The same for a piece of a line: spaces at its ends are escaped only where the line would trim them.
std::string ScriptPiece(std::string_view bytes, bool command, bool startsLine, bool endsLine);
