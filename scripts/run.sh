#!/usr/bin/env bash
# The main job: set up, build, and boot a simulated device.
# Arguments are passed to velkor-sim (see build/bin/velkor-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug
exec build/bin/velkor-sim "$@"
