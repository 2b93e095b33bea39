#!/usr/bin/env bash
# The main job: set up, build, start a simulated co-processor and open its
# command line in this terminal (velkor-host --spawn shell). The device's
# log goes to build/velkor-sim.log (tail -f it in another terminal). Ctrl+D
# or `exit` ends the session and stops the simulator. Arguments are given to
# velkor-host before the command (see build/bin/velkor-host --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target velkor-sim velkor-host
echo "velkor: the device's log is in build/velkor-sim.log" >&2
exec build/bin/velkor-host --spawn --sim-log build/velkor-sim.log "$@" shell
