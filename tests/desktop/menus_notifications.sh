#!/usr/bin/env bash
# The menu bar's keys and run notifications in the real host: Ctrl+N and Ctrl+S reach the page as
# menu commands, Ctrl+R reloads it, Ctrl+C and Ctrl+V still work inside a text field; notices
# while the window is in the background go to a notification server on a private session bus
# with their exact texts and the app icon's pixels, the window asks for attention, and clicking
# the notification brings the window back and opens the thread. The window carries the app icon
# (_NET_WM_ICON) in each size of the bundle's PNG icons.
source "$(dirname "$0")/lib.sh"
bin=$1 server=$2 bundle=$3
if [ -z "${VANTORELLE_GUI_INNER:-}" ]; then
  exec env VANTORELLE_GUI_INNER=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi
home=$(new_home); use_home "$home"
openbox >/dev/null 2>&1 & wm=$!
"$server" "$home/notifications.jsonl" > "$home/server.txt" 2>&1 & server_pid=$!
trap 'kill $wm $server_pid 2>/dev/null || true; [ -n "${host_pid:-}" ] && kill $host_pid 2>/dev/null || true' EXIT
server_ready() { grep -q NOTIFICATION_SERVER_READY "$home/server.txt"; }
wait_until "the notification server" server_ready || fail "the notification server did not start: $(cat "$home/server.txt")"

start_host "$home" "$bin" --smoke-test
wid=$(wait_window '^Vantorelle$') || fail "the main window did not appear: $(cat "$home/stderr.txt")"
wait_step "$home" "ready 1"
# Every image: 2 + width × height values of 4 bytes each (xprop reads a property only in part by default).
xprop -len 4000000 -id "$wid" _NET_WM_ICON > "$home/wm_icon.txt"
# What a notification's image must hold: the 128 px icon's pixels, 8-bit RGBA.
convert "$bundle/icons/128x128.png" -depth 8 rgba:- | sha256sum | cut -d' ' -f1 > "$home/icon.sha256"
activate "$wid"

# Menu accelerators reach the page as menu commands.
keys ctrl+n
wait_step "$home" "menu-command new-task"
keys ctrl+s
wait_step "$home" "menu-command save"

# The clipboard keys are the page's: copy from one field, paste into the other.
order focus-source; wait_step "$home" source-focused
keys ctrl+c
wait_step "$home" copied
order focus-target; wait_step "$home" target-focused
keys ctrl+v
order read-target; wait_step "$home" "pasted copied text 42"

# The About item of the Help menu, from the keyboard: F10 opens File, Left wraps to Help, Up
# goes to its last item.
menu_keys Left Up Return
about=$(wait_window '^About Vantorelle$') || fail "the about box did not open"
activate "$about"; keys Escape
wait_no_window '^About Vantorelle$' || fail "the about box did not close"
activate "$wid"

# In the background: notices count, show and ask for attention.
xdotool windowminimize --sync "$wid"
wait_until "the window to minimise" minimised "$wid" || fail "the window did not minimise"
order notify; wait_step "$home" notified
two_shown() { [ "$(wc -l < "$home/notifications.jsonl" 2>/dev/null || echo 0)" -ge 2 ]; }
wait_until "two notifications" two_shown || fail "the notifications did not arrive: $(cat "$home/notifications.jsonl" 2>/dev/null)"
xprop -id "$wid" WM_HINTS > "$home/hints.txt"

# Clicking the notification: the window comes back focused and the page opens the thread.
kill -USR1 "$server_pid"
wait_step "$home" "open-thread thread-7"
wait_until "the window to come back" not_minimised "$wid" || fail "the window is still minimised"
[ "$(xdotool getactivewindow)" = "$wid" ] || fail "the window is not the active one"
order window; wait_step "$home" window

# Ctrl+R reloads the page (the script starts again) and sends no menu command.
order arm-reload; wait_step "$home" reload-armed
keys ctrl+r
wait_step "$home" "ready 2"
order finish
wait "$host_pid" || fail "the host ended with $?: $(tail -n 5 "$home/stderr.txt")"
host_pid=
node "$(dirname "$0")/check_menus_notifications.mjs" "$home/stdout.txt" "$home/notifications.jsonl" "$home/hints.txt" \
  "$home/wm_icon.txt" "$home/icon.sha256"
