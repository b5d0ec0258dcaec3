# Shared helpers of the GUI tests: a network of their own, an isolated home for each run, and
# failure reporting.
set -euo pipefail

# The test runs where 127.0.0.1's ports are its own (scripts/isolate.sh): the hosts it starts point
# at the fixed ports of the development build, which a developer's own dev service or another run
# may hold. The script starts again there, before anything else; its display and session bus are
# started inside.
if [ -z "${VANTORELLE_OWN_NETWORK:-}" ]; then
  exec "$(dirname "${BASH_SOURCE[0]}")/../../scripts/isolate.sh" "$0" "$@"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

# One locale whatever the machine's: GTK's own texts (window titles such as the about box's),
# system error messages and the page's dates and numbers read the same everywhere.
use_test_locale() {
  export LC_ALL=C.UTF-8 LANG=C.UTF-8
  unset LANGUAGE
}

# A fresh home with its own XDG folders, so runs never share state or an instance lock. It is
# removed once the script that asked for it has ended, however it ends: a watcher waits for the
# script's process (which an `exec` keeps), so a script's own EXIT trap does not replace it.
new_home() {
  local home
  home=$(mktemp -d "${TMPDIR:-/tmp}/vantorelle-gui.XXXXXX")
  mkdir -p "$home/data" "$home/config" "$home/state" "$home/bin"
  remove_when_done "$home"
  echo "$home"
}

# remove_when_done PATH...: removes each PATH once this script's process has ended.
remove_when_done() {
  local script=$$
  (
    trap '' HUP INT TERM
    tail -f /dev/null --pid="$script" -s 0.2 2>/dev/null || true
    rm -rf -- "$@"
  ) </dev/null >/dev/null 2>&1 &
}

use_home() {
  export HOME="$1" XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_STATE_HOME="$1/state"
  use_test_locale
  # The system opener is replaced by one that records what it was asked to open.
  cat > "$1/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$1/opened.txt"
SH
  chmod +x "$1/bin/xdg-open"
  export PATH="$1/bin:$PATH"
}

# A wait for something to become ready (a service, a window, a file) guards against a hang; it
# is never a measure of speed, since the machine may be cold or busy.
PATIENCE=120

# wait_until WHAT COMMAND [ARGS...]: runs COMMAND until it succeeds; after $PATIENCE seconds
# prints what it waited for and fails.
wait_until() {
  local what=$1; shift
  local end=$((SECONDS + PATIENCE))
  until "$@"; do
    if (( SECONDS >= end )); then
      echo "waited ${PATIENCE} s for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}

# require_free_ports PORT...: fails saying what holds a port that is taken, where this run could
# not have a network of its own.
require_free_ports() {
  node "$(dirname "${BASH_SOURCE[0]}")/../support/ports.mjs" require "$@" >&2 || fail "a port this test needs is taken"
}

# start_dev_service LOG [ARGS...]: the dev service on 127.0.0.1:8787, printing into LOG, for as
# long as this script runs (its standard input ends with the script); returns once it is ready,
# with its process id in $dev_pid.
start_dev_service() {
  local log=$1; shift
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  require_free_ports 8787
  node "$repo/tools/dev-service/server.mjs" --port 8787 --exit-with-stdin "$@" \
    < <(exec tail -f /dev/null --pid=$$ 2>/dev/null) > "$log" 2>&1 &
  dev_pid=$!
  wait_until "the dev service's ready line" dev_service_ready "$log" \
    || fail "the dev service did not start in ${PATIENCE} s: $(cat "$log")"
}
dev_service_ready() {
  grep -q DEV_SERVICE_READY "$1" && return 0
  kill -0 "$dev_pid" 2>/dev/null || fail "the dev service exited before it was ready: $(cat "$1")"
  return 1
}

# Windows on the test's display (xdotool).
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
# activate <window id>: raises the window and waits until it has the keyboard focus, which the
# next key needs.
has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
activate() {
  xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"
  wait_until "window $1 to have the keyboard focus" has_focus "$1" || fail "window $1 did not take the keyboard focus"
}
