#!/usr/bin/env bash
# The chat page in the real host: a folder linked through the host's folder dialog (answered with
# xdotool), a local task started in it, the agent's edit approved, and the dev gateway's answer
# shown. The e2e build points at the dev service on 127.0.0.1:8787.
source "$(dirname "$0")/lib.sh"
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v xdotool >/dev/null || fail "xdotool is not installed"
# The test runs on a display of its own, where it answers the host's folder dialog.
if [ -z "${VANTORELLE_GUI_INNER:-}" ]; then
  exec env VANTORELLE_GUI_INNER=1 xvfb-run -a -s "-screen 0 1440x960x24" "$0" "$@"
fi
home=$(new_home); use_home "$home"
folder="$home/shop"
mkdir -p "$folder"
printf '# Shop\n\nThe storefront.\n' > "$folder/README.md"

start_dev_service "$home/dev.txt"
host=
trap 'kill $dev_pid 2>/dev/null || true; [ -z "$host" ] || kill $host 2>/dev/null || true' EXIT
"$bin" --smoke-test > "$home/stdout.txt" 2> "$home/stderr.txt" &
host=$!

# The folder dialog, answered with the folder's path once it has the keyboard. The chooser opens
# on its recent files, where a typed folder cannot be chosen: home first (Alt+Home), then the
# path in its location field (Ctrl+L). Return chooses the folder, or, when the field completed
# the name to "shop/" meanwhile, opens it, and the next Return chooses it: Return is pressed (to
# the dialog only) until the dialog has gone.
title='^Choose a folder for local runs$'
dialog_or_end() { window_named "$title" || { kill -0 $host 2>/dev/null || fail "the host ended before it asked for a folder: $(tail -20 "$home/stderr.txt")"; return 1; }; }
dialog=$(wait_until "the folder dialog" dialog_or_end) || fail "the folder dialog never opened"
activate "$dialog"
xdotool key alt+Home ctrl+l
xdotool type --delay 5 "$folder"
dialog_gone() {
  no_window_named "$title" && return 0
  xdotool key --window "$dialog" Return 2>/dev/null || true
  # A moment for the dialog to take the key before it is pressed again.
  sleep 1
  no_window_named "$title"
}
wait_until "the folder dialog to take the folder" dialog_gone || fail "the folder dialog did not take $folder"
wait $host && code=0 || code=$?
host=
[ "$code" = 0 ] || fail "exit code $code: $(tail -20 "$home/stderr.txt")"
line=$(grep '^VANTORELLE_E2E ' "$home/stdout.txt" | head -1)
node -e '
  const r = JSON.parse(process.argv[1].slice("VANTORELLE_E2E ".length));
  const fail = (m) => { console.log("FAIL " + m + ": " + JSON.stringify(r)); process.exit(1); };
  if (r.error) fail("the page reported " + r.error);
  if (!r.localRuns) fail("the host offered no local runs");
  if (r.folder !== "Folder: shop") fail("the linked folder");
  if (!(r.approvals >= 1)) fail("no approval was asked for");
  if (!/^README\.md now ends with the line "Edited by the scripted model\."/.test(r.answer)) fail("the answer");
  if (!/^\/agent\/chat\?threadId=local-/.test(r.url)) fail("the task was not selected");
  console.log("ok: linked " + r.folder + ", " + r.approvals + " approval(s), answered: " + r.answer);
' "$line"
grep -q "Edited by the scripted model." "$folder/README.md" || fail "README.md was not edited: $(cat "$folder/README.md")"
grep -q "$folder" "$home/data/com.merrowfeld.vantorelle/local-folders.json" || fail "the folder was not kept as linked"
echo "ok: README.md edited in the linked folder"
