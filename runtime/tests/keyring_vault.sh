#!/usr/bin/env bash
# Runs the runtime's vault tests against a real gnome-keyring, inside a private D-Bus session and
# a throw-away home folder, so that no developer keyring is ever touched.
#
#   keyring_vault.sh <runtime unit test binary>
set -euo pipefail

tests=${1:?usage: keyring_vault.sh <runtime unit test binary>}
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "keyring_vault.sh: $tool is not installed" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/home" "$scratch/run"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

VANTORELLE_KEYRING_TESTS=1 dbus-run-session -- bash -c '
  set -euo pipefail
  echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$0" --gtest_filter="McpVault.*"
' "$tests"
