#!/usr/bin/env bash
# Runs the Secret Service credential store tests against a real gnome-keyring, inside a private
# D-Bus session and a throw-away home folder, so that no developer keyring is ever touched.
# Then runs them once more with a session bus address that leads nowhere, where every call must
# report the store as unavailable.
#
#   keyring.sh <unit test binary> [gtest filter]
# With a filter, only those tests run, once, against the real keyring.
set -euo pipefail

tests=${1:?usage: keyring.sh <unit test binary> [gtest filter]}
filter=${2:-}
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "keyring.sh: $tool is not installed" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/home" "$scratch/run"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

VANTORELLE_KEYRING_TESTS=1 dbus-run-session -- bash -c '
  set -euo pipefail
  echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$0" --gtest_filter="$1"
' "$tests" "${filter:-SecretCredentialStore*}"
[ -z "$filter" ] || exit 0

VANTORELLE_KEYRING_TESTS=unreachable DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
  "$tests" --gtest_filter="SecretCredentialStoreWithoutService.*"
