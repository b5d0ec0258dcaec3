#!/usr/bin/env bash
# Walks the main screens in the real host under Xvfb against the dev service and saves a PNG of
# each into DIR (named after the screen). Installs what is missing and builds like the quick
# start. The dev service listens on 127.0.0.1:8787, where the development build points: run it
# in a private network namespace on a shared machine:
#   unshare -n sh -c 'ip link set lo up; scripts/screenshots.sh /tmp/shots'
# The screens are the steps of tests/e2e/screens.js; add yours there.
set -euo pipefail
out=${1:?usage: scripts/screenshots.sh DIR}
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${JOBS:-4}" --target vantorelle-e2e-screens vantorelle-runtime
exec node scripts/screens/driver.mjs shots build/dev/tests/local-runs/vantorelle-e2e-screens "$out"
