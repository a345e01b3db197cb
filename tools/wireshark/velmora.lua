-- Wireshark dissector for the velmora frame protocol (TCP port 8899; other ports through "Decode As").
--
-- A frame is a 20-byte header (magic 0x20189618, payload length, byte-sum checksum, 8 reserved bytes,
-- all little-endian) followed by the payload's UTF-8 text. Frames are cut out of the TCP stream with
-- Wireshark's own desegmentation, so a frame split across segments and several frames in one segment
-- both decode. Like the console, the dissector synchronises by position only: bytes that are not a
-- frame where a frame must start are marked as such, and the rest of that segment with them.

local FRAME_MAGIC = 0x20189618
local HEADER_SIZE = 20
local DEFAULT_PORT = 8899
-- The console sends payloads of up to 4076 bytes and accepts up to 2028 from the device.
local MAX_TO_DEVICE = 4076
local MAX_FROM_DEVICE = 2028

local velmora = Proto("velmora", "velmora frame protocol")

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

-- The largest payload for this direction: frames from the device's port go to the console.
local function max_payload(pinfo)
    if pinfo.src_port == pinfo.match_uint then
        return MAX_FROM_DEVICE
    end
    return MAX_TO_DEVICE
end

local function mark_not_frame(tvb, pinfo, tree, offset, why)
    local item = tree:add(fields.not_frame, tvb(offset))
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

    local payload = tvb(offset + HEADER_SIZE, length)
    subtree:add(fields.payload, payload)
    local expected = byte_sum(payload)
    local good = expected == checksum_range:le_uint()
    checksum_item:add(fields.checksum_status, checksum_range, good and 1 or 0):set_generated()
    if not good then
        checksum_item:add(fields.checksum_expected, checksum_range, expected):set_generated()
        checksum_item:add_proto_expert_info(experts.bad_checksum,
            string.format("Bad checksum 0x%08X, payload sums to 0x%08X", checksum_range:le_uint(), expected))
    end

    -- The text ends at the payload's first zero byte, as the console shows it.
    local bytes = payload:bytes()
    local text_length = bytes:len()
    for i = 0, bytes:len() - 1 do
        if bytes:get_index(i) == 0 then
            text_length = i
            break
        end
    end
    local text = ""
    if text_length > 0 then
        text = tvb(offset + HEADER_SIZE, text_length):string(ENC_UTF_8)
        subtree:add(fields.text, tvb(offset + HEADER_SIZE, text_length), text)
    else
        subtree:add(fields.text, payload, text)
    end
    subtree:append_text(string.format(", %d bytes, \"%s\"%s", length, text, good and "" or " [bad checksum]"))
    pinfo.cols.info:append(string.format(" \"%s\"%s", text, good and "" or " [bad checksum]"))
end

function velmora.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    local offset = 0
    pinfo.cols.protocol = "velmora"
    pinfo.cols.info = "velmora"
    local limit = max_payload(pinfo)

    while offset < total do
        local remaining = total - offset
        if remaining < 8 then
            -- Not enough to judge magic and length: wait for more if it may still be a frame.
            if is_magic_prefix(tvb, offset, remaining) then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                return total
            end
            mark_not_frame(tvb, pinfo, tree, offset, "wrong magic")
            return total
        end
        if tvb(offset, 4):le_uint() ~= FRAME_MAGIC then
            mark_not_frame(tvb, pinfo, tree, offset, "wrong magic")
            return total
        end
        local length = tvb(offset + 4, 4):le_int()
        if length <= 0 or length > limit then
            mark_not_frame(tvb, pinfo, tree, offset, string.format("length %d outside 1..%d", length, limit))
            return total
        end
        if remaining < HEADER_SIZE + length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = HEADER_SIZE + length - remaining
            return total
        end
        dissect_frame(tvb, pinfo, tree, offset, length)
        offset = offset + HEADER_SIZE + length
    end
    return offset
end

DissectorTable.get("tcp.port"):add(DEFAULT_PORT, velmora)
