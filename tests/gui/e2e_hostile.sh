#!/usr/bin/env bash
# Hostile calls of every host command from a page script in the real host, for SECONDS (25 unless
# given), then checks the script's report: every call settled with a result or a clear error, the
# host stayed alive and nothing outside the linked folder changed.
#
#   tests/gui/e2e_hostile.sh BIN [SECONDS]     VANTORELLE_HOSTILE_SEED=N repeats a run
#
# The run has a network of its own (lib.sh) and, where the system allows it, a mount namespace of
# its own in which everything but a fresh /tmp is read-only: a call that escaped the linked folder
# could change nothing of the machine, and nothing reaches another test's servers (the calls'
# addresses are the dev service's, 127.0.0.1:8787, and its feed's, 8788). A checkout or build below
# /tmp (as `mktemp -d` gives) is bound back into the fresh /tmp at its own path, read-only. The host
# has a session bus of its own either way.
source "$(dirname "$0")/lib.sh"
bin=$(readlink -f "$1")
seconds=${2:-25}
script=$(readlink -f "$0")
here=$(dirname "$script")
checkout=$(cd "$here/../.." && pwd -P)
manifest="$checkout/manifest/commands.json"

# The namespaces lib.sh runs the test in are this run's own: the script starts again there once
# the folders are read-only.
if [ "$VANTORELLE_OWN_NETWORK" = namespace ] && [ -z "${VANTORELLE_HOSTILE_SANDBOX:-}" ]; then
  export VANTORELLE_HOSTILE_SANDBOX=1
  # VANTORELLE_HOSTILE_LOGS=DIR keeps the host's output and the report there; it stays writable.
  logs=${VANTORELLE_HOSTILE_LOGS:+$(readlink -f "$VANTORELLE_HOSTILE_LOGS")}
  exec bash -c '
    set -e
    logs=$1 checkout=$2 bin_dir=$3; shift 3
    # What the run reads from below /tmp (the checkout with this script, the folder of the host
    # and what lies beside it) is held open before a fresh /tmp covers it, then bound back at its
    # own path; so is the folder for the logs, at /tmp/logs.
    below_tmp() { case $1 in /tmp/*) return 0;; *) return 1;; esac; }
    inside() { case $1/ in "$2"/*) return 0;; *) return 1;; esac; }
    kept=() fds=()
    keep() { local fd; exec {fd}<"$1"; kept+=("$1"); fds+=("$fd"); }
    if below_tmp "$checkout"; then keep "$checkout"; fi
    if below_tmp "$bin_dir" && ! inside "$bin_dir" "$checkout"; then keep "$bin_dir"; fi
    logs_fd=
    if [ -n "$logs" ]; then exec {logs_fd}<"$logs"; fi
    mount -t tmpfs tmpfs /tmp
    for i in "${!kept[@]}"; do
      mkdir -p "${kept[$i]}"
      mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${kept[$i]}"
      mount -o remount,bind,ro "${kept[$i]}"
      eval "exec ${fds[$i]}<&-"
    done
    if [ -n "$logs_fd" ]; then
      mkdir -p /tmp/logs
      mount --no-canonicalize --bind "/proc/self/fd/$logs_fd" /tmp/logs
      eval "exec $logs_fd<&-"
      export VANTORELLE_HOSTILE_LOGS=/tmp/logs
    fi
    mount -o remount,bind,ro /
    export TMPDIR=/tmp
    exec "$@"' _ "$logs" "$checkout" "$(dirname "$bin")" "$script" "$bin" "$seconds"
fi
# Without namespaces the calls would reach whatever listens on the dev service's ports.
[ "$VANTORELLE_OWN_NETWORK" = namespace ] || require_free_ports 8787 8788

home=$(new_home); use_home "$home"
workspace="$home/workspace"
mkdir -p "$workspace/keep"
echo "inside" > "$workspace/keep/inside.txt"
echo "outside" > "$home/outside.txt"
data="$home/data/com.merrowfeld.vantorelle"
mkdir -p "$data"
node -e 'process.stdout.write(JSON.stringify([process.argv[1]]))' "$workspace" > "$data/local-folders.json"
dialogs=0
command -v xdotool >/dev/null && dialogs=1
export VANTORELLE_HOSTILE_SECONDS=$seconds VANTORELLE_HOSTILE_DIALOGS=$dialogs

# Inside the display: the host (with a guard against a hang), and a helper that closes the folder
# dialogs the calls open.
cat > "$home/run.sh" <<SH
#!/bin/sh
timeout -k 10 $((seconds + 400)) "$bin" > "$home/stdout.txt" 2> "$home/stderr.txt" &
host=\$!
if [ "$dialogs" = 1 ]; then
  while kill -0 \$host 2>/dev/null; do
    for d in \$(xdotool search --name "Choose a folder for local runs" 2>/dev/null); do
      xdotool windowactivate --sync "\$d" 2>/dev/null || xdotool windowfocus --sync "\$d" 2>/dev/null
      xdotool key --window "\$d" Escape 2>/dev/null
      echo closed >> "$home/dialogs.txt"
    done
    sleep 0.5
  done
fi
wait \$host
echo \$? > "$home/code.txt"
SH
chmod +x "$home/run.sh"
dbus-run-session -- xvfb-run -a -s "-screen 0 1440x960x24" "$home/run.sh"
code=$(cat "$home/code.txt" 2>/dev/null || echo missing)
if [ -n "${VANTORELLE_HOSTILE_LOGS:-}" ]; then
  cp "$home/stdout.txt" "$home/stderr.txt" "$VANTORELLE_HOSTILE_LOGS/" 2>/dev/null || true
  cp -r "$home/state" "$VANTORELLE_HOSTILE_LOGS/" 2>/dev/null || true
fi
[ "$code" = 0 ] || fail "the host ended with $code: $(tail -40 "$home/stderr.txt")"
node "$here/check_e2e_hostile.mjs" "$home/stdout.txt" "$manifest" "$workspace" "$home/outside.txt"
