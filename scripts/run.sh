#!/usr/bin/env bash
# Installs what is missing, builds the development host and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target vantorelle
# The development build talks to the dev service on 127.0.0.1:8787; start it unless it runs.
if ! curl -sf -o /dev/null http://127.0.0.1:8787/oidc/.well-known/openid-configuration; then
  # Its HTTPS listener on 8788 serves the update feed; the dev build trusts the CA it writes.
  node tools/dev-service/server.mjs --port 8787 --tls-port 8788 --certs build/dev/dev-service/certs \
    --exit-with-stdin < <(sleep infinity) &
  for _ in $(seq 1 50); do
    curl -sf -o /dev/null http://127.0.0.1:8787/oidc/.well-known/openid-configuration && break
    sleep 0.2
  done
fi
build/dev/vantorelle "$@"
