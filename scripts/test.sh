#!/usr/bin/env bash
# Runs every test: set-up, then both builds (the ILP32 simulator under UBSan
# and the 64-bit build under ASan+UBSan) and their test suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
status=0
for preset in debug asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" || status=1
done
exit $status
