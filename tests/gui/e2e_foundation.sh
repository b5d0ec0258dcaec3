#!/usr/bin/env bash
# Runs the end-to-end host and checks the result its page script reported.
source "$(dirname "$0")/lib.sh"
bin=$1
home=$(new_home); use_home "$home"
set +e
xvfb-run -a "$bin" --smoke-test > "$home/stdout.txt" 2>"$home/stderr.txt"
code=$?
set -e
[ "$code" = 0 ] || fail "exit code $code: $(cat "$home/stderr.txt")"
data="$home/data/com.merrowfeld.vantorelle"
# The data folder and the runtime's folders are private to the user.
for d in "$data" "$data/local" "$data/local/library"; do
  [ "$(stat -c %a "$d")" = 700 ] || fail "$d is not 0700"
done
[ ! -e "$data/settings.json.tmp" ] || fail "a temporary settings file was left behind"
node "$(dirname "$0")/check_e2e_foundation.mjs" "$home/stdout.txt" "$home/opened.txt" "$data/settings.json"
