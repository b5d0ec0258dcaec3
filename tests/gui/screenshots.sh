#!/usr/bin/env bash
# The screen tour in the real host: every screen of the tour saves a full-window PNG.
source "$(dirname "$0")/lib.sh"
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/vantorelle-shots.XXXXXX")
trap 'rm -rf "$out"' EXIT
node "$root/scripts/screens/driver.mjs" shots "$bin" "$out" > "$out/log.txt" 2>&1 || fail "the tour failed: $(cat "$out/log.txt")"
node --input-type=module -e '
  import { pngSize } from "'"$root"'/scripts/screens/driver.mjs";
  const out = process.argv[1];
  const configuration = ["integrations", "environments", "environment-build", "environment-editor", "automations", "automation-builder", "marketplace", "plugin", "local-mcp"];
  for (const name of ["sign-in", "task-list-dark", "task-list-light", "sidebar-collapsed", "files-editor", "changes-panel", "terminal-tabs", "terminal-light", "terminal-limit", "task-approval", "task-conversation", "task-stopped", "chat-home", "composer-attachments", "transcript-long-dark", "transcript-long-light", ...configuration]) {
    const png = pngSize(`${out}/${name}.png`);
    if (png.width !== 1360 || png.height !== 880) throw new Error(`${name}.png is ${png.width}x${png.height}`);
    // A blank or unpainted window compresses to almost nothing.
    if (png.bytes < 8000) throw new Error(`${name}.png has only ${png.bytes} bytes`);
  }
  console.log("ok: every screen of the tour was saved");
' "$out"
