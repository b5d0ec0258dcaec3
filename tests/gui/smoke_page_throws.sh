#!/usr/bin/env bash
# A page that throws before it renders makes the smoke test fail with the error's message.
source "$(dirname "$0")/lib.sh"
bin=$1
home=$(new_home); use_home "$home"
set +e
out=$(xvfb-run -a "$bin" --smoke-test 2>"$home/stderr.txt")
code=$?
set -e
[ "$code" = 1 ] || fail "exit code $code, stdout [$out]"
[ -z "$out" ] || fail "stdout should be empty: [$out]"
grep -q "^VANTORELLE_SMOKE_FAILED config error: .*boom from the page" "$home/stderr.txt" \
  || fail "stderr: $(cat "$home/stderr.txt")"
echo "ok: $(grep VANTORELLE_SMOKE_FAILED "$home/stderr.txt")"
