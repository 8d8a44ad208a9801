-- Wireshark dissector for the xq_log wire log: the raw Ethernet frames that
-- a device process's logger mirrors to its segment.
--
-- A mirrored log line's payload is
--     <name> pid<pid>,tid<tid>,l<priority>: <text> and a zero byte
-- where the name has at most 15 bytes, may be empty and may hold blanks, so
-- the line is read by its structure, not split at blanks. A frame sent with
-- xq_log_mac_protoco_send is bare text without a zero byte: it is shown as
-- text. The rule that tells the two apart, for every frame however hostile,
-- is the one xq-peer(1) states under FRAMES and follows too; the tests run
-- one table of frames through both. Frames shorter than 60 bytes are
-- padded with zeros on a real wire, which a capture keeps. A frame behind
-- VLAN tags (802.1Q, 802.1ad) reaches this dissector through Wireshark's
-- own VLAN dissector.
--
-- Use: copy this file into Wireshark's Lua plugin folder
-- (~/.local/lib/wireshark/plugins/ or the global one shown under
-- Help > About > Folders), or run tshark -X lua_script:xqlog.lua. The
-- EtherType is a preference (xqlog.ethertype, 0x88B5 by default; an
-- invalid value falls back to it).

local DEFAULT_ETHERTYPE = 0x88B5
local MAX_PAYLOAD = 1400
local MAX_NAME = 15
-- An Ethernet frame without its check sequence has at least 60 bytes:
-- 14 of header, 46 of payload, padded with zeros.
local MIN_PAYLOAD = 46
local MIN_FRAME = 60
local INT_MAX = 2147483647

local level_names = {
    [0] = "emerg",
    [1] = "alert",
    [2] = "crit",
    [3] = "err",
    [4] = "warn", -- as xq-peer and the device's own prefix name it
    [5] = "notice",
    [6] = "info",
    [7] = "debug",
}

local xqlog = Proto("xqlog", "xq_log wire log")

local f = {
    level = ProtoField.uint8("xqlog.level", "Level", base.DEC, level_names),
    name = ProtoField.string("xqlog.name", "Process name", base.UNICODE),
    pid = ProtoField.uint32("xqlog.pid", "Process id", base.DEC),
    tid = ProtoField.uint32("xqlog.tid", "Thread id", base.DEC),
    text = ProtoField.string("xqlog.text", "Text", base.UNICODE),
    data = ProtoField.string("xqlog.data", "Other text", base.UNICODE),
    vlan = ProtoField.uint16("xqlog.vlan", "VLAN id left in front of the payload", base.DEC,
        nil, 0x0fff),
}
xqlog.fields = { f.level, f.name, f.pid, f.tid, f.text, f.data, f.vlan }

local e = {
    malformed = ProtoExpert.new("xqlog.malformed", "Malformed log line",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("xqlog.cut", "Line cut at the 1400-byte payload: no zero byte",
        expert.group.PROTOCOL, expert.severity.NOTE),
    truncated = ProtoExpert.new("xqlog.truncated", "The capture kept only the packet's first bytes",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
xqlog.experts = { e.malformed, e.cut, e.truncated }

-- Set when the frame came in a Linux cooked header (the "any" device).
local cooked_type = Field.new("sll.etype")

-- A text preference: a uint one reads only decimal, and EtherTypes are
-- written in hexadecimal.
xqlog.prefs.ethertype = Pref.string("EtherType", string.format("0x%04X", DEFAULT_ETHERTYPE),
    "EtherType of the mirrored log frames, e.g. 0x88B5 (the one the device's process gave)")

local ethertype_table = DissectorTable.get("ethertype")
local registered_ethertype = nil

-- The preference's EtherType, or nil when it is none.
local function preferred_ethertype()
    local value = tonumber(xqlog.prefs.ethertype)
    if value == nil or value < 0x0600 or value > 0xFFFF or value % 1 ~= 0 then
        return nil
    end
    return value
end

local function register_ethertype()
    local ethertype = preferred_ethertype() or DEFAULT_ETHERTYPE
    if registered_ethertype == ethertype then
        return
    end
    if registered_ethertype ~= nil then
        ethertype_table:remove(registered_ethertype, xqlog)
    end
    registered_ethertype = ethertype
    ethertype_table:add(registered_ethertype, xqlog)
end

function xqlog.prefs_changed()
    register_ethertype()
end

-- The line's head behind the name: " pid<digits>,tid<digits>,l<digit>: ".
local HEAD = "^ pid(%d+),tid(%d+),l(%d): ()"

-- A decimal id as the logger prints it (%d of an int), or nil.
local function id_value(digits)
    if #digits > 10 then
        return nil
    end
    local value = tonumber(digits)
    if value == nil or value > INT_MAX then
        return nil
    end
    return value
end

-- Reads the head of a line from bytes (a Lua string, without the zero
-- byte), by the rule xq-peer(1) gives: the name is the longest one of at
-- most 15 bytes behind which a whole head follows (ids that fit an int, a
-- level 0 to 7). A name may itself hold a head's text ("a pid1,tid2,l3:"),
-- while the caller's text begins at byte 15 or later, so a head written in
-- it is taken for the real one only behind an empty name with one-digit
-- ids. Returns nil when there is none.
local function parse_head(bytes)
    for name_length = math.min(MAX_NAME, #bytes), 0, -1 do
        local pid, tid, level, text_start = string.match(bytes, HEAD, name_length + 1)
        if pid ~= nil and id_value(pid) ~= nil and id_value(tid) ~= nil
            and level_names[tonumber(level)] ~= nil then
            return {
                name_length = name_length,
                pid = pid,
                tid = tid,
                level = tonumber(level),
                text_start = text_start - 1, -- 0-based offset of the text
            }
        end
    end
    return nil
end

local function first_zero(bytes)
    return string.find(bytes, "\0", 1, true)
end

local function only_zeros(bytes, from)
    return string.find(bytes, "[^\0]", from) == nil
end

-- The log line a payload holds, or nil: its head, line_length (without
-- the zero byte) and whether the device cut it. A line ends at its zero
-- byte, and only a NIC's zeros may follow; without a zero it is a line
-- only at the link's 1400 bytes (cut by the device) or when the capture
-- kept less than the packet (truncated), its end unknown.
local function read_line(payload, truncated)
    local zero = first_zero(payload)
    local line_length, cut
    if zero ~= nil then
        if not only_zeros(payload, zero + 1) then
            return nil
        end
        line_length, cut = zero - 1, false
    elseif truncated then
        line_length, cut = #payload, false
    elseif #payload == MAX_PAYLOAD then
        line_length, cut = #payload, true
    else
        return nil
    end
    local head = parse_head(string.sub(payload, 1, line_length))
    if head ~= nil then
        head.line_length = line_length
        head.cut = cut
    end
    return head
end

-- The length of a plain frame's text: a payload of up to 46 bytes may end
-- in a NIC's zeros, which are not part of it.
local function text_length(bytes, length)
    if length > MIN_PAYLOAD then
        return length
    end
    local last = length
    while last > 0 and string.byte(bytes, last) == 0 do
        last = last - 1
    end
    return last
end

local REPLACEMENT = "\239\191\189" -- U+FFFD

-- The length of the well-formed UTF-8 sequence at byte i of s (no overlong
-- form, no surrogate, nothing past U+10FFFF), or nil.
local function sequence_length(s, i)
    local c = string.byte(s, i)
    local length, low, high
    if c < 0x80 then
        return 1
    elseif c >= 0xC2 and c <= 0xDF then
        length, low, high = 2, 0x80, 0xBF
    elseif c == 0xE0 then
        length, low, high = 3, 0xA0, 0xBF
    elseif c == 0xED then
        length, low, high = 3, 0x80, 0x9F
    elseif c >= 0xE1 and c <= 0xEF then
        length, low, high = 3, 0x80, 0xBF
    elseif c == 0xF0 then
        length, low, high = 4, 0x90, 0xBF
    elseif c >= 0xF1 and c <= 0xF3 then
        length, low, high = 4, 0x80, 0xBF
    elseif c == 0xF4 then
        length, low, high = 4, 0x80, 0x8F
    else
        return nil
    end
    for k = 1, length - 1 do
        local b = string.byte(s, i + k)
        if b == nil or b < low or b > high then
            return nil
        end
        low, high = 0x80, 0xBF
    end
    return length
end

-- Bytes as a field's text: each byte that is not UTF-8 one replacement
-- character, a zero byte (in a plain frame's text) shown as \0. Wireshark's
-- TvbRange:string gives the text cut to the byte count, two bytes short
-- for each byte it replaced, and a field's value ends at a zero, so the
-- text is made here.
local function shown(s)
    if string.find(s, "[\0\128-\255]") == nil then
        return s
    end
    local parts = {}
    local i = 1
    while i <= #s do
        local c = string.byte(s, i)
        local length = sequence_length(s, i)
        if c == 0 then
            parts[#parts + 1] = "\\0"
            i = i + 1
        elseif length == nil then
            parts[#parts + 1] = REPLACEMENT
            i = i + 1
        else
            parts[#parts + 1] = string.sub(s, i, i + length - 1)
            i = i + length
        end
    end
    return table.concat(parts)
end

-- Adds a text field of bytes (length of them from offset, of the payload
-- at payload_offset) and returns its text.
local function add_text(tree, field, tvb, bytes, offset, length)
    local text = shown(string.sub(bytes, offset + 1, offset + length))
    if length == 0 then
        tree:add(field, text)
    else
        tree:add(field, tvb(offset, length), text)
    end
    return text
end

local function malformed(tree, pinfo, why)
    tree:add_proto_expert_info(e.malformed, "Malformed log line: " .. why)
    pinfo.cols.info:append(" [malformed: " .. why .. "]")
end

-- Shows one log line, offset bytes into the tvb.
local function show_line(tvb, pinfo, tree, bytes, offset, head)
    local pid_offset = offset + head.name_length + 4
    local tid_offset = pid_offset + #head.pid + 4
    local level_offset = tid_offset + #head.tid + 2

    local name = add_text(tree, f.name, tvb, bytes, offset, head.name_length)
    tree:add(f.pid, tvb(pid_offset, #head.pid), id_value(head.pid))
    tree:add(f.tid, tvb(tid_offset, #head.tid), id_value(head.tid))
    tree:add(f.level, tvb(level_offset, 1), head.level)
    local text = add_text(tree, f.text, tvb, bytes, offset + head.text_start,
        head.line_length - head.text_start)
    pinfo.cols.info = string.format("%s[%s/%s] %s: %s", name, head.pid, head.tid,
        level_names[head.level], text)
    if head.cut then
        tree:add_proto_expert_info(e.cut)
    end
end

-- Why a payload with a zero byte is no log line, or nil when it is a
-- short text a NIC padded.
local function no_line_reason(line)
    local at, pid, tid, level = string.match(line, "() pid(%d+),tid(%d+),l(%d+): ")
    if at == nil then
        return "zero byte in a frame that is no log line"
    elseif at - 1 > MAX_NAME then
        return "process name longer than 15 bytes"
    elseif id_value(pid) == nil then
        return "process id out of range"
    elseif id_value(tid) == nil then
        return "thread id out of range"
    elseif level_names[tonumber(level)] == nil then
        return "level out of range"
    end
    return "zero byte in a frame that is no log line"
end

-- Shows a payload that is no log line as text, as xq-peer shows it: whole,
-- without a short frame's padding.
local function show_other(tvb, pinfo, tree, bytes, offset, whole)
    local payload = string.sub(bytes, offset + 1)
    local length = text_length(payload, #payload)
    pinfo.cols.info = "Text: " .. add_text(tree, f.data, tvb, bytes, offset, length)
    local zero = first_zero(payload)
    if zero == nil or not whole then
        return
    end
    local line = string.sub(payload, 1, zero - 1)
    if only_zeros(payload, zero + 1) then
        -- A short direct text, padded on the wire: to 46 bytes, or to a
        -- 60-byte frame with the VLAN tags counted in it.
        if #payload == MIN_PAYLOAD or pinfo.len == MIN_FRAME then
            return
        end
        malformed(tree, pinfo, no_line_reason(line))
    elseif parse_head(line) == nil then
        -- Bytes after a line's zero make a plain frame: a NIC pads with
        -- zeros only. A zero in any other frame is worth a flag.
        malformed(tree, pinfo, no_line_reason(line))
    end
end

-- On a cooked capture ("any"), the kernel may have taken a frame's outer
-- tag out and left the inner one in front of the payload, where its type
-- field repeats the EtherType. Any payload may hold those two bytes as
-- well, so the tag is taken only when it leaves a log line where the
-- payload as it stands is none. Returns the payload's offset.
local function inner_tag(tvb, tree, bytes, truncated)
    if cooked_type() == nil or #bytes < 4 or tvb(2, 2):uint() ~= registered_ethertype then
        return 0
    end
    if read_line(bytes, truncated) ~= nil or read_line(string.sub(bytes, 5), truncated) == nil then
        return 0
    end
    tree:add(f.vlan, tvb(0, 2))
    return 4
end

local function dissect_payload(tvb, pinfo, tree)
    -- pinfo.len is the whole frame's length, tags included.
    local length = tvb:len()
    -- The capture kept only the packet's first bytes (tcpdump -s).
    local truncated = tvb:reported_len() > length
    local bytes = length > 0 and tvb:raw(0, length) or ""
    local offset = inner_tag(tvb, tree, bytes, truncated)
    local head = read_line(string.sub(bytes, offset + 1), truncated)
    if head ~= nil then
        show_line(tvb, pinfo, tree, bytes, offset, head)
    else
        show_other(tvb, pinfo, tree, bytes, offset, not truncated)
    end
    if truncated then
        tree:add_proto_expert_info(e.truncated, string.format(
            "Truncated: the capture kept %d of the payload's %d bytes", length, tvb:reported_len()))
        pinfo.cols.info:append(string.format(" [truncated %d of %d bytes]",
            tvb:reported_len() - length, pinfo.len))
    end
end

function xqlog.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "XQLOG"
    local subtree = tree:add(xqlog, tvb(), "xq_log wire log")
    -- Whatever a hostile frame holds, it ends here and the next frame is read.
    local ok, err = pcall(dissect_payload, tvb, pinfo, subtree)
    if not ok then
        malformed(subtree, pinfo, tostring(err))
    end
    return tvb:len()
end

register_ethertype()
