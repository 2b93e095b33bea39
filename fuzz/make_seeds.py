#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/seeds/<target>/): a few real
inputs of each kind, so every run starts past the first checks. Run it again
after a change of the formats; the files are committed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HASH = b"1a2b3c4d"  # the fuzz targets' own control string


def checksum(covered):
    c = 0
    for b in covered:
        a = (b ^ (c >> 8)) & 0xFF
        c = ((a << 1) ^ (a << 2) ^ a ^ (c << 8)) & 0xFFFF
    return c


def frame(channel, payload):
    header = bytes([channel]) + struct.pack("<H", len(payload))
    body = payload.ljust(1019, b"\0")
    return header + body + struct.pack("<H", checksum(header + payload))


def cli_record(kind, payload=b""):
    return bytes([(kind << 6) | len(payload)]) + payload


def write(target, name, data):
    directory = os.path.join(HERE, "seeds", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


heartbeat = frame(11, b"\x01\x00")
cli_ready = frame(11, b"\x00\x04")
spawn = frame(4, cli_record(0))
typed = frame(4, cli_record(2, b"help\r"))
lights = frame(3, b"\x00\x02\x00\x00\x00\x00")

# Firmware receive path: mode byte (0x40: checks fixed), then frames.
write("fuzz_intercom_rx", "heartbeat", b"\x00" + heartbeat)
write("fuzz_intercom_rx", "ready-spawn-typed", b"\x00" + cli_ready + spawn + typed)
write("fuzz_intercom_rx", "short-meta-fixed", b"\x40" + heartbeat[:5])
write("fuzz_intercom_rx", "lights-corrupt", b"\x00" + lights[:1022] + b"\xff\xff")

# Host engine: mode byte (bit 7 through the handshake, bit 6 checks fixed,
# bits 0-5 the read size).
write("fuzz_host_link_rx", "frames", b"\x3f" + heartbeat + cli_ready + frame(4, cli_record(2, b"917>: ")))
write("fuzz_host_link_rx", "handshake-then-frame", b"\x80" + HASH + heartbeat)
write("fuzz_host_link_rx", "short-fixed", b"\x40" + frame(0, b"\x00\x00\x01\x00")[:8])
write("fuzz_host_link_rx", "bad-meta", b"\x3f" + frame(11, b"\x00\x0c"))

# Frames a misbehaving peer sends: each kind the frame rules refuse.
oversize = bytes([4]) + (1020).to_bytes(2, "little") + bytes(1019) + b"\0\0"
refused = {
    "meta-unknown-type": frame(11, b"\x02\x00"),
    "meta-three-bytes": frame(11, b"\x01\x00\x00"),
    "ready-for-channel-11": frame(11, b"\x00\x0b"),
    "channel-12": frame(12, b"x"),
    "oversize": oversize,
}
for name, bad in refused.items():
    write("fuzz_host_link_rx", name, b"\x3f" + heartbeat + bad)
    write("fuzz_intercom_rx", name, b"\x00" + bad)
some_channels = b"".join(frame(11, bytes([0, c])) + frame(c, bytes([c]) * (c + 1)) for c in (0, 4, 10))
write("fuzz_host_link_rx", "channels-0-4-10", b"\x3f" + some_channels)
write("fuzz_intercom_rx", "channels-0-4-10", b"\x00" + some_channels)
write("fuzz_host_link_rx", "handshake-with-noise", b"\x80" + b"zz" + HASH + heartbeat)
write("fuzz_host_link_rx", "stale-frame-for-a-handshake", b"\xbf" + frame(4, b"commit " + HASH))

# Status lights: channel-3 payloads.
write("fuzz_status_lights_rx", "preset", b"\x00\x03\x00\x00\x00\x00")
write("fuzz_status_lights_rx", "brightness", b"\x01\x32\x00\x00\x00\x00")
write("fuzz_status_lights_rx", "too-short", b"\x00\x01")

# Command line: records, each after a byte with its size; 0xFF in terminal
# bytes is a silence.
def cli_stream(*records):
    return b"".join(bytes([len(r)]) + r for r in records)


write("fuzz_cli_intercom_rx", "spawn-help", cli_stream(cli_record(0), cli_record(2, b"help\r"), cli_record(1)))
write("fuzz_cli_intercom_rx", "keys", cli_stream(cli_record(2, b"\x1b[A\x1b[1;5C\x1b[3~\x1bOH\x1b\xff\x03\x04")))
write("fuzz_cli_intercom_rx", "utf8-and-alt", cli_stream(cli_record(2, b"\xc3\xa9\x1bx\x1bO\xff\x1b[15~")))
write("fuzz_cli_intercom_rx", "bad-records", cli_stream(b"\x85x", b"\xc0", b"\x01x", b"\x80"))

# Link capture framing: a byte picking the read size, then the wire stream
# (the handshake, then frames; a wrong check; a capture cut inside a frame).
write("fuzz_link_capture", "handshake-frames", b"\x00" + HASH + heartbeat + cli_ready + typed)
write("fuzz_link_capture", "noise-handshake-corrupt", b"\x05" + b"zz" + HASH + lights[:1022] + b"\xff\xff")
write("fuzz_link_capture", "cut-inside-a-frame", b"\x3f" + HASH + spawn + typed[:300])

# Crypto backup: channel-6 records (cmd, address, data_size, data).
def backup(cmd, address=0, data=b"", data_size=None, total=524):
    size = len(data) if data_size is None else data_size
    record = struct.pack("<III", cmd, address, size) + data
    return record.ljust(total, b"\0")[:total]


write("fuzz_crypto_backup_rx", "read", backup(0))
write("fuzz_crypto_backup_rx", "write-full", backup(1, 0x4E00, bytes(range(256)) * 2))
write("fuzz_crypto_backup_rx", "write-short-record", backup(1, 0x100, b"\x11" * 8, total=20))
write("fuzz_crypto_backup_rx", "write-past-the-area", backup(1, 0x4F00, b"\x22" * 512))
write("fuzz_crypto_backup_rx", "write-size-not-received", backup(1, 0x100, b"\x33" * 8, data_size=100, total=40))
write("fuzz_crypto_backup_rx", "wipe", backup(4))
write("fuzz_crypto_backup_rx", "unknown-command", backup(7))
write("fuzz_crypto_backup_rx", "header-cut", backup(1)[:8])
# velkor-host up's control socket: a byte picking the read size, then
# client messages (type, channel, 16-bit length, payload).
def message(kind, channel=0, payload=b""):
    return bytes([kind, channel]) + struct.pack("<H", len(payload)) + payload


def hello(name, flags=0):
    return message(0x01, 0, bytes([1, flags]) + name)


write("fuzz_daemon_client_rx", "shell", b"\x00" + hello(b"shell (pid 12)", 1) + message(0x02, 4) +
      message(0x03, 4, cli_record(0)) + message(0x03, 4, cli_record(2, b"free\r")) + message(0x04, 4))
write("fuzz_daemon_client_rx", "two-clients-wifi", b"\x05" + hello(b"wifi scan (pid 3)") + message(0x02, 1) +
      message(0x03, 1, b"\x01" + b"\x00" * 3) + hello(b"wifi init (pid 4)") + message(0x02, 1) +
      message(0x02, 0) + message(0x04, 1))
write("fuzz_daemon_client_rx", "down", b"\x1f" + hello(b"down (pid 9)") + message(0x05))
write("fuzz_daemon_client_rx", "bad-channel", b"\x00" + hello(b"x") + message(0x02, 11))
write("fuzz_daemon_client_rx", "from-the-daemon", b"\x83" + message(0x81, 0, b"\x01\x10\x00\x00\x10\x00\x00") +
      message(0x8a, 4) + message(0x84, 4, cli_record(2, b"917>: ")) + message(0x85, 0, heartbeat) +
      message(0x8b, 0, struct.pack("<I", 7)) + message(0x88, 4, b"the device's Cli channel is held by x") +
      message(0x87, 0, b"Corrupt frame received") + message(0x8c, 0, b"the daemon stopped"))
# The Wi-Fi data path: real Ethernet frames of the station's traffic.
STATION = bytes([0x02, 0x56, 0x4b, 0x00, 0x00, 0x01])
LAN = bytes([0x02, 0x56, 0x4c, 0xff, 0x00, 0x01])


def ethernet(dst, src, ether_type, body):
    return dst + src + struct.pack(">H", ether_type) + body


def ipv4(protocol, src, dst, body):
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, protocol, 0, bytes(src), bytes(dst))
    return header + body


def ipv6(next_header, src, dst, body, hops=255):
    return struct.pack(">IHBB", 6 << 28, len(body), next_header, hops) + src + dst + body


link_local = bytes.fromhex("fe80000000000000005656fffe000001".replace("005656", "005654")[:32])
all_nodes = bytes.fromhex("ff020000000000000000000000000001")
solicited = bytes.fromhex("ff0200000000000000000001ff000001")
arp_request = ethernet(b"\xff" * 6, LAN, 0x0806,
                       struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1) + LAN + bytes([192, 0, 2, 1]) + bytes(6) + bytes([192, 0, 2, 2]))
echo = ethernet(STATION, LAN, 0x0800, ipv4(1, [192, 0, 2, 1], [192, 0, 2, 2], b"\x08\x00\x00\x00\x00\x01\x00\x01" + bytes(56)))
big_echo = ethernet(STATION, LAN, 0x0800, ipv4(1, [192, 0, 2, 1], [192, 0, 2, 2], b"\x08\x00\x00\x00\x00\x01\x00\x02" + bytes(1400)))
full = ethernet(STATION, LAN, 0x0800, ipv4(6, [192, 0, 2, 1], [192, 0, 2, 2], bytes(1480)))
neighbour_solicitation = ethernet(b"\x33\x33\xff\x00\x00\x01", STATION, 0x86DD,
                                  ipv6(58, bytes(16), solicited, b"\x87\x00\x00\x00" + bytes(4) + link_local))
ping6 = ethernet(STATION, LAN, 0x86DD, ipv6(58, link_local, link_local, b"\x80\x00\x00\x00\x00\x01\x00\x01" + bytes(56), 64))
router_advertisement = ethernet(b"\x33\x33\x00\x00\x00\x01", LAN, 0x86DD, ipv6(
    58, link_local, all_nodes, b"\x86\x00\x00\x00\x40\x00\x07\x08" + bytes(8) +
    b"\x03\x04\x40\xc0" + struct.pack(">II", 86400, 14400) + bytes(4) + bytes.fromhex("20010db8000100000000000000000000")))


def nwp_buffer(frame_bytes, length=None):
    descriptor = struct.pack("<H", len(frame_bytes) if length is None else length) + bytes(14)
    return descriptor + frame_bytes


# fuzz_wifi_net_rx: a control byte (bit 0: address preferred; bit 1: the
# station MAC is the frame's source), then the NWP's buffer.
for name, control, buffer in [
        ("arp-request-padded", 0, nwp_buffer(arp_request)),
        ("ipv4-echo", 1, nwp_buffer(echo)),
        ("ipv4-full-frame", 1, nwp_buffer(full)),
        ("ipv6-echo", 1, nwp_buffer(ping6)),
        ("own-solicitation-reflected", 2, nwp_buffer(neighbour_solicitation)),
        ("own-solicitation-preferred", 3, nwp_buffer(neighbour_solicitation)),
        ("router-advertisement", 0, nwp_buffer(router_advertisement)),
        ("length-past-buffer", 1, nwp_buffer(echo, len(echo) + 40)),
        ("length-beyond-ethernet", 1, nwp_buffer(full + bytes(8), 1522))]:
    write("fuzz_wifi_net_rx", name, bytes([control]) + buffer)


# fuzz_wifi_data_rx: pieces as the device sends them on channel 2, each
# after its two-byte length.
def pieces(*frames):
    out = b""
    for f in frames:
        for at in range(0, len(f), 1019):
            p = f[at:at + 1019]
            out += struct.pack("<H", len(p)) + p
    return out


write("fuzz_wifi_data_rx", "arp-and-echo", pieces(arp_request.ljust(60, b"\0"), echo))
write("fuzz_wifi_data_rx", "split-echo", pieces(big_echo, echo))
write("fuzz_wifi_data_rx", "full-frames", pieces(full, full))
write("fuzz_wifi_data_rx", "unknown-full-piece", pieces(ethernet(STATION, LAN, 0x88CC, bytes(1005)), echo))
write("fuzz_wifi_data_rx", "cut-split-frame", pieces(big_echo[:1019], echo))
# Frames with secrets the capture overwrites: a Wi-Fi Connect, backup records.
connect = b"\x02" + b"velkor-home".ljust(34, b"\0") + b"passphrase".ljust(64, b"\0") + b"\x02"
backup_write = struct.pack("<III", 1, 0x1000, 16) + bytes(range(16)).ljust(512, b"\0")
write("fuzz_link_capture", "secrets", b"\x40" + HASH + frame(1, connect) + frame(6, backup_write) +
      frame(6, backup_write[:20]))

# fuzz_ble_host_rx: what velkor-host ble serve reads, as records of
# [kind][u16 length][bytes]: even kinds are channel-5 payloads from the
# device, odd kinds lines of standard input; kind >> 1 seconds pass first.
def ble_frame(command, source, ftype, data=b"", service=0, num=0, result=1):
    return struct.pack("<BBHIBBI", result, command, service, num, source, ftype, len(data)) + data


def ble_pack(*entries):
    out = struct.pack("<I", len(entries))
    for index, ftype, seq, value in entries:
        out += struct.pack("<HHBI", index, len(value), ftype, seq) + value
    return out


def host_record(kind, data):
    return bytes([kind]) + struct.pack("<H", len(data)) + data


REQ, RSP, SYS, SVC = 1, 2, 1, 2
set_status = ble_frame(6, SYS, REQ, bytes([5]) + b"C1:22:33:44:55:66\0")
phone_write = ble_frame(4, SVC, REQ, ble_pack((0, REQ, 0, b"hi")).ljust(4 + 9 + 237, b"\0"), service=4)
init_answer = ble_frame(1, SVC, RSP, ble_pack((0, RSP, 0, b""), (1, RSP, 0, b"")), service=3)
update_answer = ble_frame(4, SVC, RSP, ble_pack((0, RSP, 1, b"")), service=3)
write("fuzz_ble_host_rx", "status-and-write", host_record(0, set_status) + host_record(0, phone_write))
write("fuzz_ble_host_rx", "update-answered",
      host_record(0, init_answer) + host_record(1, b"battery 87") + host_record(1, b"battery-status 01 02 03")
      + host_record(0, update_answer))
write("fuzz_ble_host_rx", "lines",
      b"".join(host_record(1, line) for line in (
          b"uart-tx hello", b"hm10-tx 0a:1b", b"uart-cnt 0x10", b"service-changed 1 9", b"name Velkor",
          b"appearance 833", b"serial 0000000001", b"hm10-rx ff", b"help", b"# note", b"uart-rx no", b"battery 101")))
write("fuzz_ble_host_rx", "unanswered", host_record(1, b"uart-tx x") + host_record(61, b"uart-tx y"))
write("fuzz_ble_host_rx", "hostile",
      host_record(0, b"\x01\x02") + host_record(0, ble_frame(4, SVC, REQ, ble_pack((3, REQ, 0, b"x")), service=1))
      + host_record(0, ble_frame(6, SYS, REQ, b"\x05")) + host_record(0, ble_frame(4, SVC, REQ, b"\xff\xff\xff\xff", service=4)))

# fuzz_ble_worker_event: the event type, then the NWP's record as the NWP
# model delivers it (addresses least significant byte first).
PHONE = bytes([0x66, 0x55, 0x44, 0x33, 0x22, 0xC1])
ble_events = {
    "connected": (2, bytes([0]) + PHONE + bytes(12) + bytes([1]) + struct.pack("<HHH", 24, 0, 500) + bytes(4)),
    "disconnected": (3, PHONE + b"\x00"),
    "phy-2m": (4, PHONE + b"\x02\x02"),
    "conn-update": (5, PHONE + struct.pack("<HHH", 24, 0, 500)),
    "data-length": (6, PHONE + struct.pack("<HHHH", 251, 17040, 251, 17040)),
    "remote-features": (7, PHONE + bytes([0x31, 0x01, 0, 0, 0, 0, 0, 0])),
    "read-blob": (8, PHONE + struct.pack("<HBBH", 31, 1, 0, 3)),
    "write-hello": (9, (PHONE + b"\x00\x02" + struct.pack("<H", 26) + b"\x05" + b"hello").ljust(251, b"\0")),
    "write-cccd": (9, (PHONE + b"\x00\x02" + struct.pack("<H", 29) + b"\x02" + b"\x02\x00").ljust(251, b"\0")),
    "write-command": (9, (PHONE + b"\x00\x01" + struct.pack("<H", 26) + b"\x01" + b"x").ljust(251, b"\0")),
    "write-length-0": (9, (PHONE + b"\x00\x02" + struct.pack("<H", 26) + b"\x00").ljust(251, b"\0")),
    "mtu": (11, PHONE + struct.pack("<H", 247)),
    "smp-response": (12, PHONE + bytes([3, 0, 1, 16, 7, 7])),
    "encrypt-started": (13, PHONE + bytes([1, 0]) + struct.pack("<H", 0x1234) + bytes(range(8)) + bytes(16) + b"\0\0"),
    "ltk-request": (14, PHONE + struct.pack("<H", 0x1234) + bytes(range(8)) + b"\0\0"),
    "security-keys": (15, PHONE + bytes(32) + struct.pack("<H", 7) + bytes(32) + b"\0" + PHONE + b"\0"),
    "pairing-failed": (16, PHONE),
    "exit": (1, b""),
}
for name, (kind, record) in ble_events.items():
    write("fuzz_ble_worker_event", name, bytes([kind]) + record)
