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

# Whether window <id> is minimised.
minimised() { xprop -id "$1" _NET_WM_STATE | grep -q HIDDEN; }
not_minimised() { ! minimised "$1"; }

# Keys go to the focused window (XTEST), as a user's would.
keys() { xdotool key --delay 80 "$@"; }

# The ids of the menus shown: GTK shows each open menu in a window of its own, of the type
# _NET_WM_WINDOW_TYPE_POPUP_MENU, straight on the root window.
open_menus() {
  local w
  for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_POPUP_MENU' && echo "$w"
  done
}
# menu_other_than <ids>: prints the menu shown now when it is one and not among <ids>.
menu_other_than() {
  local shown
  shown=$(open_menus)
  [ "$(wc -w <<< "$shown")" = 1 ] && ! grep -qxF -- "$shown" <<< "$1" && echo "$shown"
}

# menu_keys <key>...: opens the focused window's menu bar from the keyboard (F10) and presses the
# keys, waiting for each menu that F10, Left or Right opens before the next key; other keys (Up,
# Down, Return) go to the menu shown, which holds the keyboard.
menu_keys() {
  local menu
  keys F10
  menu=$(wait_until "a menu after F10" menu_other_than "") || fail "F10 opened no menu"
  for key in "$@"; do
    keys "$key"
    case $key in
      Left|Right) menu=$(wait_until "another menu after $key" menu_other_than "$menu") || fail "$key opened no other menu" ;;
    esac
  done
}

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
