#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the host's unit and GUI tests (ctest),
# the web interface's lint and tests, and a release build's unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=${VANTORELLE_JOBS:-$(nproc)}
cmake --preset dev
cmake --build --preset dev -j "$jobs"
(cd build/dev && ctest --output-on-failure -j "$jobs" -L unit)
(cd build/dev && ctest --output-on-failure -L integration)
# The GUI tests start real windows; run them one after another.
(cd build/dev && ctest --output-on-failure -L gui)

(cd web && npm test)
# Page flows in Debian's Chromium against the built page and the dev service.
(cd web && npm run e2e)
(cd tools/dev-service && npm test)

# A release build carries no build-time overrides; its unit tests check that.
cmake --preset release
cmake --build --preset release -j "$jobs" --target vantorelle vantorelle_tests
(cd build/release && ctest --output-on-failure -j "$jobs" -L unit -LE fuzz)
echo "all tests passed"
