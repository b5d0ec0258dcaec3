#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12: the Debian packages (when any
# is missing) and the web interface's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libboost-dev libgtest-dev
  libsecret-1-dev libsqlite3-dev libre2-dev gnome-keyring
  libsodium-dev libarchive-dev libnotify-dev minisign
  xvfb xauth xdotool openbox wmctrl x11-utils dbus-x11 chromium curl imagemagick
  # the app icon's files, made from one SVG at build time
  librsvg2-bin icoutils icnsutils
  # fuzz targets (libFuzzer and its sanitizers)
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  as_root=()
  [ "$(id -u)" = 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null || [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "Node.js 20 or newer is needed for the web interface (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

scripts/build-web.sh --install-only
# The development service that stands in for the product's cloud services.
if [[ ! -d tools/dev-service/node_modules || tools/dev-service/package-lock.json -nt tools/dev-service/node_modules/.package-lock.json ]]; then
  (cd tools/dev-service && npm ci --no-audit --no-fund)
fi
