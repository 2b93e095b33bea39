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
# Frames with secrets the capture overwrites: a Wi-Fi Connect, backup records.
connect = b"\x02" + b"velkor-home".ljust(34, b"\0") + b"passphrase".ljust(64, b"\0") + b"\x02"
backup_write = struct.pack("<III", 1, 0x1000, 16) + bytes(range(16)).ljust(512, b"\0")
write("fuzz_link_capture", "secrets", b"\x40" + HASH + frame(1, connect) + frame(6, backup_write) +
      frame(6, backup_write[:20]))
