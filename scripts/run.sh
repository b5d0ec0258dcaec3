#!/usr/bin/env bash
# Installs what is missing, builds the development host and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target vantorelle
# The development build talks to the dev service on 127.0.0.1:8787; start it unless it runs. The
# app is not started against a service that is not there.
scripts/dev-service.sh 8787 || { echo "run.sh: not starting the app without the dev service" >&2; exit 1; }
build/dev/vantorelle "$@"
