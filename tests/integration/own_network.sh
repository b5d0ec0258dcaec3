#!/usr/bin/env bash
# scripts/isolate.sh and tests/support/ports.mjs, which give the tests of the development build
# its fixed ports: inside, a port that another process holds outside is free and 127.0.0.1
# answers; where no namespace could be made, a port that is taken is named with the process that
# holds it and how to free it; a pair of ports for a service and its TLS port are both free.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
ports="$repo/tests/support/ports.mjs"
scratch=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$scratch"' EXIT

# A port of this test's own, held outside by a process of its own.
node -e '
  const server = require("net").createServer().listen(0, "127.0.0.1", () => console.log(server.address().port));
  process.stdin.on("end", () => process.exit(0)).resume();
' < <(exec tail -f /dev/null --pid=$$ 2>/dev/null) > "$scratch/port" &
holder=$!
held() { [ -s "$scratch/port" ]; }
end=$((SECONDS + 120))
until held; do (( SECONDS < end )) || fail "the holder did not listen"; sleep 0.1; done
port=$(cat "$scratch/port")

# Inside: the held port is free, and what listens there answers there.
inside=$(env -u VANTORELLE_OWN_NETWORK "$repo/scripts/isolate.sh" node -e '
  const net = require("net");
  const server = net.createServer((socket) => socket.end("inside")).listen(Number(process.argv[1]), "127.0.0.1", () => {
    net.connect(Number(process.argv[1]), "127.0.0.1").on("data", (data) => {
      console.log(`${process.env.VANTORELLE_OWN_NETWORK} ${data}`);
      server.close();
      process.exit(0);
    });
  }).on("error", (error) => { console.log(`${process.env.VANTORELLE_OWN_NETWORK} ${error.code}`); process.exit(0); });
' "$port" 2>&1) || fail "isolate.sh failed: $inside"
case $inside in
  "namespace inside") echo "ok: inside its own network, 127.0.0.1:$port is free and answers" ;;
  "shared EADDRINUSE") echo "ok: no namespace here ($(env -u VANTORELLE_OWN_NETWORK "$repo/scripts/isolate.sh" sh -c 'echo "$VANTORELLE_OWN_NETWORK_REASON"')), the port stays taken" ;;
  *) fail "inside isolate.sh: $inside" ;;
esac

# Where namespaces are refused, the command runs as it is and learns why.
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "unshare failed: Operation not permitted" >&2\nexit 1\n' > "$scratch/bin/unshare"
chmod +x "$scratch/bin/unshare"
refused=$(env -u VANTORELLE_OWN_NETWORK PATH="$scratch/bin:$PATH" "$repo/scripts/isolate.sh" sh -c 'echo "$VANTORELLE_OWN_NETWORK: $VANTORELLE_OWN_NETWORK_REASON"')
[ "$refused" = "shared: unshare: unshare failed: Operation not permitted" ] || fail "without namespaces: $refused"

# Without a namespace, the taken port is named with its holder.
if VANTORELLE_OWN_NETWORK=shared VANTORELLE_OWN_NETWORK_REASON="a reason" node "$ports" require "$port" 2> "$scratch/said.txt"; then
  fail "a taken port was reported free"
fi
for expected in "127.0.0.1:$port is taken by process $holder (node -e" "(a reason)" "end that process"; do
  grep -qF -- "$expected" "$scratch/said.txt" || fail "the message does not say '$expected': $(cat "$scratch/said.txt")"
done
VANTORELLE_OWN_NETWORK=namespace node "$ports" require "$port" || fail "inside a namespace of its own, a port held outside counts as taken"

# A pair: both ports free at once.
pair=$(node "$ports" pair)
node -e '
  const net = require("net");
  const port = Number(process.argv[1]);
  const a = net.createServer().listen(port, "127.0.0.1", () => {
    const b = net.createServer().listen(port + 1, "127.0.0.1", () => { a.close(); b.close(); });
  });
' "$pair" || fail "the pair $pair and $((pair + 1)) was not free"
echo "ok: a taken port is named with its holder; a pair of free ports"
