#!/usr/bin/env bash
# The configuration screens in the real host against the dev service: a git host connected
# through the system browser and the OAuth return listener, an environment saved with a refused
# secret.
source "$(dirname "$0")/lib.sh"
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
home=$(new_home); use_home "$home"
# The system browser: records the address and follows it with plain GETs, as the dev service's
# fake authorisation page expects (its redirect ends at the host's loopback listener).
cat > "$home/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$home/opened.txt"
curl -s -L -o /dev/null "\$1" &
SH
chmod +x "$home/bin/xdg-open"
start_dev_service "$home/dev.txt"
trap 'kill $dev_pid 2>/dev/null || true' EXIT
set +e
xvfb-run -a -s '-screen 0 1360x900x24' "$bin" --smoke-test > "$home/stdout.txt" 2>"$home/stderr.txt"
code=$?
set -e
[ "$code" = 0 ] || fail "exit code $code: $(cat "$home/stderr.txt")"
line=$(grep '^VANTORELLE_E2E ' "$home/stdout.txt" | head -1)
node -e '
  const r = JSON.parse(process.argv[1].slice("VANTORELLE_E2E ".length));
  const opened = process.argv[2];
  const problems = [];
  if (r.fatal) problems.push("the page reported: " + r.fatal + " at " + r.at + ": " + r.page);
  if (!r.connected) problems.push("GitLab is not shown connected");
  if (r.notice !== "GitLab connected successfully.") problems.push("notice: " + r.notice);
  if (r.activeGitlab !== 1) problems.push("active GitLab connections: " + r.activeGitlab);
  if (!/^\/agent\/environments\/env-[^/]+\/edit$/.test(r.editPath || "")) problems.push("landed on " + r.editPath);
  if (JSON.stringify(r.secretNames) !== "[\"GOOD_TOKEN\"]") problems.push("secrets stored: " + JSON.stringify(r.secretNames));
  if (!/\/dev-git\/authorize\?provider=gitlab/.test(opened)) problems.push("opened in the browser: " + opened);
  if (problems.length) { console.log("FAIL " + problems.join("; ")); process.exit(1); }
  console.log("ok: GitLab connected through the loopback return; the environment kept GOOD_TOKEN and named BAD_TOKEN");
' "$line" "$(cat "$home/opened.txt" 2>/dev/null)"
