-- Wireshark dissector for the xq_log wire log: the raw Ethernet frames that
-- a device process's logger mirrors to its segment.
--
-- A mirrored log line's payload is
--     <name> pid<pid>,tid<tid>,l<priority>: <text> and a zero byte
-- where the name has at most 15 bytes, may be empty and may hold blanks, so
-- the line is read by its structure, not split at blanks. A line of 1400
-- characters or more is cut to the link's 1400-byte payload and arrives
-- without its zero byte. A frame sent with xq_log_mac_protoco_send is bare
-- text without a zero byte: it is shown as text. Frames shorter than 60
-- bytes are padded with zeros on a real wire, which a capture keeps. A
-- frame behind one or two VLAN tags (802.1Q, 802.1ad) reaches this
-- dissector through Wireshark's own VLAN dissector.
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
}
xqlog.fields = { f.level, f.name, f.pid, f.tid, f.text, f.data }

local e = {
    malformed = ProtoExpert.new("xqlog.malformed", "Malformed log line",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("xqlog.cut", "Line cut at the 1400-byte payload: no zero byte",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
xqlog.experts = { e.malformed, e.cut }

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

-- Reads the head of a line from bytes (a Lua string, without the zero
-- byte). The name is the longest one of at most 15 bytes behind which the
-- head follows: a name may itself hold a head's text ("a pid1,tid2,l3:"),
-- while the caller's text begins at byte 15 or later, so a head written in
-- it is taken for the real one only behind an empty name with one-digit
-- ids. Returns nil when there is none.
local function parse_head(bytes)
    for name_length = math.min(MAX_NAME, #bytes), 0, -1 do
        local pid, tid, level, text_start = string.match(bytes, HEAD, name_length + 1)
        if pid ~= nil then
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

local function first_zero(bytes)
    return string.find(bytes, "\0", 1, true)
end

local function only_zeros(bytes, from)
    return string.find(bytes, "[^\0]", from) == nil
end

-- A decimal id as the logger prints it (%d of a positive int), or nil.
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

-- Adds a text field and returns its text, bytes that are no UTF-8 shown
-- as replacement characters.
local function add_text(tree, field, tvb, offset, length)
    if length == 0 then
        tree:add(field, "")
        return ""
    end
    local range = tvb(offset, length)
    local text = range:string(ENC_UTF_8)
    tree:add(field, range, text)
    return text
end

local function show_other(tvb, pinfo, tree, length)
    pinfo.cols.info = "Text: " .. add_text(tree, f.data, tvb, 0, length)
end

local function malformed(tree, pinfo, why)
    tree:add_proto_expert_info(e.malformed, "Malformed log line: " .. why)
    pinfo.cols.info:append(" [malformed: " .. why .. "]")
end

-- Shows one log line; line_length is its length without the zero byte.
local function show_line(tvb, pinfo, tree, head, line_length)
    local pid = id_value(head.pid)
    local tid = id_value(head.tid)
    local pid_offset = head.name_length + 4
    local tid_offset = pid_offset + #head.pid + 4
    local level_offset = tid_offset + #head.tid + 2

    local name = add_text(tree, f.name, tvb, 0, head.name_length)
    if pid ~= nil then
        tree:add(f.pid, tvb(pid_offset, #head.pid), pid)
    end
    if tid ~= nil then
        tree:add(f.tid, tvb(tid_offset, #head.tid), tid)
    end
    tree:add(f.level, tvb(level_offset, 1), head.level)
    local text = add_text(tree, f.text, tvb, head.text_start, line_length - head.text_start)

    local level_name = level_names[head.level] or ("l" .. head.level)
    pinfo.cols.info = string.format("%s[%s/%s] %s: %s", name, head.pid, head.tid, level_name, text)
    if pid == nil then
        malformed(tree, pinfo, "process id out of range")
    end
    if tid == nil then
        malformed(tree, pinfo, "thread id out of range")
    end
    if level_names[head.level] == nil then
        malformed(tree, pinfo, "level out of range")
    end
end

local function dissect_payload(tvb, pinfo, tree)
    -- pinfo.len is the whole frame's length, tags included.
    local length = tvb:len()
    if length == 0 then
        show_other(tvb, pinfo, tree, 0)
        return
    end
    local bytes = tvb:raw(0, length)
    local zero = first_zero(bytes)

    if zero == nil then
        -- No zero byte: a direct text, or a line cut at the payload limit.
        local head = parse_head(bytes)
        if head ~= nil and length >= MAX_PAYLOAD then
            show_line(tvb, pinfo, tree, head, length)
            tree:add_proto_expert_info(e.cut)
        else
            show_other(tvb, pinfo, tree, length)
        end
        return
    end

    local line_length = zero - 1
    local line = string.sub(bytes, 1, line_length)
    local head = parse_head(line)
    local tail_is_zeros = only_zeros(bytes, zero + 1)
    if head ~= nil and tail_is_zeros then
        show_line(tvb, pinfo, tree, head, line_length)
    elseif head ~= nil then
        -- A NIC pads with zeros only: other bytes after the zero make the
        -- frame no log line but a plain frame, as xq-peer shows it, with
        -- the zeros of a short one's padding left out.
        show_other(tvb, pinfo, tree, text_length(bytes, length))
    elseif tail_is_zeros and (length == MIN_PAYLOAD or pinfo.len == MIN_FRAME) then
        -- A short direct text, padded on the wire: to 46 bytes, or to a
        -- 60-byte frame with the VLAN tags counted in it.
        show_other(tvb, pinfo, tree, line_length)
    else
        show_other(tvb, pinfo, tree, line_length)
        if string.find(line, " pid%d+,tid%d+,l%d: ") ~= nil then
            malformed(tree, pinfo, "process name longer than 15 bytes")
        else
            malformed(tree, pinfo, "zero byte in a frame that is no log line")
        end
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
