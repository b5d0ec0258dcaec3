#!/usr/bin/env bash
# Walks the main screens in the real host under Xvfb against the dev service and saves a PNG of
# each into DIR (named after the screen). Installs what is missing and builds like the quick
# start. Its dev service listens on 127.0.0.1:8787, where the development build points, in a
# network namespace of its own where the system allows one (scripts/isolate.sh): it runs beside
# the dev service of scripts/run.sh or another run.
# The screens are the steps of tests/e2e/screens.js; add yours there.
set -euo pipefail
out=${1:?usage: scripts/screenshots.sh DIR}
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${JOBS:-4}" --target vantorelle-e2e-screens vantorelle-runtime
exec scripts/isolate.sh node scripts/screens/driver.mjs shots build/dev/tests/local-runs/vantorelle-e2e-screens "$out"
