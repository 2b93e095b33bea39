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
-- decoder of its channel: channel_decoders[id] below (input, Wi-Fi control,
-- Ethernet through Wireshark's own dissector, status lights, command line,
-- BLE, backup, TLS crypto, Matter, device properties; meta frames). A
-- channel without a decoder (Debug), and anything a decoder does not
-- recognise, is shown as raw bytes only. To add a channel, write a function(payload, pinfo, tree, dir) that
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

-- Names of the channels' enumerations, as the services define them.
local wifi_types = { [0] = "Init", [1] = "Scan", [2] = "Connect", [3] = "Disconnect", [4] = "BackendInfo",
  [5] = "Forget", [6] = "Deinit" }
local wifi_statuses = { [0] = "Ok", [1] = "Error", [2] = "Timeout", [3] = "AlreadyConnected",
  [4] = "AlreadyDisconnected", [5] = "ScanNotPossible", [6] = "AccessPointNotFound",
  [7] = "AuthenticationFailed", [8] = "ConfigurationFailed" }
local wifi_security_modes = { [0] = "Open", [1] = "Wpa", [2] = "Wpa2", [3] = "Wep", [4] = "WpaWpa2Mixed",
  [5] = "Wpa3", [6] = "Wpa3Transition", [7] = "Unsupported" }
local wifi_states = { [0] = "Disconnected", [1] = "Connected", [2] = "Reconnecting" }
local ble_system_commands = { [0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Enable", [4] = "Disable",
  [5] = "GetStatus", [6] = "SetStatus", [7] = "ForgetPairing" }
local ble_service_commands = { [0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Run", [4] = "Update" }
local ble_frame_types = { [0] = "Unknown", [1] = "Request", [2] = "Response" }
local ble_statuses = { [0] = "Reset", [1] = "Initialization", [2] = "Ready", [3] = "Advertising",
  [4] = "Connectable", [5] = "Connected", [6] = "Error" }
local ble_service_names = { [0] = "Generic Access", [1] = "Generic Attribute", [2] = "Device Information",
  [3] = "Battery Service", [4] = "Nordic UART", [5] = "HM10 UART" }
-- The characteristics of each service, by their index on the wire.
local ble_characteristics = {
  [0] = { [0] = "Device Name", [1] = "Appearance" },
  [1] = { [0] = "Service Changed" },
  [2] = { [0] = "Serial Number", [1] = "Hardware Revision", [2] = "Software Revision" },
  [3] = { [0] = "Battery Level", [1] = "Battery Status" },
  [4] = { [0] = "Uart Rx", [1] = "Uart Tx", [2] = "Uart Cnt" },
  [5] = { [0] = "HM10 Rx", [1] = "HM10 Tx" },
}
local backup_commands = { [0] = "Read", [1] = "Write", [2] = "NwpInit", [3] = "NwpDeinit", [4] = "UserDataWipe",
  [5] = "Ask", [6] = "Nack", [0xFFFFFFFF] = "Error" }
local tls_types = { [0] = "GetCertificate", [1] = "SignMessage" }
local tls_statuses = { [0] = "Ok", [1] = "ErrorTimeout", [2] = "ErrorInternal" }
local tls_keys = { [0] = "Intermediate", [1] = "Device" }
local matter_types = { [0] = "Initialization", [1] = "BackendReady", [2] = "SwitchState", [3] = "SwitchStartupMode",
  [4] = "Reset", [5] = "Commission", [6] = "PairingCodes", [7] = "CommissionStatus", [8] = "FabricCountUpdate" }
local matter_commissioning = { [0] = "NeverStarted", [1] = "Started", [2] = "Complete", [3] = "Failed" }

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

  wifi_type = ProtoField.uint8("velkor.wifi.type", "Request type", base.DEC, wifi_types),
  wifi_ssid = ProtoField.string("velkor.wifi.ssid", "SSID"),
  wifi_security = ProtoField.uint8("velkor.wifi.security", "Security mode", base.DEC, wifi_security_modes),
  wifi_status = ProtoField.uint8("velkor.wifi.status", "Status", base.DEC, wifi_statuses),
  wifi_mac = ProtoField.ether("velkor.wifi.mac", "Station MAC address"),
  wifi_scan_count = ProtoField.uint8("velkor.wifi.scan.count", "Networks found"),
  wifi_scan_ssid = ProtoField.string("velkor.wifi.scan.ssid", "SSID"),
  wifi_scan_security = ProtoField.uint8("velkor.wifi.scan.security", "Security mode", base.DEC, wifi_security_modes),
  wifi_scan_rssi = ProtoField.uint8("velkor.wifi.scan.rssi", "RSSI (magnitude, dBm)"),
  wifi_state = ProtoField.uint8("velkor.wifi.state", "Backend state", base.DEC, wifi_states),
  wifi_bssid = ProtoField.ether("velkor.wifi.bssid", "BSSID"),
  wifi_rssi = ProtoField.int32("velkor.wifi.rssi", "RSSI (dBm)"),
  wifi_channel = ProtoField.uint16("velkor.wifi.channel", "Radio channel"),

  ble_result = ProtoField.uint8("velkor.ble.result", "Result", base.DEC, { [0] = "Failure", [1] = "Success" }),
  ble_system_command = ProtoField.uint8("velkor.ble.system_command", "System command", base.DEC, ble_system_commands),
  ble_service_command = ProtoField.uint8("velkor.ble.service_command", "Service command", base.DEC, ble_service_commands),
  ble_service_index = ProtoField.uint16("velkor.ble.service", "Service", base.DEC, ble_service_names),
  ble_num = ProtoField.uint32("velkor.ble.num", "Frame number"),
  ble_source = ProtoField.uint8("velkor.ble.source", "Source", base.DEC, { [0] = "Unknown", [1] = "System", [2] = "Service" }),
  ble_frame_type = ProtoField.uint8("velkor.ble.frame_type", "Frame type", base.DEC, ble_frame_types),
  ble_data_size = ProtoField.uint32("velkor.ble.data_size", "Data size"),
  ble_status = ProtoField.uint8("velkor.ble.status", "BLE status", base.DEC, ble_statuses),
  ble_address = ProtoField.string("velkor.ble.address", "Peer address"),
  ble_char_count = ProtoField.uint32("velkor.ble.char_count", "Characteristic entries"),
  ble_char_index = ProtoField.uint16("velkor.ble.char.index", "Characteristic index"),
  ble_char_name = ProtoField.string("velkor.ble.char.name", "Characteristic"),
  ble_char_size = ProtoField.uint16("velkor.ble.char.data_size", "Value size"),
  ble_char_type = ProtoField.uint8("velkor.ble.char.frame_type", "Entry type", base.DEC, ble_frame_types),
  ble_char_seq = ProtoField.uint32("velkor.ble.char.seq", "Sequence number"),
  ble_char_value = ProtoField.bytes("velkor.ble.char.value", "Value"),

  backup_cmd = ProtoField.uint32("velkor.backup.cmd", "Command", base.DEC, backup_commands),
  backup_address = ProtoField.uint32("velkor.backup.address", "Flash address", base.HEX),
  backup_data_size = ProtoField.uint32("velkor.backup.data_size", "Data size"),

  tls_type = ProtoField.uint8("velkor.tls.type", "Request type", base.DEC, tls_types),
  tls_status = ProtoField.uint8("velkor.tls.status", "Status", base.DEC, tls_statuses),
  tls_id = ProtoField.uint16("velkor.tls.id", "Request id"),
  tls_key_id = ProtoField.uint8("velkor.tls.key_id", "Key", base.DEC, tls_keys),
  tls_message = ProtoField.bytes("velkor.tls.message", "Message to sign"),
  tls_message_length = ProtoField.uint32("velkor.tls.message_length", "Message length"),
  tls_certificate = ProtoField.bytes("velkor.tls.certificate", "Certificate (DER)"),
  tls_certificate_length = ProtoField.uint32("velkor.tls.certificate_length", "Certificate length"),
  tls_signature = ProtoField.bytes("velkor.tls.signature", "Signature (ASN.1 DER ECDSA-Sig-Value)"),
  tls_signature_length = ProtoField.uint32("velkor.tls.signature_length", "Signature length"),

  matter_type = ProtoField.uint8("velkor.matter.type", "Frame type", base.DEC, matter_types),
  matter_hw_num = ProtoField.uint8("velkor.matter.hardware_version", "Hardware version"),
  matter_hw_str = ProtoField.string("velkor.matter.hardware_version_str", "Hardware version text"),
  matter_cd = ProtoField.bytes("velkor.matter.cd", "Certification declaration"),
  matter_cd_length = ProtoField.uint16("velkor.matter.cd_length", "Certification declaration length"),
  matter_switch = ProtoField.uint8("velkor.matter.switch_state", "Switch state", base.DEC, { [0] = "Unknown", [1] = "Off", [2] = "On" }),
  matter_startup = ProtoField.uint8("velkor.matter.startup_mode", "Start-up mode", base.DEC, { [0] = "Off", [1] = "On", [2] = "Toggle", [3] = "Last" }),
  matter_success = ProtoField.uint8("velkor.matter.success", "Codes generated", base.DEC, { [0] = "No", [1] = "Yes" }),
  matter_commission = ProtoField.uint8("velkor.matter.commissioning", "Commissioning status", base.DEC, matter_commissioning),
  matter_fabrics = ProtoField.uint8("velkor.matter.fabric_count", "Fabric count"),

  info_key = ProtoField.string("velkor.info.key", "Property"),
  info_value = ProtoField.string("velkor.info.value", "Value"),
  info_last = ProtoField.uint8("velkor.info.last", "Last property", base.DEC, { [0] = "No", [1] = "Yes" }),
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

-- The first `count` bytes of a ByteArray as readable text: printable ASCII
-- as it is, the rest escaped.
local function printable_bytes(bytes, count)
  local out = {}
  for i = 0, count - 1 do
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

local function printable(range)
  if range == nil or range:len() == 0 then return "" end
  return printable_bytes(range:bytes(), range:len())
end

-- A NUL-terminated text field: its readable text, and whether the
-- terminator is inside the field.
local function field_text(range)
  local bytes = range:bytes()
  local n = 0
  while n < bytes:len() and bytes:get_index(n) ~= 0 do n = n + 1 end
  return printable_bytes(bytes, n), n < bytes:len()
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

-- Channel 1: WifiRequest (100 bytes, host to device) and WifiResponse
-- (1016 bytes, device to host; type 4 is the unsolicited link report).
local function mac_text(range)
  local b = range:bytes()
  local parts = {}
  for i = 0, b:len() - 1 do parts[#parts + 1] = string.format("%02x", b:get_index(i)) end
  return table.concat(parts, ":")
end

local function wifi_request(payload, tree)
  if payload == nil or payload:len() ~= 100 then return malformed(tree, payload, "a Wi-Fi request is 100 bytes") end
  local kind = payload(0, 1):uint()
  if wifi_types[kind] == nil then return malformed(tree, payload, "request type " .. kind) end
  local mode = payload(99, 1):uint()
  if kind == 2 and wifi_security_modes[mode] == nil then return malformed(tree, payload, "security mode " .. mode) end
  tree:add(pf.wifi_type, payload(0, 1))
  if kind ~= 2 then return wifi_types[kind] end
  local ssid = field_text(payload(1, 34))
  tree:add(pf.wifi_ssid, payload(1, 34), ssid)
  add_hidden(tree, "Passphrase", payload(35, 64))
  tree:add(pf.wifi_security, payload(99, 1))
  return string.format("Connect \"%s\" %s", ssid, wifi_security_modes[mode])
end

local function wifi_response(payload, tree)
  if payload == nil or payload:len() ~= 1016 then return malformed(tree, payload, "a Wi-Fi response is 1016 bytes") end
  local kind, status = payload(0, 1):uint(), payload(1, 1):uint()
  if wifi_types[kind] == nil then return malformed(tree, payload, "response type " .. kind) end
  if wifi_statuses[status] == nil then return malformed(tree, payload, "status " .. status) end
  local count = payload(1012, 1):uint()
  if kind == 1 and count > 28 then return malformed(tree, payload, count .. " scan results, above 28") end
  local state = payload(4, 1):uint()
  if kind == 4 and wifi_states[state] == nil then return malformed(tree, payload, "backend state " .. state) end
  tree:add(pf.wifi_type, payload(0, 1))
  tree:add(pf.wifi_status, payload(1, 1))
  local summary = wifi_types[kind] .. " " .. wifi_statuses[status]
  if kind == 0 then
    tree:add(pf.wifi_mac, payload(4, 6))
    summary = summary .. " " .. mac_text(payload(4, 6))
  elseif kind == 1 then
    tree:add(pf.wifi_scan_count, payload(1012, 1))
    for i = 0, count - 1 do
      local entry = payload(4 + 36 * i, 36)
      local ssid = field_text(entry(0, 34))
      local mode, rssi = entry(34, 1):uint(), entry(35, 1):uint()
      local et = tree:add(velkor, entry, string.format("Network %d: \"%s\", %s, -%d dBm", i + 1, ssid,
        wifi_security_modes[mode] or ("security mode " .. mode), rssi))
      et:add(pf.wifi_scan_ssid, entry(0, 34), ssid)
      et:add(pf.wifi_scan_security, entry(34, 1))
      et:add(pf.wifi_scan_rssi, entry(35, 1))
    end
    summary = summary .. ", " .. count .. (count == 1 and " network" or " networks")
  elseif kind == 4 then
    tree:add(pf.wifi_state, payload(4, 1))
    summary = summary .. ", " .. wifi_states[state]
    if state == 1 then
      tree:add(pf.wifi_bssid, payload(5, 6))
      tree:add_le(pf.wifi_rssi, payload(12, 4))
      tree:add_le(pf.wifi_channel, payload(16, 2))
      summary = string.format("%s %s, %d dBm, channel %d", summary, mac_text(payload(5, 6)), payload(12, 4):le_int(),
        payload(16, 2):le_uint())
    end
  end
  return summary
end

channel_decoders[1] = function(payload, pinfo, tree, dir)
  if dir == 0 then return wifi_request(payload, tree) end
  return wifi_response(payload, tree)
end

-- Channel 5: BLE frames, a 14-byte header and data_size bytes of data.
-- System frames carry the stack's commands; service frames carry a pack of
-- characteristic entries (u32 count, then per entry index, size, type,
-- sequence number and value).
local BLE_HEADER = 14

-- Nil when the pack holds `count` well-formed entries of `service`, else why not.
local function ble_pack_error(data, service)
  if data:len() < 4 then return "pack shorter than its entry count" end
  local count = data(0, 4):le_uint()
  if count > (data:len() - 4) / 9 then return count .. " entries do not fit the pack" end
  local at = 4
  for _ = 1, count do
    if at + 9 > data:len() then return "an entry runs past the pack" end
    local index, size, kind = data(at, 2):le_uint(), data(at + 2, 2):le_uint(), data(at + 4, 1):uint()
    if at + 9 + size > data:len() then return "an entry runs past the pack" end
    if ble_characteristics[service][index] == nil then return "characteristic index " .. index end
    if kind ~= 1 and kind ~= 2 then return "entry type " .. kind end
    at = at + 9 + size
  end
  return nil
end

local function ble_pack(data, tree, service)
  local count = data(0, 4):le_uint()
  tree:add_le(pf.ble_char_count, data(0, 4))
  local at, names = 4, {}
  for _ = 1, count do
    local index, size, kind = data(at, 2):le_uint(), data(at + 2, 2):le_uint(), data(at + 4, 1):uint()
    local name = ble_characteristics[service][index]
    local label = string.format("%s %s", name, ble_frame_types[kind])
    if size > 0 then label = label .. string.format(" (%d bytes)", size) end
    names[#names + 1] = label
    local et = tree:add(velkor, data(at, 9 + size), label)
    et:add_le(pf.ble_char_index, data(at, 2))
    et:add(pf.ble_char_name, data(at, 2), name):set_generated()
    et:add_le(pf.ble_char_size, data(at + 2, 2))
    et:add(pf.ble_char_type, data(at + 4, 1))
    et:add_le(pf.ble_char_seq, data(at + 5, 4))
    if size > 0 then
      et:add(pf.ble_char_value, data(at + 9, size)):append_text(" \"" .. shorten(printable(data(at + 9, size)), 60) .. "\"")
    end
    at = at + 9 + size
  end
  if at < data:len() then tree:add(pf.raw, data(at)):set_text("After the last entry (not significant)") end
  return table.concat(names, ", ")
end

channel_decoders[5] = function(payload, pinfo, tree, dir)
  if payload == nil or payload:len() < BLE_HEADER then return malformed(tree, payload, "shorter than the 14-byte header") end
  if payload:len() > 1004 then return malformed(tree, payload, "above 1004 bytes") end
  local command, service = payload(1, 1):uint(), payload(2, 2):le_uint()
  local source, kind, size = payload(8, 1):uint(), payload(9, 1):uint(), payload(10, 4):le_uint()
  if source ~= 1 and source ~= 2 then return malformed(tree, payload, "source " .. source) end
  if kind ~= 1 and kind ~= 2 then return malformed(tree, payload, "frame type " .. kind) end
  if size > payload:len() - BLE_HEADER then return malformed(tree, payload, "data size past the frame") end
  local data = size > 0 and payload(BLE_HEADER, size) or nil
  if source == 1 and (command == 0 or command > 7) then return malformed(tree, payload, "system command " .. command) end
  if source == 2 then
    if command == 0 or command > 4 then return malformed(tree, payload, "service command " .. command) end
    if service > 5 then return malformed(tree, payload, "service " .. service) end
    local why = data and ble_pack_error(data, service)
    if why then return malformed(tree, payload, why) end
  end
  local status = data and data(0, 1):uint()
  local has_status = source == 1 and ((command == 3 and kind == 2 and size == 1) or
    ((command == 5 or command == 6) and size == 19))
  if has_status and ble_statuses[status] == nil then return malformed(tree, payload, "BLE status " .. status) end

  tree:add(pf.ble_result, payload(0, 1))
  tree:add(source == 1 and pf.ble_system_command or pf.ble_service_command, payload(1, 1))
  if source == 2 then tree:add_le(pf.ble_service_index, payload(2, 2)) end
  tree:add_le(pf.ble_num, payload(4, 4))
  tree:add(pf.ble_source, payload(8, 1))
  tree:add(pf.ble_frame_type, payload(9, 1))
  tree:add_le(pf.ble_data_size, payload(10, 4))
  if payload:len() > BLE_HEADER + size then
    tree:add(pf.raw, payload(BLE_HEADER + size)):set_text("After the data (not significant)")
  end
  local failed = payload(0, 1):uint() == 0 and " (failed)" or ""
  if source == 1 then
    local summary = string.format("System %s %s%s", ble_system_commands[command], ble_frame_types[kind], failed)
    if has_status then
      tree:add(pf.ble_status, data(0, 1))
      summary = summary .. ": " .. ble_statuses[status]
      if size == 19 then
        local address = field_text(data(1, 18))
        tree:add(pf.ble_address, data(1, 18), address)
        if address ~= "" then summary = summary .. " " .. address end
      end
    else
      add_raw(tree, data)
    end
    return summary
  end
  local summary = string.format("%s %s %s%s", ble_service_names[service], ble_service_commands[command],
    ble_frame_types[kind], failed)
  if data == nil then return summary end
  return summary .. ": " .. ble_pack(data, tree, service)
end

-- Channel 6: backup records, 524 bytes both ways. The data area carries the
-- raw bytes of the key area (Read replies, Write requests): never shown.
channel_decoders[6] = function(payload, pinfo, tree, dir)
  if payload == nil or payload:len() ~= 524 then return malformed(tree, payload, "a backup record is 524 bytes") end
  local cmd, address, size = payload(0, 4):le_uint(), payload(4, 4):le_uint(), payload(8, 4):le_uint()
  if backup_commands[cmd] == nil then return malformed(tree, payload, "command " .. cmd) end
  if size > 512 then return malformed(tree, payload, "data size " .. size .. " above 512") end
  tree:add_le(pf.backup_cmd, payload(0, 4))
  tree:add_le(pf.backup_address, payload(4, 4))
  tree:add_le(pf.backup_data_size, payload(8, 4))
  add_hidden(tree, "Data", payload(12, 512))
  local summary = backup_commands[cmd]
  if cmd == 1 then summary = string.format("%s 0x%08X", summary, address) end
  if size > 0 then summary = string.format("%s, %d bytes <hidden>", summary, size) end
  return summary
end

-- Channel 7: TlsCryptoRequest (812 bytes, host to device) and
-- TlsCryptoResponse (808 bytes, device to host).
local function tls_request(payload, tree)
  if payload == nil or payload:len() ~= 812 then return malformed(tree, payload, "a TLS crypto request is 812 bytes") end
  local kind, key = payload(0, 1):uint(), payload(4, 1):uint()
  if tls_types[kind] == nil then return malformed(tree, payload, "request type " .. kind) end
  if tls_keys[key] == nil then return malformed(tree, payload, "key id " .. key) end
  local length = payload(808, 4):le_uint()
  if kind == 1 and length > 800 then return malformed(tree, payload, "message length " .. length .. " above 800") end
  tree:add(pf.tls_type, payload(0, 1))
  tree:add_le(pf.tls_id, payload(2, 2))
  tree:add(pf.tls_key_id, payload(4, 1))
  local summary = string.format("%s #%d %s", tls_types[kind], payload(2, 2):le_uint(), tls_keys[key])
  if kind == 1 then
    if length > 0 then tree:add(pf.tls_message, payload(8, length)) end
    tree:add_le(pf.tls_message_length, payload(808, 4))
    summary = string.format("%s, %d bytes", summary, length)
  end
  return summary
end

local function tls_response(payload, tree)
  if payload == nil or payload:len() ~= 808 then return malformed(tree, payload, "a TLS crypto response is 808 bytes") end
  local kind, status = payload(0, 1):uint(), payload(1, 1):uint()
  if tls_types[kind] == nil then return malformed(tree, payload, "response type " .. kind) end
  if tls_statuses[status] == nil then return malformed(tree, payload, "status " .. status) end
  local length_at, limit = kind == 0 and 804 or 84, kind == 0 and 800 or 80
  local length = payload(length_at, 4):le_uint()
  if status == 0 and length > limit then return malformed(tree, payload, "length " .. length .. " above " .. limit) end
  tree:add(pf.tls_type, payload(0, 1))
  tree:add(pf.tls_status, payload(1, 1))
  tree:add_le(pf.tls_id, payload(2, 2))
  local summary = string.format("%s #%d %s", tls_types[kind], payload(2, 2):le_uint(), tls_statuses[status])
  if status ~= 0 then return summary end  -- the rest is what an earlier response left
  if length > 0 then tree:add(kind == 0 and pf.tls_certificate or pf.tls_signature, payload(4, length)) end
  tree:add_le(kind == 0 and pf.tls_certificate_length or pf.tls_signature_length, payload(length_at, 4))
  return string.format("%s, %s of %d bytes", summary, kind == 0 and "certificate" or "signature", length)
end

channel_decoders[7] = function(payload, pinfo, tree, dir)
  if dir == 0 then return tls_request(payload, tree) end
  return tls_response(payload, tree)
end

-- Channel 8: Matter frames, 538 bytes both ways: type, a zero byte, then
-- the fields of that type.
channel_decoders[8] = function(payload, pinfo, tree, dir)
  if payload == nil or payload:len() ~= 538 then return malformed(tree, payload, "a Matter frame is 538 bytes") end
  local kind, value = payload(0, 1):uint(), payload(2, 1):uint()
  if matter_types[kind] == nil then return malformed(tree, payload, "frame type " .. kind) end
  local cd_length = payload(536, 2):le_uint()
  if kind == 0 and cd_length > 512 then return malformed(tree, payload, "certification declaration of " .. cd_length .. " bytes") end
  if kind == 2 and value > 2 then return malformed(tree, payload, "switch state " .. value) end
  if kind == 7 and value > 3 then return malformed(tree, payload, "commissioning status " .. value) end
  tree:add(pf.matter_type, payload(0, 1))
  local summary = matter_types[kind]
  if kind == 0 then
    local text = field_text(payload(3, 20))
    tree:add(pf.matter_hw_num, payload(2, 1))
    tree:add(pf.matter_hw_str, payload(3, 20), text)
    if cd_length > 0 then tree:add(pf.matter_cd, payload(24, cd_length)) end
    tree:add_le(pf.matter_cd_length, payload(536, 2))
    summary = string.format("%s hardware %d \"%s\", certification declaration of %d bytes", summary, value,
      shorten(text, 40), cd_length)
  elseif kind == 2 then
    tree:add(pf.matter_switch, payload(2, 1))
    summary = summary .. " " .. ({ [0] = "Unknown", [1] = "Off", [2] = "On" })[value]
  elseif kind == 3 then
    tree:add(pf.matter_startup, payload(2, 1))
    summary = summary .. " " .. (({ [0] = "Off", [1] = "On", [2] = "Toggle", [3] = "Last" })[value] or tostring(value))
  elseif kind == 6 then
    -- Both codes carry the device's setup passcode: whoever reads them can
    -- commission the device while its window is open.
    tree:add(pf.matter_success, payload(2, 1))
    add_hidden(tree, "QR code", payload(3, 256))
    add_hidden(tree, "Manual pairing code", payload(259, 27))
    summary = string.format("%s%s <hidden>", summary, value == 0 and " (failed)" or "")
  elseif kind == 7 then
    tree:add(pf.matter_commission, payload(2, 1))
    summary = summary .. " " .. matter_commissioning[value]
  elseif kind == 8 then
    tree:add(pf.matter_fabrics, payload(2, 1))
    summary = summary .. " " .. value
  end
  return summary
end

-- Channel 9: one device property per record, 259 bytes: key and value
-- (each NUL-terminated in 129 bytes), then 1 on the final property.
channel_decoders[9] = function(payload, pinfo, tree, dir)
  if payload == nil or payload:len() ~= 259 then return malformed(tree, payload, "a property record is 259 bytes") end
  local key, key_ended = field_text(payload(0, 129))
  local value, value_ended = field_text(payload(129, 129))
  local last = payload(258, 1):uint()
  if not key_ended or not value_ended then return malformed(tree, payload, "an unterminated key or value") end
  if last > 1 then return malformed(tree, payload, "last flag " .. last) end
  tree:add(pf.info_key, payload(0, 129), key)
  tree:add(pf.info_value, payload(129, 129), value)
  tree:add(pf.info_last, payload(258, 1))
  return string.format("%s = %s%s", key, shorten(value, 60), last == 1 and " (last)" or "")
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
