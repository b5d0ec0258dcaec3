#!/usr/bin/env bash
# Starts the dev service on 127.0.0.1 unless it already answers there, and returns once it
# answers. Its HTTPS listener (the next port) serves the update feed; the dev build trusts the
# CA it writes into build/dev/dev-service/certs.
#
#   scripts/dev-service.sh [PORT [CERTS]]               (default 8787, where the development build
#                                                        points, and build/dev/dev-service/certs)
#   scripts/dev-service.sh [PORT [CERTS]] -- COMMAND...
#
# Without COMMAND, a service it starts runs on after this script ends: the script prints its
# process id on standard output (nothing when a service already answered), to end it by. With
# COMMAND, it runs COMMAND once the service answers and ends with COMMAND's exit code; a service it
# started ends with COMMAND, one that answered already is left running.
#
# A first start on a cold or busy machine can take long (the identity provider's modules load
# from disk, a certificate authority is made): it waits up to 120 s, and says so when the
# service exits or never answers.
set -euo pipefail
cd "$(dirname "$0")/.."
settings=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
[ $# -gt 0 ] && shift
[ ${#settings[@]} -le 2 ] || { echo "usage: scripts/dev-service.sh [PORT [CERTS]] [-- COMMAND...]" >&2; exit 2; }
port=${settings[0]:-8787}
certs=${settings[1]:-build/dev/dev-service/certs}
patience=120
probe="http://127.0.0.1:$port/oidc/.well-known/openid-configuration"
answers() { curl -sf -o /dev/null --max-time 10 "$probe"; }

service=
# Ends the service this script started: asked first (it stops within seconds), killed if it hangs.
stop_service() {
  [ -n "$service" ] || return 0
  kill "$service" 2>/dev/null || true
  local end=$((SECONDS + patience))
  while kill -0 "$service" 2>/dev/null && (( SECONDS < end )); do sleep 0.1; done
  kill -KILL "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  service=
}

# give_up MESSAGE: says why there is no service (and what is not started without it), and fails.
give_up() {
  echo "$1" >&2
  [ $# -eq 1 ] || echo "not starting $2 without the dev service" >&2
  exit 1
}

if ! answers; then
  # Its output goes to standard error: standard output carries only the process id.
  node tools/dev-service/server.mjs --port "$port" --tls-port "$((port + 1))" --certs "$certs" < /dev/null >&2 &
  service=$!
  end=$((SECONDS + patience))
  until answers; do
    if ! kill -0 "$service" 2>/dev/null; then
      wait "$service" && code=0 || code=$?
      give_up "the dev service (tools/dev-service/server.mjs) exited with $code before it answered on 127.0.0.1:$port" "$@"
    fi
    if (( SECONDS >= end )); then
      stop_service
      give_up "the dev service (tools/dev-service/server.mjs) did not answer on 127.0.0.1:$port in $patience s" "$@"
    fi
    sleep 0.2
  done
fi

if [ $# -eq 0 ]; then
  if [ -n "$service" ]; then
    echo "the dev service runs on 127.0.0.1:$port as process $service (end it with: kill $service)" >&2
    echo "$service"
  fi
  exit 0
fi

trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
"$@" && code=0 || code=$?
exit "$code"
