#!/usr/bin/env bash
# Runs every test: set-up, then both builds (the ILP32 simulator under UBSan
# and the 64-bit build under ASan+UBSan) and their test suites, the kernel,
# board and scenario tests under ThreadSanitizer (64-bit), then every fuzz
# target for a bounded time (VELKOR_FUZZ_SECONDS each, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
status=0
for preset in debug asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" || status=1
done
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan || status=1
scripts/fuzz.sh "${VELKOR_FUZZ_SECONDS:-30}" || status=1
exit $status
