#!/usr/bin/env bash
# Starts the dev service on 127.0.0.1 unless it already answers there, and returns once it
# answers. Its HTTPS listener (the next port) serves the update feed; the dev build trusts the
# CA it writes into build/dev/dev-service/certs. The service runs on after this script ends.
#
#   scripts/dev-service.sh [PORT [CERTS]]  (default 8787, where the development build points,
#                                         and build/dev/dev-service/certs)
#
# A first start on a cold or busy machine can take long (the identity provider's modules load
# from disk, a certificate authority is made): it waits up to 120 s, and says so when the
# service exits or never answers.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-8787}
certs=${2:-build/dev/dev-service/certs}
patience=120
probe="http://127.0.0.1:$port/oidc/.well-known/openid-configuration"
answers() { curl -sf -o /dev/null --max-time 10 "$probe"; }

answers && exit 0
node tools/dev-service/server.mjs --port "$port" --tls-port "$((port + 1))" --certs "$certs" < /dev/null &
service=$!
end=$((SECONDS + patience))
until answers; do
  if ! kill -0 "$service" 2>/dev/null; then
    wait "$service" && code=0 || code=$?
    echo "the dev service (tools/dev-service/server.mjs) exited with $code before it answered on 127.0.0.1:$port" >&2
    exit 1
  fi
  if (( SECONDS >= end )); then
    kill "$service" 2>/dev/null || true
    echo "the dev service (tools/dev-service/server.mjs) did not answer on 127.0.0.1:$port in $patience s" >&2
    exit 1
  fi
  sleep 0.2
done
