# Helpers of the desktop GUI tests: the host's standard streams as files, its standard input as
# a pipe the test writes orders into, and waits for the steps the page script reports.
source "$(dirname "${BASH_SOURCE[0]}")/../gui/lib.sh"

# start_host <home> <binary> [args...]: starts the host with stdin from <home>/orders.
start_host() {
  local home=$1; shift
  mkfifo "$home/orders"
  exec 3<>"$home/orders"
  "$@" < "$home/orders" > "$home/stdout.txt" 2> "$home/stderr.txt" &
  host_pid=$!
}

# The page script's orders.
order() { echo "$1" >&3; }

# wait_step <home> <step>: waits for the line "E2E_STEP <step>" (a guard of $PATIENCE seconds).
wait_step() {
  local home=$1 name=$2 end=$((SECONDS + PATIENCE))
  until grep -qxF "E2E_STEP $name" "$home/stdout.txt" 2>/dev/null; do
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended before step '$name'. $(host_output "$home")"
    (( SECONDS < end )) || fail "no step '$name' in ${PATIENCE} s. $(host_output "$home")"
    sleep 0.1
  done
}
host_output() { echo "stdout: $(tail -n 8 "$1/stdout.txt") stderr: $(tail -n 8 "$1/stderr.txt")"; }

# wait_window <name pattern>: prints the id of the visible window whose title matches.
window_named() {
  local id
  id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
  [ -n "$id" ] && echo "$id"
}
wait_window() { wait_until "a window named $1" window_named "$1"; }
# wait_no_window <name pattern>: waits until no visible window's title matches.
no_window_named() { ! xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
wait_no_window() { wait_until "the window named $1 to close" no_window_named "$1"; }
# Whether window <id> is minimised.
minimised() { xprop -id "$1" _NET_WM_STATE | grep -q HIDDEN; }
not_minimised() { ! minimised "$1"; }

# Keys go to the focused window (XTEST), as a user's would.
keys() { xdotool key --delay 80 "$@"; }

# ask <home> <kind:label>: gives the page script an order and prints its JSON answer.
ask() {
  local home=$1 order_text=$2 line end=$((SECONDS + PATIENCE))
  order "$order_text"
  while :; do
    line=$(grep -F "E2E_STEP $order_text " "$home/stdout.txt" 2>/dev/null | tail -n1 || true)
    [ -n "$line" ] && { echo "${line#"E2E_STEP $order_text "}"; return 0; }
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended before it answered '$order_text'. $(host_output "$home")"
    (( SECONDS < end )) || fail "no answer to '$order_text' in ${PATIENCE} s. $(host_output "$home")"
    sleep 0.1
  done
}

# ask_until <home> <kind> <test command...>: asks again (kind:1, kind:2, ...) until the test
# command, given the answer as its last argument, succeeds; prints that answer.
ask_until() {
  local home=$1 kind=$2; shift 2
  local end=$((SECONDS + PATIENCE)) i=0 answer
  while :; do
    i=$((i + 1))
    answer=$(ask "$home" "$kind-$i")
    "$@" "$answer" && { echo "$answer"; return 0; }
    (( SECONDS < end )) || fail "waited ${PATIENCE} s for '$kind'; the last answer: $answer"
    sleep 0.1
  done
}

# expect_json <label> <actual JSON> <expected JSON>: compares as values.
expect_json() {
  node -e 'const [l, a, e] = process.argv.slice(1); const assert = require("node:assert/strict");
    try { assert.deepEqual(JSON.parse(a), JSON.parse(e)); } catch (err) { console.error(`FAIL: ${l}\n${err.message}`); process.exit(1); }' \
    "$1" "$2" "$3" || exit 1
}
