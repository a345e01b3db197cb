#include "json_event.h"

#include "frame.h"
#include "hex_converters.h"
#include "socket_ops.h"

std::optional<nlohmann::json> ParseJsonEventLine(std::string_view text, bool firstLine, std::string* why)
{
    nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        *why = firstLine ? "not JSON: this is no velmora record" : "not JSON (the file may be cut short)";
        return std::nullopt;
    }
    const auto kind = line.find("kind");
    const auto epoch = line.find("epoch_us");
    if (kind == line.end() || !kind->is_string() || epoch == line.end() || !epoch->is_number_integer()) {
        *why = "JSON, but no velmora event (it has no \"kind\" and \"epoch_us\")";
        return std::nullopt;
    }
    return line;
}

std::string JsonStringField(const nlohmann::json& line, const char* name)
{
    const auto found = line.find(name);
    return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::vector<std::uint8_t>> JsonHexField(const nlohmann::json& line, const char* name)
{
    const auto found = line.find(name);
    if (found == line.end() || !found->is_string())
        return std::nullopt;
    return ParseHexBytes(found->get_ref<const std::string&>());
}

SocketAddress JsonAddressField(const nlohmann::json& line, const char* name)
{
    const auto split = SplitHostAndPort(JsonStringField(line, name), 0);
    const auto parsed = split ? ParseNumericAddress(split->host, split->port) : std::nullopt;
    return parsed.value_or(SocketAddress{});
}

std::optional<std::vector<std::uint8_t>> JsonFrameBytes(const nlohmann::json& line, bool dropped, std::string* why)
{
    if (auto whole = JsonHexField(line, "hex"))
        return whole;
    const auto payload = JsonHexField(line, "payload_hex");
    if (!payload) {
        *why = "a frame without its bytes (\"payload_hex\")";
        return std::nullopt;
    }
    std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload->size());
    BuildFrame(*payload, frame);
    if (dropped)
        WriteLittleEndian32(frame.data() + FrameHeader::CHECKSUM_OFFSET,
                            ReadLittleEndian32(frame.data() + FrameHeader::CHECKSUM_OFFSET) + 1);
    return frame;
}
