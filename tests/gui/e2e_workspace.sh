#!/usr/bin/env bash
# Runs the workspace end-to-end host against a fresh linked folder and checks its report.
source "$(dirname "$0")/lib.sh"
bin=$1
workspace=$2
home=$(new_home); use_home "$home"
rm -rf "$workspace"; mkdir -p "$workspace"
echo "outside" > "$(dirname "$workspace")/outside.txt"
set +e
xvfb-run -a "$bin" --smoke-test > "$home/stdout.txt" 2>"$home/stderr.txt"
code=$?
set -e
[ "$code" = 0 ] || fail "exit code $code: $(cat "$home/stderr.txt")"
node "$(dirname "$0")/check_e2e_workspace.mjs" "$home/stdout.txt" "$workspace" \
  "$home/data/com.merrowfeld.vantorelle/local-folders.json"
