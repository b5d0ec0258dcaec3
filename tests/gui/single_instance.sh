#!/usr/bin/env bash
# Outside smoke-test mode: a second launch raises the first window and ends; closing the main
# window ends the process; the window's size comes back on the next start.
source "$(dirname "$0")/lib.sh"
bin=$1
if [ -z "${DISPLAY:-}" ] || [ -z "${VANTORELLE_GUI_INNER:-}" ]; then
  exec env VANTORELLE_GUI_INNER=1 xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
home=$(new_home); use_home "$home"
# What this test started, ended by process id at the end however it ends.
started=()
trap 'for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
openbox >/dev/null 2>&1 & started+=($!)
wm_ready() { wmctrl -m >/dev/null 2>&1; }
wait_until "the window manager" wm_ready || fail "openbox did not start"

# This test's instances of the host: processes of the binary with this test's home (another run
# of the suite, or the user's own app, may run the same binary meanwhile).
bin_file=$(readlink -f "$bin")
instances() {
  local count=0 process
  for process in /proc/[0-9]*; do
    [ "$(readlink "$process/exe" 2>/dev/null)" = "$bin_file" ] || continue
    tr '\0' '\n' < "$process/environ" 2>/dev/null | grep -qxF "HOME=$home" && count=$((count + 1))
  done
  echo "$count"
}
wait_main_window() { wait_until "the main window" window_named '^Vantorelle$'; }
minimised() { xprop -id "$wid" _NET_WM_STATE | grep -q HIDDEN; }
shown() { ! minimised; }
ended() { ! kill -0 "$1" 2>/dev/null; }
sized() { [ "$(geometry)" = "$1" ]; }
geometry() { xdotool getwindowgeometry "$wid" | awk '/Geometry/ {print $2}'; }

"$bin" > "$home/first.txt" 2>&1 & first=$!
started+=("$first")
wid=$(wait_main_window) || fail "the main window did not appear: $(cat "$home/first.txt")"

# Minimise, then launch again: the second process ends at once and the first window is back.
xdotool windowminimize "$wid"
wait_until "the window to minimise" minimised || fail "the window did not minimise"
# "At once" is a race against a long deadline: a slow machine makes the test slower, never red.
timeout "$PATIENCE" "$bin" > "$home/second.txt" 2>&1 || fail "the second launch did not end cleanly: $(cat "$home/second.txt")"
wait_until "the window to come back" shown || fail "the window is still minimised"
kill -0 $first 2>/dev/null || fail "the first instance ended"
[ "$(instances)" = 1 ] || fail "$(instances) instances run"

# Resize, close: the process ends; the size is kept for the next start.
wmctrl -i -r "$wid" -e 0,-1,-1,1111,777
wait_until "the window's new size" sized 1111x777 || fail "the window was not resized: $(geometry)"
# The host keeps the new size once the resize has settled; closing before would be a race.
state="$home/config/com.merrowfeld.vantorelle/.window-state.json"
kept_size() { grep -q '"width": 1111' "$state" 2>/dev/null && grep -q '"height": 777' "$state"; }
wait_until "the new size in the window state" kept_size || fail "the new size was not kept: $(cat "$state" 2>/dev/null)"
wmctrl -i -c "$wid"
wait_until "the first instance to end" ended "$first" || fail "closing the main window did not end the process"
wait $first || fail "the first instance exited with an error"
[ -f "$state" ] || fail "no window state was saved"

"$bin" > "$home/third.txt" 2>&1 & third=$!
started+=("$third")
wid=$(wait_main_window) || fail "the main window did not appear again"
wait_until "the restored size" sized 1111x777 \
  || fail "window size not restored: $(geometry) ($(cat "$state"))"
wmctrl -i -c "$wid"
wait $third || true
echo "ok: single instance, close ends the process, size restored"
