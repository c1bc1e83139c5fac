#!/usr/bin/env bash
# Draws the installer's logo, assets/logo.png (889 x 916 RGBA): a bold white
# "Q" inside a thick rounded outline that shades from magenta at the top left
# to violet at the bottom right, over a soft dark shadow, on transparency.
# Also writes assets/logo.ico (the Windows program and window icon) from it:
# 256, 64, 48, 32 and 16 pixels, the 256 one stored as PNG (as Windows and
# Wine read it), the others as 32-bit BMP.
#   make_logo.sh [--icon] [OUT_DIR]    --icon: only the icon, from OUT_DIR/logo.png
# Needs ImageMagick 6, python3 and the DejaVu fonts (fonts-dejavu-core). The
# results are committed, so the build never runs this.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
icon_only=0
if [[ ${1:-} == --icon ]]; then icon_only=1; shift; fi
out=${1:-$root/assets}
im=/usr/bin/convert
[[ -x $im ]] || im=convert
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

icon() {
  "$im" "$out/logo.png" -background none -gravity center -extent 916x916 \
    -define icon:auto-resize=256,64,48,32,16 "$out/logo.ico"
  python3 "$here/png_large_icons.py" "$out/logo.ico"
}
if (( icon_only )); then
  icon
  identify "$out/logo.ico" 2>/dev/null || true
  exit 0
fi

W=889 H=916
glyph() { # extra draw options..., output
  local o=${*: -1}
  "$im" -size ${W}x${H} xc:none -font "$font" -pointsize 800 -gravity center \
    "${@:1:$#-1}" -annotate +0-34 Q "$o"
}
# The outline: the letter stroked thickly with round joins, as a mask.
glyph -fill white -stroke white -strokewidth 96 -draw "stroke-linejoin round" "$tmp/outline.png"
# The letter itself, white.
glyph -fill white -stroke none "$tmp/letter.png"
# Magenta (top left) to violet (bottom right).
"$im" -size ${W}x${H} -define gradient:angle=135 gradient:'#FF2FB9'-'#6A2BE8' "$tmp/grad.png"
"$im" "$tmp/grad.png" "$tmp/outline.png" -compose CopyOpacity -composite "$tmp/ring.png"
# A soft dark shadow below and to the right of the outline.
"$im" "$tmp/outline.png" -fill '#0A0612' -colorize 100 -channel A -evaluate multiply 0.6 +channel \
  -blur 0x22 -geometry +10+18 "$tmp/shadow.png"
"$im" -size ${W}x${H} xc:none "$tmp/shadow.png" -geometry +10+18 -composite \
  "$tmp/ring.png" -composite "$tmp/letter.png" -composite \
  -define png:color-type=6 -define png:bit-depth=8 -strip "$out/logo.png"
icon
identify "$out/logo.png" "$out/logo.ico" 2>/dev/null || true
