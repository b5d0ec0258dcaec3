#!/usr/bin/env bash
# A healthy start prints exactly one line and exits 0, even when it has warnings to log: what the
# host logs goes to its log file only, as bracketed, UTC-dated lines.
source "$(dirname "$0")/lib.sh"
bin=$1
home=$(new_home); use_home "$home"
set +e
out=$(xvfb-run -a "$bin" --smoke-test 2>"$home/stderr.txt")
code=$?
set -e
[ "$code" = 0 ] || { cat "$home/stderr.txt" >&2; fail "exit code $code"; }
[ "$out" = "VANTORELLE_SMOKE_OK 1.0.0 linux-x64" ] || fail "unexpected output: [$out]"
log="$home/state/com.merrowfeld.vantorelle/logs/Vantorelle.log"
[ -f "$log" ] || fail "no log file at $log"
grep -q '\]\[vantorelle::framework\]\[INFO\] rendering: ' "$log" || fail "the rendering line is not in the log: $(cat "$log")"

# A second start with something to log: the folder for local runs cannot be made, which setup
# logs as a warning and goes on.
home2=$(new_home); use_home "$home2"
mkdir -p "$home2/data/com.merrowfeld.vantorelle"
: > "$home2/data/com.merrowfeld.vantorelle/local"
before=$(date -u +%s)
set +e
out=$(xvfb-run -a "$bin" --smoke-test 2>"$home2/stderr.txt")
code=$?
set -e
after=$(date -u +%s)
[ "$code" = 0 ] || { cat "$home2/stderr.txt" >&2; fail "exit code $code with a blocked local folder"; }
[ "$out" = "VANTORELLE_SMOKE_OK 1.0.0 linux-x64" ] || fail "unexpected output with a blocked local folder: [$out]"
log="$home2/state/com.merrowfeld.vantorelle/logs/Vantorelle.log"
[ -s "$log" ] || fail "nothing was logged to $log"
node -e '
  const [log, before, after] = [require("fs").readFileSync(process.argv[1], "utf8"), +process.argv[2], +process.argv[3]];
  const lines = log.split("\n").filter((l) => l !== "");
  const format = /^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[([^\]]+)\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] /;
  for (const line of lines) {
    const m = format.exec(line);
    if (!m) { console.log("FAIL not a log line: " + line); process.exit(1); }
    const at = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000;
    if (at < before - 1 || at > after + 1) { console.log("FAIL not a UTC time of this run: " + line); process.exit(1); }
  }
  if (!lines.some((l) => /\]\[vantorelle_desktop_lib::local_runtime\]\[WARN\] local runs: cannot create .*library: /.test(l))) {
    console.log("FAIL the warning is not in the log:\n" + log); process.exit(1);
  }
  console.log("ok: " + lines.length + " log line(s), bracketed and dated in UTC");
' "$log" "$before" "$after"

# A host without its web process extension beside it still starts (the page takes its bytes over
# the custom scheme) and says so in its log.
home3=$(new_home); use_home "$home3"
mkdir "$home3/install"
cp "$bin" "$home3/install/vantorelle"
set +e
out=$(xvfb-run -a "$home3/install/vantorelle" --smoke-test 2>"$home3/stderr.txt")
code=$?
set -e
[ "$code" = 0 ] || { cat "$home3/stderr.txt" >&2; fail "exit code $code without the web process extension"; }
[ "$out" = "VANTORELLE_SMOKE_OK 1.0.0 linux-x64" ] || fail "unexpected output without the extension: [$out]"
grep -q '\[vantorelle::framework\]\[WARN\] the web process extension is missing from ' \
  "$home3/state/com.merrowfeld.vantorelle/logs/Vantorelle.log" || fail "the missing extension is not in the log"
echo "ok: starts without the web process extension and logs it"
echo "ok: VANTORELLE_SMOKE_OK 1.0.0 linux-x64"
