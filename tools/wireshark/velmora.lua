-- Wireshark dissector for the velmora frame protocol: TCP port 8899 (the preference velmora.tcp_port),
-- other ports through "Decode As", and any port with the heuristic (off by default, switched on with
-- the preference velmora.heuristic).
--
-- A frame is a 20-byte header (magic 0x20189618, payload length, byte-sum checksum, 8 reserved bytes,
-- all little-endian) followed by the payload's UTF-8 text. Frames are cut out of the TCP stream with
-- dissect_tcp_pdus, so a frame split across segments and several frames in one segment both decode.
-- Like the console, the dissector synchronises by position only: bytes that are not a frame where a
-- frame must start are marked as such, and the rest of that segment with them. Texts are escaped in the
-- Info column and the tree, so each packet stays on one line.

local FRAME_MAGIC = 0x20189618
local HEADER_SIZE = 20
local DEFAULT_PORT = 8899
-- The console sends payloads of 0 (an empty command) to 4076 bytes and accepts 1 to 2028 from the device.
local MIN_TO_DEVICE, MAX_TO_DEVICE = 0, 4076
local MIN_FROM_DEVICE, MAX_FROM_DEVICE = 1, 2028

local velmora = Proto("velmora", "velmora frame protocol")
velmora.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_PORT, "The device's TCP port")
velmora.prefs.heuristic = Pref.bool("Find frames on any TCP port", false,
    "Decode TCP payloads that begin with the frame magic, whatever their port")

local checksum_status_names = { [0] = "Bad", [1] = "Good" }

local fields = {
    magic = ProtoField.uint32("velmora.magic", "Magic", base.HEX),
    length = ProtoField.int32("velmora.length", "Payload length", base.DEC),
    checksum = ProtoField.uint32("velmora.checksum", "Checksum", base.HEX),
    checksum_status = ProtoField.uint8("velmora.checksum.status", "Checksum status", base.DEC,
                                       checksum_status_names),
    checksum_expected = ProtoField.uint32("velmora.checksum.expected", "Expected checksum", base.HEX),
    reserved = ProtoField.bytes("velmora.reserved", "Reserved"),
    payload = ProtoField.bytes("velmora.payload", "Payload"),
    text = ProtoField.string("velmora.text", "Text", base.UNICODE),
    not_frame = ProtoField.bytes("velmora.not_frame", "Not a frame"),
}
velmora.fields = {
    fields.magic, fields.length, fields.checksum, fields.checksum_status, fields.checksum_expected,
    fields.reserved, fields.payload, fields.text, fields.not_frame,
}

local experts = {
    bad_checksum = ProtoExpert.new("velmora.bad_checksum", "Bad checksum: the console drops this frame",
                                   expert.group.CHECKSUM, expert.severity.ERROR),
    not_frame = ProtoExpert.new("velmora.not_frame.expert", "Not a frame where a frame must start",
                                expert.group.MALFORMED, expert.severity.ERROR),
}
velmora.experts = { experts.bad_checksum, experts.not_frame }

local magic_bytes = { 0x18, 0x96, 0x18, 0x20 }

-- True when the bytes from offset on (fewer than a header) could still begin a frame.
local function is_magic_prefix(tvb, offset, count)
    for i = 0, math.min(count, 4) - 1 do
        if tvb(offset + i, 1):uint() ~= magic_bytes[i + 1] then
            return false
        end
    end
    return true
end

-- The payload lengths allowed in this direction: frames from the device's port go to the console.
local function payload_range(pinfo)
    local device_port = velmora.prefs.tcp_port
    if pinfo.match_uint ~= nil and pinfo.match_uint ~= 0 then
        device_port = pinfo.match_uint
    end
    if pinfo.src_port == device_port then
        return MIN_FROM_DEVICE, MAX_FROM_DEVICE
    end
    return MIN_TO_DEVICE, MAX_TO_DEVICE
end

-- Text on one line, escaped as velmora-cli escapes it: CR, LF, tab and backslash as \r, \n, \t, \\,
-- other control characters as \xNN, C1 controls and U+2028/U+2029 as \uXXXX, and every byte that is not
-- part of well-formed UTF-8 as \xNN, so text that is not UTF-8 shows whole. Also says whether all of it
-- was well-formed.
local function printable(bytes)
    local out = {}
    local well_formed = true
    local i, n = 0, bytes:len()
    while i < n do
        local b = bytes:get_index(i)
        local length, code = 0, 0
        if b < 0x80 then
            length, code = 1, b
        elseif b >= 0xC2 and b <= 0xDF then
            length, code = 2, b - 0xC0
        elseif b >= 0xE0 and b <= 0xEF then
            length, code = 3, b - 0xE0
        elseif b >= 0xF0 and b <= 0xF4 then
            length, code = 4, b - 0xF0
        end
        local ok = length > 0 and i + length <= n
        if ok then
            for k = 1, length - 1 do
                local c = bytes:get_index(i + k)
                if c < 0x80 or c > 0xBF then
                    ok = false
                    break
                end
                code = code * 64 + (c - 0x80)
            end
        end
        if ok and ((length == 3 and (code < 0x800 or (code >= 0xD800 and code <= 0xDFFF)))
                   or (length == 4 and (code < 0x10000 or code > 0x10FFFF))) then
            ok = false
        end
        if not ok then
            well_formed = false
            out[#out + 1] = string.format("\\x%02X", b)
            i = i + 1
        else
            if code == 0x0D then
                out[#out + 1] = "\\r"
            elseif code == 0x0A then
                out[#out + 1] = "\\n"
            elseif code == 0x09 then
                out[#out + 1] = "\\t"
            elseif code == 0x5C then
                out[#out + 1] = "\\\\"
            elseif code < 0x20 or code == 0x7F then
                out[#out + 1] = string.format("\\x%02X", code)
            elseif (code >= 0x80 and code < 0xA0) or code == 0x2028 or code == 0x2029 then
                out[#out + 1] = string.format("\\u%04X", code)
            else
                local chars = {}
                for k = 0, length - 1 do
                    chars[#chars + 1] = string.char(bytes:get_index(i + k))
                end
                out[#out + 1] = table.concat(chars)
            end
            i = i + length
        end
    end
    return table.concat(out), well_formed
end

local function mark_not_frame(tvb, pinfo, tree, offset, why)
    -- Inside a velmora item, so the filter "velmora" finds these packets too.
    local subtree = tree:add(velmora, tvb(offset))
    subtree:append_text(": not a frame")
    local item = subtree:add(fields.not_frame, tvb(offset))
    item:add_proto_expert_info(experts.not_frame, "Not a frame where a frame must start: " .. why)
    pinfo.cols.info:append(" [not a frame: " .. why .. "]")
end

local function byte_sum(range)
    local bytes = range:bytes()
    local sum = 0
    for i = 0, bytes:len() - 1 do
        sum = (sum + bytes:get_index(i)) % 0x100000000
    end
    return sum
end

local function dissect_frame(tvb, pinfo, tree, offset, length)
    local frame = tvb(offset, HEADER_SIZE + length)
    local subtree = tree:add(velmora, frame)
    subtree:add_le(fields.magic, tvb(offset, 4))
    subtree:add_le(fields.length, tvb(offset + 4, 4))
    local checksum_range = tvb(offset + 8, 4)
    local checksum_item = subtree:add_le(fields.checksum, checksum_range)
    subtree:add(fields.reserved, tvb(offset + 12, 8))

    local payload = length > 0 and tvb(offset + HEADER_SIZE, length) or nil
    local expected = 0
    if payload then
        subtree:add(fields.payload, payload)
        expected = byte_sum(payload)
    end
    local good = expected == checksum_range:le_uint()
    checksum_item:add(fields.checksum_status, checksum_range, good and 1 or 0):set_generated()
    if not good then
        checksum_item:add(fields.checksum_expected, checksum_range, expected):set_generated()
        checksum_item:add_proto_expert_info(experts.bad_checksum,
            string.format("Bad checksum 0x%08X, payload sums to 0x%08X", checksum_range:le_uint(), expected))
    end

    -- The text ends at the payload's first zero byte, as the console shows it.
    local text_length = 0
    if payload then
        local bytes = payload:bytes()
        text_length = bytes:len()
        for i = 0, bytes:len() - 1 do
            if bytes:get_index(i) == 0 then
                text_length = i
                break
            end
        end
    end
    local shown = ""
    if text_length > 0 then
        local range = tvb(offset + HEADER_SIZE, text_length)
        local escaped, well_formed = printable(range:bytes())
        -- Text that is not UTF-8 keeps its escaped form as the field's value, so no byte is lost.
        local value = well_formed and range:string(ENC_UTF_8) or escaped
        subtree:add(fields.text, range, value):set_text("Text: " .. escaped)
        shown = escaped
    else
        subtree:add(fields.text, payload or tvb(offset + 4, 4), "")
    end
    subtree:append_text(string.format(", %d bytes, \"%s\"%s", length, shown, good and "" or " [bad checksum]"))
    pinfo.cols.info:append(string.format(" \"%s\"%s", shown, good and "" or " [bad checksum]"))
end

-- Where the next frame magic starts at or after from, or nil. A magic cut off by the end of what is here
-- counts: the rest of it may come with the next segment.
local function next_magic(tvb, from)
    local total = tvb:len()
    for at = from, total - 1 do
        if tvb(at, 1):uint() == magic_bytes[1] and is_magic_prefix(tvb, at, total - at) then
            return at
        end
    end
    return nil
end

-- Where the next unit of the stream ends: a whole frame; or, when it is not a frame, the bytes up to the
-- next frame magic (marked as not a frame), as velmora-cli and the device find the next frame behind
-- garbage; or one byte more than there is when it is too early to tell.
local function unit_length(tvb, pinfo, offset)
    local remaining = tvb:len() - offset
    if remaining < 8 then
        if is_magic_prefix(tvb, offset, remaining) then
            return remaining + 1
        end
    else
        local minimum, maximum = payload_range(pinfo)
        local length = tvb(offset + 4, 4):le_int()
        if tvb(offset, 4):le_uint() == FRAME_MAGIC and length >= minimum and length <= maximum then
            return HEADER_SIZE + length
        end
    end
    local next = next_magic(tvb, offset + 1)
    if next then
        return next - offset
    end
    return remaining
end

local function dissect_unit(tvb, pinfo, tree)
    local total = tvb:len()
    if total < 8 then
        mark_not_frame(tvb, pinfo, tree, 0, "wrong magic")
        return total
    end
    if tvb(0, 4):le_uint() ~= FRAME_MAGIC then
        mark_not_frame(tvb, pinfo, tree, 0, "wrong magic")
        return total
    end
    local minimum, maximum = payload_range(pinfo)
    local length = tvb(4, 4):le_int()
    if length < minimum or length > maximum then
        mark_not_frame(tvb, pinfo, tree, 0, string.format("length %d outside %d..%d", length, minimum, maximum))
        return total
    end
    dissect_frame(tvb, pinfo, tree, 0, length)
    return total
end

function velmora.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "velmora"
    pinfo.cols.info = "velmora"
    dissect_tcp_pdus(tvb, tree, 1, unit_length, dissect_unit, true)
    return tvb:len()
end

-- A TCP payload that begins with the frame magic, on any port, when the preference allows.
local function heuristic(tvb, pinfo, tree)
    if not velmora.prefs.heuristic or tvb:len() < 8 or tvb(0, 4):le_uint() ~= FRAME_MAGIC then
        return false
    end
    velmora.dissector(tvb, pinfo, tree)
    pinfo.conversation = velmora
    return true
end
velmora:register_heuristic("tcp", heuristic)

local registered_port = DEFAULT_PORT
DissectorTable.get("tcp.port"):add(registered_port, velmora)

function velmora.prefs_changed()
    if velmora.prefs.tcp_port ~= registered_port then
        DissectorTable.get("tcp.port"):remove(registered_port, velmora)
        registered_port = velmora.prefs.tcp_port
        DissectorTable.get("tcp.port"):add(registered_port, velmora)
    end
end
