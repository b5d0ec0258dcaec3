#!/usr/bin/env bash
# Makes the bundle's icon files from the one SVG source of the app icon:
#   scripts/make-icons.sh <icon.svg> <bundle folder>
# writes <bundle folder>/icons/32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.icns and
# icon.ico, with rsvg-convert (librsvg2-bin), png2icns (icnsutils) and icotool (icoutils).
# manifest-gen checks them (PNG, in colour, of the size their names say) before they are used.
set -euo pipefail
svg=$1 out=$2/icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --format png --output "$work/$size.png" "$svg"
done
mkdir -p "$out"
cp "$work/32.png" "$out/32x32.png.tmp" && mv "$out/32x32.png.tmp" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png.tmp" && mv "$out/128x128.png.tmp" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png.tmp" && mv "$out/128x128@2x.png.tmp" "$out/128x128@2x.png"
# The icns of every size it holds; the ico with its small sizes as bitmaps and 256 px as PNG.
png2icns "$work/icon.icns" "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null
icotool --create --output "$work/icon.ico" "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" --raw "$work/256.png"
mv "$work/icon.icns" "$out/icon.icns"
mv "$work/icon.ico" "$out/icon.ico"
