#!/usr/bin/env bash
# The development build's page reports an uncaught error, and the envelope reaches the dev
# service's crash-report endpoint through the host's tunnel.
source "$(dirname "$0")/lib.sh"
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
home=$(new_home); use_home "$home"
# The development build points at the dev service on 127.0.0.1:8787.
start_dev_service "$home/dev.txt"
host=
stop_host() {
  [ -n "$host" ] || return 0
  # The host and the display server that xvfb-run started, by their process ids; xvfb-run then
  # ends by itself and removes its own temporary folder (killed, it would leave it behind).
  for child in $(pgrep -P "$host" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
  wait "$host" 2>/dev/null || true
  host=
}
trap 'stop_host; kill $dev_pid 2>/dev/null || true' EXIT
xvfb-run -a "$bin" --smoke-test > "$home/stdout.txt" 2>"$home/stderr.txt" < /dev/null &
host=$!
envelope_arrived() {
  curl -sf http://127.0.0.1:8787/_test/envelopes > "$home/envelopes.json" 2>/dev/null &&
    grep -q 'vantorelle e2e crash report' "$home/envelopes.json" && return 0
  kill -0 $host 2>/dev/null || fail "the host ended before the page's error reached the dev service: $(cat "$home/stderr.txt")"
  return 1
}
wait_until "the page's error at the dev service" envelope_arrived \
  || fail "no envelope with the page's error reached the dev service: $(cat "$home/stderr.txt")"
node -e '
  const { envelopes } = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const e = envelopes.find((x) => x.body.includes("vantorelle e2e crash report"));
  const header = JSON.parse(e.body.split("\n")[0]);
  if (e.project !== "1" || e.sentryKey !== "0123456789abcdef0123456789abcdef") {
    console.log("FAIL forwarded to project " + e.project + " with key " + e.sentryKey); process.exit(1);
  }
  if (!String(header.dsn).startsWith("http://0123456789abcdef0123456789abcdef@127.0.0.1:8787/")) {
    console.log("FAIL the envelope names the DSN " + header.dsn); process.exit(1);
  }
  console.log("ok: the crash report reached the dev service (" + e.length + " bytes)");
' "$home/envelopes.json"
