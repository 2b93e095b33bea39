-- velkor.lua: Wireshark dissector for captures of the velkor host link
-- (velkor-sim --capture, velkor-host monitor --pcap), link type DLT_USER0
-- (147). Each packet is an 8-byte pseudo-header and then what crossed the
-- wire: a 1024-byte frame, handshake bytes, the bytes of a frame the capture
-- ended inside, or a note from the capturing tool.
--
--   tshark -X lua_script:tools/wireshark/velkor.lua -r link.pcap -V
--   wireshark -X lua_script:tools/wireshark/velkor.lua link.pcap
--   (or copy this file to ~/.local/lib/wireshark/plugins/)
--
-- A frame is decoded as the link defines it (channel, size, payload, check
-- over the header and the meaningful payload), and its payload by the
-- decoder of its channel: channel_decoders[id] below. A channel without a
-- decoder, and anything a decoder does not recognise, is shown as raw bytes
-- only. To add a channel, write a function(payload, pinfo, tree, dir) that
-- adds its fields and returns a short summary for the Info column, and put
-- it in channel_decoders. Secrets in a record (a passphrase, key bytes) are
-- added with add_hidden(), which shows "<hidden>" instead of their value.

local velkor = Proto("velkor", "Velkor host link")

local bit = bit32 or bit

local FRAME_SIZE = 1024
local MAX_DATA = 1019
local META_CHANNEL = 11

local channel_names = {
  [0] = "Input", [1] = "Wifi", [2] = "WifiData", [3] = "StatusLights", [4] = "Cli", [5] = "Ble",
  [6] = "CryptoBackup", [7] = "TlsCrypto", [8] = "Matter", [9] = "SlInfo", [10] = "Debug",
}
local channel_names_with_meta = {}
for id, name in pairs(channel_names) do channel_names_with_meta[id] = name end
channel_names_with_meta[META_CHANNEL] = "Meta"

local directions = { [0] = "Host to Device", [1] = "Device to Host" }
local direction_arrows = { [0] = "H→D", [1] = "D→H" }
local kinds = { [0] = "Frame", [1] = "Handshake", [2] = "Partial frame", [3] = "Note" }

-- ---------------------------------------------------------------------------
-- Fields

local pf = {
  version = ProtoField.uint8("velkor.version", "Pseudo-header version"),
  direction = ProtoField.uint8("velkor.direction", "Direction", base.DEC, directions),
  kind = ProtoField.uint8("velkor.kind", "Packet kind", base.DEC, kinds),
  flags = ProtoField.uint8("velkor.flags", "Flags", base.HEX),
  flag_check_ok = ProtoField.bool("velkor.flags.check_ok", "Capturing side found size and check right", 8, nil, 0x01),
  flag_redacted = ProtoField.bool("velkor.flags.redacted", "Secret bytes overwritten by the capturing side", 8, nil, 0x02),
  sequence = ProtoField.uint32("velkor.sequence", "Sequence"),
  handshake = ProtoField.string("velkor.handshake", "Handshake bytes"),
  note = ProtoField.string("velkor.note", "Note"),
  partial = ProtoField.bytes("velkor.partial", "Bytes of an unfinished frame"),

  frame = ProtoField.bytes("velkor.frame", "Frame"),
  channel = ProtoField.uint8("velkor.channel", "Channel", base.DEC, channel_names_with_meta),
  channel_name = ProtoField.string("velkor.channel_name", "Channel name"),
  size = ProtoField.uint16("velkor.size", "Data size"),
  payload = ProtoField.bytes("velkor.payload", "Payload"),
  unused = ProtoField.bytes("velkor.unused", "Payload bytes past the data size (not significant)"),
  check = ProtoField.uint16("velkor.check", "Check", base.HEX),
  check_computed = ProtoField.uint16("velkor.check.computed", "Computed check", base.HEX),
  check_valid = ProtoField.bool("velkor.check.valid", "Check valid"),
  raw = ProtoField.bytes("velkor.raw", "Raw bytes (not decoded)"),
  hidden = ProtoField.string("velkor.hidden", "Hidden"),

  meta_type = ProtoField.uint8("velkor.meta.type", "Meta frame type", base.DEC, { [0] = "ChannelReady", [1] = "Heartbeat" }),
  meta_channel = ProtoField.uint8("velkor.meta.channel", "Channel ready", base.DEC, channel_names),

  input_device = ProtoField.uint8("velkor.input.device", "Device", base.DEC, { [0] = "Button", [1] = "Switch", [2] = "Encoder" }),
  input_button = ProtoField.uint8("velkor.input.button", "Button", base.DEC, { [0] = "Ok", [1] = "Back", [2] = "Start" }),
  input_action = ProtoField.uint8("velkor.input.action", "Action", base.DEC, { [0] = "Press", [1] = "Release" }),
  input_switch = ProtoField.uint8("velkor.input.switch", "Switch position", base.DEC,
    { [0] = "Kadu", [1] = "Status", [2] = "Off", [3] = "Apps", [4] = "Settings" }),
  input_delta = ProtoField.int16("velkor.input.encoder_delta", "Encoder delta"),

  lights_id = ProtoField.uint8("velkor.lights.id", "Command", base.DEC, { [0] = "RunPreset", [1] = "SetBrightness" }),
  lights_preset = ProtoField.uint8("velkor.lights.preset", "Preset", base.DEC,
    { [0] = "Off", [1] = "StaticColor", [2] = "Fade", [3] = "RainbowGradient", [4] = "Blink", [5] = "Notification" }),
  lights_brightness = ProtoField.uint8("velkor.lights.brightness", "Brightness (%)"),
  lights_blue = ProtoField.uint8("velkor.lights.blue", "Blue"),
  lights_green = ProtoField.uint8("velkor.lights.green", "Green"),
  lights_red = ProtoField.uint8("velkor.lights.red", "Red"),
  lights_alpha = ProtoField.uint8("velkor.lights.alpha", "Alpha"),

  cli_type = ProtoField.uint8("velkor.cli.type", "Message type", base.DEC, { [0] = "Spawn", [1] = "Disconnect", [2] = "Data" }, 0xC0),
  cli_length = ProtoField.uint8("velkor.cli.length", "Length", base.DEC, nil, 0x3F),
  cli_text = ProtoField.string("velkor.cli.text", "Text"),
}
local field_list = {}
for _, f in pairs(pf) do field_list[#field_list + 1] = f end
velkor.fields = field_list

local ef = {
  check_bad = ProtoExpert.new("velkor.check.bad", "Corrupt frame: check does not match",
    expert.group.CHECKSUM, expert.severity.ERROR),
  size_bad = ProtoExpert.new("velkor.size.bad", "Corrupt frame: data size above 1019",
    expert.group.MALFORMED, expert.severity.ERROR),
  verdict_differs = ProtoExpert.new("velkor.flags.differs", "The capturing side's check verdict differs from this one",
    expert.group.PROTOCOL, expert.severity.WARN),
  malformed = ProtoExpert.new("velkor.malformed", "Not a record of this channel; shown as raw bytes",
    expert.group.MALFORMED, expert.severity.WARN),
  partial = ProtoExpert.new("velkor.partial.note", "The capture ended inside this frame",
    expert.group.SEQUENCE, expert.severity.NOTE),
}
velkor.experts = { ef.check_bad, ef.size_bad, ef.verdict_differs, ef.malformed, ef.partial }

-- ---------------------------------------------------------------------------
-- Helpers

-- The link's 16-bit shift-and-xor check over `count` bytes from the start of
-- `range`: per byte b, a = b ^ (c >> 8); c = (a << 1) ^ (a << 2) ^ a ^ (c << 8),
-- truncated to 16 bits, from c = 0.
local function frame_check(range, count)
  local bytes = range:bytes(0, count)
  local c = 0
  for i = 0, count - 1 do
    local a = bit.bxor(bytes:get_index(i), bit.rshift(c, 8))
    c = bit.band(bit.bxor(bit.lshift(a, 1), bit.lshift(a, 2), a, bit.lshift(c, 8)), 0xFFFF)
  end
  return c
end

-- Bytes as readable text: printable ASCII as it is, the rest escaped.
local function printable(range)
  if range == nil or range:len() == 0 then return "" end
  local bytes = range:bytes()
  local out = {}
  for i = 0, bytes:len() - 1 do
    local b = bytes:get_index(i)
    if b == 0x0D then out[#out + 1] = "\\r"
    elseif b == 0x0A then out[#out + 1] = "\\n"
    elseif b == 0x1B then out[#out + 1] = "\\e"
    elseif b == 0x5C then out[#out + 1] = "\\\\"
    elseif b >= 0x20 and b < 0x7F then out[#out + 1] = string.char(b)
    else out[#out + 1] = string.format("\\x%02X", b) end
  end
  return table.concat(out)
end

local function shorten(text, limit)
  if #text <= limit then return text end
  return text:sub(1, limit) .. "..."
end

-- Undecoded bytes: raw only.
local function add_raw(tree, range)
  if range ~= nil and range:len() > 0 then tree:add(pf.raw, range) end
end

-- A secret field: its place in the record, never its value.
local function add_hidden(tree, label, range)
  tree:add(pf.hidden, range, "<hidden>"):set_text(label .. ": <hidden>")
end

-- A record that does not match its channel's layout: flagged, raw bytes.
local function malformed(tree, range, why)
  local text = "Not a record of this channel (" .. why .. "); shown as raw bytes"
  if range == nil or range:len() == 0 then
    tree:add_proto_expert_info(ef.malformed, text)
  else
    tree:add(pf.raw, range):add_proto_expert_info(ef.malformed, text)
  end
  return "malformed record (" .. why .. ")"
end

-- ---------------------------------------------------------------------------
-- Channel decoders. Each gets the meaningful payload (nil when empty), the
-- packet info, its subtree and the direction (0 host to device, 1 device to
-- host), and returns the Info summary.

local channel_decoders = {}

-- Channel 0: InputCommonEvent, 4 bytes, device to host.
channel_decoders[0] = function(payload, pinfo, tree, dir)
  if payload == nil or payload:len() ~= 4 then
    return malformed(tree, payload, "an input event is 4 bytes")
  end
  local device = payload(0, 1):uint()
  if device > 2 then return malformed(tree, payload, "unknown device " .. device) end
  tree:add(pf.input_device, payload(0, 1))
  tree:add(pf.raw, payload(1, 1)):set_text("Padding (not significant)")
  if device == 0 then
    local button, action = payload(2, 1):uint(), payload(3, 1):uint()
    tree:add(pf.input_button, payload(2, 1))
    tree:add(pf.input_action, payload(3, 1))
    local names = { [0] = "Ok", [1] = "Back", [2] = "Start" }
    return string.format("Button %s %s", names[button] or tostring(button), action == 0 and "Press" or (action == 1 and "Release" or tostring(action)))
  elseif device == 1 then
    tree:add(pf.input_switch, payload(2, 1))
    tree:add(pf.raw, payload(3, 1)):set_text("Not set (switch events)")
    local pos = { [0] = "Kadu", [1] = "Status", [2] = "Off", [3] = "Apps", [4] = "Settings" }
    return "Switch " .. (pos[payload(2, 1):uint()] or tostring(payload(2, 1):uint()))
  end
  tree:add_le(pf.input_delta, payload(2, 2))
  return string.format("Encoder %+d", payload(2, 2):le_int())
end

-- Channel 2: Ethernet frames without FCS, handed to Wireshark's own dissector.
local eth_dissector = Dissector.get("eth_withoutfcs")
channel_decoders[2] = function(payload, pinfo, tree, dir)
  if payload == nil then return "empty" end
  eth_dissector:call(payload:tvb(), pinfo, tree)
  return nil  -- the Ethernet dissector wrote the Info column
end

-- Channel 3: StatusLightsCommand, 6 bytes, host to device.
channel_decoders[3] = function(payload, pinfo, tree, dir)
  if payload == nil or payload:len() ~= 6 then
    return malformed(tree, payload, "a status-light command is 6 bytes")
  end
  local id = payload(0, 1):uint()
  if id == 0 then
    local preset = payload(1, 1):uint()
    if preset > 5 then return malformed(tree, payload, "preset " .. preset .. " above 5") end
    tree:add(pf.lights_id, payload(0, 1))
    tree:add(pf.lights_preset, payload(1, 1))
    tree:add(pf.lights_blue, payload(2, 1))
    tree:add(pf.lights_green, payload(3, 1))
    tree:add(pf.lights_red, payload(4, 1))
    tree:add(pf.lights_alpha, payload(5, 1))
    local names = { [0] = "Off", [1] = "StaticColor", [2] = "Fade", [3] = "RainbowGradient", [4] = "Blink", [5] = "Notification" }
    return string.format("RunPreset %s #%02X%02X%02X", names[preset], payload(4, 1):uint(), payload(3, 1):uint(), payload(2, 1):uint())
  elseif id == 1 then
    local brightness = payload(1, 1):uint()
    if brightness > 100 then return malformed(tree, payload, "brightness " .. brightness .. " above 100") end
    tree:add(pf.lights_id, payload(0, 1))
    tree:add(pf.lights_brightness, payload(1, 1))
    tree:add(pf.raw, payload(2, 4)):set_text("Unused (SetBrightness)")
    return string.format("SetBrightness %d%%", brightness)
  end
  return malformed(tree, payload, "command id " .. id)
end

-- Channel 4: command-line records: status byte (type in bits 7-6, length in
-- bits 5-0), then the text of a Data record.
channel_decoders[4] = function(payload, pinfo, tree, dir)
  if payload == nil then return malformed(tree, nil, "no status byte") end
  local status = payload(0, 1):uint()
  local kind, length = bit.rshift(status, 6), bit.band(status, 0x3F)
  if kind == 3 then return malformed(tree, payload, "type 3") end
  if payload:len() ~= 1 + length then return malformed(tree, payload, "size is not 1 + length") end
  if kind ~= 2 and length ~= 0 then return malformed(tree, payload, "Spawn or Disconnect with a payload") end
  if kind == 2 and length == 0 then return malformed(tree, payload, "Data without text") end
  tree:add(pf.cli_type, payload(0, 1))
  tree:add(pf.cli_length, payload(0, 1))
  if kind == 0 then return "Spawn" end
  if kind == 1 then return "Disconnect" end
  local text = printable(payload(1, length))
  tree:add(pf.cli_text, payload(1, length), text)
  return "Data \"" .. shorten(text, 60) .. "\""
end

-- Meta frames (channel 11): type and channel, 2 bytes.
local function decode_meta(payload, pinfo, tree)
  if payload == nil or payload:len() ~= 2 then return malformed(tree, payload, "a meta frame is 2 bytes") end
  local kind, channel = payload(0, 1):uint(), payload(1, 1):uint()
  if kind == 0 and channel <= 10 then
    tree:add(pf.meta_type, payload(0, 1))
    tree:add(pf.meta_channel, payload(1, 1))
    return "ChannelReady " .. channel_names[channel]
  end
  if kind == 1 then
    tree:add(pf.meta_type, payload(0, 1))
    tree:add(pf.raw, payload(1, 1)):set_text("Channel (0 in heartbeats)")
    return "Heartbeat"
  end
  return malformed(tree, payload, kind == 0 and ("channel " .. channel .. " above 10") or ("meta type " .. kind))
end

-- ---------------------------------------------------------------------------
-- Frames

local function dissect_frame(frame, pinfo, tree, dir, flags)
  local ftree = tree:add(pf.frame, frame)
  local channel = frame(0, 1):uint()
  local size = frame(1, 2):le_uint()
  local check = frame(FRAME_SIZE - 2, 2):le_uint()
  local name = channel_names_with_meta[channel] or ("channel " .. channel)
  ftree:set_text(string.format("Frame: %s, %d bytes", name, size))
  ftree:add(pf.channel, frame(0, 1))
  ftree:add(pf.channel_name, frame(0, 1), name)
  local size_item = ftree:add_le(pf.size, frame(1, 2))
  local meaningful = math.min(size, MAX_DATA)
  local computed = frame_check(frame, 3 + meaningful)
  local redacted = bit.band(flags, 0x02) ~= 0
  local captured_ok = bit.band(flags, 0x01) ~= 0
  -- A redacted frame's secret bytes were overwritten after the capturing
  -- side checked it: its verdict is the one that holds.
  local valid = size <= MAX_DATA and (computed == check or (redacted and captured_ok))
  local check_item = ftree:add_le(pf.check, frame(FRAME_SIZE - 2, 2))
  local computed_item = ftree:add(pf.check_computed, frame(FRAME_SIZE - 2, 2), computed)
  computed_item:set_generated()
  if redacted then computed_item:append_text(" (over redacted bytes; the capturing side's verdict holds)") end
  ftree:add(pf.check_valid, frame(FRAME_SIZE - 2, 2), valid):set_generated()
  if size > MAX_DATA then size_item:add_proto_expert_info(ef.size_bad) end
  if size <= MAX_DATA and not valid then
    check_item:add_proto_expert_info(ef.check_bad,
      string.format("Corrupt frame: check 0x%04X, computed 0x%04X", check, computed))
  end
  if captured_ok ~= valid and not redacted then check_item:add_proto_expert_info(ef.verdict_differs) end

  local arrow = direction_arrows[dir] or "?"
  if not valid then
    add_raw(ftree, frame(3, MAX_DATA))
    pinfo.cols.info:set(string.format("%s %s CORRUPT frame (size %d, check 0x%04X, computed 0x%04X)", arrow, name, size, check, computed))
    return
  end
  local payload = nil
  if meaningful > 0 then
    payload = frame(3, meaningful)
    ftree:add(pf.payload, payload)
  end
  if meaningful < MAX_DATA then ftree:add(pf.unused, frame(3 + meaningful, MAX_DATA - meaningful)) end

  local summary
  local rtree = ftree:add(velkor, payload or frame(0, 3), name .. " record")
  if channel == META_CHANNEL then
    summary = decode_meta(payload, pinfo, rtree)
  elseif channel > META_CHANNEL then
    summary = malformed(rtree, payload, "channel " .. channel .. " above 11")
  elseif channel_decoders[channel] ~= nil then
    summary = channel_decoders[channel](payload, pinfo, rtree, dir)
  else
    add_raw(rtree, payload)
    summary = string.format("%d bytes", meaningful)
  end
  if summary ~= nil then
    pinfo.cols.info:set(string.format("%s %s %s", arrow, name, summary))
  else
    pinfo.cols.info:prepend(string.format("%s %s: ", arrow, name))
  end
end

-- ---------------------------------------------------------------------------
-- The pseudo-header and the packet

function velkor.dissector(tvb, pinfo, tree)
  if tvb:len() < 8 then return 0 end
  pinfo.cols.protocol:set("Velkor")
  local root = tree:add(velkor, tvb(), "Velkor host link")
  local version = tvb(0, 1):uint()
  local dir = tvb(1, 1):uint()
  local kind = tvb(2, 1):uint()
  local flags = tvb(3, 1):uint()
  local ph = root:add(velkor, tvb(0, 8), "Capture pseudo-header")
  ph:add(pf.version, tvb(0, 1))
  ph:add(pf.direction, tvb(1, 1))
  ph:add(pf.kind, tvb(2, 1))
  local fl = ph:add(pf.flags, tvb(3, 1))
  fl:add(pf.flag_check_ok, tvb(3, 1))
  fl:add(pf.flag_redacted, tvb(3, 1))
  ph:add_le(pf.sequence, tvb(4, 4))
  local body = tvb:len() > 8 and tvb(8) or nil
  local arrow = direction_arrows[dir] or "?"
  if kind == 3 then
    pinfo.cols.src:set("capture")
  elseif dir == 0 or dir == 1 then
    pinfo.cols.src:set(dir == 0 and "Host" or "Device")
    pinfo.cols.dst:set(dir == 0 and "Device" or "Host")
  end
  if version ~= 1 then
    add_raw(root, body)
    pinfo.cols.info:set("unknown pseudo-header version " .. version)
    return tvb:len()
  end
  if kind == 0 and body ~= nil and body:len() == FRAME_SIZE then
    dissect_frame(body, pinfo, root, dir, flags)
  elseif kind == 1 then
    local text = printable(body)
    root:add(pf.handshake, body or tvb(0, 0), text)
    pinfo.cols.info:set(string.format("%s Handshake \"%s\"", arrow, shorten(text, 40)))
  elseif kind == 2 then
    if body ~= nil then root:add(pf.partial, body):add_proto_expert_info(ef.partial) end
    pinfo.cols.info:set(string.format("%s Partial frame, %d bytes", arrow, body and body:len() or 0))
  elseif kind == 3 then
    local text = body and body:string() or ""
    root:add(pf.note, body or tvb(0, 0), text)
    pinfo.cols.info:set("Note: " .. text)
  else
    add_raw(root, body)
    pinfo.cols.info:set(string.format("%s unknown packet kind %d", arrow, kind))
  end
  return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, velkor)
