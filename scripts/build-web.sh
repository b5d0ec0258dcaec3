#!/usr/bin/env bash
# Builds the embedded page into web/dist, or into the folder given with --out-dir (--install-only: just install its
# packages). CMake runs this before embedding the files into the host, with the build's VITE_SENTRY_DSN; it is also fine
# to run by hand from anywhere.
set -euo pipefail

web_dir="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../web" && pwd)"
cd -- "$web_dir"

# npm ci wipes node_modules, so only run it when the installed tree is missing
# or older than the lock file.
if [[ ! -d node_modules || ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi

[[ "${1:-}" == "--install-only" ]] && exit 0
if [[ "${1:-}" == "--out-dir" ]]; then
  npm run build -- --outDir "$2" --emptyOutDir
else
  npm run build
fi
