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

# wait_step <home> <step> [seconds]: waits for the line "E2E_STEP <step>".
wait_step() {
  local home=$1 name=$2 limit=${3:-30}
  for _ in $(seq 1 $((limit * 10))); do
    grep -qxF "E2E_STEP $name" "$home/stdout.txt" 2>/dev/null && return 0
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no step '$name'. stdout: $(tail -n 8 "$home/stdout.txt") stderr: $(tail -n 8 "$home/stderr.txt")"
}

# wait_window <name pattern>: prints the id of the visible window whose title matches.
wait_window() {
  for _ in $(seq 1 150); do
    local id
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

# Keys go to the focused window (XTEST), as a user's would.
keys() { xdotool key --delay 80 "$@"; }

# ask <home> <kind:label> [seconds]: gives the page script an order and prints its JSON answer.
ask() {
  local home=$1 order_text=$2 limit=${3:-30} line
  order "$order_text"
  for _ in $(seq 1 $((limit * 10))); do
    line=$(grep -F "E2E_STEP $order_text " "$home/stdout.txt" 2>/dev/null | tail -n1 || true)
    [ -n "$line" ] && { echo "${line#"E2E_STEP $order_text "}"; return 0; }
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no answer to '$order_text'. stdout: $(tail -n 8 "$home/stdout.txt") stderr: $(tail -n 8 "$home/stderr.txt")"
}

# expect_json <label> <actual JSON> <expected JSON>: compares as values.
expect_json() {
  node -e 'const [l, a, e] = process.argv.slice(1); const assert = require("node:assert/strict");
    try { assert.deepEqual(JSON.parse(a), JSON.parse(e)); } catch (err) { console.error(`FAIL: ${l}\n${err.message}`); process.exit(1); }' \
    "$1" "$2" "$3" || exit 1
}
