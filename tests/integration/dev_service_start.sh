#!/usr/bin/env bash
# scripts/dev-service.sh, which run.sh calls before it starts the app: it waits for a dev service
# that is slow to start (longer than a quick look would), and stops with a message naming the
# service when it cannot start; one that already answers is left as it is.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
cleanup() {
  pkill -f -- "--port $port --tls-port" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
real_node=$(command -v node)

# A node that starts the dev service only after `delay` seconds, or not at all.
fake_node() {  # <folder> <what to do with server.mjs>
  mkdir -p "$1"
  printf '#!/bin/sh\ncase "$1" in *server.mjs) %s ;; esac\nexec "%s" "$@"\n' "$2" "$real_node" > "$1/node"
  chmod +x "$1/node"
}

# Unable to start: the script fails, names the service and its exit code, and does not hang.
fake_node "$scratch/broken" 'echo "listen EADDRINUSE" >&2; exit 3'
if PATH="$scratch/broken:$PATH" "$repo/scripts/dev-service.sh" "$port" "$scratch/certs" 2> "$scratch/broken.txt"; then
  fail "a dev service that cannot start was reported as started"
fi
grep -q "the dev service (tools/dev-service/server.mjs) exited with 3 before it answered on 127.0.0.1:$port" "$scratch/broken.txt" \
  || fail "the failure does not name the service: $(cat "$scratch/broken.txt")"

# Slow to start: 15 s, longer than the quick look of 10 s that was once all the script gave it.
fake_node "$scratch/slow" 'sleep 15'
started=$SECONDS
PATH="$scratch/slow:$PATH" "$repo/scripts/dev-service.sh" "$port" "$scratch/certs" > "$scratch/slow.txt" 2>&1 \
  || fail "a slow dev service was given up on: $(cat "$scratch/slow.txt")"
(( SECONDS - started >= 15 )) || fail "the script returned before the service could have answered"
curl -sf -o /dev/null "http://127.0.0.1:$port/oidc/.well-known/openid-configuration" || fail "the service does not answer"

# Already running: left as it is.
PATH="$scratch/broken:$PATH" "$repo/scripts/dev-service.sh" "$port" "$scratch/certs" || fail "a running service was not found"
echo "ok: waits for a slow dev service, names one that cannot start, finds one that runs"
