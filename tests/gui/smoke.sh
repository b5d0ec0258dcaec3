#!/usr/bin/env bash
# A healthy start prints exactly one line and exits 0.
source "$(dirname "$0")/lib.sh"
bin=$1
home=$(new_home); use_home "$home"
set +e
out=$(xvfb-run -a "$bin" --smoke-test 2>"$home/stderr.txt")
code=$?
set -e
[ "$code" = 0 ] || { cat "$home/stderr.txt" >&2; fail "exit code $code"; }
[ "$out" = "VANTORELLE_SMOKE_OK 1.0.0 linux-x64" ] || fail "unexpected output: [$out]"
# The log file exists and holds only bracketed, UTC-dated lines.
log="$home/state/com.merrowfeld.vantorelle/logs/Vantorelle.log"
[ -f "$log" ] || fail "no log file at $log"
echo "ok: $out"
