#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang, libFuzzer and the address and undefined-behaviour
# sanitizers, runs them side by side for SECONDS each (default 60), and prints what each did and
# found. Each target's corpus grows in build/fuzz/corpus/<target> from run to run (seeded from
# fuzz/corpus/<target>); an input that breaks a target is kept in build/fuzz/found/<target>/.
# Exits 1 when any target found something.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# A found input becomes a test: copy it into fuzz/found/<target>/ (every build's unit tests run
# each target on those files) and write the unit test of the fault beside the code.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

scripts/install-deps.sh
jobs=${VANTORELLE_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

out=build/fuzz
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for exe in "$out"/fuzz/fuzz-*; do targets+=("${exe##*/fuzz-}"); done
fi

logs=$out/logs
mkdir -p "$logs"
started=$logs/started
touch "$started"
pids=()
for t in "${targets[@]}"; do
  exe=$out/fuzz/fuzz-$t
  [[ -x $exe ]] || { echo "no fuzz target \"$t\" (fuzz/$t.cpp)" >&2; exit 2; }
  mkdir -p "$out/corpus/$t" "$out/found/$t"
  # Leaks are looked for too; each input has 10 s and 2 GiB.
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$out/found/$t/" "$out/corpus/$t" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 &
  pids+=($!)
done
echo "fuzzing ${#targets[@]} targets side by side for ${seconds} s each (logs in $logs)"
for pid in "${pids[@]}"; do wait "$pid" || true; done

found=0
printf '%-16s %10s %12s %8s  %s\n' target runs execs/s corpus found
for t in "${targets[@]}"; do
  log=$logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  corpus=$(find "$out/corpus/$t" -type f | wc -l)
  finds=$(find "$out/found/$t" -type f -newer "$started" 2>/dev/null | wc -l)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |property broken|deadly signal' "$log"; then finds=$((finds > 0 ? finds : 1)); fi
  what=none
  if [[ $finds -gt 0 ]]; then
    found=1
    what="$finds: $(find "$out/found/$t" -type f -newer "$started" | tr '\n' ' ')(see $log)"
  fi
  printf '%-16s %10s %12s %8s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$corpus" "$what"
done
exit $found
