#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz
# target for a bounded time: scripts/fuzz.sh [SECONDS] (default 30 each).
# Each target keeps its corpus in build/fuzz/corpus/<target>/, so later runs
# start from what earlier ones found; a crash leaves its input in
# build/fuzz/crashes/<target>/ and makes the script exit non-zero.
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
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  name="$(basename "$target")"
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  echo "== $name: ${seconds}s"
  seeds=()  # a committed seed corpus, read but never written
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}"; then
    echo "fuzz.sh: $name failed; the input is in $crashes/" >&2
    status=1
  fi
done
exit $status
