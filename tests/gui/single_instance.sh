#!/usr/bin/env bash
# Outside smoke-test mode: a second launch raises the first window and ends; closing the main
# window ends the process; the window's size comes back on the next start.
source "$(dirname "$0")/lib.sh"
bin=$1
if [ -z "${DISPLAY:-}" ] || [ -z "${VANTORELLE_GUI_INNER:-}" ]; then
  exec env VANTORELLE_GUI_INNER=1 xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
home=$(new_home); use_home "$home"
openbox >/dev/null 2>&1 & wm=$!
trap 'kill $wm 2>/dev/null || true; pkill -f -- "$home" 2>/dev/null || true' EXIT
sleep 1

wait_window() {  # prints the id of the visible window titled Vantorelle
  for _ in $(seq 1 100); do
    id=$(xdotool search --onlyvisible --name '^Vantorelle$' 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

"$bin" > "$home/first.txt" 2>&1 & first=$!
wid=$(wait_window) || fail "the main window did not appear: $(cat "$home/first.txt")"

# Minimise, then launch again: the second process ends at once and the first window is back.
xdotool windowminimize "$wid"
for _ in $(seq 1 50); do xprop -id "$wid" _NET_WM_STATE | grep -q HIDDEN && break; sleep 0.1; done
xprop -id "$wid" _NET_WM_STATE | grep -q HIDDEN || fail "the window did not minimise"
timeout 20 "$bin" > "$home/second.txt" 2>&1 || fail "the second launch did not end cleanly: $(cat "$home/second.txt")"
for _ in $(seq 1 50); do xprop -id "$wid" _NET_WM_STATE | grep -q HIDDEN || break; sleep 0.1; done
xprop -id "$wid" _NET_WM_STATE | grep -q HIDDEN && fail "the window is still minimised"
kill -0 $first 2>/dev/null || fail "the first instance ended"
# The binary's path as a literal pattern: the checkout's path may hold "+", "(" or the like.
literal=$(printf '%s' "$bin" | sed 's/[][\.*^$+?(){}|]/\\&/g')
[ "$(pgrep -fc -- "^$literal\$" || true)" -le 1 ] || fail "more than one instance runs"

# Resize, close: the process ends; the size is kept for the next start.
wmctrl -i -r "$wid" -e 0,-1,-1,1111,777
sleep 1.5
wmctrl -i -c "$wid"
for _ in $(seq 1 100); do kill -0 $first 2>/dev/null || break; sleep 0.1; done
kill -0 $first 2>/dev/null && fail "closing the main window did not end the process"
wait $first || fail "the first instance exited with an error"
[ -f "$home/config/com.merrowfeld.vantorelle/.window-state.json" ] || fail "no window state was saved"

"$bin" > "$home/third.txt" 2>&1 & third=$!
wid=$(wait_window) || fail "the main window did not appear again"
sleep 0.5
geometry=$(xdotool getwindowgeometry "$wid" | awk '/Geometry/ {print $2}')
[ "$geometry" = "1111x777" ] || fail "window size not restored: $geometry ($(cat "$home/config/com.merrowfeld.vantorelle/.window-state.json"))"
wmctrl -i -c "$wid"
wait $third || true
echo "ok: single instance, close ends the process, size restored"
