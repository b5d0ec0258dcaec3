#!/usr/bin/env bash
# Updates in the real host against the dev service's feed over HTTPS on 127.0.0.1:8788, where the
# development build looks for it (in a network namespace of the test's own where the system
# allows one, see lib.sh): the start-up check finds the release without a dialog; a check
# from the Help menu shows "Update available"; the menu then offers "Restart to Update (1.1.0)"
# and update_pending answers it; a corrupted package fails with "Could not install the update: …",
# stays pending and leaves the installed files untouched; the good package installs and the
# restarted process is the new version.
source "$(dirname "$0")/lib.sh"
bin=$1 next_bin=$2 devdir=$3 version=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${VANTORELLE_GUI_INNER:-}" ]; then
  exec env VANTORELLE_GUI_INNER=1 xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi
home=$(new_home); use_home "$home"
openbox >/dev/null 2>&1 & wm=$!

# The dev service, with its test CA where the dev build's updater trusts it: a folder the build
# fixed, which a developer's own dev service may use at the same time (scripts/dev-service.sh).
# In the test's own mount namespace a fresh, empty folder lies over it for the run and goes with
# it; without one, the port is the test's only when no other dev service runs, and a folder made
# here is removed at the end.
certs="$devdir/certs"
if [ "$VANTORELLE_OWN_NETWORK" = namespace ]; then
  mkdir -p "$certs"
  mount -t tmpfs -o mode=0700 tmpfs "$certs"
else
  require_free_ports 8788
  [ -d "$certs" ] || { mkdir -p "$certs"; remove_when_done "$certs"; }
fi
node "$root/tools/dev-service/server.mjs" --port 0 --tls-port 8788 --certs "$certs" --exit-with-stdin \
  < <(exec tail -f /dev/null --pid=$$ 2>/dev/null) > "$home/dev-service.txt" 2>&1 & dev=$!
trap 'kill $wm $dev 2>/dev/null || true; [ -n "${host_pid:-}" ] && kill $host_pid 2>/dev/null || true' EXIT
dev_ready() { grep -q DEV_SERVICE_READY "$home/dev-service.txt"; }
wait_until "the dev service's ready line" dev_ready || fail "the dev service did not start: $(cat "$home/dev-service.txt")"
port=$(sed -n 's/^DEV_SERVICE_READY .*"port":\([0-9]*\).*/\1/p' "$home/dev-service.txt")
[ -n "$port" ] || fail "the dev service did not start: $(cat "$home/dev-service.txt")"
service="http://127.0.0.1:$port"

# An installed copy of the running version, and the package of the next one.
install="$home/opt/vantorelle"
mkdir -p "$install/share" "$home/package/share"
cp "$bin" "$install/vantorelle"
echo '{"identifier": "com.merrowfeld.vantorelle", "version": "1.0.0"}' > "$install/installation.json"
echo "installed notes" > "$install/share/notes.txt"
cp "$next_bin" "$home/package/vantorelle"
echo "{\"identifier\": \"com.merrowfeld.vantorelle\", \"version\": \"$version\"}" > "$home/package/installation.json"
echo "new notes" > "$home/package/share/notes.txt"
package="$home/vantorelle-$version-linux-x64.tar.gz"
tar -czf "$package" -C "$home/package" .
minisign -S -s "$devdir/updater-key/updater.key" -m "$package" -t "vantorelle $version linux-x64" > /dev/null \
  || fail "cannot sign the package"
node -e 'const fs = require("node:fs"); const [v, f] = process.argv.slice(1);
  process.stdout.write(JSON.stringify({ version: v, file: f, signature: fs.readFileSync(f + ".minisig", "utf8") }));' \
  "$version" "$package" > "$home/release.json"
curl -sf -X POST --data-binary @"$home/release.json" "$service/_updates/release" > /dev/null || fail "cannot publish the release"
fingerprint() { (cd "$install" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
fingerprint > "$home/installed.sha"

# 1. The start-up check, 10 s after setup: the event and the menu, no dialog.
start_host "$home" "$install/vantorelle"
wait_step "$home" ready
# The check runs 10 s after setup, then fetches and verifies the release: the wait guards against
# a hang, and a busy machine takes longer.
wait_step "$home" "update-available $version"
expect_json "no dialog after the start-up check" "$(ask "$home" dialogs:startup)" '[]'
expect_json "the menu and update_pending after the start-up check" "$(ask "$home" state:startup)" \
  "{\"help\": [\"Vantorelle on the web\", \"Restart to Update ($version)\", \"-\", \"About Vantorelle\"], \"pending\": {\"resolved\": \"$version\"}}"
kill "$host_pid"; wait "$host_pid" 2>/dev/null || true; host_pid=
exec 3>&-; rm -f "$home/orders"
cmp -s "$install/vantorelle" "$bin" || fail "the start-up check changed the installation"

# 2. In smoke-test mode (no start-up check), a check from the Help menu shows the prompt.
: > "$home/stdout.txt"
start_host "$home" "$install/vantorelle" --smoke-test
wid=$(wait_window '^Vantorelle$') || fail "the main window did not appear: $(cat "$home/stderr.txt")"
wait_step "$home" ready
expect_json "nothing pending at start" "$(ask "$home" state:start)" \
  '{"help": ["Vantorelle on the web", "Check for Updates…", "-", "About Vantorelle"], "pending": {"resolved": null}}'
# Help (Left from File wraps to it), its second item.
activate "$wid"
menu_keys Left Down Down Return
prompt=$(wait_window '^Update available$') || fail "no update prompt: $(tail -n 5 "$home/stderr.txt")"
wait_step "$home" "update-available $version"
expect_json "the prompt" "$(ask "$home" dialogs:prompt)" "[{\"title\": \"Update available\", \"text\": \"Vantorelle $version is available.\"}]"
# "Later": the dialog goes, nothing is installed.
activate "$prompt"; keys Escape
wait_no_window '^Update available$' || fail "the update prompt did not close"
expect_json "the menu and update_pending after the prompt" "$(ask "$home" state:prompted)" \
  "{\"help\": [\"Vantorelle on the web\", \"Restart to Update ($version)\", \"-\", \"About Vantorelle\"], \"pending\": {\"resolved\": \"$version\"}}"

# 3. A corrupted package: the install fails, says so, stays pending, leaves the files alone.
curl -sf -X POST -d '{"package": "corrupt"}' "$service/_updates/faults" > /dev/null
apply=$(ask "$home" apply:corrupt)
expect_json "update_apply with a corrupted package" "$apply" '{"rejected": "the package does not match its signature"}'
some_dialog() { [ "$1" != '[]' ]; }
ask_until "$home" dialogs:failed some_dialog > /dev/null
expect_json "the install-failed dialog" "$(ask "$home" dialogs:failed)" \
  '[{"title": "Vantorelle", "text": "Could not install the update: the package does not match its signature"}]'
fingerprint | cmp -s - "$home/installed.sha" || fail "the failed install changed the installed files"
[ "$(ls -A "$home/opt")" = vantorelle ] || fail "the failed install left files beside the installation: $(ls -A "$home/opt")"
dialog=$(xdotool search --onlyvisible --name '^Vantorelle$' | grep -vx "$wid" | head -n1)
[ -n "$dialog" ] || fail "the install-failed dialog has no window"
activate "$dialog"; keys Return
no_dialog() { [ "$1" = '[]' ]; }
ask_until "$home" dialogs:closed no_dialog > /dev/null
expect_json "still pending, offered again" "$(ask "$home" state:after-failure)" \
  "{\"help\": [\"Vantorelle on the web\", \"Restart to Update ($version)\", \"-\", \"About Vantorelle\"], \"pending\": {\"resolved\": \"$version\"}}"

# 4. The good package, from the menu's "Restart to Update (…)": installed, and the restarted
# process (the same process id, the same arguments) is the new version.
curl -sf -X POST -d '{"package": null}' "$service/_updates/faults" > /dev/null
activate "$wid"
menu_keys Left Down Down Return
wait "$host_pid"; code=$?
host_pid=
[ "$code" = 0 ] || fail "the restarted host ended with $code: $(tail -n 5 "$home/stderr.txt")"
grep -qx "VANTORELLE_SMOKE_OK $version linux-x64" "$home/stdout.txt" \
  || fail "the restarted process did not report $version: $(tail -n 5 "$home/stdout.txt") $(tail -n 5 "$home/stderr.txt")"
cmp -s "$install/vantorelle" "$next_bin" || fail "the installed executable is not the new one"
[ "$(cat "$install/share/notes.txt")" = "new notes" ] || fail "the package's files are not installed"
[ "$(ls -A "$home/opt")" = vantorelle ] || fail "the install left files beside the installation: $(ls -A "$home/opt")"
# In smoke-test mode the host logs to its log file only.
grep -q "installed version $version" "$home/state/com.merrowfeld.vantorelle/logs/Vantorelle.log" \
  || fail "no log line of the install"
echo "updates: all checks passed"
