#!/usr/bin/env bash
# scripts/dev-service.sh, which run.sh runs the app with: it waits for a dev service that is slow
# to start (longer than a quick look would), and stops with a message naming the service when it
# cannot start; it says which process it started, and one that already answers is left as it is.
# With a command (the app), a service it started ends with the command, one that answered before
# stays, and the command's exit code is the script's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
# Where 127.0.0.1's ports are this test's own, whatever runs beside it.
[ -n "${VANTORELLE_OWN_NETWORK:-}" ] || exec "$repo/scripts/isolate.sh" "$0" "$@"
scratch=$(mktemp -d)
# The service's port and the next one, its TLS port: both free.
port=$(node "$repo/tests/support/ports.mjs" pair)
probe="http://127.0.0.1:$port/oidc/.well-known/openid-configuration"
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
real_node=$(command -v node)
answers() { curl -sf -o /dev/null --max-time 10 "$probe"; }
dev_service() { "$repo/scripts/dev-service.sh" "$port" "$scratch/certs" "$@"; }
# ended PID: whether the process has ended, within the usual guard of 120 s.
ended() {
  local end=$((SECONDS + 120))
  while kill -0 "$1" 2>/dev/null; do (( SECONDS < end )) || return 1; sleep 0.1; done
}

# A node that starts the dev service only after `delay` seconds, or not at all.
fake_node() {  # <folder> <what to do with server.mjs>
  mkdir -p "$1"
  printf '#!/bin/sh\ncase "$1" in *server.mjs) %s ;; esac\nexec "%s" "$@"\n' "$2" "$real_node" > "$1/node"
  chmod +x "$1/node"
}

# Unable to start: the script fails, names the service and its exit code, starts no command and
# does not hang.
fake_node "$scratch/broken" 'echo "listen EADDRINUSE" >&2; exit 3'
for command in "" "-- touch $scratch/ran"; do
  # shellcheck disable=SC2086
  if PATH="$scratch/broken:$PATH" dev_service $command > "$scratch/broken.out" 2> "$scratch/broken.txt"; then
    fail "a dev service that cannot start was reported as started (${command:-no command})"
  fi
  grep -q "the dev service (tools/dev-service/server.mjs) exited with 3 before it answered on 127.0.0.1:$port" "$scratch/broken.txt" \
    || fail "the failure does not name the service: $(cat "$scratch/broken.txt")"
  [ ! -s "$scratch/broken.out" ] || fail "a process id was printed for a service that did not start: $(cat "$scratch/broken.out")"
done
[ ! -e "$scratch/ran" ] || fail "the command ran without the dev service"
grep -q "not starting touch without the dev service" "$scratch/broken.txt" || fail "the command left out is not named: $(cat "$scratch/broken.txt")"

# With a command, a service started for it ends with it; the command's exit code is the script's.
code=0
dev_service -- sh -c "curl -sf -o /dev/null '$probe' && : > '$scratch/answered'; exit 7" 2> "$scratch/with.txt" || code=$?
[ "$code" = 7 ] || fail "the command's exit code 7 came back as $code: $(cat "$scratch/with.txt")"
[ -e "$scratch/answered" ] || fail "the service did not answer the command: $(cat "$scratch/with.txt")"
! answers || fail "the service started for the command runs on after it"

# Slow to start: 15 s, longer than the quick look of 10 s that was once all the script gave it.
# The script prints the process id of the service it started, which runs on.
fake_node "$scratch/slow" 'sleep 15'
before=$SECONDS
pid=$(PATH="$scratch/slow:$PATH" dev_service 2> "$scratch/slow.txt") || fail "a slow dev service was given up on: $(cat "$scratch/slow.txt")"
[[ "$pid" =~ ^[0-9]+$ ]] || fail "the script did not print the service's process id: [$pid]"
started+=("$pid")
(( SECONDS - before >= 15 )) || fail "the script returned before the service could have answered"
answers || fail "the service does not answer"
grep -q "server.mjs" "/proc/$pid/cmdline" || fail "process $pid is not the dev service: $(tr '\0' ' ' < "/proc/$pid/cmdline")"

# Already running: left as it is, with or without a command, and no process id is printed.
[ -z "$(PATH="$scratch/broken:$PATH" dev_service)" ] || fail "a process id was printed for a service that ran already"
PATH="$scratch/broken:$PATH" dev_service -- true || fail "a running service was not found for the command"
answers && kill -0 "$pid" || fail "the service that ran already was stopped"

# Ended by the id it printed.
kill "$pid"
ended "$pid" || fail "the service did not end when asked"
echo "ok: waits for a slow dev service, names one that cannot start, prints the id of one it started, ends one started for a command with it, leaves one that runs"
