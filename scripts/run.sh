#!/usr/bin/env bash
# Installs what is missing, builds the development host and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "${VANTORELLE_JOBS:-$(nproc)}" --target vantorelle
# The development build talks to the dev service on 127.0.0.1:8787: the app runs beside it, and
# is not started against a service that is not there. A service started here ends with the app;
# one that was running already is left running.
scripts/dev-service.sh 8787 -- build/dev/vantorelle "$@"
