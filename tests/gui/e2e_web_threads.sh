#!/usr/bin/env bash
# The real page in the real host lists the dev service's tasks through the fetch proxy.
source "$(dirname "$0")/lib.sh"
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
home=$(new_home); use_home "$home"
# The e2e build points at the dev service on 127.0.0.1:8787.
start_dev_service "$home/dev.txt"
trap 'kill $dev_pid 2>/dev/null || true' EXIT
set +e
xvfb-run -a "$bin" --smoke-test > "$home/stdout.txt" 2>"$home/stderr.txt"
code=$?
set -e
[ "$code" = 0 ] || fail "exit code $code: $(cat "$home/stderr.txt")"
line=$(grep '^VANTORELLE_E2E ' "$home/stdout.txt" | head -1)
node -e '
  const r = JSON.parse(process.argv[1].slice("VANTORELLE_E2E ".length));
  if (r.error) { console.log("FAIL the page reported: " + r.error); process.exit(1); }
  if (!r.ids.includes("th-welcome")) { console.log("FAIL tasks listed: " + JSON.stringify(r.ids)); process.exit(1); }
  console.log("ok: " + r.ids.length + " tasks listed through " + r.apiBaseUrl);
' "$line"
