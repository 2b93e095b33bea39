#!/usr/bin/env bash
# The main job: set up, build, start a simulated co-processor (state in
# build/velkor-state, log in build/velkor-sim.log), the host daemon on its
# link (velkor-host up --daemon, log in build/velkor-state/host.log), and open
# the device's command line in this terminal through it. Other terminals
# reach the same device meanwhile:
#   build/bin/velkor-host --link unix:$PWD/build/velkor-state/link.sock wifi scan
# Ctrl+D or `exit` ends the shell; the daemon and the simulator are stopped
# then. Arguments are given to velkor-host before the command (see
# build/bin/velkor-host --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target velkor-sim velkor-host
state="$PWD/build/velkor-state"
link="unix:$state/link.sock"
host=build/bin/velkor-host
build/bin/velkor-sim --state-dir "$state" --log build/velkor-sim.log 2>build/velkor-sim.messages &
sim=$!
stop() {
  "$host" --link "$link" down >/dev/null 2>&1 || true
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 300); do
  [ -S "$state/link.sock" ] && break
  if ! kill -0 "$sim" 2>/dev/null; then
    echo "velkor: velkor-sim did not start:" >&2
    cat build/velkor-sim.messages >&2
    exit 1
  fi
  sleep 0.1
done
echo "velkor: the device's log is in build/velkor-sim.log" >&2
"$host" --link "$link" up --daemon
echo "velkor: other terminals reach the same device: $host --link $link wifi scan" >&2
"$host" --link "$link" "$@" shell
