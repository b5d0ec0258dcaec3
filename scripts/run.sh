#!/usr/bin/env bash
# Installs what is missing, builds the development host and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target vantorelle
exec build/dev/vantorelle "$@"
