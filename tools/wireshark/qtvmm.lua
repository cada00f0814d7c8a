-- qtvmm.lua - Wireshark dissector for the QTVMM multimedia virtual channel.
--
-- It reads the channel captures that qtvmm-sim --capture and qtvmm-make-capture write: pcap
-- files of link type USER0 (147) in which every record is a 4-byte pseudo-header (byte 0:
-- 0 server to client, 1 client to server; bytes 1 to 3: 0) followed by one channel packet.
--
--   wireshark -X lua_script:tools/wireshark/qtvmm.lua capture.pcap
--   tshark -X lua_script:tools/wireshark/qtvmm.lua -r capture.pcap -V
--
-- or copy this file into the personal Lua plugins folder (Help > About Wireshark > Folders).
--
-- Every packet shows its header; every message (one packet, or the run of packets of one
-- command and direction up to the first one without the MORE flag) is decoded field by field
-- in the frame of its last packet, from the bytes of all its packets put together. Findings
-- a receiver would object to are expert infos: qtvmm.malformed (the client refuses or would
-- misread the message), qtvmm.note (the bytes differ from what a sender writes, the client
-- copes) and qtvmm.discarded (a QueryProperties throws away a partly received command).
--
-- Filter fields: qtvmm.direction, qtvmm.command, qtvmm.flags.more, qtvmm.message,
-- qtvmm.group, qtvmm.stream, qtvmm.item.tag, qtvmm.item.size, qtvmm.property.value,
-- qtvmm.sample.word, qtvmm.sample.data_length, qtvmm.control.value, qtvmm.result,
-- qtvmm.status, qtvmm.window, qtvmm.amount, qtvmm.progress and more (see the list below).

local qtvmm = Proto("qtvmm", "QTVMM Multimedia Channel")

-- ---- Names ----------------------------------------------------------------------------------

local SERVER, CLIENT = 0, 1
local MORE = 0x01
local UPSTREAM_LIMIT = 4500
local UPSTREAM_FIRST = 56  -- packet, items and item headers and the descriptor
local MAX_RECORDS = 0x0FFFFFFF

local DIRECTIONS = { [0] = "Server to client", [1] = "Client to server" }
local COMMANDS = {
    [0x00] = "QueryProperties", [0x01] = "SetProperties", [0x02] = "CreateStream",
    [0x03] = "ChangeFormat", [0x04] = "StopStream", [0x05] = "SampleData",
    [0x06] = "StreamControl",
    [0x80] = "PropertiesReply", [0x81] = "StreamAck", [0x82] = "StreamStatus",
    [0x83] = "FlowLevel", [0x84] = "FlowProgress",
}
local RESULTS = {
    [0x00000000] = "S_OK", [0x80004005] = "E_FAIL", [0x80004004] = "E_ABORT",
    [0x80004003] = "E_POINTER", [0x80070057] = "E_INVALIDARG", [0x8007000E] = "E_OUTOFMEMORY",
    [0x8000FFFF] = "E_UNEXPECTED", [0x00040002] = "MM_S_END_OF_STREAM",
    [0x80690002] = "MM_E_NO_SAMPLE",
}
local SETUP_TAGS = { [0] = "values", [1] = "media type", [2] = "value" }
local SAMPLE_TAGS = { [0] = "sample", [1] = "end of stream" }
local CONTROL_TAGS = {
    [0] = "start", [1] = "signal", [2] = "flush", [3] = "flush", [4] = "end check",
    [5] = "value", [6] = "record", [7] = "record array", [11] = "value", [12] = "value",
    [14] = "record",
}
local DESCRIPTOR_WORDS = { [0] = " (sequence)", [1] = " (media time, ms)", [7] = " (data length)" }

-- ---- Fields ---------------------------------------------------------------------------------

local f = {
    direction = ProtoField.uint8("qtvmm.direction", "Direction", base.DEC, DIRECTIONS),
    pseudo_reserved = ProtoField.bytes("qtvmm.pseudo_reserved", "Pseudo-header reserved bytes"),
    length = ProtoField.uint16("qtvmm.length", "Length", base.DEC),
    command = ProtoField.uint8("qtvmm.command", "Command", base.HEX, COMMANDS),
    flags = ProtoField.uint8("qtvmm.flags", "Flags", base.HEX),
    more = ProtoField.bool("qtvmm.flags.more", "More packets follow", 8, nil, MORE),
    flags_reserved = ProtoField.uint8("qtvmm.flags.reserved", "Reserved flag bits", base.HEX,
        nil, 0xFE),
    payload = ProtoField.bytes("qtvmm.payload", "Payload"),

    message = ProtoField.string("qtvmm.message", "Message"),
    message_length = ProtoField.uint32("qtvmm.message.length", "Message payload length"),
    packets = ProtoField.uint32("qtvmm.packets", "Packets of the message"),
    fragment = ProtoField.framenum("qtvmm.fragment", "Packet of the message"),
    packet_index = ProtoField.uint32("qtvmm.packet_index", "Packet of the message, counted from 1"),
    first_frame = ProtoField.framenum("qtvmm.first_frame", "Message begun in frame"),
    completed_in = ProtoField.framenum("qtvmm.completed_in", "Message completed in frame"),

    group = ProtoField.uint32("qtvmm.group", "Group id"),
    stream = ProtoField.uint32("qtvmm.stream", "Stream id"),
    header_length = ProtoField.uint16("qtvmm.header_length", "Header length"),
    item_count = ProtoField.uint8("qtvmm.item_count", "Item count"),
    reserved = ProtoField.uint8("qtvmm.reserved", "Reserved"),
    header_extra = ProtoField.bytes("qtvmm.header_extra", "Header bytes stepped over"),
    buffer_size = ProtoField.uint32("qtvmm.buffer_size", "Buffer size"),
    parameter = ProtoField.uint32("qtvmm.parameter", "Parameter"),
    trailing = ProtoField.bytes("qtvmm.trailing", "Bytes after the message"),

    item = ProtoField.none("qtvmm.item", "Item"),
    item_size = ProtoField.uint32("qtvmm.item.size", "Item size"),
    item_tag = ProtoField.uint32("qtvmm.item.tag", "Tag"),
    skipped = ProtoField.bytes("qtvmm.skipped", "Value stepped over"),
    skipped_length = ProtoField.uint32("qtvmm.skipped_length", "Bytes stepped over"),

    property_value = ProtoField.uint32("qtvmm.property.value", "Property value"),

    setup_word = ProtoField.uint32("qtvmm.setup.word", "Word"),
    setup_value = ProtoField.uint32("qtvmm.setup.value", "Value"),
    guid1 = ProtoField.guid("qtvmm.mediatype.guid1", "First GUID"),
    guid2 = ProtoField.guid("qtvmm.mediatype.guid2", "Second GUID"),
    guid3 = ProtoField.guid("qtvmm.mediatype.guid3", "Third GUID"),
    mt_field = ProtoField.uint32("qtvmm.mediatype.field", "Field"),
    format_length = ProtoField.uint32("qtvmm.mediatype.format_length", "Format block length"),
    format = ProtoField.bytes("qtvmm.mediatype.format", "Format block"),

    sample_word = ProtoField.uint32("qtvmm.sample.word", "Descriptor word"),
    sample_data_length = ProtoField.uint32("qtvmm.sample.data_length", "Sample data length"),
    sample_data = ProtoField.bytes("qtvmm.sample.data", "Sample data"),
    eos_value = ProtoField.uint32("qtvmm.eos.value", "End-of-stream value"),

    control_value = ProtoField.uint32("qtvmm.control.value", "Value"),
    control_word = ProtoField.uint32("qtvmm.control.word", "Word"),
    control_records = ProtoField.uint32("qtvmm.control.records", "Record count"),
    control_record_word = ProtoField.uint32("qtvmm.control.record_word", "Record word"),
    control_raw = ProtoField.bytes("qtvmm.control.raw", "Raw value"),
    control_raw_length = ProtoField.uint32("qtvmm.control.raw_length", "Raw value length"),

    result = ProtoField.uint32("qtvmm.result", "Result", base.HEX, RESULTS),
    window = ProtoField.uint32("qtvmm.window", "Window"),
    status = ProtoField.uint32("qtvmm.status", "Status", base.HEX, RESULTS),
    amount = ProtoField.int32("qtvmm.amount", "Amount"),
    progress = ProtoField.uint64("qtvmm.progress", "Value"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
qtvmm.fields = field_list

local ef = {
    malformed = ProtoExpert.new("qtvmm.malformed", "Malformed message",
        expert.group.MALFORMED, expert.severity.ERROR),
    note = ProtoExpert.new("qtvmm.note", "Deviation the client copes with",
        expert.group.PROTOCOL, expert.severity.NOTE),
    discarded = ProtoExpert.new("qtvmm.discarded", "Partly received command discarded",
        expert.group.SEQUENCE, expert.severity.WARN),
}
qtvmm.experts = { ef.malformed, ef.note, ef.discarded }

-- ---- Reassembly state (built on the first pass, read on every later one) -------------------

-- runs: the open message of each direction and command (key direction * 256 + command):
--   { frames, sizes (of the payloads), data (ByteArray of the payloads), cmd, dir, group,
--     stream, split, last, discarded_in }
-- frames: frame number -> { run, index (of the packet in its message), split (findings of
--   the upstream packet lengths), discarded (the runs a QueryProperties threw away) }
local runs
local frames

local function reset()
    runs = {}
    frames = {}
end
reset()
-- A new capture file: start over.
function qtvmm.init() reset() end

local function may_span(dir, cmd)
    if dir == SERVER then return cmd == 2 or cmd == 5 or cmd == 6 end
    return cmd == 5
end

-- ---- Decoding helpers -----------------------------------------------------------------------

-- A decoding context: the message's payload (tvb may be nil when size is 0), the tree and a
-- position.
-- |cuts|: for SampleData and StreamControl from the server, the payload offsets at which the
-- second, third... packet begins.
local function context(tvb, size, tree, cuts)
    return { tvb = tvb, size = size, tree = tree, at = 0, summary = {}, cuts = cuts or {} }
end

local function left(d) return d.size - d.at end
local function u16(d, off) return d.tvb(off, 2):le_uint() end
local function u32(d, off) return d.tvb(off, 4):le_uint() end

local function bad(node, text) node:add_proto_expert_info(ef.malformed, text) end
local function note(node, text) node:add_proto_expert_info(ef.note, text) end

-- A sender never cuts a fixed-size group (a header, an item header, a descriptor, a fixed
-- value) between two packets, and the client reads each one from a single packet: only sample
-- bytes, raw values and record arrays may continue in the next packet.
local function check_uncut(d, node, start, length, what)
    for k, cut in ipairs(d.cuts) do
        if cut > start and cut < start + length then
            bad(node, string.format("%s cut by the end of packet %d", what, k))
            return
        end
    end
end

local function range(d, off, len)
    if len == 0 then return d.tvb(off, 0) end
    return d.tvb(off, len)
end

-- The item subtree at the cursor; nil (reported) when the payload ends before item |index|
-- of |count| or inside its header.
local function item_header(d, index, count, names)
    if left(d) == 0 then
        bad(d.tree, string.format("the payload ends after %d of %d items", index, count))
        return nil
    end
    if left(d) < 8 then
        bad(d.tree, string.format("item %d: header truncated, %d bytes left", index, left(d)))
        return nil
    end
    local size, tag = u32(d, d.at), u32(d, d.at + 4)
    local name = names and names[tag] or nil
    local span = math.min(math.max(size, 8), left(d))
    local node = d.tree:add(f.item, d.tvb(d.at, span))
    node:set_text(string.format("Item %d: tag %d%s, size %d", index, tag,
        name and (" (" .. name .. ")") or "", size))
    node:add_le(f.item_size, d.tvb(d.at, 4))
    local tag_item = node:add_le(f.item_tag, d.tvb(d.at + 4, 4))
    if name then tag_item:append_text(" (" .. name .. ")") end
    check_uncut(d, node, d.at, 8, string.format("item %d: header", index))
    return { size = size, tag = tag, node = node, offset = d.at }
end

-- A value of |value_size| bytes read whatever the item size says; the item takes 8 +
-- |value_size| bytes. false (reported) when it is cut off.
local function take_fixed(d, it, index, value_size)
    local whole = 8 + value_size
    if left(d) < whole then
        bad(it.node, string.format("item %d (tag %d): value truncated, %d of %d bytes left",
            index, it.tag, left(d), whole))
        return false
    end
    if value_size > 0 then
        check_uncut(d, it.node, d.at + 8, value_size,
            string.format("item %d (tag %d): value", index, it.tag))
    end
    if it.size ~= whole then
        note(it.node, string.format("item %d (tag %d): item size %d, the client takes %d",
            index, it.tag, it.size, whole))
    end
    return true
end

-- An item whose value of item size - 8 bytes is taken or stepped over whole.
local function take_sized(d, it, index)
    if it.size < 8 then
        bad(it.node, string.format("item %d (tag %d): item size %d below 8", index, it.tag,
            it.size))
        return false
    end
    if it.size > left(d) then
        bad(it.node, string.format("item %d (tag %d): item size %d runs past the payload, "
            .. "%d bytes left", index, it.tag, it.size, left(d)))
        return false
    end
    return true
end

local function check_surplus(d, count)
    if left(d) ~= 0 then
        local node = d.tree:add(f.trailing, range(d, d.at, left(d)))
        bad(node, string.format("%d bytes after the last of %d items", left(d), count))
    end
end

-- A header with a u16 length field of at least |minimum| bytes.
local function header_length(d, length, minimum, name, length_item)
    if length < minimum then
        bad(length_item, string.format("%s length %d below %d", name, length, minimum))
        return false
    end
    if length > d.size then
        bad(length_item, string.format("%s length %d runs past the payload of %d bytes", name,
            length, d.size))
        return false
    end
    if length > minimum then
        local extra = d.tree:add(f.header_extra, d.tvb(minimum, length - minimum))
        note(extra, string.format("%s length %d: %d extra bytes stepped over", name, length,
            length - minimum))
    end
    d.at = length
    return true
end

local function add_key(d, off)
    d.tree:add_le(f.group, d.tvb(off, 4))
    d.tree:add_le(f.stream, d.tvb(off + 4, 4))
    d.key = string.format("%d:%d", u32(d, off), u32(d, off + 4))
end

-- ---- Server commands ------------------------------------------------------------------------

local function property_list(d)
    if d.size < 4 then
        bad(d.tree, string.format("list header truncated, %d of 4 bytes", d.size))
        return
    end
    local length_item = d.tree:add_le(f.header_length, d.tvb(0, 2))
    d.tree:add(f.item_count, d.tvb(2, 1))
    local reserved = d.tree:add(f.reserved, d.tvb(3, 1))
    local count = d.tvb(2, 1):uint()
    if d.tvb(3, 1):uint() ~= 0 then
        note(reserved, string.format("list header reserved byte 0x%02x", d.tvb(3, 1):uint()))
    end
    if not header_length(d, u16(d, 0), 4, "list header", length_item) then return end
    local shown = {}
    for i = 0, count - 1 do
        local it = item_header(d, i, count, nil)
        if not it then return end
        if it.tag <= 2 then
            if not take_fixed(d, it, i, 4) then return end
            it.node:add_le(f.property_value, d.tvb(d.at + 8, 4))
            it.node:append_text(string.format(": property %d = %d", it.tag, u32(d, d.at + 8)))
            shown[#shown + 1] = string.format("%d=%d", it.tag, u32(d, d.at + 8))
            d.at = d.at + 12
        else
            if not take_sized(d, it, i) then return end
            if it.size > 8 then it.node:add(f.skipped, d.tvb(d.at + 8, it.size - 8)) end
            it.node:add(f.skipped_length, d.tvb(d.at, 4), it.size - 8):set_generated()
            note(it.node, string.format("item %d: tag %d is not a property, stepped over", i,
                it.tag))
            d.at = d.at + it.size
        end
    end
    check_surplus(d, count)
    d.summary[#d.summary + 1] = table.concat(shown, " ")
end

local function media_type(d, it, index)
    if it.size < 72 then
        bad(it.node, string.format("item %d: media type item size %d below 72", index, it.size))
        return false
    end
    if it.size > left(d) then
        bad(it.node, string.format("item %d: media type item size %d runs past the payload, "
            .. "%d bytes left", index, it.size, left(d)))
        return false
    end
    local v = d.at + 8
    it.node:add_le(f.guid1, d.tvb(v, 16))
    it.node:add_le(f.guid2, d.tvb(v + 16, 16))
    it.node:add_le(f.guid3, d.tvb(v + 32, 16))
    for w = 0, 3 do
        it.node:add_le(f.mt_field, d.tvb(v + 48 + 4 * w, 4)):prepend_text(
            string.format("[%d] ", w))
    end
    it.node:add(f.format_length, d.tvb(d.at, 4), it.size - 72):set_generated()
    if it.size > 72 then it.node:add(f.format, d.tvb(v + 64, it.size - 72)) end
    d.summary[#d.summary + 1] = string.format("format %d bytes", it.size - 72)
    return true
end

local function setup(d, cmd)
    if d.size < 16 then
        bad(d.tree, string.format("setup header truncated, %d of 16 bytes", d.size))
        return
    end
    add_key(d, 0)
    if cmd == 2 then
        d.tree:add_le(f.buffer_size, d.tvb(8, 4))
        d.summary[#d.summary + 1] = string.format("buffer %d", u32(d, 8))
    else
        d.tree:add_le(f.parameter, d.tvb(8, 4))
        d.summary[#d.summary + 1] = string.format("parameter %d", u32(d, 8))
    end
    local length_item = d.tree:add_le(f.header_length, d.tvb(12, 2))
    local count_item = d.tree:add(f.item_count, d.tvb(14, 1))
    local reserved = d.tree:add(f.reserved, d.tvb(15, 1))
    local count = d.tvb(14, 1):uint()
    if d.tvb(15, 1):uint() ~= 0 then
        note(reserved, string.format("setup header reserved byte 0x%02x", d.tvb(15, 1):uint()))
    end
    if not header_length(d, u16(d, 12), 16, "setup header", length_item) then return end
    if count > 3 then bad(count_item, string.format("item count %d above 3", count)) end
    for i = 0, count - 1 do
        local it = item_header(d, i, count, SETUP_TAGS)
        if not it then return end
        if it.tag == 0 then
            if not take_fixed(d, it, i, 16) then return end
            for w = 0, 3 do it.node:add_le(f.setup_word, d.tvb(d.at + 8 + 4 * w, 4)) end
            d.at = d.at + 24
        elseif it.tag == 2 then
            if not take_fixed(d, it, i, 4) then return end
            it.node:add_le(f.setup_value, d.tvb(d.at + 8, 4))
            d.at = d.at + 12
        elseif it.tag == 1 then
            if not media_type(d, it, i) then return end
            d.at = d.at + it.size
        else
            if not take_sized(d, it, i) then return end
            if it.size > 8 then it.node:add(f.skipped, d.tvb(d.at + 8, it.size - 8)) end
            it.node:add(f.skipped_length, d.tvb(d.at, 4), it.size - 8):set_generated()
            note(it.node, string.format("item %d: setup tag %d stepped over", i, it.tag))
            d.at = d.at + it.size
        end
    end
    check_surplus(d, count)
end

local function stop_stream(d)
    if d.size < 8 then
        bad(d.tree, string.format("stream key truncated, %d of 8 bytes", d.size))
        return
    end
    add_key(d, 0)
    if d.size > 8 then
        local node = d.tree:add(f.trailing, d.tvb(8, d.size - 8))
        note(node, string.format("%d bytes after the stream key ignored", d.size - 8))
    end
end

-- StreamItemsHeader of SampleData (both directions) and StreamControl; returns the count.
local function items_header(d, dir)
    if d.size < 12 then
        bad(d.tree, string.format("items header truncated, %d of 12 bytes", d.size))
        return nil
    end
    check_uncut(d, d.tree, 0, 12, "items header")
    add_key(d, 0)
    local length = u16(d, 8)
    local count = d.tvb(10, 1):uint()
    local reserved_value = d.tvb(11, 1):uint()
    local length_item = d.tree:add_le(f.header_length, d.tvb(8, 2))
    local count_item = d.tree:add(f.item_count, d.tvb(10, 1))
    local reserved = d.tree:add(f.reserved, d.tvb(11, 1))
    if dir == CLIENT then
        local ok = true
        if length ~= 12 then
            bad(length_item, string.format("items header length %d, the client writes 12", length))
            ok = false
        end
        if count ~= 1 then
            bad(count_item, string.format("item count %d, the client writes 1", count))
        end
        if reserved_value ~= 0 then
            bad(reserved, string.format("items header reserved byte 0x%02x", reserved_value))
        end
        if not ok then return nil end
        d.at = 12
        return count
    end
    if reserved_value ~= 0 then
        note(reserved, string.format("items header reserved byte 0x%02x", reserved_value))
    end
    if not header_length(d, length, 12, "items header", length_item) then return nil end
    return count
end

local function sample_items(d, dir)
    local count = items_header(d, dir)
    if not count then return end
    local samples, bytes, ends = 0, 0, 0
    local upstream = dir == CLIENT
    local function finish()
        local text = string.format("%d sample%s, %d bytes", samples, samples == 1 and "" or "s",
            bytes)
        if ends > 0 then text = text .. ", end of stream" end
        d.summary[#d.summary + 1] = text
    end
    for i = 0, count - 1 do
        local it = item_header(d, i, count, SAMPLE_TAGS)
        if not it then return finish() end
        if it.tag == 0 then
            if it.size < 40 then
                bad(it.node, string.format("item %d: sample item size %d below 40", i, it.size))
                return finish()
            elseif left(d) < 40 then
                bad(it.node, string.format("item %d: sample descriptor truncated, %d bytes left",
                    i, left(d)))
                return finish()
            elseif it.size > left(d) then
                bad(it.node, string.format("item %d: sample item size %d runs past the payload, "
                    .. "%d bytes left", i, it.size, left(d)))
                return finish()
            end
            local v = d.at + 8
            check_uncut(d, it.node, v, 32, string.format("item %d: sample descriptor", i))
            local descriptor = it.node:add(d.tvb(v, 32), "Sample descriptor")
            for w = 0, 7 do
                descriptor:add_le(f.sample_word, d.tvb(v + 4 * w, 4)):prepend_text(
                    string.format("[%d] ", w)):append_text(DESCRIPTOR_WORDS[w] or "")
            end
            local n = it.size - 40
            it.node:add(f.sample_data_length, d.tvb(d.at, 4), n):set_generated()
            if n > 0 then it.node:add(f.sample_data, d.tvb(v + 32, n)) end
            it.node:append_text(string.format(": %d data bytes, sequence %d", n, u32(d, v)))
            if upstream and u32(d, v + 28) ~= n then
                bad(it.node, string.format("item %d: %d data bytes, descriptor word 7 says %d", i,
                    n, u32(d, v + 28)))
            end
            samples, bytes = samples + 1, bytes + n
            d.at = d.at + it.size
        elseif it.tag == 1 and not upstream then
            if not take_fixed(d, it, i, 4) then return finish() end
            it.node:add_le(f.eos_value, d.tvb(d.at + 8, 4))
            ends = ends + 1
            d.at = d.at + 12
        elseif upstream then
            bad(it.node, string.format("item %d: tag %d, the client sends samples only", i, it.tag))
            return finish()
        else
            bad(it.node, string.format("item %d: tag %d is neither a sample nor an end of stream: "
                .. "the client stores nothing more until the next QueryProperties", i, it.tag))
            return finish()
        end
    end
    check_surplus(d, count)
    finish()
end

local function control_items(d)
    local count = items_header(d, SERVER)
    if not count then return end
    local names = {}
    for i = 0, count - 1 do
        local it = item_header(d, i, count, CONTROL_TAGS)
        if not it then break end
        local tag = it.tag
        names[#names + 1] = CONTROL_TAGS[tag] or ("tag " .. tag)
        local ok = true
        if tag <= 3 then
            ok = take_fixed(d, it, i, 0)
            if ok then d.at = d.at + 8 end
        elseif tag == 4 or tag == 5 or tag == 11 or tag == 12 then
            ok = take_fixed(d, it, i, 4)
            if ok then
                it.node:add_le(f.control_value, d.tvb(d.at + 8, 4))
                it.node:append_text(string.format(": %d", u32(d, d.at + 8)))
                d.at = d.at + 12
            end
        elseif tag == 6 or tag == 14 then
            local words = tag == 6 and 4 or 5
            ok = take_fixed(d, it, i, 4 * words)
            if ok then
                for w = 0, words - 1 do
                    it.node:add_le(f.control_word, d.tvb(d.at + 8 + 4 * w, 4))
                end
                d.at = d.at + 8 + 4 * words
            end
        elseif tag == 7 then
            ok = false
            if left(d) < 12 then
                bad(it.node, string.format("item %d (tag 7): record count truncated, %d bytes left",
                    i, left(d)))
            else
                local n = u32(d, d.at + 8)
                local want = 12 + 16 * n
                check_uncut(d, it.node, d.at + 8, 4,
                    string.format("item %d (tag 7): record count", i))
                it.node:add_le(f.control_records, d.tvb(d.at + 8, 4))
                if n >= MAX_RECORDS then
                    bad(it.node, string.format("item %d (tag 7): %d records, at most 268435454",
                        i, n))
                elseif it.size ~= want then
                    bad(it.node, string.format("item %d (tag 7): item size %d for %d records, "
                        .. "want %d", i, it.size, n, want))
                elseif want > left(d) then
                    bad(it.node, string.format("item %d (tag 7): item size %d runs past the "
                        .. "payload, %d bytes left", i, it.size, left(d)))
                else
                    for r = 0, n - 1 do
                        local rec = it.node:add(d.tvb(d.at + 12 + 16 * r, 16),
                            string.format("Record %d", r))
                        for w = 0, 3 do
                            rec:add_le(f.control_record_word, d.tvb(d.at + 12 + 16 * r + 4 * w, 4))
                        end
                    end
                    it.node:append_text(string.format(": %d records", n))
                    d.at = d.at + want
                    ok = true
                end
            end
        else
            ok = take_sized(d, it, i)
            if ok then
                if it.size > 8 then it.node:add(f.control_raw, d.tvb(d.at + 8, it.size - 8)) end
                it.node:add(f.control_raw_length, d.tvb(d.at, 4), it.size - 8):set_generated()
                d.at = d.at + it.size
            end
        end
        if not ok then break end
        if i == count - 1 then check_surplus(d, count) end
    end
    if count == 0 then check_surplus(d, count) end
    d.summary[#d.summary + 1] = #names > 0 and table.concat(names, ", ") or "no items"
end

-- ---- Client messages ------------------------------------------------------------------------

local FIXED_LENGTHS = { [0x81] = 20, [0x82] = 16, [0x83] = 16, [0x84] = 20 }

-- The fixed client messages, read as strictly as the client writes them: the first deviation
-- is reported and ends the decoding.
local function client_fixed(tvb, size, cmd, tree, summary)
    local want = FIXED_LENGTHS[cmd]
    if want then
        if size ~= want then
            bad(tree, string.format("%s: %d bytes, want %d", COMMANDS[cmd], size, want))
            return
        end
        tree:add_le(f.group, tvb(4, 4))
        tree:add_le(f.stream, tvb(8, 4))
        local key = string.format("%d:%d", tvb(4, 4):le_uint(), tvb(8, 4):le_uint())
        summary[#summary + 1] = key
        if cmd == 0x81 then
            local result = tvb(12, 4):le_uint()
            tree:add_le(f.result, tvb(12, 4))
            tree:add_le(f.window, tvb(16, 4))
            summary[#summary + 1] = string.format("%s, window %d",
                RESULTS[result] or string.format("0x%08X", result), tvb(16, 4):le_uint())
        elseif cmd == 0x82 then
            local status = tvb(12, 4):le_uint()
            tree:add_le(f.status, tvb(12, 4))
            summary[#summary + 1] = RESULTS[status] or string.format("0x%08X", status)
        elseif cmd == 0x83 then
            tree:add_le(f.amount, tvb(12, 4))
            summary[#summary + 1] = string.format("amount %d", tvb(12, 4):le_int())
        else
            tree:add_le(f.progress, tvb(12, 8))
            summary[#summary + 1] = "value " .. tostring(tvb(12, 8):le_uint64())
        end
        return
    end
    -- PropertiesReply.
    if size < 8 then
        bad(tree, "PropertiesReply: shorter than its list header")
        return
    end
    tree:add_le(f.header_length, tvb(4, 2))
    tree:add(f.item_count, tvb(6, 1))
    tree:add(f.reserved, tvb(7, 1))
    if tvb(4, 2):le_uint() ~= 4 then
        bad(tree, string.format("PropertiesReply: list header length %d", tvb(4, 2):le_uint()))
        return
    end
    if tvb(7, 1):uint() ~= 0 then
        bad(tree, string.format("PropertiesReply: reserved byte %d", tvb(7, 1):uint()))
        return
    end
    local count = tvb(6, 1):uint()
    local at = 8
    local shown = {}
    for i = 0, count - 1 do
        if size - at < 8 then
            bad(tree, string.format("PropertiesReply: item %d truncated", i))
            return
        end
        local item_size, tag = tvb(at, 4):le_uint(), tvb(at + 4, 4):le_uint()
        local node = tree:add(f.item, tvb(at, math.min(math.max(item_size, 8), size - at)))
        node:set_text(string.format("Item %d: tag %d, size %d", i, tag, item_size))
        node:add_le(f.item_size, tvb(at, 4))
        node:add_le(f.item_tag, tvb(at + 4, 4))
        local want_size = tag <= 2 and 12 or 8
        if item_size ~= want_size then
            bad(node, string.format("PropertiesReply: item %d tag %d has size %d, want %d", i,
                tag, item_size, want_size))
            return
        end
        if size - at < item_size then
            bad(node, string.format("PropertiesReply: item %d truncated", i))
            return
        end
        if tag <= 2 then
            node:add_le(f.property_value, tvb(at + 8, 4))
            node:append_text(string.format(": property %d = %d", tag, tvb(at + 8, 4):le_uint()))
            shown[#shown + 1] = string.format("%d=%d", tag, tvb(at + 8, 4):le_uint())
        else
            shown[#shown + 1] = tostring(tag)
        end
        at = at + item_size
    end
    if at ~= size then
        bad(tree, string.format("PropertiesReply: %d bytes after the last item", size - at))
    end
    summary[#summary + 1] = table.concat(shown, " ")
end

-- The packet lengths of an upstream sample, checked packet by packet on the first pass: the
-- first is min(n + 56, 4500) bytes, each following one min(r + 4, 4500) while r data bytes
-- remain; MORE on all but the last. Returns the findings for this packet.
local function upstream_split(run, packet_tvb, size, more)
    local problems = {}
    if run.split == false then return problems end
    local overhead
    if #run.frames == 1 then
        if size < UPSTREAM_FIRST then
            problems[1] = string.format("first packet of %d bytes, shorter than the 56 bytes up "
                .. "to the sample data", size)
            run.split = false
            return problems
        end
        run.split = { remaining = packet_tvb(52, 4):le_uint() }
        overhead = UPSTREAM_FIRST
    else
        overhead = 4
        if run.split.remaining == 0 then
            problems[1] = "packet after the sample's last data byte"
            return problems
        end
    end
    local remaining = run.split.remaining
    local whole = remaining + overhead
    local want = math.min(whole, UPSTREAM_LIMIT)
    local want_more = want < whole and 1 or 0
    local flag = more and 1 or 0
    if size ~= want or flag ~= want_more then
        problems[1] = string.format("packet of %d bytes with MORE %d, want %d bytes with MORE %d "
            .. "for %d data bytes", size, flag, want, want_more, remaining)
    end
    local carried = size >= overhead and size - overhead or 0
    run.split.remaining = remaining - math.min(carried, remaining)
    return problems
end

-- ---- One message ----------------------------------------------------------------------------

-- Decodes a whole message from its payload (tvb, size: the packets' payloads put together).
local function dissect_message(payload_tvb, size, dir, cmd, tree, cuts)
    local d = context(payload_tvb, size, tree, cuts)
    if dir == SERVER then
        if cmd == 0 or cmd == 1 then property_list(d)
        elseif cmd == 2 or cmd == 3 then setup(d, cmd)
        elseif cmd == 4 then stop_stream(d)
        elseif cmd == 5 then sample_items(d, SERVER)
        elseif cmd == 6 then control_items(d)
        end
    else
        sample_items(d, CLIENT)
    end
    local text = {}
    if d.key then text[#text + 1] = d.key end
    for _, s in ipairs(d.summary) do if s ~= "" then text[#text + 1] = s end end
    return table.concat(text, " ")
end

-- ---- The dissector --------------------------------------------------------------------------

function qtvmm.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "QTVMM"
    if tvb:len() >= 1 then
        local from = tvb(0, 1):uint()
        pinfo.cols.src = from == SERVER and "server" or from == CLIENT and "client" or "?"
        pinfo.cols.dst = from == SERVER and "client" or from == CLIENT and "server" or "?"
    end
    local record = tvb:len()
    local root = tree:add(qtvmm, tvb())
    if record < 4 then
        bad(root, string.format("record of %d bytes, shorter than its 4-byte pseudo-header",
            record))
        root:add(f.message, tvb(), "Truncated"):set_generated()
        pinfo.cols.info = "Truncated record"
        return record
    end
    local dir = tvb(0, 1):uint()
    root:add(f.direction, tvb(0, 1))
    local pseudo = root:add(f.pseudo_reserved, tvb(1, 3))
    if tvb(1, 3):uint() ~= 0 then note(pseudo, "pseudo-header bytes 1 to 3 are not 0") end
    if dir ~= SERVER and dir ~= CLIENT then
        bad(root, string.format("direction %d is neither 0 nor 1", dir))
        root:add(f.message, tvb(0, 1), "Unknown"):set_generated()
        pinfo.cols.info = "Unknown direction"
        return record
    end
    local arrow = dir == SERVER and "S>C " or "C>S "
    local size = record - 4
    if size < 4 then
        bad(root, string.format("packet of %d bytes, shorter than its 4-byte header", size))
        root:add(f.message, tvb(4, size), "Truncated"):set_generated()
        pinfo.cols.info = arrow .. "Truncated packet"
        return record
    end
    local packet = tvb(4, size):tvb()
    local length = packet(0, 2):le_uint()
    local cmd = packet(2, 1):uint()
    local flags = packet(3, 1):uint()
    -- Plain arithmetic rather than a bit library: the Lua of each Wireshark release differs.
    local more = flags % 2 == 1
    local reserved_bits = flags - flags % 2
    local header = root:add(packet(0, 4), "Packet header")
    local length_item = header:add_le(f.length, packet(0, 2))
    header:add(f.command, packet(2, 1))
    local flags_item = header:add(f.flags, packet(3, 1))
    flags_item:add(f.more, packet(3, 1))
    flags_item:add(f.flags_reserved, packet(3, 1))
    local name = COMMANDS[cmd]
    local known = name ~= nil and ((dir == SERVER and cmd <= 6) or (dir == CLIENT and cmd >= 5
        and cmd ~= 6))
    root:append_text(", " .. (DIRECTIONS[dir] or "") .. ", " .. (known and name or
        string.format("command %d", cmd)))
    if size > 4 then root:add(f.payload, packet(4, size - 4)) end
    if not known then
        bad(root, dir == SERVER and string.format("unknown command %d: the client refuses it", cmd)
            or string.format("unknown message %d", cmd))
        root:add(f.message, packet(2, 1), dir == SERVER and "UnknownCommand" or "UnknownMessage")
            :set_generated()
        pinfo.cols.info = arrow .. string.format("Unknown command %d", cmd)
        return record
    end

    -- The fixed client messages.
    if dir == CLIENT and cmd ~= 5 then
        local summary = {}
        root:add(f.message, packet(2, 1), name):set_generated()
        if length ~= size then
            bad(length_item, string.format("%s: length field %d, packet %d", name, length, size))
        elseif flags ~= 0 then
            bad(flags_item, string.format("%s: flags %d", name, flags))
        else
            client_fixed(packet, size, cmd, root, summary)
        end
        pinfo.cols.info = arrow .. name .. " " .. table.concat(summary, " ")
        return record
    end

    -- Packet header findings.
    if length ~= size then
        if dir == SERVER then
            note(length_item, string.format("length field %d, packet of %d bytes: the client goes "
                .. "by the packet", length, size))
        else
            bad(length_item, string.format("length field %d, packet of %d bytes", length, size))
        end
    end
    if reserved_bits ~= 0 then
        local text = string.format("reserved flag bits 0x%02x set", reserved_bits)
        if dir == SERVER then note(flags_item, text) else bad(flags_item, text) end
    end
    local spans = may_span(dir, cmd)
    if dir == SERVER and more and not spans then
        note(flags_item, "MORE flag on a one-packet command: ignored")
    end

    -- First pass: messages over several packets, and what a QueryProperties discards.
    local num = pinfo.number
    if not pinfo.visited and frames[num] == nil then
        local info = {}
        if dir == SERVER and cmd == 0 then
            for _, open in ipairs({ 5, 6 }) do
                local run = runs[SERVER * 256 + open]
                if run then
                    info.discarded = info.discarded or {}
                    info.discarded[#info.discarded + 1] = run
                    run.discarded_in = num
                    runs[SERVER * 256 + open] = nil
                end
            end
        end
        if spans then
            local key = dir * 256 + cmd
            local run = runs[key]
            if not run then
                run = { frames = {}, sizes = {}, data = ByteArray.new(), cmd = cmd, dir = dir }
                runs[key] = run
            end
            run.frames[#run.frames + 1] = num
            run.sizes[#run.sizes + 1] = size - 4
            if size > 4 then run.data:append(packet(4, size - 4):bytes()) end
            if #run.frames == 1 and size >= 12 and (cmd == 5 or cmd == 6) then
                run.group = packet(4, 4):le_uint()
                run.stream = packet(8, 4):le_uint()
            end
            info.run = run
            info.index = #run.frames
            if dir == CLIENT then info.split = upstream_split(run, packet, size, more) end
            if not more then
                run.last = num
                runs[key] = nil
            end
        end
        frames[num] = info
    end
    local info = frames[num] or {}

    for _, run in ipairs(info.discarded or {}) do
        root:add_proto_expert_info(ef.discarded, string.format("discards the partial %s begun in "
            .. "frame %d (%d packets)", COMMANDS[run.cmd], run.frames[1], #run.frames))
    end
    for _, text in ipairs(info.split or {}) do bad(flags_item, text) end
    if dir == SERVER and cmd == 2 and more and info.index == 1 then
        bad(flags_item, "CreateStream with MORE set: the client refuses it")
    end

    if not spans then
        root:add(f.message, packet(2, 1), name):set_generated()
        local payload = size > 4 and packet(4, size - 4):tvb() or nil
        local msg = root:add(packet(0, size), name .. " message")
        msg:add(f.message_length, packet(0, 0), size - 4):set_generated()
        msg:add(f.packets, packet(0, 0), 1):set_generated()
        local text = dissect_message(payload, size - 4, dir, cmd, msg)
        pinfo.cols.info = arrow .. name .. " " .. text
        return record
    end

    local run = info.run
    if not run then return record end  -- never seen on a first pass
    if run.last ~= num then
        -- A packet of a message that goes on.
        local part = root:add(packet(0, size), string.format("%s, packet %d", name, info.index))
        part:add(f.first_frame, packet(0, 0), run.frames[1]):set_generated()
        part:add(f.packet_index, packet(0, 0), info.index):set_generated()
        if run.last then part:add(f.completed_in, packet(0, 0), run.last):set_generated() end
        if run.discarded_in then
            part:add(packet(0, 0), string.format("[Discarded by the QueryProperties of frame %d]",
                run.discarded_in))
        end
        local key = ""
        if run.group then
            part:add(f.group, packet(0, 0), run.group):set_generated()
            part:add(f.stream, packet(0, 0), run.stream):set_generated()
            key = string.format(" %d:%d", run.group, run.stream)
        end
        pinfo.cols.info = arrow .. name .. key .. string.format(" [packet %d, continued]",
            info.index)
        return record
    end

    -- The last packet: the whole message.
    root:add(f.message, packet(2, 1), name):set_generated()
    local whole
    local total = run.data:len()
    if total > 0 then whole = run.data:tvb(name .. " message") end
    local msg = root:add(whole and whole() or packet(0, size), name .. " message")
    msg:add(f.message_length, packet(0, 0), total):set_generated()
    msg:add(f.packets, packet(0, 0), #run.frames):set_generated()
    if #run.frames > 1 then
        local list = msg:add(packet(0, 0), string.format("%d packets", #run.frames))
        for _, frame in ipairs(run.frames) do list:add(f.fragment, packet(0, 0), frame) end
    end
    local cuts = {}
    if dir == SERVER and (cmd == 5 or cmd == 6) then
        local at = 0
        for k = 1, #run.sizes - 1 do
            at = at + run.sizes[k]
            cuts[k] = at
        end
    end
    local text = dissect_message(whole, total, dir, cmd, msg, cuts)
    pinfo.cols.info = arrow .. name .. " " .. text ..
        (#run.frames > 1 and string.format(" [%d packets]", #run.frames) or "")
    return record
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, qtvmm)
