-- Wireshark and tshark dissector for the link between the handset and its gateway, TCP port 2502.
--
--   wireshark -X lua_script:tools/wireshark/quibb.lua capture.pcapng
--
-- Each direction is a plain sequence of frames: a little-endian u16 length word that counts
-- itself, then one message with a 16-byte header (magic 0x5ADA, sequence number, unsequenced
-- marker, reserved word, kind and sub-kind letters, value, time stamp). The names below are the
-- handset program's own. A frame split over several segments is reassembled; a length word from
-- the gateway that the handset refuses is an error, and the handset reads nothing after it.

local GATEWAY_PORT = 2502
local MAGIC = 0x5ADA
local HEADER_SIZE = 16
local MIN_MESSAGE_SIZE = 10
local MAX_MESSAGE_SIZE = 560

local quibb = Proto("quibb", "Quibb handset link")

local directions = { [0] = "handset to gateway", [1] = "gateway to handset" }
local kinds = {
    [0x61] = "a (audio)", [0x63] = "c (connect)", [0x64] = "d (display)", [0x65] = "e (status)",
    [0x6B] = "k (key)", [0x72] = "r (close)", [0x75] = "u (probe)",
}
local audio_modes = {
    [0] = "off", [1] = "44100 Hz stereo", [2] = "8000 Hz mono with microphone",
    [3] = "16000 Hz mono with microphone", [4] = "48000 Hz stereo",
}

local f = {
    length = ProtoField.uint16("quibb.length", "Length word", base.DEC),
    length_refused = ProtoField.uint16("quibb.length_refused", "Refused length word", base.DEC),
    direction = ProtoField.uint8("quibb.direction", "Direction", base.DEC, directions),
    message = ProtoField.string("quibb.message", "Message"),
    magic = ProtoField.uint16("quibb.magic", "Magic", base.HEX),
    seq = ProtoField.uint16("quibb.seq", "Sequence number", base.DEC),
    unsequenced = ProtoField.uint16("quibb.unsequenced", "Unsequenced marker", base.DEC),
    reserved = ProtoField.uint16("quibb.reserved", "Reserved", base.HEX),
    kind = ProtoField.uint8("quibb.kind", "Kind", base.HEX, kinds),
    subkind = ProtoField.uint8("quibb.subkind", "Sub-kind", base.HEX),
    value = ProtoField.uint16("quibb.value", "Value", base.HEX),
    timestamp = ProtoField.uint32("quibb.timestamp", "Time stamp (us)", base.DEC),
    payload = ProtoField.bytes("quibb.payload", "Bytes the handset does not read"),

    key_mask = ProtoField.uint16("quibb.key.mask", "Key mask", base.HEX),

    audio_mode = ProtoField.uint16("quibb.audio.mode", "Audio mode", base.DEC, audio_modes),
    pcm = ProtoField.bytes("quibb.audio.pcm", "PCM"),
    pcm_bytes = ProtoField.uint32("quibb.audio.pcm_bytes", "PCM byte count", base.DEC),

    volume = ProtoField.uint16("quibb.volume.word", "Volume word", base.HEX),
    volume_level = ProtoField.uint16("quibb.volume.level_bits", "Level bits", base.HEX, nil, 0x00E0),
    volume_step = ProtoField.uint16("quibb.volume.step", "Step", base.DEC, nil, 0x000F),
    volume_up = ProtoField.bool("quibb.volume.up", "Up", 16, nil, 0x8000),

    display_line = ProtoField.uint8("quibb.display.line", "Line number", base.DEC),
    display_unread = ProtoField.uint8("quibb.display.unread", "Byte 11 (not read)", base.HEX),
    display_pixels = ProtoField.bytes("quibb.display.pixels", "Pixels (RGB565, high byte first)"),
    display_pixel_count = ProtoField.uint32("quibb.display.pixel_count", "Pixel count", base.DEC),

    status_fixed10 = ProtoField.uint16("quibb.status.fixed10", "Fixed word at 10", base.DEC),
    status_fixed12 = ProtoField.uint16("quibb.status.fixed12", "Fixed word at 12", base.DEC),
    status_fixed14 = ProtoField.uint16("quibb.status.fixed14", "Fixed word at 14", base.DEC),
    status_fixed16 = ProtoField.uint16("quibb.status.fixed16", "Fixed word at 16", base.DEC),
    status_fixed18 = ProtoField.int16("quibb.status.fixed18", "Fixed word at 18", base.DEC),
    status_fixed20 = ProtoField.uint16("quibb.status.fixed20", "Fixed word at 20", base.DEC),
    status_flags = ProtoField.uint16("quibb.status.flags", "Flag word", base.HEX),
    status_flag40 = ProtoField.bool("quibb.status.flags.audio40",
        "Audio flag 0x0040 (set by modes 1 and 3, cleared by 0)", 16, nil, 0x0040),
    status_flag20 = ProtoField.bool("quibb.status.flags.audio20",
        "Audio flag 0x0020 (set by modes 2 and 4, cleared by 0)", 16, nil, 0x0020),
    status_flag_fixed = ProtoField.uint16("quibb.status.flags.fixed", "Fixed bits", base.HEX, nil,
        0xFF9F),
    status_zero24 = ProtoField.bytes("quibb.status.zero24", "Zero (24 to 27)"),
    status_level = ProtoField.int16("quibb.status.level", "Playback level figure", base.DEC),
    status_zero30 = ProtoField.bytes("quibb.status.zero30", "Zero (30 to 35)"),
    status_level_time = ProtoField.uint32("quibb.status.level_time",
        "Time stamp of the playback level figure (us)", base.DEC),

    connect_u32_16 = ProtoField.uint32("quibb.connect.u32_16", "Fixed u32 at 16", base.DEC),
    connect_u32_20 = ProtoField.uint32("quibb.connect.u32_20", "Fixed u32 at 20", base.DEC),
    connect_u32_24 = ProtoField.uint32("quibb.connect.u32_24", "Fixed u32 at 24", base.DEC),
    connect_u16_28 = ProtoField.uint16("quibb.connect.u16_28", "Fixed u16 at 28", base.DEC),
    connect_u16_30 = ProtoField.uint16("quibb.connect.u16_30",
        "Fixed u16 at 30 (the size of one playback buffer)", base.DEC),
    connect_bytes32 = ProtoField.bytes("quibb.connect.bytes32", "Fixed bytes 32 to 35"),
    connect_u16_36 = ProtoField.uint16("quibb.connect.u16_36", "Fixed u16 at 36", base.DEC),
    connect_u16_38 = ProtoField.uint16("quibb.connect.u16_38", "Fixed u16 at 38", base.DEC),
    connect_u16_40 = ProtoField.uint16("quibb.connect.u16_40", "Fixed u16 at 40", base.DEC),

    unframed = ProtoField.bytes("quibb.unframed", "Bytes after a refused length word"),
}

-- The key mask has bit c set for the key whose key code is c.
local key_names = {
    [0] = "Key 0", "Key 1", "Key 2 (up)", "Key 3", "Key 4 (left)", "Key 5 (OK)", "Key 6 (right)",
    "Key 7", "Key 8 (down)", "Key 9", "Soft key 1", "Soft key 2", "Soft key 3", "Soft key 4",
}
local key_bits = {}
for code = 0, 13 do
    key_bits[code] = ProtoField.bool("quibb.key.code" .. code, key_names[code], 16, nil,
        bit32.lshift(1, code))
end

local fields = {}
for _, field in pairs(f) do
    fields[#fields + 1] = field
end
for code = 0, 13 do
    fields[#fields + 1] = key_bits[code]
end
quibb.fields = fields

local e = {
    refused = ProtoExpert.new("quibb.length_refused.expert", "Length word refused",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_short = ProtoExpert.new("quibb.too_short.expert", "Message shorter than its fields",
        expert.group.MALFORMED, expert.severity.WARN),
    ignored = ProtoExpert.new("quibb.ignored.expert", "Kind or sub-kind that the handset ignores",
        expert.group.UNDECODED, expert.severity.NOTE),
    magic = ProtoExpert.new("quibb.magic.expert", "Magic is not 0x5ADA (the handset does not check)",
        expert.group.PROTOCOL, expert.severity.WARN),
    after_refusal = ProtoExpert.new("quibb.after_refusal.expert",
        "Bytes after a refused length word: no frames", expert.group.MALFORMED,
        expert.severity.WARN),
    odd_pixels = ProtoExpert.new("quibb.odd_pixels.expert", "Odd pixel byte count",
        expert.group.PROTOCOL, expert.severity.WARN),
    continued = ProtoExpert.new("quibb.continued.expert",
        "Frame goes on in a later segment; turn on TCP reassembly to see it whole",
        expert.group.REASSEMBLE, expert.severity.NOTE),
}
quibb.experts = {
    e.refused, e.too_short, e.ignored, e.magic, e.after_refusal, e.odd_pixels, e.continued,
}

local tcp_stream = Field.new("tcp.stream")

-- Per TCP stream and direction, the packet whose length word was refused: later packets of that
-- direction carry no frames. Filled on the first pass, read on every later one.
local refused_at = {}
function quibb.init()
    refused_at = {}
end

local function letter(byte)
    if byte >= 0x20 and byte < 0x7F then
        return string.char(byte)
    end
    return "?"
end

-- The handset reads the gateway's frames only when the message (length word less 2, in 16 bits)
-- holds 10 to 560 bytes. Its own frames at least have to count their length word.
local function length_refused(word, from_handset)
    if from_handset then
        return word < 2
    end
    local size = (word - 2) % 65536
    return size < MIN_MESSAGE_SIZE or size > MAX_MESSAGE_SIZE
end

-- The message's name as the handset program calls it, and whether it is short for its kind.
local function classify(kind, sub, size, from_handset)
    if from_handset then
        if kind == 0x6B then return "KeyMessage" end
        if kind == 0x61 and sub == 0x73 then return "AudioUpload" end
        if kind == 0x65 then return "StatusReport" end
        if kind == 0x63 then return "ConnectRequest" end
        if kind == 0x75 then return "ProbeReply" end
        return "Ignored"
    end
    if kind == 0x61 then
        if sub == 0x63 then return size >= 12 and "AudioModeCommand" or "TooShort" end
        if sub == 0x73 then return size >= 16 and "AudioDownload" or "TooShort" end
        if sub == 0x76 then return size >= 12 and "VolumeCommand" or "TooShort" end
        return "Ignored"
    end
    if kind == 0x63 then return sub == 0 and "ConnectNotice" or "Ignored" end
    if kind == 0x64 then
        if sub ~= 0x66 then return "Ignored" end
        return size >= 12 and "DisplayLines" or "TooShort"
    end
    if kind == 0x65 then return "StatusRequest" end
    if kind == 0x72 then return "CloseRequest" end
    if kind == 0x75 then return "ProbeRequest" end
    return "Ignored"
end

-- Adds the header fields that fit in the message; m is the message without its length word.
local function add_header(tree, m, with_value_and_time)
    local size = m:len()
    local magic = m(0, 2):le_uint()
    local item = tree:add_le(f.magic, m(0, 2))
    if magic ~= MAGIC then
        item:add_proto_expert_info(e.magic)
    end
    tree:add_le(f.seq, m(2, 2))
    tree:add_le(f.unsequenced, m(4, 2))
    tree:add_le(f.reserved, m(6, 2))
    tree:add(f.kind, m(8, 1))
    tree:add(f.subkind, m(9, 1))
    if with_value_and_time then
        if size >= 12 then tree:add_le(f.value, m(10, 2)) end
        if size >= 16 then tree:add_le(f.timestamp, m(12, 4)) end
    end
end

local function add_rest(tree, m, from)
    if m:len() > from then
        tree:add(f.payload, m(from))
    end
end

local function add_key(tree, m)
    add_header(tree, m, true)
    local mask_tree = tree:add_le(f.key_mask, m(10, 2))
    for code = 0, 13 do
        mask_tree:add_le(key_bits[code], m(10, 2))
    end
    add_rest(tree, m, 16)
    local mask = m(10, 2):le_uint()
    return string.format("mask=0x%04X", mask)
end

local function add_pcm(tree, m)
    local count = m:len() - 16
    tree:add(f.pcm_bytes, count):set_generated()
    if count > 0 then
        tree:add(f.pcm, m(16))
    end
    return count
end

local function add_status_record(tree, m)
    add_header(tree, m, false)
    if m:len() < 40 then
        tree:add_proto_expert_info(e.too_short)
        return ""
    end
    tree:add_le(f.status_fixed10, m(10, 2))
    tree:add_le(f.status_fixed12, m(12, 2))
    tree:add_le(f.status_fixed14, m(14, 2))
    tree:add_le(f.status_fixed16, m(16, 2))
    tree:add_le(f.status_fixed18, m(18, 2))
    tree:add_le(f.status_fixed20, m(20, 2))
    local flags = tree:add_le(f.status_flags, m(22, 2))
    flags:add_le(f.status_flag40, m(22, 2))
    flags:add_le(f.status_flag20, m(22, 2))
    flags:add_le(f.status_flag_fixed, m(22, 2))
    tree:add(f.status_zero24, m(24, 4))
    tree:add_le(f.status_level, m(28, 2))
    tree:add(f.status_zero30, m(30, 6))
    tree:add_le(f.status_level_time, m(36, 4))
    add_rest(tree, m, 40)
    return string.format("flags=0x%04X level=%d", m(22, 2):le_uint(), m(28, 2):le_int())
end

local function add_connect_request(tree, m)
    add_header(tree, m, true)
    if m:len() < 42 then
        tree:add_proto_expert_info(e.too_short)
        return ""
    end
    tree:add_le(f.connect_u32_16, m(16, 4))
    tree:add_le(f.connect_u32_20, m(20, 4))
    tree:add_le(f.connect_u32_24, m(24, 4))
    tree:add_le(f.connect_u16_28, m(28, 2))
    tree:add_le(f.connect_u16_30, m(30, 2))
    tree:add(f.connect_bytes32, m(32, 4))
    tree:add_le(f.connect_u16_36, m(36, 2))
    tree:add_le(f.connect_u16_38, m(38, 2))
    tree:add_le(f.connect_u16_40, m(40, 2))
    add_rest(tree, m, 42)
    return ""
end

-- Fills the tree of one message and returns a short text for the Info column.
local function add_message(tree, m, name, from_handset)
    local size = m:len()
    if name == "KeyMessage" and size >= 16 then
        return add_key(tree, m)
    elseif name == "AudioUpload" and size >= 16 then
        add_header(tree, m, false)
        tree:add_le(f.audio_mode, m(10, 2))
        tree:add_le(f.timestamp, m(12, 4))
        return string.format("mode=%d bytes=%d", m(10, 2):le_uint(), add_pcm(tree, m))
    elseif name == "StatusReport" then
        return add_status_record(tree, m)
    elseif name == "ConnectRequest" then
        return add_connect_request(tree, m)
    elseif name == "AudioModeCommand" then
        add_header(tree, m, false)
        tree:add_le(f.audio_mode, m(10, 2))
        add_rest(tree, m, 12)
        return string.format("mode=%d", m(10, 2):le_uint())
    elseif name == "AudioDownload" then
        add_header(tree, m, false)
        -- Bytes 10 to 15 are not read.
        tree:add(f.payload, m(10, 6))
        return string.format("bytes=%d", add_pcm(tree, m))
    elseif name == "VolumeCommand" then
        add_header(tree, m, false)
        local word = tree:add_le(f.volume, m(10, 2))
        word:add_le(f.volume_level, m(10, 2))
        word:add_le(f.volume_step, m(10, 2))
        word:add_le(f.volume_up, m(10, 2))
        add_rest(tree, m, 12)
        return string.format("word=0x%04X", m(10, 2):le_uint())
    elseif name == "DisplayLines" then
        add_header(tree, m, false)
        tree:add(f.display_line, m(10, 1))
        tree:add(f.display_unread, m(11, 1))
        local count = size - 12
        local pixels = math.floor(count / 2)
        tree:add(f.display_pixel_count, pixels):set_generated()
        if count > 0 then
            local item = tree:add(f.display_pixels, m(12))
            if count % 2 ~= 0 then
                item:add_proto_expert_info(e.odd_pixels)
            end
        end
        return string.format("line=%d pixels=%d", m(10, 1):uint(), pixels)
    end
    local with_header = size >= HEADER_SIZE or not from_handset
    add_header(tree, m, with_header)
    if name == "TooShort" or (from_handset and size < HEADER_SIZE) then
        tree:add_proto_expert_info(e.too_short)
    elseif name == "Ignored" then
        tree:add_proto_expert_info(e.ignored)
    end
    -- What the header fields above did not cover.
    local shown = 10
    if size >= HEADER_SIZE then
        shown = HEADER_SIZE
    elseif size >= 12 and not from_handset then
        shown = 12
    end
    add_rest(tree, m, shown)
    return ""
end

local function stream_key(from_handset)
    local stream = tcp_stream()
    return tostring(stream and stream.value or -1) .. (from_handset and ">" or "<")
end

local function dissect_frame(tvb, pinfo, root, offset, word, from_handset, info)
    local frame = tvb(offset, word)
    local tree = root:add(quibb, frame)
    tree:add(f.direction, from_handset and 0 or 1):set_generated()
    tree:add_le(f.length, frame(0, 2))
    if word - 2 < MIN_MESSAGE_SIZE then
        -- Only the handset's side gets here: the gateway's short frames are refused.
        tree:add(f.message, "TooShort"):set_generated()
        tree:add_proto_expert_info(e.too_short)
        if word > 2 then
            tree:add(f.payload, frame(2))
        end
        info[#info + 1] = "TooShort"
        return
    end
    local m = frame(2):tvb()
    local kind = m(8, 1):uint()
    local sub = m(9, 1):uint()
    local name = classify(kind, sub, m:len(), from_handset)
    tree:add(f.message, name):set_generated()
    local text = add_message(tree, m, name, from_handset)
    local seq = m(2, 2):le_uint()
    tree:append_text(string.format(", %s '%s'/0x%02X", name, letter(kind), sub))
    info[#info + 1] = string.format("%s seq=%d%s", name, seq, text ~= "" and " " .. text or "")
end

local function dissect_refused(tvb, pinfo, root, offset, from_handset, info)
    local rest = tvb(offset)
    local tree = root:add(quibb, rest)
    tree:add(f.direction, from_handset and 0 or 1):set_generated()
    local item = tree:add_le(f.length, rest(0, 2))
    local word = rest(0, 2):le_uint()
    tree:add_le(f.length_refused, rest(0, 2))
    if pinfo.can_desegment == 0 then
        -- Without reassembly a segment may begin inside a frame: nothing can be told for sure.
        item:add_proto_expert_info(e.refused, string.format(
            "Length word %d refused, or the middle of a frame: TCP reassembly is off", word))
        info[#info + 1] = string.format("length word %d refused?", word)
        return
    end
    item:add_proto_expert_info(e.refused, string.format(
        "Length word %d refused: the handset ends the connection and reads nothing more", word))
    if rest:len() > 2 then
        tree:add(f.unframed, rest(2))
    end
    tree:append_text(string.format(", length word %d refused", word))
    info[#info + 1] = string.format("length word %d refused", word)
    local key = stream_key(from_handset)
    if refused_at[key] == nil or refused_at[key] > pinfo.number then
        refused_at[key] = pinfo.number
    end
end

function quibb.dissector(tvb, pinfo, root)
    local total = tvb:len()
    if total == 0 then
        return 0
    end
    local from_handset = pinfo.dst_port == GATEWAY_PORT
    pinfo.cols.protocol = "QUIBB"
    local info = {}
    local refused = refused_at[stream_key(from_handset)]
    if refused ~= nil and pinfo.number > refused then
        local tree = root:add(quibb, tvb())
        tree:add(f.direction, from_handset and 0 or 1):set_generated()
        tree:add(f.unframed, tvb()):add_proto_expert_info(e.after_refusal)
        pinfo.cols.info = "bytes after a refused length word"
        return total
    end
    local offset = 0
    while offset < total do
        local left = total - offset
        if left < 2 and pinfo.can_desegment > 0 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        if left < 2 then
            root:add(quibb, tvb(offset)):add_proto_expert_info(e.continued)
            break
        end
        local word = tvb(offset, 2):le_uint()
        if length_refused(word, from_handset) then
            dissect_refused(tvb, pinfo, root, offset, from_handset, info)
            offset = total
            break
        end
        if left < word then
            if pinfo.can_desegment > 0 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = word - left
            else
                local tree = root:add(quibb, tvb(offset))
                tree:add_le(f.length, tvb(offset, 2))
                tree:add(f.payload, tvb(offset)):add_proto_expert_info(e.continued)
                info[#info + 1] = "part of a frame"
            end
            break
        end
        dissect_frame(tvb, pinfo, root, offset, word, from_handset, info)
        offset = offset + word
    end
    if #info > 0 then
        pinfo.cols.info = table.concat(info, ", ")
    end
    return total
end

DissectorTable.get("tcp.port"):add(GATEWAY_PORT, quibb)
