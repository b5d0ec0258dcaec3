#!/usr/bin/env bash
# Smoke-test mode has no single-instance check: two runs in one home both pass.
source "$(dirname "$0")/lib.sh"
bin=$1
home=$(new_home); use_home "$home"
xvfb-run -a "$bin" --smoke-test > "$home/a.txt" 2>&1 & a=$!
xvfb-run -a "$bin" --smoke-test > "$home/b.txt" 2>&1 & b=$!
wait $a || fail "first run failed: $(cat "$home/a.txt")"
wait $b || fail "second run failed: $(cat "$home/b.txt")"
grep -qx "VANTORELLE_SMOKE_OK 1.0.0 linux-x64" "$home/a.txt" || fail "first: $(cat "$home/a.txt")"
grep -qx "VANTORELLE_SMOKE_OK 1.0.0 linux-x64" "$home/b.txt" || fail "second: $(cat "$home/b.txt")"
echo "ok: both passed"
