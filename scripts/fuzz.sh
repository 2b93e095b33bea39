#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz
# target for a bounded time: scripts/fuzz.sh [SECONDS] (default 30 each).
#
# Each run starts from the target's committed seeds (fuzz/seeds/<target>/)
# and from what earlier runs found (build/fuzz/corpus/<target>/); the
# committed crash reproducers (fuzz/regressions/<target>/) are replayed
# first. A crash leaves its input in build/fuzz/crashes/<target>/ and a copy
# in fuzz/regressions/<target>/ to commit once fixed. Per target the script
# prints the executions, the coverage points reached out of the target's
# total (as libFuzzer counts them, and within our own source lines), and the
# crashes; it fails on a crash or when a target reaches less than half of
# the points of our source.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS]   (seconds per target, default 30)" >&2
  exit 2
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
build=build/fuzz
mapfile -t targets < "$build/fuzz_targets.txt"
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets listed in $build/fuzz_targets.txt" >&2
  exit 1
fi
status=0
summary=()
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  name="$(basename "$target")"
  seeds="fuzz/seeds/$name"
  regressions="fuzz/regressions/$name"
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  log="$build/$name.log"
  mkdir -p "$corpus" "$crashes"
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "fuzz.sh: $name has no seed corpus in $seeds" >&2
    status=1
  fi
  crashed=0
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== $name: replaying $(ls "$regressions" | wc -l) regression inputs"
    if ! "$target" "$regressions"/* >"$log.regressions" 2>&1; then
      echo "fuzz.sh: $name fails on a committed regression input; see $log.regressions" >&2
      crashed=1
    fi
  fi
  echo "== $name: ${seconds}s"
  before="$(ls "$crashes" | wc -l)"
  # New inputs go to the first directory (the build's corpus); the seeds are
  # read only.
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  if ! "$target" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 -artifact_prefix="$crashes/" \
      "${dirs[@]}" >"$log" 2>&1; then
    crashed=1
  fi
  for found in $(ls "$crashes" | tail -n +"$((before + 1))"); do
    mkdir -p "$regressions"
    cp "$crashes/$found" "$regressions/"
    echo "fuzz.sh: $name crashed; the input is kept as $regressions/$found" >&2
  done
  total="$(sed -n 's/.*Loaded [0-9]* modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -1)"
  reached="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  total="${total:-0}" reached="${reached:-0}" runs="${runs:-0}"
  # The points of our own source: libFuzzer's total also counts blocks the
  # compiler adds without a source line (sanitizer reports, exception
  # paths) and standard-library code inlined into ours, which no input
  # reaches; those never reached are left out here. This figure decides.
  "$target" -runs=0 -print_coverage=1 "${dirs[@]}" >"$log.coverage" 2>&1 || true
  read -r missed_own missed_other < <(grep -o 'UNCOVERED_PC: .*' "$log.coverage" | awk '{print $NF}' |
    awk -F: '{ if ($1 ~ /^\/usr\// || $NF == "0") o++; else m++ } END { print m + 0, o + 0 }')
  own_total=$((total - missed_other))
  own_reached=$((own_total - missed_own))
  line="$(printf '%-24s %10s runs  coverage %4s of %4s points (%4s of %4s in our source)  crashes %s' \
    "$name" "$runs" "$reached" "$total" "$own_reached" "$own_total" "$crashed")"
  if [ "$crashed" -ne 0 ]; then
    status=1
    tail -n 30 "$log" >&2
  fi
  if [ "$own_total" -le 0 ] || [ $((own_reached * 2)) -lt "$own_total" ]; then
    line="$line  BELOW HALF"
    status=1
  fi
  echo "$line"
  summary+=("$line")
done
echo
echo "fuzz.sh: ${seconds}s per target"
printf '%s\n' "${summary[@]}"
exit $status
