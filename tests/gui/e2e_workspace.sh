#!/usr/bin/env bash
# Runs the workspace end-to-end host against a fresh linked folder and checks its report.
source "$(dirname "$0")/lib.sh"
bin=$1
workspace=$2
home=$(new_home); use_home "$home"
# The folder the host links at start-up is fixed when it is built: made fresh for this run, with a
# file beside it that no call may reach, and both removed once the run has ended.
outside="$(dirname "$workspace")/outside.txt"
rm -rf "$workspace"; mkdir -p "$workspace"
echo "outside" > "$outside"
remove_when_done "$workspace" "$outside"
set +e
xvfb-run -a "$bin" --smoke-test > "$home/stdout.txt" 2>"$home/stderr.txt"
code=$?
set -e
[ "$code" = 0 ] || fail "exit code $code: $(cat "$home/stderr.txt")"
node "$(dirname "$0")/check_e2e_workspace.mjs" "$home/stdout.txt" "$workspace" \
  "$home/data/com.merrowfeld.vantorelle/local-folders.json"
