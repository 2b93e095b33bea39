#!/usr/bin/env bash
# TCP throughput through the whole device, each way: iperf3 between the
# simulator's air (the access point's LAN) and velkor-host netdev's
# interface (the host's side of channel 2), with the host link paced at
# 11,250,000 baud as on the board. Prints each direction next to the
# ceiling that the link allows. Needs root (two network namespaces).
#
#   bench/netdev_bench.sh [BIN_DIR] [SECONDS]
#
# BIN_DIR holds velkor-sim and velkor-host (default build/release/bin); run
# it once for the ILP32 build (build/debug/bin or build/release/bin, under
# qemu-user on machines without 32-bit support) and once for a 64-bit build
# (build/asan/bin, or a native release build).
#
# The ceiling: 8N1 moves 10 bits per byte, so 11,250,000 baud carries
# 1,125,000 bytes/s. netdev's MTU of 1005 makes every frame 14 + 1005 =
# 1019 bytes, one link frame of 1024 bytes on the wire (header and
# checksum included): 1,125,000 / 1024 = 1098.6 frames/s. A full TCP
# segment carries 1005 - 20 (IPv4) - 20 (TCP) - 12 (timestamps) = 953
# bytes, so the TCP payload ceiling is 1098.6 x 953 x 8 = 8.376 Mbit/s each
# way (the link is full duplex: the other direction's ACKs do not share it).
set -u
bin=${1:-build/release/bin}
seconds=${2:-10}
baud=11250000
ceiling=$(awk -v b=$baud 'BEGIN { printf "%.3f", b / 10 / 1024 * 953 * 8 / 1e6 }')

if [ "$(id -u)" -ne 0 ]; then
  echo "netdev_bench: needs root (network namespaces for the air and the interface)" >&2
  exit 1
fi
work=$(mktemp -d /tmp/velkor-netdev-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

"$bin/velkor-sim" --state-dir "$work/state" --wait-for-host >"$work/sim.log" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 200); do [ -S "$work/state/link.sock" ] && break; sleep 0.1; done
unshare -n "$bin/velkor-host" --link "unix:$work/state/link.sock" netdev --join velkor-lab >"$work/netdev.out" 2>"$work/netdev.err" &
netdev=$!
pids=("$netdev" "${pids[@]}")
for _ in $(seq 1200); do grep -q "velkor-wl0 up" "$work/netdev.out" && break; sleep 0.1; done
if ! grep -q "velkor-wl0 up" "$work/netdev.out"; then
  echo "netdev_bench: the interface did not come up" >&2
  cat "$work/netdev.err" >&2
  exit 1
fi
air=$(grep -o 'nsenter --net=[^) ]*' "$work/sim.err" | tail -1 | cut -d= -f2)
host=/proc/$netdev/ns/net
nsenter --net="$host" sh -c 'ip addr add 192.0.2.2/24 dev velkor-wl0 && ip link set lo up'
nsenter --net="$air" sh -c 'ip addr add 192.0.2.1/24 dev velkor0 && ip link set velkor0 up && ip link set lo up'
nsenter --net="$air" iperf3 -s -D -p 5201 -I "$work/iperf.pid" --logfile "$work/iperf-server.log"
for _ in $(seq 50); do [ -s "$work/iperf.pid" ] && break; sleep 0.1; done
sleep 1
pids+=("$(cat "$work/iperf.pid")")

measure() {  # $1: extra iperf3 options; prints the receiver's Mbit/s
  nsenter --net="$host" iperf3 -c 192.0.2.1 -p 5201 -t "$seconds" -O 2 -f m $1 |
    awk '/receiver$/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1) }'
}
to_air=$(measure "")
to_host=$(measure "-R")
arch=$(file -L "$bin/velkor-sim" | grep -o '32-bit\|64-bit')
echo "velkor-sim ($arch, $bin), host link at $baud baud, netdev MTU 1005, iperf3 TCP for ${seconds} s:"
for row in "host -> air:$to_air" "air -> host:$to_host"; do
  name=${row%%:*}
  value=${row#*:}
  awk -v n="$name" -v v="${value:-0}" -v c="$ceiling" \
    'BEGIN { printf "  %-12s %7.3f Mbit/s of a %.3f Mbit/s ceiling (%.1f %%)\n", n, v, c, v / c * 100 }'
done
