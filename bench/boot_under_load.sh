#!/usr/bin/env bash
# Boots velkor-sim with the real clock RUNS times (default 200) while two
# busy loops load both CPUs, and counts the boots that did not end cleanly.
# A host stall (the simulator descheduled by the load) must not be firmware
# time: a busy-wait at boot (the PLL lock, with its 1 ms limit) never sees it.
#
#   bench/boot_under_load.sh [VELKOR_SIM] [RUNS]
#
# Exits non-zero when any boot failed; its log is kept and named.
set -u
sim=${1:-build/rel64/bin/velkor-sim}
runs=${2:-200}
work=$(mktemp -d /tmp/velkor-boots.XXXXXX)
hogs=()
for _ in 1 2; do
  (while :; do :; done) &
  hogs+=($!)
done
stop_hogs() { for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done; }
trap stop_hogs EXIT
failed=0
for ((i = 1; i <= runs; i++)); do
  rm -rf "$work/state"
  if ! "$sim" --state-dir "$work/state" --clock real --run-for 150 >"$work/boot.log" 2>&1; then
    failed=$((failed + 1))
    cp "$work/boot.log" "$work/failed-$i.log"
    echo "boot $i failed (log: $work/failed-$i.log)"
  fi
done
stop_hogs
echo "$runs real-clock boots under CPU load: $failed failed"
[ "$failed" -eq 0 ] && rm -rf "$work"
[ "$failed" -eq 0 ]
