# Shared helpers of the GUI tests: an isolated home for each run, and failure reporting.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# One locale whatever the machine's: GTK's own texts (window titles such as the about box's),
# system error messages and the page's dates and numbers read the same everywhere.
use_test_locale() {
  export LC_ALL=C.UTF-8 LANG=C.UTF-8
  unset LANGUAGE
}

# A fresh home with its own XDG folders, so runs never share state or an instance lock.
new_home() {
  local home
  home=$(mktemp -d "${TMPDIR:-/tmp}/vantorelle-gui.XXXXXX")
  mkdir -p "$home/data" "$home/config" "$home/state" "$home/bin"
  echo "$home"
}

use_home() {
  export HOME="$1" XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_STATE_HOME="$1/state"
  use_test_locale
  # The system opener is replaced by one that records what it was asked to open.
  cat > "$1/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$1/opened.txt"
SH
  chmod +x "$1/bin/xdg-open"
  export PATH="$1/bin:$PATH"
}
