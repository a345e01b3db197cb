#pragma once

// Reading velmora's JSON lines back (the recording reader's pieces, the loader's events): what a line
// holds, read one way for both. Internal to the session library, which alone links the JSON parser.

#include "connection_endpoints.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The line as a velmora event's object: nullopt with *why when it is not JSON (the first line: no
// velmora record; a later one: the file cut short) or has no "kind" and "epoch_us".
std::optional<nlohmann::json> ParseJsonEventLine(std::string_view text, bool firstLine, std::string* why);

std::string JsonStringField(const nlohmann::json& line, const char* name);
std::optional<std::vector<std::uint8_t>> JsonHexField(const nlohmann::json& line, const char* name);
SocketAddress JsonAddressField(const nlohmann::json& line, const char* name);

// A frame event's bytes: its "hex", or, written without it, the frame built again from "payload_hex" (a
// dropped one with a checksum that fails, since what it was is not in the line). nullopt with *why.
std::optional<std::vector<std::uint8_t>> JsonFrameBytes(const nlohmann::json& line, bool dropped, std::string* why);
