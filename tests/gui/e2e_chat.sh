#!/usr/bin/env bash
# The chat page in the real host: a folder linked through the host's folder dialog (answered with
# xdotool), a local task started in it, the agent's edit approved, and the dev gateway's answer
# shown. The e2e build points at the dev service on 127.0.0.1:8787.
source "$(dirname "$0")/lib.sh"
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v xdotool >/dev/null || fail "xdotool is not installed"
home=$(new_home); use_home "$home"
folder="$home/shop"
mkdir -p "$folder"
printf '# Shop\n\nThe storefront.\n' > "$folder/README.md"

start_dev_service "$home/dev.txt"
trap 'kill $dev_pid 2>/dev/null || true' EXIT

# Inside the display: the host, and a helper that answers the folder dialog with the folder's path.
cat > "$home/run.sh" <<SH
#!/bin/sh
"$bin" --smoke-test > "$home/stdout.txt" 2> "$home/stderr.txt" &
host=\$!
for _ in \$(seq 1 900); do
  dialog=\$(xdotool search --name "Choose a folder for local runs" 2>/dev/null | head -1)
  if [ -n "\$dialog" ]; then
    sleep 0.5
    xdotool windowactivate --sync "\$dialog" 2>/dev/null || xdotool windowfocus --sync "\$dialog"
    # The chooser opens on its recent files, where a typed folder cannot be chosen: go home first.
    xdotool key alt+Home
    sleep 0.5
    xdotool key --window "\$dialog" ctrl+l
    sleep 0.3
    xdotool type --window "\$dialog" --delay 5 "$folder/"
    sleep 0.3
    xdotool key Return
    sleep 0.5
    # A folder chooser may need a second Return to choose the folder it now shows.
    xdotool search --name "Choose a folder for local runs" >/dev/null 2>&1 && xdotool key Return
    echo answered > "$home/dialog.txt"
    break
  fi
  kill -0 \$host 2>/dev/null || break
  sleep 0.2
done
wait \$host
echo \$? > "$home/code.txt"
SH
chmod +x "$home/run.sh"
xvfb-run -a -s "-screen 0 1440x960x24" "$home/run.sh"
code=$(cat "$home/code.txt" 2>/dev/null || echo missing)
[ "$code" = 0 ] || fail "exit code $code: $(tail -20 "$home/stderr.txt")"
[ -f "$home/dialog.txt" ] || fail "the folder dialog never opened"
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
