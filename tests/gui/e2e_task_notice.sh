#!/usr/bin/env bash
# A local task's run notices in the real host: a run that waits for an approval while the window
# is in the background raises a desktop notification through notify_run, and so does its end.
# Usage: e2e_task_notice.sh <screens host> <runtime> <notification server>
source "$(dirname "$0")/lib.sh"
if [ -z "${VANTORELLE_GUI_INNER:-}" ]; then
  exec env VANTORELLE_GUI_INNER=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi
exec node "$(dirname "$0")/task_notice.mjs" "$@"
