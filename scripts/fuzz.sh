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
# total (as libFuzzer counts them, sanitizer branches included), the code
# regions of our source under test that the corpus executes (llvm-cov over
# a coverage build of the same target, build/fuzz-coverage), and the
# crashes; it fails on a crash or when a target executes less than half of
# the regions of its source under test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS]   (seconds per target, default 30)" >&2
  exit 2
fi
for tool in llvm-profdata llvm-cov; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool is missing (Debian's llvm package; scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage
build=build/fuzz
cov_build=build/fuzz-coverage
mapfile -t targets < "$build/fuzz_targets.txt"
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets listed in $build/fuzz_targets.txt" >&2
  exit 1
fi
# The source files of ours that a run entered, one per line, from libFuzzer's
# table of instrumented functions (-print_coverage): a file with at least
# one function reached while the inputs ran (code run before the first
# input, such as static constructors, is not counted by libFuzzer).
entered_files() {
  awk '
    /^ *COVERED_FUNC: / {
      file = $NF
      sub(/:[0-9]+$/, "", file)
      while (sub(/\/[^\/]+\/\.\.\//, "/", file)) {}
      if (file ~ /^\// && file !~ /^\/usr\// && file !~ /\/build\/deps\// && !(file in seen)) {
        seen[file] = 1
        print file
      }
    }'
}

# Reads the list of entered files, then `llvm-cov report` of the same
# target; prints the regions executed and the regions of the entered files.
own_regions() {
  awk '
    FNR == NR { entered[NR] = $0; count = NR; next }
    NF >= 7 && $2 ~ /^[0-9]+$/ && $1 != "TOTAL" {
      for (i = 1; i <= count; i++) {
        tail = "/" $1
        if (substr(entered[i], length(entered[i]) - length(tail) + 1) == tail) {
          regions += $2
          missed += $3
          break
        }
      }
    }
    END { print regions - missed + 0, regions + 0 }' "$1" -
}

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
  # The reach in our own source, counted from what ran. The files under
  # test are those of our source that the inputs entered (libFuzzer's
  # -print_coverage over the corpus); all their code counts, reached or not,
  # so a target that stops at its first check shows how little of its
  # parser it reached. Files never entered (the runtime a library drags
  # in), the harness, the standard library and third-party sources count
  # for nothing. Their code is counted in regions by clang's source-based
  # coverage: the same target built with it (preset fuzz-coverage, no
  # sanitizers) replays the corpus and llvm-cov counts each file's regions
  # and those executed, without the branches the compiler adds for
  # sanitizer reports, which libFuzzer's own figure includes.
  "$target" -runs=0 -print_coverage=1 "${dirs[@]}" >"$log.coverage" 2>&1 || true
  entered_files <"$log.coverage" >"$log.entered"
  profiles="$cov_build/profiles/$name"
  rm -rf "$profiles"
  mkdir -p "$profiles"
  LLVM_PROFILE_FILE="$profiles/%p.profraw" "$cov_build/bin/$name" -runs=0 "${dirs[@]}" >"$log.replay" 2>&1 || true
  own_reached=0 own_total=0
  if llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata" 2>>"$log.replay"; then
    read -r own_reached own_total < <(llvm-cov report -instr-profile="$profiles/merged.profdata" \
      "$cov_build/bin/$name" 2>>"$log.replay" | tee "$log.regions" | own_regions "$log.entered")
  fi
  line="$(printf '%-24s %10s runs  coverage %4s of %4s points (%4s of %4s regions of our source)  crashes %s' \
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
