#!/usr/bin/env bash
# Renders the artwork into OUT_DIR: the page logo zarn.png (512 x 512), the application icon as
# PNG at 16, 32, 48, 64, 128 and 256 pixels, and zarn.ico holding all six (32-bit RGBA) for the
# executable's icon resource, and window-icon.rgba: the 16-pixel image as raw 8-bit RGBA (1,024
# bytes), the window icon the host carries in its window configuration. Needs rsvg-convert
# (librsvg2-bin), icotool (icoutils) and python3.
#
#   icons/render.sh OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: icons/render.sh OUT_DIR}
mkdir -p "$out"
for tool in rsvg-convert icotool; do
  command -v "$tool" >/dev/null || { echo "icons/render.sh: $tool is missing (Debian: librsvg2-bin, icoutils)" >&2; exit 1; }
done

rsvg-convert --width=512 --height=512 "$here/zarn.svg" -o "$out/zarn.png.tmp"
mv "$out/zarn.png.tmp" "$out/zarn.png"

pngs=()
for size in 16 32 48 64 128 256; do
  source="$here/app.svg"
  ((size <= 32)) && source="$here/app-small.svg"
  rsvg-convert --width=$size --height=$size "$source" -o "$out/app-$size.png"
  # The 256-pixel image is stored as PNG, as Windows expects for that size; the rest as bitmaps.
  if ((size == 256)); then pngs+=("--raw=$out/app-$size.png"); else pngs+=("$out/app-$size.png"); fi
done
icotool --create --output="$out/zarn.ico.tmp" "${pngs[@]}"
mv "$out/zarn.ico.tmp" "$out/zarn.ico"
python3 "$here/png_rgba.py" "$out/app-16.png" "$out/window-icon.rgba" --size 16
